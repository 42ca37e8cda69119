// The conversion programs' colour maths in host memory: lookup tables for the
// sRGB step (made once, on first use), integer BT.709 rows.
#include "colourmaths.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace qv::codec {

namespace {

// Encoded values are kept in units of 1/256 code value (a code value is
// 1/255): 0 to kEncodedOne.
constexpr int32_t kEncodedOne = 255 * 256;
// Linear values for the chroma average: 0 to 65535.
constexpr int32_t kLinearOne = 65535;
// The rows, scaled by 2^15 (the programs' constants; each chroma row sums to
// zero, as grey has no chroma).
constexpr int kRowShift = 15;
constexpr int32_t kLuma[3] = {6967, 23436, 2366};        // 0.2126, 0.7152, 0.0722
constexpr int32_t kChromaU[3] = {-3274, -11013, 14287};  // -0.09991, -0.33609, 0.436
constexpr int32_t kChromaV[3] = {20152, -18304, -1848};  // 0.615, -0.55861, -0.05639
// A row's sum in units of 1/256 code value times 2^15, to a rounded code.
constexpr int kCodeShift = 8 + kRowShift;
constexpr int64_t kCodeHalf = int64_t{1} << (kCodeShift - 1);
// 0.5 (the chroma offset) in the same units.
constexpr int64_t kChromaOffset = int64_t{kEncodedOne / 2} << kRowShift;
// The inverse rows, scaled by 2^12: 1.28033, 0.21482, 0.38059, 2.12798.
constexpr int kInverseShift = 12;
constexpr int32_t kInverseRV = 5244;
constexpr int32_t kInverseGU = 880;
constexpr int32_t kInverseGV = 1559;
constexpr int32_t kInverseBU = 8716;
// Encoded values for the decoding table: 0 to 255 * 16.
constexpr int kDecodeBits = 4;
constexpr int32_t kDecodeOne = 255 << kDecodeBits;

// The programs' sRGB step, linear to encoded (exponent 0.41666 as written
// there).
double EncodeSRGB(double linear) {
    if (linear <= 0.0) return 0.0;
    if (linear < 0.0031308) return 12.92 * linear;
    if (linear < 1.0) return 1.055 * std::pow(linear, 0.41666) - 0.055;
    return 1.0;
}

// Encoded to linear, as the programs' CStoCL and the sampler of an sRGB
// texture compute it.
double DecodeSRGB(double encoded) {
    return encoded > 0.04045 ? std::pow((encoded + 0.055) / 1.055, 2.4) : encoded / 12.92;
}

// The largest sum of four bytes: the chroma of a 2 x 2 block of linear bytes
// is a function of each channel's byte sum.
constexpr int32_t kMaxByteSum = 4 * 255;
// A luma row sum plus its rounding half stays below 256 codes, and is never
// negative: the luma code is a shift of three table entries, no clamp.
static_assert((int64_t{kLuma[0]} + kLuma[1] + kLuma[2]) * kEncodedOne + kCodeHalf < (int64_t{256} << kCodeShift));

struct Tables {
    // [srgb][byte]: the sampled value's encoding, for luma.
    std::array<std::array<uint16_t, 256>, 2> encoded{};
    // [srgb][byte]: the sampled linear value, for the chroma average. A
    // linear byte's is byte x 257 exactly (65535 / 255).
    std::array<std::array<uint16_t, 256>, 2> linear{};
    // [srgb][channel][byte]: the channel's term of the luma row,
    // kLuma[channel] x encoded; red's carries the rounding half.
    std::array<std::array<std::array<uint32_t, 256>, 3>, 2> luma{};
    // [linear 0 to 65535]: its encoding.
    std::vector<uint16_t> encodedOfLinear;
    // [sum of four linear bytes]: the encoding of their average, which is
    // encodedOfLinear[(257 x sum + 2) / 4].
    std::array<uint16_t, kMaxByteSum + 1> encodedOfByteSum{};
    // [encoded 0 to 255 x 16]: the linear byte.
    std::vector<uint8_t> decoded;

    Tables() : encodedOfLinear(kLinearOne + 1), decoded(kDecodeOne + 1) {
        for (int byte = 0; byte < 256; ++byte) {
            const double stored = byte / 255.0;
            for (int srgb = 0; srgb < 2; ++srgb) {
                const double sampled = srgb == 1 ? DecodeSRGB(stored) : stored;
                encoded[srgb][byte] = static_cast<uint16_t>(std::lround(EncodeSRGB(sampled) * kEncodedOne));
                linear[srgb][byte] = srgb == 1 ? static_cast<uint16_t>(std::lround(sampled * kLinearOne))
                                               : static_cast<uint16_t>(byte * (kLinearOne / 255));
                for (int channel = 0; channel < 3; ++channel) {
                    luma[srgb][channel][byte] = static_cast<uint32_t>(kLuma[channel]) * encoded[srgb][byte] +
                                                (channel == 0 ? static_cast<uint32_t>(kCodeHalf) : 0u);
                }
            }
        }
        for (int32_t i = 0; i <= kLinearOne; ++i) {
            encodedOfLinear[i] = static_cast<uint16_t>(std::lround(EncodeSRGB(double(i) / kLinearOne) * kEncodedOne));
        }
        for (int32_t sum = 0; sum <= kMaxByteSum; ++sum) {
            encodedOfByteSum[sum] = encodedOfLinear[(sum * (kLinearOne / 255) + 2) >> 2];
        }
        for (int32_t i = 0; i <= kDecodeOne; ++i) {
            decoded[i] = static_cast<uint8_t>(std::lround(DecodeSRGB(double(i) / kDecodeOne) * 255.0));
        }
    }
};

const Tables& GetTables() {
    static const Tables tables;
    return tables;
}

uint8_t ToCode(int64_t sum) {
    return static_cast<uint8_t>(std::clamp<int64_t>((sum + kCodeHalf) >> kCodeShift, 0, 255));
}

// The luma tables of one kind of source, red's with the rounding half.
struct LumaTerms {
    const uint32_t* red;
    const uint32_t* green;
    const uint32_t* blue;

    uint8_t operator()(const uint8_t* texel) const {
        return static_cast<uint8_t>((red[texel[0]] + green[texel[1]] + blue[texel[2]]) >> kCodeShift);
    }
};

// Chroma of one 2 x 2 block from its channels' encoded averages.
void WriteChroma(const int32_t (&c)[3], uint8_t* u, uint8_t* v) {
    *u = ToCode(kChromaOffset + int64_t{kChromaU[0]} * c[0] + int64_t{kChromaU[1]} * c[1] +
                int64_t{kChromaU[2]} * c[2]);
    *v = ToCode(kChromaOffset + int64_t{kChromaV[0]} * c[0] + int64_t{kChromaV[1]} * c[1] +
                int64_t{kChromaV[2]} * c[2]);
}

}  // namespace

void ConvertRGBAToI420Rows(const HostRGBA& source, const HostI420& destination, uint32_t width,
                           uint32_t firstPair, uint32_t endPair) {
    const Tables& tables = GetTables();
    const int kind = source.srgb ? 1 : 0;
    const LumaTerms luma{tables.luma[kind][0].data(), tables.luma[kind][1].data(), tables.luma[kind][2].data()};
    const uint16_t* linear = tables.linear[kind].data();
    const uint16_t* encodedOfLinear = tables.encodedOfLinear.data();
    const uint16_t* encodedOfByteSum = tables.encodedOfByteSum.data();
    for (uint32_t pair = firstPair; pair < endPair; ++pair) {
        const uint8_t* a = source.data + 2 * pair * source.stride;
        const uint8_t* b = a + source.stride;
        uint8_t* ya = destination.planes[0] + 2 * pair * destination.strides[0];
        uint8_t* yb = ya + destination.strides[0];
        uint8_t* u = destination.planes[1] + pair * destination.strides[1];
        uint8_t* v = destination.planes[2] + pair * destination.strides[2];
        // Each 2 x 2 block is read once for its four lumas and its chroma.
        for (uint32_t k = 0; k < width / 2; ++k, a += 8, b += 8) {
            ya[2 * k] = luma(a);
            ya[2 * k + 1] = luma(a + 4);
            yb[2 * k] = luma(b);
            yb[2 * k + 1] = luma(b + 4);
            int32_t c[3];
            if (kind == 0) {
                // Linear bytes: the average's encoding straight from the sum.
                for (int channel = 0; channel < 3; ++channel) {
                    c[channel] = encodedOfByteSum[a[channel] + a[channel + 4] + b[channel] + b[channel + 4]];
                }
            } else {
                for (int channel = 0; channel < 3; ++channel) {
                    const int32_t sum = linear[a[channel]] + linear[a[channel + 4]] + linear[b[channel]] +
                                        linear[b[channel + 4]];
                    c[channel] = encodedOfLinear[(sum + 2) >> 2];
                }
            }
            WriteChroma(c, u + k, v + k);
        }
        if (width % 2 != 0) {
            ya[width - 1] = luma(a);
            yb[width - 1] = luma(b);
        }
    }
}

void ConvertI420ToRGBARows(const HostI420& source, uint8_t* rgba, size_t rgbaStride, uint32_t width,
                           uint32_t firstRow, uint32_t endRow) {
    const uint8_t* decoded = GetTables().decoded.data();
    // A channel in units of 1/16 code value times 2^12, to its linear byte.
    auto channel = [decoded](int32_t scaled) {
        constexpr int kShift = kInverseShift;
        const int32_t value = (scaled + (1 << (kShift - 1))) >> kShift;
        return decoded[std::clamp(value, 0, kDecodeOne)];
    };
    for (uint32_t row = firstRow; row < endRow; ++row) {
        const uint8_t* y = source.planes[0] + row * source.strides[0];
        const uint8_t* u = source.planes[1] + (row / 2) * source.strides[1];
        const uint8_t* v = source.planes[2] + (row / 2) * source.strides[2];
        uint8_t* texel = rgba + row * rgbaStride;
        for (uint32_t x = 0; x + 1 < width; x += 2) {
            // Chroma less its 0.5, in units of 1/16 code value.
            const int32_t cu = (int32_t{u[x / 2]} << kDecodeBits) - (kDecodeOne + 1) / 2;
            const int32_t cv = (int32_t{v[x / 2]} << kDecodeBits) - (kDecodeOne + 1) / 2;
            const int32_t red = kInverseRV * cv;
            const int32_t green = -kInverseGU * cu - kInverseGV * cv;
            const int32_t blue = kInverseBU * cu;
            for (uint32_t i = x; i < x + 2; ++i, texel += 4) {
                const int32_t luma = int32_t{y[i]} << (kDecodeBits + kInverseShift);
                texel[0] = channel(luma + red);
                texel[1] = channel(luma + green);
                texel[2] = channel(luma + blue);
                texel[3] = 255;
            }
        }
    }
}

}  // namespace qv::codec
