#version 450
#extension GL_ARB_separate_shader_objects : enable
#extension GL_ARB_shading_language_420pack : enable
#extension GL_GOOGLE_include_directive : require
#include "conversion.glsl"

layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D rgba_tex;
layout(push_constant) uniform PushConstant {
    int convert_mat_index;
} pc;

void main() {
    vec3 c = texture(rgba_tex, uv.xy).rgb;
    out_color = PlaneValue(vec3(CLtoCS(c.r), CLtoCS(c.g), CLtoCS(c.b)), pc.convert_mat_index);
}
