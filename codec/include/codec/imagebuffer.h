// ImageBuffer: one picture in host memory or in GPU surfaces, in the layouts
// the renderer produces (RGBA8, depth) and the encoder takes (I420, NV12).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <graphicsdriverinterface/resource.h>

namespace qv::codec {

// The picture formats are the driver interface's ImageFormat values; the
// codec also knows this one, a buffer without planes.
inline constexpr int32_t kImageFormatNone = 8;

enum class MemoryType : int32_t {
    HostMemory = 0,     // the picture lies at data
    DeviceSurface = 1,  // the picture lies in the plane surfaces
};

// A plain value: copying it shares the plane surfaces; it owns neither the
// host memory nor the surfaces exclusively.
//
// Host layouts (W x H, W/2 and H/2 rounded down): RGBA8, SRGB8_ALPHA8 and
// DEPTH one interleaved plane of 4-byte texels; I420 the Y plane, then U, then
// V ((W/2) x (H/2) each); NV12 the Y plane, then (W/2) U,V byte pairs per row
// for H/2 rows. Rows follow each other without padding.
struct ImageBuffer {
    int32_t format = 0;
    MemoryType memoryType = MemoryType::HostMemory;
    uint32_t width = 0;
    uint32_t height = 0;
    // Bytes of the picture in host memory; 0 for device surfaces.
    uint64_t size = 0;
    // 4 for the 4-byte formats (their four channels), 3 for I420, 2 for NV12.
    int32_t planeCount = 0;
    // Not owned; ignored for device surfaces.
    uint8_t* data = nullptr;
    // I420: Y, U, V; NV12: Y and the RG8 UV surface; 4-byte formats: the
    // picture's surface first.
    std::array<std::shared_ptr<graphics::DriverInterface::SurfaceResource>, 4> planes;
    // Per plane its width in texels; the 4-byte formats have W four times, so
    // the sum is the row length in bytes.
    std::array<uint32_t, 4> strides{};
};

// Describes a picture of width x height at data (which must hold at least
// the resulting size bytes; nothing is allocated). An unsupported format is
// logged and leaves plane count, strides and size as they were.
void InitImageBufferWithHostMemory(ImageBuffer& buffer, uint32_t width, uint32_t height, int32_t format,
                                   uint8_t* data);

// Describes a picture held in surfaces: the first for every format, the first
// three for I420, the first two for NV12. Width and height come from the
// first surface.
void InitImageBufferWithDeviceSurface(
    ImageBuffer& buffer, int32_t format,
    const std::shared_ptr<graphics::DriverInterface::SurfaceResource> (&surfaces)[4]);

}  // namespace qv::codec
