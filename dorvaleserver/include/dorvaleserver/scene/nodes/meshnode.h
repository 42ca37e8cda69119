// MeshNode: the scene node that draws a mesh with one material and one shader
// per material slot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <dorvaleserver/scene/core/nodebase.h>

namespace qv {

class Material;
class Mesh;
class Shader;

// Node type 1. So far the mesh, its materials and shaders and the choice of
// shaders; loading from model files, drawing and the mesh's bounds come with
// the meshes.
//
// Threads: the lists are set while the node is built (loader threads) and by
// commands; the getters return copies.
class MeshNode : public NodeBase {
public:
    // A nil id is replaced by a fresh one.
    MeshNode(Scene* scene, const std::string& name, const Uuid& id);
    MeshNode(Scene* scene, const std::string& name, std::shared_ptr<Mesh> mesh,
             std::vector<std::shared_ptr<Material>> materials, std::vector<std::shared_ptr<Shader>> shaders,
             const Uuid& id);
    ~MeshNode() override;

    void SetMesh(std::shared_ptr<Mesh> mesh);
    std::shared_ptr<Mesh> GetMesh() const;
    void SetMaterials(std::vector<std::shared_ptr<Material>> materials);
    std::vector<std::shared_ptr<Material>> GetMaterials() const;
    void SetShaders(std::vector<std::shared_ptr<Shader>> shaders);
    std::vector<std::shared_ptr<Shader>> GetShaders() const;

    // Chooses one shader per material from the shader manager by the node's
    // lighting, vertex-colour and tint-override switches. Any thread.
    virtual void ConfigureShaders();

private:
    mutable std::mutex m_resourcesMutex;  // guards the three members below
    std::shared_ptr<Mesh> m_mesh;
    std::vector<std::shared_ptr<Shader>> m_shaders;      // by material slot
    std::vector<std::shared_ptr<Material>> m_materials;  // by material slot
};

}  // namespace qv
