// Mesh: a resource grouping the mesh entries of one model or shape, drawn
// with one shader and one material per material slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/resource.h>

struct aiScene;

namespace qv {

struct MeshRenderParams;

// The model file a mesh was built from, as it was imported: its identity
// (ModelImportPool::FileKey), its root node's name and the name of each of
// its material slots, so that a later load of the same unchanged file
// builds its node from what is registered without importing it again.
struct MeshSource {
    std::string fileKey;  // empty: not from a model file
    std::string rootName;
    std::vector<std::string> materialNames;
};

// Meshes are built on loader threads and drawn on the GL thread; other
// threads (look-ups by entry id, shader choice, the console) read the entry
// list meanwhile. The list is copy-on-write: readers take the current
// snapshot and never see it change, and the draw drops entries marked for
// removal by publishing a new list, so a reader on another thread is never
// left walking an erased element. The box is guarded with the list.
class Mesh : public Resource {
public:
    using EntryList = std::vector<std::shared_ptr<MeshEntry>>;

    explicit Mesh(const std::string& name);
    Mesh(const std::string& name, const EntryList& entries);
    // One entry per mesh of the scene, in the scene's order, each filled from
    // that mesh (keeping its material index) and given semanticFlags.
    Mesh(const std::string& name, const aiScene* scene, int32_t semanticFlags);
    ~Mesh() override;

    // Appends the non-empty entries and grows the box by each; the box starts
    // over with the first entry. The graphics are made again at the next draw.
    void AddMeshEntries(const EntryList& entries);
    void SetMeshEntries(const EntryList& entries);
    std::shared_ptr<MeshEntry> GetMeshEntryByID(uint64_t id) const;

    // Initialises every entry's graphics; false (and tried again at the next
    // draw) while one fails. GL thread.
    bool InitGfx() override;
    // Draws every entry with the shader and material of its slot; false when
    // any part failed (logged), while the other entries are still drawn.
    // GL thread.
    virtual bool Render(MeshRenderParams& params);

    // The entries as they are now; a later change publishes a new list.
    EntryList GetMeshEntries() const { return *LoadEntries(); }
    // The same list without a copy: the snapshot, which never changes and
    // keeps its entries alive while held. Never null.
    std::shared_ptr<const EntryList> GetMeshEntryList() const { return LoadEntries(); }
    size_t GetMeshEntryCount() const { return LoadEntries()->size(); }
    AABB GetAABB() const;
    int32_t GetSemanticFlags() const { return m_semanticFlags; }
    Uuid GetMediaID() const;
    void SetMediaID(const Uuid& id);
    MeshSource GetSource() const;
    void SetSource(MeshSource source);
    bool IsGfxInitialized() const { return m_gfxInitialized.load(); }

private:
    using EntryListPtr = std::shared_ptr<const EntryList>;

    EntryListPtr LoadEntries() const;
    // Publishes the list without the entries marked for removal; the list to
    // draw.
    EntryListPtr DropRemovedEntries();

    std::atomic<bool> m_gfxInitialized{false};
    int32_t m_semanticFlags = 0;
    mutable std::mutex m_mutex;  // guards the five members below
    EntryListPtr m_entries;
    // Counts additions, so that an initialisation that raced with one does
    // not mark the newer entries as initialised.
    uint64_t m_additions = 0;
    AABB m_aabb;
    Uuid m_mediaId;
    MeshSource m_source;
};

}  // namespace qv
