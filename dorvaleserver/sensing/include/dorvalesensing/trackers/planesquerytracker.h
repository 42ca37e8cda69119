// PlanesQueryTracker: one planes query of the platform API, kept from its
// begin until its results have been collected: the query box, the plane
// finding over the observed geometry inside it, and the chosen planes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <planessparsedevice/planesqueryrecord.h>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalesensing/trackers/queryboxtransform.h>

namespace qv {

namespace sd {
class QVPlanesQuery;
}

struct OBB;
class Scene;
class ThreadedWorkQueue;

// Planes query flags besides the orientation (kPlaneVertical, ...) and
// semantic (kPlaneSemanticFloor, ...) bits of coplanarfeature.h; the planes
// device's own.
using sd::kPlanesQueryBoundaries;
using sd::kPlanesQueryIgnoreHoles;
using sd::kPlanesQueryOrientToGravity;
using sd::kPlanesQueryPreferInner;
// The bits that say how to answer, not what to select.
constexpr uint32_t kPlanesQueryControlFlags =
    kPlanesQueryOrientToGravity | kPlanesQueryPreferInner | kPlanesQueryIgnoreHoles | kPlanesQueryBoundaries;

// Made and owned by the TrackerManager (at most kMaxPlanesQueryTrackers at a
// time) and found again by its handle. It is the ITransform its PlanesVolume
// gizmo follows: the box matrix, translate(centre) x rotation x
// scale(extents); the box never moves (every setter does nothing).
//
// The volume's frame update calls UpdateTracker, which queues one update on
// the work queue at the first chance and then every
// "CoPlanarUpdateIntervalMs" (with an interval of 0, only once). An update
// gathers the coplanar features of the cache blocks in the box, merges and
// finalises them, and publishes the planes the query selects, largest area
// first. An update that a room load or a pending scene clear cuts short
// publishes nothing and leaves the ready flag as it was, so a query is never
// answered with the empty list of an abandoned pass.
//
// Threads: construction on the planes device's thread; UpdateTracker on the
// main thread; updates on the work queue (one thread, so the updates of all
// queries run one after another; each job holds the tracker alive). The
// query and the box never change, so any thread may read them. Busy and
// ready are atomic; the published lists are swapped and copied under a
// mutex, so the device thread may read them while an update runs.
class PlanesQueryTracker : public QueryBoxTransform, public std::enable_shared_from_this<PlanesQueryTracker> {
public:
    using PlanarData = CoPlanarFeature::PlanarData;
    using PlanarDataList = std::vector<PlanarData>;


    // workQueue is the manager's planes queue (not owned; may be null, then
    // nothing is ever computed).
    PlanesQueryTracker(const sd::QVPlanesQuery& query, ThreadedWorkQueue* workQueue);
    ~PlanesQueryTracker() override;
    PlanesQueryTracker(const PlanesQueryTracker&) = delete;
    PlanesQueryTracker& operator=(const PlanesQueryTracker&) = delete;

    // From a process-wide counter starting at 1; the query handle the client
    // holds.
    uint64_t GetHandle() const { return m_handle; }
    const sd::QVPlanesQuery& GetQuery() const { return *m_query; }
    ThreadedWorkQueue* GetWorkQueue() const { return m_workQueue; }

    // True while an update is queued or running.
    bool IsBusy() const { return m_busy.load(); }
    // True once an update has run to its end; never cleared.
    bool IsReady() const { return m_ready.load(); }
    // The planes of the last completed update, chosen by the query's flags
    // and minimum area and sorted by width x height, largest first; empty
    // (never null) before. Not capped: the reader applies the maximum counts.
    // Their boundary records are shared with the features. Any thread.
    std::shared_ptr<const PlanarDataList> GetPlanes() const;
    // The merged and finalised features of the last completed update. Any
    // thread.
    std::shared_ptr<const std::vector<CoPlanarFeaturePtr>> GetFeatures() const;

    // The frame entry (main thread): adds elapsedMs (a frame of 0 ms adds
    // nothing; a negative time counts as 0) and queues an update when none is
    // busy and either no update has completed yet or, with a positive
    // interval, more than the interval has passed since the last one was
    // queued. scene must outlive the job. No scene: nothing happens.
    void UpdateTracker(Scene* scene, int64_t elapsedMs);

    // One update, as the queued job runs it (work-queue thread; tests call it
    // directly). Does nothing when a load runs or a clear is pending as it
    // starts. False when nothing was published: it did not start or was cut
    // short; true when the planes and features were replaced and the
    // tracker is ready.
    bool RunUpdate(Scene* scene);

    // True when the feature's plane crosses box and the bounds of its outer
    // plane lie inside it.
    static bool FeatureInOBB(const CoPlanarFeature& feature, const OBB& box, bool gravityAligned);
    // The planes of features that query selects: a feature whose semantic
    // flags or orientation share a bit with the query's selecting flags (the
    // flags without kPlanesQueryControlFlags) gives its outer plane, or with
    // kPlanesQueryPreferInner each inner plane whose own flags or orientation
    // share one; only valid planes of at least the query's minimum area.
    // Sorted by width x height, largest first (equal areas in feature
    // order). Empty, with *interrupted set, when a load or a pending clear of
    // scene stopped the walk. Any thread.
    static PlanarDataList SelectPlanes(const std::vector<CoPlanarFeaturePtr>& features,
                                       const sd::QVPlanesQuery& query, Scene* scene, bool* interrupted = nullptr);


private:
    const uint64_t m_handle;
    const std::unique_ptr<const sd::QVPlanesQuery> m_query;
    ThreadedWorkQueue* const m_workQueue;  // not owned

    // Main thread.
    int64_t m_accumulatedMs = 0;

    std::atomic<bool> m_busy{false};
    std::atomic<bool> m_ready{false};

    mutable std::mutex m_resultsMutex;  // guards the two below
    std::shared_ptr<const PlanarDataList> m_planes;
    std::shared_ptr<const std::vector<CoPlanarFeaturePtr>> m_features;
};

}  // namespace qv
