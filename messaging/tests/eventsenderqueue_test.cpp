// An event sender and the queues of its subscribers: one that keeps up gets
// every event, a full one loses the newest events alone, and the sender
// counts the loss and never waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hvx.pb.h"

#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>

#include "testsupport.h"

namespace qv {
namespace {

using test::RecvAll;

class EventSenderQueue : public ::testing::Test {
protected:
    void SetUp() override {
        m_context = test::NewContext();
        ASSERT_NE(m_context, nullptr);
        m_sender = m_context->GetPipeProvider()->GetEventSender(test::UniqueLoopbackAddress("events"), "", false);
        ASSERT_NE(m_sender, nullptr);
    }

    // A raw subscriber that receives what the sender publishes from now on.
    zmq::socket_t Subscriber() {
        zmq::socket_t socket(test::TransportZmqContext(m_context), zmq::socket_type::sub);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::subscribe, "");
        socket.connect("inproc://" + m_sender->GetAddress().address);
        hvx::ServerHeartbeat probe;
        probe.set_text("probe");
        EXPECT_TRUE(test::RetryUntilDelivered(
            [&] { MessageUtils::SendEvent(m_sender, -1, "probe", probe, kWaitForeverMs); },
            [&] { return !RecvAll(socket, 0).empty(); }));
        while (!RecvAll(socket, 10).empty()) {
        }
        return socket;
    }

    // Publishes the events numbered first to first + count - 1; the number
    // travels as the channel id. False when a send failed.
    bool Publish(int32_t first, int32_t count) {
        hvx::ServerHeartbeat event;
        event.set_text("numbered");
        for (int32_t number = first; number < first + count; ++number) {
            if (!MessageUtils::SendEvent(m_sender, number, "numbered", event, kWaitForeverMs)) {
                return false;
            }
        }
        return true;
    }

    // The numbers of the events the subscriber holds, in the order it takes
    // them in.
    static std::vector<int32_t> Drain(zmq::socket_t& socket) {
        std::vector<int32_t> numbers;
        for (std::vector<std::string> frames = RecvAll(socket, 0); frames.size() == 2;
             frames = RecvAll(socket, 0)) {
            const std::string& header = frames[0];
            int32_t number = 0;
            for (int byte = 3; byte >= 0; --byte) {
                number = (number << 8) | static_cast<uint8_t>(header[header.size() - 4 + byte]);
            }
            numbers.push_back(number);
        }
        return numbers;
    }

    static bool IsRun(const std::vector<int32_t>& numbers, int32_t first) {
        for (size_t i = 0; i < numbers.size(); ++i) {
            if (numbers[i] != first + static_cast<int32_t>(i)) {
                return false;
            }
        }
        return true;
    }

    AMessageContext* m_context = nullptr;
    AMessagePipeEventSender* m_sender = nullptr;
};

// ZeroMQ's sending socket learns of the room its subscriber made only in
// steps of half a queue and at most about once a millisecond: a sender that
// ran well ahead of that while its subscriber kept up found a queue that
// looked full, with a few events unread, and lost the newest.
TEST_F(EventSenderQueue, ASubscriberThatKeepsUpLosesNothing) {
    const MessageAddress address(MessageAddress::SOCKET, "localhost:1", test::UniqueName("events"));
    AMessagePipeEventSender* sender = m_context->GetPipeProvider()->GetEventSender(address, "", false);
    ASSERT_NE(sender, nullptr);
    // Another ZeroMQ context, as another process has.
    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::subscribe, "");
    subscriber.connect("tcp://127.0.0.1:" + std::to_string(sender->GetAddress().GetPort()));
    hvx::ServerHeartbeat event;
    event.set_text("numbered");
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] { MessageUtils::SendEvent(sender, 0, "numbered", event, kWaitForeverMs); },
        [&] { return !RecvAll(subscriber, 0).empty(); }));
    while (!RecvAll(subscriber, 50).empty()) {
    }

    // The subscriber takes in each event as it comes; the sender runs at
    // most a window ahead of it, as fast as it can.
    const int32_t total = static_cast<int32_t>(100000 / test::WaitFactor());
    constexpr int32_t kWindow = 128;
    std::atomic<int32_t> lastSeen{0};
    int32_t received = 0;
    int32_t gaps = 0;
    std::thread receiving([&] {
        subscriber.set(zmq::sockopt::rcvtimeo, static_cast<int>(test::ScaledWaitMs(5000)));
        zmq::message_t header;
        zmq::message_t payload;
        while (subscriber.recv(header) && header.more() && subscriber.recv(payload)) {
            const auto* bytes = static_cast<const uint8_t*>(header.data()) + header.size() - 4;
            const int32_t number = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 |
                                                        static_cast<uint32_t>(bytes[3]) << 24);
            gaps += number > lastSeen.load() + 1 ? 1 : 0;
            ++received;
            lastSeen.store(number);
            if (number == total) {
                break;
            }
        }
    });
    for (int32_t number = 1; number <= total; ++number) {
        // A lost event holds the window: after a while without progress the
        // sender goes on, so that the loss shows as a gap.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (number - lastSeen.load() > kWindow && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
        }
        ASSERT_TRUE(MessageUtils::SendEvent(sender, number, "numbered", event, kWaitForeverMs));
    }
    receiving.join();
    EXPECT_EQ(gaps, 0);
    EXPECT_EQ(received, total);
    EXPECT_EQ(sender->GetFullQueueCount(), 0u);
}

TEST_F(EventSenderQueue, AFullSubscriberLosesTheNewestEventsAloneUntilItReads) {
    zmq::socket_t stalled = Subscriber();
    zmq::socket_t reading = Subscriber();
    // The probes that found the second subscriber.
    Drain(stalled);
    test::LogCapture log;
    // Three queues' worth while one subscriber takes in nothing: every send
    // returns at once, the other subscriber gets every event.
    constexpr int32_t kSent = 6000;
    std::vector<int32_t> received;
    for (int32_t first = 0; first < kSent; first += 100) {
        ASSERT_TRUE(Publish(first, 100));
        const std::vector<int32_t> part = Drain(reading);
        received.insert(received.end(), part.begin(), part.end());
    }
    EXPECT_EQ(received.size(), static_cast<size_t>(kSent));
    EXPECT_TRUE(IsRun(received, 0));
    // The stalled one kept the oldest events, a full queue of them.
    const std::vector<int32_t> kept = Drain(stalled);
    EXPECT_GE(kept.size(), 1000u);
    EXPECT_LT(kept.size(), static_cast<size_t>(kSent));
    EXPECT_TRUE(IsRun(kept, 0));
    EXPECT_GE(m_sender->GetFullQueueCount(), 1u);
    EXPECT_EQ(log.Count("does not keep up", kLogWarning), 1);

    // Having read its queue it gets events again, in order, and the other
    // one loses none meanwhile.
    int32_t next = kSent;
    std::vector<int32_t> again;
    for (int attempt = 0; attempt < 1000 && again.empty(); ++attempt) {
        ASSERT_TRUE(Publish(next++, 1));
        again = Drain(stalled);
    }
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(Publish(next, 10));
    const std::vector<int32_t> rest = Drain(stalled);
    EXPECT_TRUE(IsRun(rest, again[0] + 1));
    EXPECT_EQ(rest.size(), static_cast<size_t>(next + 10 - again[0] - 1));
    const std::vector<int32_t> all = Drain(reading);
    EXPECT_TRUE(IsRun(all, kSent));
    EXPECT_EQ(all.size(), static_cast<size_t>(next + 10 - kSent));
}

}  // namespace
}  // namespace qv
