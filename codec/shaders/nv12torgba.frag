#version 450
#extension GL_ARB_separate_shader_objects : enable
#extension GL_ARB_shading_language_420pack : enable
#extension GL_GOOGLE_include_directive : require
#include "conversion.glsl"

layout(location = 0) in vec3 uv;
layout(location = 0) out vec4 out_color;
layout(set = 0, binding = 1) uniform sampler2D i420Y_tex;
layout(set = 0, binding = 2) uniform sampler2D i420UV_tex;

void main() {
    vec2 chroma = texture(i420UV_tex, uv.xy).rg - vec2(0.5);
    out_color = ToColour(texture(i420Y_tex, uv.xy).r, chroma.x, chroma.y);
}
