// The socket-server client and the remote-device handler against a fake
// device (a REP socket on loopback, on its own thread) reached through a fake
// "qvdb": frames, reply judging, version check, pairing, recovery after a
// time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "hvx.pb.h"

#include <messaging/remotedevicehandler.h>

#include "fakeqvdb.h"
#include "socketserverbase.h"
#include "socketserverclient.h"
#include "testsupport.h"

namespace qv {
namespace {

using namespace std::string_literals;
using test::FakeQvdb;
using test::LogCapture;

// The device's socket-server port in every test.
constexpr int32_t kServerPort = 7000;

// The local port the client forwarded to the device's socket-server port, or
// 0 while it has not.
int32_t ForwardedLocalPort(const FakeQvdb& qvdb) {
    // Walks the recorded qvdb calls from the oldest and returns the local port of the first
    // matching forward. In the argument run "--no-rebind", "tcp:41000", "tcp:7000" the result is
    // 41000: the server port must come last, and the + 4 skips "tcp:". The i + 2 bound keeps both
    // look-aheads inside the call.
    for (const auto& call : qvdb.Calls()) {
        for (size_t i = 0; i + 2 < call.size(); ++i) {
            if (call[i] == "--no-rebind" && call[i + 2] == "tcp:" + std::to_string(kServerPort)) {
                return std::atoi(call[i + 1].c_str() + 4);
            }
        }
    }
    return 0;
}

// The device side: waits until the client forwarded its port, binds a REP
// socket there, and answers each request with the next reply of its script.
// An answer function may block (a late reply).
class FakeDevice {
public:
    using Answer = std::function<std::string(const std::string& request)>;

    // The thread keeps a reference to qvdb and reads it until the forward shows up, so qvdb must
    // outlive this object. The fixture's m_qvdb does, because the test body's locals are destroyed
    // before the fixture.
    explicit FakeDevice(const FakeQvdb& qvdb) : m_thread([this, &qvdb] { Serve(qvdb); }) {}
    ~FakeDevice() {
        // Both loops in Serve check this flag, so the join ends within about one poll interval. An
        // answer that is still blocking would hold the join up, so whatever it waits for must be
        // released first.
        m_stop = true;
        m_thread.join();
    }

    void Push(const std::string& reply) {
        Push([reply](const std::string&) { return reply; });
    }
    void Push(Answer answer) {
        std::lock_guard lock(m_mutex);
        m_script.push_back(std::move(answer));
    }
    std::vector<std::string> Requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    // Runs on m_thread. It creates, uses and closes the socket here because ZeroMQ sockets must
    // not be shared between threads, and it closes it before m_context is destroyed.
    void Serve(const FakeQvdb& qvdb) {
        int32_t port = 0;
        // The client picks the local port, so there is nothing to bind until its forward has been
        // recorded. A client that connects earlier loses nothing, since ZeroMQ keeps retrying the
        // connection in the background.
        while (!m_stop && (port = ForwardedLocalPort(qvdb)) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (m_stop) {
            return;
        }
        zmq::socket_t socket(m_context, zmq::socket_type::rep);
        // Without a zero linger, a reply the client never fetches could keep the context's
        // destructor waiting.
        socket.set(zmq::sockopt::linger, 0);
        socket.bind("tcp://127.0.0.1:" + std::to_string(port));
        while (!m_stop) {
            zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            // The 20 ms limit is what lets the loop notice m_stop while no request arrives.
            if (zmq_poll(&item, 1, 20) <= 0) {
                continue;
            }
            zmq::message_t request;
            if (!socket.recv(request, zmq::recv_flags::none)) {
                continue;
            }
            Answer answer;
            {
                // The lock covers only the bookkeeping. The answer itself runs after it is
                // released, so one that blocks does not stop the test from calling Push or
                // Requests. The request is recorded before its reply goes out, so a client that
                // has its reply will also find its request in Requests.
                std::lock_guard lock(m_mutex);
                m_requests.push_back(request.to_string());
                if (!m_script.empty()) {
                    answer = std::move(m_script.front());
                    m_script.pop_front();
                }
            }
            // A REP socket has to answer before it can receive again, so a request beyond the
            // script still gets a reply. It is an ERR one, which makes the client call fail
            // instead of time out.
            std::string reply = answer ? answer(request.to_string()) : "ERRno script";
            socket.send(zmq::buffer(reply), zmq::send_flags::none);
        }
    }

    zmq::context_t m_context;
    mutable std::mutex m_mutex;
    std::deque<Answer> m_script;
    std::vector<std::string> m_requests;
    std::atomic<bool> m_stop{false};
    // Has to stay the last member: the thread starts during construction and immediately uses the
    // flag, mutex, script and context declared above it.
    std::thread m_thread;
};

class SocketServerClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_context = test::NewContext();
        ASSERT_NE(m_context, nullptr);
    }
    // Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A
    // FakeDevice may be created before or after this call, as it searches the whole call history
    // for the forward.
    std::unique_ptr<SocketServerClient> MakeClient() {
        auto client = std::make_unique<SocketServerClient>(test::TransportZmqContext(m_context), "SER1", kServerPort);
        EXPECT_TRUE(client->Connect());
        return client;
    }

    FakeQvdb m_qvdb;
    AMessageContext* m_context = nullptr;
};

TEST(SocketServerBaseTest, BigEndianHelpersAndSocketNames) {
    uint8_t buffer[6] = {};
    SocketServerBase::WriteUInt16(buffer, 0, 0x1F90);
    SocketServerBase::WriteUInt32(buffer, 2, 0x0000001Au);
    // 0x1F90 is 8080 and is stored as 1F 90, high byte first. The s suffix keeps the zero bytes,
    // which would end a plain C string.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "\x1F\x90\x00\x00\x00\x1A"s);
    EXPECT_EQ(SocketServerBase::ReadUInt16(buffer, 0), 8080);
    EXPECT_EQ(SocketServerBase::ReadUInt32(buffer, 2), 26u);
    EXPECT_EQ(SocketServerBase::SocketTypeName(3), "ZMQ_REQ");
    EXPECT_EQ(SocketServerBase::SocketTypeName(11), "ZMQ_STREAM");
    // A type number past the known names comes back as its decimal text.
    EXPECT_EQ(SocketServerBase::SocketTypeName(12), "12");
}

// NAK and ERR lose their three-letter prefix in the error, while an unknown reply is handed back
// whole, even one shorter than a prefix such as "NA". An ACK is an error here too: a reply passed
// to HandleErrors never counts as success.
TEST(SocketServerBaseTest, JudgesReplies) {
    struct Case {
        std::string reply;
        std::string error;
        const char* record;
    };
    const Case cases[] = {
        {"NAKno ports", "no ports", "Got NAK from server: no ports"},
        {"ERRbroken", "broken", "Got ERR from server: broken"},
        {"ACK\x1F", "Unexpected content in ACK message: client and server may be different versions",
         "Got unexpected ACK from server: "},
        {"NA", "NA", "Got unknown reply from server: NA"},
        {"HELLO", "HELLO", "Got unknown reply from server: HELLO"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::string error;
        EXPECT_FALSE(SocketServerClient::HandleErrors(c.reply, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(log.Count(c.record), 1) << c.reply;
    }
}

// The level is the four big-endian bytes after ACK, so 00 00 00 1A is 26: enough for a required
// 26, too old for 27. Extra bytes after the level are accepted, but fewer than four are an error.
TEST_F(SocketServerClientTest, ChecksTheVersion) {
    const std::string older = "The device is running an older platform API level (26) than the minimum level (27). "
                              "Verify that you are using a Kelto SDK and Vantis compatible with the device image.";
    struct Case {
        std::string reply;
        uint32_t required;
        bool ok;
        std::string error;
    };
    const std::string package = SocketServerClient::kServerPackage;
    const Case cases[] = {
        {"ACK\x00\x00\x00\x1A"s, 26, true, ""},
        {"ACK\x00\x00\x00\x1A\x09"s, 26, true, ""},
        {"ACK\x00\x00\x00\x1A"s, 27, false, older},
        {"NAKBad VER message", 1, false,
         "The " + package + " package on device is out-of-date.  Please install a newer version."},
        {"ACK\x00\x00"s, 1, false,
         "Unexpectedly short reply to VER command.  Verify that Vantis and the " + package + " package match."},
        {"OK", 1, false, "OK"},
    };
    auto client = MakeClient();
    FakeDevice device(m_qvdb);
    // The device answers strictly in push order, so the second loop must make exactly one request
    // per case, in the same order.
    for (const Case& c : cases) {
        device.Push(c.reply);
    }
    for (const Case& c : cases) {
        LogCapture log(-1);
        // Starting from a non-empty text shows that a successful check clears the error.
        std::string error = "stale";
        EXPECT_EQ(client->CheckVersion(c.required, error), c.ok) << c.reply;
        EXPECT_EQ(error, c.error);
    }
    for (const std::string& request : device.Requests()) {
        // The request is the same whatever level is required, so the comparison takes place in the
        // client.
        EXPECT_EQ(request, "VER\x03"s);
    }
}

// A port reply must be exactly ACK plus two bytes: 1F 90 gives 8080, while one byte or three are
// refused, unlike the version reply, which tolerates extra bytes. On failure the port becomes -1
// instead of keeping its old value.
TEST_F(SocketServerClientTest, ReadsPortReplies) {
    struct Case {
        std::string reply;
        bool ok;
        int32_t port;
        const char* record;
    };
    const Case cases[] = {
        {"ACK\x1F\x90", true, 8080, "Got ACK 8080 from remote"},
        {"ACK\x1F", false, -1, "Got unexpected ACK from server: "},
        {"ACK\x1F\x90\x00"s, false, -1, "Got unexpected ACK from server: "},
        {"NAKno ports", false, -1, "Got NAK from server: no ports"},
    };
    auto client = MakeClient();
    FakeDevice device(m_qvdb);
    for (const Case& c : cases) {
        device.Push(c.reply);
    }
    for (const Case& c : cases) {
        LogCapture log(kLogVerbose);
        int32_t port = 0;
        EXPECT_EQ(client->GetRemotePort(port), c.ok);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(log.Count(c.record), 1) << c.record;
    }
}

TEST_F(SocketServerClientTest, BuildsFramesAndPairsPorts) {
    auto client = MakeClient();
    FakeDevice device(m_qvdb);
    // AdvertiseHVX uses up the first two replies, ConnectSharedMemory the next three, and the last
    // two calls one each. An added or dropped request would shift every later answer.
    device.Push("ACK\x1F\x90");  // advertise: the device's port 8080
    device.Push("ACK");
    device.Push("ACK\x23\x28"s);  // shared memory: read port 9000
    device.Push("ACK\x23\x29"s);  // write port 9001
    device.Push("ACK");
    device.Push("ACK");  // disconnect
    device.Push("ACK");  // remote test

    ASSERT_TRUE(client->AdvertiseHVX(5555, "hub"));
    int32_t port = 0;
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kReverse, 8080, port));
    EXPECT_EQ(port, 5555);
    EXPECT_TRUE(client->FindPairedRemotePort(SocketServerClient::kReverse, 5555, port));
    EXPECT_EQ(port, 8080);
    // Pairs are kept per direction: 5555 is known only as a reverse, so the forward lookup misses
    // and sets port to -1.
    EXPECT_FALSE(client->FindPairedRemotePort(SocketServerClient::kForward, 5555, port));
    EXPECT_EQ(port, -1);

    hvx::Error message;
    message.set_error("x");
    int32_t readLocal = 0, writeLocal = 0, writeRemote = 0, readRemote = 0;
    ASSERT_TRUE(client->ConnectSharedMemory(message, readLocal, writeLocal, writeRemote, readRemote));
    // The first port fetched is the read port and the second the write port, 0x2328 being 9000 and
    // 0x2329 being 9001. The MEM frame expected below carries them the other way round, write
    // before read.
    EXPECT_EQ(readRemote, 9000);
    EXPECT_EQ(writeRemote, 9001);
    EXPECT_TRUE(client->FindPairedLocalPort(SocketServerClient::kForward, 9001, port));
    EXPECT_EQ(port, writeLocal);
    ASSERT_TRUE(client->DisconnectSharedMemory("buf", 7, readLocal, writeLocal, writeRemote, readRemote));
    EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::kForward, 9001, port));
    EXPECT_FALSE(client->FindPairedLocalPort(SocketServerClient::kReverse, 9000, port));
    ASSERT_TRUE(client->RunRemoteTest(1, 0x0102, 0x0304));

    // Numbers travel big-endian: RunRemoteTest sends its first argument as one byte and the other
    // two as two bytes each, giving 01 01 02 03 04. "buf" is a separate literal because the b
    // would otherwise be read as part of the \x07 escape.
    const std::vector<std::string> expected = {
        "GET",
        "HVX\x1F\x90hub",
        "GET",
        "GET",
        "MEM\x23\x29\x23\x28"s + message.SerializeAsString(),
        "MUM\x07"s + "buf",
        "TEST\x01\x01\x02\x03\x04"s,
    };
    EXPECT_EQ(device.Requests(), expected);
    // The reverse names the device's port first; the forward the local one.
    EXPECT_EQ(m_qvdb.CountCallsWith("tcp:8080"), 1);
    // Two calls name this port: the one that made the forward and the one that removed it in
    // DisconnectSharedMemory.
    EXPECT_EQ(m_qvdb.CountCallsWith("tcp:" + std::to_string(writeLocal)), 2);
    EXPECT_FALSE(client->PerformPortForwardReverse(2, 1, 2));
}

TEST_F(SocketServerClientTest, RecoversAfterATimeOut) {
    auto client = MakeClient();
    FakeDevice device(m_qvdb);
    // Declared after the device so that an early return destroys it first. An abandoned promise
    // makes the future ready, which frees the blocked answer and lets the device's thread be
    // joined.
    std::promise<void> clientGaveUp;
    std::shared_future<void> gaveUp = clientGaveUp.get_future().share();
    device.Push("ACK\x00\x01"s);
    // The second answer comes only after the client stopped waiting for it.
    device.Push([gaveUp](const std::string&) {
        gaveUp.wait();
        return "ACK\x1F\x90"s;
    });
    device.Push("ACK\x00\x50"s);

    // The connection is up before the request that will time out.
    int32_t port = 0;
    ASSERT_TRUE(client->GetRemotePort(port));
    EXPECT_EQ(port, 1);
    client->SetReplyTimeoutMs(100);
    EXPECT_FALSE(client->GetRemotePort(port));
    EXPECT_EQ(port, -1);
    // Must follow the timed-out call, or the reply would not be late, and precede the next one,
    // because the device cannot read another request while its answer blocks.
    clientGaveUp.set_value();

    client->SetReplyTimeoutMs(5000);
    // The late reply holds 1F 90 and the right one 00 50, so a mix-up would show as 8080 instead
    // of 80. The three requests counted below show that the abandoned one was not sent again.
    EXPECT_TRUE(client->GetRemotePort(port));
    // The late answer to the abandoned request was not taken for this one.
    EXPECT_EQ(port, 80);
    EXPECT_EQ(device.Requests().size(), 3u);
}

TEST_F(SocketServerClientTest, HandlerKeepsOneClientPerSerial) {
    FakeDevice device(m_qvdb);
    // Only one version reply is scripted. A second VER request would get "ERRno script", so the
    // repeated connect below has to return the existing client without asking again.
    device.Push("ACK\x00\x00\x00\x1A"s);
    RemoteDeviceHandler handler;
    std::string error = "stale";
    SocketServerClient* client = handler.ConnectRemoteClient(m_context, "SER1", kServerPort, 26, error);
    ASSERT_NE(client, nullptr) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(handler.ConnectRemoteClient(m_context, "SER1", kServerPort, 26, error), client);
    // One serial is tied to one port: asking for another port fails and leaves the existing client
    // in place, as the lookups below confirm.
    EXPECT_EQ(handler.ConnectRemoteClient(m_context, "SER1", kServerPort + 1, 26, error), nullptr);
    EXPECT_EQ(error, "Remote client already connected at port " + std::to_string(kServerPort));
    EXPECT_EQ(handler.GetRemoteClient("SER1"), client);
    EXPECT_EQ(handler.FindRemoteClient("SER1"), client);
    EXPECT_EQ(handler.GetRemoteClient("SER2"), nullptr);

    // Dropping the client removes the forward it made.
    const std::string local = "tcp:" + std::to_string(ForwardedLocalPort(m_qvdb));
    EXPECT_TRUE(handler.DisconnectRemoteClient("SER1"));
    EXPECT_FALSE(handler.DisconnectRemoteClient("SER1"));
    EXPECT_EQ(m_qvdb.CountCallsWith(local), 2);
}

TEST_F(SocketServerClientTest, HandlerRefusesAnUnreachableDevice) {
    // With the forward failing there is no path to a device, so no FakeDevice is needed. The
    // handler must not keep the failed client, which the last lookup checks.
    m_qvdb.SetAnswer("forward", "", 1);
    LogCapture log(-1);
    RemoteDeviceHandler handler;
    std::string error;
    EXPECT_EQ(handler.ConnectRemoteClient(m_context, "SER1", kServerPort, 26, error), nullptr);
    EXPECT_EQ(error, "Remote client is not available");
    EXPECT_EQ(handler.GetRemoteClient("SER1"), nullptr);
}

}  // namespace
}  // namespace qv
