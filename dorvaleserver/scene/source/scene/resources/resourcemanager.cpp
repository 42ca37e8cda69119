// ResourceManager: registries of meshes, materials and textures.
#include <dorvalescene/resources/resourcemanager.h>

#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/texture.h>
#include <logging/logger.h>

namespace qv {

// Keeps meshes, materials and textures in three registries keyed by resource ID, each guarded by
// its own mutex. The public methods pick a registry and its mutex and pass them to shared
// templates, which take the lock. Visitors and InitGfx run over snapshots with no lock held, so
// they can call back into the manager. Clearing drops only the resources that nothing else holds.
ResourceManager::ResourceManager() = default;

ResourceManager::~ResourceManager() = default;

// An ID that is already registered keeps its first resource, and that one is returned, so callers
// should go on with the result rather than their argument. Names are not checked, so two resources
// may share one. Null is returned as null and not stored.
template <typename T>
std::shared_ptr<T> ResourceManager::Add(std::mutex& mutex, Registry<T>& registry, std::shared_ptr<T> resource) {
    if (!resource) {
        return nullptr;
    }
    std::lock_guard lock(mutex);
    auto [entry, inserted] = registry.emplace(resource->GetID(), resource);
    return entry->second;
}

template <typename T>
std::shared_ptr<T> ResourceManager::FindByID(std::mutex& mutex, const Registry<T>& registry, const Uuid& id) {
    std::lock_guard lock(mutex);
    auto found = registry.find(id);
    return found != registry.end() ? found->second : nullptr;
}

// A linear scan, as the registry is keyed by ID. If several resources share the name, the first in
// the registry's iteration order is returned.
template <typename T>
std::shared_ptr<T> ResourceManager::FindByName(std::mutex& mutex, const Registry<T>& registry,
                                               const std::string& name) {
    std::lock_guard lock(mutex);
    for (const auto& [id, resource] : registry) {
        if (resource->GetName() == name) {
            return resource;
        }
    }
    return nullptr;
}

// The copied pointers own their resources, so these outlive the lock. While a snapshot exists its
// resources count at least two references, and Clear leaves them in place.
template <typename T>
std::vector<std::shared_ptr<T>> ResourceManager::Snapshot(std::mutex& mutex, const Registry<T>& registry) {
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<T>> resources;
    resources.reserve(registry.size());
    for (const auto& [id, resource] : registry) {
        resources.push_back(resource);
    }
    return resources;
}

template <typename T>
void ResourceManager::Clear(std::mutex& mutex, Registry<T>& registry, bool logReferenced, const char* function) {
    // Held through the erasing below, so a resource's destructor must not call back into the same
    // registry: the mutex is not recursive.
    std::lock_guard lock(mutex);
    // IDs are gathered first because erasing inside the range-for would invalidate the iterator it
    // stands on.
    std::vector<Uuid> unreferenced;
    // Bound by reference: copying the pointer would raise each count to at least 2, and nothing
    // would ever be dropped.
    for (const auto& [id, resource] : registry) {
        // The registry's own reference is the only one.
        const long useCount = resource.use_count();
        if (useCount < 2) {
            if (Logger::Get().GetVerbosity() >= kLogVerbose) {
                Log(false, "", __FILE__, __LINE__, function, kLogVerbose, "Deleting resource : %s",
                    resource->GetName().c_str());
            }
            unreferenced.push_back(id);
        } else if (logReferenced && Logger::Get().GetVerbosity() >= kLogWarning) {
            Log(false, "", __FILE__, __LINE__, function, kLogWarning, "Reference count for resource %s: %ld",
                resource->GetName().c_str(), useCount);
        }
    }
    // Erasing drops the last reference: the resource and its GL objects go.
    for (const Uuid& id : unreferenced) {
        registry.erase(id);
    }
}

std::shared_ptr<Mesh> ResourceManager::AddMesh(std::shared_ptr<Mesh> mesh) {
    return Add(m_meshesMutex, m_meshes, std::move(mesh));
}

std::shared_ptr<Material> ResourceManager::AddMaterial(std::shared_ptr<Material> material) {
    return Add(m_materialsMutex, m_materials, std::move(material));
}

std::shared_ptr<Texture> ResourceManager::AddTexture(std::shared_ptr<Texture> texture) {
    return Add(m_texturesMutex, m_textures, std::move(texture));
}

std::shared_ptr<Mesh> ResourceManager::GetMeshByID(const Uuid& id) const {
    return FindByID(m_meshesMutex, m_meshes, id);
}

std::shared_ptr<Material> ResourceManager::GetMaterialByID(const Uuid& id) const {
    return FindByID(m_materialsMutex, m_materials, id);
}

std::shared_ptr<Texture> ResourceManager::GetTextureByID(const Uuid& id) const {
    return FindByID(m_texturesMutex, m_textures, id);
}

std::shared_ptr<Mesh> ResourceManager::GetMeshByName(const std::string& name) const {
    return FindByName(m_meshesMutex, m_meshes, name);
}

std::shared_ptr<Material> ResourceManager::GetMaterialByName(const std::string& name) const {
    return FindByName(m_materialsMutex, m_materials, name);
}

std::shared_ptr<Texture> ResourceManager::GetTextureByName(const std::string& name) const {
    return FindByName(m_texturesMutex, m_textures, name);
}

std::vector<std::shared_ptr<Mesh>> ResourceManager::GetAllMeshes() const {
    return Snapshot(m_meshesMutex, m_meshes);
}

std::vector<std::shared_ptr<Material>> ResourceManager::GetAllMaterials() const {
    return Snapshot(m_materialsMutex, m_materials);
}

std::vector<std::shared_ptr<Texture>> ResourceManager::GetAllTextures() const {
    return Snapshot(m_texturesMutex, m_textures);
}

// The visitor sees the meshes registered when the call began; those it adds are not visited in
// this pass.
void ResourceManager::ForEachMesh(const std::function<void(const std::shared_ptr<Mesh>&)>& visitor) const {
    for (const auto& mesh : GetAllMeshes()) {
        visitor(mesh);
    }
}

void ResourceManager::ForEachMaterial(const std::function<void(const std::shared_ptr<Material>&)>& visitor) const {
    for (const auto& material : GetAllMaterials()) {
        visitor(material);
    }
}

void ResourceManager::ForEachTexture(const std::function<void(const std::shared_ptr<Texture>&)>& visitor) const {
    for (const auto& texture : GetAllTextures()) {
        visitor(texture);
    }
}

// The method name is passed along so that log lines name this call and not the shared template.
void ResourceManager::ClearMeshes(bool logReferenced) {
    Clear(m_meshesMutex, m_meshes, logReferenced, "ResourceManager::ClearMeshes");
}

void ResourceManager::ClearMaterials(bool logReferenced) {
    Clear(m_materialsMutex, m_materials, logReferenced, "ResourceManager::ClearMaterials");
}

void ResourceManager::ClearTextures(bool logReferenced) {
    Clear(m_texturesMutex, m_textures, logReferenced, "ResourceManager::ClearTextures");
}

// Each registry is counted after the previous one is cleared. A material held only by a dropped
// mesh, or a texture held only by a dropped material, therefore goes in the same call.
void ResourceManager::ClearResources(bool logReferenced) {
    ClearMeshes(logReferenced);
    ClearMaterials(logReferenced);
    ClearTextures(logReferenced);
}

// Asks the meshes one by one and stops at the first that knows the entry; a miss is logged at
// verbose level and gives null.
std::shared_ptr<MeshEntry> ResourceManager::GetMeshEntryByID(uint64_t entryId) const {
    for (const auto& mesh : GetAllMeshes()) {
        if (auto entry = mesh->GetMeshEntryByID(entryId)) {
            return entry;
        }
    }
    LOG_VERBOSE("Did not find mesh entry %llu", static_cast<unsigned long long>(entryId));
    return nullptr;
}

bool ResourceManager::InitGfx() {
    bool ok = true;
    for (const auto& mesh : GetAllMeshes()) {
        // The call stands before ok, so the short circuit cannot skip it: after one failure the
        // remaining resources are still initialised, and the result stays false. With nothing
        // registered the result is true.
        ok = mesh->InitGfx() && ok;
    }
    for (const auto& material : GetAllMaterials()) {
        ok = material->InitGfx() && ok;
    }
    for (const auto& texture : GetAllTextures()) {
        ok = texture->InitGfx() && ok;
    }
    return ok;
}

}  // namespace qv
