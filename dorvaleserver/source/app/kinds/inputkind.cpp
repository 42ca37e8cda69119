// The input-controller kind in the server: its runner with the kind's own
// command handler. Its controller gizmos come with the controllers the
// server device's commands create.
#include <dorvaleserver/app/serverdevicekind.h>

#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>

#include <dorvaleserver/app/dorvaleserver.h>

namespace qv {

ServerDeviceKind InputServerKind() {
    return {SparseDeviceType::Input, [](DorvaleServer& server) -> std::unique_ptr<AServerKindRunner> {
                return std::make_unique<ServerKindRunner<sd::InputSparseDevice>>(
                    server, [](DorvaleServer& owner, auto& mule, const auto& entry) {
                        return owner.RunDevice(mule, entry, new sd::InputCommandHandler());
                    });
            }};
}

}  // namespace qv
