// DorvaleMeshingSerializer: publishes the result of each pending mesh-info
// and mesh request once it is ready.
#pragma once

#include <cstdint>

#include <meshingsparsedevice/meshingserializer.h>

namespace qv {

// Owned by the meshing device; both polls run on the device's thread, once
// per pending request and update pass. A poll returns 1 (nothing published)
// while the result is not ready; otherwise it publishes one event and
// returns its result code: 0 done, 4 request unknown to its client, 5 no
// such client or tracker. Keeps no state.
class DorvaleMeshingSerializer : public sd::MeshingSerializer {
public:
    // Publishes the tracker's blocks once computed, then removes the tracker
    // (its volume gizmo goes back to the pool).
    int PollForMeshInfo(uint64_t clientHandle, uint64_t trackerHandle) override;
    // Publishes the request's mesh blocks once generated, then releases the
    // request in its client.
    int PollForMesh(uint64_t clientHandle, uint64_t requestId) override;
};

}  // namespace qv
