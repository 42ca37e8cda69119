#version 450
#extension GL_ARB_separate_shader_objects : enable
#extension GL_ARB_shading_language_420pack : enable
#extension GL_GOOGLE_include_directive : require
#include "conversion.glsl"

layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D depth_tex;
layout(push_constant) uniform pushConst {
    int is_uv;
} isUV;

void main() {
    uint n = uint(texture(depth_tex, uv.xy).r * 16777215.0);
    vec3 rgb = vec3(float((n & 0xFF00u) >> 8u), float(n >> 16u), float(n & 0xFFu)) / 255.0;
    out_color = PlaneValue(rgb, isUV.is_uv);
}
