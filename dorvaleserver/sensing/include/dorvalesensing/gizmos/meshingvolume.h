// MeshingVolume: the box of one mesh-info request in the scene; its frame
// update starts the request's meshing tracker.
#pragma once

#include <cstdint>

#include <dorvalesensing/gizmos/queryvolumegizmo.h>
#include <dorvalesensing/trackers/meshingtracker.h>

namespace qv {

struct MeshingVolumeTraits {
    using Tracker = MeshingTracker;
    static constexpr const char* kNodeName = "MeshingVolume";
    static constexpr const char* kMaterialName = "Meshing Volume Gizmo Color";
    static constexpr const char* kKindName = "meshing volume";
    static void Drive(MeshingTracker& tracker, Scene* scene, int64_t elapsedMs) {
        tracker.UpdateTracker(scene, elapsedMs);
    }
};

extern template class QueryVolumeGizmo<MeshingVolumeTraits>;
using MeshingVolume = QueryVolumeGizmo<MeshingVolumeTraits>;

}  // namespace qv
