// ImageDecoder: encoded images (every format the image library reads) to
// 8-bit pixels, within bounds read from the image's header before a pixel is
// decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qv {

// Width, height and channels of an image as its header gives them.
struct ImageHeader {
    int32_t width = 0;
    int32_t height = 0;
    int32_t components = 0;
};

// Decoded pixels: width x height x components bytes, rows tightly packed,
// allocated by the decoder and released as its own (stbi_image_free).
struct DecodedImage {
    struct Free {
        void operator()(uint8_t* pixels) const;
    };
    ImageHeader header;
    std::unique_ptr<uint8_t, Free> pixels;
};

// The one decoding road of textures (files and compressed images a model
// embeds) and image targets: the header is read first and an image larger
// than the caller's bound ("MaxImagePixels") or wider or taller than kMaxSide
// is refused before the decoder allocates anything, so a small file that
// would decode to gigabytes costs nothing. What the decoder needs beyond the
// pixels (a 16-bit image's wider rows, an animation's frames) is a small
// multiple of them.
//
// Stateless and reentrant: any thread; decodes on several threads run at
// once (the decoder's vertical flip is a per-thread switch, set on every
// call).
class ImageDecoder {
public:
    // The largest side of an image, in pixels: what OpenGL 4.1 guarantees a
    // texture may have.
    static constexpr int32_t kMaxSide = 16384;

    // The header of the image in bytes; false when they hold no image the
    // decoder reads (or more than it can address), outError (when given)
    // saying why. Softimage PIC images are refused: the decoder's reader
    // of them writes through a null pointer on any file it cannot read
    // whole, so a truncated one would end the process.
    static bool ReadHeader(std::string_view bytes, ImageHeader& out, std::string* outError = nullptr);
    // Why an image of header may not be decoded within maxPixels; empty when
    // it may. The text names the bound ("MaxImagePixels") and the sizes.
    static std::string CheckSize(const ImageHeader& header, int64_t maxPixels);
    // A check of the caller's after the size check and before the decode (a
    // budget the pixels are taken from); false refuses with outError set.
    using Admit = std::function<bool(const ImageHeader& header, std::string& outError)>;
    // Reads the header, checks it (CheckSize, then admit when given), and
    // only then decodes with the file's own channel count, row 0 at the
    // bottom when flipRows. False with outError (what was wrong, without a
    // path: the caller names the image) and out empty otherwise.
    static bool Decode(std::string_view bytes, int64_t maxPixels, bool flipRows, DecodedImage& out,
                       std::string& outError, const Admit& admit = nullptr);
};

}  // namespace qv
