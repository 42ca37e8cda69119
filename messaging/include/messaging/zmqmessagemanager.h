// The ZeroMQ message manager: owns the process's one ZeroMQ context and one
// message context per hub address.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <messaging/amessagemanager.h>
#include <messaging/messageaddresshash.h>

namespace zmq {
class context_t;
}

namespace qv {

class ZMQMessageManager : public AMessageManager {
public:
    // The manager of the process, built on the first call (thread-safe) and
    // never destroyed: contexts and sockets still open at exit end with the
    // process, so no thread can find its context gone during exit.
    static ZMQMessageManager& Instance();

    void Cleanup() override;

    MessageAddress GetLoopbackAddress() const override;
    MessageAddress GetServerAddress() const override;
    // The same, and where it comes from for a message: "QV_HVX_ADDRESS",
    // "the only hub in the registry" or "the default address" (with why).
    MessageAddress GetServerAddress(std::string& outSource) const;
    MessageAddress GetDefaultServerAddress() const override;
    MessageAddress GetNullAddress() const override;
    AMessageContext* GetMessageContext(const MessageAddress& serverAddress) override;
    AMessageContext* FindMessageContext(const MessageAddress& serverAddress) const override;
    // Disposes the pipes of every context of the hub at serverAddress (its
    // kind and address, whatever the name) and forgets those contexts: for a
    // process that is done with that hub for good, as a test is once the hub
    // it started has stopped (a process that starts many hubs would otherwise
    // keep every one's sockets). Nothing may use those contexts or their
    // pipes afterwards; a later GetMessageContext makes a new one.
    void ReleaseMessageContexts(const MessageAddress& serverAddress);

    // The hub's port when neither QV_HVX_ADDRESS nor the registry names one.
    static constexpr int kDefaultServerPort = 17975;

private:
    ZMQMessageManager();
    ~ZMQMessageManager() override;

    // Guards both members: contexts may be asked for from several threads.
    mutable std::mutex m_mutex;
    // Null until the first context is created and again after Cleanup.
    std::unique_ptr<zmq::context_t> m_zmqContext;
    std::unordered_map<MessageAddress, std::unique_ptr<AMessageContext>, MessageAddressHash> m_contexts;
    // The warning of several registered hubs was given and they still are.
    mutable std::atomic<bool> m_warnedOfManyHubs{false};
};

}  // namespace qv
