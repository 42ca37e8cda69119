// The hand-tracking kind in the server: its runner with the server's command
// handler, and the hand gesture tracker and gizmo of each hand.
#include <dorvaleserver/app/serverdevicekind.h>

#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <logging/logger.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvalehandtrackingcommandhandler.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalesensing/gizmos/handgesturegizmo.h>
#include <dorvalesensing/trackers/handgesturetracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// Gives each hand its own tracker and gizmo, while both share one data observer and one meshing
// frustum. A failure with one hand is logged and does not keep the other from being set up.
void InitHandGestureGizmos(DorvaleServer& server) {
    std::shared_ptr<sd::HandTrackingSparseDevice> handTracking =
        server.GetKindDevice<sd::HandTrackingSparseDevice>(SparseDeviceType::HandTracking);
    if (!handTracking) {
        LOG_ERROR("Failed to create hand gesture gizmos, HandTrackingSparseDevice is null");
        return;
    }
    std::shared_ptr<DorvaleServerSparseDevice> device = server.GetDorvaleServerSparseDevice();
    // A raw pointer taken from the server device, which the local shared pointer keeps alive until
    // this function returns. Without that device both trackers are created with a null observer.
    ChannelObserver* handData = device ? device->GetHandTrackingDataObserver() : nullptr;
    std::shared_ptr<MeshingCamera> deviceCamera = server.GetMeshingCamera();
    std::shared_ptr<Frustum> meshingFrustum = deviceCamera ? deviceCamera->GetMeshingFrustum() : nullptr;
    Scene& scene = server.GetScene();
    // The bound is inclusive, so the right hand gets its pass too. The loop relies on the left
    // constant not being greater than the right one.
    for (uint8_t hand = sd::HandTrackingSparseDevice::kLeftHand; hand <= sd::HandTrackingSparseDevice::kRightHand;
         ++hand) {
        std::shared_ptr<HandGestureTracker> tracker = server.GetSensing().GetTrackerManager()->CreateHandGestureTracker(
            hand, handTracking->GetHandCenterDispatcher(hand), handData);
        // Without a tracker the gizmo would have nothing to follow, so this hand gets neither.
        if (!tracker) {
            LOG_ERROR("Failed to create hand gesture tracker for hand %d", hand);
            continue;
        }
        // Done before the gizmo is initialised, so the tracker stays enabled even if the gizmo
        // fails.
        tracker->SetEnabled(true);
        auto gizmo = std::make_shared<HandGestureGizmo>(&scene, Uuid());
        // Added also when it is incomplete: it then never draws.
        if (!gizmo->InitGizmo(tracker, handTracking, hand, meshingFrustum)) {
            LOG_ERROR("Failed to initialize hand gesture gizmo for hand %d", hand);
        }
        if (!scene.AddGizmo(gizmo)) {
            LOG_ERROR("Failed to add hand gesture gizmo to scene for hand %d", hand);
        }
    }
}

// A new command handler is made on each call and handed to RunDevice as a temporary unique
// pointer, so nothing here keeps hold of it.
bool StartHandTracking(DorvaleServer& server, sd::SparseDeviceMule<sd::HandTrackingSparseDevice>& mule,
                       const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry, std::make_unique<DorvaleHandTrackingCommandHandler>());
}

}  // namespace

// Asks for the last gizmo place, where the eye-tracking kind asks for the one before the view
// grid.
ServerDeviceKind HandTrackingServerKind() {
    return {SparseDeviceType::HandTracking, &MakeKindRunner<sd::HandTrackingSparseDevice, &StartHandTracking>,
            &InitHandGestureGizmos, KindGizmoPlace::Last};
}

}  // namespace qv
