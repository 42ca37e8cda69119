// The fixed-point constants and lookup tables of the host conversion's
// colour maths, shared by the portable rows (colourmaths.cpp) and the wide
// ones (colourmaths_avx512.cpp). Private to the codec library.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "colourmaths.h"

namespace qv::codec::colour {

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
    // [linear 0 to 65535]: its encoding. Both tables of encodings end in
    // one entry more, zero, so that a 32-bit gather of the last one stays
    // inside.
    std::vector<uint16_t> encodedOfLinear;
    // [sum of four linear bytes]: the encoding of their average, which is
    // encodedOfLinear[(257 x sum + 2) / 4].
    std::array<uint16_t, kMaxByteSum + 2> encodedOfByteSum{};
    // [encoded 0 to 255 x 16]: the linear byte.
    std::vector<uint8_t> decoded;

    // The wide rows' byte tables: [srgb][byte] the low byte of encoded and
    // of linear, and the high byte with its top bit flipped, so that the two
    // make the value less 32768 as a signed 16-bit number (what the
    // processor's multiply-add of 16-bit pairs takes).
    std::array<std::array<uint8_t, 256>, 2> encodedLow{}, encodedHigh{}, linearLow{}, linearHigh{};

    Tables();
};

// Made once, on first use; any thread.
const Tables& GetTables();

// The portable rows from block firstBlock (texel 2 x firstBlock) to the end
// of the row pairs [firstPair, endPair), the odd last column included.
void ConvertRGBAToI420Blocks(const HostRGBA& source, const HostI420& destination, uint32_t width,
                             uint32_t firstBlock, uint32_t firstPair, uint32_t endPair);

// The wide rows, where ConvertsWithWideRows: whole chunks of 64 texels,
// then the portable rows for what is left of each row. Same results, bit
// for bit.
void ConvertRGBAToI420RowsWide(const HostRGBA& source, const HostI420& destination, uint32_t width,
                               uint32_t firstPair, uint32_t endPair);

}  // namespace qv::codec::colour
