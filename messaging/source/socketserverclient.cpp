// The socket-server client: commands, reply judging and port pairing.
#include "socketserverclient.h"

#include <google/protobuf/message_lite.h>

#include <logging/logger.h>
#include <messaging/qvdbaccessor.h>
#include <utils/messageaddress.h>

namespace qv {

namespace {

constexpr size_t kTagSize = 3;

// compare() clamps to the length of the reply, so a reply shorter than the tag simply does not
// match.
bool HasTag(const std::string& reply, const char* tag) { return reply.compare(0, kTagSize, tag) == 0; }

// tag, then a 16-bit port.
std::string TagAndPort(const char* tag, size_t extra, int32_t port) {
    // The port takes bytes 3 and 4, and extra reserves zeroed bytes behind it for the caller to
    // fill. Port 40000 is 0x9C40, so those two bytes become 0x9C and 0x40.
    std::string frame(kTagSize + 2 + extra, '\0');
    frame.replace(0, kTagSize, tag);
    SocketServerBase::WriteUInt16(reinterpret_cast<uint8_t*>(frame.data()), kTagSize, static_cast<uint16_t>(port));
    return frame;
}

}  // namespace

SocketServerClient::SocketServerClient(zmq::context_t& zmqContext, const std::string& serial, int32_t remotePort)
    : SocketServerBase(zmqContext), m_remotePort(remotePort), m_accessor(std::make_unique<QvdbAccessor>(serial)),
      m_serial(serial) {
    m_socket = zmq::socket_t(m_zmqContext, zmq::socket_type::req);
    // ZeroMQ applies the routing id to later connections only, so it has to be set before Connect
    // runs.
    m_socket.set(zmq::sockopt::routing_id, std::string(kSocketIdentity));
    // A request whose reply never came does not block the next one, and each
    // request carries an id that its reply must echo, so that a late reply is
    // dropped rather than taken for a later command's. (A fresh socket would
    // reconnect under the same identity, which the device may refuse while it
    // still holds the old connection.)
    m_socket.set(zmq::sockopt::req_relaxed, 1);
    m_socket.set(zmq::sockopt::req_correlate, 1);
    // Closing the socket drops unsent requests at once, so terminating the borrowed context does
    // not wait for an absent device.
    m_socket.set(zmq::sockopt::linger, 0);
}

// The socket is closed before the accessor that set up its port forward is released. It must also
// be closed before the context's owner can finish terminating the context.
SocketServerClient::~SocketServerClient() {
    m_socket.close();
    m_accessor.reset();
}

// Reaches the device through a local port that the accessor forwards to m_remotePort, so the
// forward must exist before the socket connects. A TCP connect in ZeroMQ completes in the
// background, so true does not prove that the server answers; the version command does.
bool SocketServerClient::Connect() {
    int32_t localPort = 0;
    if (!GetEphemeralPort(&localPort) || !m_accessor->ForwardPort(localPort, m_remotePort)) {
        return false;
    }
    const std::string endpoint = "tcp://localhost:" + std::to_string(localPort);
    try {
        m_socket.connect(endpoint);
    } catch (const zmq::error_t& error) {
        LOG_ERROR("Failed to connect to %s: %s", endpoint.c_str(), error.what());
        return false;
    }
    return true;
}

// Sends one request and waits for its reply. The two timeouts apply one after the other, so a call
// can take up to their sum. The reply string is written only on success.
bool SocketServerClient::Exchange(const std::string& request, std::string& reply, int sendTimeoutMs,
                                  int recvTimeoutMs, bool* sendTimedOut, bool* recvTimedOut) {
    // Both flags are cleared up front because a failed send returns before Recv could reset its
    // own flag.
    if (sendTimedOut != nullptr) {
        *sendTimedOut = false;
    }
    if (recvTimedOut != nullptr) {
        *recvTimedOut = false;
    }
    zmq::message_t frame(request.data(), request.size());
    if (!Send(m_socket, frame, sendTimeoutMs, sendTimedOut)) {
        return false;
    }
    zmq::message_t answer;
    if (!Recv(m_socket, answer, recvTimeoutMs, recvTimedOut)) {
        return false;
    }
    reply = answer.to_string();
    return true;
}

// Serves commands whose reply carries no data: only the exact three bytes "ACK" count as success.
// An ACK with anything behind it goes to the error path like a NAK.
bool SocketServerClient::ExchangeForAck(const std::string& request, int sendTimeoutMs, int recvTimeoutMs) {
    std::string reply;
    if (!Exchange(request, reply, sendTimeoutMs, recvTimeoutMs)) {
        return false;
    }
    if (reply != "ACK") {
        return HandleErrorsAndLog(reply);
    }
    LOG_VERBOSE("Got ACK from remote");
    return true;
}

// Turns a reply that the caller has already rejected into an error text, and returns false in
// every case. "NAKbusy" gives "busy", and a bare "NAK" gives an empty text.
bool SocketServerClient::HandleErrors(const std::string& reply, std::string& error) {
    if (reply.size() > 2 && (HasTag(reply, "NAK") || HasTag(reply, "ERR") || HasTag(reply, "ACK"))) {
        error = reply.substr(kTagSize);
        if (HasTag(reply, "NAK")) {
            LOG_ERROR("Got NAK from server: %s", error.c_str());
        } else if (HasTag(reply, "ERR")) {
            LOG_ERROR("Got ERR from server: %s", error.c_str());
        } else {
            // Reached when an ACK has the wrong shape for its command. The log keeps the actual
            // content, while the caller receives the general text below.
            LOG_ERROR("Got unexpected ACK from server: %s", error.c_str());
            error = "Unexpected content in ACK message: client and server may be different versions";
        }
        return false;
    }
    // Replies without a known tag, including an empty one, are passed on whole.
    error = reply;
    LOG_ERROR("Got unknown reply from server: %s", error.c_str());
    return false;
}

// For callers with no error string to fill. It returns false so that a command can end with a
// direct return of this call.
bool SocketServerClient::HandleErrorsAndLog(const std::string& reply) {
    std::string error;
    HandleErrors(reply, error);
    if (!error.empty()) {
        LOG_ERROR("%s", error.c_str());
    }
    return false;
}

// Without an open socket the result is false with an empty error, so callers cannot rely on a text
// being there after a failure.
bool SocketServerClient::CheckVersion(uint32_t requiredLevel, std::string& error) {
    if (!m_socket) {
        error.clear();
        return false;
    }
    return CommandVersion(requiredLevel, error);
}

// Sends VER and compares the level in the reply with requiredLevel. The error is cleared first and
// stays empty when the exchange fails for a reason other than a timeout.
bool SocketServerClient::CommandVersion(uint32_t requiredLevel, std::string& error) {
    error.clear();
    const std::string package = kServerPackage;
    std::string request = "VER";
    // The protocol version travels as one raw byte, not as digits, which makes the request four
    // bytes long.
    request.push_back(static_cast<char>(kProtocolVersion));
    std::string reply;
    bool sendTimedOut = false;
    bool recvTimedOut = false;
    if (!Exchange(request, reply, m_replyTimeoutMs, m_replyTimeoutMs, &sendTimedOut, &recvTimedOut)) {
        // At most one flag can be set, because a send that timed out never gets as far as
        // receiving.
        if (sendTimedOut) {
            error = "Was not able to send version check request.\nBe sure the device is connected properly and "
                    "that the " + package + " package is running.";
        } else if (recvTimedOut) {
            error = "Did not receive a reply to the version check request.\nNOTE: this usually indicates a "
                    "mismatch between a consumer vs. R&D device.\nIf you have a consumer device, you need an "
                    "official release of Kelto SDK to talk to it.\nOtherwise, be sure the device is connected "
                    "properly and that the " + package + " package is running.";
        }
        return false;
    }
    if (reply.size() < kTagSize || !HasTag(reply, "ACK")) {
        HandleErrors(reply, error);
        // This exact text from the server is replaced with advice the user can act on; other error
        // texts pass through unchanged.
        if (error == "Bad VER message") {
            error = "The " + package + " package on device is out-of-date.  Please install a newer version.";
        }
        return false;
    }
    // Three tag bytes plus a four-byte level make seven the minimum, and this check keeps
    // ReadUInt32 inside the reply. Longer replies are accepted and the rest is ignored.
    if (reply.size() < kTagSize + 4) {
        error = "Unexpectedly short reply to VER command.  Verify that Vantis and the " + package +
                " package match.";
        return false;
    }
    uint32_t level = ReadUInt32(reinterpret_cast<const uint8_t*>(reply.data()), kTagSize);
    // An equal level passes. Level bytes 00 00 00 1D read as 29, which satisfies a required 29 but
    // not 30.
    if (level < requiredLevel) {
        error = "The device is running an older platform API level (" + std::to_string(level) + ") " +
                "than the minimum level (" + std::to_string(requiredLevel) + "). " +
                "Verify that you are using a Kelto SDK and Vantis compatible with the device image.";
        return false;
    }
    LOG_VERBOSE("Got ACK from remote");
    return true;
}

// Asks the device for a port number. On failure the port argument is left untouched; GetRemotePort
// is the variant that sets it to -1.
bool SocketServerClient::CommandGetPort(int32_t& port) {
    std::string reply;
    if (!Exchange("GET", reply, m_replyTimeoutMs, m_replyTimeoutMs)) {
        return false;
    }
    // Exactly five bytes are expected: "ACK" followed by 0x9C 0x40 means port 40000. A bare "ACK"
    // is therefore an error here, unlike in ExchangeForAck.
    if (reply.size() != kTagSize + 2 || !HasTag(reply, "ACK")) {
        return HandleErrorsAndLog(reply);
    }
    port = ReadUInt16(reinterpret_cast<const uint8_t*>(reply.data()), kTagSize);
    LOG_VERBOSE("Got ACK %d from remote", port);
    return true;
}

bool SocketServerClient::GetRemotePort(int32_t& port) {
    if (!CommandGetPort(port)) {
        port = -1;
        return false;
    }
    return true;
}

// The name follows the port and runs to the end of the frame, with neither a length nor a
// terminator.
bool SocketServerClient::CommandAdvertiseHVX(int32_t port, const std::string& name) {
    std::string reply;
    if (!Exchange(TagAndPort("HVX", 0, port) + name, reply, m_replyTimeoutMs, m_replyTimeoutMs)) {
        return false;
    }
    if (reply != "ACK") {
        return HandleErrorsAndLog(reply);
    }
    LOG_VERBOSE("Got ACK %d from remote", port);
    return true;
}

// The frame holds "MEM", the write port in bytes 3 and 4, the read port in bytes 5 and 6, and the
// serialized message from byte 7. Note that the write port comes first.
bool SocketServerClient::CommandConnectSharedMemory(int32_t writeRemotePort, int32_t readRemotePort,
                                                    const google::protobuf::MessageLite& message) {
    std::string request = TagAndPort("MEM", 2, writeRemotePort);
    WriteUInt16(reinterpret_cast<uint8_t*>(request.data()), kTagSize + 2, static_cast<uint16_t>(readRemotePort));
    std::string bytes;
    // The partial form serializes even when required fields are unset, so such a message is still
    // sent.
    if (!message.SerializePartialToString(&bytes)) {
        LOG_ERROR("Failed to serialize %s", message.GetTypeName().c_str());
        return false;
    }
    // Only the wait for the reply gets the long timeout; sending keeps the ordinary one.
    return ExchangeForAck(request + bytes, m_replyTimeoutMs, kLongTimeoutMs);
}

// The frame is "MUM", one raw value byte, then the name up to the end of the frame.
bool SocketServerClient::CommandDisconnectSharedMemory(const std::string& name, uint8_t value) {
    std::string request = "MUM";
    request.push_back(static_cast<char>(value));
    return ExchangeForAck(request + name, kLongTimeoutMs, kLongTimeoutMs);
}

bool SocketServerClient::RunRemoteTest(uint8_t value, uint16_t first, uint16_t second) {
    // This command has a four-byte tag, so TagAndPort does not fit. The value sits at byte 4,
    // first at bytes 5 and 6, and second at bytes 7 and 8, nine bytes in all.
    std::string request(4 + 1 + 2 + 2, '\0');
    request.replace(0, 4, "TEST");
    auto* bytes = reinterpret_cast<uint8_t*>(request.data());
    bytes[4] = value;
    WriteUInt16(bytes, 5, first);
    WriteUInt16(bytes, 7, second);
    return ExchangeForAck(request, m_replyTimeoutMs, m_replyTimeoutMs);
}

// The device picks a port, the accessor reverses it to localPort, and only then is the name
// advertised, so the route is in place before the device is told about it.
bool SocketServerClient::AdvertiseHVX(int32_t localPort, const std::string& name) {
    int32_t devicePort = -1;
    if (!CommandGetPort(devicePort) || !PerformPortForwardReverse(kReverse, localPort, devicePort)) {
        LOG_ERROR("Failed to allocate port to device %s", name.c_str());
        return false;
    }
    return CommandAdvertiseHVX(devicePort, name);
}

// Sets up one port pair per direction, then announces both to the device. The read pair is
// reversed and the write pair is forwarded, and all four ports are handed back because
// DisconnectSharedMemory needs them again.
bool SocketServerClient::ConnectSharedMemory(const google::protobuf::MessageLite& message, int32_t& readLocalPort,
                                             int32_t& writeLocalPort, int32_t& writeRemotePort,
                                             int32_t& readRemotePort) {
    if (!GetEphemeralPort(&readLocalPort) || !GetRemotePort(readRemotePort) ||
        !PerformPortForwardReverse(kReverse, readLocalPort, readRemotePort)) {
        LOG_ERROR("Failed to allocate read port to device");
        return false;
    }
    if (!GetEphemeralPort(&writeLocalPort) || !GetRemotePort(writeRemotePort) ||
        !PerformPortForwardReverse(kForward, writeLocalPort, writeRemotePort)) {
        LOG_ERROR("Failed to allocate write port to device");
        return false;
    }
    return CommandConnectSharedMemory(writeRemotePort, readRemotePort, message);
}

// The device must acknowledge the disconnect before either pairing is removed. The chain stops at
// the first failure, and the steps after it are not run.
bool SocketServerClient::DisconnectSharedMemory(const std::string& name, uint8_t value, int32_t readLocalPort,
                                                int32_t writeLocalPort, int32_t writeRemotePort,
                                                int32_t readRemotePort) {
    return CommandDisconnectSharedMemory(name, value) &&
           PerformPortUnforwardReverse(kReverse, readLocalPort, readRemotePort) &&
           PerformPortUnforwardReverse(kForward, writeLocalPort, writeRemotePort);
}

// Maps local port to remote port for the given role, and gives null for an unknown one.
SocketServerClient::PortMap* SocketServerClient::Map(int32_t role) {
    return role == kReverse ? &m_reverseMap : role == kForward ? &m_forwardMap : nullptr;
}

// The same pairs keyed by remote port, so lookups from the device side need no search. Both maps
// must be changed together.
SocketServerClient::PortMap* SocketServerClient::BackMap(int32_t role) {
    return role == kReverse ? &m_reverseBackMap : role == kForward ? &m_forwardBackMap : nullptr;
}

bool SocketServerClient::PerformPortForwardReverse(int32_t role, int32_t localPort, int32_t remotePort) {
    // Rejecting other roles here is what allows the results of Map and BackMap to be dereferenced
    // below without a null check.
    if (role != kReverse && role != kForward) {
        LOG_ERROR("unexpected hostRole %d", role);
        return false;
    }
    bool done = role == kReverse ? m_accessor->ReversePort(localPort, remotePort)
                                 : m_accessor->ForwardPort(localPort, remotePort);
    // The pair is recorded only once the accessor has succeeded. Pairing local 5000 with remote
    // 7000 stores 5000 to 7000 in one map and 7000 to 5000 in the other.
    if (!done) {
        return false;
    }
    (*Map(role))[localPort] = remotePort;
    (*BackMap(role))[remotePort] = localPort;
    return true;
}

bool SocketServerClient::PerformPortUnforwardReverse(int32_t role, int32_t localPort, int32_t remotePort) {
    if (role != kReverse && role != kForward) {
        LOG_ERROR("unexpected hostRole %d", role);
        return false;
    }
    bool done = role == kReverse ? m_accessor->UnreversePort(localPort, remotePort)
                                 : m_accessor->UnforwardPort(localPort, remotePort);
    // If the accessor fails, the records stay, so the Find methods still report the pair.
    if (!done) {
        return false;
    }
    Map(role)->erase(localPort);
    BackMap(role)->erase(remotePort);
    return true;
}

// For a known device port: only the local end is newly chosen, and it is returned through
// localPort.
bool SocketServerClient::PairWithRemotePort(int32_t role, int32_t remotePort, int32_t& localPort) {
    if (!GetEphemeralPort(&localPort)) {
        return false;
    }
    return PerformPortForwardReverse(role, localPort, remotePort);
}

// For a known local port: the device is asked for the other end, so this needs a working
// connection. If that request fails, remotePort is -1.
bool SocketServerClient::PairWithLocalPort(int32_t role, int32_t localPort, int32_t& remotePort) {
    if (!GetRemotePort(remotePort)) {
        return false;
    }
    return PerformPortForwardReverse(role, localPort, remotePort);
}

// Chooses the local port first, then leaves the device port and the pairing to PairWithLocalPort.
bool SocketServerClient::PairNewPorts(int32_t role, int32_t& localPort, int32_t& remotePort) {
    if (!GetEphemeralPort(&localPort)) {
        return false;
    }
    return PairWithLocalPort(role, localPort, remotePort);
}

// Looks only at pairs recorded by this object and does not ask the device. The map is chosen here
// again because Map is not const.
bool SocketServerClient::FindPairedRemotePort(int32_t role, int32_t localPort, int32_t& remotePort) const {
    const PortMap* map = role == kReverse ? &m_reverseMap : role == kForward ? &m_forwardMap : nullptr;
    auto found = map != nullptr ? map->find(localPort) : PortMap::const_iterator();
    // The null test must come first: for an unknown role, found is a default iterator that belongs
    // to no map and must not be compared.
    if (map == nullptr || found == map->end()) {
        remotePort = -1;
        return false;
    }
    remotePort = found->second;
    return true;
}

// The opposite lookup, through the back maps. An unknown role and an unpaired port look the same
// to the caller: false, with localPort set to -1.
bool SocketServerClient::FindPairedLocalPort(int32_t role, int32_t remotePort, int32_t& localPort) const {
    const PortMap* map = role == kReverse ? &m_reverseBackMap : role == kForward ? &m_forwardBackMap : nullptr;
    auto found = map != nullptr ? map->find(remotePort) : PortMap::const_iterator();
    if (map == nullptr || found == map->end()) {
        localPort = -1;
        return false;
    }
    localPort = found->second;
    return true;
}

}  // namespace qv
