// PlanesVolume: the box of one planes query in the scene; its frame update
// drives the query's tracker.
#pragma once

#include <cstdint>

#include <dorvalesensing/gizmos/queryvolumegizmo.h>
#include <dorvalesensing/trackers/planesquerytracker.h>

namespace qv {

struct PlanesVolumeTraits {
    using Tracker = PlanesQueryTracker;
    static constexpr const char* kNodeName = "PlanesVolume";
    static constexpr const char* kMaterialName = "Planes Volume Gizmo Color";
    static constexpr const char* kKindName = "planes volume";
    static void Drive(PlanesQueryTracker& tracker, Scene* scene, int64_t elapsedMs) {
        tracker.UpdateTracker(scene, elapsedMs);
    }
};

extern template class QueryVolumeGizmo<PlanesVolumeTraits>;
using PlanesVolume = QueryVolumeGizmo<PlanesVolumeTraits>;

}  // namespace qv
