// GeometryCacheBlock: one cell of the observed-geometry cache's grid, with
// the records of the room geometry captured inside it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <glm/vec3.hpp>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalesensing/nodes/geometrycachedata.h>
#include <utils/guardedptr.h>

namespace qv {

// The three components formatted with std::to_string and joined by ", ".
std::string Vec3ToString(const glm::vec3& value);

// Node type 14, never selectable or scalable, never in a scene graph (the
// cache owns every block), so its world transform is its local one: centred
// on key x block size, scaled to the block size.
//
// Records. GetData returns the current list, which is never changed once
// published: every change builds a new list and swaps the pointer, so readers
// on any thread (meshing, planes, raycasts, the renderers, session saving)
// walk the list they got without locking and never wait for a capture.
// Records in a published list never change either.
//
// Threads. CaptureGeometry runs on the cache's worker pool (one job per block
// at a time), RemoveObject on the cache's update thread, AddFacesToCache on
// the session loader's thread; m_mutex serialises them. Under it a pass takes
// only room nodes' own locks (reading transforms and boxes) and the cache
// data renderer's removal lock. The cache never calls into a block while it
// holds its own mutex. Render runs on the main thread. The flags and the
// change time are atomic.
class GeometryCacheBlock : public NodeBase {
public:
    using RecordList = std::vector<GeometryCacheData>;
    using RecordListPtr = std::shared_ptr<const RecordList>;

    // Named "GeometryCacheBlock(" + Vec3ToString(key); dirty, empty.
    GeometryCacheBlock(Scene* scene, float blockSize, const glm::vec3& key);
    ~GeometryCacheBlock() override;

    // The block's grid index; fixed.
    const glm::vec3& GetKey() const { return m_key; }
    // The block's cube as an oriented box (axis aligned); fixed.
    const OBB& GetBlockBox() const { return m_box; }
    // Milliseconds since 1970 of the last change of the records; 0 before
    // the first. Meshing compares it with what it last reported.
    int64_t GetLastChangeTime() const { return m_lastChangeTimeMs.load(); }

    // The current records; never null. No lock: any thread.
    RecordListPtr GetData() const { return m_records.Load(); }
    // A new list of copies of the current records (sharing their face sets).
    std::shared_ptr<RecordList> CopyData() const;
    bool IsEmpty() const { return GetData()->empty(); }
    // The node's own dirty flag, or any record incomplete. Only dirty blocks
    // are captured.
    bool IsDirty() override;
    // Also raises the features-dirty flag.
    void MarkDirty() override;
    // Whether the records changed since plane finding last rebuilt the
    // block's features; Exchange sets the flag and returns what it was.
    bool AreFeaturesDirty() const { return m_featuresDirty.load(); }
    bool ExchangeFeaturesDirty(bool value) { return m_featuresDirty.exchange(value); }

    // Plane finding. The block's coplanar features, largest outer plane
    // first: rebuilt from the records when they changed since the last build
    // (or while the block was never captured), else the list of the last
    // build, the same pointer. Never null. Any thread: one rebuild runs at a
    // time (m_featuresMutex; a second caller waits for it and gets its
    // list); the list and its features are published const and never change
    // afterwards. Readers (the coplanar renderer's worker, planes queries)
    // share them without further locking; to merge, they take copies
    // (CoPlanarFeature's copy constructor) and merge into those.
    std::shared_ptr<const CoPlanarFeatureList> GetCoPlanarFeatures();
    void UpdateCoPlanarFeatures();

    // The wire box in the clean, dirty or empty colour when the cache's
    // switches ask for it; always true. Main thread.
    bool Render(const RenderContext& context) override;
    // The own box is the block's cube.
    void RecalculateAABB() override;

    // One capture pass over the room nodes that overlap the block, as the
    // view's capture mode says. Worker-pool thread.
    void CaptureGeometry(const CaptureView& view);
    // Drops every record of node, also of one that is gone already (none for
    // an empty node); with force, or when any was dropped, marks the block
    // for another pass that counts as a change.
    void RemoveObject(const std::weak_ptr<NodeBase>& node, bool force);
    // Merges faces of one mesh entry (by its index in node's mesh) into the
    // block, as a session file lists them. Faces the entry does not have are
    // left out with a warning. False, logged, when node is not a mesh node,
    // has no mesh or no entry of that index; nothing changes then.
    bool AddFacesToCache(const std::shared_ptr<NodeBase>& node, uint32_t meshEntryIndex,
                         const std::unordered_set<uint32_t>& faces);
    // Appends to list one complete record per mesh entry of node, replacing
    // its incomplete ones; true when any was added. False when node is gone,
    // is no mesh node or has no mesh.
    static bool AddWholeMeshes(const std::weak_ptr<NodeBase>& node, RecordList& list);

private:
    // Grows feature from seed over the edges the record's faces share;
    // visited takes every face the feature accepted.
    static void GrowFeature(const GeometryCacheData& record, std::unordered_set<uint32_t>& visited,
                            const std::unordered_set<uint32_t>& faces, CoPlanarFeature& feature, uint32_t seed);

    // Under m_mutex.
    void PublishLocked(std::shared_ptr<const RecordList> records);
    void StampChangeLocked();

    const glm::vec3 m_key;
    const OBB m_box;
    std::atomic<int64_t> m_lastChangeTimeMs{0};
    std::atomic<bool> m_featuresDirty{true};
    std::atomic<bool> m_forceChanged{false};
    std::mutex m_mutex;  // serialises every change of m_records
    GuardedPtr<RecordListPtr> m_records;
    std::mutex m_featuresMutex;  // one feature rebuild at a time
    GuardedPtr<std::shared_ptr<const CoPlanarFeatureList>> m_features;
};

// The blocks whose combined box overlaps box, in list order, whatever their
// enabled state. Any thread.
std::vector<VolumeQueryResult> QueryBlocksInOBB(const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks,
                                                const OBB& box);
// The cached faces inside box, one NodeOverlap per block that has any (its
// node member names the block). Any thread.
std::vector<NodeOverlap> QueryBlockFacesInOBB(const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks,
                                              const OBB& box);

}  // namespace qv
