// Helpers of the messaging tests: a private HOME per test process, unique
// names, log capture, the transport's ZeroMQ context, and waiting for a
// subscription to take effect.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <zmq.hpp>

#include <logging/logger.h>
#include <messaging/amessagecontext.h>
#include <utils/messageaddress.h>

namespace qv::test {

// prefix + "." + pid + "." + a counter: unique across parallel test processes.
std::string UniqueName(const std::string& prefix);

// A logical LOOPBACK address of its own ("LOOPBACK:<unique>?<name>").
MessageAddress UniqueLoopbackAddress(const std::string& name = "");

// The context of a fresh hub address of its own, from the process's manager.
AMessageContext* NewContext();
// The ZeroMQ context the transport's sockets live in (for raw peer sockets).
zmq::context_t& TransportZmqContext(AMessageContext* context);

// Records every log record while it lives, at the verbosity given (the
// previous verbosity comes back at the end).
class LogCapture {
public:
    explicit LogCapture(int verbosity = kLogWarning);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    struct Entry {
        int level;
        std::string text;
    };
    std::vector<Entry> Entries() const;
    // Records at or below the level whose text contains the fragment.
    int Count(const std::string& fragment, int maxLevel = kLogTrace) const;
    void Clear();

private:
    class Sink;
    std::shared_ptr<Sink> m_sink;
    int m_previousVerbosity;
};

// Calls send until receive reports a delivery, at most a few thousand times
// with a short pause: a subscription reaches a publisher asynchronously.
bool RetryUntilDelivered(const std::function<void()>& send, const std::function<bool()>& receive);

// Receives a whole multipart message from a raw socket; empty on time-out.
std::vector<std::string> RecvAll(zmq::socket_t& socket, int timeoutMs = 5000);
// Sends the frames as one multipart message.
void SendAll(zmq::socket_t& socket, const std::vector<std::string>& frames);

}  // namespace qv::test
