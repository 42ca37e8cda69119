// Material: surface colours, shininess and up to five textures of a mesh
// entry's draw.
#pragma once

#include <memory>
#include <string>

#include <glm/vec4.hpp>

#include <dorvalescene/resources/resource.h>

struct aiMaterial;
struct aiScene;

namespace qv {

namespace modelstream {
struct ModelTextures;
}

class Scene;
class Texture;

// Shared between nodes by pointer: a change shows on every node that uses the
// material. The fields are plain values without a lock; a change made off the
// main thread must not overlap a draw that reads the material.
class Material : public Resource {
public:
    // White colours, shininess 1, no textures.
    explicit Material(const std::string& name);
    // A model file's material. directory is the model's directory with its
    // trailing separator, modelFileName the file-name part of the model path.
    // Colours are converted from sRGB to linear. Textures are loaded through
    // owner's texture loaders (shared by file name; embedded ones by
    // "*index", which must be one of scene's embedded textures); a texture
    // that cannot be had leaves its slot empty. owner null: no textures.
    // decoded, when given, holds the images the model-import helper decoded:
    // a texture file's by the material's reference (a file is never read
    // here; one the helper could not read or decode stays empty) and a
    // compressed embedded image's by its index; null for one of the
    // server's own models, whose textures are read and decoded here.
    Material(const std::string& directory, const std::string& modelFileName, const std::string& name,
             const aiScene* scene, const aiMaterial* material, Scene* owner,
             const modelstream::ModelTextures* decoded = nullptr);
    ~Material() override;

    // Colours, shininess and texture references; name and id stay.
    void CopyProperties(const Material& other);

    const glm::vec4& GetAmbient() const { return m_ambient; }
    const glm::vec4& GetDiffuse() const { return m_diffuse; }
    const glm::vec4& GetEmissive() const { return m_emissive; }
    const glm::vec4& GetSpecular() const { return m_specular; }
    float GetShininess() const { return m_shininess; }
    void SetAmbient(const glm::vec4& color) { m_ambient = color; }
    void SetDiffuse(const glm::vec4& color) { m_diffuse = color; }
    void SetEmissive(const glm::vec4& color) { m_emissive = color; }
    void SetSpecular(const glm::vec4& color) { m_specular = color; }
    void SetShininess(float shininess) { m_shininess = shininess; }

    const std::shared_ptr<Texture>& GetAmbientTexture() const { return m_ambientTexture; }
    const std::shared_ptr<Texture>& GetDiffuseTexture() const { return m_diffuseTexture; }
    const std::shared_ptr<Texture>& GetNormalTexture() const { return m_normalTexture; }
    const std::shared_ptr<Texture>& GetEmissiveTexture() const { return m_emissiveTexture; }
    const std::shared_ptr<Texture>& GetSpecularTexture() const { return m_specularTexture; }
    void SetAmbientTexture(std::shared_ptr<Texture> texture) { m_ambientTexture = std::move(texture); }
    void SetDiffuseTexture(std::shared_ptr<Texture> texture) { m_diffuseTexture = std::move(texture); }
    void SetNormalTexture(std::shared_ptr<Texture> texture) { m_normalTexture = std::move(texture); }
    void SetEmissiveTexture(std::shared_ptr<Texture> texture) { m_emissiveTexture = std::move(texture); }
    void SetSpecularTexture(std::shared_ptr<Texture> texture) { m_specularTexture = std::move(texture); }

private:
    glm::vec4 m_ambient{1.0f};
    glm::vec4 m_diffuse{1.0f};
    glm::vec4 m_emissive{1.0f};
    glm::vec4 m_specular{1.0f};
    float m_shininess = 1.0f;
    std::shared_ptr<Texture> m_ambientTexture;
    std::shared_ptr<Texture> m_diffuseTexture;
    std::shared_ptr<Texture> m_normalTexture;
    std::shared_ptr<Texture> m_emissiveTexture;
    std::shared_ptr<Texture> m_specularTexture;
};

}  // namespace qv
