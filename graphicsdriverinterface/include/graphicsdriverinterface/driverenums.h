// The neutral value types of the driver interface: the kinds of context, the
// image formats of surfaces and host data, and the GPU vendor classes.
#pragma once

#include <cstdint>

namespace qv::graphics::DriverInterface {

enum class RenderContextType : int32_t {
    GL = 0,
    Vulkan = 1,
};

// The format of a surface, of a task's host data and of a converter's input
// and output. Values outside 0 to 7 are invalid. The planar formats describe
// encoder input buffers only: no surface is made of them.
enum class ImageFormat : int32_t {
    RGBA8 = 0,
    R8 = 1,
    RG8 = 2,
    DEPTH = 3,  // 32-bit float depth
    BGRA8 = 4,  // RGBA8 storage, blue-green-red-alpha order on the host side
    SRGB8_ALPHA8 = 5,
    I420 = 6,  // planar YUV 4:2:0, three planes
    NV12 = 7,  // planar YUV 4:2:0, luma plane and interleaved chroma plane
};

enum class AdapterVendor : int32_t {
    Other = 0,
    NVIDIA = 1,
    ATI = 2,
    Intel = 3,
};

// 0 to 7.
bool IsValidImageFormat(ImageFormat format);
// I420 and NV12.
bool IsPlanarImageFormat(ImageFormat format);
// The host bytes of one texel: 4, 1, 2, 4, 4, 4 for the texture formats; 0 for
// the planar and invalid ones.
int GetBytesPerTexel(ImageFormat format);

}  // namespace qv::graphics::DriverInterface
