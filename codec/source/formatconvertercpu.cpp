// The host-memory converters between I420 and RGBA8, with the colour maths
// of the conversion programs (colourmaths.h); no state between calls but
// their kept threads.
#include <graphicsdriverinterface/driverenums.h>
#include <logging/logger.h>

#include "bandworkers.h"
#include "colourmaths.h"
#include "formatconverters.h"

namespace qv::codec {

namespace {

using graphics::DriverInterface::ImageFormat;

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

// The row pairs of a band the converters' threads take in turn: small
// enough that a thread that wakes late still finds bands left and that few
// are held by a thread the system has set aside (a 1024-row picture has
// 64), large enough that taking one costs nothing beside it.
constexpr uint32_t kPairsPerBand = 8;
// The row pairs a fill of a source that arrives writes at once: two bands,
// so the threads start early and take each band soon after it is written.
// Fills of four or eight bands measured slower, one band no faster.
constexpr uint32_t kPairsPerFill = 2 * kPairsPerBand;

class FormatConverterI420ToRGBACPU : public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& destination) override {
        if (!CheckHostBuffers("FormatConverterI420ToRGBACPU", source, ImageFormat::I420, destination)) {
            return false;
        }
        const uint32_t width = source.width;
        const uint32_t height = source.height;
        HostI420 planes;
        planes.planes[0] = source.data;
        planes.planes[1] = planes.planes[0] + static_cast<size_t>(width) * height;
        planes.planes[2] = planes.planes[1] + static_cast<size_t>(height / 2) * (width / 2);
        for (int plane = 0; plane < 3; ++plane) {
            planes.strides[plane] = source.strides[plane];
        }
        const size_t rowBytes = static_cast<size_t>(destination.strides[0]) + destination.strides[1] +
                                destination.strides[2] + destination.strides[3];
        // Rows in pairs: a pair shares its chroma row.
        m_workers.Run(height / 2, kPairsPerBand, [&](uint32_t first, uint32_t end) {
            ConvertI420ToRGBARows(planes, destination.data, rowBytes, width, 2 * first, 2 * end);
        });
        InitImageBufferWithHostMemory(destination, width, height, static_cast<int32_t>(ImageFormat::RGBA8),
                                      destination.data);
        return true;
    }

private:
    BandWorkers m_workers{BandWorkers::DefaultThreads()};
};

class FormatConverterRGBAToI420CPU : public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& destination) override {
        return ConvertArriving(source, destination, nullptr);
    }

    // The kept threads convert the row pairs filled while the caller fills
    // the next rows.
    bool ConvertArriving(const ImageBuffer& source, ImageBuffer& destination,
                         const std::function<bool(uint32_t, uint32_t)>& fill) override {
        if (!CheckHostBuffers("FormatConverterRGBAToI420CPU", source, ImageFormat::RGBA8, destination)) {
            return false;
        }
        const uint32_t width = source.width;
        const uint32_t height = source.height;
        HostRGBA rgba;
        rgba.data = source.data;
        rgba.stride =
            static_cast<size_t>(source.strides[0]) + source.strides[1] + source.strides[2] + source.strides[3];
        rgba.srgb = source.format == static_cast<int32_t>(ImageFormat::SRGB8_ALPHA8);
        HostI420 planes;
        planes.planes[0] = destination.data;
        planes.planes[1] = planes.planes[0] + static_cast<size_t>(width) * height;
        planes.planes[2] = planes.planes[1] + static_cast<size_t>(width / 2) * (height / 2);
        planes.strides[0] = destination.strides[0];
        planes.strides[1] = destination.strides[1];
        planes.strides[2] = destination.strides[2];
        const auto convert = [&](uint32_t first, uint32_t end) {
            ConvertRGBAToI420Rows(rgba, planes, width, first, end);
        };
        if (!fill) {
            m_workers.Run(height / 2, kPairsPerBand, convert);
        } else {
            // The pairs of the last fill take in an odd last row, which no
            // pair reads but the source holds all the same.
            const uint32_t pairs = height / 2;
            const auto fillPairs = [&](uint32_t first, uint32_t end) {
                const uint32_t lastRow = end == pairs ? height : 2 * end;
                return fill(2 * first, lastRow - 2 * first);
            };
            const bool filled = pairs == 0 ? fill(0, height)
                                           : m_workers.Run(pairs, kPairsPerBand, convert, kPairsPerFill, fillPairs);
            if (!filled) {
                LOG_ERROR("FormatConverterRGBAToI420CPU::Convert failed, the source's rows could not be filled");
                return false;
            }
        }
        InitImageBufferWithHostMemory(destination, width, height, static_cast<int32_t>(ImageFormat::I420),
                                      destination.data);
        return true;
    }

private:
    BandWorkers m_workers{BandWorkers::DefaultThreads()};
};

}  // namespace

FormatConverter* MakeFormatConverterI420ToRGBACPU() {
    return new FormatConverterI420ToRGBACPU();
}

FormatConverter* MakeFormatConverterRGBAToI420CPU() {
    return new FormatConverterRGBAToI420CPU();
}

}  // namespace qv::codec
