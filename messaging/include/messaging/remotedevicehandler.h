// Keeps the socket-server client of each remote device by serial number.
#pragma once

namespace qv {

// Owned by a pipe provider, which drops every client at its clean-up. This
// form connects no remote device, so it holds no clients.
class RemoteDeviceHandler {
public:
    RemoteDeviceHandler() = default;
    virtual ~RemoteDeviceHandler();
    RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
    RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

    // Destroys every client.
    void RemoveAllClients();
};

}  // namespace qv
