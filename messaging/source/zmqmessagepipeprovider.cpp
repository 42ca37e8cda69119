// The pipe provider: address resolution, socket creation with retries, and
// the pipe caches of one hub address.
#include "zmqmessagingimpl.h"

#include <cctype>

#include <logging/logger.h>
#include <messaging/messageaddresshash.h>
#include <utils/messageaddress.h>
#include <utils/serverregistry.h>

namespace qv {

namespace {

// Turns a hub's logical address into concrete ZeroMQ endpoints and hands out cached pipes, one per
// address, name and kind. A Get call looks in its cache; on a miss it resolves the address through
// the hub's transport provider, then runs a creator that opens, configures and connects or binds
// the socket, trying again when ZeroMQ raises an error. The caches own the pipes, while
// m_pipeIndex leads from a raw pointer back to its cache and key for DisposePipe. m_mutex guards
// this state and is locked again by nested calls, so it must be recursive.
constexpr int kDefaultPort = 17975;
constexpr int kMaximumPort = 65535;
constexpr char kLoopbackInterface[] = "127.0.0.1";

// Compares without regard to case and over the full length: "LocalHost" matches, "localhost.lan"
// does not.
bool IsLocalhost(const std::string& host) {
    static constexpr char kLocalhost[] = "localhost";
    if (host.size() != sizeof(kLocalhost) - 1) {
        return false;
    }
    for (size_t i = 0; i < host.size(); ++i) {
        // The cast matters: std::tolower is undefined for the negative values a plain char can
        // hold.
        if (std::tolower(static_cast<unsigned char>(host[i])) != kLocalhost[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Mixes only the address and the name, so keys equal in both hash alike. The 64-bit unsigned
// arithmetic wraps on overflow.
size_t PipeKeyHash::operator()(const PipeKey& key) const {
    return static_cast<size_t>(static_cast<uint64_t>(MessageAddressHash()(key.address)) * 111u +
                               HashBytes(key.name));
}

// Prefix "hub" with name "events" gives "hub.events", and an empty name gives "hub" itself. The
// result depends on nothing else, so a forced retry gets the same address again.
MessageAddress ZMQLoopbackAddressProvider::Resolve(const std::string& name, bool /*forceNew*/) {
    return MessageAddress(MessageAddress::LOOPBACK, name.empty() ? m_prefix : m_prefix + "." + name, "");
}

ZMQSocketAddressProvider::ZMQSocketAddressProvider(const std::string& host, int port)
    : m_hostPrefix((host.empty() ? std::string("localhost") : host) + ":") {
    // The configured port belongs to the empty name; other names get theirs in Resolve.
    m_ports[""] = port;
}

// With host "hub" and port 18000, the empty name gives "hub:18000". The name "events" takes an
// ephemeral port at its first call, say 40001, and keeps "hub:40001" until forceNew replaces it.
// Takes no lock of its own: the pipe provider calls it with m_mutex held.
MessageAddress ZMQSocketAddressProvider::Resolve(const std::string& name, bool forceNew) {
    auto found = m_ports.find(name);
    int port = 0;
    if (found == m_ports.end() || forceNew) {
        if (!GetEphemeralPort(&port)) {
            // m_ports is left as it was, and the pipe provider's retry loop stops on an address of
            // kind NONE.
            return MessageAddress();
        }
        m_ports[name] = port;
    } else {
        port = found->second;
    }
    return MessageAddress(MessageAddress::SOCKET, m_hostPrefix + std::to_string(port), "");
}

// The context is dereferenced whenever a pipe is created, so it has to outlive that use.
ZMQMessagePipeProvider::ZMQMessagePipeProvider(ZMQMessageContext* messageContext)
    : m_messageContext(messageContext), m_remoteDeviceHandler(std::make_unique<RemoteDeviceHandler>()) {}

ZMQMessagePipeProvider::~ZMQMessagePipeProvider() {
    // Has to run before the handler is reset, because Cleanup still removes the handler's clients.
    ZMQMessagePipeProvider::Cleanup();
    m_remoteDeviceHandler.reset();
}

// Splits at the last colon. "hub" gives host "hub" with the default port, and ":18000" gives
// "localhost" with 18000. "hub:", "hub:0" and "hub:65536" fail, leaving the whole text in host and
// 0 in port.
bool ZMQMessagePipeProvider::ParseHostPort(const std::string& text, std::string& host, int& port) {
    host = text;
    port = 0;
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        port = kDefaultPort;
    } else {
        for (size_t i = colon + 1; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
            port = port * 10 + (text[i] - '0');
            // Checked after each digit, so port is at most 65535 before the next multiplication
            // and int can't overflow. For "65536" the last digit takes 6553 to 65536, which resets
            // port to 0 and so fails below.
            if (port > kMaximumPort) {
                port = 0;
                break;
            }
        }
        if (port == 0) {
            LOG_ERROR("Invalid port in %s", text.c_str());
            return false;
        }
        host = text.substr(0, colon);
    }
    if (host.empty()) {
        host = "localhost";
    }
    return true;
}

// The key leaves out the address's name, so the names under one hub address share a provider and
// with it the ports already given out. Other kinds and unparsable addresses yield null, which is
// not cached.
std::shared_ptr<TransportProvider> ZMQMessagePipeProvider::GetTransportProvider(const MessageAddress& address) {
    std::lock_guard lock(m_mutex);
    const auto key = std::make_pair(address.address, static_cast<int>(address.kind));
    auto found = m_transportProviders.find(key);
    if (found != m_transportProviders.end()) {
        return found->second;
    }
    std::shared_ptr<TransportProvider> provider;
    if (address.kind == MessageAddress::LOOPBACK) {
        provider = std::make_shared<ZMQLoopbackAddressProvider>(address.address);
    } else if (address.kind == MessageAddress::SOCKET) {
        std::string host;
        int port = 0;
        if (!ParseHostPort(address.address, host, port)) {
            return nullptr;
        }
        provider = std::make_shared<ZMQSocketAddressProvider>(host, port);
    } else {
        return nullptr;
    }
    m_transportProviders.emplace(key, provider);
    return provider;
}

// The lock spans the lookup and the provider's own Resolve, which may change its port map. A
// missing provider shows as a default address, as a failed port search does.
MessageAddress ZMQMessagePipeProvider::Resolve(const MessageAddress& address, bool forceNew) {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<TransportProvider> provider = GetTransportProvider(address);
    if (!provider) {
        return MessageAddress();
    }
    MessageAddress concrete = provider->Resolve(address.name, forceNew);
    LOG_VERBOSE("Resolved address for %s is %s", address.ToString().c_str(), concrete.ToString().c_str());
    return concrete;
}

std::string ZMQMessagePipeProvider::GetEndpoint(const MessageAddress& address) {
    // Serves as the validity check, and caches a provider for the address as a side effect.
    // Callers get an empty endpoint when it fails.
    if (!GetTransportProvider(address)) {
        return std::string();
    }
    std::string endpoint = address.kind == MessageAddress::LOOPBACK ? "inproc://" : "tcp://";
    endpoint += address.address;
    if (!address.name.empty()) {
        endpoint += "?" + address.name;
    }
    return endpoint;
}

std::string ZMQMessagePipeProvider::GetBindEndpoint(const MessageAddress& address) {
    std::string endpoint = GetEndpoint(address);
    std::string host;
    int port = 0;
    // The last comparison makes sure the text really starts with the parsed host. For ":18000" the
    // host "localhost" was filled in by ParseHostPort, so there is nothing in the endpoint to
    // replace.
    if (address.kind != MessageAddress::SOCKET || !ParseHostPort(address.address, host, port) ||
        !IsLocalhost(host) || address.address.compare(0, host.size(), host) != 0) {
        return endpoint;
    }
    // A server for "localhost" is for this machine only: the loopback
    // interface, never every interface.
    return "tcp://" + std::string(kLoopbackInterface) + endpoint.substr(std::string("tcp://").size() + host.size());
}

// Only the bind side swaps localhost for the loopback interface. A failure raises zmq::error_t,
// which the retry loop in ResolveAddressAndCreatePipe catches.
void ZMQMessagePipeProvider::ConnectOrBind(zmq::socket_t& socket, const MessageAddress& address, bool connect) {
    if (connect) {
        socket.connect(GetEndpoint(address));
    } else {
        socket.bind(GetBindEndpoint(address));
    }
}

zmq::socket_t ZMQMessagePipeProvider::OpenSocket(int type) {
    zmq::socket_t socket(m_messageContext->GetZmqContext(), type);
    // Without this, unsent messages could hold up the termination of the ZeroMQ context after the
    // socket is closed.
    socket.set(zmq::sockopt::linger, 0);
    return socket;
}

// Runs the creator up to kCreateTries times. Only zmq::error_t leads to another try; an
// unresolvable address ends the loop at once, and other exceptions pass through to the caller.
template <typename T>
std::unique_ptr<T> ZMQMessagePipeProvider::ResolveAddressAndCreatePipe(const char* kindText,
                                                                       const MessageAddress& address,
                                                                       const SocketCreator<T>& creator) {
    for (unsigned attempt = 0; attempt < kCreateTries; ++attempt) {
        // Every later try takes a fresh port, in case the cached one was
        // taken meanwhile.
        const MessageAddress concrete = Resolve(address, attempt > 0);
        if (concrete.kind == MessageAddress::NONE) {
            return nullptr;
        }
        // Declared outside the try block so that the handler can still reach a socket whose setup
        // failed halfway.
        std::optional<zmq::socket_t> slot;
        try {
            return creator(concrete, slot);
        } catch (const zmq::error_t& error) {
            // Closes the failed socket before the next try opens another.
            slot.reset();
            LOG_VERBOSE("failed to create %s socket for %s (%s) #%u: %s", kindText, address.ToString().c_str(),
                        concrete.ToString().c_str(), attempt, error.what());
        }
    }
    LOG_ERROR("Failed to create %s socket for %s after %u tries", kindText, address.ToString().c_str(),
              kCreateTries);
    return nullptr;
}

template <typename T>
T* ZMQMessagePipeProvider::GetOrCreatePipe(PipeCache<T>& cache, PipeKind kind, const char* kindText,
                                           const PipeKey& key, const SocketCreator<T>& creator) {
    // Held through the creation, so two threads asking for the same key get the same pipe. Other
    // callers wait meanwhile, including through the retries.
    std::lock_guard lock(m_mutex);
    auto found = cache.find(key);
    if (found != cache.end()) {
        return found->second.get();
    }
    std::unique_ptr<T> pipe = ResolveAddressAndCreatePipe<T>(kindText, key.address, creator);
    if (!pipe) {
        // A failure leaves no entry behind, so the next call starts afresh.
        return nullptr;
    }
    T* created = pipe.get();
    // Indexed by the AMessagePipe base pointer, the type DisposePipe receives. The pipe classes
    // have more than one base, so the derived pointer may hold a different address.
    m_pipeIndex.emplace(static_cast<AMessagePipe*>(created), std::make_pair(key, kind));
    cache.emplace(key, std::move(pipe));
    return created;
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyServer(const MessageAddress& address,
                                                                       const std::string& name) {
    SocketCreator<ZMQMessagePipeRequestReply> creator = [this, name](const MessageAddress& concrete,
                                                                     std::optional<zmq::socket_t>& slot) {
        // The socket is built in the caller's slot, so an error in any later step leaves it there
        // to be closed.
        slot.emplace(OpenSocket(ZMQ_REP));
        LOG_TRACE("NEW Rep ZMQ_SOCKET = %p, Local Identity = %s", slot->handle(), name.c_str());
        // Before the bind, so that it holds for every peer.
        slot->set(zmq::sockopt::maxmsgsize, ZMQMessagePipeRequestReply::kMaxRequestBytes);
        ConnectOrBind(*slot, concrete, false);
        // Must precede the pipe's construction: its base class records the socket's time-outs then
        // and uses them as defaults.
        slot->set(zmq::sockopt::sndtimeo, ZMQMessagePipeRequestReply::kSocketTimeoutMs);
        auto pipe = std::make_unique<ZMQMessagePipeRequestReply>(m_messageContext, concrete, std::move(*slot), name);
        pipe->SetRoute(ServerRegistry::Get().GetName());
        return pipe;
    };
    // The key holds the address as requested, not the resolved one, so a later call finds the pipe
    // even if a retry moved it to another port.
    return GetOrCreatePipe(m_reqRepServers, kRequestReplyServer, "request/reply server", PipeKey{address, name},
                           creator);
}

AMessagePipeRequestReply* ZMQMessagePipeProvider::GetRequestReplyClient(const MessageAddress& address,
                                                                       const std::string& name) {
    SocketCreator<ZMQMessagePipeRequestReply> creator = [this, name](const MessageAddress& concrete,
                                                                     std::optional<zmq::socket_t>& slot) {
        const std::string endpoint = GetEndpoint(concrete);
        slot.emplace(ZMQMessagePipeRequestReply::OpenClientSocket(m_messageContext->GetZmqContext(), endpoint));
        LOG_TRACE("NEW Req ZMQ_SOCKET = %p, Local Identity = %s", slot->handle(), name.c_str());
        auto pipe = std::make_unique<ZMQMessagePipeRequestReply>(m_messageContext, concrete, std::move(*slot), name);
        pipe->SetRoute(ServerRegistry::Get().GetName());
        // A REQ socket can't send again while a reply is due. With this endpoint the pipe can
        // replace its socket after an unanswered request.
        pipe->SetReconnectEndpoint(endpoint);
        return pipe;
    };
    return GetOrCreatePipe(m_reqRepClients, kRequestReplyClient, "request/reply client", PipeKey{address, name},
                           creator);
}

// The name enters only the cache key. connect isn't part of that key, so it takes effect only when
// the pipe is created.
AMessagePipeEventSender* ZMQMessagePipeProvider::GetEventSender(const MessageAddress& address,
                                                                const std::string& name, bool connect) {
    SocketCreator<ZMQMessagePipeEventSender> creator = [this, connect](const MessageAddress& concrete,
                                                                       std::optional<zmq::socket_t>& slot) {
        slot.emplace(OpenSocket(ZMQ_PUB));
        LOG_TRACE("NEW Pub ZMQ_SOCKET = %p", slot->handle());
        // Set before the connect or bind, since ZeroMQ applies it to connections made afterwards.
        slot->set(zmq::sockopt::routing_id, concrete.ToString());
        ConnectOrBind(*slot, concrete, connect);
        return std::make_unique<ZMQMessagePipeEventSender>(m_messageContext, concrete, std::move(*slot));
    };
    return GetOrCreatePipe(m_eventSenders, kEventSender, "event server", PipeKey{address, name}, creator);
}

AMessagePipeEventListener* ZMQMessagePipeProvider::GetEventListener(const MessageAddress& address,
                                                                    const std::string& name, bool connect) {
    SocketCreator<ZMQMessagePipeEventListener> creator = [this, connect](const MessageAddress& concrete,
                                                                         std::optional<zmq::socket_t>& slot) {
        slot.emplace(OpenSocket(ZMQ_SUB));
        LOG_TRACE("NEW Sub ZMQ_SOCKET = %p", slot->handle());
        slot->set(zmq::sockopt::routing_id, concrete.ToString());
        ConnectOrBind(*slot, concrete, connect);
        return std::make_unique<ZMQMessagePipeEventListener>(m_messageContext, concrete, std::move(*slot));
    };
    return GetOrCreatePipe(m_eventListeners, kEventListener, "event listener", PipeKey{address, name}, creator);
}

// Expects m_mutex to be held and the index entry to be gone already, as DisposePipe arranges.
template <typename T>
void ZMQMessagePipeProvider::DeletePipeFromMap(PipeCache<T>& cache, const PipeKey& key) {
    auto found = cache.find(key);
    if (found == cache.end()) {
        LOG_ERROR("Can't find the message pipe");
        return;
    }
    LOG_VERBOSE("Deleting the pipe %p (%s)", static_cast<void*>(found->second.get()),
                found->second->GetAddress().ToString().c_str());
    // Destroys the pipe, which closes its socket, so the log line above has to come first.
    cache.erase(found);
}

// The pointer is only looked up, not dereferenced, so an unknown one costs no more than a warning.
// Once the pipe is found, the caller's pointer is dangling on return.
void ZMQMessagePipeProvider::DisposePipe(AMessagePipe* pipe) {
    std::lock_guard lock(m_mutex);
    auto found = m_pipeIndex.find(pipe);
    if (found == m_pipeIndex.end()) {
        LOG_WARNING("Can't find the message pipe in the reverse map");
        return;
    }
    // Copied, because erasing the index entry destroys the original while the key is still needed
    // for the cache.
    const PipeKey key = found->second.first;
    const PipeKind kind = found->second.second;
    m_pipeIndex.erase(found);
    switch (kind) {
        case kRequestReplyServer:
            DeletePipeFromMap(m_reqRepServers, key);
            break;
        case kRequestReplyClient:
            DeletePipeFromMap(m_reqRepClients, key);
            break;
        case kEventSender:
            DeletePipeFromMap(m_eventSenders, key);
            break;
        case kEventListener:
            DeletePipeFromMap(m_eventListeners, key);
            break;
    }
}

// Removes nothing: the pipes stay cached and pointers already handed out stay valid until
// DisposePipe or Cleanup.
void ZMQMessagePipeProvider::InvalidatePipes() {
    std::lock_guard lock(m_mutex);
    for (auto& entry : m_reqRepServers) {
        entry.second->Invalidate();
    }
    for (auto& entry : m_reqRepClients) {
        entry.second->Invalidate();
    }
    for (auto& entry : m_eventSenders) {
        entry.second->Invalidate();
    }
    for (auto& entry : m_eventListeners) {
        entry.second->Invalidate();
    }
}

void ZMQMessagePipeProvider::Cleanup() {
    std::lock_guard lock(m_mutex);
    // Each pass removes the first entry and starts again from begin(), so no iterator is held
    // across an erase and the loop ends.
    while (!m_pipeIndex.empty()) {
        DisposePipe(m_pipeIndex.begin()->first);
    }
    // Pipes enter the index and their cache together, so an entry left here means the two went out
    // of step.
    if (!m_reqRepServers.empty() || !m_reqRepClients.empty() || !m_eventSenders.empty() ||
        !m_eventListeners.empty()) {
        // clang-format off
        LOG_ERROR("Maps are not empty, something is not right..        reqRepServers(%lu),         reqRepClients(%lu),         eventSenders(%lu),         eventListeners(%lu) ",
        // clang-format on
            static_cast<unsigned long>(m_reqRepServers.size()), static_cast<unsigned long>(m_reqRepClients.size()),
            static_cast<unsigned long>(m_eventSenders.size()), static_cast<unsigned long>(m_eventListeners.size()));
    }
    // Also forgets the ephemeral ports given out: a later Resolve of a named address picks a new
    // one.
    m_transportProviders.clear();
    if (m_remoteDeviceHandler) {
        m_remoteDeviceHandler->RemoveAllClients();
    }
}

}  // namespace qv
