// The conversion programs' colour maths in host memory: lookup tables for the
// sRGB step (made once, on first use), integer BT.709 rows.
#include "colourmaths.h"
#include "colourtables.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace qv::codec {

namespace colour {

namespace {

// The programs' sRGB step, linear to encoded (exponent 0.41666 as written
// there).
double EncodeSRGB(double linear) {
    // The ends are pinned to exactly 0 and 1, so a table entry made by scaling the result stays
    // between 0 and its scale.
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

}  // namespace

// The order of the loops matters: encodedOfByteSum is read out of encodedOfLinear, and the low and
// high byte tables out of encoded and linear. encodedOfLinear has one entry more than is filled
// because the wide rows gather 32 bits at a 16-bit entry, so reading entry kLinearOne also touches
// the one after it.
Tables::Tables() : encodedOfLinear(kLinearOne + 2), decoded(kDecodeOne + 1) {
    for (int byte = 0; byte < 256; ++byte) {
        const double stored = byte / 255.0;
        for (int srgb = 0; srgb < 2; ++srgb) {
            const double sampled = srgb == 1 ? DecodeSRGB(stored) : stored;
            encoded[srgb][byte] = static_cast<uint16_t>(std::lround(EncodeSRGB(sampled) * kEncodedOne));
            linear[srgb][byte] = srgb == 1 ? static_cast<uint16_t>(std::lround(sampled * kLinearOne))
                                           : static_cast<uint16_t>(byte * (kLinearOne / 255));
            for (int channel = 0; channel < 3; ++channel) {
                // The rounding half sits in red's entries alone, so a luma is three lookups, two
                // additions and a shift. In all three channels it would add a whole code too much.
                luma[srgb][channel][byte] = static_cast<uint32_t>(kLuma[channel]) * encoded[srgb][byte] +
                                            (channel == 0 ? static_cast<uint32_t>(kCodeHalf) : 0u);
            }
        }
    }
    for (int32_t i = 0; i <= kLinearOne; ++i) {
        encodedOfLinear[i] = static_cast<uint16_t>(std::lround(EncodeSRGB(double(i) / kLinearOne) * kEncodedOne));
    }
    for (int32_t sum = 0; sum <= kMaxByteSum; ++sum) {
        // The sum of four bytes times the linear step is the sum of their linear values, and (+ 2)
        // >> 2 is its rounded average. Bytes 10, 11, 11 and 12 sum to 44, which lands on the entry
        // of byte 11.
        encodedOfByteSum[sum] = encodedOfLinear[(sum * (kLinearOne / 255) + 2) >> 2];
    }
    for (int32_t i = 0; i <= kDecodeOne; ++i) {
        decoded[i] = static_cast<uint8_t>(std::lround(DecodeSRGB(double(i) / kDecodeOne) * 255.0));
    }
    for (int srgb = 0; srgb < 2; ++srgb) {
        for (int byte = 0; byte < 256; ++byte) {
            // The wide rows look up bytes, so each 16-bit value is split in two. Flipping the top
            // bit subtracts 32768 when the halves are joined as a signed number: 40000 is 0x9C40,
            // becomes 0x1C40 and reads as 7232.
            encodedLow[srgb][byte] = static_cast<uint8_t>(encoded[srgb][byte] & 0xFF);
            encodedHigh[srgb][byte] = static_cast<uint8_t>((encoded[srgb][byte] >> 8) ^ 0x80);
            linearLow[srgb][byte] = static_cast<uint8_t>(linear[srgb][byte] & 0xFF);
            linearHigh[srgb][byte] = static_cast<uint8_t>((linear[srgb][byte] >> 8) ^ 0x80);
        }
    }
}

const Tables& GetTables() {
    // The first call builds the tables; other threads calling meanwhile wait until they are
    // complete. Afterwards they are only read, so no lock is needed.
    static const Tables tables;
    return tables;
}

}  // namespace colour

using namespace colour;

namespace {

uint8_t ToCode(int64_t sum) {
    // The clamp has to come before the narrowing, or a result of 256 would wrap to 0.
    return static_cast<uint8_t>(std::clamp<int64_t>((sum + kCodeHalf) >> kCodeShift, 0, 255));
}

// The luma tables of one kind of source, red's with the rounding half.
struct LumaTerms {
    const uint32_t* red;
    const uint32_t* green;
    const uint32_t* blue;

    uint8_t operator()(const uint8_t* texel) const {
        // Nothing is clamped here, so the weights must keep the largest sum below 256 <<
        // kCodeShift.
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

namespace colour {

// Shared by the portable rows and the tail of the wide ones, which pass the first block their
// 64-texel chunks left over: at width 100 one chunk covers blocks 0 to 31, and this starts at
// block 32. Different pair ranges write different rows, so bands can run side by side.
void ConvertRGBAToI420Blocks(const HostRGBA& source, const HostI420& destination, uint32_t width,
                             uint32_t firstBlock, uint32_t firstPair, uint32_t endPair) {
    const Tables& tables = GetTables();
    const int kind = source.srgb ? 1 : 0;
    const LumaTerms luma{tables.luma[kind][0].data(), tables.luma[kind][1].data(), tables.luma[kind][2].data()};
    const uint16_t* linear = tables.linear[kind].data();
    const uint16_t* encodedOfLinear = tables.encodedOfLinear.data();
    const uint16_t* encodedOfByteSum = tables.encodedOfByteSum.data();
    for (uint32_t pair = firstPair; pair < endPair; ++pair) {
        const uint8_t* rowA = source.data + 2 * pair * source.stride;
        const uint8_t* rowB = rowA + source.stride;
        uint8_t* ya = destination.planes[0] + 2 * pair * destination.strides[0];
        uint8_t* yb = ya + destination.strides[0];
        uint8_t* u = destination.planes[1] + pair * destination.strides[1];
        uint8_t* v = destination.planes[2] + pair * destination.strides[2];
        const uint8_t* a = rowA + 8 * size_t{firstBlock};
        const uint8_t* b = rowB + 8 * size_t{firstBlock};
        // Each 2 x 2 block is read once for its four lumas and its chroma.
        for (uint32_t k = firstBlock; k < width / 2; ++k, a += 8, b += 8) {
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
                // sRGB bytes are averaged as linear values, not as stored. Two texels of 0 and two
                // of 255 average to 0.5, which encodes to about 0.735; averaging the stored bytes
                // would give 0.5.
                for (int channel = 0; channel < 3; ++channel) {
                    const int32_t sum = linear[a[channel]] + linear[a[channel + 4]] + linear[b[channel]] +
                                        linear[b[channel + 4]];
                    c[channel] = encodedOfLinear[(sum + 2) >> 2];
                }
            }
            WriteChroma(c, u + k, v + k);
        }
        // The block loop stops at width / 2 whole blocks. At width 65 the wide path passes
        // firstBlock 32, that loop does nothing, and texel 64 gets its luma here.
        if (width % 2 != 0) {
            const uint8_t* last = rowA + 4 * size_t{width - 1};
            ya[width - 1] = luma(last);
            yb[width - 1] = luma(last + source.stride);
        }
    }
}

}  // namespace colour

void ConvertRGBAToI420RowsPortable(const HostRGBA& source, const HostI420& destination, uint32_t width,
                                   uint32_t firstPair, uint32_t endPair) {
    ConvertRGBAToI420Blocks(source, destination, width, 0, firstPair, endPair);
}

void ConvertRGBAToI420Rows(const HostRGBA& source, const HostI420& destination, uint32_t width,
                           uint32_t firstPair, uint32_t endPair) {
    // Both paths give the same bytes, so the choice affects speed only.
    if (ConvertsWithWideRows()) {
        ConvertRGBAToI420RowsWide(source, destination, width, firstPair, endPair);
    } else {
        ConvertRGBAToI420Blocks(source, destination, width, 0, firstPair, endPair);
    }
}

// The range may start or end on any row, since each row finds its own chroma row: rows 6 and 7
// both read chroma row 3.
void ConvertI420ToRGBARows(const HostI420& source, uint8_t* rgba, size_t rgbaStride, uint32_t width,
                           uint32_t firstRow, uint32_t endRow) {
    const uint8_t* decoded = GetTables().decoded.data();
    // A channel in units of 1/16 code value times 2^12, to its linear byte.
    auto channel = [decoded](int32_t scaled) {
        constexpr int kShift = kInverseShift;
        const int32_t value = (scaled + (1 << (kShift - 1))) >> kShift;
        // Strong chroma can push a channel below 0 or above kDecodeOne; the clamp keeps the index
        // inside the table.
        return decoded[std::clamp(value, 0, kDecodeOne)];
    };
    for (uint32_t row = firstRow; row < endRow; ++row) {
        const uint8_t* y = source.planes[0] + row * source.strides[0];
        const uint8_t* u = source.planes[1] + (row / 2) * source.strides[1];
        const uint8_t* v = source.planes[2] + (row / 2) * source.strides[2];
        uint8_t* texel = rgba + row * rgbaStride;
        // Written as x + 1 < width because width - 1 would wrap round at width 0.
        for (uint32_t x = 0; x + 1 < width; x += 2) {
            // Chroma less its 0.5, in units of 1/16 code value.
            const int32_t cu = (int32_t{u[x / 2]} << kDecodeBits) - (kDecodeOne + 1) / 2;
            const int32_t cv = (int32_t{v[x / 2]} << kDecodeBits) - (kDecodeOne + 1) / 2;
            // The chroma terms are worked out once and serve both texels of the pair.
            const int32_t red = kInverseRV * cv;
            const int32_t green = -kInverseGU * cu - kInverseGV * cv;
            const int32_t blue = kInverseBU * cu;
            for (uint32_t i = x; i < x + 2; ++i, texel += 4) {
                // The extra kInverseShift brings luma to the scale of the chroma products, so they
                // can be added before the one rounding shift in channel.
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
