// The planes kind in the server: its runner with the server's command
// handler and serializer, which find planes in the scene.
#include <dorvaleserver/app/serverdevicekind.h>

#include <planessparsedevice/planessparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>
#include <dorvaleserver/serializers/dorvaleplanesserializer.h>

namespace qv {

ServerDeviceKind PlanesServerKind() {
    return {SparseDeviceType::Planes, [](DorvaleServer& server) -> std::unique_ptr<AServerKindRunner> {
                return std::make_unique<ServerKindRunner<sd::PlanesSparseDevice>>(
                    server, [](DorvaleServer& owner, auto& mule, const auto& entry) {
                        return owner.RunDevice(mule, entry, new DorvalePlanesCommandHandler(&owner.GetScene()),
                                               new DorvalePlanesSerializer());
                    });
            }};
}

}  // namespace qv
