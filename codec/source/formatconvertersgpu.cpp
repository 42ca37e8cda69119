// The GPU converters (OpenGL and Vulkan): their programs, inputs and passes.
#include "formatconvertersgpu.h"
#include "formatconvertersgpuvulkan.h"

#include "codecshaders.h"
#include "formatconverters.h"

namespace qv::codec {

namespace {

// Describes each conversion once as a constant table and generates from it the Convert method and
// the factory of both the OpenGL and the Vulkan converter. Convert only hands its table to the
// RunConversion of its GPU base class, which does the work; the Vulkan one adds a SPIR-V module as
// the fragment program. The tables are shared and constant, so what differs between converter
// objects lives in the base classes.
constexpr const char* kY = "Failed to sample for Y plane";
constexpr const char* kU = "Failed to sample for U plane";
constexpr const char* kV = "Failed to sample for V plane";

// Three single-channel inputs, one output. The only pass has nothing to select, so the table names
// no uniform and gives no failure message.
const GPUConversion kI420ToRGBA = {kI420ToRGBAFrag.source, nullptr,
                                   3, {{"i420Y_tex", 0}, {"i420U_tex", 1}, {"i420V_tex", 2}},
                                   1, {{0, 0, nullptr}}};
const GPUConversion kNV12ToRGBA = {kNV12ToRGBAFrag.source, nullptr, 2, {{"i420Y_tex", 0}, {"i420UV_tex", 1}},
                                   1, {{0, 0, nullptr}}};
// One program serves all planes: the pass's number reaches it through convert_mat_index, so 0, 1
// and 2 give Y, U and V in turn. The sampler names and the uniform name must match the program's
// source.
const GPUConversion kRGBAToI420 = {kRGBAToI420NV12Frag.source, "convert_mat_index", 1, {{"rgba_tex", 0}},
                                   3, {{0, 0, kY}, {1, 1, kU}, {2, 2, kV}}};
// The UV plane of NV12 is reported with the U-plane message.
const GPUConversion kRGBAToNV12 = {kRGBAToI420NV12Frag.source, "convert_mat_index", 1, {{"rgba_tex", 0}},
                                   2, {{0, 0, kY}, {1, 1, kU}}};
// Same layout as the colour tables, but the selecting uniform is is_uv, which takes 2 for the V
// pass as well as 0 and 1.
const GPUConversion kDEPTHToI420 = {kDEPTHToI420NV12Frag.source, "is_uv", 1, {{"depth_tex", 0}},
                                    3, {{0, 0, kY}, {1, 1, kU}, {2, 2, kV}}};
const GPUConversion kDEPTHToNV12 = {kDEPTHToI420NV12Frag.source, "is_uv", 1, {{"depth_tex", 0}},
                                    2, {{0, 0, kY}, {1, 1, kU}}};

}  // namespace

// Name must be a class declared in the matching header, and Make##Name must match the declaration
// in formatconverters.h, or the link fails. #Name passes the class name as text for the log. The
// factory returns a plain new object, which the caller owns.
#define QV_CODEC_GPU_CONVERT(Name, conversion)                                       \
    bool Name::Convert(const ImageBuffer& source, ImageBuffer& destination) {        \
        return RunConversion(conversion, source, destination, #Name);                \
    }                                                                                \
    FormatConverter* Make##Name() {                                                  \
        return new Name();                                                           \
    }

// The table must fit the class's formats: nothing in the macro checks the pairing, so a swapped
// table would still compile.
QV_CODEC_GPU_CONVERT(FormatConverterI420ToRGBAGPU, kI420ToRGBA)
QV_CODEC_GPU_CONVERT(FormatConverterNV12ToRGBAGPU, kNV12ToRGBA)
QV_CODEC_GPU_CONVERT(FormatConverterRGBAToI420GPU, kRGBAToI420)
QV_CODEC_GPU_CONVERT(FormatConverterRGBAToNV12GPU, kRGBAToNV12)
QV_CODEC_GPU_CONVERT(FormatConverterDEPTHToI420GPU, kDEPTHToI420)
QV_CODEC_GPU_CONVERT(FormatConverterDEPTHToNV12GPU, kDEPTHToNV12)

#undef QV_CODEC_GPU_CONVERT

#define QV_CODEC_GPU_VULKAN_CONVERT(Name, conversion, module)                                \
    bool Name::Convert(const ImageBuffer& source, ImageBuffer& destination) {                \
        return RunConversion(conversion, module, source, destination, #Name);                \
    }                                                                                        \
    FormatConverter* Make##Name(const ConverterContext& context) {                           \
        return new Name(context);                                                            \
    }

QV_CODEC_GPU_VULKAN_CONVERT(FormatConverterI420ToRGBAGPUVulkan, kI420ToRGBA, kI420ToRGBASpirv)
QV_CODEC_GPU_VULKAN_CONVERT(FormatConverterNV12ToRGBAGPUVulkan, kNV12ToRGBA, kNV12ToRGBASpirv)
QV_CODEC_GPU_VULKAN_CONVERT(FormatConverterRGBAToI420GPUVulkan, kRGBAToI420, kRGBAToI420NV12Spirv)
QV_CODEC_GPU_VULKAN_CONVERT(FormatConverterRGBAToNV12GPUVulkan, kRGBAToNV12, kRGBAToI420NV12Spirv)
QV_CODEC_GPU_VULKAN_CONVERT(FormatConverterDEPTHToI420GPUVulkan, kDEPTHToI420, kDEPTHToI420NV12Spirv)
QV_CODEC_GPU_VULKAN_CONVERT(FormatConverterDEPTHToNV12GPUVulkan, kDEPTHToNV12, kDEPTHToI420NV12Spirv)

#undef QV_CODEC_GPU_VULKAN_CONVERT

}  // namespace qv::codec
