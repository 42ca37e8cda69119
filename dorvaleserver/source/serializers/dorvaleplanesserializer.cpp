// DorvalePlanesSerializer: plane data events from the planes query trackers.
#include <dorvaleserver/serializers/dorvaleplanesserializer.h>

#include <algorithm>
#include <memory>

#include <glm/mat3x3.hpp>

#include <channels/protomessagedatatemplate.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/trackers/planesquerytracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

#include "channels.pb.h"

namespace qv {
namespace {

// Turns the results of a planes query into one protobuf event. PollForPlanes finds the query's
// tracker, waits until it is ready, has FillPlaneDataEvent copy the planes up to a limit, removes
// the tracker and publishes. Boundaries are added only when the query asks for them, as a list
// beside the planes that is tied to them by plane id. Their outlines and holes are hull vertices
// rotated into the world.
void AppendRotated(const std::vector<glm::vec3>& vertices, const glm::mat3& rotation, bool reversed,
                   ch::PlaneDataEvent::Polygon& polygon) {
    polygon.mutable_vertices()->Reserve(static_cast<int>(vertices.size()));
    auto append = [&](const glm::vec3& vertex) { ProtoUtils::ConvertTo(rotation * vertex, polygon.add_vertices()); };
    if (reversed) {
        std::for_each(vertices.rbegin(), vertices.rend(), append);
    } else {
        std::for_each(vertices.begin(), vertices.end(), append);
    }
}

// The entry with the plane's id is added even if the plane has no boundary records, so a reader
// finds one entry for each plane sent.
void AppendBoundaries(const CoPlanarFeature::PlanarData& plane, ch::PlaneDataEvent& event) {
    ch::PlaneDataEvent::PlaneBoundaries* boundaries = event.add_boundaries();
    boundaries->mutable_id()->set_handle(plane.id);
    for (const std::shared_ptr<BoundaryData>& record : plane.boundaries) {
        if (!record) {
            continue;
        }
        // Added before the hull is checked, so a record whose mesh is gone or that has no hull
        // still leaves a boundary with an empty polygon. For records null, expired and live, the
        // event gets two boundaries, the first of them empty.
        ch::PlaneDataEvent::PlaneBoundary* boundary = boundaries->add_boundaries();
        ch::PlaneDataEvent::Polygon* outline = boundary->mutable_polygon();
        const std::shared_ptr<const ConvexHull> hull = record->GetHull();
        if (record->meshEntry.expired() || !hull) {
            continue;
        }
        // Hull-frame vertices turned into the world; the plane's offset is
        // part of the vertices, so no translation.
        const glm::mat3 rotation = glm::mat3_cast(hull->GetRotation());
        // The outline is walked from last vertex to first, so v0, v1, v2 goes out as v2, v1, v0.
        // Holes keep their stored order; changing either flag flips that polygon's winding.
        AppendRotated(hull->GetOrderedHullList(), rotation, true, *outline);
        for (size_t hole = 0; hole < hull->GetHoleCount(); ++hole) {
            AppendRotated(hull->GetHoleOrderedHullList(hole), rotation, false, *boundary->add_holes());
        }
    }
}

}  // namespace

DorvalePlanesSerializer::DorvalePlanesSerializer(Scene* scene)
    : m_scene(scene), m_trackers(SceneSensing::TrackerManagerOf(scene)) {}

int DorvalePlanesSerializer::PollForPlanes(int64_t /*trackerHandle*/, uint64_t queryHandle,
                                           const sd::PlanesQueryRecord& query, uint32_t& count) {
    // Set first, so the caller reads zero on the returns for a missing tracker and for pending
    // work.
    count = 0;
    TrackerManager& trackers = *m_trackers;
    std::shared_ptr<PlanesQueryTracker> tracker = trackers.GetPlanesQueryTracker(queryHandle);
    // Unlike the mesh-info poll, a missing tracker publishes no event; the caller learns of it
    // only from the return value.
    if (!tracker) {
        LOG_ERROR("Failed to find planes query tracker %llu", static_cast<unsigned long long>(queryHandle));
        return kNoTracker;
    }
    LOG_TRACE("Polling for planes");
    if (!tracker->IsReady()) {
        return kPending;
    }
    // One snapshot of the tracker's results, taken under its guard.
    const std::shared_ptr<const std::vector<CoPlanarFeature::PlanarData>> planes = tracker->GetPlanes();
    auto sample = std::make_shared<ProtoMessageDataTemplate<ch::PlaneDataEvent>>();
    const CoPlanarSettings& settings =
        SceneSensing::CoPlanarSettingsOf(m_scene);
    // A null list is treated as empty. The conditional yields a temporary, so the planes are
    // copied here, and it lives until the call is done.
    count = FillPlaneDataEvent(tracker->GetHandle(), planes ? *planes : std::vector<CoPlanarFeature::PlanarData>(),
                               query, settings.GetMaxPlanarFeatures(), sample->event);
    // The query's tracker goes before its answer is out (see the meshing
    // serializer).
    trackers.RemovePlanesQueryTracker(queryHandle);
    // Without a producer the event is dropped, but the tracker is already gone and the caller
    // still gets kFinished and the count.
    if (auto* producer = GetProducer()) {
        producer->PublishData(std::move(sample));
    }
    return kFinished;
}

uint32_t DorvalePlanesSerializer::FillPlaneDataEvent(uint64_t queryHandle,
                                                     const std::vector<CoPlanarFeature::PlanarData>& planes,
                                                     const sd::PlanesQueryRecord& query, int32_t maxPlanes,
                                                     ch::PlaneDataEvent& event) {
    event.set_result_code(0);
    event.mutable_query_handle()->set_handle(queryHandle);
    // A negative limit becomes 0 before the cast; -1 turned straight into size_t would be a huge
    // limit.
    const size_t processMax = static_cast<size_t>(std::max(maxPlanes, 0));
    // The smaller limit wins: a setting of 64 with maxResults 10 gives at most 10 planes, and a
    // maxResults of 0 gives none.
    const size_t most = std::min<size_t>(processMax, query.maxResults);
    const uint32_t inner = query.flags & sd::kPlanesQueryPreferInner;
    for (const CoPlanarFeature::PlanarData& plane : planes) {
        // Checked before adding, so the event never goes past the limit. The planes that are kept
        // are the first in the tracker's order.
        if (static_cast<size_t>(event.planes_size()) >= most) {
            LOG_TRACE("Reached max plane results");
            break;
        }
        ch::PlaneDataEvent::Plane* entry = event.add_planes();
        entry->mutable_id()->set_handle(plane.id);
        ProtoUtils::ConvertTo(plane.position, entry->mutable_position());
        ProtoUtils::ConvertTo(plane.rotation, entry->mutable_rotation());
        entry->set_width(plane.width);
        entry->set_height(plane.height);
        // One shared bit is enough to send all of the plane's flags. Plane flags 0110 with query
        // flags 0010 give 0110; with query flags 1000 nothing matches, and the plane's type is
        // sent instead. The query's prefer-inner bit is then added either way.
        const uint32_t kind =
            (plane.flags & query.flags) != 0 ? plane.flags : static_cast<uint32_t>(plane.type);
        entry->set_flags(kind | inner);
        if ((query.flags & sd::kPlanesQueryBoundaries) != 0) {
            AppendBoundaries(plane, event);
        }
    }
    return static_cast<uint32_t>(event.planes_size());
}

}  // namespace qv
