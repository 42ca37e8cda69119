// ImageDecoder: encoded images (every format the image library reads) to
// 8-bit pixels, within bounds read from the image's header before a pixel is
// decoded and an allocation budget the header sets while it is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <dorvalemodelimport/modelimportstream.h>
#include <utils/regularfile.h>

namespace qv {

// The words of what to do about an image file that could not be read that
// differ by who named it (a model, whose path its asset pack holds; a
// client or the server's data).
struct ImageFileWords {
    // Where the image is put, after "put the image at that path": "" or " (in
    // the model's asset pack)".
    const char* wherePut;
    // The other way, after "or ": "correct the path the model gives".
    const char* otherPath;
    // For a file that failed otherwise: "check the path the model gives".
    const char* otherwise;
};
// What to do about an image file that could not be read, by why (status):
// the one text for every image file, in words.
std::string WhatToDoAboutImageFile(FileStatus status, const ImageFileWords& words);

// Width, height and channels of an image as its header gives them.
struct ImageHeader {
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
};

// Decoded pixels: width x height x components bytes, rows tightly packed,
// allocated by the decoder and released as its own (ImageDecoder::FreePixels).
struct DecodedImage {
    struct Free {
        void operator()(uint8_t* pixels) const;
    };
    ImageHeader header;
    std::unique_ptr<uint8_t, Free> pixels;
};

// What one decode was allowed to hold at once and the most it held.
struct ImageDecodeCost {
    size_t allowedBytes = 0;
    size_t peakBytes = 0;
};

// The one decoding road of textures (files and compressed images a model
// embeds) and image targets: the header is read first and an image larger
// than the caller's bound ("MaxImagePixels") or wider or taller than kMaxSide
// is refused before the decoder allocates anything, so a small file that
// would decode to gigabytes costs nothing.
//
// The header only says what the picture should need: compressed data (a
// PNG's zlib stream above all) may inflate far past it. So every decode runs
// under an allocation budget set from the header before it starts
// (DecodeBudgetBytes: what the costliest format needs for that many pixels,
// and for the encoded bytes themselves); every allocation of the decoder is
// counted against it, and one that would pass it fails, which ends the
// decode with an error naming the header's size. No format the decoder reads
// can make it hold more, whatever its data says.
//
// Stateless and reentrant: any thread; decodes on several threads run at
// once (the decoder's vertical flip and the budget are per-thread, set on
// every call).
class ImageDecoder {
public:
    // The largest side of an image, in pixels: what OpenGL 4.1 guarantees a
    // texture may have, as the model-import stream holds images.
    static constexpr int32_t kMaxSide = modelstream::kMaxImageSide;
    // The setting the caller's bound on one image's pixels comes from, named
    // in refusals.
    static constexpr const char* kMaxImagePixelsKey = "MaxImagePixels";
    // The budget of one decode: the fixed cost of a format's reader (its
    // tables, a GIF's code table, a JPEG's Huffman tables), twice the
    // encoded bytes (a PNG gathers its compressed chunks in a buffer that
    // doubles), and per pixel of the header what the costliest format holds
    // at once: an interlaced 16-bit RGBA PNG holds its inflated passes (8
    // bytes a pixel, in a buffer that may double once for their row filters),
    // the whole image and one pass at 8 bytes a pixel.
    static constexpr size_t kDecodeFixedBytes = size_t{1} << 20;
    static constexpr size_t kDecodeBytesPerPixel = 32;
    static constexpr size_t kDecodeBytesPerEncodedByte = 2;
    // What a pixel takes stored without compression, at most (16-bit RGBA).
    static constexpr size_t kStoredBytesPerPixel = 8;

    // The header of the image in bytes; false when they hold no image the
    // decoder reads (or more than it can address), outError (when given)
    // saying why. Softimage PIC images are refused: the decoder's reader
    // of them writes through a null pointer on any file it cannot read
    // whole, so a truncated one would end the process.
    static bool ReadHeader(std::string_view bytes, ImageHeader& out, std::string* outError = nullptr);
    // Why an image of header may not be decoded within maxPixels; empty when
    // it may. The text names the bound ("MaxImagePixels") and the sizes.
    static std::string CheckSize(const ImageHeader& header, int64_t maxPixels);
    // The bytes a decode of an image with header, encodedBytes long, may
    // hold at once (see above). Saturates instead of overflowing.
    static size_t DecodeBudgetBytes(const ImageHeader& header, size_t encodedBytes);
    // A check of the caller's after the size check and before the decode (a
    // budget the pixels are taken from); false refuses with outError set.
    using Admit = std::function<bool(const ImageHeader& header, std::string& outError)>;
    // Reads the header, checks it (CheckSize, then admit when given), and
    // only then decodes, within DecodeBudgetBytes, with the file's own
    // channel count, row 0 at the bottom when flipRows. False with outError
    // (what was wrong, without a path: the caller names the image) and out
    // empty otherwise. cost, when given, receives the decode's budget and
    // the most it held (zero when it did not start).
    static bool Decode(std::string_view bytes, int64_t maxPixels, bool flipRows, DecodedImage& out,
                       std::string& outError, const Admit& admit = nullptr, ImageDecodeCost* cost = nullptr);
    // The same for an image file open on fd (a regular file of fileBytes,
    // read from its start whatever the descriptor's offset): the decoder
    // reads the file as it goes, no further than the image needs (a picture
    // followed by a gigabyte of anything costs the picture), and the budget
    // counts as encoded bytes the file's, at most what the header's picture
    // takes stored (kStoredBytesPerPixel a pixel, a byte a row and
    // kDecodeFixedBytes): data past that is not the picture's. bytesRead,
    // when given, receives how far into the file the header and the decode
    // read.
    static bool DecodeFile(int fd, uint64_t fileBytes, int64_t maxPixels, bool flipRows, DecodedImage& out,
                           std::string& outError, const Admit& admit = nullptr, ImageDecodeCost* cost = nullptr,
                           uint64_t* bytesRead = nullptr);
    // Releases pixels the decoder allocated (DecodedImage::pixels released
    // to another owner); null is ignored. Any thread.
    static void FreePixels(uint8_t* pixels);
};

}  // namespace qv
