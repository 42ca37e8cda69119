// Encoded images made by rule, in every format the image decoder reads:
// whole images of one colour that decode, and headers alone that give any
// size a format can state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::test {

enum class ImageFileFormat { Png, TgaRle, PsdRle, Gif, Bmp, Jpeg, Pnm, Hdr, Pic };

struct ImageFileKind {
    ImageFileFormat format;
    const char* name;
    // Whether the server reads the format; what it refuses (PIC, whose
    // reader crashes on a truncated file) the refusal names.
    bool read = true;
};

// Every format, once.
const std::vector<ImageFileKind>& ImageFileKinds();

// A whole width x height image of one colour that decodes (RLE for TGA and
// PSD, LZW for GIF).
std::string MakeImageFile(ImageFileFormat format, int32_t width, int32_t height);
// The header of a width x height image and a few bytes after it: the
// decoder reads the size from it, and decoding it would need the whole
// picture (width x height x channels bytes).
std::string MakeImageHeader(ImageFileFormat format, int32_t width, int32_t height);

// A PNG of width x height pixels of the given colour type (0 grey, 2 RGB,
// 3 palette, 4 grey and alpha, 6 RGBA) and bit depth, Adam7-interlaced or
// not, its rows filtered with filter 0; iPhone's variant (a "CgBI" chunk
// first, a raw deflate stream) when cgbi. extraBytes zeros follow the
// picture's rows inside the compressed data: past what the header says it
// needs, they are what a decompression bomb inflates to.
struct PngShape {
    int32_t width = 1;
    int32_t height = 1;
    int colorType = 2;
    int bitDepth = 8;
    bool interlaced = false;
    bool cgbi = false;
    uint64_t extraBytes = 0;
};
std::string MakePng(const PngShape& shape);

// A width x height image of format whose compressed (or raw) data holds far
// more than the header says it needs: about extraPixels pixels more for the
// run-length and LZW formats and the raw ones (runs or codes past the last
// row, data past the end), extraPixels zero bytes inflated for PNG; a
// progressive-free JPEG with data after its end. What each format's decoder
// may spend on it is bounded by the header alone.
std::string MakeOverfullImage(ImageFileFormat format, int32_t width, int32_t height, uint64_t extraPixels);

// A GLB model of one triangle whose material's base colour is png (an
// encoded image file of any format the decoder reads), embedded in the
// model's binary chunk.
std::string MakeGlbWithEmbeddedImage(const std::string& png);

}  // namespace qv::test
