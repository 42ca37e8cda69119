// The GLSL of the OpenGL converters. Colour: BT.709 luma with analog-YUV chroma
// scaling; colour sources are taken as linear and sRGB-encoded before the
// matrix (an SRGB8_ALPHA8 source is decoded by the sampler first), the way
// back decodes again. Depth: the 24-bit depth split into three bytes (most
// significant in green) and put through the colour matrix.
#include "codecshaders.h"

#include <glad/gl.h>

// QV_CODEC_CONVERSION_GLSL: the transfer functions and matrices, generated
// from shaders/conversion.glsl, which the SPIR-V programs include too.
#include <codecspirv/conversion_glsl.h>

namespace qv::codec {

namespace {

#define QV_CODEC_GLSL_HEADER \
    "#version 400 core\n"    \
    "#define lowp\n"         \
    "#define mediump\n"      \
    "#define highp\n"

#define QV_CODEC_FRAGMENT_INTERFACE \
    "in vec3 uv;\n"                 \
    "layout(location = 0) out vec4 out_color;\n"

constexpr char kPassthroughVert[] = QV_CODEC_GLSL_HEADER
    "layout(location = 0) in vec3 in_position;\n"
    "layout(location = 1) in vec3 in_uv;\n"
    "out vec3 uv;\n"
    "void main() {\n"
    "    uv = in_uv;\n"
    "    gl_Position = vec4(in_position, 1.0);\n"
    "}\n";

constexpr char kNoOpFrag[] = QV_CODEC_GLSL_HEADER QV_CODEC_FRAGMENT_INTERFACE
    "void main() {\n"
    "    out_color = vec4(0.0);\n"
    "}\n";

constexpr char kI420ToRGBAText[] = QV_CODEC_GLSL_HEADER QV_CODEC_FRAGMENT_INTERFACE QV_CODEC_CONVERSION_GLSL
    "uniform sampler2D i420Y_tex;\n"
    "uniform sampler2D i420U_tex;\n"
    "uniform sampler2D i420V_tex;\n"
    "void main() {\n"
    "    out_color = ToColour(texture(i420Y_tex, uv.xy).r, texture(i420U_tex, uv.xy).r - 0.5,\n"
    "                         texture(i420V_tex, uv.xy).r - 0.5);\n"
    "}\n";

constexpr char kNV12ToRGBAText[] = QV_CODEC_GLSL_HEADER QV_CODEC_FRAGMENT_INTERFACE QV_CODEC_CONVERSION_GLSL
    "uniform sampler2D i420Y_tex;\n"
    "uniform sampler2D i420UV_tex;\n"
    "void main() {\n"
    "    vec2 chroma = texture(i420UV_tex, uv.xy).rg - vec2(0.5);\n"
    "    out_color = ToColour(texture(i420Y_tex, uv.xy).r, chroma.x, chroma.y);\n"
    "}\n";

constexpr char kRGBAToI420NV12[] = QV_CODEC_GLSL_HEADER QV_CODEC_FRAGMENT_INTERFACE QV_CODEC_CONVERSION_GLSL
    "uniform sampler2D rgba_tex;\n"
    "uniform int convert_mat_index;\n"
    "void main() {\n"
    "    vec3 c = texture(rgba_tex, uv.xy).rgb;\n"
    "    out_color = PlaneValue(vec3(CLtoCS(c.r), CLtoCS(c.g), CLtoCS(c.b)), convert_mat_index);\n"
    "}\n";

constexpr char kDEPTHToI420NV12[] = QV_CODEC_GLSL_HEADER QV_CODEC_FRAGMENT_INTERFACE QV_CODEC_CONVERSION_GLSL
    "uniform sampler2D depth_tex;\n"
    "uniform int is_uv;\n"
    "void main() {\n"
    "    uint n = uint(texture(depth_tex, uv.xy).r * 16777215.0);\n"
    "    vec3 rgb = vec3(float((n & 0xFF00u) >> 8u), float(n >> 16u), float(n & 0xFFu)) / 255.0;\n"
    "    out_color = PlaneValue(rgb, is_uv);\n"
    "}\n";

}  // namespace

const GLShaderSource kDefaultPassthroughVert = {"DefaultPassthrough.vert", kPassthroughVert, GL_VERTEX_SHADER};
const GLShaderSource kDefaultNoOpFrag = {"DefaultNoOP.frag", kNoOpFrag, GL_FRAGMENT_SHADER};
const GLShaderSource kI420ToRGBAFrag = {"I420ToRGBA.frag", kI420ToRGBAText, GL_FRAGMENT_SHADER};
const GLShaderSource kNV12ToRGBAFrag = {"NV12ToRGBA.frag", kNV12ToRGBAText, GL_FRAGMENT_SHADER};
const GLShaderSource kRGBAToI420NV12Frag = {"RGBAToI420NV12.frag", kRGBAToI420NV12, GL_FRAGMENT_SHADER};
const GLShaderSource kDEPTHToI420NV12Frag = {"DEPTHToI420NV12.frag", kDEPTHToI420NV12, GL_FRAGMENT_SHADER};

}  // namespace qv::codec
