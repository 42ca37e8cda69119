// MeshingTracker: one mesh-info request of a meshing client, kept until its
// blocks have been collected.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

namespace sd {
class QVMeshingExtents;
}

class ThreadedWorkQueue;

// Made and owned by the TrackerManager and found again by its handle or by
// its client's handle. Its fields never change after construction, so any
// thread may read them. The block collection it submits to the work queue
// comes with the meshing device.
class MeshingTracker {
public:
    // workQueue is the manager's meshing queue (not owned).
    MeshingTracker(uint64_t clientHandle, const sd::QVMeshingExtents& extents, ThreadedWorkQueue* workQueue);
    ~MeshingTracker();
    MeshingTracker(const MeshingTracker&) = delete;
    MeshingTracker& operator=(const MeshingTracker&) = delete;

    // From a process-wide counter starting at 1.
    uint64_t GetHandle() const { return m_handle; }
    uint64_t GetClientHandle() const { return m_clientHandle; }
    const sd::QVMeshingExtents& GetExtents() const { return *m_extents; }
    ThreadedWorkQueue* GetWorkQueue() const { return m_workQueue; }

private:
    const uint64_t m_handle;
    const uint64_t m_clientHandle;
    const std::unique_ptr<const sd::QVMeshingExtents> m_extents;
    ThreadedWorkQueue* const m_workQueue;  // not owned
};

}  // namespace qv
