// The meshing kind in the server: its runner with the server's command
// handler and serializer, which mesh the scene.
#include <dorvaleserver/app/serverdevicekind.h>

#include <meshingsparsedevice/meshingsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>
#include <dorvaleserver/serializers/dorvalemeshingserializer.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

bool StartMeshing(DorvaleServer& server, sd::SparseDeviceMule<sd::MeshingSparseDevice>& mule,
                  const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry, std::make_unique<DorvaleMeshingCommandHandler>(&server.GetScene()),
                            std::make_unique<DorvaleMeshingSerializer>(server.GetSensing().GetTrackerManager()));
}

}  // namespace

ServerDeviceKind MeshingServerKind() {
    return {SparseDeviceType::Meshing, &MakeKindRunner<sd::MeshingSparseDevice, &StartMeshing>};
}

}  // namespace qv
