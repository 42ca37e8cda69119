// ImageDecoder: the header check and the decode through stb_image.
#include <dorvalescene/resources/imagedecoder.h>

#include <climits>
#include <cstdio>

#include <stb_image.h>

#include <dorvalescene/core/inputlimits.h>

namespace qv {

void DecodedImage::Free::operator()(uint8_t* pixels) const {
    stbi_image_free(pixels);
}

bool ImageDecoder::ReadHeader(std::string_view bytes, ImageHeader& out, std::string* outError) {
    out = ImageHeader{};
    if (outError != nullptr) {
        *outError = "it is not an image of a known format";
    }
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX)) {
        return false;
    }
    // The PIC magic, and "PICT" at 88, as the decoder recognises the format.
    constexpr std::string_view kPicMagic("\x53\x80\xF6\x34", 4);
    if (bytes.size() >= 92 && bytes.substr(0, 4) == kPicMagic && bytes.substr(88, 4) == "PICT") {
        if (outError != nullptr) {
            *outError = "it is a Softimage PIC image, a format not read";
        }
        return false;
    }
    int width = 0;
    int height = 0;
    int components = 0;
    if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                              &height, &components) == 0) {
        return false;
    }
    out = ImageHeader{width, height, components};
    return true;
}

std::string ImageDecoder::CheckSize(const ImageHeader& header, int64_t maxPixels) {
    char text[256];
    if (header.width <= 0 || header.height <= 0) {
        std::snprintf(text, sizeof(text), "its header gives %d x %d pixels", header.width, header.height);
        return text;
    }
    if (header.width > kMaxSide || header.height > kMaxSide) {
        std::snprintf(text, sizeof(text), "it is %d x %d pixels, more than %d on a side", header.width,
                      header.height, kMaxSide);
        return text;
    }
    // Both sides are at most 2^14: the product fits easily.
    const int64_t pixels = int64_t{header.width} * header.height;
    if (pixels > maxPixels) {
        std::snprintf(text, sizeof(text), "it is %d x %d pixels (%lld), more than %s (%lld)", header.width,
                      header.height, static_cast<long long>(pixels), InputLimits::kMaxImagePixelsKey,
                      static_cast<long long>(maxPixels));
        return text;
    }
    return "";
}

bool ImageDecoder::Decode(std::string_view bytes, int64_t maxPixels, bool flipRows, DecodedImage& out,
                          std::string& outError, const Admit& admit) {
    out = DecodedImage{};
    outError.clear();
    ImageHeader header;
    if (!ReadHeader(bytes, header, &outError)) {
        return false;
    }
    outError = CheckSize(header, maxPixels);
    if (!outError.empty()) {
        return false;
    }
    if (admit && !admit(header, outError)) {
        return false;
    }
    stbi_set_flip_vertically_on_load_thread(flipRows ? 1 : 0);
    int width = 0;
    int height = 0;
    int components = 0;
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                            static_cast<int>(bytes.size()), &width, &height, &components, 0);
    if (pixels == nullptr) {
        const char* reason = stbi_failure_reason();
        outError = std::string("it does not decode: ") + (reason != nullptr ? reason : "unknown reason");
        return false;
    }
    out.pixels.reset(pixels);
    out.header = ImageHeader{width, height, components};
    // The header promised this size; a decoder that read otherwise is not
    // trusted with the bound.
    if (width != header.width || height != header.height) {
        char text[160];
        std::snprintf(text, sizeof(text), "it decodes to %d x %d pixels, its header gave %d x %d", width, height,
                      header.width, header.height);
        outError = text;
        out = DecodedImage{};
        return false;
    }
    return true;
}

}  // namespace qv
