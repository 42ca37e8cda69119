// The meshing kind in the server: its runner with the server's command
// handler and serializer, which mesh the scene.
#include <dorvaleserver/app/serverdevicekind.h>

#include <meshingsparsedevice/meshingsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>
#include <dorvaleserver/serializers/dorvalemeshingserializer.h>

namespace qv {

ServerDeviceKind MeshingServerKind() {
    return {SparseDeviceType::Meshing, [](DorvaleServer& server) -> std::unique_ptr<AServerKindRunner> {
                return std::make_unique<ServerKindRunner<sd::MeshingSparseDevice>>(
                    server, [](DorvaleServer& owner, auto& mule, const auto& entry) {
                        return owner.RunDevice(mule, entry, new DorvaleMeshingCommandHandler(&owner.GetScene()),
                                               new DorvaleMeshingSerializer());
                    });
            }};
}

}  // namespace qv
