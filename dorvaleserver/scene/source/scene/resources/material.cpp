// Material: defaults, and reading a model file's material with its textures.
#include <dorvalescene/resources/material.h>

#include <cctype>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelimportstream.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <logging/logger.h>
#include <utils/osutils.h>
#include <utils/srgb.h>
#include <utils/stringutils.h>

namespace qv {

namespace {

// The decimal index after the first '*' of an embedded-texture reference;
// false when no digits follow or the number is out of range.
bool ParseEmbeddedIndex(const std::string& path, unsigned textureCount, unsigned& index) {
    size_t star = path.find('*');
    size_t position = star + 1;
    uint64_t value = 0;
    size_t digits = 0;
    while (position < path.size() && std::isdigit(static_cast<unsigned char>(path[position])) != 0) {
        value = value * 10 + static_cast<uint64_t>(path[position] - '0');
        // Checked after each digit, so value is below a 32-bit count before the next
        // multiplication and the 64-bit sum cannot overflow. With 20 textures "*12" passes through
        // 1 and 12 and is accepted, while "*25" fails at 25. A count of 0 fails on the first
        // digit.
        if (value >= textureCount) {
            return false;
        }
        ++position;
        ++digits;
    }
    // "*" and "*abc" end here. Characters after the digits are ignored, so "*3.png" gives 3.
    if (digits == 0) {
        return false;
    }
    index = static_cast<unsigned>(value);
    return true;
}

// A texture of an image the helper decoded, or the reason it gave none.
bool LoadDecoded(Scene& owner, const std::string& name, const std::string& path,
                 const modelstream::ModelTextures& decoded, const modelstream::TextureImage& texture, Uuid& outId) {
    // An index outside the image list marks a texture that has no image. Its refusal text is the
    // reason to log, and the check also guards the array access below.
    if (texture.image >= decoded.images.size()) {
        LOG_ERROR("Failed to load texture %s, %s", path.c_str(), texture.refusal.c_str());
        return false;
    }
    return owner.LoadTextureFromImage(name, path, decoded.images[texture.image], outId);
}

}  // namespace

Material::Material(const std::string& name) : Resource(name) {}

// Each property is read on its own. One the model does not give, or a texture that fails to load,
// leaves its member as it was, so construction goes through with whatever could be read.
Material::Material(const std::string& directory, const std::string& modelFileName, const std::string& name,
                   const aiScene* scene, const aiMaterial* material, Scene* owner,
                   const modelstream::ModelTextures* decoded)
    : Resource(name) {
    if (material == nullptr) {
        return;
    }
    struct ColorKey {
        const char* key;
        glm::vec4* target;
    };
    // The table points at members of this object, so it is built for each construction and cannot
    // be static.
    const ColorKey colors[] = {
        {"$clr.ambient", &m_ambient},
        {"$clr.diffuse", &m_diffuse},
        {"$clr.emissive", &m_emissive},
        {"$clr.specular", &m_specular},
    };
    for (const ColorKey& color : colors) {
        aiColor4D value;
        // Only the three colour channels go through the sRGB curve. Alpha is a linear coverage
        // value and is taken unchanged.
        if (aiGetMaterialColor(material, color.key, 0, 0, &value) == AI_SUCCESS) {
            *color.target = glm::vec4(SrgbToLinear(value.r), SrgbToLinear(value.g), SrgbToLinear(value.b), value.a);
        }
    }
    ai_real shininess = 0;
    // ai_real is float or double depending on how assimp was built, hence the local variable and
    // the cast.
    if (aiGetMaterialFloat(material, "$mat.shininess", 0, 0, &shininess) == AI_SUCCESS) {
        m_shininess = static_cast<float>(shininess);
    }

    struct TextureSlot {
        aiTextureType type;
        const char* word;
        std::shared_ptr<Texture>* slot;
    };
    const TextureSlot slots[] = {
        {aiTextureType_AMBIENT, "ambient", &m_ambientTexture},
        {aiTextureType_DIFFUSE, "diffuse", &m_diffuseTexture},
        {aiTextureType_NORMALS, "normal", &m_normalTexture},
        {aiTextureType_EMISSIVE, "emissive", &m_emissiveTexture},
        {aiTextureType_SPECULAR, "specular", &m_specularTexture},
    };
    // Only the first texture of each type (index 0) is used; further layers of the same type are
    // not read.
    for (const TextureSlot& slot : slots) {
        if (material->GetTextureCount(slot.type) == 0) {
            continue;
        }
        aiString reference;
        if (material->GetTexture(slot.type, 0, &reference) != AI_SUCCESS) {
            LOG_WARNING("Failed to retrieve %s texture for material %s from the assimp material", slot.word,
                        name.c_str());
            continue;
        }
        if (owner == nullptr) {
            LOG_WARNING("Material %s has a %s texture but no scene to load it", name.c_str(), slot.word);
            continue;
        }

        std::string path(reference.C_Str());
        // The reference exactly as the model spells it. The helper's file table is searched with
        // this key, so it has to be taken before the slashes are changed.
        const std::string key = path;
        ReplaceAll(path, "\\", "/");
        // The helper resolved a file it read the same way; nothing is looked
        // up here for a model it imported.
        if (decoded == nullptr && !FileExists(path)) {
            path = directory + "/" + path;
        }
        // A directory that already ends in a slash gives "dir//a.png" above; this brings it back
        // to "dir/a.png".
        ReplaceAll(path, "//", "/");

        Uuid textureId;
        bool loaded = false;
        // A star anywhere in the path selects the embedded branch; other paths name a file.
        if (path.find('*') == std::string::npos) {
            if (decoded == nullptr) {
                // The file is read here only when no helper result was passed. Otherwise the
                // decoded table is the sole source, and a key it lacks leaves loaded false.
                loaded = owner->LoadTexture(path, textureId);
            } else if (const auto file = decoded->files.find(key); file != decoded->files.end()) {
                loaded = LoadDecoded(*owner, GetFileName(path), path, *decoded, file->second, textureId);
            }
        } else {
            unsigned index = 0;
            // Without a texture array the count is 0, which makes the index parse fail. That is
            // what keeps scene->mTextures[index] below from being reached with a null scene.
            const unsigned textureCount = (scene != nullptr && scene->mTextures != nullptr) ? scene->mNumTextures : 0;
            if (!ParseEmbeddedIndex(path, textureCount, index)) {
                LOG_WARNING("Material %s refers to embedded texture %s, the model embeds %u", name.c_str(),
                            path.c_str(), textureCount);
                continue;
            }
            // A compressed image of a model the helper imported comes decoded.
            const modelstream::TextureImage* image = nullptr;
            if (decoded != nullptr) {
                if (const auto found = decoded->embedded.find(index); found != decoded->embedded.end()) {
                    image = &found->second;
                }
            }
            if (image != nullptr) {
                loaded = LoadDecoded(*owner, Texture::EmbeddedTextureName(path, modelFileName), path, *decoded,
                                     *image, textureId);
            } else {
                loaded = owner->LoadEmbeddedTexture(path, modelFileName, scene->mTextures[index], textureId);
            }
        }
        if (loaded) {
            *slot.slot = owner->GetResourceManager()->GetTextureByID(textureId);
        }
    }
}

Material::~Material() = default;

// The texture members are shared pointers, so both materials refer to the same textures
// afterwards. Only the members listed here are assigned; the Resource base is not touched.
void Material::CopyProperties(const Material& other) {
    m_ambient = other.m_ambient;
    m_diffuse = other.m_diffuse;
    m_emissive = other.m_emissive;
    m_specular = other.m_specular;
    m_shininess = other.m_shininess;
    m_ambientTexture = other.m_ambientTexture;
    m_diffuseTexture = other.m_diffuseTexture;
    m_normalTexture = other.m_normalTexture;
    m_emissiveTexture = other.m_emissiveTexture;
    m_specularTexture = other.m_specularTexture;
}

}  // namespace qv
