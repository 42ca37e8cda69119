// Decoding an imported model's texture files and compressed embedded images
// in the helper, each once, within the request's bounds on pixels.
#include "modeltextures.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/imagedecoder.h>
#include <logging/logger.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/stringutils.h>

namespace qv::modelimporthelper {

namespace {

using modelstream::Image;
using modelstream::ModelTextures;
using modelstream::TextureImage;

// The kinds whose first texture the server's material code reads.
constexpr aiTextureType kKinds[] = {aiTextureType_AMBIENT, aiTextureType_DIFFUSE, aiTextureType_NORMALS,
                                    aiTextureType_EMISSIVE, aiTextureType_SPECULAR};
// The setting limits.maxTotalBytes is a share of, named in refusals.
constexpr const char* kMaxWorkMemoryBytesKey = "MaxWorkMemoryBytes";

// Holds one model's result while it grows: the decoded images, the maps that point to them, and
// the bytes spent so far. File textures and embedded ones go through the same Decode, so they draw
// on one shared total.
class Decoder {
public:
    explicit Decoder(const modelstream::ImageLimits& limits) : m_limits(limits) {}

    // Decodes with the image's bytes taken from what is left of the total.
    TextureImage Decode(const std::function<bool(const ImageDecoder::Admit&, DecodedImage&, std::string&)>& decode) {
        // Stays 0 until admit has charged an image, so a decode that fails earlier, or is refused
        // by admit, gives nothing back below.
        uint64_t taken = 0;
        const ImageDecoder::Admit admit = [this, &taken](const ImageHeader& header, std::string& error) {
            const uint64_t bytes = uint64_t(header.width) * uint64_t(header.height) * uint64_t(header.components);
            // Compared with what is left, not by adding first, so the sum cannot wrap; spent bytes
            // never pass the total, so the subtraction cannot either. With a total of 100,000,000
            // and 60,000,000 spent, a 4000 x 4000 image of 3 components needs 48,000,000 and is
            // refused, as 40,000,000 are left.
            if (bytes > m_limits.maxTotalBytes - m_spentBytes) {
                error = "its " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                        " pixels would make the model's images more than " + std::to_string(m_limits.maxTotalBytes) +
                        " bytes, what " + kMaxWorkMemoryBytesKey + " lets one model's import hand back";
                return false;
            }
            m_spentBytes += bytes;
            taken = bytes;
            return true;
        };
        DecodedImage decoded;
        TextureImage texture;
        if (!decode(admit, decoded, texture.refusal)) {
            // A decode that fails after it was admitted hands its bytes back, so a broken image
            // does not shrink what later ones may use. The reason travels in texture.refusal.
            m_spentBytes -= taken;
            return texture;
        }
        Image image;
        image.width = static_cast<uint32_t>(decoded.header.width);
        image.height = static_cast<uint32_t>(decoded.header.height);
        image.components = static_cast<uint32_t>(decoded.header.components);
        // Ownership of the buffer moves from decoded to the shared pointer, which must release it
        // with the decoder's own Free, not delete.
        image.pixels = std::shared_ptr<const uint8_t>(decoded.pixels.release(), DecodedImage::Free());
        // The index is the list's size before the push: the first image gets 0. Swapping these two
        // lines would point each texture one past its image.
        texture.image = static_cast<uint32_t>(m_textures.images.size());
        m_textures.images.push_back(std::move(image));
        return texture;
    }

    // The limit is unsigned and the decoder is handed a signed number; clamping keeps a huge limit
    // from turning negative.
    int64_t MaxImagePixels() const {
        return static_cast<int64_t>(std::min<uint64_t>(m_limits.maxImagePixels, INT64_MAX));
    }

    ModelTextures& Textures() { return m_textures; }

private:
    // A reference, not a copy: the limits passed in must outlive the decoder.
    const modelstream::ImageLimits& m_limits;
    uint64_t m_spentBytes = 0;
    ModelTextures m_textures;
};

// What the server's material code does not draw, by kind: a texture of
// one of these is said once and left out.
struct DroppedKind {
    aiTextureType kind;
    const char* what;
    const char* instead;
};
constexpr DroppedKind kDroppedKinds[] = {
    {aiTextureType_HEIGHT, "bump (height) map", "give a normal map instead (\"norm\" in an MTL file)"},
    {aiTextureType_DISPLACEMENT, "displacement map", "bake it into the mesh"},
    {aiTextureType_SHININESS, "shininess map", "give a specular map instead"},
    {aiTextureType_OPACITY, "opacity map", "put the opacity into the diffuse map's alpha"},
    {aiTextureType_LIGHTMAP, "light map", "bake it into the diffuse map"},
    {aiTextureType_REFLECTION, "reflection map", "leave it out"},
};

// What to do about a texture file the model names that could not be opened,
// in the words of the server's refusals of the files a model names.
constexpr ImageFileWords kModelTextureWords = {" (in the model's asset pack)", "correct the path the model gives",
                                               "check the path the model gives"};

// Results are stored under the reference exactly as the material spells it, while byIdentity knows
// files by device and inode. Two spellings of one file, such as "tex/a.png" and "tex\a.png", thus
// share one decoded image and are charged once.
void DecodeFile(Decoder& decoder, const std::string& reference, const std::string& modelDirectory,
                const ModelFileOpener& opener, std::map<std::pair<dev_t, ino_t>, TextureImage>& byIdentity) {
    std::string path = reference;
    ReplaceAll(path, "\\", "/");
    // As given when that names a file (status is not confined), else beside
    // the model.
    struct stat named {};
    // An absolute path that does not exist here is retried below the model's directory:
    // "/maps/a.png" with the model in "/packs/x" becomes "/packs/x//maps/a.png", and the doubled
    // slash is collapsed below.
    if (path.empty() || path[0] != '/' || ::stat(path.c_str(), &named) != 0) {
        path = modelDirectory + "/" + path;
    }
    ReplaceAll(path, "//", "/");
    OwnedDescriptor fd;
    uint64_t size = 0;
    bool said = false;
    const FileStatus status = opener(path, kMaxImageFileBytes, fd, size, said);
    struct stat info {};
    // Identity is taken from the open descriptor, not the path, so it belongs to the very file
    // that will be decoded.
    if (status != FileStatus::kOk || ::fstat(fd.Get(), &info) != 0) {
        // When the server has already reported its refusal, a second warning would only repeat it.
        // Either way the import goes on without this texture.
        if (!said) {
            const FileStatus why = status != FileStatus::kOk ? status : FileStatus::kReadFailed;
            LOG_WARNING("Failed to load texture %s, the file %s; %s", path.c_str(), DescribeFileStatus(why),
                        WhatToDoAboutImageFile(why, kModelTextureWords).c_str());
        }
        return;
    }
    const std::pair<dev_t, ino_t> identity(info.st_dev, info.st_ino);
    if (const auto seen = byIdentity.find(identity); seen != byIdentity.end()) {
        decoder.Textures().files.emplace(reference, seen->second);
        return;
    }
    const TextureImage texture = decoder.Decode(
        [&](const ImageDecoder::Admit& admit, DecodedImage& out, std::string& error) {
            return ImageDecoder::DecodeFile(fd.Get(), size, decoder.MaxImagePixels(), true, out, error, admit);
        });
    // Refusals are kept as well as images, so a file that failed to decode is not tried again
    // under another name.
    byIdentity.emplace(identity, texture);
    decoder.Textures().files.emplace(reference, texture);
}

}  // namespace

// Materials are walked in order and share one budget, so when it runs short the earlier materials'
// textures are the ones that fit.
ModelTextures DecodeModelTextures(const std::string& modelPath, const aiScene& scene,
                                  const modelstream::ImageLimits& limits, const ModelFileOpener& opener) {
    const std::string directory = GetDirectoryName(GetFullPath(modelPath));
    Decoder decoder(limits);
    std::map<std::pair<dev_t, ino_t>, TextureImage> byIdentity;
    std::set<std::string> dropped;
    for (unsigned m = 0; m < scene.mNumMaterials; ++m) {
        const aiMaterial* material = scene.mMaterials[m];
        for (const DroppedKind& kind : kDroppedKinds) {
            aiString name;
            // The insert comes last, so a name is marked only once a texture was really found. The
            // set holds names alone: one file used as both height and opacity map is reported for
            // the first kind only.
            if (material != nullptr && material->GetTextureCount(kind.kind) > 0 &&
                material->GetTexture(kind.kind, 0, &name) == AI_SUCCESS && dropped.insert(name.C_Str()).second) {
                LOG_WARNING("Model %s names %s as a %s, which is not drawn: the server draws ambient, diffuse, "
                            "normal, emissive and specular maps; %s",
                            modelPath.c_str(), name.C_Str(), kind.what, kind.instead);
            }
        }
        for (aiTextureType kind : kKinds) {
            aiString name;
            if (material == nullptr || material->GetTextureCount(kind) == 0 ||
                material->GetTexture(kind, 0, &name) != AI_SUCCESS) {
                continue;
            }
            const std::string reference(name.C_Str());
            // A star anywhere in the name marks an embedded texture; such a name is never opened
            // as a file.
            const size_t star = reference.find('*');
            if (star == std::string::npos) {
                if (decoder.Textures().files.count(reference) == 0) {
                    DecodeFile(decoder, reference, directory, opener, byIdentity);
                }
                continue;
            }
            // As the material code reads it: the digits after the star.
            uint64_t index = 0;
            size_t digits = 0;
            for (size_t i = star + 1; i < reference.size() && reference[i] >= '0' && reference[i] <= '9'; ++i) {
                index = index * 10 + static_cast<uint64_t>(reference[i] - '0');
                // Stopping at the first value out of range keeps index from overflowing on a long
                // run of digits. With 20 textures, "*12" gives 12, while "*25" stops at 25 and is
                // skipped below.
                if (index >= scene.mNumTextures) {
                    break;
                }
                ++digits;
            }
            if (digits == 0 || index >= scene.mNumTextures || scene.mTextures == nullptr) {
                continue;  // the server says so when it meets the reference
            }
            const aiTexture* texture = scene.mTextures[index];
            const uint32_t key = static_cast<uint32_t>(index);
            // A height of 0 is the importer's mark for a compressed image, whose mWidth is then
            // its length in bytes. Raw texels are left alone here, as is an image another material
            // already had decoded.
            if (texture == nullptr || texture->mHeight != 0 || texture->pcData == nullptr ||
                decoder.Textures().embedded.count(key) != 0) {
                continue;
            }
            // Only a view of the scene's memory, so the scene must stay alive until the decode is
            // done.
            const std::string_view bytes(reinterpret_cast<const char*>(texture->pcData), texture->mWidth);
            decoder.Textures().embedded.emplace(
                key, decoder.Decode([&](const ImageDecoder::Admit& admit, DecodedImage& out, std::string& error) {
                    return ImageDecoder::Decode(bytes, decoder.MaxImagePixels(), true, out, error, admit);
                }));
        }
    }
    // Textures() returns a reference, so without the move the lists and maps would be copied; the
    // decoder is not used again.
    return std::move(decoder.Textures());
}

}  // namespace qv::modelimporthelper
