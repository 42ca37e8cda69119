#version 450
#extension GL_ARB_separate_shader_objects : enable
#extension GL_ARB_shading_language_420pack : enable
#extension GL_GOOGLE_include_directive : require
#include "conversion.glsl"

layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D i420Y_tex;
layout(set = 0, binding = 2) uniform sampler2D i420U_tex;
layout(set = 0, binding = 3) uniform sampler2D i420V_tex;

void main() {
    out_color = ToColour(texture(i420Y_tex, uv.xy).r, texture(i420U_tex, uv.xy).r - 0.5,
                         texture(i420V_tex, uv.xy).r - 0.5);
}
