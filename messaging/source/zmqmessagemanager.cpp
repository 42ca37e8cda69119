// The message manager: the hub's address and one message context per hub
// address, in the process's one ZeroMQ context.
#include <messaging/zmqmessagemanager.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "zmqmessagingimpl.h"

#include <logging/logger.h>
#include <utils/serverregistry.h>

namespace qv {

namespace {

// How long the registry's lock is waited for when looking for the hub.
constexpr uint64_t kRegistryTimeoutMs = 5000;
// One I/O thread serves every socket of the process.
constexpr int kIoThreads = 1;
constexpr int kMaxSockets = 1023;

// Whether the text starts with a decimal number that fits 32 bits, the way
// std::stoi reads it: leading blanks and a sign allowed, trailing text
// ignored.
bool StartsWithInt32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    return end != begin && errno != ERANGE && value >= INT32_MIN && value <= INT32_MAX;
}

}  // namespace

ZMQMessageManager& ZMQMessageManager::Instance() {
    // Never destroyed: threads still running during exit keep their
    // contexts, and the sockets and the ZeroMQ context end with the process.
    static ZMQMessageManager* manager = new ZMQMessageManager();
    return *manager;
}

ZMQMessageManager::ZMQMessageManager() = default;

ZMQMessageManager::~ZMQMessageManager() = default;

MessageAddress ZMQMessageManager::GetLoopbackAddress() const {
    return MessageAddress(MessageAddress::LOOPBACK, "default", "");
}

MessageAddress ZMQMessageManager::GetDefaultServerAddress() const {
    return MessageAddress(MessageAddress::SOCKET, "localhost:" + std::to_string(kDefaultServerPort), "");
}

MessageAddress ZMQMessageManager::GetNullAddress() const { return MessageAddress(); }

MessageAddress ZMQMessageManager::GetServerAddress() const {
    std::string source;
    return GetServerAddress(source);
}

MessageAddress ZMQMessageManager::GetServerAddress(std::string& outSource) const {
    if (const char* variable = std::getenv("QV_HVX_ADDRESS")) {
        const std::string text(variable);
        MessageAddress address = MessageAddress::FromString(text);
        outSource = "QV_HVX_ADDRESS";
        if (address.kind != MessageAddress::NONE) {
            return address;
        }
        if (StartsWithInt32(text)) {
            // The port text is kept as given.
            return MessageAddress(MessageAddress::SOCKET, "localhost:" + text, "");
        }
        LOG_ERROR("Invalid address or port for server: %s", text.c_str());
    }
    std::vector<ServerDescriptor> servers;
    if (ServerRegistry::Get().GetServers(servers, kRegistryTimeoutMs, nullptr)) {
        if (servers.size() == 1) {
            m_warnedOfManyHubs = false;
            outSource = "the only hub in the registry";
            return servers.front().address;
        }
        if (servers.size() > 1) {
            // The address is looked up at every step of a start: said once
            // while several hubs stay registered.
            if (!m_warnedOfManyHubs.exchange(true)) {
                LOG_WARNING("More than one HVX is running: set QV_HVX_ADDRESS to select one");
            }
            outSource = "the default address; " + std::to_string(servers.size()) +
                        " hubs are registered and QV_HVX_ADDRESS selects none";
            return GetDefaultServerAddress();
        }
    }
    m_warnedOfManyHubs = false;
    outSource = "the default address";
    return GetDefaultServerAddress();
}

AMessageContext* ZMQMessageManager::FindMessageContext(const MessageAddress& serverAddress) const {
    std::lock_guard lock(m_mutex);
    auto found = m_contexts.find(serverAddress);
    return found == m_contexts.end() ? nullptr : found->second.get();
}

AMessageContext* ZMQMessageManager::GetMessageContext(const MessageAddress& serverAddress) {
    std::lock_guard lock(m_mutex);
    auto found = m_contexts.find(serverAddress);
    if (found != m_contexts.end()) {
        return found->second.get();
    }
    if (!m_zmqContext) {
        try {
            m_zmqContext = std::make_unique<zmq::context_t>(kIoThreads, kMaxSockets);
        } catch (const zmq::error_t& error) {
            LOG_ERROR("Failed to create the ZeroMQ context: %s", error.what());
            return nullptr;
        }
    }
    auto context = std::make_unique<ZMQMessageContext>(serverAddress, *m_zmqContext);
    AMessageContext* created = context.get();
    m_contexts.emplace(serverAddress, std::move(context));
    return created;
}

void ZMQMessageManager::ReleaseMessageContexts(const MessageAddress& serverAddress) {
    std::lock_guard lock(m_mutex);
    for (auto entry = m_contexts.begin(); entry != m_contexts.end();) {
        if (entry->first.kind == serverAddress.kind && entry->first.address == serverAddress.address) {
            if (AMessagePipeProvider* provider = entry->second->GetPipeProvider()) {
                provider->Cleanup();
            }
            entry = m_contexts.erase(entry);
        } else {
            ++entry;
        }
    }
}

void ZMQMessageManager::Cleanup() {
    std::lock_guard lock(m_mutex);
    // Every socket is closed (linger 0) before the termination, which would
    // otherwise wait for them.
    m_contexts.clear();
    if (m_zmqContext) {
        m_zmqContext->close();
        m_zmqContext.reset();
    }
}

}  // namespace qv
