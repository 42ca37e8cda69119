// DorvaleServerCommandHandler: the scene-control commands of the server's own
// device.
#pragma once

#include <mutex>

#include <sparsedevice/asparsedevicecommandhandler.h>

namespace qv {

// Created with new by the server's device start and handed to the server
// device, which owns it. Runs on the server device's thread.
//
// So far no command of its own: the scene-control commands come with the
// scene command handlers; the device answers the generic commands meanwhile.
class DorvaleServerCommandHandler : public sd::ASparseDeviceCommandHandler {
public:
    DorvaleServerCommandHandler() = default;
    ~DorvaleServerCommandHandler() override = default;

    bool RegisterHandlers(sd::CommandIndex& commandIndex) override;

private:
    // Serialises the handlers that touch the scene.
    std::mutex m_mutex;
};

}  // namespace qv
