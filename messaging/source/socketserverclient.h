// SocketServerClient: speaks the socket-server protocol to the server package
// on one real device, through ports mapped by the debug bridge.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "socketserverbase.h"

namespace google::protobuf {
class MessageLite;
}

namespace qv {

class QvdbAccessor;

// Every command is one frame out and one frame back on a REQ socket. A command
// whose reply did not come in time does not hold up the next one, and its late
// reply is dropped. Used by one thread. Ports are TCP ports; -1 stands for
// none.
class SocketServerClient : public SocketServerBase {
public:
    // How a port pair is made: the device connects to a desktop port
    // (reverse) or the desktop to a device port (forward).
    enum HostRole : int32_t {
        kReverse = 0,
        kForward = 1,
    };

    // The protocol version this client speaks.
    static constexpr uint8_t kProtocolVersion = 3;
    // The package on the device that runs the socket server.
    static constexpr const char* kServerPackage = "com.tarnwell.socketserver";
    // The routing identity of the client's socket.
    static constexpr const char* kSocketIdentity = "socket server";
    // Waits of the commands that the protocol gives longer.
    static constexpr int kLongTimeoutMs = 15000;

    // Throws zmq::error_t when the socket cannot be made.
    SocketServerClient(zmq::context_t& zmqContext, const std::string& serial, int32_t remotePort);
    // Closes the socket, then removes every port mapping of the accessor.
    ~SocketServerClient() override;

    // Forwards a free local port to the device's socket-server port and
    // connects to it. The forward is not entered in the pairing maps.
    bool Connect();
    // The device speaks a platform API level of at least requiredLevel.
    bool CheckVersion(uint32_t requiredLevel, std::string& error);

    // Commands; false on any failure, already logged.
    bool CommandVersion(uint32_t requiredLevel, std::string& error);
    bool CommandGetPort(int32_t& port);
    bool CommandAdvertiseHVX(int32_t port, const std::string& name);
    bool CommandConnectSharedMemory(int32_t writeRemotePort, int32_t readRemotePort,
                                    const google::protobuf::MessageLite& message);
    bool CommandDisconnectSharedMemory(const std::string& name, uint8_t value);
    bool RunRemoteTest(uint8_t value, uint16_t first, uint16_t second);

    // CommandGetPort; port is -1 on failure.
    bool GetRemotePort(int32_t& port);
    // Gives the hub's local port a device port and tells the device about it.
    bool AdvertiseHVX(int32_t localPort, const std::string& name);
    // Pairs a read path (reverse) and a write path (forward) and asks the
    // device to connect the shared memory described by message.
    bool ConnectSharedMemory(const google::protobuf::MessageLite& message, int32_t& readLocalPort,
                             int32_t& writeLocalPort, int32_t& writeRemotePort, int32_t& readRemotePort);
    bool DisconnectSharedMemory(const std::string& name, uint8_t value, int32_t readLocalPort,
                                int32_t writeLocalPort, int32_t writeRemotePort, int32_t readRemotePort);

    // Pairing; role is a HostRole, another value fails.
    bool PerformPortForwardReverse(int32_t role, int32_t localPort, int32_t remotePort);
    bool PerformPortUnforwardReverse(int32_t role, int32_t localPort, int32_t remotePort);
    // A new free local port with the given device port.
    bool PairWithRemotePort(int32_t role, int32_t remotePort, int32_t& localPort);
    // The given local port with a new device port.
    bool PairWithLocalPort(int32_t role, int32_t localPort, int32_t& remotePort);
    // Both new.
    bool PairNewPorts(int32_t role, int32_t& localPort, int32_t& remotePort);
    bool FindPairedRemotePort(int32_t role, int32_t localPort, int32_t& remotePort) const;
    bool FindPairedLocalPort(int32_t role, int32_t remotePort, int32_t& localPort) const;

    // Judges a reply that is not the expected success; always false.
    static bool HandleErrors(const std::string& reply, std::string& error);
    static bool HandleErrorsAndLog(const std::string& reply);

    const std::string& GetSerial() const { return m_serial; }
    int32_t GetSocketServerPort() const { return m_remotePort; }
    // The wait for the commands that the protocol gives 5000 ms; tests shorten it.
    void SetReplyTimeoutMs(int timeoutMs) { m_replyTimeoutMs = timeoutMs; }

private:
    using PortMap = std::unordered_map<int32_t, int32_t>;

    // Sends the request and receives one reply; sendTimedOut and recvTimedOut
    // tell which step timed out.
    bool Exchange(const std::string& request, std::string& reply, int sendTimeoutMs, int recvTimeoutMs,
                  bool* sendTimedOut = nullptr, bool* recvTimedOut = nullptr);
    // Exchange, then success exactly when the reply is "ACK".
    bool ExchangeForAck(const std::string& request, int sendTimeoutMs, int recvTimeoutMs);
    PortMap* Map(int32_t role);
    PortMap* BackMap(int32_t role);

    int32_t m_remotePort;
    zmq::socket_t m_socket;  // connected once by Connect
    std::unique_ptr<QvdbAccessor> m_accessor;
    int m_replyTimeoutMs = 5000;
    PortMap m_forwardMap;      // local to remote
    PortMap m_reverseMap;      // local to remote
    PortMap m_forwardBackMap;  // remote to local
    PortMap m_reverseBackMap;  // remote to local
    std::string m_serial;
};

}  // namespace qv
