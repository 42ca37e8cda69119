// Mesh: a resource grouping the mesh entries of one model or shape.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <dorvaleserver/scene/core/aabb.h>
#include <dorvaleserver/scene/resources/meshentry.h>
#include <dorvaleserver/scene/resources/resource.h>

struct aiScene;

namespace qv {

// Meshes are built on loader threads and drawn on the GL thread. The entry
// list is changed by AddMeshEntries and SetMeshEntries, which must not run
// while the same mesh is drawn or initialised.
class Mesh : public Resource {
public:
    explicit Mesh(const std::string& name);
    Mesh(const std::string& name, const std::vector<std::shared_ptr<MeshEntry>>& entries);
    // One entry per mesh of the scene, in the scene's order, each filled from
    // that mesh and given semanticFlags.
    Mesh(const std::string& name, const aiScene* scene, int32_t semanticFlags);
    ~Mesh() override;

    // Appends the non-empty entries and grows the box by each; the box starts
    // over with the first entry.
    void AddMeshEntries(const std::vector<std::shared_ptr<MeshEntry>>& entries);
    void SetMeshEntries(const std::vector<std::shared_ptr<MeshEntry>>& entries);
    std::shared_ptr<MeshEntry> GetMeshEntryByID(uint64_t id) const;

    // Initialises every entry's graphics; false (and tried again later) while
    // one fails. GL thread.
    bool InitGfx() override;

    const std::vector<std::shared_ptr<MeshEntry>>& GetMeshEntries() const { return m_entries; }
    const AABB& GetAABB() const { return m_aabb; }
    int32_t GetSemanticFlags() const { return m_semanticFlags; }
    const Uuid& GetMediaID() const { return m_mediaId; }
    void SetMediaID(const Uuid& id) { m_mediaId = id; }
    bool IsGfxInitialized() const { return m_gfxInitialized.load(); }

private:
    std::atomic<bool> m_gfxInitialized{false};
    int32_t m_semanticFlags = 0;
    std::vector<std::shared_ptr<MeshEntry>> m_entries;
    AABB m_aabb;
    Uuid m_mediaId;
};

}  // namespace qv
