// ResourceManager: the scene's catalogue of meshes, materials and textures.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <utils/uuid.h>

namespace qv {

class Material;
class Mesh;
class MeshEntry;
class Texture;

// One registry per kind, keyed by id, each guarded by its own mutex; no
// operation holds two of them. A registered resource lives at least until it
// is cleared from its registry. Registration never creates a resource.
//
// Threads: any thread may add, find, list and clear. InitGfx, and clearing
// (which destroys resources and so deletes GL objects), belong on the thread
// that owns the GL context. The snapshot-based operations (GetAll*, ForEach*,
// GetMeshEntryByID, InitGfx) hold a lock only while copying, so their
// callbacks may use the manager. A resource's destructor must not call back
// into its own kind's operations (clearing holds that kind's lock).
class ResourceManager {
public:
    ResourceManager();
    ~ResourceManager();
    ResourceManager(const ResourceManager&) = delete;
    ResourceManager& operator=(const ResourceManager&) = delete;

    // Registers the resource under its id and returns it; when that id is
    // registered already, returns the registered one instead (callers go on
    // with the result). Empty in, empty out.
    std::shared_ptr<Mesh> AddMesh(std::shared_ptr<Mesh> mesh);
    std::shared_ptr<Material> AddMaterial(std::shared_ptr<Material> material);
    std::shared_ptr<Texture> AddTexture(std::shared_ptr<Texture> texture);

    std::shared_ptr<Mesh> GetMeshByID(const Uuid& id) const;
    std::shared_ptr<Material> GetMaterialByID(const Uuid& id) const;
    std::shared_ptr<Texture> GetTextureByID(const Uuid& id) const;

    // The first resource with exactly this name (case-sensitive); with
    // duplicates, which one is unspecified.
    std::shared_ptr<Mesh> GetMeshByName(const std::string& name) const;
    std::shared_ptr<Material> GetMaterialByName(const std::string& name) const;
    std::shared_ptr<Texture> GetTextureByName(const std::string& name) const;

    std::vector<std::shared_ptr<Mesh>> GetAllMeshes() const;
    std::vector<std::shared_ptr<Material>> GetAllMaterials() const;
    std::vector<std::shared_ptr<Texture>> GetAllTextures() const;

    // Calls visitor once per resource of a snapshot, without the lock held.
    void ForEachMesh(const std::function<void(const std::shared_ptr<Mesh>&)>& visitor) const;
    void ForEachMaterial(const std::function<void(const std::shared_ptr<Material>&)>& visitor) const;
    void ForEachTexture(const std::function<void(const std::shared_ptr<Texture>&)>& visitor) const;

    // Removes every resource that only the registry holds. With logReferenced
    // the others are reported with their reference counts (warning).
    void ClearMeshes(bool logReferenced);
    void ClearMaterials(bool logReferenced);
    void ClearTextures(bool logReferenced);
    // Meshes, then materials (which drop their textures), then textures: one
    // call frees a whole chain.
    void ClearResources(bool logReferenced);

    // The entry with that id in any registered mesh; empty (and a verbose
    // log line) when none has it.
    std::shared_ptr<MeshEntry> GetMeshEntryByID(uint64_t entryId) const;

    // InitGfx of every mesh, material and texture; true only when all
    // succeeded. A failure does not stop the walk. GL thread.
    bool InitGfx();

private:
    template <typename T>
    using Registry = std::unordered_map<Uuid, std::shared_ptr<T>>;

    template <typename T>
    static std::shared_ptr<T> Add(std::mutex& mutex, Registry<T>& registry, std::shared_ptr<T> resource);
    template <typename T>
    static std::shared_ptr<T> FindByID(std::mutex& mutex, const Registry<T>& registry, const Uuid& id);
    template <typename T>
    static std::shared_ptr<T> FindByName(std::mutex& mutex, const Registry<T>& registry, const std::string& name);
    template <typename T>
    static std::vector<std::shared_ptr<T>> Snapshot(std::mutex& mutex, const Registry<T>& registry);
    template <typename T>
    static void Clear(std::mutex& mutex, Registry<T>& registry, bool logReferenced, const char* function);

    mutable std::mutex m_meshesMutex;
    mutable std::mutex m_materialsMutex;
    mutable std::mutex m_texturesMutex;
    Registry<Mesh> m_meshes;
    Registry<Material> m_materials;
    Registry<Texture> m_textures;
};

}  // namespace qv
