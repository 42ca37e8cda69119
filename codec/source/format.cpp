// Image buffers and the converter table.
#include <codec/formatconverter.h>
#include <codec/imagebuffer.h>

#include <functional>
#include <map>
#include <tuple>

#include <logging/logger.h>

#include "formatconverters.h"

namespace qv::codec {

namespace {

using graphics::DriverInterface::ImageFormat;
using graphics::DriverInterface::RenderContextType;

// Describes pictures as ImageBuffers, over host memory or device surfaces, and creates the
// converter for a pair of formats. The two Init functions derive plane count, strides and size
// from the format code. CreateFormatConverter turns a request into a key of API, GPU flag,
// destination and source, and looks it up in a constant table of factories. Formats travel as
// plain integers in buffers and keys, hence the casts from the enum.
constexpr int32_t F(ImageFormat format) {
    return static_cast<int32_t>(format);
}

// These formats share one layout, four bytes per pixel in a single block, so depth is sized like
// RGBA8.
bool IsFourByteFormat(int32_t format) {
    return format == F(ImageFormat::RGBA8) || format == F(ImageFormat::DEPTH) ||
           format == F(ImageFormat::SRGB8_ALPHA8);
}

// Vulkan, gpu, destination, source.
using FormatConverterKey = std::tuple<int32_t, int32_t, int32_t, int32_t>;
using FormatConverterFactory = std::function<FormatConverter*(ConverterContext, RenderContextType)>;

// A GPU row builds the Vulkan converter of its conversion on a Vulkan context
// and the OpenGL one otherwise.
FormatConverterFactory GpuRow(FormatConverter* (*makeGl)(), FormatConverter* (*makeVulkan)(const ConverterContext&)) {
    // The API is chosen when the converter is made, not when the table is filled, so one row can
    // name both makers. The OpenGL maker takes no context.
    return [makeGl, makeVulkan](const ConverterContext& context, RenderContextType type) -> FormatConverter* {
        return type == RenderContextType::Vulkan ? makeVulkan(context) : makeGl();
    };
}

// Host converters work on memory alone, so the context and its type are dropped.
FormatConverterFactory HostRow(FormatConverter* (*make)()) {
    return [make](const ConverterContext&, RenderContextType) { return make(); };
}

// A function-local static is built on the first call, and by one thread, so a lookup during
// another file's static initialisation still finds a full table. No row joins Vulkan with a host
// conversion: such a request finds nothing. A new conversion needs a row for each API it should
// work under.
const std::map<FormatConverterKey, FormatConverterFactory>& Table() {
    static const std::map<FormatConverterKey, FormatConverterFactory> table = {
        {{1, 1, F(ImageFormat::I420), F(ImageFormat::RGBA8)}, GpuRow(MakeFormatConverterRGBAToI420GPU, MakeFormatConverterRGBAToI420GPUVulkan)},
        {{1, 1, F(ImageFormat::RGBA8), F(ImageFormat::I420)}, GpuRow(MakeFormatConverterI420ToRGBAGPU, MakeFormatConverterI420ToRGBAGPUVulkan)},
        {{1, 1, F(ImageFormat::RGBA8), F(ImageFormat::NV12)}, GpuRow(MakeFormatConverterNV12ToRGBAGPU, MakeFormatConverterNV12ToRGBAGPUVulkan)},
        {{1, 1, F(ImageFormat::NV12), F(ImageFormat::RGBA8)}, GpuRow(MakeFormatConverterRGBAToNV12GPU, MakeFormatConverterRGBAToNV12GPUVulkan)},
        {{1, 1, F(ImageFormat::NV12), F(ImageFormat::DEPTH)}, GpuRow(MakeFormatConverterDEPTHToNV12GPU, MakeFormatConverterDEPTHToNV12GPUVulkan)},
        {{1, 1, F(ImageFormat::I420), F(ImageFormat::DEPTH)}, GpuRow(MakeFormatConverterDEPTHToI420GPU, MakeFormatConverterDEPTHToI420GPUVulkan)},
        {{0, 0, F(ImageFormat::I420), F(ImageFormat::RGBA8)}, HostRow(MakeFormatConverterRGBAToI420CPU)},
        {{0, 0, F(ImageFormat::RGBA8), F(ImageFormat::I420)}, HostRow(MakeFormatConverterI420ToRGBACPU)},
        {{0, 1, F(ImageFormat::I420), F(ImageFormat::RGBA8)}, GpuRow(MakeFormatConverterRGBAToI420GPU, MakeFormatConverterRGBAToI420GPUVulkan)},
        {{0, 1, F(ImageFormat::RGBA8), F(ImageFormat::I420)}, GpuRow(MakeFormatConverterI420ToRGBAGPU, MakeFormatConverterI420ToRGBAGPUVulkan)},
        {{0, 1, F(ImageFormat::RGBA8), F(ImageFormat::NV12)}, GpuRow(MakeFormatConverterNV12ToRGBAGPU, MakeFormatConverterNV12ToRGBAGPUVulkan)},
        {{0, 1, F(ImageFormat::NV12), F(ImageFormat::RGBA8)}, GpuRow(MakeFormatConverterRGBAToNV12GPU, MakeFormatConverterRGBAToNV12GPUVulkan)},
        {{0, 1, F(ImageFormat::NV12), F(ImageFormat::DEPTH)}, GpuRow(MakeFormatConverterDEPTHToNV12GPU, MakeFormatConverterDEPTHToNV12GPUVulkan)},
        {{0, 1, F(ImageFormat::I420), F(ImageFormat::DEPTH)}, GpuRow(MakeFormatConverterDEPTHToI420GPU, MakeFormatConverterDEPTHToI420GPUVulkan)},
    };
    return table;
}

// Filled before main runs, so that lookups from any thread only read it.
[[maybe_unused]] const auto& kTableAtStart = Table();

}  // namespace

// The buffer borrows data and does not free it, so the caller must keep the memory alive. Null is
// accepted, but the size is still worked out from the width and height.
void InitImageBufferWithHostMemory(ImageBuffer& buffer, uint32_t width, uint32_t height, int32_t format,
                                   uint8_t* data) {
    buffer.format = format;
    buffer.memoryType = MemoryType::HostMemory;
    buffer.data = data;
    buffer.width = width;
    buffer.height = height;
    // Widened before multiplying: in 32 bits, 65536 x 65536 would wrap to 0.
    const uint64_t pixels = static_cast<uint64_t>(width) * height;
    if (IsFourByteFormat(format)) {
        buffer.planeCount = 4;
        // Each of the four bytes of a pixel counts as a plane of stride width. The host converters
        // add the four strides to get a row's bytes, so a width of 640 gives 2560; setting just
        // the first would break them.
        buffer.strides = {width, width, width, width};
        buffer.size = pixels * 4;
    } else if (format == F(ImageFormat::I420) || format == F(ImageFormat::NV12)) {
        const bool i420 = format == F(ImageFormat::I420);
        // NV12 keeps both chroma channels in one plane, so it has two planes and strides[2] is
        // left as it was. Readers should go by planeCount.
        buffer.planeCount = i420 ? 3 : 2;
        buffer.strides[0] = width;
        buffer.strides[1] = width / 2;
        if (i420) {
            buffer.strides[2] = width / 2;
        }
        // W x H x 1.5 with the fraction dropped, in integers.
        buffer.size = pixels + pixels / 2;
    } else if (format == kImageFormatNone) {
        // No format is a valid, empty description rather than an error, so nothing is logged.
        buffer.planeCount = 0;
        buffer.strides[0] = buffer.strides[1] = buffer.strides[2] = 0;
        buffer.size = 0;
    } else {
        LOG_ERROR("Unsupported format for codec %d", format);
    }
}

// Takes exactly four slots, and those a format does not use may be null. Slot 0 gives the
// picture's width and height.
void InitImageBufferWithDeviceSurface(
    ImageBuffer& buffer, int32_t format,
    const std::shared_ptr<graphics::DriverInterface::SurfaceResource> (&surfaces)[4]) {
    for (size_t i = 0; i < 4; ++i) {
        buffer.planes[i] = surfaces[i];
    }
    buffer.format = format;
    buffer.memoryType = MemoryType::DeviceSurface;
    // The pixels live in the surfaces, so there is no host byte count to give.
    buffer.size = 0;
    // A missing surface counts as width 0 instead of being dereferenced.
    auto widthOf = [&](int i) { return surfaces[i] ? static_cast<uint32_t>(surfaces[i]->GetWidth()) : 0u; };
    buffer.width = widthOf(0);
    buffer.height = surfaces[0] ? static_cast<uint32_t>(surfaces[0]->GetHeight()) : 0u;
    if (IsFourByteFormat(format)) {
        buffer.planeCount = 4;
        buffer.strides = {buffer.width, buffer.width, buffer.width, buffer.width};
    } else if (format == F(ImageFormat::I420)) {
        buffer.planeCount = 3;
        // The chroma strides come from the surfaces' own widths, not from halving the luma width
        // as for host memory.
        buffer.strides[0] = widthOf(0);
        buffer.strides[1] = widthOf(1);
        buffer.strides[2] = widthOf(2);
    } else if (format == F(ImageFormat::NV12)) {
        buffer.planeCount = 2;
        buffer.strides[0] = widthOf(0);
        buffer.strides[1] = widthOf(1);
    } else if (format == kImageFormatNone) {
        buffer.planeCount = 0;
        buffer.strides[0] = buffer.strides[1] = buffer.strides[2] = 0;
    } else {
        LOG_ERROR("Unsupported format for codec %d", format);
    }
}

// Returns a converter the caller owns, or an empty pointer, after logging, when the table has no
// row for the request. A missing context counts as OpenGL.
std::unique_ptr<FormatConverter> CreateFormatConverter(const FormatConverterDesc& desc) {
    const bool vulkan = desc.context && desc.context->GetType() == RenderContextType::Vulkan;
    // sRGB pictures share the RGBA8 rows, so SRGB8_ALPHA8 to I420 in host memory finds {0, 0,
    // I420, RGBA8}. The difference is not lost: the host converter reads the source buffer's own
    // format when it converts.
    auto mapped = [](int32_t format) {
        return format == F(ImageFormat::SRGB8_ALPHA8) ? F(ImageFormat::RGBA8) : format;
    };
    const int32_t source = mapped(desc.sourceFormat);
    const int32_t destination = mapped(desc.destinationFormat);
    const auto& table = Table();
    // The destination comes before the source, as in the table's keys; swapped, the lookup could
    // find the reverse conversion.
    auto found = table.find({vulkan ? 1 : 0, desc.gpu, destination, source});
    if (found == table.end()) {
        LOG_ERROR("Unsupported format converting from %d to %d", source, destination);
        return {};
    }
    // The type passed on comes from the same flag as the key, so a Vulkan row gets its Vulkan
    // maker. The factory returns a raw pointer, which is owned from here on.
    return std::unique_ptr<FormatConverter>(
        found->second(desc.context, vulkan ? RenderContextType::Vulkan : RenderContextType::GL));
}

}  // namespace qv::codec
