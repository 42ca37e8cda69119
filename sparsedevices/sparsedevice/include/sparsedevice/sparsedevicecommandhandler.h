// SparseDeviceCommandHandler: the command handler every sparse device keeps
// at index 0, for the requests any device answers whatever its kind.
#pragma once

#include <sparsedevice/asparsedevicecommandhandler.h>

namespace qv::sd {

// Made by the SparseDevice constructor, owned by the device; runs on the
// device's thread.
class SparseDeviceCommandHandler : public ASparseDeviceCommandHandler {
public:
    // Registers the generic commands under kGenericCommandHandlerIndex.
    bool RegisterHandlers(CommandIndex& commandIndex) override;
};

}  // namespace qv::sd
