#version 450
#extension GL_ARB_separate_shader_objects : enable
#extension GL_ARB_shading_language_420pack : enable

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec3 in_uv;
layout(location = 0) out vec3 uv;
// Declared for binding 0 of the converters' set layout; not read.
layout(set = 0, binding = 0) uniform UniformBufferObject {
    int convert_mat_index;
} ubo;

void main() {
    uv = in_uv;
    gl_Position = vec4(in_position, 1.0);
}
