// Send and receive functions: request/reply round trips by type name over
// inproc and TCP loopback, accepted and refused answers, errors, events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "dorvale.pb.h"
#include "hvx.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>

#include <utils/runclock.h>
#include <utilstestsupport/testwaits.h>

#include "testsupport.h"

namespace qv {
namespace {

using test::LogCapture;

// Answers one request on its own thread, through a server pipe created on
// that thread. It waits for the request at most 5 s (scaled), in slices of
// 50 ms, so that a test that ends without sending one (it failed first)
// does not wait out that bound.
using Answer = std::function<void(AMessagePipeRequestReply* server, AMessage* request)>;

// The constructor starts the thread and returns once the server pipe was made or refused; the
// destructor stops and joins it. A test checks Ready() before it creates its client, and keeps the
// object alive until the answer has been received.
class OneShotServer {
public:
    OneShotServer(AMessagePipeProvider* provider, const MessageAddress& address, Answer answer) {
        std::promise<bool> ready;
        // The future has to be taken before the promise is moved into the thread's lambda.
        std::future<bool> isReady = ready.get_future();
        // Address and answer are captured by value because the thread outlives the constructor's
        // arguments. The lambda is mutable since set_value changes the promise it owns. Starting
        // the thread in the body, not in the initializer list, means m_stop is already initialized
        // when the thread reads it.
        m_thread = std::thread([this, provider, address, answer, ready = std::move(ready)]() mutable {
            AMessagePipeRequestReply* server = provider->GetRequestReplyServer(address, "");
            // Reported before the wait for a request; the constructor blocks on this value, so
            // delaying it would stop the test from ever sending one.
            ready.set_value(server != nullptr);
            if (server == nullptr) {
                return;
            }
            test::ScaledDeadline deadline(5000);
            std::unique_ptr<AMessage> request;
            // Three things end the loop: a request, the stop flag or the deadline. The flag is
            // looked at between slices, so a destructor waits for about one slice of 50 ms and not
            // for the rest of the 5 s.
            while (!request && !m_stop.load() && !deadline.Passed()) {
                request.reset(server->ReceiveNext(50, nullptr));
            }
            if (request) {
                // The answer only borrows the request; the unique_ptr above keeps ownership. It
                // runs at most once, so a second request to the same server gets no answer.
                answer(server, request.get());
            }
            // The pipe is disposed of on the thread that created and used it.
            provider->DisposePipe(server);
        });
        m_ready = isReady.get();
    }
    ~OneShotServer() {
        // The flag must be set before the join, or a server without a request would hold the test
        // until its deadline.
        m_stop = true;
        m_thread.join();
    }
    bool Ready() const { return m_ready; }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    bool m_ready = false;
};

// Makes an Answer that ignores the request and sends a fixed message. The lambda holds its own
// copy, so the message passed in may be a temporary such as hvx::Empty().
template <typename T>
Answer Reply(const T& message) {
    return [message](AMessagePipeRequestReply* server, AMessage*) { MessageUtils::Send(server, message, 5000); };
}

MessageAddress TcpLoopbackAddress(const std::string& name) {
    // Each address uses the same port; only the name made by UniqueName differs.
    return MessageAddress(MessageAddress::SOCKET, "localhost:17975", test::UniqueName(name));
}

// The bool parameter picks the transport: false is inproc, true is TCP loopback.
class MessageUtilsTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        m_context = test::NewContext();
        // A fatal failure in SetUp makes gtest skip the test body, so tests can use m_provider
        // without checking the context again.
        ASSERT_NE(m_context, nullptr);
        m_provider = m_context->GetPipeProvider();
    }
    // The address of a server: TCP loopback or inproc, by the test parameter.
    MessageAddress ServerAddress() {
        return GetParam() ? TcpLoopbackAddress("device") : test::UniqueLoopbackAddress("device");
    }

    AMessageContext* m_context = nullptr;
    AMessagePipeProvider* m_provider = nullptr;
};

TEST_P(MessageUtilsTest, RoundTripByTypeName) {
    const MessageAddress address = ServerAddress();
    OneShotServer server(m_provider, address, [](AMessagePipeRequestReply* pipe, AMessage* wire) {
        sd::SetDeviceMaximumUpdateRate request;
        // The answer is the Reply of another request than the one sent. It is accepted because the
        // client passes that same type as the reply it wants.
        sd::GetDeviceMaximumUpdateRate::Reply reply;
        if (pipe->GetMessageContext()->DecodeMessage(wire, &request)) {
            // Doubling shows that the server really decoded the request: 15 goes out and 30 must
            // come back. If decoding fails nothing is sent, and the client's wait of 5000 ms runs
            // out.
            reply.set_maximum_update_rate(request.maximum_update_rate() * 2);
            MessageUtils::Send(pipe, reply, 5000);
        }
    });
    ASSERT_TRUE(server.Ready());
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    ASSERT_NE(client, nullptr);
    sd::SetDeviceMaximumUpdateRate request;
    request.set_maximum_update_rate(15.0f);
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    // Starts as true so that the check below proves the call cleared it.
    bool timedOut = true;
    EXPECT_TRUE(MessageUtils::SendReceive(client, request, reply, 5000, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reply.maximum_update_rate(), 30.0f);
}

INSTANTIATE_TEST_SUITE_P(Transports, MessageUtilsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "TcpLoopback" : "Inproc"; });

// Its tests are TEST_F and have no parameter, so they must not call ServerAddress, which reads
// GetParam. Each makes its own address instead.
class SendReceiveTest : public MessageUtilsTest {};

TEST_F(SendReceiveTest, AnswersTable) {
    hvx::Error hubError;
    hubError.set_error("no such device");
    sd::StopRecording::Reply reply;
    reply.set_was_recording(true);
    sd::StopRecording::Error ownError;
    ownError.set_error("not recording");
    // The result tells whether one of the two wanted types arrived, not whether the request
    // succeeded: the request's own error gives true with the error filled, while a hub error gives
    // false and fills neither message.
    struct Case {
        const char* what;
        Answer answer;
        bool result;
        bool replyFilled;
        bool errorFilled;
        const char* log;
    };
    const Case cases[] = {
        {"reply", Reply(reply), true, true, false, nullptr},
        {"own error", Reply(ownError), true, false, true, nullptr},
        {"hub error", Reply(hubError), false, false, false, "got protocol error from qv.sd.StopRecording: no such device"},
        {"hub error sent by the error helper",
         [](AMessagePipeRequestReply* pipe, AMessage*) {
             // Takes the same client path as the row above, but with the error built by the helper
             // from a plain text.
             MessageUtils::SendErrorAndLog<hvx::Error>(pipe, "refused");
         },
         false, false, false, "got protocol error from qv.sd.StopRecording: refused"},
        {"unexpected type", Reply(hvx::Empty()), false, false, false,
         "Unexpected message received, wanted qv.sd.StopRecording.Reply or qv.sd.StopRecording.Error or "
         "qv.hvx.Error got qv.hvx.Empty"},
        {"reply that does not parse",
         [](AMessagePipeRequestReply* pipe, AMessage*) {
             // The type matches; the empty payload lacks a required field.
             std::unique_ptr<AMessage> wire(pipe->CreateMessage());
             // A matching name is not enough: when the parse fails, the client logs the type it
             // got, here the very type it wanted, and leaves the reply unfilled.
             wire->SetTypeName("qv.sd.StopRecording.Reply");
             pipe->SendNext(wire.get(), 5000, nullptr);
         },
         false, false, false, "qv.hvx.Error got qv.sd.StopRecording.Reply"},
    };
    for (const Case& c : cases) {
        const MessageAddress address = test::UniqueLoopbackAddress("device");
        // Declared inside the loop, so each case's thread is joined before the next case starts.
        OneShotServer server(m_provider, address, c.answer);
        ASSERT_TRUE(server.Ready());
        AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
        ASSERT_NE(client, nullptr);
        // Created anew for each case, so an expected count of one is not disturbed by earlier
        // rows.
        LogCapture log;
        sd::StopRecording request;
        request.set_session_name("session");
        sd::StopRecording::Reply receivedReply;
        sd::StopRecording::Error receivedError;
        EXPECT_EQ(MessageUtils::SendReceive(client, request, receivedReply, receivedError, 5000), c.result) << c.what;
        // Presence is checked, not the value, so a message left untouched can be told from one
        // that was filled.
        EXPECT_EQ(receivedReply.has_was_recording(), c.replyFilled) << c.what;
        EXPECT_EQ(receivedError.has_error(), c.errorFilled) << c.what;
        if (c.log != nullptr) {
            EXPECT_EQ(log.Count(c.log, kLogError), 1) << c.what;
        }
    }
}

TEST_F(SendReceiveTest, UnexpectedReplyTypeIsAFailure) {
    const MessageAddress address = test::UniqueLoopbackAddress("device");
    OneShotServer server(m_provider, address, Reply(hvx::Empty()));
    ASSERT_TRUE(server.Ready());
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    LogCapture log;
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    // This overload takes no error message, so the log names two wanted types and not three, and
    // its wording differs from the table's: a comma stands before "got".
    EXPECT_FALSE(MessageUtils::SendReceive(client, sd::GetDeviceMaximumUpdateRate(), reply, 5000));
    EXPECT_EQ(log.Count("Unexpected message received, wanted qv.sd.GetDeviceMaximumUpdateRate.Reply or qv.hvx.Error, "
                        "got qv.hvx.Empty",
                        kLogError),
              1);
}

TEST_F(SendReceiveTest, ErrorHelperFillsFieldOneOfAnyErrorType) {
    const MessageAddress address = test::UniqueLoopbackAddress("device");
    OneShotServer server(m_provider, address, [](AMessagePipeRequestReply* pipe, AMessage*) {
        // The text lands in error_message here, while StopRecording's error calls its field error.
        // The helper therefore cannot depend on one field name.
        MessageUtils::SendError<sd::SetNodeScale::Error>(pipe, "Invalid node ID");
    });
    ASSERT_TRUE(server.Ready());
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    sd::SetNodeScale request;
    request.mutable_node_id()->set_uuid("00000000-0000-0000-0000-000000000000");
    request.mutable_scale()->set_x(1.0f);
    request.mutable_scale()->set_y(1.0f);
    request.mutable_scale()->set_z(1.0f);
    sd::SetNodeScale::Reply reply;
    sd::SetNodeScale::Error error;
    // True although the server refused, because the request's own error is a wanted answer.
    EXPECT_TRUE(MessageUtils::SendReceive(client, request, reply, error, 5000));
    EXPECT_EQ(error.error_message(), "Invalid node ID");
}

TEST_F(SendReceiveTest, TimeOutIsLoggedOnlyWhenAsked) {
    const MessageAddress address = test::UniqueLoopbackAddress("silent");
    // Bound, but nobody answers.
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(address, "");
    // The server pipe stays open but is never read, so each client below waits out its 20 ms.
    ASSERT_NE(server, nullptr);
    for (bool ask : {false, true}) {
        AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, ask ? "asks" : "quiet");
        LogCapture log;
        bool timedOut = false;
        sd::GetLogParameters::Reply reply;
        EXPECT_FALSE(MessageUtils::SendReceive(client, sd::GetLogParameters(), reply, 20, ask ? &timedOut : nullptr));
        // Without asking, the pointer passed is null and timedOut keeps its initial false; when
        // asked, the call must set it to true.
        EXPECT_EQ(timedOut, ask);
        // Passing the pointer is what turns the log line on: the same time-out counts zero lines
        // without it and one with it.
        EXPECT_EQ(log.Count("timedOut to receive expected reply for qv.sd.GetLogParameters"), ask ? 1 : 0);
    }
}

// After a stop, a client's wait gives its hub the grace to answer, counted
// from the stop or from the wait's own start when that came later: a silent
// hub is then taken for lost (nothing more waits on it, and the given-up
// wait is no time-out to report), one that answers is never cut short.
TEST_F(SendReceiveTest, AStopGivesTheHubAGraceToAnswer) {
    constexpr int64_t kGraceNs = 200'000'000;
    // Far longer than the grace of 200 ms, so the two ways a wait can end are easy to tell apart
    // by time.
    constexpr int64_t kTimeoutMs = 60000;
    sd::GetDeviceMaximumUpdateRate::Reply answer;
    answer.set_maximum_update_rate(30.0f);
    // In the first case the grace runs from a stop just now, and the wait is given up after about
    // 200 ms. In the second the stop lies 10 * 200 ms = 2 s back: counted from the stop the grace
    // would be over already, so the answer arrives only if it is counted from the start of the
    // wait.
    const struct {
        const char* what;
        bool answers;
        int64_t stopAgoNs;
        bool result;
    } cases[] = {
        {"silent hub, stop just now", false, 0, false},
        {"answering hub, stop long before the wait", true, 10 * kGraceNs, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const MessageAddress address = test::UniqueLoopbackAddress("graced");
        std::unique_ptr<OneShotServer> answering;
        AMessagePipeRequestReply* silent = nullptr;
        if (c.answers) {
            answering = std::make_unique<OneShotServer>(m_provider, address, Reply(answer));
            ASSERT_TRUE(answering->Ready());
        } else {
            silent = m_provider->GetRequestReplyServer(address, "");
            ASSERT_NE(silent, nullptr);
        }
        AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
        ASSERT_NE(client, nullptr);
        // Read after the pipes are set up, so that creating them does not use up the grace.
        const int64_t nowNs = RunClock::now().time_since_epoch().count();
        m_context->LimitWaitsAfterStop(nowNs - c.stopAgoNs, kGraceNs);
        LogCapture log;
        bool timedOut = false;
        sd::GetDeviceMaximumUpdateRate::Reply reply;
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(MessageUtils::SendReceive(client, sd::GetDeviceMaximumUpdateRate(), reply, kTimeoutMs, &timedOut), c.result);
        // Far below the wait's own time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(test::ScaledWaitMs(5000)));
        // Only the silent hub is marked as lost; an answer within the grace leaves the flag unset.
        EXPECT_EQ(m_context->IsServerLost(), !c.answers);
        // timedOut was passed, which would log an ordinary time-out, so a count of zero shows that
        // the given-up wait is treated differently.
        EXPECT_EQ(log.Count("timedOut to receive expected reply for qv.sd.GetDeviceMaximumUpdateRate"), 0);
        // Both cases share m_context, so the limit and the lost flag are cleared here; otherwise
        // the answering case would begin with a server already taken for lost.
        m_context->LimitWaitsAfterStop(0, 0);
        m_context->SetServerLost(false);
        if (silent != nullptr) {
            // Only the silent pipe is disposed of by hand, since OneShotServer disposes of its
            // own.
            m_provider->DisposePipe(silent);
        }
    }
}

TEST_F(SendReceiveTest, RefusedArguments) {
    LogCapture log;
    sd::GetLogParameters::Reply reply;
    EXPECT_FALSE(MessageUtils::Send(nullptr, reply, 0));
    EXPECT_FALSE(MessageUtils::SendEvent(nullptr, 0, "", reply, 0));
    EXPECT_FALSE(MessageUtils::Receive(nullptr, reply, 0));
    EXPECT_FALSE(MessageUtils::ReceiveOneOf(nullptr, reply, reply, 0));
    EXPECT_EQ(log.Count("Message writer for send is nullptr", kLogError), 1);
    EXPECT_EQ(log.Count("Message sender for send is nullptr", kLogError), 1);
    // Two lines, because Receive and ReceiveOneOf report a null reader with the same text.
    EXPECT_EQ(log.Count("Message reader for receive command is nullptr", kLogError), 2);

    // A required field unset: nothing goes out.
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(test::UniqueLoopbackAddress("x"), "c");
    ASSERT_NE(client, nullptr);
    log.Clear();
    EXPECT_FALSE(MessageUtils::Send(client, sd::StopRecording(), 0));
    // One failed send leaves two error lines, the first giving the cause and the second the
    // message that could not be encoded.
    EXPECT_EQ(log.Count("protoMessage 'qv.sd.StopRecording' is not initialized", kLogError), 1);
    EXPECT_EQ(log.Count("Failed to encode message to qv.sd.StopRecording", kLogError), 1);
}

TEST_F(SendReceiveTest, EventWithoutChannel) {
    const MessageAddress address = test::UniqueLoopbackAddress("events");
    AMessagePipeEventSender* sender = m_provider->GetEventSender(address, "", false);
    AMessagePipeEventListener* listener = m_provider->GetEventListener(address, "", true);
    // The operands are checked from left to right, so Subscribe is called only when both pipes
    // exist. It comes before the first send, so the listener is subscribed when events go out.
    ASSERT_TRUE(sender && listener && listener->Subscribe(""));
    hvx::ServerHeartbeat heartbeat;
    heartbeat.set_text("beat");
    std::unique_ptr<AMessage> received;
    // Sending and polling are separate callbacks, so the send can be repeated until the second one
    // reports an event.
    ASSERT_TRUE(test::RetryUntilDelivered([&] { MessageUtils::SendEvent(sender, 0, "", heartbeat, kWaitForeverMs); },
                                          [&] {
                                              // A wait of 0 makes this a poll that does not block,
                                              // and reset frees whatever an earlier poll left.
                                              received.reset(listener->ReceiveNext(0, nullptr));
                                              return received != nullptr;
                                          }));
    // The cast gives null for a message without channel data. The event is only a view into
    // received, which must stay alive while it is used.
    auto* event = dynamic_cast<AChannelMessage*>(received.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetChannelName(), "");
    // An event sent without a channel still arrives as a channel message, with an empty name and
    // id 0.
    EXPECT_EQ(event->GetChannelId(), 0);
    hvx::ServerHeartbeat decoded;
    EXPECT_TRUE(m_context->DecodeMessage(event, &decoded));
    EXPECT_EQ(decoded.text(), "beat");
}

}  // namespace
}  // namespace qv
