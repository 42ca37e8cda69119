// Test helpers for the scene's resources: a temporary directory, text files
// and model records made by hand.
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

#include <utils/osutils.h>

namespace qv::test {

// A fresh directory under the system's temporary one, removed with its
// contents at the end.
class TempDirectory {
public:
    TempDirectory() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/dorvaletest.XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) != nullptr) {
            m_path = buffer.data();
        }
    }
    ~TempDirectory() {
        if (!m_path.empty()) {
            std::ostringstream errors;
            RemoveDirectoryRecursive(m_path, errors);
        }
    }
    TempDirectory(const TempDirectory&) = delete;
    TempDirectory& operator=(const TempDirectory&) = delete;

    // The directory with a trailing separator, plus name.
    std::string Path(const std::string& name) const { return m_path + "/" + name; }
    const std::string& Root() const { return m_path; }

private:
    std::string m_path;
};

// Writes text to path; false when it cannot.
inline bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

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
