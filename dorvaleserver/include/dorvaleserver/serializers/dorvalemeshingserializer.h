// DorvaleMeshingSerializer: publishes the result of each pending mesh-info
// and mesh request once it is ready.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <meshingsparsedevice/meshingserializer.h>

namespace qv {

class TrackerManager;

// Owned by the meshing device; both polls run on the device's thread, once
// per pending request and update pass. A poll returns 1 (nothing published)
// while the result is not ready; otherwise it publishes one event and
// returns its result code: 0 done, 4 request unknown to its client, 5 no
// such client or tracker. Keeps no state but the tracker manager (its
// scene's, shared) whose trackers and clients it polls.
class DorvaleMeshingSerializer : public sd::MeshingSerializer {
public:
    explicit DorvaleMeshingSerializer(std::shared_ptr<TrackerManager> trackers) : m_trackers(std::move(trackers)) {}

    // Publishes the tracker's blocks once computed, then removes the tracker
    // (its volume gizmo goes back to the pool).
    int PollForMeshInfo(uint64_t clientHandle, uint64_t trackerHandle) override;
    // Publishes the request's mesh blocks once generated, then releases the
    // request in its client.
    int PollForMesh(uint64_t clientHandle, uint64_t requestId) override;

private:
    const std::shared_ptr<TrackerManager> m_trackers;
};

}  // namespace qv
