// DorvaleRaycastCommandHandler: the server's answer to the platform's
// raycast call: each query cast against the observed geometry of the scene.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include <raycastsparsedevice/raycastcommandhandler.h>

namespace qv {

class Camera;
class Scene;
class TrackerManager;

// A request is answered at once with the handle of a new raycast tracker
// (result 0); the rays are cast right after the answer, and the result goes
// to the device at the start of its next update pass, which publishes it in
// that same pass. A fan of more than RaycastTracker::kMaxRays rays is refused
// with an error and casts nothing. A query whose tracker was dropped (the
// application's shim went away) is still answered, with state 0 and zeros.
//
// Built by the server for the manifest's raycast device and owned by that
// device; everything runs on the device's thread. The trackers live in the
// scene's tracker manager (one of the handler's own without a scene).
class DorvaleRaycastCommandHandler : public sd::RaycastCommandHandler {
public:
    // The device-view camera at the time of a cast (may give null; its
    // rotation gives the up direction of a query that has none).
    using CameraSource = std::function<std::shared_ptr<Camera>()>;

    // scene is not owned and may be null (nothing is ever hit).
    DorvaleRaycastCommandHandler(Scene* scene, CameraSource deviceCamera);
    ~DorvaleRaycastCommandHandler() override;

    // Drops every raycast tracker.
    void OnShimUnregistered() override;
    void ProcessPendingRequests() override;
    bool OnQVRaycastRequest(const sd::QVRaycastRequest& request) override;

private:
    Scene* m_scene;
    const std::shared_ptr<TrackerManager> m_trackers;
    CameraSource m_deviceCamera;
    // Handles answered but not yet handed to the device.
    std::unordered_set<uint64_t> m_pending;
};

}  // namespace qv
