// The raycast kind in the server: its runner with the server's command
// handler, which casts against the scene from the device-view camera.
#include <dorvaleserver/app/serverdevicekind.h>

#include <raycastsparsedevice/raycastsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>

namespace qv {
namespace {

bool StartRaycast(DorvaleServer& server, sd::SparseDeviceMule<sd::RaycastSparseDevice>& mule,
                  const sd::ManifestProcessor::ManifestData& entry) {
    DorvaleServer* cameras = &server;
    auto deviceCamera = [cameras] { return cameras->GetDeviceViewCamera(); };
    return server.RunDevice(mule, entry, std::make_unique<DorvaleRaycastCommandHandler>(&server.GetScene(), deviceCamera));
}

}  // namespace

ServerDeviceKind RaycastServerKind() {
    return {SparseDeviceType::Raycast, &MakeKindRunner<sd::RaycastSparseDevice, &StartRaycast>};
}

}  // namespace qv
