// ShaderManager: the owner of one scene's shaders.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dorvalescene/core/renderflags.h>

namespace qv {

class Material;
class Mesh;
class MeshEntry;
class Scene;
class Shader;

// The shaders that stand in for one shader when texturing or lighting is
// switched off; an empty entry means the shader itself.
struct ShaderVariants {
    std::shared_ptr<Shader> untexturedVariant;      // lighting on, texturing off
    std::shared_ptr<Shader> unlitUntexturedVariant;  // both off
    std::shared_ptr<Shader> unlitTexturedVariant;    // lighting off, texturing on
};

// Compiles the common fragment shader with the lighting functions, creates
// the twelve scene shaders in a fixed order and hands them out by id, by name,
// by the naming rule for a mesh entry and by the render switches.
//
// Each scene owns one (Scene::GetShaderManager): its programs belong to the
// GL context that draws that scene, and two scenes never share them.
//
// Threads: InitCommonShaders, GetCommonShaders, InitShaders and ClearGfx make
// GL calls and run on the thread that owns the GL context, at graphics
// start-up and shutdown. The look-ups may run on any thread (loader threads
// configure the shaders of the nodes they build); a lock keeps them apart
// from initialisation and release.
class ShaderManager {
public:
    ShaderManager() = default;
    // Releases what is left (GL calls then): an owner whose context goes
    // first calls ClearGfx while it is still current, as the server does at
    // its shutdown, and nothing is left here.
    ~ShaderManager();
    ShaderManager(const ShaderManager&) = delete;
    ShaderManager& operator=(const ShaderManager&) = delete;

    // GetShaderByName of scene's manager, for a node that asks through the
    // scene it was made for; empty without a scene.
    static std::shared_ptr<Shader> GetSceneShader(const Scene* scene, const std::string& name);
    // Whether a shader that scene's manager did not have is worth a warning
    // of the node that asked: false when the scene's graphics are off, true
    // otherwise (also without a scene).
    static bool IsMissingShaderAFault(const Scene* scene);

    // Graphics off (the server without graphics): no shader is ever made,
    // so the look-ups find nothing and say nothing. On by default; set
    // before the scene's nodes are made. Any thread.
    void SetGraphicsEnabled(bool enabled) { m_graphicsEnabled = enabled; }
    bool IsGraphicsEnabled() const { return m_graphicsEnabled; }

    // Compiles the common fragment shader once; a failure is tried again on
    // the next call.
    bool InitCommonShaders();
    // The shader objects every program links with, compiling them first when
    // needed.
    const std::vector<uint32_t>& GetCommonShaders();

    // Creates and compiles the twelve shaders (all are attempted) and their
    // variant records. On any failure everything is released again and the
    // result is false. A second call after success returns true at once.
    bool InitShaders();
    // Releases every program and the common shaders; shaders held elsewhere
    // live on without a program. InitShaders may run again (new ids).
    void ClearGfx();

    // A copy of the list in creation order.
    std::vector<std::shared_ptr<Shader>> GetShaders() const;
    // Empty, with a warning (none with graphics off), when nothing matches.
    std::shared_ptr<Shader> GetShader(uint64_t id) const;
    // Case-sensitive; empty, with a warning (none with graphics off), when
    // nothing matches.
    std::shared_ptr<Shader> GetShaderByName(const std::string& name) const;
    // The shader named "Lit"/"Unlit", then "Vert" when vertex colours are
    // asked for and the entry has them, then "Color", or "Texture" (and
    // "TintOverride") when the material has a diffuse texture. entry may be
    // empty; an empty material counts as untextured.
    std::shared_ptr<Shader> GetShaderForMeshEntry(const std::shared_ptr<MeshEntry>& entry,
                                                  const std::shared_ptr<Material>& material, bool lit,
                                                  bool vertexColor, bool tintOverride) const;
    // One shader per material, indexed like the list; material i is matched
    // with the mesh's entry i when there is one.
    std::vector<std::shared_ptr<Shader>> GetShadersForMesh(const std::shared_ptr<Mesh>& mesh,
                                                           const std::vector<std::shared_ptr<Material>>& materials,
                                                           bool lit, bool vertexColor, bool tintOverride) const;
    // The stand-in for shader under the pass's Texturing and Lighting
    // switches; shader itself when it has none.
    std::shared_ptr<Shader> GetShaderForRenderFlags(const RenderFlagValues& flags,
                                                    const std::shared_ptr<Shader>& shader) const;

private:
    std::shared_ptr<Shader> FindByNameLocked(const std::string& name) const;
    void ClearLocked();

    bool m_commonShadersInitialized = false;
    bool m_shadersInitialized = false;
    std::atomic<bool> m_graphicsEnabled{true};
    mutable std::mutex m_mutex;  // guards m_shaders and m_shaderVariants
    std::vector<std::shared_ptr<Shader>> m_shaders;  // creation order
    std::vector<uint32_t> m_commonShaders;  // GL shader objects; GL thread only
    std::map<std::shared_ptr<Shader>, ShaderVariants> m_shaderVariants;
};

}  // namespace qv
