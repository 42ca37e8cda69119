// The generic command handler of every sparse device.
#include <sparsedevice/sparsedevicecommandhandler.h>

namespace qv::sd {

bool SparseDeviceCommandHandler::RegisterHandlers(CommandIndex& /*commandIndex*/) {
    // The generic device commands are entered here, each with
    // RegisterCommand<Request>(commandIndex, kGenericCommandHandlerIndex, ...).
    return true;
}

}  // namespace qv::sd
