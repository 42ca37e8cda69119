// Texture loading (files, embedded model images, arrays) and upload.
#include <dorvalescene/resources/texture.h>

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include <assimp/texture.h>
#include <glad/gl.h>

#include <dorvalemodelimport/imagedecoder.h>
#include <dorvalemodelimport/modelimportstream.h>
#include <dorvalescene/resources/texturepixelbudget.h>
#include <logging/logger.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>

namespace qv {

namespace {

// width x height x components in 64 bits; false when it overflows.
bool ImageByteCount(uint64_t width, uint64_t height, uint64_t components, uint64_t& bytes) {
    // The two products are checked in turn and the second is skipped once the first overflows.
    // After a false result bytes must not be used, since it is either untouched or holds a wrapped
    // product. 65536 x 65536 x 4 gives 17179869184 here, which 32 bits could not hold.
    uint64_t pixels = 0;
    return !__builtin_mul_overflow(width, height, &pixels) && !__builtin_mul_overflow(pixels, components, &bytes);
}

// Decodes a texture's encoded bytes (flipped: row 0 at v = 0), its pixels
// taken from the calling thread's load budget once its header passed the
// size check; false with outError otherwise.
bool DecodeTextureImage(std::string_view bytes, int64_t maxPixels, DecodedImage& out, std::string& outError) {
    // What the callback below took from the budget. It stays 0 when the budget refuses the image
    // or the callback is not reached, so the refund then changes nothing.
    int64_t spent = 0;
    const bool decoded = ImageDecoder::Decode(bytes, maxPixels, true, out, outError,
                                              [&spent](const ImageHeader& header, std::string& error) {
                                                  // Widened before multiplying: 65536 x 65536 is
                                                  // already past the range of a 32-bit int.
                                                  const int64_t pixels = int64_t{header.width} * header.height;
                                                  if (!TexturePixelBudget::Spend(pixels, error)) {
                                                      return false;
                                                  }
                                                  spent = pixels;
                                                  return true;
                                              });
    // An image can pay for its pixels and still fail to decode. Giving them back leaves the room
    // to the other textures of the same load.
    if (!decoded) {
        TexturePixelBudget::Refund(spent);
    }
    return decoded;
}

// What to do about an image file that could not be read: the file is named
// by a client (an image target), a model read without the import helper or
// the server's own data.
constexpr ImageFileWords kImageFileWords = {"", "name one that exists", "check the file and the disk it lies on"};

// Moves a decoded image's pixels into a shared owner that frees them as the
// decoder's own.
std::shared_ptr<const uint8_t> SharedPixels(DecodedImage& image) {
    // release() leaves image.pixels null but does not touch image.header, so callers can pass
    // SharedPixels(image) and the header's fields in one argument list, whatever the order of
    // evaluation.
    return std::shared_ptr<const uint8_t>(image.pixels.release(), DecodedImage::Free());
}

// Swaps row i with row height - 1 - i for every i below height / 2.
void FlipRows(uint8_t* pixels, size_t rowBytes, size_t height) {
    // With 5 rows this swaps 0 with 4 and 1 with 3, and row 2 stays where it is. A height of 0 or
    // 1 swaps nothing. The two ranges never overlap, because row stays below height - 1 - row.
    for (size_t row = 0; row < height / 2; ++row) {
        std::swap_ranges(pixels + row * rowBytes, pixels + (row + 1) * rowBytes,
                         pixels + (height - 1 - row) * rowBytes);
    }
}

}  // namespace

Texture::Texture() = default;

Texture::~Texture() {
    // A texture that was never uploaded makes no GL call here. An uploaded one has to be destroyed
    // while the GL context that owns it is current.
    if (m_gpuInitialized && m_textureId != 0) {
        glDeleteTextures(1, &m_textureId);
    }
}

size_t Texture::GetByteCount() const {
    if (m_pixels == nullptr) {
        return 0;
    }
    // Each factor is widened first: 30000 x 30000 x 4 is 3600000000, too much for int32_t. InitGfx
    // keeps the pixels, so the count stays the same after the upload.
    return static_cast<size_t>(m_width) * static_cast<size_t>(m_height) * static_cast<size_t>(m_components);
}

// The load methods come here last, once nothing can fail any more, so a failed load leaves the
// earlier pixels and sizes in place. Nothing is checked here: callers must pass sizes that match
// the buffer.
void Texture::SetPixels(std::shared_ptr<const uint8_t> pixels, int32_t width, int32_t height, int32_t components) {
    m_pixels = std::move(pixels);
    m_width = width;
    m_height = height;
    m_components = components;
}

bool Texture::LoadTexture(const std::string& name, const std::string& path, int64_t maxPixels) {
    SetName(name);
    // Read here rather than by the decoder: a model or a client names the
    // file, which may be a FIFO, a device or far too large.
    std::string bytes;
    const FileStatus status = ReadRegularFile(path, kMaxImageFileBytes, bytes);
    if (status != FileStatus::kOk) {
        LOG_ERROR("Failed to load texture %s, the file %s; %s", path.c_str(), DescribeFileStatus(status),
                  WhatToDoAboutImageFile(status, kImageFileWords).c_str());
        return false;
    }
    DecodedImage image;
    std::string error;
    // maxPixels bounds this one image, while the thread's budget bounds the sum over a load.
    // Either one can refuse, and error then says why.
    if (!DecodeTextureImage(bytes, maxPixels, image, error)) {
        LOG_ERROR("Failed to load texture %s, %s", path.c_str(), error.c_str());
        return false;
    }
    SetPixels(SharedPixels(image), image.header.width, image.header.height, image.header.components);
    return true;
}

// Takes pixels that are already decoded, so the size check and the budget charge that
// DecodeTextureImage makes for the other sources are made here by hand.
bool Texture::LoadTextureFromImage(const std::string& name, const std::string& path, const modelstream::Image& image,
                                   int64_t maxPixels) {
    SetName(name);
    if (image.pixels == nullptr || image.components == 0 || image.components > 4) {
        LOG_ERROR("Failed to load texture %s, the model import handed back no image for it", path.c_str());
        return false;
    }
    // The helper held the image to the bounds it was asked for; the ones in
    // force now hold here.
    const ImageHeader header{static_cast<int32_t>(std::min<uint32_t>(image.width, INT32_MAX)),
                             static_cast<int32_t>(std::min<uint32_t>(image.height, INT32_MAX)),
                             static_cast<int32_t>(image.components)};
    std::string error = ImageDecoder::CheckSize(header, maxPixels);
    if (error.empty()) {
        // The result can be ignored because Spend clears error when it accepts and fills it when
        // it refuses. The one test below thus covers both checks, and an image that failed
        // CheckSize is never charged.
        TexturePixelBudget::Spend(int64_t{header.width} * header.height, error);
    }
    if (!error.empty()) {
        LOG_ERROR("Failed to load texture %s, %s", path.c_str(), error.c_str());
        return false;
    }
    // The pixels are shared with the import's image rather than copied.
    SetPixels(image.pixels, header.width, header.height, header.components);
    return true;
}

std::string Texture::EmbeddedTextureName(const std::string& path, const std::string& modelFileName) {
    // For example, model car.glb and file name wood.png give car.glb_tex_wood.png.
    return modelFileName + "_tex_" + GetFileName(path);
}

bool Texture::LoadEmbeddedTexture(const std::string& path, const std::string& modelFileName,
                                  const aiTexture* texture, int64_t maxPixels) {
    SetName(EmbeddedTextureName(path, modelFileName));
    if (texture == nullptr || texture->pcData == nullptr) {
        LOG_ERROR("Failed to load embedded texture %s, the model holds no data for it", path.c_str());
        return false;
    }

    // Assimp marks a compressed texture by a height of 0, and mWidth then counts bytes instead of
    // texels.
    if (texture->mHeight != 0) {
        // Uncompressed: mWidth x mHeight texels, each an aiTexel whose four
        // bytes hold the channels by name (blue, green, red, alpha in memory).
        std::string_view hint(texture->achFormatHint, strnlen(texture->achFormatHint, sizeof(texture->achFormatHint)));
        int32_t components = 0;
        // The digits are the bits of each channel in the order of the letters: rgba8880 has no
        // alpha bits, so three components are kept, and rgba8888 keeps four. The match is exact,
        // so any other hint is refused.
        if (hint == "rgba8880") {
            components = 3;
        } else if (hint == "rgba8888") {
            components = 4;
        } else {
            LOG_ERROR("Unsupported format hint for embedded texture: [%s]", std::string(hint).c_str());
            return false;
        }
        uint64_t bytes = 0;
        // The sides must fit the int32_t fields of the header, and the byte count must fit size_t
        // for the allocation below. The last test matters where size_t has 32 bits: 40000 x 40000
        // x 4 is 6400000000 bytes.
        if (texture->mWidth > INT32_MAX || texture->mHeight > INT32_MAX ||
            !ImageByteCount(texture->mWidth, texture->mHeight, static_cast<uint64_t>(components), bytes) ||
            bytes > SIZE_MAX) {
            LOG_ERROR("Failed to load embedded texture %s, %u x %u texels are too many", path.c_str(),
                      texture->mWidth, texture->mHeight);
            return false;
        }
        const ImageHeader header{static_cast<int32_t>(texture->mWidth), static_cast<int32_t>(texture->mHeight),
                                 components};
        std::string error = ImageDecoder::CheckSize(header, maxPixels);
        if (error.empty()) {
            // Charged before the buffer is allocated, so an image over the budget costs no memory.
            TexturePixelBudget::Spend(int64_t{header.width} * header.height, error);
        }
        if (!error.empty()) {
            LOG_ERROR("Failed to load embedded texture %s, %s", path.c_str(), error.c_str());
            return false;
        }
        // The array deleter is needed because a shared_ptr<uint8_t> would otherwise free the array
        // with plain delete.
        std::shared_ptr<uint8_t> owned(new uint8_t[static_cast<size_t>(bytes)], std::default_delete<uint8_t[]>());
        uint8_t* pixels = owned.get();
        const size_t texelCount = static_cast<size_t>(texture->mWidth) * texture->mHeight;
        uint8_t* out = pixels;
        // Writes exactly texelCount x components bytes, the size allocated above. A texel stored
        // as blue 10, green 20, red 30 comes out as 30, 20, 10, the order GL_RGB and GL_RGBA
        // expect.
        for (size_t i = 0; i < texelCount; ++i) {
            const aiTexel& texel = texture->pcData[i];
            *out++ = texel.r;
            *out++ = texel.g;
            *out++ = texel.b;
            if (components == 4) {
                *out++ = texel.a;
            }
        }
        SetPixels(std::move(owned), static_cast<int32_t>(texture->mWidth), static_cast<int32_t>(texture->mHeight),
                  components);
        return true;
    }

    // Compressed: mWidth bytes of an encoded image file.
    DecodedImage image;
    std::string error;
    // The view points straight into the model's memory, so texture must stay alive until the
    // decoder returns.
    if (!DecodeTextureImage(std::string_view(reinterpret_cast<const char*>(texture->pcData), texture->mWidth),
                            maxPixels, image, error)) {
        LOG_ERROR("Failed to load embedded texture %s, %s", path.c_str(), error.c_str());
        return false;
    }
    SetPixels(SharedPixels(image), image.header.width, image.header.height, image.header.components);
    return true;
}

// Copies the caller's array, which may be freed as soon as this returns. The load budget is not
// charged here.
bool Texture::LoadTextureFromArray(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                                   const uint8_t* pixels, size_t byteCount) {
    uint64_t bytes = 0;
    if (pixels == nullptr || width == 0 || height == 0 || components == 0 || components > 4) {
        LOG_ERROR("Failed to load texture %s from an array of %u x %u x %u, no image", name.c_str(), width, height,
                  components);
        return false;
    }
    // The array may be longer than the image but not shorter: 2 x 2 x 3 needs 12 bytes, so 16 are
    // accepted and 11 are refused. Passing this test also proves that bytes fits size_t.
    if (width > INT32_MAX || height > INT32_MAX || !ImageByteCount(width, height, components, bytes) ||
        bytes > byteCount) {
        LOG_ERROR("Failed to load texture %s from an array of %zu bytes, %u x %u x %u does not fit", name.c_str(),
                  byteCount, width, height, components);
        return false;
    }
    // Set only after the checks, so a refused array leaves the name as it was.
    SetName(name);
    std::shared_ptr<uint8_t> copy(new uint8_t[static_cast<size_t>(bytes)], std::default_delete<uint8_t[]>());
    std::memcpy(copy.get(), pixels, static_cast<size_t>(bytes));
    // The last row given becomes row 0, which GL places at v = 0. The flip works on the copy
    // because the input is const.
    FlipRows(copy.get(), static_cast<size_t>(width) * components, height);
    SetPixels(std::move(copy), static_cast<int32_t>(width), static_cast<int32_t>(height),
              static_cast<int32_t>(components));
    return true;
}

// Needs a current GL context on the calling thread.
bool Texture::InitGfx() {
    // Uploaded already (by an earlier Activate, say): the pixels never change
    // after loading.
    if (m_gpuInitialized) {
        return true;
    }
    if (m_pixels == nullptr) {
        LOG_ERROR("Failed to initialize texture, data is uninitialized");
        return false;
    }
    // Images of one or two components can be loaded from an import or an array, but they are
    // refused here, at upload.
    GLenum format = 0;
    if (m_components == 3) {
        format = GL_RGB;
    } else if (m_components == 4) {
        format = GL_RGBA;
    } else {
        LOG_ERROR("Image components are not 3 or 4, currently not supporting non sRGB or sRBGA textures");
        return false;
    }
    // The limit can be asked only with a context, hence at upload rather than at load. If the
    // query writes nothing, 0 remains and the texture is refused.
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    if (m_width > maxSize || m_height > maxSize) {
        LOG_ERROR("Failed to initialize texture %s, %d x %d is larger than the GL limit %d", GetName().c_str(),
                  m_width, m_height, maxSize);
        return false;
    }

    GLuint texture = 0;
    glGenTextures(1, &texture);
    if (texture == 0) {
        LOG_ERROR("Failed to generate gpu texture reference");
        return false;
    }
    m_textureId = texture;
    glBindTexture(GL_TEXTURE_2D, texture);
    // Rows are tightly packed: a 3-byte RGB row need not be 4-aligned.
    GLint unpackAlignment = 4;
    // The alignment is state of the whole context, so it is saved and put back for other uploads.
    // At 4, GL would step 16 bytes for each 15-byte row of a 5-pixel RGB image, skewing it and
    // reading past its end.
    glGetIntegerv(GL_UNPACK_ALIGNMENT, &unpackAlignment);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The sRGB internal format makes GL convert colours to linear when a shader samples them.
    // Alpha is not converted, and RGB input gets an alpha of 1.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, m_width, m_height, 0, format, GL_UNSIGNED_BYTE, m_pixels.get());
    glPixelStorei(GL_UNPACK_ALIGNMENT, unpackAlignment);
    // Has to follow the upload of level 0. Without the smaller levels the mipmap filter set below
    // would leave the texture incomplete.
    glGenerateMipmap(GL_TEXTURE_2D);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    // Leaves the active unit without a 2D texture; the earlier binding is not restored.
    glBindTexture(GL_TEXTURE_2D, 0);
    m_gpuInitialized = true;
    return true;
}

bool Texture::Activate(uint32_t unit) {
    // The first activation does the upload. After a failure the flag stays false, so each later
    // call tries again.
    if (!m_gpuInitialized) {
        InitGfx();
    }
    if (!m_gpuInitialized) {
        LOG_ERROR("Failed to activate texture, gpu data has not been initialized");
        return false;
    }
    // The unit is selected after InitGfx, which binds and unbinds on whichever unit was active
    // before. The chosen unit stays active on return.
    glActiveTexture(GL_TEXTURE0 + unit);
    glBindTexture(GL_TEXTURE_2D, m_textureId);
    return true;
}

}  // namespace qv
