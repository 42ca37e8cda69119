// The raycast kind in the server: its runner with the server's command
// handler, which casts against the scene from the device-view camera.
#include <dorvaleserver/app/serverdevicekind.h>

#include <raycastsparsedevice/raycastsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>

namespace qv {

ServerDeviceKind RaycastServerKind() {
    return {SparseDeviceType::Raycast, [](DorvaleServer& server) -> std::unique_ptr<AServerKindRunner> {
                return std::make_unique<ServerKindRunner<sd::RaycastSparseDevice>>(
                    server, [](DorvaleServer& owner, auto& mule, const auto& entry) {
                        DorvaleServer* cameras = &owner;
                        auto deviceCamera = [cameras] { return cameras->GetDeviceViewCamera(); };
                        return owner.RunDevice(mule, entry,
                                               new DorvaleRaycastCommandHandler(&owner.GetScene(), deviceCamera));
                    });
            }};
}

}  // namespace qv
