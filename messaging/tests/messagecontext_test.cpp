// The message context: encoding and decoding by type name, message text
// form, and polling many readers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "hvx.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/wakeevent.h>

#include "testsupport.h"
#include "zmqmessagingimpl.h"

namespace qv {
namespace {

using test::LogCapture;

// The text form of a message starts with its address, which differs from run to run, so the
// expected text is put together with the same stream formatting.
std::string Address(const void* object) {
    std::ostringstream text;
    text << object;
    return text.str();
}

class ContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests use m_context
        // without checking it again.
        m_context = test::NewContext();
        ASSERT_NE(m_context, nullptr);
    }
    AMessageContext* m_context = nullptr;
};

TEST_F(ContextTest, TextForm) {
    ZMQMessage unset;
    EXPECT_EQ(unset.GetTypeName(), "<unset>");
    // With no type and no payload the layout stays: the heading, a line for the bytes in hex and a
    // line for them as characters, both empty.
    EXPECT_EQ(unset.ToString(), Address(&unset) + ": (<unset>)\n\t\n\t");

    ZMQChannelMessage event;
    event.SetTypeName("T");
    event.SetChannelName("N");
    event.SetChannelId(7);
    // Neither byte is a printable character, so the last line shows a dot for each while the hex
    // line shows 08 01.
    const char bytes[] = {8, 1};
    event.GetPayload() = zmq::message_t(bytes, sizeof(bytes));
    std::ostringstream streamed;
    // Streamed through the base type on purpose: the channel name and id must appear even when the
    // caller only has an AMessage.
    streamed << static_cast<const AMessage&>(event);
    EXPECT_EQ(streamed.str(), Address(&event) + ": (T) -> N : 7\n\t 08 01\n\t..");
}

// The type name on the wire decides whether a payload is decoded. Both messages carry a single
// rate, so without that check the bytes of one might well be read as the other.
TEST_F(ContextTest, DecodeOnlyTheSameTypeName) {
    sd::SetDeviceMaximumUpdateRate request;
    request.set_maximum_update_rate(10.0f);
    ZMQMessage wire;
    wire.SetTypeName(request.GetTypeName());
    ASSERT_TRUE(m_context->EncodeMessage(&request, &wire));

    sd::GetDeviceMaximumUpdateRate::Reply other;
    // A value that differs from the 10 on the wire shows whether the refused decode touched the
    // target.
    other.set_maximum_update_rate(3.0f);
    LogCapture log;
    EXPECT_FALSE(m_context->DecodeMessage(&wire, &other));
    EXPECT_EQ(other.maximum_update_rate(), 3.0f);
    // A different type is an ordinary outcome and leaves no log entry, so a caller can try one
    // type after another.
    EXPECT_TRUE(log.Entries().empty());

    sd::SetDeviceMaximumUpdateRate decoded;
    EXPECT_TRUE(m_context->DecodeMessage(&wire, &decoded));
    EXPECT_EQ(decoded.maximum_update_rate(), 10.0f);
    // A missing wire message is reported by the return value as well, not by a crash.
    EXPECT_FALSE(m_context->DecodeMessage(nullptr, &decoded));
}

// An empty payload is valid exactly when the type has no required field: Empty decodes from zero
// bytes, Error does not.
TEST_F(ContextTest, EmptyPayloads) {
    ZMQMessage wire;
    wire.SetTypeName("qv.hvx.Empty");
    hvx::Empty empty;
    EXPECT_TRUE(m_context->DecodeMessage(&wire, &empty));
    // Encoding succeeds although it yields nothing, so the size of the payload cannot serve as a
    // sign of failure.
    ASSERT_TRUE(m_context->EncodeMessage(&empty, &wire));
    EXPECT_EQ(wire.GetPayload().size(), 0u);

    wire.SetTypeName("qv.hvx.Error");
    hvx::Error error;
    EXPECT_FALSE(m_context->DecodeMessage(&wire, &error));
}

TEST_F(ContextTest, EncodingRefusesMissingRequiredFields) {
    ZMQMessage wire;
    hvx::Error error;
    // A first, successful encode fills the payload, so that the refused one below has something it
    // could spoil.
    error.set_error("kept");
    ASSERT_TRUE(m_context->EncodeMessage(&error, &wire));
    const std::string before = wire.GetPayload().to_string();

    LogCapture log;
    // Freshly constructed and lacking required fields. The refusal must come before the payload is
    // changed, which the comparison with the saved copy checks.
    sd::StopRecording incomplete;
    EXPECT_FALSE(m_context->EncodeMessage(&incomplete, &wire));
    EXPECT_EQ(log.Count("protoMessage 'qv.sd.StopRecording' is not initialized", kLogError), 1);
    EXPECT_EQ(wire.GetPayload().to_string(), before);
    EXPECT_FALSE(m_context->EncodeMessage(&error, nullptr));
    EXPECT_EQ(log.Count("wireMessage is null", kLogError), 1);
}

// A reader that is no ZeroMQ pipe.
class ForeignReader : public AMessageReader {
public:
    AMessageContext* GetMessageContext() const override { return nullptr; }
    const MessageAddress& GetAddress() const override { return m_address; }
    // Leaves the time-out flag alone and has no message to give, so whatever a poll returns cannot
    // have come from this reader.
    AMessage* ReceiveNext(int64_t, bool*) override { return nullptr; }

private:
    MessageAddress m_address;
};

// Goes from lists that cannot be polled, through a poll with nothing to read, to a mixed list with
// repeated readers. PollReaders skips readers it cannot use as long as one remains that it can.
TEST_F(ContextTest, PollReaders) {
    AMessagePipeProvider* provider = m_context->GetPipeProvider();
    const MessageAddress first = test::UniqueLoopbackAddress("first");
    const MessageAddress second = test::UniqueLoopbackAddress("second");
    AMessagePipeEventSender* firstSender = provider->GetEventSender(first, "", false);
    AMessagePipeEventSender* secondSender = provider->GetEventSender(second, "", false);
    AMessagePipeEventListener* firstListener = provider->GetEventListener(first, "", true);
    AMessagePipeEventListener* secondListener = provider->GetEventListener(second, "", true);
    ASSERT_TRUE(firstSender && secondSender && firstListener && secondListener);
    ASSERT_TRUE(firstListener->Subscribe("") && secondListener->Subscribe(""));

    ReceivedMessages received;
    ForeignReader foreign;
    {
        LogCapture log;
        EXPECT_FALSE(m_context->PollReaders({}, received, 0, nullptr));
        // Polled with no time limit: if a list without a usable reader were waited on, the test
        // would hang here instead of getting false at once.
        EXPECT_FALSE(m_context->PollReaders({&foreign}, received, kWaitForeverMs, nullptr));
        EXPECT_EQ(log.Count("Ignoring non-ZMQ reader", kLogWarning), 1);
    }
    // Starts as true so that the false below proves the call wrote it. A poll with a time-out of 0
    // that finds nothing succeeds and is not reported as timed out.
    bool timedOut = true;
    EXPECT_TRUE(m_context->PollReaders({firstListener, secondListener}, received, 0, &timedOut));
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(timedOut);

    // Make sure both subscriptions reached their publishers.
    hvx::ServerHeartbeat beat;
    beat.set_text("probe");
    // A publisher drops events until a subscription has reached it, so a single send could be
    // lost. The probe is repeated until one arrives, for each pair separately.
    for (auto [sender, listener] : {std::pair{firstSender, firstListener}, std::pair{secondSender, secondListener}}) {
        ASSERT_TRUE(test::RetryUntilDelivered(
            [&] { MessageUtils::SendEvent(sender, 0, "", beat, kWaitForeverMs); },
            [&] { return std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)) != nullptr; }));
        // Several probes may have been sent before the first was seen. Reading with a short wait
        // of 10 ms removes the late ones, which would otherwise be counted among the four messages
        // below.
        while (std::unique_ptr<AMessage>(listener->ReceiveNext(10, nullptr))) {
        }
    }

    // The sends alternate between the two channels, so the grouping checked below has to come from
    // the poll and not from the order of sending.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(MessageUtils::SendEvent(secondSender, i, "second", beat, kWaitForeverMs));
        ASSERT_TRUE(MessageUtils::SendEvent(firstSender, i, "first", beat, kWaitForeverMs));
    }
    // Both readers listed twice: each socket is polled and read once, in the
    // order of the list, all of one reader before the next.
    std::vector<AMessageReader*> readers = {secondListener, firstListener, secondListener, &foreign, firstListener};
    size_t total = 0;
    // The transport delivers in its own time, so one poll may return only some of the four
    // messages. The limit of 100 rounds keeps a lost message from looping without end.
    for (int round = 0; round < 100 && total < 4; ++round) {
        // Keeps the warning about the foreign reader, which is in the list in each round, out of
        // the test output.
        LogCapture quiet;
        ASSERT_TRUE(m_context->PollReaders(readers, received, 1000, nullptr));
        std::string previousChannel;
        for (auto& [reader, message] : received) {
            // The poll hands over ownership. The pointer is wrapped before the first assertion, so
            // that a failure does not leak the message.
            std::unique_ptr<AMessage> owned(message);
            auto* event = dynamic_cast<AChannelMessage*>(message);
            ASSERT_NE(event, nullptr);
            EXPECT_EQ(reader == firstListener ? "first" : "second", event->GetChannelName());
            // secondListener stands first in the list, so within one round no message of "second"
            // may come after one of "first". The variable is declared inside the loop because a
            // later round may begin with "second" again.
            if (previousChannel == "first") {
                EXPECT_EQ(event->GetChannelName(), "first");
            }
            previousChannel = event->GetChannelName();
        }
        // Adding the size is right only because each poll starts the list afresh; messages left
        // from the round before would be counted twice, and they have been deleted by now.
        total += received.size();
    }
    EXPECT_EQ(total, 4u);
}

// WaitForReaders only reports who has something to read and takes nothing. Its result is -1 for a
// list it cannot wait on, 0 when no reader is ready, and otherwise the number of ready readers.
// Time-outs are in nanoseconds, unlike the milliseconds of PollReaders, so 5'000'000'000 is five
// seconds.
TEST_F(ContextTest, WaitForReaders) {
    AMessagePipeProvider* provider = m_context->GetPipeProvider();
    const MessageAddress events = test::UniqueLoopbackAddress("waitevents");
    const MessageAddress requests = test::UniqueLoopbackAddress("waitrequests");
    AMessagePipeEventSender* sender = provider->GetEventSender(events, "", false);
    AMessagePipeEventListener* listener = provider->GetEventListener(events, "", true);
    AMessagePipeRequestReply* server = provider->GetRequestReplyServer(requests, "");
    AMessagePipeRequestReply* client = provider->GetRequestReplyClient(requests, "waitclient");
    ASSERT_TRUE(sender && listener && server && client);
    ASSERT_TRUE(listener->Subscribe(""));
    hvx::ServerHeartbeat beat;
    beat.set_text("probe");
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] { MessageUtils::SendEvent(sender, 0, "", beat, kWaitForeverMs); },
        [&] { return std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)) != nullptr; }));
    while (std::unique_ptr<AMessage>(listener->ReceiveNext(10, nullptr))) {
    }

    // The positions matter: ready[0] belongs to the server and ready[1] to the listener in the
    // checks below.
    const std::vector<AMessageReader*> readers = {server, listener};
    std::vector<bool> ready;
    ForeignReader foreign;
    EXPECT_EQ(m_context->WaitForReaders({}, 0, &ready), -1);
    // One foreign reader spoils the whole list here although the server is usable, while
    // PollReaders ignores such a reader and goes on with the others.
    EXPECT_EQ(m_context->WaitForReaders({server, &foreign}, 1'000'000, &ready), -1);
    // Nothing to read: the time-out, well under a millisecond when asked.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_context->WaitForReaders(readers, 200'000, &ready), 0);
    // The wait was for 0.2 ms; the bound of 50 ms leaves room for a busy machine and still catches
    // a time-out taken in the wrong unit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(ready, (std::vector<bool>{false, false}));

    // A request wakes the wait and stays to be received; then an event.
    ASSERT_TRUE(MessageUtils::Send(client, beat, kWaitForeverMs));
    EXPECT_EQ(m_context->WaitForReaders(readers, 5'000'000'000, &ready), 1);
    EXPECT_EQ(ready, (std::vector<bool>{true, false}));
    // The request was not taken by the wait before, so it is found again without waiting. The list
    // of flags is optional.
    EXPECT_EQ(m_context->WaitForReaders(readers, 0, nullptr), 1);
    hvx::ServerHeartbeat received;
    // The exchange is finished on both sides, so the request no longer counts as ready and the
    // next wait sees the event alone.
    ASSERT_TRUE(MessageUtils::Receive(server, received, 0));
    ASSERT_TRUE(MessageUtils::Send(server, beat, kWaitForeverMs));
    ASSERT_TRUE(MessageUtils::Receive(client, received, kWaitForeverMs));
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "ch", beat, kWaitForeverMs));
    EXPECT_EQ(m_context->WaitForReaders(readers, 5'000'000'000, &ready), 1);
    EXPECT_EQ(ready, (std::vector<bool>{false, true}));
    // Once the event is taken, the following wait finds both readers empty again.
    EXPECT_NE(std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)), nullptr);
    EXPECT_EQ(m_context->WaitForReaders(readers, 0, &ready), 0);

    // A raised wake descriptor ends a wait of an hour with nothing to read,
    // and stays raised for its owner to take.
    WakeEvent wake;
    wake.Signal();
    // The result is 0 as for a time-out, so the caller has to look at its own descriptor to learn
    // why the wait ended.
    EXPECT_EQ(m_context->WaitForReaders(readers, 3'600'000'000'000, &ready, wake.GetDescriptor()), 0);
    EXPECT_EQ(ready, (std::vector<bool>{false, false}));
    EXPECT_TRUE(wake.Clear());

    // An invalidated pipe is not waited on.
    listener->Invalidate();
    // The server in the list is still valid, but one invalid pipe is enough for -1.
    EXPECT_EQ(m_context->WaitForReaders(readers, 0, &ready), -1);
}

// The wait of a relay loop, which reads every reader until it is empty
// before it waits: only what comes after wakes it, and it says which reader.
TEST_F(ContextTest, WaitForEmptiedReaders) {
    AMessagePipeProvider* provider = m_context->GetPipeProvider();
    const MessageAddress events = test::UniqueLoopbackAddress("emptiedevents");
    const MessageAddress requests = test::UniqueLoopbackAddress("emptiedrequests");
    AMessagePipeEventSender* sender = provider->GetEventSender(events, "", false);
    AMessagePipeEventListener* listener = provider->GetEventListener(events, "", true);
    AMessagePipeRequestReply* server = provider->GetRequestReplyServer(requests, "");
    AMessagePipeRequestReply* client = provider->GetRequestReplyClient(requests, "emptiedclient");
    ASSERT_TRUE(sender && listener && server && client);
    ASSERT_TRUE(listener->Subscribe(""));
    hvx::ServerHeartbeat beat;
    beat.set_text("probe");
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] { MessageUtils::SendEvent(sender, 0, "", beat, kWaitForeverMs); },
        [&] { return std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)) != nullptr; }));
    const std::vector<AMessageReader*> readers = {server, listener};
    // Each reader read until it refuses a receive; how many it gave.
    const auto empty = [&] {
        std::vector<int> taken;
        for (AMessageReader* reader : readers) {
            int count = 0;
            // The loop ends at the first null, which is the state the wait below builds on. Each
            // message belongs to the caller and is deleted here.
            for (AMessage* message = reader->ReceiveNext(0, nullptr); message != nullptr;
                 message = reader->ReceiveNext(0, nullptr)) {
                delete message;
                ++count;
            }
            taken.push_back(count);
        }
        return taken;
    };
    while (std::unique_ptr<AMessage>(listener->ReceiveNext(10, nullptr))) {
    }
    // The 10 ms reads above catch late probes; this call then leaves both readers read out before
    // the first wait.
    empty();

    std::vector<bool> woken;
    ForeignReader foreign;
    EXPECT_EQ(m_context->WaitForEmptiedReaders({}, 0, woken), -1);
    // As with WaitForReaders, a foreign reader makes the whole list unusable, even next to a valid
    // one.
    EXPECT_EQ(m_context->WaitForEmptiedReaders({server, &foreign}, 1'000'000, woken), -1);
    EXPECT_EQ(m_context->WaitForEmptiedReaders(readers, 1'000'000, woken), 0);
    EXPECT_EQ(woken, (std::vector<bool>{false, false}));

    // What comes while nobody waits wakes the next wait as well as what
    // comes during it; the reader it names holds all of it.
    struct Case {
        const char* what;
        int requests;
        int events;
    };
    const Case cases[] = {{"a request", 1, 0}, {"an event", 0, 1}, {"many events", 0, 50}, {"both", 1, 3}};
    for (const Case& test : cases) {
        // Names the case in the output of a failure, since the four share the same assertions.
        SCOPED_TRACE(test.what);
        for (int i = 0; i < test.events; ++i) {
            ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "ch", beat, kWaitForeverMs));
        }
        if (test.requests > 0) {
            ASSERT_TRUE(MessageUtils::Send(client, beat, kWaitForeverMs));
        }
        // The events travel on in the transport's own thread: waited for.
        std::vector<int> taken(2, 0);
        // Limits the loop as a whole. Each wait has five seconds of its own, so a missing message
        // ends the case with a failure and not with a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while ((taken[0] < test.requests || taken[1] < test.events) && std::chrono::steady_clock::now() < deadline) {
            // Waiting is allowed at this point because the readers were emptied after the wake
            // before. Of 50 events, 20 may be there at the first wake and 30 at the next; each
            // part that arrives later must wake the wait again.
            ASSERT_GT(m_context->WaitForEmptiedReaders(readers, 5'000'000'000, woken), 0);
            const std::vector<int> now = empty();
            for (size_t r = 0; r < readers.size(); ++r) {
                // A reader may be named and turn out empty, but messages in a reader that was not
                // named would be left lying by a loop that reads only what it was woken for.
                EXPECT_TRUE(woken[r] || now[r] == 0) << "reader " << r << " held messages it was not woken for";
                taken[r] += now[r];
            }
        }
        // Compared for equality, so a message too many fails as well as one too few.
        EXPECT_EQ(taken, (std::vector<int>{test.requests, test.events}));
        if (test.requests > 0) {
            // The answer completes the exchange, so that a later case can send a new request. Both
            // readers are then emptied once more, because the wait that follows relies on it.
            ASSERT_TRUE(MessageUtils::Send(server, beat, kWaitForeverMs));
            hvx::ServerHeartbeat received;
            ASSERT_TRUE(MessageUtils::Receive(client, received, kWaitForeverMs));
            empty();
        }
        // Emptied again: nothing wakes the wait.
        EXPECT_EQ(m_context->WaitForEmptiedReaders(readers, 20'000'000, woken), 0);
    }

    // A raised wake descriptor ends a wait of an hour, and stays raised for
    // its owner to take.
    WakeEvent wake;
    wake.Signal();
    EXPECT_EQ(m_context->WaitForEmptiedReaders(readers, 3'600'000'000'000, woken, wake.GetDescriptor()), 0);
    EXPECT_EQ(woken, (std::vector<bool>{false, false}));
    // True means the signal was still pending, so the wait only looked at it.
    EXPECT_TRUE(wake.Clear());
}

// The type names a thread asks for are each message's own, however many
// types it meets in turn.
TEST_F(ContextTest, TypeNameOfManyTypes) {
    // Ten types are more than the eight names that are remembered. Visiting them in the same order
    // for three rounds puts nine others between two requests for one type, so names have to be
    // looked up anew and must still be right.
    const std::vector<std::shared_ptr<google::protobuf::MessageLite>> messages = {
        std::make_shared<hvx::ServerHeartbeat>(),        std::make_shared<hvx::Empty>(),
        std::make_shared<hvx::Error>(),                  std::make_shared<sd::SetDeviceMaximumUpdateRate>(),
        std::make_shared<sd::GetDeviceConfiguration>(), std::make_shared<sd::QuitApplication>(),
        std::make_shared<sd::NotifyServerStopping>(),    std::make_shared<sd::RequestStats>(),
        std::make_shared<sd::SetLogParameters>(),        std::make_shared<sd::GetLogParameters>(),
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& message : messages) {
            const std::string& name = MessageUtils::TypeNameOf(*message);
            EXPECT_EQ(name, message->GetTypeName());
            // The same name again while it is among the last eight.
            EXPECT_EQ(&MessageUtils::TypeNameOf(*message), &name);
        }
    }
}

TEST_F(ContextTest, EncodedBytesArriveWhole) {
    AMessagePipeProvider* provider = m_context->GetPipeProvider();
    const MessageAddress events = test::UniqueLoopbackAddress("bytes");
    AMessagePipeEventSender* sender = provider->GetEventSender(events, "", false);
    AMessagePipeEventListener* listener = provider->GetEventListener(events, "", true);
    ASSERT_TRUE(sender && listener && listener->Subscribe(""));
    hvx::ServerHeartbeat probe;
    probe.set_text("probe");
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] { MessageUtils::SendEvent(sender, 0, "", probe, kWaitForeverMs); },
        [&] { return std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)) != nullptr; }));
    while (std::unique_ptr<AMessage>(listener->ReceiveNext(10, nullptr))) {
    }

    // Below and above the size that is lent to the transport instead of
    // copied; the sender's reference goes before the receiver reads.
    for (size_t size : {size_t{10}, ZMQMessageContext::kCopiedBytesMax + 1, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        hvx::ServerHeartbeat beat;
        beat.set_text(std::string(size, 'x'));
        auto bytes = std::make_shared<const std::string>(beat.SerializeAsString());
        // A weak pointer observes the bytes without keeping them alive, so it can tell when the
        // last owner has let go.
        std::weak_ptr<const std::string> watched = bytes;
        // Moving the pointer gives up the only reference held here; from now on the sending side
        // alone decides how long the bytes live.
        ASSERT_TRUE(MessageUtils::SendEncodedEvent(sender, 3, "ch", beat.GetTypeName(), std::move(bytes),
                                                   kWaitForeverMs));
        hvx::ServerHeartbeat received;
        ASSERT_TRUE(MessageUtils::Receive(listener, received, 5000));
        EXPECT_EQ(received.text(), beat.text());
        // Once the event is received, the bytes must have been released, whether they were copied
        // or lent; a reference still held would be a leak for each event sent.
        EXPECT_TRUE(watched.expired());
    }
    LogCapture log;
    // A null pointer is refused with one error in the log, before anything is sent.
    EXPECT_FALSE(MessageUtils::SendEncodedEvent(sender, 3, "ch", probe.GetTypeName(), nullptr, kWaitForeverMs));
    EXPECT_EQ(log.Count("EncodeBytes failed, no bytes", kLogError), 1);
}

}  // namespace
}  // namespace qv
