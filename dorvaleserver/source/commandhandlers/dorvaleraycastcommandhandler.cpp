// DorvaleRaycastCommandHandler: requests, casts and the collection of
// results.
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>

#include <string>
#include <utility>

#include <logging/logger.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/trackers/raycasttracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

namespace {

// The result of a query whose tracker is gone: no hit.
sd::QVRaycastResult NoHit() {
    // Runs raycast queries in two steps: a request creates a tracker, answers with its handle and
    // then casts, and ProcessPendingRequests later moves the results to the sparse device. The set
    // m_pending links the steps: a handle enters it when its tracker is created and leaves it when
    // results are collected. The trackers live in the scene's tracker manager, so one may be gone
    // by then, and its handle gets a no-hit result instead.
    sd::QVRaycastResult result;
    for (math::QVVec3f* vector : {result.mutable_hit_point(), result.mutable_normal()}) {
        vector->set_x(0.0f);
        vector->set_y(0.0f);
        vector->set_z(0.0f);
    }
    result.set_confidence(0.0f);
    result.set_state(sd::QVRaycastResult::QVRaycastResultState_NoHit);
    return result;
}

}  // namespace

DorvaleRaycastCommandHandler::DorvaleRaycastCommandHandler(Scene* scene, CameraSource deviceCamera)
    : m_scene(scene),
      m_trackers(SceneSensing::TrackerManagerOf(scene)),
      m_deviceCamera(std::move(deviceCamera)) {}

DorvaleRaycastCommandHandler::~DorvaleRaycastCommandHandler() = default;

void DorvaleRaycastCommandHandler::OnShimUnregistered() {
    // The pending handles stay in m_pending, so the next ProcessPendingRequests finds no tracker
    // for them and reports no hit.
    m_trackers->ClearRaycastTrackers();
}

bool DorvaleRaycastCommandHandler::OnQVRaycastRequest(const sd::QVRaycastRequest& request) {
    LOG_VERBOSE("DorvaleRaycastCommandHandler::OnQVRaycastRequest");
    // The size is checked before a tracker exists, so a refused query leaves nothing to remove. A
    // query of exactly kMaxRays rays is accepted.
    const uint64_t rays = RaycastTracker::CountRays(request.query());
    if (rays > RaycastTracker::kMaxRays) {
        const std::string text = "Raycast query of " + std::to_string(request.query().columns()) + " x " +
                                 std::to_string(request.query().rows()) + " rays refused: at most " +
                                 std::to_string(RaycastTracker::kMaxRays) + " rays";
        LOG_ERROR("%s", text.c_str());
        return AnswerError(request.GetTypeName(), text);
    }
    TrackerManager& trackers = *m_trackers;
    const uint64_t handle = trackers.CreateRaycastTracker(request.query());
    sd::QVRaycastRequest::Reply reply;
    reply.set_result(0);
    reply.mutable_handle()->set_handle(handle);
    // Marked as pending before the answer is sent, so the handle is still collected when Answer
    // fails and the cast is skipped.
    m_pending.insert(handle);
    if (!Answer(reply)) {
        return false;  // still pending: its result says it never ran
    }
    std::shared_ptr<RaycastTracker> tracker = trackers.GetRaycastTracker(handle);
    if (tracker && m_scene != nullptr) {
        // The camera source is optional; without one the tracker is updated with a null camera.
        tracker->UpdateTracker(*m_scene, m_deviceCamera ? m_deviceCamera() : nullptr);
    }
    return true;
}

void DorvaleRaycastCommandHandler::ProcessPendingRequests() {
    sd::RaycastSparseDevice* device = GetKindDevice();
    TrackerManager& trackers = *m_trackers;
    // The exchange leaves m_pending empty before the loop starts, so each handle is collected
    // once.
    for (uint64_t handle : std::exchange(m_pending, {})) {
        sd::QVRaycastResult result;
        if (std::shared_ptr<RaycastTracker> tracker = trackers.GetRaycastTracker(handle)) {
            sd::QVRaycastGetResult::Reply collected;
            tracker->GetResult(collected);
            result = collected.raycast_result();
            trackers.RemoveRaycastTracker(handle);
        } else {
            result = NoHit();
        }
        // Without a device the results are dropped, as their trackers are removed and their
        // handles no longer pending.
        if (device != nullptr) {
            device->AddResult(handle, result);
        }
    }
}

}  // namespace qv
