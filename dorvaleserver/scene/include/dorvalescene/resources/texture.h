// Texture: one decoded 8-bit image in memory and its 2D GL texture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/resources/resource.h>

struct aiTexture;

namespace qv {

namespace modelstream {
struct Image;
}

// A texture is filled once by one of the loaders (any thread, before it is
// registered), then uploaded by InitGfx or lazily by Activate on the thread
// that owns the GL context. The pixels stay in memory after the upload.
//
// Pixels are width x height x components bytes, rows tightly packed. Images
// from files, compressed embedded images and arrays are flipped vertically
// when loaded, so that row 0 is texture coordinate v = 0; uncompressed
// embedded texels keep the model's order. The upload takes 3 (RGB) or 4
// (RGBA) components and stores them as sRGB.
class Texture : public Resource {
public:
    Texture();
    // Releases the pixels and, when uploaded, deletes the GL texture (so it
    // belongs on the GL thread then).
    ~Texture() override;

    // Decodes an image file with its own channel count; the resource takes
    // name. False (logged) when the file cannot be decoded, or when its
    // header gives more than maxPixels pixels, more than ImageDecoder::kMaxSide
    // on a side, or more than the calling thread's load budget has left
    // (TexturePixelBudget): those are refused before decoding.
    bool LoadTexture(const std::string& name, const std::string& path,
                     int64_t maxPixels = InputLimits::kDefaultMaxImagePixels);
    // Takes an image the model-import helper decoded (rows flipped as
    // above), sharing its pixels; path names the image in messages. Held to
    // maxPixels and the load budget as LoadTexture.
    bool LoadTextureFromImage(const std::string& name, const std::string& path, const modelstream::Image& image,
                              int64_t maxPixels = InputLimits::kDefaultMaxImagePixels);

    // The name of an embedded image: modelFileName + "_tex_" + the file-name
    // part of path.
    static std::string EmbeddedTextureName(const std::string& path, const std::string& modelFileName);
    // An image a model file embeds; path is the material's reference to it
    // ("*0" for the first embedded image). The resource takes
    // EmbeddedTextureName. Uncompressed images must be hinted "rgba8880"
    // (RGB) or "rgba8888" (RGBA). Bounded as LoadTexture, compressed images
    // from their header, uncompressed ones from the model's sizes.
    bool LoadEmbeddedTexture(const std::string& path, const std::string& modelFileName, const aiTexture* texture,
                             int64_t maxPixels = InputLimits::kDefaultMaxImagePixels);

    // Copies width x height x components bytes of pixels (components 1 to 4)
    // and flips the copy. byteCount is the size of the caller's buffer: a
    // buffer too small for the image, a null buffer or an empty image is
    // refused (logged) and the texture left as it was.
    bool LoadTextureFromArray(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                              const uint8_t* pixels, size_t byteCount);

    // Uploads the pixels into a new mipmapped GL texture. GL thread.
    bool InitGfx() override;

    // Uploads when needed, then binds the texture to GL_TEXTURE0 + unit.
    // GL thread.
    bool Activate(uint32_t unit);

    int32_t GetWidth() const { return m_width; }
    int32_t GetHeight() const { return m_height; }
    int32_t GetComponents() const { return m_components; }
    const uint8_t* GetPixels() const { return m_pixels.get(); }
    // Bytes of pixel data held, 0 without pixels.
    size_t GetByteCount() const;
    uint32_t GetTextureID() const { return m_textureId; }
    bool IsGpuInitialized() const { return m_gpuInitialized; }

private:
    // Takes pixels (the decoder's, an array of ours, or shared with an
    // imported model's other textures), releasing what was held.
    void SetPixels(std::shared_ptr<const uint8_t> pixels, int32_t width, int32_t height, int32_t components);

    bool m_gpuInitialized = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_components = 0;
    std::shared_ptr<const uint8_t> m_pixels;
    uint32_t m_textureId = 0;
};

}  // namespace qv
