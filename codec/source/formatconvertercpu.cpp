// The host-memory converters between I420 and RGBA8: BT.601 studio range
// (luma 16 to 235, chroma 16 to 240) in fixed point, no state between calls.
#include <algorithm>

#include <graphicsdriverinterface/driverenums.h>
#include <logging/logger.h>

#include "formatconverters.h"

namespace qv::codec {

namespace {

using graphics::DriverInterface::ImageFormat;

uint8_t Clamp(int32_t value) {
    return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// Both converters read only host pictures of their source format and write
// into a caller's buffer: anything else is refused rather than read.
bool CheckHostBuffers(const char* name, const ImageBuffer& source, ImageFormat sourceFormat,
                      const ImageBuffer& destination) {
    const bool sourceFits = source.memoryType == MemoryType::HostMemory && source.data != nullptr &&
                            (source.format == static_cast<int32_t>(sourceFormat) ||
                             (sourceFormat == ImageFormat::RGBA8 &&
                              source.format == static_cast<int32_t>(ImageFormat::SRGB8_ALPHA8)));
    if (!sourceFits || destination.memoryType != MemoryType::HostMemory || destination.data == nullptr) {
        LOG_ERROR("%s::Convert failed, the source or the destination is not a host picture of its format", name);
        return false;
    }
    return true;
}

class FormatConverterI420ToRGBACPU : public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& destination) override {
        if (!CheckHostBuffers("FormatConverterI420ToRGBACPU", source, ImageFormat::I420, destination)) {
            return false;
        }
        const uint32_t width = source.width;
        const uint32_t height = source.height;
        const uint8_t* y = source.data;
        const uint8_t* u = y + static_cast<size_t>(width) * height;
        const uint8_t* v = u + static_cast<size_t>(height / 2) * (width / 2);
        uint8_t* row = destination.data;
        const size_t rowBytes = static_cast<size_t>(destination.strides[0]) + destination.strides[1] +
                                destination.strides[2] + destination.strides[3];
        for (uint32_t i = 0; i < height; ++i) {
            for (uint32_t k = 0; k < width / 2; ++k) {
                const int32_t uValue = u[k];
                const int32_t vValue = v[k];
                for (uint32_t x = 2 * k; x < 2 * k + 2; ++x) {
                    // Y' is the luma scaled by about 1.164 x 64; the constants
                    // fold in the offsets 16 and 128 and a rounding 32.
                    const int32_t luma = (static_cast<int32_t>(y[x]) * 4882229) >> 16;
                    uint8_t* texel = row + 4 * static_cast<size_t>(x);
                    texel[0] = Clamp((luma + 102 * vValue - 14216) >> 6);
                    texel[1] = Clamp((luma - 52 * vValue - 25 * uValue + 8696) >> 6);
                    texel[2] = Clamp((luma + 128 * uValue - 17544) >> 6);
                    texel[3] = 255;
                }
            }
            y += source.strides[0];
            if (i % 2 == 1) {
                u += source.strides[1];
                v += source.strides[2];
            }
            row += rowBytes;
        }
        InitImageBufferWithHostMemory(destination, width, height, static_cast<int32_t>(ImageFormat::RGBA8),
                                      destination.data);
        return true;
    }
};

class FormatConverterRGBAToI420CPU : public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& destination) override {
        if (!CheckHostBuffers("FormatConverterRGBAToI420CPU", source, ImageFormat::RGBA8, destination)) {
            return false;
        }
        const uint32_t width = source.width;
        const uint32_t height = source.height;
        const size_t rowBytes =
            static_cast<size_t>(source.strides[0]) + source.strides[1] + source.strides[2] + source.strides[3];
        uint8_t* y = destination.data;
        uint8_t* u = y + static_cast<size_t>(width) * height;
        uint8_t* v = u + static_cast<size_t>(width / 2) * (height / 2);
        const uint8_t* r0 = source.data;
        auto luma = [](const uint8_t* texel) {
            return static_cast<uint8_t>((66 * texel[0] + 129 * texel[1] + 25 * texel[2] + 4224) >> 8);
        };
        for (uint32_t pair = 0; pair < height / 2; ++pair) {
            const uint8_t* r1 = r0 + rowBytes;
            // Each chroma sample is the box average of its four pixels.
            for (uint32_t k = 0; k < width / 2; ++k) {
                const uint8_t* a = r0 + 8 * static_cast<size_t>(k);
                const uint8_t* b = r1 + 8 * static_cast<size_t>(k);
                const int32_t red = (a[0] + a[4] + b[0] + b[4]) >> 2;
                const int32_t green = (a[1] + a[5] + b[1] + b[5]) >> 2;
                const int32_t blue = (a[2] + a[6] + b[2] + b[6]) >> 2;
                u[k] = static_cast<uint8_t>((-38 * red - 74 * green + 112 * blue + 32896) >> 8);
                v[k] = static_cast<uint8_t>((112 * red - 94 * green - 18 * blue + 32896) >> 8);
            }
            for (uint32_t x = 0; x < width; ++x) {
                y[x] = luma(r0 + 4 * static_cast<size_t>(x));
                y[destination.strides[0] + x] = luma(r1 + 4 * static_cast<size_t>(x));
            }
            r0 += 2 * rowBytes;
            y += 2 * static_cast<size_t>(destination.strides[0]);
            u += destination.strides[1];
            v += destination.strides[2];
        }
        InitImageBufferWithHostMemory(destination, width, height, static_cast<int32_t>(ImageFormat::I420),
                                      destination.data);
        return true;
    }
};

}  // namespace

FormatConverter* MakeFormatConverterI420ToRGBACPU() {
    return new FormatConverterI420ToRGBACPU();
}

FormatConverter* MakeFormatConverterRGBAToI420CPU() {
    return new FormatConverterRGBAToI420CPU();
}

}  // namespace qv::codec
