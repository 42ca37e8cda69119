// DorvalePlanesSerializer: publishes the planes each planes query found, once
// its tracker has them.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <planessparsedevice/planesserializer.h>

#include <dorvalegeometry/plane/coplanarfeature.h>

namespace qv {

class Scene;
class TrackerManager;

// Owned by the planes device; polls run on the device's thread, once per
// active query and update pass. A poll returns 1 (nothing published) while
// the query's tracker has no results, 0 once it published them (the tracker
// is then removed: its volume gizmo goes back to the pool), and 4 when no
// tracker has the query's handle. Keeps no state but the scene whose plane
// maximum it applies and the tracker manager it polls (the scene's, shared).
class DorvalePlanesSerializer : public sd::PlanesSerializer {
public:
    // scene is not owned and may be null (the default maximum applies, and
    // the serializer polls a tracker manager of its own).
    explicit DorvalePlanesSerializer(Scene* scene);

    static constexpr int kNoTracker = 4;

    int PollForPlanes(int64_t trackerHandle, uint64_t queryHandle, const sd::PlanesQueryRecord& query,
                      uint32_t& count) override;

    // The event of one finished query: result 0, the query handle, and the
    // planes in the order given (the tracker's: largest first), at most as
    // many as the query's maximum and maxPlanes (the scene's
    // "CoPlanarMaxPlanarFeatures"; below 0 counts as 0). A plane's flags are its semantic bits
    // when they share one with the query's flags, else its orientation; the
    // query's prefer-inner bit is added to both. With the query's boundaries
    // bit each plane also gets its boundaries: per boundary record the
    // convex hull's outline (rotated into the world, in reverse order) and
    // holes (in order); a record whose mesh entry is gone or that has no
    // hull gives an empty outline and no holes. Returns the number of
    // planes.
    static uint32_t FillPlaneDataEvent(uint64_t queryHandle, const std::vector<CoPlanarFeature::PlanarData>& planes,
                                       const sd::PlanesQueryRecord& query, int32_t maxPlanes,
                                       ch::PlaneDataEvent& event);

private:
    Scene* m_scene;  // not owned
    const std::shared_ptr<TrackerManager> m_trackers;
};

}  // namespace qv
