// DorvalePlanesCommandHandler: the three planes commands against the scene.
#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>

#include <string>
#include <utility>

#include <logging/logger.h>
#include <planessparsedevice/planessparsedevice.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmopool.h>
#include <dorvalesensing/gizmos/planesvolume.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// Serves the create, query-begin and destroy commands for planes by keeping three things in step:
// the tracker handle on the sparse device, the query trackers in the scene's tracker manager and
// the pooled gizmos attached to them. Create has to come first, because a query is refused while
// the device has no tracker handle. Handles of queries begun here are kept in m_queryHandles, so
// that a reset or the destructor removes the trackers this handler made and not others in the
// manager.
constexpr const char* kInvalidDevice = "Invalid planes sparse device";
constexpr const char* kNoTracker = "No planes tracker: QVPlanesCreate first. Ignoring query...";
constexpr const char* kLimitHit = "PlanesQueryTracker limit hit. Ignoring query...";
constexpr const char* kNotCreated = "Failed to create new planes query tracker";

// A refusal goes out as an ordinary query-begin reply with a failed result, the invalid handle and
// the reason. The return value is that of Answer, so it says nothing about the refusal itself.
bool Refuse(sd::PlanesCommandHandler& handler, const char* reason) {
    LOG_ERROR("%s", reason);
    sd::QVPlanesQueryBegin::Reply reply;
    reply.set_result(DorvalePlanesCommandHandler::kResultFailed);
    reply.mutable_query_handle()->set_handle(sd::PlanesSparseDevice::kInvalidQueryHandle);
    reply.set_error_message(reason);
    return handler.Answer(reply);
}

}  // namespace

DorvalePlanesCommandHandler::DorvalePlanesCommandHandler(Scene* scene)
    : m_trackers(SceneSensing::TrackerManagerOf(scene)),
      m_gizmoPool(std::make_shared<GizmoPool>(scene, &PlanesVolume::MakePooled)) {}

// Unlike Reset, this leaves the tracker handle on the device as it is.
DorvalePlanesCommandHandler::~DorvalePlanesCommandHandler() {
    RemoveOwnQueryTrackers();
    m_gizmoPool->ReleaseAllGizmos();
    m_gizmoPool.reset();
}

void DorvalePlanesCommandHandler::OnShimUnregistered() {
    Reset();
}

void DorvalePlanesCommandHandler::Reset() {
    if (sd::PlanesSparseDevice* device = GetKindDevice()) {
        // From here on OnQVPlanesQueryBegin refuses queries until the next create sets a handle
        // again.
        device->SetTrackerHandle(sd::PlanesSparseDevice::kNoTracker);
    }
    RemoveOwnQueryTrackers();
    m_gizmoPool->ReleaseAllGizmos();
}

void DorvalePlanesCommandHandler::RemoveOwnQueryTrackers() {
    for (uint64_t handle : m_queryHandles) {
        m_trackers->RemovePlanesQueryTracker(handle);
    }
    m_queryHandles.clear();
}

bool DorvalePlanesCommandHandler::OnQVPlanesCreate(const sd::QVPlanesCreate&) {
    LOG_VERBOSE("DorvalePlanesCommandHandler::OnQVPlanesCreate");
    sd::QVPlanesCreate::Reply reply;
    // The reply starts as a failure and becomes a success only when there is a device to hold the
    // tracker handle.
    reply.set_result(kResultFailed);
    reply.mutable_tracker_handle()->set_handle(sd::PlanesSparseDevice::kInvalidQueryHandle);
    if (sd::PlanesSparseDevice* device = GetKindDevice()) {
        device->SetTrackerHandle(kTrackerHandle);
        reply.set_result(kResultOk);
        reply.mutable_tracker_handle()->set_handle(static_cast<uint64_t>(device->GetTrackerHandle()));
    }
    return Answer(reply);
}

bool DorvalePlanesCommandHandler::OnQVPlanesQueryBegin(const sd::QVPlanesQueryBegin& request) {
    LOG_VERBOSE("DorvalePlanesCommandHandler::OnQVPlanesQueryBegin");
    sd::PlanesSparseDevice* device = GetKindDevice();
    if (device == nullptr) {
        return Refuse(*this, kInvalidDevice);
    }
    // A query without a tracker would never be served, yet hold one of the
    // limited query trackers.
    if (device->GetTrackerHandle() == sd::PlanesSparseDevice::kNoTracker) {
        return Refuse(*this, kNoTracker);
    }
    TrackerManager& trackers = *m_trackers;
    // Handles whose tracker has left the manager are dropped first, so the set does not fill up
    // with ended queries. With 3 and 5 known and only 5 still tracked, 5 remains.
    std::erase_if(m_queryHandles, [&trackers](uint64_t known) { return !trackers.GetPlanesQueryTracker(known); });
    uint64_t handle = sd::PlanesSparseDevice::kInvalidQueryHandle;
    if (!trackers.CreatePlanesQueryTracker(request.query(), handle)) {
        return Refuse(*this, kLimitHit);
    }
    std::shared_ptr<PlanesQueryTracker> tracker = trackers.GetPlanesQueryTracker(handle);
    if (!tracker) {
        return Refuse(*this, kNotCreated);
    }
    m_queryHandles.insert(handle);
    m_gizmoPool->AcquireGizmo(tracker);
    if (!device->AddActiveQuery(handle, sd::ToPlanesQueryRecord(request.query()))) {
        // Gives the query tracker back, since a refused query must not hold one of the limited
        // places.
        trackers.RemovePlanesQueryTracker(handle);
        return Refuse(*this, kNotCreated);
    }
    sd::QVPlanesQueryBegin::Reply reply;
    reply.set_result(kResultOk);
    reply.mutable_query_handle()->set_handle(handle);
    return Answer(reply);
}

bool DorvalePlanesCommandHandler::OnQVPlanesDestroy(const sd::QVPlanesDestroy&) {
    LOG_VERBOSE("DorvalePlanesCommandHandler::OnQVPlanesDestroy");
    Reset();
    sd::QVPlanesDestroy::Reply reply;
    reply.set_result(kResultOk);
    return Answer(reply);
}

}  // namespace qv
