// The planes kind in the server: its runner with the server's command
// handler and serializer, which find planes in the scene.
#include <dorvaleserver/app/serverdevicekind.h>

#include <planessparsedevice/planessparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/commandhandlers/dorvaleplanescommandhandler.h>
#include <dorvaleserver/serializers/dorvaleplanesserializer.h>

namespace qv {
namespace {

bool StartPlanes(DorvaleServer& server, sd::SparseDeviceMule<sd::PlanesSparseDevice>& mule,
                 const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry, std::make_unique<DorvalePlanesCommandHandler>(&server.GetScene()),
                            std::make_unique<DorvalePlanesSerializer>(&server.GetScene()));
}

}  // namespace

ServerDeviceKind PlanesServerKind() {
    return {SparseDeviceType::Planes, &MakeKindRunner<sd::PlanesSparseDevice, &StartPlanes>};
}

}  // namespace qv
