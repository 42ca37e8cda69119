// MeshingTracker: one mesh-info request of a meshing client: the blocks of
// the observed-geometry cache inside a box and what became of each since the
// client was last told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalesensing/trackers/queryboxtransform.h>

namespace qv {

namespace sd {
class QVMeshingExtents;
}
namespace ch {
class MeshInfoDataEvent;
}

class Scene;
class ThreadedWorkQueue;

// What each meshing client was told about each block (added, updated,
// removed, unchanged) and the block's change time then, keyed by client
// handle, then by block id. One per tracker manager, shared by its meshing
// trackers. Any thread; its mutex is taken before the cache's snapshot and
// before the tracker manager's mutex.
class MeshingBlockStates {
public:
    MeshingBlockStates();
    ~MeshingBlockStates();
    MeshingBlockStates(const MeshingBlockStates&) = delete;
    MeshingBlockStates& operator=(const MeshingBlockStates&) = delete;

    // Forgets what that client (or every client) was told.
    void Forget(uint64_t clientHandle);
    void ForgetAll();
    // How many clients have block states.
    size_t GetClientCount();

private:
    friend class MeshingTracker;
    struct Registry;
    const std::unique_ptr<Registry> m_registry;
};

// Made and owned by the TrackerManager (one per request) and found again by
// its handle. It is the ITransform its MeshingVolume gizmo follows: the box
// matrix, translate(centre) x rotation x scale(extents); the box never moves
// (every setter does nothing).
//
// The block states belong to the client, not to the tracker: they live in
// the manager's MeshingBlockStates. A block reported removed is forgotten by
// the client's next computation.
//
// Threads: construction and FillMeshInfo on the meshing device's thread;
// UpdateTracker on the main thread (the volume's frame update); the
// computation on the work queue (the manager's meshing queue). The box is
// fixed at construction; last update and busy are atomic.
class MeshingTracker : public QueryBoxTransform, public std::enable_shared_from_this<MeshingTracker> {
public:

    // workQueue is where the computation runs (not owned; may be null, then
    // nothing is ever computed); states is where the client's block states
    // are kept (never null).
    MeshingTracker(uint64_t clientHandle, const sd::QVMeshingExtents& extents, ThreadedWorkQueue* workQueue,
                   std::shared_ptr<MeshingBlockStates> states);
    ~MeshingTracker() override;
    MeshingTracker(const MeshingTracker&) = delete;
    MeshingTracker& operator=(const MeshingTracker&) = delete;

    // From a process-wide counter starting at 1.
    uint64_t GetHandle() const { return m_handle; }
    uint64_t GetClientHandle() const { return m_clientHandle; }
    // The request's box as it came.
    const sd::QVMeshingExtents& GetExtents() const { return *m_extents; }
    ThreadedWorkQueue* GetWorkQueue() const { return m_workQueue; }
    // Milliseconds since 1970 of the computation; 0 before it.
    uint64_t GetLastUpdate() const { return m_lastUpdateMs.load(); }
    bool IsBusy() const { return m_busy.load(); }

    // Queues the one computation on the first call (later calls do nothing);
    // the job keeps the tracker alive. Main thread. scene must outlive the
    // job (the scene's cache is read through it).
    void UpdateTracker(Scene* scene, int64_t elapsedMs);
    // The computation itself: the client's block states for this box.
    void GenerateMeshInfo(Scene* scene);
    // 1 with the event cleared while nothing was computed; else 0 with the
    // event filled (result 0, the handle, the time, one entry per block the
    // client knows, in block-id order). Device thread.
    uint32_t FillMeshInfo(ch::MeshInfoDataEvent& event);

private:
    const uint64_t m_handle;
    const uint64_t m_clientHandle;
    const std::unique_ptr<const sd::QVMeshingExtents> m_extents;
    ThreadedWorkQueue* const m_workQueue;  // not owned
    const std::shared_ptr<MeshingBlockStates> m_states;
    std::atomic<uint64_t> m_lastUpdateMs{0};
    // Main thread.
    bool m_updateRequested = true;
    std::atomic<bool> m_busy{false};
};

}  // namespace qv
