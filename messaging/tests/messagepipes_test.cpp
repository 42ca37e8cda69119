// The ZeroMQ pipes against raw peer sockets: frame layouts byte for byte,
// malformed messages, time-outs and invalidation.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "channels.pb.h"
#include "hvx.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/hexdump.h>
#include <utilstestsupport/testwaits.h>
#include <utilstestsupport/threadstate.h>

#include "testsupport.h"
#include "zmqmessagingimpl.h"

namespace qv {
namespace {

using test::LogCapture;
using test::RecvAll;
using test::SendAll;
using test::UniqueLoopbackAddress;

// Builds the string byte by byte, because one made from a plain literal would end at its first
// NUL. Values above 127, such as 0xFF, go in as a single byte through the cast.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string text;
    for (int byte : bytes) {
        text.push_back(static_cast<char>(byte));
    }
    return text;
}

class PipeTest : public ::testing::Test {
protected:
    // Gives each test a new context, so pipes and invalidation in one test do not reach the next.
    // A failed assertion here makes GoogleTest skip the test body.
    void SetUp() override {
        m_context = test::NewContext();
        ASSERT_NE(m_context, nullptr);
        m_provider = m_context->GetPipeProvider();
    }

    // The socket is made in the ZeroMQ context that the pipes use, since inproc endpoints can be
    // reached only within one context. With linger at 0, closing it drops unsent messages instead
    // of holding up the context's shutdown.
    zmq::socket_t RawSocket(zmq::socket_type type) {
        zmq::socket_t socket(test::TransportZmqContext(m_context), type);
        socket.set(zmq::sockopt::linger, 0);
        return socket;
    }

    // Expects the concrete address, as Resolve or a pipe's GetAddress returns it, not the one a
    // test asked for.
    std::string Endpoint(const MessageAddress& concrete) { return "inproc://" + concrete.address; }

    // A raw SUB socket that already receives what the sender publishes.
    zmq::socket_t SubscribedRawListener(AMessagePipeEventSender* sender) {
        zmq::socket_t listener = RawSocket(zmq::socket_type::sub);
        listener.set(zmq::sockopt::subscribe, "");
        listener.connect(Endpoint(sender->GetAddress()));
        hvx::ServerHeartbeat probe;
        probe.set_text("probe");
        // A subscription reaches the publisher some time after connect, and a PUB socket drops
        // what no subscriber wants yet. The probe is therefore repeated until one arrives; a
        // single send could be lost.
        EXPECT_TRUE(test::RetryUntilDelivered(
            [&] { MessageUtils::SendEvent(sender, 0, "probe", probe, kWaitForeverMs); },
            [&] { return !RecvAll(listener, 0).empty(); }));
        // Several probes may have been sent before the first was seen. They are read away until 10
        // ms pass in silence, or a test would take one for its own first event.
        while (!RecvAll(listener, 10).empty()) {
        }
        return listener;
    }

    // A listener pipe connected to a raw PUB socket, both ready.
    AMessagePipeEventListener* ListenerOnRawPublisher(zmq::socket_t& publisher) {
        // The raw socket binds to the name the provider resolves for this address, so that the
        // listener, given the same address, meets it on the same endpoint.
        const MessageAddress address = UniqueLoopbackAddress("events");
        publisher.bind(Endpoint(m_provider->Resolve(address, false)));
        AMessagePipeEventListener* listener = m_provider->GetEventListener(address, "", true);
        EXPECT_NE(listener, nullptr);
        EXPECT_TRUE(listener->Subscribe(""));
        // The shortest kind of valid header: type "p", a terminator, an empty channel name, a
        // terminator and four id bytes, 7 bytes in all. Anything less would be logged as malformed
        // while the connection is being set up.
        const std::string header = Bytes({'p', 0, 0, 0, 0, 0, 0});
        EXPECT_TRUE(test::RetryUntilDelivered([&] { SendAll(publisher, {header, ""}); },
                                              [&] { return std::unique_ptr<AMessage>(listener->ReceiveNext(0, nullptr)) != nullptr; }));
        // Reads away the surplus probes, so that a test starts with an empty queue.
        while (std::unique_ptr<AMessage>(listener->ReceiveNext(10, nullptr))) {
        }
        return listener;
    }

    // Both are set in SetUp. The tests hold pipes from the provider as plain pointers and do not
    // delete them, whereas received and created messages belong to the caller and go into a
    // unique_ptr.
    AMessageContext* m_context = nullptr;
    AMessagePipeProvider* m_provider = nullptr;
};

TEST_F(PipeTest, EventHeaderLayoutByteForByte) {
    struct Case {
        std::string typeName;
        std::string channelName;
        int32_t channelId;
        std::string idBytes;
    };
    // The id is four bytes, lowest first, in two's complement: 0x01020304 becomes 4, 3, 2, 1 and
    // -1 becomes four times 0xFF. The smallest value checks that the sign bit ends up in the last
    // byte.
    const Case cases[] = {
        {"qv.hvx.ServerHeartbeat", "transforms", 7, Bytes({7, 0, 0, 0})},
        {"qv.hvx.ServerHeartbeat", "", -1, Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
        {"qv.hvx.ServerHeartbeat", "n", 0x01020304, Bytes({4, 3, 2, 1})},
        {"qv.hvx.ServerHeartbeat", "min", INT32_MIN, Bytes({0, 0, 0, 0x80})},
    };
    AMessagePipeEventSender* sender = m_provider->GetEventSender(UniqueLoopbackAddress("events"), "", false);
    ASSERT_NE(sender, nullptr);
    zmq::socket_t listener = SubscribedRawListener(sender);
    for (const Case& c : cases) {
        hvx::ServerHeartbeat heartbeat;
        heartbeat.set_text("beat " + c.channelName);
        ASSERT_TRUE(MessageUtils::SendEvent(sender, c.channelId, c.channelName, heartbeat, kWaitForeverMs));
        const std::vector<std::string> frames = RecvAll(listener);
        ASSERT_EQ(frames.size(), 2u);
        // The terminators are added as characters. As string literals they would count as empty
        // and vanish from the expected header.
        const std::string expected = c.typeName + '\0' + c.channelName + '\0' + c.idBytes;
        EXPECT_EQ(frames[0], expected) << c.channelName;
        // Two terminators and four id bytes make the 6. For "transforms" that is 22 + 10 + 6 = 38
        // bytes.
        EXPECT_EQ(frames[0].size(), c.typeName.size() + c.channelName.size() + 6);
        EXPECT_EQ(frames[1], heartbeat.SerializeAsString());
    }
}

TEST_F(PipeTest, MalformedEventsAreDroppedAndTheNextIsRead) {
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        const char* log;
    };
    // A valid header of 8 bytes, 1 + 1 + 6, from which the malformed ones are derived. It also
    // heads the event that must still be read after each of them.
    const std::string good = Bytes({'T', 0, 'c', 0, 5, 0, 0, 0});
    // In "one terminator" the first zero byte of the id passes for the missing terminator: the
    // channel name would be "c" plus the byte 5, and two bytes remain where the id needs four. The
    // last two cases have a valid header but the wrong number of frames.
    const Case cases[] = {
        {"one byte longer", {good + "x", "p"}, "invalid event message frame"},
        {"one byte shorter", {good.substr(0, good.size() - 1), "p"}, "invalid event message frame"},
        {"no terminators", {"Tc\x05", "p"}, "invalid event message frame"},
        {"one terminator", {Bytes({'T', 0, 'c', 5, 0, 0, 0}), "p"}, "invalid event message frame"},
        {"empty header", {"", "p"}, "invalid event message frame"},
        {"header alone", {good}, "expected MORE after frame"},
        {"three frames", {good, "p", "surplus"}, "dropped a message"},
    };
    zmq::socket_t publisher = RawSocket(zmq::socket_type::pub);
    AMessagePipeEventListener* listener = ListenerOnRawPublisher(publisher);
    for (const Case& c : cases) {
        LogCapture log;
        SendAll(publisher, c.frames);
        // Sent straight after the bad message. If the listener left frames of that one unread,
        // this one would be read out of step.
        SendAll(publisher, {good, "after"});
        bool timedOut = true;
        // Null has two meanings, told apart by the flag: nothing came in time, or something came
        // and was dropped. It starts as true, so the test sees that the listener clears it.
        EXPECT_EQ(std::unique_ptr<AMessage>(listener->ReceiveNext(5000, &timedOut)), nullptr) << c.what;
        EXPECT_FALSE(timedOut) << c.what;
        EXPECT_EQ(log.Count(c.log, kLogError), 1) << c.what;
        std::unique_ptr<AMessage> next(listener->ReceiveNext(5000, nullptr));
        ASSERT_NE(next, nullptr) << c.what;
        auto* event = dynamic_cast<AChannelMessage*>(next.get());
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(event->GetTypeName(), "T");
        EXPECT_EQ(event->GetChannelName(), "c");
        EXPECT_EQ(event->GetChannelId(), 5);
    }
}

TEST_F(PipeTest, EmptyChannelNameRoundTrip) {
    zmq::socket_t publisher = RawSocket(zmq::socket_type::pub);
    AMessagePipeEventListener* listener = ListenerOnRawPublisher(publisher);
    // The two terminators are next to each other, with nothing between them for the channel name.
    // Four bytes of 0xFF must come back as the signed id -1.
    SendAll(publisher, {Bytes({'q', '.', 'T', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), ""});
    std::unique_ptr<AMessage> received(listener->ReceiveNext(5000, nullptr));
    auto* event = dynamic_cast<AChannelMessage*>(received.get());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->GetTypeName(), "q.T");
    EXPECT_EQ(event->GetChannelName(), "");
    EXPECT_EQ(event->GetChannelId(), -1);
}

TEST_F(PipeTest, SubscriptionByPrefix) {
    const MessageAddress address = UniqueLoopbackAddress("events");
    AMessagePipeEventSender* sender = m_provider->GetEventSender(address, "", false);
    AMessagePipeEventListener* hubListener = m_provider->GetEventListener(address, "hub", true);
    // Stays without a subscription. A SUB socket then receives nothing at all, which the last
    // check confirms.
    AMessagePipeEventListener* deafListener = m_provider->GetEventListener(address, "deaf", true);
    ASSERT_TRUE(sender && hubListener && deafListener);
    // ZeroMQ compares the prefix with the start of the first frame, and the header starts with the
    // type name. That is why "qv.hvx" picks out a whole family of types.
    ASSERT_TRUE(hubListener->Subscribe("qv.hvx"));

    hvx::ServerHeartbeat heartbeat;
    heartbeat.set_text("beat");
    ASSERT_TRUE(test::RetryUntilDelivered(
        [&] { MessageUtils::SendEvent(sender, 1, "hb", heartbeat, kWaitForeverMs); },
        [&] { return std::unique_ptr<AMessage>(hubListener->ReceiveNext(0, nullptr)) != nullptr; }));
    while (std::unique_ptr<AMessage>(hubListener->ReceiveNext(10, nullptr))) {
    }

    sd::GetLogParameters other;
    // Goes out before the heartbeat on purpose. Its type starts with "qv.sd", and as order is
    // kept, a faulty filter would hand it to the Receive below first.
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 2, "other", other, kWaitForeverMs));
    ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "hb", heartbeat, kWaitForeverMs));
    hvx::ServerHeartbeat received;
    EXPECT_TRUE(MessageUtils::Receive(hubListener, received, 5000));
    EXPECT_EQ(received.text(), "beat");
    bool timedOut = false;
    // Asks for a message without waiting. Had the other event passed the filter, late or in its
    // turn, it would show up here.
    EXPECT_EQ(std::unique_ptr<AMessage>(hubListener->ReceiveNext(0, &timedOut)), nullptr);
    EXPECT_TRUE(timedOut);
    timedOut = false;
    EXPECT_EQ(std::unique_ptr<AMessage>(deafListener->ReceiveNext(0, &timedOut)), nullptr);
    EXPECT_TRUE(timedOut);
}

TEST_F(PipeTest, RequestFramesAndRoute) {
    const MessageAddress address = UniqueLoopbackAddress("server");
    zmq::socket_t peer = RawSocket(zmq::socket_type::rep);
    peer.bind(Endpoint(m_provider->Resolve(address, false)));
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    ASSERT_NE(client, nullptr);
    // The client states this fixed route, not the name "client" it was created with. The same text
    // goes out as the first frame of its requests.
    EXPECT_EQ(client->GetRoute(), "VADARaruravo");

    sd::SetDeviceMaximumUpdateRate request;
    request.set_maximum_update_rate(30.0f);
    ASSERT_TRUE(MessageUtils::Send(client, request, 5000));
    const std::vector<std::string> frames = RecvAll(peer);
    // Route, type and payload travel in frames of their own. The empty frame that ZeroMQ puts
    // between request and reply sockets is already taken off by the raw socket.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], "VADARaruravo");
    EXPECT_EQ(frames[1], "qv.sd.SetDeviceMaximumUpdateRate");
    EXPECT_EQ(frames[2], request.SerializeAsString());

    // Any route and type bytes are taken whole, a NUL included.
    const std::string typeWithNul = Bytes({'a', 0, 'b'});
    // The frame's size marks its end here, so a NUL is an ordinary byte. In an event header, where
    // names share one frame, it would end the name.
    SendAll(peer, {"", typeWithNul, "xyz"});
    std::unique_ptr<AMessage> reply(client->ReceiveNext(5000, nullptr));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->GetRoute(), "");
    EXPECT_EQ(reply->GetTypeName(), typeWithNul);
}

TEST_F(PipeTest, MalformedRequestIsAnsweredAndTheServerKeepsAnswering) {
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(UniqueLoopbackAddress("device"), "");
    ASSERT_NE(server, nullptr);
    zmq::socket_t peer = RawSocket(zmq::socket_type::req);
    peer.connect(Endpoint(server->GetAddress()));

    // A request has three frames. The list goes below that with one and two and above it with four
    // and five, so both missing and surplus frames are covered.
    const std::vector<std::vector<std::string>> malformed = {
        {"only"},
        {"route", "qv.sd.GetLogParameters"},
        {"route", "qv.sd.GetLogParameters", "", "surplus"},
        {"route", "qv.sd.GetLogParameters", "", "surplus", "more"},
    };
    for (const auto& frames : malformed) {
        LogCapture log;
        SendAll(peer, frames);
        bool timedOut = true;
        // A malformed request is not handed to the caller, and the cleared flag tells it from a
        // time-out.
        EXPECT_EQ(std::unique_ptr<AMessage>(server->ReceiveNext(5000, &timedOut)), nullptr) << frames.size();
        EXPECT_FALSE(timedOut);
        EXPECT_EQ(log.Count("", kLogError), 1) << frames.size();

        // The server has answered from within ReceiveNext; the test sends nothing for it. A ZeroMQ
        // reply socket must send before it can receive again, and the peer's request socket is
        // likewise stuck until an answer comes.
        const std::vector<std::string> answer = RecvAll(peer);
        ASSERT_EQ(answer.size(), 3u) << frames.size();
        EXPECT_EQ(answer[0], "VADARaruravo");
        EXPECT_EQ(answer[1], "qv.hvx.Error");
        hvx::Error error;
        ASSERT_TRUE(error.ParseFromString(answer[2]));
        EXPECT_NE(error.error().find("malformed request"), std::string::npos);

        // The next well-formed request is read and answered.
        SendAll(peer, {"client", "qv.sd.GetLogParameters", ""});
        // Reading this request proves that the server's socket went back to receiving after its
        // error answer.
        sd::GetLogParameters request;
        ASSERT_TRUE(MessageUtils::Receive(server, request, 5000)) << frames.size();
        sd::GetLogParameters::Reply reply;
        reply.add_parameters("-V4");
        ASSERT_TRUE(MessageUtils::Send(server, reply, 5000));
        const std::vector<std::string> replyFrames = RecvAll(peer);
        ASSERT_EQ(replyFrames.size(), 3u);
        EXPECT_EQ(replyFrames[1], "qv.sd.GetLogParameters.Reply");
    }
}

// Peers in other processes reach a server over TCP, where the frame size is
// checked before the frame is read.
TEST_F(PipeTest, ARequestPastTheBoundIsNeverReadAndTheServerKeepsAnswering) {
    const MessageAddress address(MessageAddress::SOCKET, "localhost:1", test::UniqueName("bounded"));
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(address, "");
    ASSERT_NE(server, nullptr);
    // The port is taken from the server's own address, not from the one requested above, so the
    // peers connect to where the server really listens.
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(server->GetAddress().GetPort());

    zmq::socket_t big = RawSocket(zmq::socket_type::req);
    const std::string monitorEndpoint = "inproc://" + test::UniqueName("bounded-monitor");
    // ZeroMQ reports connection events on a PAIR socket at this inproc endpoint. Monitoring starts
    // before the connect, so a very early disconnect is not missed.
    ASSERT_EQ(zmq_socket_monitor(big.handle(), monitorEndpoint.c_str(), ZMQ_EVENT_DISCONNECTED), 0);
    zmq::socket_t monitor = RawSocket(zmq::socket_type::pair);
    monitor.connect(monitorEndpoint);
    big.connect(endpoint);
    // The payload is a single byte over the bound, the smallest one that has to be refused.
    SendAll(big, {"client", "qv.sd.GetLogParameters",
                  std::string(static_cast<size_t>(ZMQMessagePipeRequestReply::kMaxRequestBytes) + 1, 'x')});

    // Whichever comes first: the server drops the peer, or reads the request.
    bool dropped = false;
    bool read = false;
    // Each pass waits up to 50 ms for the server and then up to 50 ms for the monitor, so 600
    // passes give about a minute. Either outcome ends the loop, and the checks below tell which it
    // was.
    for (int pass = 0; pass < 600 && !dropped && !read; ++pass) {
        read = std::unique_ptr<AMessage>(server->ReceiveNext(50, nullptr)) != nullptr;
        dropped = !RecvAll(monitor, 50).empty();
    }
    EXPECT_FALSE(read);
    EXPECT_TRUE(dropped);

    // A request within the bound, from another peer, is read and answered.
    zmq::socket_t small = RawSocket(zmq::socket_type::req);
    small.connect(endpoint);
    // This payload is 64 bytes below the bound. ReceiveNext hands the message over without
    // decoding it, so the zero bytes need not form a valid request; the type name is enough to
    // recognise it.
    SendAll(small, {"client", "qv.sd.GetLogParameters",
                    std::string(static_cast<size_t>(ZMQMessagePipeRequestReply::kMaxRequestBytes) - 64, '\0')});
    std::unique_ptr<AMessage> request(server->ReceiveNext(30000, nullptr));
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->GetTypeName(), "qv.sd.GetLogParameters");
    ASSERT_TRUE(MessageUtils::Send(server, sd::GetLogParameters::Reply(), 5000));
    EXPECT_EQ(RecvAll(small).size(), 3u);
    // Without an endpoint the call ends the monitoring of this socket.
    zmq_socket_monitor(big.handle(), nullptr, 0);
}

TEST_F(PipeTest, MalformedReplyLeavesTheClientUsable) {
    const MessageAddress address = UniqueLoopbackAddress("server");
    zmq::socket_t peer = RawSocket(zmq::socket_type::rep);
    peer.bind(Endpoint(m_provider->Resolve(address, false)));
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    ASSERT_NE(client, nullptr);
    sd::GetLogParameters request;
    sd::GetLogParameters::Reply reply;
    // One answer lacks the payload frame and one has a frame too many. After either, the same
    // client has to complete a normal exchange.
    for (const std::vector<std::string>& answer :
         {std::vector<std::string>{"r", "qv.sd.GetLogParameters.Reply"},
          std::vector<std::string>{"r", "qv.sd.GetLogParameters.Reply", "", "surplus"}}) {
        ASSERT_TRUE(MessageUtils::Send(client, request, 5000));
        // The raw reply socket can send only after it has taken in a whole request, so this read
        // is needed before each answer.
        ASSERT_EQ(RecvAll(peer).size(), 3u);
        SendAll(peer, answer);
        EXPECT_FALSE(MessageUtils::Receive(client, reply, 5000)) << answer.size();

        // A ZeroMQ request socket refuses to send while an answer is outstanding or half read.
        // This send succeeds only if the bad reply has been dealt with to its last frame.
        ASSERT_TRUE(MessageUtils::Send(client, request, 5000)) << answer.size();
        ASSERT_EQ(RecvAll(peer).size(), 3u);
        SendAll(peer, {"r", "qv.sd.GetLogParameters.Reply", ""});
        EXPECT_TRUE(MessageUtils::Receive(client, reply, 5000)) << answer.size();
    }
}

TEST_F(PipeTest, RequestAfterTimeOutSucceedsOncePeerAnswers) {
    const MessageAddress address = UniqueLoopbackAddress("server");
    zmq::socket_t peer = RawSocket(zmq::socket_type::rep);
    peer.bind(Endpoint(m_provider->Resolve(address, false)));
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    ASSERT_NE(client, nullptr);

    // Orders the two threads without relying on timing: the first answer cannot leave before the
    // client's 50 ms are over.
    std::promise<void> clientGaveUp;
    // ZeroMQ sockets must not be used by two threads at once. The raw socket passes to this thread
    // here, and the test does not touch it again before the join.
    std::thread answering([&peer, gaveUp = clientGaveUp.get_future()]() mutable {
        // Holds the first answer back until the client has given up on it.
        sd::GetDeviceMaximumUpdateRate::Reply reply;
        const bool first = RecvAll(peer).size() == 3;
        gaveUp.wait();
        if (!first) {
            return;
        }
        // The late answer carries 1 and the second one 2, so the value the client ends up with
        // shows which answer it took.
        reply.set_maximum_update_rate(1.0f);
        SendAll(peer, {"peer", reply.GetTypeName(), reply.SerializeAsString()});
        // The second request can be read only after the first was answered, even though nobody
        // waits for that answer any more.
        if (RecvAll(peer).size() == 3) {
            reply.set_maximum_update_rate(2.0f);
            SendAll(peer, {"peer", reply.GetTypeName(), reply.SerializeAsString()});
        }
    });

    sd::GetDeviceMaximumUpdateRate request;
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    bool timedOut = false;
    EXPECT_FALSE(MessageUtils::SendReceive(client, request, reply, 50, &timedOut));
    EXPECT_TRUE(timedOut);
    // Must come before the second request. The other thread would otherwise keep waiting, and that
    // request would time out as well.
    clientGaveUp.set_value();
    // The flag is still true from the first call, so the check below also shows that a success
    // clears it.
    EXPECT_TRUE(MessageUtils::SendReceive(client, request, reply, 5000, &timedOut));
    EXPECT_FALSE(timedOut);
    // A value of 1 would mean that the stale answer was taken for the reply to the second request.
    EXPECT_EQ(reply.maximum_update_rate(), 2.0f);
    answering.join();
}

// A signal handled while the client waits for its answer (a stop signal of
// the process, say) interrupts ZeroMQ's wait; the request goes on waiting.
TEST_F(PipeTest, ASignalDuringTheWaitDoesNotFailTheRequest) {
    struct sigaction action {};
    // The handler has nothing to do but must exist, since SIGUSR1 ends the process by default. No
    // flags are set, so there is no request to restart interrupted calls.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    const MessageAddress address = UniqueLoopbackAddress("server");
    zmq::socket_t peer = RawSocket(zmq::socket_type::rep);
    peer.bind(Endpoint(m_provider->Resolve(address, false)));
    AMessagePipeRequestReply* client = m_provider->GetRequestReplyClient(address, "client");
    ASSERT_NE(client, nullptr);

    // Two identities of the same thread: pthread_kill needs the first, and looking up its current
    // system call needs the kernel's id.
    const pthread_t waiting = pthread_self();
    const pid_t waitingId = gettid();
    std::thread answering([&peer, waiting, waitingId] {
        ASSERT_EQ(RecvAll(peer).size(), 3u);
        // Signals the client a few times while it is blocked in its wait for
        // the answer, each time once it waits again, then answers.
        for (int i = 0; i < 5; ++i) {
            // A signal that arrives while the client is busy elsewhere would interrupt no wait and
            // prove nothing. The client is therefore first seen inside poll or ppoll, before each
            // of the five signals.
            EXPECT_TRUE(test::WaitUntil([&] { return test::IsThreadInSystemCall(waitingId, {SYS_poll, SYS_ppoll}); }))
                << "the client did not wait for its answer (signal " << i << ")";
            // Aimed at the client's thread. A signal sent to the process as a whole could be
            // handled by any thread, this one included.
            pthread_kill(waiting, SIGUSR1);
        }
        sd::GetDeviceMaximumUpdateRate::Reply reply;
        reply.set_maximum_update_rate(3.0f);
        SendAll(peer, {"peer", reply.GetTypeName(), reply.SerializeAsString()});
    });

    sd::GetDeviceMaximumUpdateRate request;
    sd::GetDeviceMaximumUpdateRate::Reply reply;
    bool timedOut = false;
    // The 5000 ms have to cover all five interruptions. A client that gave up on an interrupted
    // call would return false here.
    EXPECT_TRUE(MessageUtils::SendReceive(client, request, reply, 5000, &timedOut));
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(reply.maximum_update_rate(), 3.0f);
    answering.join();
    // Put back only after the join, when no further signal can be sent; one that arrived later
    // could meet the default action and end the process.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST_F(PipeTest, ReceiveTimeOuts) {
    const MessageAddress address = UniqueLoopbackAddress("events");
    AMessagePipeEventListener* listener = m_provider->GetEventListener(address, "", false);
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(UniqueLoopbackAddress("server"), "");
    ASSERT_TRUE(listener && server);
    // Both kinds of pipe are read through their common interface, and neither has a peer that
    // could send. A time-out of 0 looks once and 20 waits briefly; both must return null and set
    // the flag.
    for (AMessageReader* reader : {static_cast<AMessageReader*>(listener), static_cast<AMessageReader*>(server)}) {
        for (int64_t timeoutMs : {int64_t{0}, int64_t{20}}) {
            bool timedOut = false;
            EXPECT_EQ(std::unique_ptr<AMessage>(reader->ReceiveNext(timeoutMs, &timedOut)), nullptr);
            EXPECT_TRUE(timedOut) << timeoutMs;
        }
    }
}

TEST_F(PipeTest, WrongMessageClassIsRefused) {
    AMessagePipeEventSender* sender = m_provider->GetEventSender(UniqueLoopbackAddress("events"), "", false);
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(UniqueLoopbackAddress("server"), "");
    ASSERT_TRUE(sender && server);
    LogCapture log;
    // The sender can create either class but sends only channel messages, while the request/reply
    // pipe takes only plain ones. Each pipe is given the other's class, and the sender a null
    // pointer too.
    std::unique_ptr<AMessage> plain(sender->CreateMessage());
    std::unique_ptr<AMessage> event(sender->CreateChannelMessage());
    EXPECT_FALSE(sender->SendNext(plain.get(), 0, nullptr));
    EXPECT_FALSE(sender->SendNext(nullptr, 0, nullptr));
    EXPECT_FALSE(server->SendNext(event.get(), 0, nullptr));
    // The plain message and the null pointer both count towards the 2. The longer text in the next
    // check matches the null pointer alone, hence 1.
    EXPECT_EQ(log.Count("expected ZMQChannelMessage for message", kLogError), 2);
    EXPECT_EQ(log.Count("expected ZMQChannelMessage for message <null>", kLogError), 1);
    EXPECT_EQ(log.Count("expected ZMQMessage for message", kLogError), 1);
}

TEST_F(PipeTest, SendEmptiesThePayload) {
    AMessagePipeEventSender* sender = m_provider->GetEventSender(UniqueLoopbackAddress("events"), "", false);
    ASSERT_NE(sender, nullptr);
    zmq::socket_t listener = SubscribedRawListener(sender);
    std::unique_ptr<AChannelMessage> event(sender->CreateChannelMessage());
    hvx::ServerHeartbeat heartbeat;
    heartbeat.set_text("once");
    event->SetTypeName(heartbeat.GetTypeName());
    ASSERT_TRUE(m_context->EncodeMessage(&heartbeat, event.get()));
    ASSERT_TRUE(sender->SendNext(event.get(), kWaitForeverMs, nullptr));
    // The same event goes out a second time with nothing encoded in between. The first send took
    // its payload away, so whoever wants to repeat an event has to encode it again.
    ASSERT_TRUE(sender->SendNext(event.get(), kWaitForeverMs, nullptr));
    // Frame 0 is the header and frame 1 the payload. With at(), a missing frame raises an
    // exception instead of reading past the end.
    EXPECT_EQ(RecvAll(listener).at(1), heartbeat.SerializeAsString());
    EXPECT_EQ(RecvAll(listener).at(1), "");
}

// An event of another transport: ReceiveInto cannot fill it.
class ForeignEvent : public AChannelMessage {
public:
    const std::string& GetTypeName() const override { return m_text; }
    void SetTypeName(const std::string& typeName) override { m_text = typeName; }
    std::string ToString() const override { return "foreign"; }
    int32_t GetChannelId() const override { return 0; }
    const std::string& GetChannelName() const override { return m_text; }
    void SetChannelId(int32_t /*channelId*/) override {}
    void SetChannelName(const std::string& /*channelName*/) override {}

private:
    // Serves as both type name and channel name. That is enough here, because the object is
    // refused for its class before any name matters.
    std::string m_text;
};

TEST_F(PipeTest, AnEventReceivedIntoOneMessageGoesOnAsItCameOrAsChanged) {
    // Raw publisher -> listener -> one reused event -> sender -> raw
    // subscriber: the header sent states what the event states then.
    zmq::socket_t publisher = RawSocket(zmq::socket_type::pub);
    AMessagePipeEventListener* listener = ListenerOnRawPublisher(publisher);
    AMessagePipeEventSender* sender = m_provider->GetEventSender(UniqueLoopbackAddress("relay"), "", false);
    ASSERT_NE(sender, nullptr);
    zmq::socket_t subscriber = SubscribedRawListener(sender);
    // The id goes into the lowest byte and the other three stay zero, so this helper suits ids
    // from 0 to 255.
    auto header = [](const std::string& type, const std::string& channel, int id) {
        return type + '\0' + channel + '\0' + Bytes({id, 0, 0, 0});
    };
    // Past the size ZeroMQ keeps inside the frame itself.
    const std::string longType = "qv.ch.TransformChannelDataEvent";
    struct Case {
        const char* what;
        std::string header;
        std::function<void(AChannelMessage&)> change;
        std::string sentHeader;
    };
    // The order matters, because one event passes through all cases and each starts from what the
    // last one left. The fourth receives id 9 and changes it to 6; the fifth then receives a
    // header with id 6, equal to the event's state but not to the header received before. The last
    // one checks that nothing of a longer header remains in a short one.
    const Case cases[] = {
        {"as it came", header("q.T", "c", 5), nullptr, header("q.T", "c", 5)},
        {"the same header again", header("q.T", "c", 5), nullptr, header("q.T", "c", 5)},
        {"the same names, another id", header("q.T", "c", 9), nullptr, header("q.T", "c", 9)},
        {"the same header again, id changed", header("q.T", "c", 9), [](AChannelMessage& e) { e.SetChannelId(6); },
         header("q.T", "c", 6)},
        {"the same names again, channel changed", header("q.T", "c", 6), [](AChannelMessage& e) { e.SetChannelName("e"); },
         header("q.T", "e", 6)},
        {"a long header as it came", header(longType, "headpose", 7), nullptr, header(longType, "headpose", 7)},
        {"type changed", header(longType, "c", 5), [](AChannelMessage& e) { e.SetTypeName("q.U"); },
         header("q.U", "c", 5)},
        {"channel changed", header("q.T", "c", 5), [](AChannelMessage& e) { e.SetChannelName("d"); },
         header("q.T", "d", 5)},
        {"id changed", header("q.T", "c", 5), [](AChannelMessage& e) { e.SetChannelId(6); }, header("q.T", "c", 6)},
        {"changed and changed back", header("q.T", "c", 5),
         [](AChannelMessage& e) {
             // The event is touched twice but ends with the name it came with, so the header sent
             // must equal the one received.
             e.SetChannelName("d");
             e.SetChannelName("c");
         },
         header("q.T", "c", 5)},
        {"short after long", header("T", "", 1), nullptr, header("T", "", 1)},
    };
    std::unique_ptr<AChannelMessage> event(sender->CreateChannelMessage());
    for (const Case& c : cases) {
        // The payload differs from case to case, so one left over from an earlier pass would be
        // noticed.
        const std::string payload = std::string("payload of ") + c.what;
        SendAll(publisher, {c.header, payload});
        // Replaces names, id and payload of the event in place. The change, if there is one,
        // follows before the send, and the header that goes out must reflect it.
        ASSERT_TRUE(listener->ReceiveInto(*event, 5000, nullptr)) << c.what;
        if (c.change) {
            c.change(*event);
        }
        ASSERT_TRUE(sender->SendNext(event.get(), kWaitForeverMs, nullptr)) << c.what;
        EXPECT_EQ(RecvAll(subscriber), (std::vector<std::string>{c.sentHeader, payload})) << c.what;
    }

    // Sent again, with the received header gone out already.
    ASSERT_TRUE(sender->SendNext(event.get(), kWaitForeverMs, nullptr));
    // The names and the id survive a send, so the header is complete again, but the payload has
    // gone with the first one.
    EXPECT_EQ(RecvAll(subscriber), (std::vector<std::string>{header("T", "", 1), ""}));

    // A failed receive leaves the event as it was; one of another kind is
    // refused before anything is read.
    LogCapture log;
    SendAll(publisher, {"no header", "lost"});
    // The header has no terminators and is refused. The three checks below expect the values of
    // the last case, "T", an empty name and 1, not parts of the bad header.
    EXPECT_FALSE(listener->ReceiveInto(*event, 5000, nullptr));
    EXPECT_EQ(log.Count("invalid event message frame", kLogError), 1);
    EXPECT_EQ(event->GetTypeName(), "T");
    EXPECT_EQ(event->GetChannelName(), "");
    EXPECT_EQ(event->GetChannelId(), 1);
    SendAll(publisher, {header("q.T", "c", 5), "kept"});
    ForeignEvent foreign;
    EXPECT_FALSE(listener->ReceiveInto(foreign, 5000, nullptr));
    EXPECT_EQ(log.Count("expected ZMQChannelMessage to receive into", kLogError), 1);
    // The refused call above left this event in the queue. Had it read the event before looking at
    // the class, there would be nothing here and the call would time out.
    ASSERT_TRUE(listener->ReceiveInto(*event, 5000, nullptr));
    ASSERT_TRUE(sender->SendNext(event.get(), kWaitForeverMs, nullptr));
    EXPECT_EQ(RecvAll(subscriber), (std::vector<std::string>{header("q.T", "c", 5), "kept"}));
}

TEST_F(PipeTest, SendRecords) {
    AMessagePipeEventSender* sender = m_provider->GetEventSender(UniqueLoopbackAddress("events"), "", false);
    ASSERT_NE(sender, nullptr);
    ch::HelloDataEvent hello;
    hello.set_text("hello");
    hvx::ServerHeartbeat heartbeat;
    heartbeat.set_text("beat");
    ch::SharedBufferChannelDataUpdatedEvent update;
    // The record is built from these fields: memory id "frames", offset 16 and size 32 give
    // "frames [16...+32)". The buffer size of 64 and the generation of 3 do not appear in it.
    update.set_server_memory_id("frames");
    update.mutable_descriptor()->set_buffersize(64);
    update.set_generation(3);
    update.set_updated_offset(16);
    update.set_updated_size(32);
    struct Case {
        const google::protobuf::MessageLite* message;
        std::string verbose;
    };
    sd::GetLogParameters other;
    const std::string to = " to " + sender->GetAddress().ToString();
    // An empty text means that no verbose record is expected, as for the hello event and the
    // heartbeat. A buffer update adds its range to the record, and the last type stands for the
    // plain form with type and address.
    const Case cases[] = {
        {&hello, ""},
        {&heartbeat, ""},
        {&update, "Sending qv.ch.SharedBufferChannelDataUpdatedEvent" + to + ": frames [16...+32))"},
        {&other, "Sending qv.sd.GetLogParameters" + to},
    };
    for (const Case& c : cases) {
        // Captures from trace level up, because the header dumps are logged there. A new capture
        // for each message keeps the counts apart.
        LogCapture log(kLogTrace);
        ASSERT_TRUE(MessageUtils::SendEvent(sender, 1, "c", *c.message, kWaitForeverMs));
        int verbose = 0;
        for (const auto& entry : log.Entries()) {
            verbose += entry.level == kLogVerbose ? 1 : 0;
        }
        // Counts all verbose records, whatever their text, so an additional one fails the test
        // even if the expected one is there.
        EXPECT_EQ(verbose, c.verbose.empty() ? 0 : 1) << c.message->GetTypeName();
        if (!c.verbose.empty()) {
            EXPECT_EQ(log.Count(c.verbose, kLogVerbose), 1) << c.message->GetTypeName();
        }
        // The header dump, a record of its own at trace level, for every type.
        const std::string header = c.message->GetTypeName() + Bytes({0, 'c', 0, 1, 0, 0, 0});
        const std::string dump = HexDump(reinterpret_cast<const uint8_t*>(header.data()), header.size());
        int dumps = 0;
        for (const auto& entry : log.Entries()) {
            // Both conditions apply before the choice between 1 and 0. The text must equal the
            // dump as a whole, so a record that merely contains it does not count.
            dumps += entry.level == kLogTrace && entry.text == dump ? 1 : 0;
        }
        EXPECT_EQ(dumps, 1) << c.message->GetTypeName();
    }
}

TEST_F(PipeTest, InvalidatedPipesFailAtOnce) {
    AMessagePipeEventSender* sender = m_provider->GetEventSender(UniqueLoopbackAddress("events"), "", false);
    AMessagePipeEventListener* listener = m_provider->GetEventListener(UniqueLoopbackAddress("other"), "", false);
    AMessagePipeRequestReply* server = m_provider->GetRequestReplyServer(UniqueLoopbackAddress("server"), "");
    ASSERT_TRUE(sender && listener && server);
    // The pointers stay usable after this: messages can still be created from them, while sending
    // and receiving fail.
    m_provider->InvalidatePipes();

    std::unique_ptr<AMessage> message(server->CreateMessage());
    std::unique_ptr<AMessage> event(sender->CreateChannelMessage());
    // A request/reply pipe clears the flag; an event pipe leaves it.
    bool timedOut = true;
    // The calls below are told to wait for ever, so a pipe that did not notice the invalidation
    // would hang the test. Setting the flag to true first makes the difference between clearing
    // and leaving it visible.
    EXPECT_EQ(std::unique_ptr<AMessage>(server->ReceiveNext(kWaitForeverMs, &timedOut)), nullptr);
    EXPECT_FALSE(timedOut);
    timedOut = true;
    EXPECT_FALSE(server->SendNext(message.get(), kWaitForeverMs, &timedOut));
    EXPECT_FALSE(timedOut);
    timedOut = true;
    EXPECT_EQ(std::unique_ptr<AMessage>(listener->ReceiveNext(kWaitForeverMs, &timedOut)), nullptr);
    EXPECT_TRUE(timedOut);
    // The flag is not set again before this call. It is still true because the listener left it
    // alone, and the sender must do the same.
    EXPECT_FALSE(sender->SendNext(event.get(), kWaitForeverMs, &timedOut));
    EXPECT_TRUE(timedOut);
}

}  // namespace
}  // namespace qv
