// The ZeroMQ forms of wire messages, the message context, pipes, transport
// providers and the pipe provider. Private to the messaging library (and its
// tests): nothing outside sees a ZeroMQ type.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zmq.hpp>

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/remotedevicehandler.h>

namespace qv {

// The payload frame both concrete message kinds hold, so that the context
// encodes and decodes either through the same code.
class ZMQPayload {
public:
    virtual ~ZMQPayload() = default;
    zmq::message_t& GetPayload() { return m_payload; }
    const zmq::message_t& GetPayload() const { return m_payload; }

private:
    zmq::message_t m_payload;
};

// The payload part of a wire message made by this library, or null.
ZMQPayload* GetZmqPayload(AMessage* message);
const ZMQPayload* GetZmqPayload(const AMessage* message);

// The message of request/reply pipes.
class ZMQMessage : public AMessage, public ZMQPayload {
public:
    const std::string& GetTypeName() const override { return m_typeName; }
    void SetTypeName(const std::string& typeName) override { m_typeName = typeName; }
    std::string ToString() const override;

private:
    std::string m_typeName = "<unset>";
};

// The message of event pipes. A received event keeps its header frame, so
// that an event passed on unchanged (the hub's relay) goes out with the
// frame it came with instead of one built anew.
class ZMQChannelMessage : public AChannelMessage, public ZMQPayload {
public:
    const std::string& GetTypeName() const override { return m_typeName; }
    void SetTypeName(const std::string& typeName) override {
        m_typeName = typeName;
        m_fieldsParsed = false;
    }
    std::string ToString() const override;
    int32_t GetChannelId() const override { return m_channelId; }
    const std::string& GetChannelName() const override { return m_channelName; }
    void SetChannelId(int32_t channelId) override {
        m_channelId = channelId;
        m_fieldsParsed = false;
    }
    void SetChannelName(const std::string& channelName) override {
        m_channelName = channelName;
        m_fieldsParsed = false;
    }

    // Takes a received header frame: its type name, channel name and id
    // become this event's (the strings keep their storage), and the frame is
    // kept for TakeHeader. False, the event unchanged, when the frame is no
    // event header (see ParseEventHeader).
    bool ReadHeader(zmq::message_t&& header);
    // The header frame that sends this event: the kept one while it still
    // states the event's type name, channel name and id, otherwise one built
    // from them. Keeps none afterwards.
    zmq::message_t TakeHeader();

private:
    std::string m_typeName = "<unset>";
    int32_t m_channelId = 0;
    std::string m_channelName;
    // No setter was called since ReadHeader parsed (or matched) a header:
    // the names hold no NUL, so a header frame that compares equal to the
    // fields parses to them, and a kept m_header states them.
    bool m_fieldsParsed = false;
    // The header frame of the last receive until a send takes it; empty
    // otherwise.
    zmq::message_t m_header;
};

// The message as an event of this library, or null.
ZMQChannelMessage* GetZmqChannelMessage(AMessage* message);

// Builds an event's header frame: type name, NUL, channel name, NUL, channel
// id as 4 bytes little-endian.
zmq::message_t BuildEventHeader(const std::string& typeName, const std::string& channelName, int32_t channelId);
// Splits a header frame; false unless it is exactly type + 1 + channel + 1 + 4
// bytes. Never reads past the end.
bool ParseEventHeader(const uint8_t* data, size_t size, std::string& typeName, std::string& channelName,
                      int32_t& channelId);

// The frame's bytes as a hex dump, for log records.
std::string DumpFrame(const zmq::message_t& frame);

// A time-out in milliseconds as ZeroMQ takes it (zmq_poll, ZMQ_RCVTIMEO):
// -1 waits without limit.
long ToPollTimeout(int64_t timeoutMs);

class ZMQMessagePipeProvider;

class ZMQMessageContext : public AMessageContext {
public:
    // The ZeroMQ context is the manager's and outlives this context.
    ZMQMessageContext(const MessageAddress& serverAddress, zmq::context_t& zmqContext);
    ~ZMQMessageContext() override;

    zmq::context_t& GetZmqContext() const { return m_zmqContext; }

    bool DecodeMessage(const AMessage* wireMessage, google::protobuf::MessageLite* protoMessage) override;
    bool EncodeMessage(const google::protobuf::MessageLite* protoMessage, AMessage* wireMessage) override;
    // Bytes up to kCopiedBytesMax are copied into the frame; larger ones are
    // lent to ZeroMQ, which releases them when the last receiver is done.
    bool EncodeBytes(std::shared_ptr<const std::string> bytes, AMessage* wireMessage) override;
    static constexpr size_t kCopiedBytesMax = 4096;
    bool PollReaders(const std::vector<AMessageReader*>& readers, ReceivedMessages& received, int64_t timeoutMs,
                     bool* timedOut) override;
    int WaitForReaders(const std::vector<AMessageReader*>& readers, int64_t timeoutNs,
                       std::vector<bool>* ready, int wakeDescriptor = -1) override;
    int WaitForEmptiedReaders(const std::vector<AMessageReader*>& readers, int64_t timeoutNs,
                              std::vector<bool>& woken, int wakeDescriptor = -1) override;

private:
    zmq::context_t& m_zmqContext;
};

// The ZeroMQ part of every concrete pipe: the socket, the mutex that makes
// each whole multipart transfer (with its wait) and the closing exclusive, so
// that the frames of two messages never interleave, and the thread that owns
// the pipe.
class ZMQMessagePipeBase {
public:
    // Takes the socket and sets its linger time to 0, so closing never waits
    // for unsent messages. Throws zmq::error_t when the option is refused.
    explicit ZMQMessagePipeBase(zmq::socket_t&& socket);
    virtual ~ZMQMessagePipeBase();
    ZMQMessagePipeBase(const ZMQMessagePipeBase&) = delete;
    ZMQMessagePipeBase& operator=(const ZMQMessagePipeBase&) = delete;

    // For polling the socket without its mutex (PollReaders) and for tests.
    zmq::socket_t& GetSocket() { return m_socket; }

    enum class Transfer {
        kDone,       // every frame moved
        kWouldBlock, // nothing to receive or no room to send without waiting
        kFailed,     // a ZeroMQ error, logged
        kMalformed,  // a whole message of the wrong frame count, read and dropped, logged
    };

    // Use the socket's own time-out option rather than a wait of the call's.
    static constexpr int kSocketTimeout = -2;

protected:
    // Runs a transfer within the time-out: 0 tries once without waiting;
    // kWaitForeverMs blocks as long as the socket's own time-out allows; any
    // other value waits at most that long for the socket to be ready. False
    // when that wait timed out (timedOut set); otherwise result is the
    // transfer's outcome and flags the flags it ran with. transfer(flags,
    // waitMs) makes one try: the flags, and how long a blocking try may wait.
    // A template rather than a std::function, which would allocate for its
    // captures on every message; defined beside its callers.
    template <typename TransferFunction>
    bool Transact(int64_t timeoutMs, bool* timedOut, const TransferFunction& transfer, Transfer& result, int& flags);
    // Moves count frames as one multipart message; only the first frame uses
    // flags. Sending leaves the frames empty. waitMs bounds a blocking try.
    Transfer SendMessages(int flags, zmq::message_t* frames, size_t count, int waitMs = kSocketTimeout);
    // The same under m_mutex, held by the caller, with the socket's send
    // time-out as it is.
    Transfer SendMessagesHeld(int flags, zmq::message_t* frames, size_t count);
    // Receives exactly count frames. A message with fewer frames, or more (the
    // surplus is read and dropped so that it never starts the next receive),
    // is kMalformed.
    Transfer RecvMessages(int flags, zmq::message_t* frames, size_t count, int waitMs = kSocketTimeout);
    // One frame, waiting again when a handled signal interrupts the wait;
    // false when it would block. Other errors throw as zmq's own calls do.
    bool SendInterruptible(zmq::message_t& frame, int flags);
    bool RecvInterruptible(zmq::message_t& frame, int flags);
    // One whole send or receive of a pipe within its time-out (see Transact):
    // timedOut is set also when a try without waiting found the socket not
    // ready. A send that fails hands the last frame (the payload) back to
    // payload, so that it stays with its owner; where names the pipe in the
    // time-out warning.
    bool SendFrames(zmq::message_t* frames, size_t count, zmq::message_t& payload, int64_t timeoutMs,
                    bool* timedOut, const MessageAddress& where);
    Transfer ReceiveFrames(zmq::message_t* frames, size_t count, int64_t timeoutMs, bool* timedOut);

    // Notes, at trace level, a use from a thread other than the owner's.
    void NoteUseFromOtherThread() const;
    // Remembers the socket's own receive and send time-outs; called again
    // whenever the socket is replaced. Under m_mutex or before first use.
    void RecordSocketTimeouts();
    // Waits of this pipe end early once the context's hub is lost (client
    // pipes). Before first use; the context outlives the pipe.
    void GiveUpWhenServerLost(AMessageContext* context) { m_lossWatch = context; }

    std::mutex m_mutex;
    zmq::socket_t m_socket;

private:
    // Under m_mutex: makes the socket's receive (or send) time-out waitMs,
    // or its own one for kSocketTimeout.
    void UseTimeout(bool send, int waitMs);

    std::thread::id m_ownerThread;
    AMessageContext* m_lossWatch = nullptr;
    // Receive and send: the socket's own time-outs, and those set now.
    int m_socketTimeouts[2] = {-1, -1};
    int m_currentTimeouts[2] = {-1, -1};
};

class ZMQMessagePipeRequestReply : public AMessagePipeRequestReply, public ZMQMessagePipeBase {
public:
    // A REQ (client) or REP (server) socket, already connected or bound.
    ZMQMessagePipeRequestReply(AMessageContext* messageContext, const MessageAddress& address,
                               zmq::socket_t&& socket, const std::string& name);

    AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
    AMessage* CreateMessage() override;
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;

    // Client side: where a fresh socket connects when a request was sent and
    // its reply never read (time-out or failure), so that the next request
    // goes out instead of being refused.
    void SetReconnectEndpoint(const std::string& endpoint) { m_reconnectEndpoint = endpoint; }

    // Receive time-out of client sockets and send time-out of server sockets.
    static constexpr int kSocketTimeoutMs = 60000;

    // The largest frame a server socket receives: room for a 4096 x 4096
    // RGBA image target and the fields around it. Any local peer may send to
    // a server, so a larger request is not read at all: the transport drops
    // the peer's connection when the frame's header announces the size,
    // before any of it is buffered, and the peer gets no answer. In-process
    // peers pass whole messages and are not bounded.
    static constexpr int64_t kMaxRequestBytes = 65 * 1024 * 1024;

    // A client (REQ) socket: linger 0, the client receive time-out, connected
    // to the endpoint. Throws zmq::error_t.
    static zmq::socket_t OpenClientSocket(zmq::context_t& zmqContext, const std::string& endpoint);

private:
    // Answers a request that arrived with the wrong number of frames.
    void AnswerMalformedRequest();
    bool ReconnectClient();
    // True (logged) when the calling thread runs its reply-wait task inside a
    // wait of this pipe: a transfer now would break the exchange it waits for.
    bool IsUsedByItsOwnWait() const;

    bool m_isServer;
    // Client side: a request went out and its reply has not been read.
    bool m_awaitingReply = false;
    std::string m_reconnectEndpoint;
};

class ZMQMessagePipeEventListener : public AMessagePipeEventListener, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventListener(AMessageContext* messageContext, const MessageAddress& address,
                                zmq::socket_t&& socket);

    AMessage* ReceiveNext(int64_t timeoutMs, bool* timedOut) override;
    bool ReceiveInto(AChannelMessage& event, int64_t timeoutMs, bool* timedOut) override;
    bool Subscribe(const std::string& prefix) override;

private:
    // The body of both receives; the event is unchanged unless it succeeds.
    bool ReceiveEvent(ZMQChannelMessage& event, int64_t timeoutMs, bool* timedOut);
};

class ZMQMessagePipeEventSender : public AMessagePipeEventSender, public ZMQMessagePipeBase {
public:
    ZMQMessagePipeEventSender(AMessageContext* messageContext, const MessageAddress& address,
                              zmq::socket_t&& socket);

    AMessage* CreateMessage() override;
    AChannelMessage* CreateChannelMessage() override;
    // Never waits: timeoutMs is not used, and timedOut is only cleared.
    bool SendNext(AMessage* message, int64_t timeoutMs, bool* timedOut) override;
    uint64_t GetFullQueueCount() const override { return m_fullQueues.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    // How long after a full queue every send first takes in the reports of
    // room (a system call each).
    static constexpr Clock::duration kCatchUpTime = std::chrono::seconds(1);

    // Sends header and payload to every subscriber with room in its queue
    // (kDone, also when a full one lost the event).
    Transfer Publish(zmq::message_t* frames);
    // Under m_mutex: makes the socket process the reports of room its
    // subscribers' sides sent.
    void TakeInReportedRoom();
    // Verbose and trace records of one event; the frames are only read.
    void LogSend(const ZMQChannelMessage& event, const zmq::message_t& header, const zmq::message_t& payload);

    std::atomic<uint64_t> m_fullQueues{0};
    // Under m_mutex: the end of the catch-up after the last full queue;
    // the epoch when there was none.
    Clock::time_point m_catchUpUntil;
};

// Turns a logical name into a concrete address for one address text and kind.
class TransportProvider {
public:
    virtual ~TransportProvider() = default;
    virtual MessageAddress Resolve(const std::string& name, bool forceNew) = 0;
};

// LOOPBACK: the name becomes part of the in-process endpoint name.
class ZMQLoopbackAddressProvider : public TransportProvider {
public:
    explicit ZMQLoopbackAddressProvider(const std::string& address) : m_prefix(address.empty() ? "_" : address) {}
    MessageAddress Resolve(const std::string& name, bool forceNew) override;

private:
    std::string m_prefix;
};

// SOCKET: the empty name is the configured port; every other name gets a free
// local port of its own, kept until a forced resolution replaces it.
class ZMQSocketAddressProvider : public TransportProvider {
public:
    ZMQSocketAddressProvider(const std::string& host, int port);
    MessageAddress Resolve(const std::string& name, bool forceNew) override;

private:
    std::string m_hostPrefix;
    std::map<std::string, int> m_ports;
};

// A cached pipe: the logical address the caller passed and the pipe name.
struct PipeKey {
    MessageAddress address;
    std::string name;
    bool operator==(const PipeKey& other) const = default;
};

struct PipeKeyHash {
    size_t operator()(const PipeKey& key) const;
};

class ZMQMessagePipeProvider : public AMessagePipeProvider {
public:
    // The owner is the context being built; it outlives the provider.
    explicit ZMQMessagePipeProvider(ZMQMessageContext* messageContext);
    ~ZMQMessagePipeProvider() override;

    void Cleanup() override;
    AMessageContext* GetMessageContext() const override { return m_messageContext; }
    RemoteDeviceHandler* GetRemoteDeviceHandler() const override { return m_remoteDeviceHandler.get(); }
    MessageAddress Resolve(const MessageAddress& address, bool forceNew) override;
    AMessagePipeRequestReply* GetRequestReplyServer(const MessageAddress& address, const std::string& name) override;
    AMessagePipeRequestReply* GetRequestReplyClient(const MessageAddress& address, const std::string& name) override;
    AMessagePipeEventSender* GetEventSender(const MessageAddress& address, const std::string& name,
                                            bool connect) override;
    AMessagePipeEventListener* GetEventListener(const MessageAddress& address, const std::string& name,
                                                bool connect) override;
    void DisposePipe(AMessagePipe* pipe) override;
    void InvalidatePipes() override;

    // Null for NONE and IPC addresses and for a SOCKET address without a
    // valid port.
    std::shared_ptr<TransportProvider> GetTransportProvider(const MessageAddress& address);
    // "inproc://" or "tcp://" and the address text ("?" and the logical name
    // when there is one); empty when the address has no transport.
    std::string GetEndpoint(const MessageAddress& address);
    // The endpoint a socket binds: a SOCKET address naming localhost binds
    // the loopback interface only; any other host is bound as named.
    std::string GetBindEndpoint(const MessageAddress& address);
    // Host (default "localhost") and port (default 17975) of "host:port".
    // False, logged, for a port of 0 or without digits.
    static bool ParseHostPort(const std::string& text, std::string& host, int& port);
    // Throws zmq::error_t when ZeroMQ refuses.
    void ConnectOrBind(zmq::socket_t& socket, const MessageAddress& address, bool connect);

    // How many times a socket is tried, each later try on a fresh port.
    static constexpr unsigned kCreateTries = 5;

private:
    enum PipeKind { kRequestReplyServer = 0, kRequestReplyClient = 1, kEventSender = 2, kEventListener = 3 };

    template <typename T>
    using PipeCache = std::unordered_map<PipeKey, std::unique_ptr<T>, PipeKeyHash>;
    // Opens a socket for the concrete address into the slot, connects or
    // binds it, and returns the pipe; throws zmq::error_t.
    template <typename T>
    using SocketCreator = std::function<std::unique_ptr<T>(const MessageAddress&, std::optional<zmq::socket_t>&)>;

    template <typename T>
    T* GetOrCreatePipe(PipeCache<T>& cache, PipeKind kind, const char* kindText, const PipeKey& key,
                       const SocketCreator<T>& creator);
    template <typename T>
    std::unique_ptr<T> ResolveAddressAndCreatePipe(const char* kindText, const MessageAddress& address,
                                                   const SocketCreator<T>& creator);
    template <typename T>
    void DeletePipeFromMap(PipeCache<T>& cache, const PipeKey& key);
    // A new socket of the type in the owning context, linger 0.
    zmq::socket_t OpenSocket(int type);

    // Guards everything below; recursive because Cleanup disposes through
    // the virtual DisposePipe.
    std::recursive_mutex m_mutex;
    ZMQMessageContext* m_messageContext;
    std::map<std::pair<std::string, int>, std::shared_ptr<TransportProvider>> m_transportProviders;
    PipeCache<ZMQMessagePipeRequestReply> m_reqRepServers;
    PipeCache<ZMQMessagePipeRequestReply> m_reqRepClients;
    PipeCache<ZMQMessagePipeEventSender> m_eventSenders;
    PipeCache<ZMQMessagePipeEventListener> m_eventListeners;
    std::unordered_map<AMessagePipe*, std::pair<PipeKey, PipeKind>> m_pipeIndex;
    std::unique_ptr<RemoteDeviceHandler> m_remoteDeviceHandler;
};

}  // namespace qv
