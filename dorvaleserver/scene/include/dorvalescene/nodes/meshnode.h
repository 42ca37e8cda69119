// MeshNode: the scene node that draws a mesh with one material and one shader
// per material slot, and loads both from model files.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dorvalescene/core/nodebase.h>

namespace qv {

class Material;
class Mesh;
class Shader;

// Node type 1. The room's models, objects made from primitives and the
// visible parts of gizmos are mesh nodes.
//
// Threads: the mesh and the lists are set while the node is built (loader
// threads) and by commands, and read by the draw on the main thread; a mutex
// guards them and the getters return copies. LoadMeshFromFile may run on any
// thread and makes no GL call; a load into a node that is being drawn
// replaces its mesh and materials between two draws. hovered and dragged are
// set by the selection manager on the main thread.
class MeshNode : public NodeBase {
public:
    // A nil id is replaced by a fresh one.
    MeshNode(Scene* scene, const std::string& name, const Uuid& id);
    MeshNode(Scene* scene, const std::string& name, std::shared_ptr<Mesh> mesh,
             std::vector<std::shared_ptr<Material>> materials, std::vector<std::shared_ptr<Shader>> shaders,
             const Uuid& id);
    ~MeshNode() override;

    // Reads the model file through the model importer (in a helper process
    // of the scene's ModelImportPool, under its InputLimits) into the mesh
    // and the materials, shared through the scene's resource manager: the
    // same file, unchanged, whose mesh and materials are registered already
    // is not imported again. The mesh under
    // the file's absolute path, each material under that path, "_mat_" and
    // its name (with a number appended when uniqueMaterialNames asks for a
    // fresh one). With registerMedia the file goes into the scene's media
    // record under rootMediaId; the mesh keeps its media id. The node takes
    // the model's root name. The shaders are left as they are (the caller
    // runs ConfigureShaders). False, logged with the file and the reason, for
    // an empty path or a file the importer cannot read or that ends its
    // process; the node then keeps what it had. Blocks the calling thread
    // for the import (at most the scene's "ModelImportTimeoutMs", and what
    // is left of its load's "ModelImportLoadTimeoutMs"). Given outError, a
    // failure's line (the file and the reason) goes there instead of the
    // log, for a caller that reports it once itself.
    bool LoadMeshFromFile(const std::string& path, bool registerMedia, const Uuid& rootMediaId,
                          bool uniqueMaterialNames, int32_t semanticFlags, std::string* outError = nullptr);
    // Queues the imports of the model files at paths ahead for the calling
    // thread's load (ModelImportPool::Prefetch), so that they run in
    // parallel while the load builds; files whose mesh scene holds from the
    // same unchanged file are left out. Any thread.
    static void PrefetchModels(Scene& scene, const std::vector<std::string>& paths);

    // Marks the node dirty, as LoadMeshFromFile does: its boxes (and the
    // picking hierarchy) follow the new mesh.
    void SetMesh(std::shared_ptr<Mesh> mesh);
    std::shared_ptr<Mesh> GetMesh() const;
    void SetMaterials(std::vector<std::shared_ptr<Material>> materials);
    std::vector<std::shared_ptr<Material>> GetMaterials() const;
    void SetShaders(std::vector<std::shared_ptr<Shader>> shaders);
    std::vector<std::shared_ptr<Shader>> GetShaders() const;
    // Replaces the shader of one slot; an index past the slots is refused.
    bool SetShader(uint32_t index, std::shared_ptr<Shader> shader);
    // Puts shader into every existing slot.
    bool SetShader(std::shared_ptr<Shader> shader);

    // The lists drawn while the pointer hovers over the node or drags it; an
    // empty list means the normal materials.
    void SetHoverMaterials(std::vector<std::shared_ptr<Material>> materials);
    std::vector<std::shared_ptr<Material>> GetHoverMaterials() const;
    void SetDragMaterials(std::vector<std::shared_ptr<Material>> materials);
    std::vector<std::shared_ptr<Material>> GetDragMaterials() const;
    // The one material once per slot of the current materials.
    void SetHoverMaterial(std::shared_ptr<Material> material);
    void SetDragMaterial(std::shared_ptr<Material> material);

    bool IsHovered() const { return m_hovered.load(); }
    void SetHovered(bool hovered) { m_hovered.store(hovered); }
    bool IsDragged() const { return m_dragged.load(); }
    void SetDragged(bool dragged) { m_dragged.store(dragged); }
    // Whether the simulated sensors see the node's geometry as room geometry.
    bool IsPartOfObservedGeometry() const { return m_partOfObservedGeometry.load(); }
    void SetPartOfObservedGeometry(bool value) { m_partOfObservedGeometry.store(value); }

    // Chooses one shader per material from the shader manager by the node's
    // lighting, vertex-colour and tint-override switches. Any thread.
    virtual void ConfigureShaders();

    // Draws the mesh with the drag, hover or normal materials; true without
    // a mesh. Main thread.
    bool Render(const RenderContext& context) override;
    // The node's own box is the mesh's box carried into world space.
    void RecalculateAABB() override;

private:
    mutable std::mutex m_resourcesMutex;  // guards the five members below
    std::shared_ptr<Mesh> m_mesh;
    std::vector<std::shared_ptr<Shader>> m_shaders;      // by material slot
    std::vector<std::shared_ptr<Material>> m_materials;  // by material slot
    std::vector<std::shared_ptr<Material>> m_hoverMaterials;
    std::vector<std::shared_ptr<Material>> m_dragMaterials;
    std::atomic<bool> m_hovered{false};
    std::atomic<bool> m_dragged{false};
    std::atomic<bool> m_partOfObservedGeometry{true};
};

}  // namespace qv
