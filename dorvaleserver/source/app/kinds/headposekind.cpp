// The head-pose kind in the server: its runner and the head-pose gizmo.
#include <dorvaleserver/app/serverdevicekind.h>

#include <headposesparsedevice/headposesparsedevice.h>
#include <logging/logger.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalesensing/gizmos/headposegizmo.h>

namespace qv {
namespace {

// HeadposeServerKind passes this as the kind's gizmo hook. The gizmo needs both the server's scene
// and the kind's device, so without a device it logs, adds nothing and leaves the server running.
void InitHeadposeGizmo(DorvaleServer& server) {
    std::shared_ptr<sd::HeadposeSparseDevice> head =
        server.GetKindDevice<sd::HeadposeSparseDevice>(SparseDeviceType::Headpose);
    if (!head) {
        LOG_ERROR("Failed to create headpose gizmo, HeadposeSparseDevice is null");
        return;
    }
    Scene& scene = server.GetScene();
    // Shared ownership lets the scene be handed the same gizmo that is initialized here.
    auto gizmo = std::make_shared<HeadposeGizmo>(&scene, Uuid());
    // A failed initialization is logged without a return, so control still reaches AddGizmo below.
    if (!gizmo->InitGizmo(server.GetDeviceViewCamera(), head)) {
        LOG_ERROR("Failed to initialize headpose gizmo");
    }
    // Added either way: its setters still move the head.
    if (!scene.AddGizmo(gizmo)) {
        LOG_ERROR("Failed to add headpose gizmo to scene");
    }
}

bool StartHeadpose(DorvaleServer& server, sd::SparseDeviceMule<sd::HeadposeSparseDevice>& mule,
                   const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry);
}

}  // namespace

ServerDeviceKind HeadposeServerKind() {
    // The runner is a template instance that starts the device through StartHeadpose, while the
    // last two values give the gizmo hook and its place in the order of gizmos.
    return {SparseDeviceType::Headpose, &MakeKindRunner<sd::HeadposeSparseDevice, &StartHeadpose>,
            &InitHeadposeGizmo, KindGizmoPlace::BeforeCameraGizmos};
}

}  // namespace qv
