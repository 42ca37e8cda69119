// The eye-tracking kind in the server: its runner and the eye fixation gizmo
// with the tracker it follows.
#include <dorvaleserver/app/serverdevicekind.h>

#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <logging/logger.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalesensing/gizmos/eyefixationgizmo.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// Sets up the tracker first and then the gizmo that follows it. Only a missing eye-tracking device
// ends the work early; the server device and the device camera may be null, and null is then
// passed on in their place.
void InitEyeFixationGizmo(DorvaleServer& server) {
    std::shared_ptr<sd::EyeTrackingSparseDevice> eyes =
        server.GetKindDevice<sd::EyeTrackingSparseDevice>(SparseDeviceType::EyeTracking);
    if (!eyes) {
        LOG_ERROR("Failed to create eye fixation gizmo, EyeTrackingSparseDevice is null");
        return;
    }
    std::shared_ptr<DorvaleServerSparseDevice> device = server.GetDorvaleServerSparseDevice();
    TrackerManager& trackers = *server.GetSensing().GetTrackerManager();
    // Must come before InitGizmo below, which gets this tracker back from the manager through
    // GetEyeFixationTracker.
    trackers.CreateEyeFixationTracker(eyes->GetFixationTransformDispatcher(),
                                      device ? device->GetEyeTrackingStateObserver() : nullptr);
    std::shared_ptr<Camera> deviceCamera = server.GetDeviceViewCamera();
    Scene& scene = server.GetScene();
    auto gizmo = std::make_shared<EyeFixationGizmo>(&scene, Uuid());
    // A failed initialisation is only logged, so the gizmo still goes to the scene below.
    if (!gizmo->InitGizmo(trackers.GetEyeFixationTracker(), eyes, deviceCamera ? deviceCamera->GetFrustum() : nullptr,
                          eyes->GetUpdateHertz())) {
        LOG_ERROR("Failed to initialize eye fixation gizmo");
    }
    if (!scene.AddGizmo(gizmo)) {
        LOG_ERROR("Failed to add eye fixation gizmo to scene");
    }
}

// Its address is a template argument of MakeKindRunner. It passes RunDevice no command handler of
// its own, unlike the hand-tracking kind.
bool StartEyeTracking(DorvaleServer& server, sd::SparseDeviceMule<sd::EyeTrackingSparseDevice>& mule,
                      const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry);
}

}  // namespace

// Ties the device type to its runner and gizmo setup as plain function pointers, so the record
// holds no state.
ServerDeviceKind EyeTrackingServerKind() {
    return {SparseDeviceType::EyeTracking, &MakeKindRunner<sd::EyeTrackingSparseDevice, &StartEyeTracking>,
            &InitEyeFixationGizmo, KindGizmoPlace::BeforeViewGrid};
}

}  // namespace qv
