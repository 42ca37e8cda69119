// The remote-device handler: one socket-server client per device serial.
#include <messaging/remotedevicehandler.h>

#include <logging/logger.h>
#include <logging/logstream.h>

#include "socketserverclient.h"
#include "zmqmessagingimpl.h"

namespace qv {

// Keeps one connected socket-server client per device serial and owns it in m_clients.
// ConnectRemoteClient adds a client only after it has connected and passed the version check, and
// the look-ups return plain pointers that stay valid until the client is disconnected or the
// handler is destroyed.
RemoteDeviceHandler::RemoteDeviceHandler() = default;

RemoteDeviceHandler::~RemoteDeviceHandler() { RemoveAllClients(); }

SocketServerClient* RemoteDeviceHandler::ConnectRemoteClient(AMessageContext* messageContext,
                                                             const std::string& serial, int32_t remotePort,
                                                             uint32_t requiredApiLevel, std::string& error) {
    error.clear();
    auto* zmqContext = dynamic_cast<ZMQMessageContext*>(messageContext);
    CHECK(zmqContext != nullptr);
    if (zmqContext == nullptr) {
        return nullptr;
    }
    auto existing = m_clients.find(serial);
    if (existing != m_clients.end()) {
        // The same serial and port reuse the client. With port 5000 connected, asking for 6000
        // fails until DisconnectRemoteClient is called.
        if (existing->second->GetSocketServerPort() == remotePort) {
            LOG_INFO("Remote client already connected");
            return existing->second.get();
        }
        error = "Remote client already connected at port " + std::to_string(existing->second->GetSocketServerPort());
        return nullptr;
    }
    std::unique_ptr<SocketServerClient> client;
    try {
        client = std::make_unique<SocketServerClient>(zmqContext->GetZmqContext(), serial, remotePort);
    } catch (const zmq::error_t& exception) {
        LOG_ERROR("Failed to create the socket-server client for %s: %s", serial.c_str(), exception.what());
        error = "Remote client is not available";
        return nullptr;
    }
    if (!client->Connect()) {
        error = "Remote client is not available";
        return nullptr;
    }
    // Any early return before the map insertion destroys the new client, so no half-connected one
    // is kept.
    if (!client->CheckVersion(requiredApiLevel, error)) {
        return nullptr;
    }
    // The pointer is taken before the move, which leaves client empty.
    SocketServerClient* kept = client.get();
    m_clients[serial] = std::move(client);
    return kept;
}

// Erasing destroys the client, so pointers handed out for this serial must no longer be used.
bool RemoteDeviceHandler::DisconnectRemoteClient(const std::string& serial) { return m_clients.erase(serial) > 0; }

SocketServerClient* RemoteDeviceHandler::GetRemoteClient(const std::string& serial) const {
    auto found = m_clients.find(serial);
    return found != m_clients.end() ? found->second.get() : nullptr;
}

SocketServerClient* RemoteDeviceHandler::FindRemoteClient(const std::string& serial) const {
    // Every client is kept under its own serial.
    return GetRemoteClient(serial);
}

void RemoteDeviceHandler::RemoveAllClients() { m_clients.clear(); }

}  // namespace qv
