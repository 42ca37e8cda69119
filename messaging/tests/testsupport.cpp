// Helpers of the messaging tests.
#include "testsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include <messaging/zmqmessagemanager.h>
#include <utils/osutils.h>

#include "zmqmessagingimpl.h"

namespace qv::test {

namespace {

// Sets HOME before anything reads it: the server registry keeps its file in
// the user's configuration directory.
class HomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the final name into this array, so it has to be writable. The setenv call
        // below copies the value, so the array may go out of scope.
        char pattern[] = "/tmp/qvmsgtesthomeXXXXXX";
        const char* made = mkdtemp(pattern);
        ASSERT_NE(made, nullptr);
        m_home = made;
        m_owner = getpid();
        unsetenv("USERPROFILE");
        unsetenv("QV_HVX_ADDRESS");
        setenv("HOME", made, 1);
    }
    void TearDown() override {
        // Only the process that made the directory removes it, so a forked child cannot delete it
        // under its parent. The empty check matters because, after a failed SetUp, the path would
        // be "/".
        if (getpid() == m_owner && !m_home.empty()) {
            std::ostringstream errors;
            RemoveDirectoryRecursive(m_home + "/", errors);
        }
    }

private:
    std::string m_home;
    pid_t m_owner = 0;
};

// Registered during static initialization, before the tests run. GoogleTest owns the object and
// deletes it.
[[maybe_unused]] ::testing::Environment* const kHomeEnvironment =
    ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

}  // namespace

// The process id separates test programs running at once and the counter separates calls within
// one, as in "hub.1234.0" and then "hub.1234.1".
std::string UniqueName(const std::string& prefix) {
    static std::atomic<int> counter{0};
    return prefix + "." + std::to_string(getpid()) + "." + std::to_string(counter++);
}

MessageAddress UniqueLoopbackAddress(const std::string& name) {
    return MessageAddress(MessageAddress::LOOPBACK, UniqueName("test"), name);
}

AMessageContext* NewContext() {
    return ZMQMessageManager::Instance().GetMessageContext(UniqueLoopbackAddress("hub"));
}

zmq::context_t& TransportZmqContext(AMessageContext* context) {
    // The cast is unchecked, so the context must really be a ZMQMessageContext and not null.
    return static_cast<ZMQMessageContext*>(context)->GetZmqContext();
}

class LogCapture::Sink : public LogHandler {
public:
    Sink() : LogHandler(nullptr, 9) {}
    void Log(const LogRecord& record) override {
        // Records may arrive from other threads while a test reads the entries.
        std::lock_guard lock(mutex);
        entries.push_back(Entry{record.level, record.text});
    }
    mutable std::mutex mutex;
    std::vector<Entry> entries;
};

LogCapture::LogCapture(int verbosity) : m_sink(std::make_shared<Sink>()) {
    // Keeps the old verbosity for the destructor. Nested captures must therefore end in reverse
    // order, or the wrong value is restored.
    m_previousVerbosity = Logger::Get().SetVerbosity(verbosity);
    Logger::Get().AddHandler(m_sink);
}

LogCapture::~LogCapture() {
    Logger::Get().RemoveHandler(m_sink.get());
    Logger::Get().SetVerbosity(m_previousVerbosity);
}

std::vector<LogCapture::Entry> LogCapture::Entries() const {
    std::lock_guard lock(m_sink->mutex);
    return m_sink->entries;
}

// Counts matching records, not occurrences: a record that contains the fragment twice adds one.
int LogCapture::Count(const std::string& fragment, int maxLevel) const {
    int count = 0;
    for (const Entry& entry : Entries()) {
        count += entry.level <= maxLevel && entry.text.find(fragment) != std::string::npos ? 1 : 0;
    }
    return count;
}

void LogCapture::Clear() {
    std::lock_guard lock(m_sink->mutex);
    m_sink->entries.clear();
}

// Sends again on every attempt, so messages lost before the receiver is ready do no harm, but the
// receiver may see duplicates. Giving up takes at least 5 seconds, from 5000 sleeps of 1 ms.
bool RetryUntilDelivered(const std::function<void()>& send, const std::function<bool()>& receive) {
    for (int attempt = 0; attempt < 5000; ++attempt) {
        send();
        if (receive()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

std::vector<std::string> RecvAll(zmq::socket_t& socket, int timeoutMs) {
    std::vector<std::string> frames;
    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    // The time-out covers only the wait for the first frame. ZeroMQ delivers a multipart message
    // whole, so the remaining frames are already there. A time-out gives an empty result.
    if (zmq_poll(&item, 1, timeoutMs) <= 0) {
        return frames;
    }
    zmq::message_t frame;
    do {
        if (!socket.recv(frame, zmq::recv_flags::none)) {
            break;
        }
        frames.push_back(frame.to_string());
    } while (frame.more());
    return frames;
}

void SendAll(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    for (size_t i = 0; i < frames.size(); ++i) {
        // Every frame but the last is marked as having a successor, which joins them into one
        // message. An empty list sends nothing.
        socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

}  // namespace qv::test
