// PlanesQueryTracker: the box, the updates that find its planes, and the
// planes it publishes.
#include <dorvalesensing/trackers/planesquerytracker.h>

#include <algorithm>
#include <cmath>

#include <optional>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/testpoint.h>
#include <utils/threadedworkqueue.h>

#include <dorvalesensing/planefinding.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/scenesensing.h>

#include "planes.pb.h"

namespace qv {
namespace {

// Made on the planes device's thread and read by others.
uint64_t NextPlanesQueryHandle() {
    // Counting starts at 1, and the atomic increment keeps handles distinct across threads.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1);
}

}  // namespace

// Both result lists start empty rather than null, so the getters give a usable list before the
// first update has published anything.
PlanesQueryTracker::PlanesQueryTracker(const sd::QVPlanesQuery& query, ThreadedWorkQueue* workQueue)
    : m_handle(NextPlanesQueryHandle()),
      m_query(std::make_unique<const sd::QVPlanesQuery>(query)),
      m_workQueue(workQueue),
      m_planes(std::make_shared<const PlanarDataList>()),
      m_features(std::make_shared<const std::vector<CoPlanarFeaturePtr>>()) {
    glm::vec3 center(0.0f);
    glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
    glm::vec3 size(0.0f);
    ProtoUtils::ConvertTo(query.bounds_center(), &center);
    ProtoUtils::ConvertTo(query.bounds_rotation(), &rotation);
    ProtoUtils::ConvertTo(query.bounds_extents(), &size);
    SetBox(center, rotation, size);
}

// Every queued job holds the tracker, so none is in flight here; a job
// dropped unrun by a stopped queue destroys the last reference with busy
// still set, and nothing is left to wait for then.
PlanesQueryTracker::~PlanesQueryTracker() = default;

// The lock covers only the copying of the pointer. The list itself is const and RunUpdate replaces
// it whole, so a caller can go on reading its copy while a newer one is published.
std::shared_ptr<const PlanesQueryTracker::PlanarDataList> PlanesQueryTracker::GetPlanes() const {
    std::lock_guard lock(m_resultsMutex);
    return m_planes;
}

// Locked separately from GetPlanes, so an update published between the two calls gives planes and
// features of different passes.
std::shared_ptr<const std::vector<CoPlanarFeaturePtr>> PlanesQueryTracker::GetFeatures() const {
    std::lock_guard lock(m_resultsMutex);
    return m_features;
}

void PlanesQueryTracker::UpdateTracker(Scene* scene, int64_t elapsedMs) {
    if (scene == nullptr) {
        return;
    }
    // A frame can take less than a millisecond: it adds nothing.
    m_accumulatedMs += std::max<int64_t>(elapsedMs, 0);
    const int64_t interval = SceneSensing::CoPlanarSettingsOf(scene).GetUpdateIntervalMs();
    // Until a first result is published the interval is ignored. After that an interval of 0 or
    // less stops further updates, and otherwise the time must exceed it: with 500 ms and frames of
    // 200 ms, the sums 200 and 400 return here and 600 goes on.
    if (m_ready.load() && (interval <= 0 || m_accumulatedMs <= interval)) {
        return;
    }
    if (m_busy.load()) {
        // The wait starts over, so a pass that outlasts the interval is not followed at once by
        // another.
        m_accumulatedMs = 0;
        return;
    }
    // The accumulated time is kept here, so the update is tried again on the next call.
    if (m_workQueue == nullptr || !m_workQueue->IsRunning()) {
        return;
    }
    // Set before submitting, so that a job which finishes at once is not marked busy afterwards.
    m_busy.store(true);
    // Keeps the tracker alive until the job has run; the scene is a raw pointer and must outlive
    // the job.
    std::shared_ptr<PlanesQueryTracker> self = shared_from_this();
    m_workQueue->SubmitWork([self, scene] {
        self->RunUpdate(scene);
        // Cleared whether or not the pass published. If the first pass was interrupted, m_ready is
        // still false and the next call may start another without waiting for the interval.
        self->m_busy.store(false);
    });
    m_accumulatedMs = 0;
}

// Does one pass on the work queue: blocks in the box, then their features, then the planes
// selected from those. Returns true only if new results were published; otherwise the earlier ones
// stay in place.
bool PlanesQueryTracker::RunUpdate(Scene* scene) {
    if (scene == nullptr || IsPlaneFindingInterrupted(scene)) {
        return false;
    }
    LOG_VERBOSE("Updating planes content for tracker %llu", static_cast<unsigned long long>(m_handle));
    const OBB box = OBB::FromPose(m_center, m_size, m_rotation);
    const bool gravityAligned = (m_query->flags() & kPlanesQueryOrientToGravity) != 0;

    std::vector<std::weak_ptr<GeometryCacheBlock>> blocks;
    if (std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(scene)) {
        for (const VolumeQueryResult& result : QueryBlocksInOBB(cache->GetNonEmptyBlocks(), box)) {
            blocks.push_back(result.block);
        }
    }
    // A block wholly inside the box gives every feature; another only those
    // inside the box.
    const BlockFeatureFilter inBox = [&box, gravityAligned](const GeometryCacheBlock& block,
                                                            const CoPlanarFeature& feature) {
        const OBB& blockBox = block.GetBlockBox();
        AABB bounds;
        // The corners are the centre minus and plus the half extents: on an axis with centre 2 and
        // half extent 0.5, the bounds run from 1.5 to 2.5.
        bounds.SetFromCorners(blockBox.center - blockBox.halfExtents, blockBox.center + blockBox.halfExtents);
        return AABBInOBB(bounds, box) || FeatureInOBB(feature, box, gravityAligned);
    };
    // A load may start at any step from here on: each step that reads the
    // scene asks, and an interrupted pass publishes nothing.
    ReachTestPoint("planes.blocks-found", this);
    std::optional<std::vector<CoPlanarFeaturePtr>> found =
        FindCoPlanarFeatures(blocks, true, [scene] { return IsPlaneFindingInterrupted(scene); }, inBox);
    // No value means the search was interrupted, which differs from an empty list: that is a valid
    // result and is published.
    if (!found) {
        return false;
    }
    ReachTestPoint("planes.features-found", this);
    // Needed because SelectPlanes also returns an empty list when nothing matches, and that result
    // must replace the old planes.
    bool interrupted = false;
    auto planes = std::make_shared<const PlanarDataList>(SelectPlanes(*found, *m_query, scene, &interrupted));
    if (interrupted) {
        return false;
    }
    ReachTestPoint("planes.planes-selected", this);
    // The features are moved out only now, since SelectPlanes above still reads them.
    auto features = std::make_shared<const std::vector<CoPlanarFeaturePtr>>(std::move(*found));
    {
        // Both lists change under one lock, so a reader cannot find one of them half replaced.
        std::lock_guard lock(m_resultsMutex);
        m_planes = std::move(planes);
        m_features = std::move(features);
    }
    // Set after the lists are in place, so whoever sees it true finds published results. It also
    // puts later updates under the interval.
    m_ready.store(true);
    return true;
}

// Both tests must pass: a plane can cut through the box while the feature lying on it is somewhere
// else, which the bounds of its outer plane show.
bool PlanesQueryTracker::FeatureInOBB(const CoPlanarFeature& feature, const OBB& box, bool gravityAligned) {
    return PlaneOverlapsOBB(feature.GetPlane(), box) && AABBInOBB(feature.GetOuterPlane(gravityAligned).bounds, box);
}

PlanesQueryTracker::PlanarDataList PlanesQueryTracker::SelectPlanes(const std::vector<CoPlanarFeaturePtr>& features,
                                                                    const sd::QVPlanesQuery& query, Scene* scene,
                                                                    bool* interrupted) {
    if (interrupted != nullptr) {
        *interrupted = false;
    }
    // The bits that say how to answer select nothing by themselves.
    const uint32_t selection = query.flags() & ~kPlanesQueryControlFlags;
    const bool gravityAligned = (query.flags() & kPlanesQueryOrientToGravity) != 0;
    const bool preferInner = (query.flags() & kPlanesQueryPreferInner) != 0;
    const float minArea = query.min_plane_area();
    // The limit is inclusive: a 2 by 0.5 plane passes a minimum of 1. A plane not marked valid
    // fails even with a minimum of 0.
    auto large = [minArea](const PlanarData& plane) { return plane.valid && plane.width * plane.height >= minArea; };

    LOG_VERBOSE("there are %llu planesData objects", static_cast<unsigned long long>(features.size()));
    PlanarDataList planes;
    for (const CoPlanarFeaturePtr& feature : features) {
        if (IsPlaneFindingInterrupted(scene)) {
            if (interrupted != nullptr) {
                *interrupted = true;
            }
            return {};
        }
        // Semantic flags and orientation are tested against the same selection bits, and one match
        // is enough. With no selection bits set, nothing matches and the result is empty.
        const bool semanticMatch = (feature->GetSemanticFlags() & selection) != 0;
        const bool orientationMatch = (static_cast<uint32_t>(feature->GetOrientation()) & selection) != 0;
        if (semanticMatch || orientationMatch) {
            if (!preferInner) {
                PlanarData outer = feature->GetOuterPlane(gravityAligned);
                if (large(outer)) {
                    planes.push_back(std::move(outer));
                }
            } else {
                for (PlanarData& inner : feature->GetInnerPlanes(gravityAligned)) {
                    // The feature's match does not settle it for its inner planes, so each is
                    // tested again by its own flags and type.
                    if (large(inner) && ((inner.flags | static_cast<uint32_t>(inner.type)) & selection) != 0) {
                        planes.push_back(std::move(inner));
                    }
                }
            }
        }
        // Gives other threads a chance to run between features, as a long list would otherwise
        // keep this one busy.
        std::this_thread::yield();
    }
    // Largest first; equal areas in feature order, so a result is repeatable.
    std::stable_sort(planes.begin(), planes.end(), [](const PlanarData& a, const PlanarData& b) {
        return a.width * a.height > b.width * b.height;
    });
    return planes;
}

}  // namespace qv
