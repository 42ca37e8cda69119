// MeshingTracker: the box, the one computation of a client's block states
// and the mesh-info event made from them.
#include <dorvalesensing/trackers/meshingtracker.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <glm/gtc/matrix_transform.hpp>

#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/qvplatformtypes.h>
#include <utils/threadedworkqueue.h>
#include <utils/uuid.h>

#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/scenesensing.h>

#include "channels.pb.h"
#include "meshing2.pb.h"

namespace qv {
namespace {

// Made on the meshing device's thread and read by others.
uint64_t NextMeshingHandle() {
    // fetch_add returns the old value, so the first handle is 1 and two threads cannot get the
    // same one.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

uint64_t TrackerNowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

// States are kept with the block they describe, so a block the cache dropped
// can still be reported removed.
// The types of its fields are its own: a type of this file's anonymous
// namespace would give the registry, which the header names, a field of no
// linkage.
struct MeshingBlockStates::Registry {
    // Block ids in the order of their 16 bytes read as unsigned bytes.
    struct UuidByteOrder {
        // memcmp gives a strict order over the raw bytes, which std::map needs; ids with equal
        // bytes are one key.
        bool operator()(const Uuid& a, const Uuid& b) const {
            return std::memcmp(a.GetBytes(), b.GetBytes(), 16) < 0;
        }
    };

    struct MeshBlockState {
        sd::QVMeshingMeshState state = sd::QVMeshingMeshState_Added;
        // A strong reference: FillMeshInfo reads the pose from it even after the cache has let the
        // block go. Entries are made only from a locked block, so it is not null.
        std::shared_ptr<GeometryCacheBlock> block;
        // The block's change time when the entry was made, or when FillMeshInfo last compared it.
        // A pass over an existing entry leaves it alone.
        int64_t lastChange = 0;
    };

    using ClientStates = std::map<Uuid, MeshBlockState, UuidByteOrder>;

    std::mutex mutex;
    std::map<uint64_t, ClientStates> clients;  // guarded by mutex
};

MeshingBlockStates::MeshingBlockStates() : m_registry(std::make_unique<Registry>()) {}

MeshingBlockStates::~MeshingBlockStates() = default;

void MeshingBlockStates::Forget(uint64_t clientHandle) {
    // Takes the states out of the map and, being declared before the lock, frees them after the
    // unlock, so the last reference to a block is not released under the mutex.
    Registry::ClientStates dropped;
    std::lock_guard lock(m_registry->mutex);
    if (auto found = m_registry->clients.find(clientHandle); found != m_registry->clients.end()) {
        dropped.swap(found->second);
        m_registry->clients.erase(found);
    }
}

void MeshingBlockStates::ForgetAll() {
    std::map<uint64_t, Registry::ClientStates> dropped;
    std::lock_guard lock(m_registry->mutex);
    dropped.swap(m_registry->clients);
}

size_t MeshingBlockStates::GetClientCount() {
    std::lock_guard lock(m_registry->mutex);
    return m_registry->clients.size();
}

// The states are looked up by client handle, not by the tracker's own handle, so a later tracker
// of the same client that shares them goes on from what the earlier one left.
MeshingTracker::MeshingTracker(uint64_t clientHandle, const sd::QVMeshingExtents& extents,
                               ThreadedWorkQueue* workQueue, std::shared_ptr<MeshingBlockStates> states)
    : m_handle(NextMeshingHandle()),
      m_clientHandle(clientHandle),
      m_extents(std::make_unique<const sd::QVMeshingExtents>(extents)),
      m_workQueue(workQueue),
      m_states(std::move(states)) {
    LOG_VERBOSE("Creating a meshing tracker");
    glm::vec3 center(0.0f);
    glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
    glm::vec3 size(0.0f);
    ProtoUtils::ConvertTo(extents.center(), &center);
    ProtoUtils::ConvertTo(extents.rotation(), &rotation);
    ProtoUtils::ConvertTo(extents.extents(), &size);
    SetBox(center, rotation, size);
}

// A job dropped unrun by a stopped queue destroys the last reference with
// busy still set; nothing is left to wait for then.
MeshingTracker::~MeshingTracker() = default;

void MeshingTracker::UpdateTracker(Scene* scene, int64_t /*elapsedMs*/) {
    // Returning early leaves m_updateRequested set, so a request that arrives while a job is
    // running is served by a later call instead of being lost.
    if (scene == nullptr || !m_updateRequested || m_busy.load() || m_workQueue == nullptr) {
        return;
    }
    // Set before the job is submitted: set afterwards, it could overwrite the false stored by a
    // job that had already finished, and no further update would start.
    m_busy.store(true);
    // The job holds this reference, so the tracker lives until the job is done. The scene is held
    // only as a raw pointer and must outlive the job.
    std::shared_ptr<MeshingTracker> self = shared_from_this();
    m_workQueue->SubmitWork([self, scene] {
        self->GenerateMeshInfo(scene);
        self->m_busy.store(false);
    });
    m_updateRequested = false;
}

void MeshingTracker::GenerateMeshInfo(Scene* scene) {
    MeshingBlockStates::Registry& registry = *m_states->m_registry;
    // Held for the whole pass, so FillMeshInfo cannot see states that are only partly worked out.
    std::lock_guard lock(registry.mutex);
    MeshingBlockStates::Registry::ClientStates& states = registry.clients[m_clientHandle];
    // Blocks the previous pass marked Removed go now, so a removal can be reported only between
    // two passes. A block that comes back later starts again as Added.
    std::erase_if(states, [](const auto& entry) { return entry.second.state == sd::QVMeshingMeshState_Removed; });

    std::unordered_set<Uuid> seen;
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(scene);
    // Without a cache nothing is seen, and the last loop marks all the client's remaining blocks
    // Removed.
    if (cache) {
        const OBB box = OBB::FromPose(m_center, m_size, m_rotation);
        for (const VolumeQueryResult& result : QueryBlocksInOBB(cache->GetNonEmptyBlocks(), box)) {
            // The query result holds the block weakly; one that has gone or become empty is not
            // marked seen, and so counts as removed if it was known.
            std::shared_ptr<GeometryCacheBlock> block = result.block.lock();
            if (!block || block->IsEmpty()) {
                continue;
            }
            const Uuid id = block->GetID();
            auto [entry, added] = states.try_emplace(id);
            if (added) {
                entry->second = {sd::QVMeshingMeshState_Added, block, block->GetLastChangeTime()};
            } else {
                // Provisional: FillMeshInfo turns it into Updated if the block's change time
                // differs from lastChange. That is why lastChange is not refreshed here; doing so
                // would hide the change.
                entry->second.state = sd::QVMeshingMeshState_Unchanged;
            }
            seen.insert(id);
        }
    }
    for (auto& [id, state] : states) {
        if (!seen.contains(id)) {
            state.state = sd::QVMeshingMeshState_Removed;
        }
    }
    // Stored at the end of the pass, because a value other than 0 tells FillMeshInfo that there
    // are states to report.
    m_lastUpdateMs.store(TrackerNowMs());
}

uint32_t MeshingTracker::FillMeshInfo(ch::MeshInfoDataEvent& event) {
    event.Clear();
    const uint64_t lastUpdate = m_lastUpdateMs.load();
    // No pass has finished yet: the caller gets 1 and a cleared event.
    if (lastUpdate == 0) {
        return 1;
    }
    MeshingBlockStates::Registry& registry = *m_states->m_registry;
    std::lock_guard lock(registry.mutex);
    // If the client was forgotten since the last pass, this makes an empty entry and the event
    // lists no blocks.
    MeshingBlockStates::Registry::ClientStates& states = registry.clients[m_clientHandle];
    event.set_result_code(0);
    event.mutable_request_handle()->set_handle(m_handle);
    event.set_timestamp(lastUpdate);
    for (auto& [id, state] : states) {
        ch::MeshInfoDataEvent::BlockInfo* info = event.add_blocks();
        ::QVCoordinateFrameUID uid;
        uid.data[0] = id.GetFirstWord();
        uid.data[1] = id.GetSecondWord();
        ProtoUtils::ConvertTo(uid, info->mutable_cfuid());
        GeometryCacheBlock& block = *state.block;
        ProtoUtils::ConvertTo(block.GetWorldPosition(), info->mutable_extents()->mutable_center());
        ProtoUtils::ConvertTo(block.GetWorldRotation(), info->mutable_extents()->mutable_rotation());
        ProtoUtils::ConvertTo(block.GetWorldScale(), info->mutable_extents()->mutable_extents());
        // Read once, so the timestamp sent and the comparison below use the same value even if the
        // block changes meanwhile.
        const int64_t changed = block.GetLastChangeTime();
        info->set_timestamp(static_cast<uint64_t>(changed));
        // Added and Removed are sent as the pass left them; the other two are decided here. With
        // lastChange 100 and a block changed at 250, this call reports Updated and stores 250, and
        // the next call reports Unchanged if the block stays as it is. Reading the event therefore
        // alters the states.
        if (state.state == sd::QVMeshingMeshState_Updated || state.state == sd::QVMeshingMeshState_Unchanged) {
            state.state = changed == state.lastChange ? sd::QVMeshingMeshState_Unchanged
                                                      : sd::QVMeshingMeshState_Updated;
            state.lastChange = changed;
        }
        info->set_state(state.state);
    }
    return 0;
}

}  // namespace qv
