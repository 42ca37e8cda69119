// The persistent-coordinate-frame kind in the server: its runner with the
// server's command handler and the serializer that reads the scene's frames.
#include <dorvaleserver/app/serverdevicekind.h>

#include <persistentcoordframesparsedevice/persistentcoordframesparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvalepcfcommandhandler.h>
#include <dorvaleserver/serializers/dorvalepcfserializer.h>

namespace qv {
namespace {

bool StartPersistentCoordFrame(DorvaleServer& server, sd::SparseDeviceMule<sd::PersistentCoordFrameSparseDevice>& mule,
                               const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry, std::make_unique<DorvalePcfCommandHandler>(),
                            std::make_unique<DorvalePcfSerializer>(&server.GetScene()));
}

}  // namespace

ServerDeviceKind PersistentCoordFrameServerKind() {
    return {SparseDeviceType::PersistentCoordFrame,
            &MakeKindRunner<sd::PersistentCoordFrameSparseDevice, &StartPersistentCoordFrame>};
}

}  // namespace qv
