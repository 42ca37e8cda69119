// The persistent-coordinate-frame kind in the server: its runner with the
// server's command handler and the serializer that reads the scene's frames.
#include <dorvaleserver/app/serverdevicekind.h>

#include <persistentcoordframesparsedevice/persistentcoordframesparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>
#include <dorvaleserver/serializers/dorvalepcfserializer.h>

namespace qv {

ServerDeviceKind PersistentCoordFrameServerKind() {
    return {SparseDeviceType::PersistentCoordFrame, [](DorvaleServer& server) -> std::unique_ptr<AServerKindRunner> {
                return std::make_unique<ServerKindRunner<sd::PersistentCoordFrameSparseDevice>>(
                    server, [](DorvaleServer& owner, auto& mule, const auto& entry) {
                        return owner.RunDevice(mule, entry, new DorvalePcfCommandHandler(),
                                               new DorvalePcfSerializer(&owner.GetScene()));
                    });
            }};
}

}  // namespace qv
