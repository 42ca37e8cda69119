// The host conversion's rows with AVX-512 and its byte permutes: 64 texels
// of a row pair at a time, by the same integer maths and tables as the
// portable rows, so the results are the same bit for bit. Chosen at run
// time; on other processors (or compilers) only the portable rows run.
#include "colourtables.h"

#if defined(__x86_64__) && defined(__GNUC__)
#define QV_WIDE_ROWS 1
// GCC 12 takes the intrinsics' deliberately undefined registers for
// uninitialised ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#endif

namespace qv::codec {

#ifdef QV_WIDE_ROWS

namespace colour {
namespace {

#define QV_WIDE __attribute__((target("avx512f,avx512bw,avx512vbmi")))

constexpr uint32_t kChunkTexels = 64;

// Byte i of the first 32: texel i's red (of the 128 bytes of two loads), of
// the last 32: texel i - 32's green; the blue index likewise.
alignas(64) constexpr std::array<uint8_t, 64> kRedGreenIndex = [] {
    std::array<uint8_t, 64> index{};
    for (int i = 0; i < 64; ++i) {
        index[i] = static_cast<uint8_t>(i < 32 ? 4 * i : 4 * (i - 32) + 1);
    }
    return index;
}();
alignas(64) constexpr std::array<uint8_t, 64> kBlueIndex = [] {
    std::array<uint8_t, 64> index{};
    for (int i = 0; i < 64; ++i) {
        index[i] = static_cast<uint8_t>(4 * (i % 32) + 2);
    }
    return index;
}();

// A 256-entry byte table in four registers.
struct ByteTable {
    __m512i part[4];
};

QV_WIDE inline ByteTable LoadTable(const std::array<uint8_t, 256>& bytes) {
    ByteTable table;
    for (int i = 0; i < 4; ++i) {
        table.part[i] = _mm512_loadu_si512(bytes.data() + 64 * i);
    }
    return table;
}

// table[index] for 64 byte indices: each permute reads 128 entries, the
// index's top bit picks which.
QV_WIDE inline __m512i Look(__m512i index, const ByteTable& table) {
    const __m512i low = _mm512_permutex2var_epi8(table.part[0], index, table.part[1]);
    const __m512i high = _mm512_permutex2var_epi8(table.part[2], index, table.part[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
}

// The red, green and blue bytes of 64 texels, in texel order.
struct Channels {
    __m512i red, green, blue;
};

QV_WIDE inline Channels Split(const uint8_t* texels, __m512i redGreen, __m512i blue) {
    const __m512i q0 = _mm512_loadu_si512(texels);
    const __m512i q1 = _mm512_loadu_si512(texels + 64);
    const __m512i q2 = _mm512_loadu_si512(texels + 128);
    const __m512i q3 = _mm512_loadu_si512(texels + 192);
    // Red of 32 texels in the low half, green in the high half.
    const __m512i first = _mm512_permutex2var_epi8(q0, redGreen, q1);
    const __m512i second = _mm512_permutex2var_epi8(q2, redGreen, q3);
    const __m512i blueFirst = _mm512_permutex2var_epi8(q0, blue, q1);
    const __m512i blueSecond = _mm512_permutex2var_epi8(q2, blue, q3);
    Channels channels;
    channels.red = _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(1, 0, 1, 0));
    channels.green = _mm512_shuffle_i64x2(first, second, _MM_SHUFFLE(3, 2, 3, 2));
    channels.blue = _mm512_shuffle_i64x2(blueFirst, blueSecond, _MM_SHUFFLE(1, 0, 1, 0));
    return channels;
}

// The tables of one kind of source and the rows' constants, in registers.
struct Wide {
    ByteTable encodedLow, encodedHigh, linearLow, linearHigh;
    const uint16_t* encodedOfLinear;
    const uint16_t* encodedOfByteSum;
    bool srgb;
    __m512i redGreenIndex, blueIndex;
};

// Luma of 64 texels. The 16-bit encodings, less 32768, go pairwise through
// the multiply-add of signed 16-bit numbers; the constant puts back what the
// offset took and adds the rounding half. The unpacks work within 128-bit
// lanes and the packs undo them in the same order.
QV_WIDE inline __m512i Luma(const Channels& c, const Wide& w) {
    const __m512i redLow = Look(c.red, w.encodedLow), redHigh = Look(c.red, w.encodedHigh);
    const __m512i greenLow = Look(c.green, w.encodedLow), greenHigh = Look(c.green, w.encodedHigh);
    const __m512i blueLow = Look(c.blue, w.encodedLow), blueHigh = Look(c.blue, w.encodedHigh);
    const __m512i red[2] = {_mm512_unpacklo_epi8(redLow, redHigh), _mm512_unpackhi_epi8(redLow, redHigh)};
    const __m512i green[2] = {_mm512_unpacklo_epi8(greenLow, greenHigh), _mm512_unpackhi_epi8(greenLow, greenHigh)};
    const __m512i blue[2] = {_mm512_unpacklo_epi8(blueLow, blueHigh), _mm512_unpackhi_epi8(blueLow, blueHigh)};
    const __m512i zero = _mm512_setzero_si512();
    const __m512i redGreenRow = _mm512_set1_epi32(static_cast<int32_t>((uint32_t(kLuma[1]) << 16) | uint32_t(kLuma[0])));
    const __m512i blueRow = _mm512_set1_epi32(kLuma[2]);
    const __m512i offset =
        _mm512_set1_epi32(static_cast<int32_t>(32768 * (kLuma[0] + kLuma[1] + kLuma[2]) + kCodeHalf));
    __m512i sums[4];
    for (int half = 0; half < 2; ++half) {
        const __m512i pairs[2] = {_mm512_unpacklo_epi16(red[half], green[half]),
                                  _mm512_unpackhi_epi16(red[half], green[half])};
        const __m512i blues[2] = {_mm512_unpacklo_epi16(blue[half], zero), _mm512_unpackhi_epi16(blue[half], zero)};
        for (int quarter = 0; quarter < 2; ++quarter) {
            const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(pairs[quarter], redGreenRow),
                                                 _mm512_madd_epi16(blues[quarter], blueRow));
            sums[2 * half + quarter] = _mm512_srli_epi32(_mm512_add_epi32(sum, offset), kCodeShift);
        }
    }
    return _mm512_packus_epi16(_mm512_packus_epi32(sums[0], sums[1]), _mm512_packus_epi32(sums[2], sums[3]));
}

// The chroma codes of 16 blocks from their channels' encoded averages, as
// 32-bit values: the row sum less the offset fits 32 bits, and (sum +
// offset + half) >> 23 is (sum >> 23) + 128 since offset + half is 128 << 23.
QV_WIDE inline void Chroma(const __m512i (&c)[3], __m512i* u, __m512i* v) {
    const __m512i centre = _mm512_set1_epi32(128);
    __m512i su = _mm512_mullo_epi32(c[0], _mm512_set1_epi32(kChromaU[0]));
    su = _mm512_add_epi32(su, _mm512_mullo_epi32(c[1], _mm512_set1_epi32(kChromaU[1])));
    su = _mm512_add_epi32(su, _mm512_mullo_epi32(c[2], _mm512_set1_epi32(kChromaU[2])));
    __m512i sv = _mm512_mullo_epi32(c[0], _mm512_set1_epi32(kChromaV[0]));
    sv = _mm512_add_epi32(sv, _mm512_mullo_epi32(c[1], _mm512_set1_epi32(kChromaV[1])));
    sv = _mm512_add_epi32(sv, _mm512_mullo_epi32(c[2], _mm512_set1_epi32(kChromaV[2])));
    *u = _mm512_add_epi32(_mm512_srai_epi32(su, kCodeShift), centre);
    *v = _mm512_add_epi32(_mm512_srai_epi32(sv, kCodeShift), centre);
}

QV_WIDE inline __m512i Gather16(__m512i index, const uint16_t* table) {
    return _mm512_and_si512(_mm512_i32gather_epi32(index, table, 2), _mm512_set1_epi32(0xFFFF));
}

// Codes of 32-bit values clamped to 0 to 255, 16 bytes in element order.
QV_WIDE inline __m128i Codes32(__m512i values) {
    return _mm512_cvtusepi32_epi8(_mm512_max_epi32(values, _mm512_setzero_si512()));
}

// The chroma of the 32 blocks of 64 texels of rows a and b.
QV_WIDE inline void ChromaOfChunk(const Channels& a, const Channels& b, const Wide& w, uint8_t* u, uint8_t* v) {
    const __m512i* channelsA[3] = {&a.red, &a.green, &a.blue};
    const __m512i* channelsB[3] = {&b.red, &b.green, &b.blue};
    if (!w.srgb) {
        // Linear bytes: the sum of a block's four bytes indexes its encoding.
        const __m512i ones = _mm512_set1_epi8(1);
        __m512i c[2][3];  // [16 blocks][channel]
        for (int channel = 0; channel < 3; ++channel) {
            const __m512i sums = _mm512_add_epi16(_mm512_maddubs_epi16(*channelsA[channel], ones),
                                                  _mm512_maddubs_epi16(*channelsB[channel], ones));
            c[0][channel] = Gather16(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(sums)), w.encodedOfByteSum);
            c[1][channel] = Gather16(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(sums, 1)), w.encodedOfByteSum);
        }
        for (int part = 0; part < 2; ++part) {
            __m512i codesU, codesV;
            Chroma(c[part], &codesU, &codesV);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(u + 16 * part), Codes32(codesU));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(v + 16 * part), Codes32(codesV));
        }
        return;
    }
    // sRGB bytes: the four linear values (less 32768 each) are summed
    // pairwise in each row; the index is the rounded average. c[0] holds
    // blocks 0-3 of each 128-bit lane's eight, c[1] blocks 4-7.
    const __m512i ones16 = _mm512_set1_epi16(1);
    const __m512i rounding = _mm512_set1_epi32(4 * 32768 + 2);
    __m512i c[2][3];
    for (int channel = 0; channel < 3; ++channel) {
        const __m512i lowA = Look(*channelsA[channel], w.linearLow), highA = Look(*channelsA[channel], w.linearHigh);
        const __m512i lowB = Look(*channelsB[channel], w.linearLow), highB = Look(*channelsB[channel], w.linearHigh);
        const __m512i wordsA[2] = {_mm512_unpacklo_epi8(lowA, highA), _mm512_unpackhi_epi8(lowA, highA)};
        const __m512i wordsB[2] = {_mm512_unpacklo_epi8(lowB, highB), _mm512_unpackhi_epi8(lowB, highB)};
        for (int part = 0; part < 2; ++part) {
            const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(wordsA[part], ones16),
                                                 _mm512_madd_epi16(wordsB[part], ones16));
            c[part][channel] = Gather16(_mm512_srli_epi32(_mm512_add_epi32(sum, rounding), 2), w.encodedOfLinear);
        }
    }
    __m512i codesU[2], codesV[2];
    for (int part = 0; part < 2; ++part) {
        Chroma(c[part], &codesU[part], &codesV[part]);
    }
    // The signed pack interleaves the parts back into block order by lane.
    const __m512i low = _mm512_setzero_si512(), high = _mm512_set1_epi16(255);
    const __m512i wordsU = _mm512_min_epi16(_mm512_max_epi16(_mm512_packs_epi32(codesU[0], codesU[1]), low), high);
    const __m512i wordsV = _mm512_min_epi16(_mm512_max_epi16(_mm512_packs_epi32(codesV[0], codesV[1]), low), high);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(u), _mm512_cvtepi16_epi8(wordsU));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(v), _mm512_cvtepi16_epi8(wordsV));
}

QV_WIDE void WideRows(const HostRGBA& source, const HostI420& destination, uint32_t width, uint32_t firstPair,
                      uint32_t endPair) {
    const Tables& tables = GetTables();
    const int kind = source.srgb ? 1 : 0;
    Wide w;
    w.encodedLow = LoadTable(tables.encodedLow[kind]);
    w.encodedHigh = LoadTable(tables.encodedHigh[kind]);
    if (source.srgb) {
        w.linearLow = LoadTable(tables.linearLow[kind]);
        w.linearHigh = LoadTable(tables.linearHigh[kind]);
    }
    w.encodedOfLinear = tables.encodedOfLinear.data();
    w.encodedOfByteSum = tables.encodedOfByteSum.data();
    w.srgb = source.srgb;
    w.redGreenIndex = _mm512_load_si512(kRedGreenIndex.data());
    w.blueIndex = _mm512_load_si512(kBlueIndex.data());
    const uint32_t chunks = width / kChunkTexels;
    for (uint32_t pair = firstPair; pair < endPair; ++pair) {
        const uint8_t* rowA = source.data + 2 * size_t{pair} * source.stride;
        const uint8_t* rowB = rowA + source.stride;
        uint8_t* ya = destination.planes[0] + 2 * size_t{pair} * destination.strides[0];
        uint8_t* yb = ya + destination.strides[0];
        uint8_t* u = destination.planes[1] + size_t{pair} * destination.strides[1];
        uint8_t* v = destination.planes[2] + size_t{pair} * destination.strides[2];
        for (uint32_t chunk = 0; chunk < chunks; ++chunk) {
            const size_t texel = size_t{chunk} * kChunkTexels;
            const Channels a = Split(rowA + 4 * texel, w.redGreenIndex, w.blueIndex);
            const Channels b = Split(rowB + 4 * texel, w.redGreenIndex, w.blueIndex);
            _mm512_storeu_si512(ya + texel, Luma(a, w));
            _mm512_storeu_si512(yb + texel, Luma(b, w));
            ChromaOfChunk(a, b, w, u + texel / 2, v + texel / 2);
        }
    }
    if (chunks * kChunkTexels < width) {
        ConvertRGBAToI420Blocks(source, destination, width, chunks * kChunkTexels / 2, firstPair, endPair);
    }
}

}  // namespace

void ConvertRGBAToI420RowsWide(const HostRGBA& source, const HostI420& destination, uint32_t width,
                               uint32_t firstPair, uint32_t endPair) {
    WideRows(source, destination, width, firstPair, endPair);
}

}  // namespace colour

bool ConvertsWithWideRows() {
    // The processor's features are read here, not trusted to a constructor
    // that may not have run yet (a converter made by a static object).
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
               __builtin_cpu_supports("avx512vbmi");
    }();
    return has;
}

#else

namespace colour {

void ConvertRGBAToI420RowsWide(const HostRGBA& source, const HostI420& destination, uint32_t width,
                               uint32_t firstPair, uint32_t endPair) {
    ConvertRGBAToI420Blocks(source, destination, width, 0, firstPair, endPair);
}

}  // namespace colour

bool ConvertsWithWideRows() {
    return false;
}

#endif

}  // namespace qv::codec

#ifdef QV_WIDE_ROWS
#pragma GCC diagnostic pop
#undef QV_WIDE_ROWS
#undef QV_WIDE
#endif
