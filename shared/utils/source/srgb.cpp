// SrgbToLinear: the sRGB decoding curve.
#include <utils/srgb.h>

#include <cmath>

namespace qv {

float SrgbToLinear(float value) {
    if (value > 0.04045f) {
        return std::pow((value + 0.055f) / 1.055f, 2.4f);
    }
    return value / 12.92f;
}

}  // namespace qv
