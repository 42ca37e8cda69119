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

}  // namespace qv::test
