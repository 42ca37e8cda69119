// The colour maths of the conversion programs (shaders/conversion.glsl) in
// host memory: the sRGB step as lookup tables, the BT.709 rows in fixed
// point. Results stay within one code value of the programs' on the same
// picture. Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::codec {

// An 8-bit RGBA picture in host memory. srgb: its bytes are sRGB-encoded
// (SRGB8_ALPHA8), which the programs' sampler decodes before the sRGB step
// encodes them again; otherwise the bytes are taken as linear values.
struct HostRGBA {
    const uint8_t* data = nullptr;
    size_t stride = 0;  // bytes from one row to the next
    bool srgb = false;
};

// The three planes of an I420 picture in host memory.
struct HostI420 {
    uint8_t* planes[3] = {};
    size_t strides[3] = {};
};

// Converts the row pairs [firstPair, endPair) of a picture width texels
// wide: luma of every texel of those rows, chroma of every whole 2 x 2
// block (the average of its four texels' linear values, as the programs'
// linear filter takes it). An odd last column gets luma only.
void ConvertRGBAToI420Rows(const HostRGBA& source, const HostI420& destination, uint32_t width,
                           uint32_t firstPair, uint32_t endPair);
// The same rows without the processor's wide instructions: the results the
// wide rows give, bit for bit.
void ConvertRGBAToI420RowsPortable(const HostRGBA& source, const HostI420& destination, uint32_t width,
                                   uint32_t firstPair, uint32_t endPair);
// Whether ConvertRGBAToI420Rows takes this processor's wide instructions
// (AVX-512 with byte permutes) for whole chunks of 64 texels.
bool ConvertsWithWideRows();

// Converts the rows [firstRow, endRow) of an I420 picture into RGBA8 (alpha
// 255), each chroma sample serving its 2 x 2 block. The programs' inverse
// rows and sRGB decoding; the destination holds linear values, as an RGBA8
// target of the programs does.
void ConvertI420ToRGBARows(const HostI420& source, uint8_t* rgba, size_t rgbaStride, uint32_t width,
                           uint32_t firstRow, uint32_t endRow);

}  // namespace qv::codec
