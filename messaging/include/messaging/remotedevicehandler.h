// Keeps the socket-server client of each remote device by serial number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace qv {

class AMessageContext;
class SocketServerClient;

// Owned by a pipe provider, which drops every client at its clean-up. Used by
// one thread; no lock.
class RemoteDeviceHandler {
public:
    RemoteDeviceHandler();
    virtual ~RemoteDeviceHandler();
    RemoteDeviceHandler(const RemoteDeviceHandler&) = delete;
    RemoteDeviceHandler& operator=(const RemoteDeviceHandler&) = delete;

    // The client of the serial, connected and version-checked when new.
    // messageContext must be a context of this library's ZeroMQ transport.
    // Null with error set when the device cannot be reached, its version is
    // too old, or a client of the serial already talks to another port.
    SocketServerClient* ConnectRemoteClient(AMessageContext* messageContext, const std::string& serial,
                                            int32_t remotePort, uint32_t requiredApiLevel, std::string& error);
    // Destroys and forgets the serial's client; false when there is none.
    bool DisconnectRemoteClient(const std::string& serial);
    // The client kept under the serial, or null.
    SocketServerClient* GetRemoteClient(const std::string& serial) const;
    // The client whose own serial is the given one, or null.
    SocketServerClient* FindRemoteClient(const std::string& serial) const;
    // Destroys every client.
    void RemoveAllClients();

private:
    std::unordered_map<std::string, std::unique_ptr<SocketServerClient>> m_clients;
};

}  // namespace qv
