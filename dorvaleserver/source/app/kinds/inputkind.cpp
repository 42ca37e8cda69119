// The input-controller kind in the server: its runner with the kind's own
// command handler. Its controller gizmos come with the controllers the
// server device's commands create.
#include <dorvaleserver/app/serverdevicekind.h>

#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>

namespace qv {
namespace {

bool StartInput(DorvaleServer& server, sd::SparseDeviceMule<sd::InputSparseDevice>& mule,
                const sd::ManifestProcessor::ManifestData& entry) {
    return server.RunDevice(mule, entry, std::make_unique<sd::InputCommandHandler>());
}

}  // namespace

ServerDeviceKind InputServerKind() {
    return {SparseDeviceType::Input, &MakeKindRunner<sd::InputSparseDevice, &StartInput>};
}

}  // namespace qv
