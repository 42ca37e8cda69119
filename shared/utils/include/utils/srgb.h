// Colour-space conversion of colour components read from model files.
#pragma once

namespace qv {

// The sRGB decoding curve: ((x + 0.055) / 1.055)^2.4 above 0.04045, else
// x / 12.92 (also for 0.04045 itself and NaN). Single precision.
float SrgbToLinear(float value);

}  // namespace qv
