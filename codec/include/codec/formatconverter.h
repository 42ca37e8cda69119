// FormatConverter: converts a picture between colour or depth and the planar
// YUV 4:2:0 layouts; CreateFormatConverter picks one from a fixed table.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <graphicsdriverinterface/renderdevicecontext.h>

#include <codec/imagebuffer.h>

namespace qv::codec {

// Made for one source and one destination format. Used by one thread at a
// time; a GPU converter on a thread where its context is current, and it may
// keep GPU objects from one call to the next (destroy it there too).
class FormatConverter {
public:
    virtual ~FormatConverter() = default;
    // Called by the owner before destroying the converter.
    virtual void Release() {}
    // Converts source into destination; true on success.
    virtual bool Convert(const ImageBuffer& source, ImageBuffer& destination) = 0;
    // Converts a host source whose rows are written while the conversion
    // goes on: fill(firstRow, rowCount) writes those rows of source's
    // memory, on the calling thread, from the top in order; rows already
    // written may be converted meanwhile. False when a fill fails (the
    // destination is then partly written) or the conversion does. By
    // default every row is filled first, then converted.
    virtual bool ConvertArriving(const ImageBuffer& source, ImageBuffer& destination,
                                 const std::function<bool(uint32_t, uint32_t)>& fill) {
        return fill(0, source.height) && Convert(source, destination);
    }
};

struct FormatConverterDesc {
    // The context of a GPU converter; may be empty for a CPU converter. An
    // OpenGL converter works on whatever context is current on the caller's
    // thread.
    std::shared_ptr<graphics::DriverInterface::RenderDeviceContext> context;
    int32_t sourceFormat = 0;
    int32_t destinationFormat = 0;
    // 1: reads and writes device surfaces; 0: host memory.
    int32_t gpu = 0;
};

// A converter from the table keyed by (context is Vulkan, gpu, destination,
// source), with SRGB8_ALPHA8 taken as RGBA8; empty (logged) for none. Any
// thread may call it.
std::unique_ptr<FormatConverter> CreateFormatConverter(const FormatConverterDesc& desc);

}  // namespace qv::codec
