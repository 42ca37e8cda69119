// MeshNode: the mesh, materials and shaders of the node.
#include <dorvaleserver/scene/nodes/meshnode.h>

#include <utility>

#include <dorvaleserver/scene/shaders/shadermanager.h>

namespace qv {

// Holds a mesh with its materials and shaders, which the setters and getters guard with one mutex.
// The getters return copies, so a caller's list is not changed by a later set. ConfigureShaders
// derives the shaders from the other two and the node's render settings.
MeshNode::MeshNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::MeshNode);
}

MeshNode::MeshNode(Scene* scene, const std::string& name, std::shared_ptr<Mesh> mesh,
                   std::vector<std::shared_ptr<Material>> materials, std::vector<std::shared_ptr<Shader>> shaders,
                   const Uuid& id)
    : MeshNode(scene, name, id) {
    m_mesh = std::move(mesh);
    m_materials = std::move(materials);
    m_shaders = std::move(shaders);
}

MeshNode::~MeshNode() = default;

void MeshNode::SetMesh(std::shared_ptr<Mesh> mesh) {
    std::lock_guard lock(m_resourcesMutex);
    m_mesh = std::move(mesh);
}

std::shared_ptr<Mesh> MeshNode::GetMesh() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_mesh;
}

void MeshNode::SetMaterials(std::vector<std::shared_ptr<Material>> materials) {
    std::lock_guard lock(m_resourcesMutex);
    m_materials = std::move(materials);
}

std::vector<std::shared_ptr<Material>> MeshNode::GetMaterials() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_materials;
}

void MeshNode::SetShaders(std::vector<std::shared_ptr<Shader>> shaders) {
    std::lock_guard lock(m_resourcesMutex);
    m_shaders = std::move(shaders);
}

std::vector<std::shared_ptr<Shader>> MeshNode::GetShaders() const {
    std::lock_guard lock(m_resourcesMutex);
    return m_shaders;
}

void MeshNode::ConfigureShaders() {
    // The result reflects the mesh, materials and settings at this moment. SetMesh and
    // SetMaterials do not recompute it, so call this again after changing them. Each getter
    // releases the mutex before returning, so it is not held while the shader manager works.
    std::vector<std::shared_ptr<Shader>> shaders = ShaderManager::GetInstance().GetShadersForMesh(
        GetMesh(), GetMaterials(), GetUseLighting(), GetUseVertexColors(), GetUseTintOverride());
    SetShaders(std::move(shaders));
}

}  // namespace qv
