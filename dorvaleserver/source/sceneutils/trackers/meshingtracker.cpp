// MeshingTracker: the request it stands for and the handles it is found by.
#include <dorvaleserver/sceneutils/trackers/meshingtracker.h>

#include <atomic>

#include "meshing2.pb.h"

namespace qv {
namespace {

// Made on the meshing device's thread and read by others.
uint64_t NextMeshingHandle() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace

MeshingTracker::MeshingTracker(uint64_t clientHandle, const sd::QVMeshingExtents& extents,
                               ThreadedWorkQueue* workQueue)
    : m_handle(NextMeshingHandle()),
      m_clientHandle(clientHandle),
      m_extents(std::make_unique<const sd::QVMeshingExtents>(extents)),
      m_workQueue(workQueue) {}

MeshingTracker::~MeshingTracker() = default;

}  // namespace qv
