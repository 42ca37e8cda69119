// ShaderManager: the common fragment shader, the twelve scene shaders, their
// variants and the look-ups.
#include <dorvalescene/shaders/shadermanager.h>

#include <functional>
#include <utility>

#include <glad/gl.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/shaders/sceneshaders.h>
#include <dorvalescene/shaders/shader.h>
#include <glutils/glshaderutil.h>
#include <logging/logger.h>

#include "sceneshadersources.h"

namespace qv {

namespace {

// Holds a factory and not a shader, so that static initialisation constructs none and each run of
// InitShaders gets fresh objects with new ids.
struct ShaderRecipe {
    std::function<std::shared_ptr<Shader>()> make;
    const char* failure;
};

// The creation order fixes the ids.
const ShaderRecipe kShaderRecipes[] = {
    {[] { return std::make_shared<UnlitColorShader>(); }, "Failed to init unlit color shader"},
    {[] { return std::make_shared<LitColorShader>(); }, "Failed to init lit color shader"},
    {[] { return std::make_shared<UnlitTextureShader>(); }, "Failed to init unlit texture shader"},
    {[] { return std::make_shared<UnlitTextureTintOverrideShader>(); },
     "Failed to init unlit texture tint override shader"},
    {[] { return std::make_shared<LitTextureShader>(); }, "Failed to init lit texture shader"},
    {[] { return std::make_shared<LitTextureTintOverrideShader>(); },
     "Failed to init lit texture tint override shader"},
    {[] { return std::make_shared<UnlitVertColorShader>(); }, "Failed to init unlit vert color shader"},
    {[] { return std::make_shared<LitVertColorShader>(); }, "Failed to init lit vert color shader"},
    {[] { return std::make_shared<UnlitVertTextureShader>(); }, "Failed to init unlit vert texture shader"},
    {[] { return std::make_shared<UnlitVertTextureTintOverrideShader>(); },
     "Failed to init unlit vert texture tint override shader"},
    {[] { return std::make_shared<LitVertTextureShader>(); }, "Failed to init lit vert texture shader"},
    {[] { return std::make_shared<LitVertTextureTintOverrideShader>(); },
     "Failed to init lit vert texture tint override shader"},
};

// Key shader, then its untextured, unlit-untextured and unlit-textured
// stand-ins. The tint-override shaders never change.
struct VariantNames {
    // The names are resolved with FindByNameLocked, so they must match Shader::GetName exactly. A
    // name that matches nothing becomes a null variant, and GetShaderForRenderFlags then falls
    // back to the shader it was given.
    const char* shader;
    const char* untextured;
    const char* unlitUntextured;
    const char* unlitTextured;
};

// Read the LitTexture row as an example: with texturing off it becomes LitColor, with lighting off
// UnlitTexture, and with both off UnlitColor. A shader that has no row is drawn unchanged under
// all flags.
constexpr VariantNames kVariantNames[] = {
    {"UnlitColor", "UnlitColor", "UnlitColor", "UnlitColor"},
    {"LitColor", "LitColor", "UnlitColor", "UnlitColor"},
    {"UnlitTexture", "UnlitColor", "UnlitColor", "UnlitTexture"},
    {"LitTexture", "LitColor", "UnlitColor", "UnlitTexture"},
    {"UnlitVertColor", "UnlitVertColor", "UnlitVertColor", "UnlitVertColor"},
    {"LitVertColor", "LitVertColor", "UnlitVertColor", "UnlitVertColor"},
    {"UnlitVertTexture", "UnlitVertColor", "UnlitVertColor", "UnlitVertTexture"},
    {"LitVertTexture", "LitVertColor", "UnlitVertColor", "UnlitVertTexture"},
};

}  // namespace

// A null scene gives null without a log line; otherwise the look-up logs its own miss.
std::shared_ptr<Shader> ShaderManager::GetSceneShader(const Scene* scene, const std::string& name) {
    return scene != nullptr ? scene->GetShaderManager().GetShaderByName(name) : nullptr;
}

// Lets a caller tell an error from an expected gap: only a scene whose graphics are disabled may
// lack a shader without it being a fault.
bool ShaderManager::IsMissingShaderAFault(const Scene* scene) {
    return scene == nullptr || scene->GetShaderManager().IsGraphicsEnabled();
}

// Deletes GL objects if any are left, so the context must still be current here.
ShaderManager::~ShaderManager() {
    ClearGfx();
}

// Compiles the shared fragment shader once. The flag is set only on success, so a failed attempt
// is repeated on the next call.
bool ShaderManager::InitCommonShaders() {
    if (m_commonShadersInitialized) {
        return true;
    }
    const GLuint shader = GLCompileShader(sceneshaders::CommonFragmentSource().c_str(), GL_FRAGMENT_SHADER);
    if (shader == 0) {
        LOG_ERROR("Failed to compile common fragment shader");
        return false;
    }
    m_commonShaders.push_back(shader);
    m_commonShadersInitialized = true;
    return true;
}

// Compiles on first demand. The reference is to the member itself, which ClearLocked empties, so
// it is meant to be used at once, as Shader::Compile does.
const std::vector<uint32_t>& ShaderManager::GetCommonShaders() {
    if (!m_commonShadersInitialized) {
        // A failure is logged there; the programs then fail to link.
        InitCommonShaders();
    }
    return m_commonShaders;
}

// All or nothing: either all the scene shaders are initialised and the variants filled, or
// everything is released again and false is returned. The shaders are built in a local vector
// before the lock is taken, so look-ups on other threads do not wait for compilation.
bool ShaderManager::InitShaders() {
    if (m_shadersInitialized) {
        return true;
    }
    bool result = InitCommonShaders();
    std::vector<std::shared_ptr<Shader>> shaders;
    for (const ShaderRecipe& recipe : kShaderRecipes) {
        std::shared_ptr<Shader> shader = recipe.make();
        if (!shader->Init(*this)) {
            LOG_ERROR("%s", recipe.failure);
            // The loop goes on after a failure so that one run reports each shader that does not
            // initialise.
            result = false;
        }
        shaders.push_back(std::move(shader));
    }
    std::lock_guard lock(m_mutex);
    // Stored even after a failure, because ClearLocked walks m_shaders to release the programs
    // that did compile.
    m_shaders = std::move(shaders);
    if (!result) {
        ClearLocked();
        return false;
    }
    for (const VariantNames& names : kVariantNames) {
        // Has to follow the move into m_shaders, where the names are looked up. The key is the
        // shader object itself, so a shader of the same name from elsewhere does not match.
        m_shaderVariants[FindByNameLocked(names.shader)] = ShaderVariants{
            FindByNameLocked(names.untextured), FindByNameLocked(names.unlitUntextured),
            FindByNameLocked(names.unlitTextured)};
    }
    m_shadersInitialized = true;
    return true;
}

void ShaderManager::ClearGfx() {
    std::lock_guard lock(m_mutex);
    ClearLocked();
}

// The caller must hold m_mutex. Both flags are reset at the end, so a later InitShaders builds
// everything anew.
void ShaderManager::ClearLocked() {
    for (const std::shared_ptr<Shader>& shader : m_shaders) {
        // Releasing our references is not enough, as callers may hold shared pointers from the
        // look-ups. Clearing explicitly frees the program now, and Use on such a shader then
        // returns false.
        shader->ClearGfx();
    }
    m_shaders.clear();
    // The records would keep released shaders alive and match nothing new.
    m_shaderVariants.clear();
    for (uint32_t shader : m_commonShaders) {
        glDeleteShader(shader);
    }
    m_commonShaders.clear();
    m_commonShadersInitialized = false;
    m_shadersInitialized = false;
}

// Returns a copy, so the caller can iterate without the lock, and the shaders in it stay alive
// even if ClearGfx runs meanwhile.
std::vector<std::shared_ptr<Shader>> ShaderManager::GetShaders() const {
    std::lock_guard lock(m_mutex);
    return m_shaders;
}

// The inner block drops the lock before the warning is logged. A miss is only worth a warning
// while graphics are enabled.
std::shared_ptr<Shader> ShaderManager::GetShader(uint64_t id) const {
    {
        std::lock_guard lock(m_mutex);
        for (const std::shared_ptr<Shader>& shader : m_shaders) {
            if (shader->GetID() == id) {
                return shader;
            }
        }
    }
    if (m_graphicsEnabled) {
        LOG_WARNING("Failed to find shader with shader id %llu", static_cast<unsigned long long>(id));
    }
    return nullptr;
}

// The caller must hold m_mutex. GetShaderByName takes the lock itself, so code already under the
// lock uses this one.
std::shared_ptr<Shader> ShaderManager::FindByNameLocked(const std::string& name) const {
    for (const std::shared_ptr<Shader>& shader : m_shaders) {
        if (shader->GetName() == name) {
            return shader;
        }
    }
    return nullptr;
}

std::shared_ptr<Shader> ShaderManager::GetShaderByName(const std::string& name) const {
    std::shared_ptr<Shader> found;
    {
        std::lock_guard lock(m_mutex);
        found = FindByNameLocked(name);
    }
    if (!found && m_graphicsEnabled) {
        LOG_WARNING("Failed to find shader with name %s", name.c_str());
    }
    return found;
}

// Builds the shader's name from its parts. A lit entry with vertex colours and a diffuse texture
// gives "LitVertTexture", or "LitVertTextureTintOverride" with the override. Without a diffuse
// texture the override has no effect and the name ends in "Color".
std::shared_ptr<Shader> ShaderManager::GetShaderForMeshEntry(const std::shared_ptr<MeshEntry>& entry,
                                                            const std::shared_ptr<Material>& material, bool lit,
                                                            bool vertexColor, bool tintOverride) const {
    std::string name = lit ? "Lit" : "Unlit";
    // The vertex-colour wish counts only if the entry really has colours; a null entry gets the
    // plain variant.
    if (vertexColor && entry && !entry->GetColors().empty()) {
        name += "Vert";
    }
    if (material && material->GetDiffuseTexture()) {
        name += tintOverride ? "TextureTintOverride" : "Texture";
    } else {
        name += "Color";
    }
    return GetShaderByName(name);
}

// Gives one shader per material, in the same order, so result i belongs to materials[i]. With
// three materials and two mesh entries the third is chosen without an entry and so never as a
// "Vert" shader; entries beyond the materials are ignored.
std::vector<std::shared_ptr<Shader>> ShaderManager::GetShadersForMesh(
    const std::shared_ptr<Mesh>& mesh, const std::vector<std::shared_ptr<Material>>& materials, bool lit,
    bool vertexColor, bool tintOverride) const {
    std::vector<std::shared_ptr<Shader>> shaders;
    shaders.reserve(materials.size());
    const Mesh::EntryList entries = mesh ? mesh->GetMeshEntries() : Mesh::EntryList();
    for (size_t i = 0; i < materials.size(); ++i) {
        std::shared_ptr<MeshEntry> entry;
        if (i < entries.size()) {
            entry = entries[i];
        }
        shaders.push_back(GetShaderForMeshEntry(entry, materials[i], lit, vertexColor, tintOverride));
    }
    return shaders;
}

std::shared_ptr<Shader> ShaderManager::GetShaderForRenderFlags(const RenderFlagValues& flags,
                                                               const std::shared_ptr<Shader>& shader) const {
    const bool lighting = flags[RenderFlag::Lighting];
    const bool texturing = flags[RenderFlag::Texturing];
    if (lighting && texturing) {
        return shader;
    }
    std::shared_ptr<Shader> variant;
    {
        std::lock_guard lock(m_mutex);
        auto record = m_shaderVariants.find(shader);
        if (record != m_shaderVariants.end()) {
            if (lighting) {
                variant = record->second.untexturedVariant;
            } else if (!texturing) {
                variant = record->second.unlitUntexturedVariant;
            } else {
                variant = record->second.unlitTexturedVariant;
            }
        }
    }
    // A shader without a record, such as a tint-override shader or null, comes back as it was
    // given.
    return variant ? variant : shader;
}

}  // namespace qv
