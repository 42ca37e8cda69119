// The image-format facts every back-end shares.
#include <graphicsdriverinterface/driverenums.h>

namespace qv::graphics::DriverInterface {

// Classifies image formats by enumerator value. Planar formats count as valid but have no single
// texel size, so code that sizes a buffer must handle the 0 they yield.
bool IsValidImageFormat(ImageFormat format) {
    auto value = static_cast<int32_t>(format);
    // NV12 is the upper bound, so an enumerator with a greater value is rejected until the bound
    // moves.
    return value >= 0 && value <= static_cast<int32_t>(ImageFormat::NV12);
}

bool IsPlanarImageFormat(ImageFormat format) {
    return format == ImageFormat::I420 || format == ImageFormat::NV12;
}

int GetBytesPerTexel(ImageFormat format) {
    switch (format) {
        case ImageFormat::R8:
            return 1;
        case ImageFormat::RG8:
            return 2;
        case ImageFormat::RGBA8:
        case ImageFormat::DEPTH:
        case ImageFormat::BGRA8:
        case ImageFormat::SRGB8_ALPHA8:
            return 4;
        case ImageFormat::I420:
        case ImageFormat::NV12:
            break;
    }
    return 0;
}

}  // namespace qv::graphics::DriverInterface
