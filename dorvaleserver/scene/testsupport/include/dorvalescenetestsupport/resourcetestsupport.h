// Test helpers for the scene's resources: model records made by hand, and
// the temporary directory and text files of the model import's test support.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/texture.h>

#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv::test {

// An embedded-texture record as a model importer makes it.
struct EmbeddedTexture {
    // Uncompressed: width x height texels, zeroed, with the format hint.
    EmbeddedTexture(unsigned width, unsigned height, const char* hint) : texture(new aiTexture()) {
        texture->mWidth = width;
        texture->mHeight = height;
        texture->pcData = new aiTexel[static_cast<size_t>(width) * height]();
        std::memcpy(texture->achFormatHint, hint, std::min<size_t>(std::strlen(hint), HINTMAXTEXTURELEN - 1));
    }
    // Compressed: the bytes of an image file.
    explicit EmbeddedTexture(const std::vector<uint8_t>& bytes) : texture(new aiTexture()) {
        texture->mWidth = static_cast<unsigned>(bytes.size());
        texture->mHeight = 0;
        texture->pcData = new aiTexel[(bytes.size() + 3) / 4]();
        std::memcpy(texture->pcData, bytes.data(), bytes.size());
        std::memcpy(texture->achFormatHint, "png", 3);
    }
    ~EmbeddedTexture() { delete texture; }
    EmbeddedTexture(const EmbeddedTexture&) = delete;
    EmbeddedTexture& operator=(const EmbeddedTexture&) = delete;

    aiTexture* texture;
};

}  // namespace qv::test
