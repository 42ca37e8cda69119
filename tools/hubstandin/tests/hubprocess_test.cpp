// hvx-standin as a process: registration, raw requests on TCP, commands on
// standard input, the record file, and clean stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <zmq.hpp>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <utils/serverregistry.h>
#include <utilstestsupport/procaccess.h>
#include <utilstestsupport/testwaits.h>

namespace standin::test {
namespace {

using namespace qv::hvx;

std::string RunRegistryTool(const std::string& arguments) {
    const std::string command = std::string(HVXREGISTRY_PATH) + " " + arguments + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    std::string output;
    if (pipe == nullptr) {
        return output;
    }
    char buffer[512];
    size_t count = 0;
    while ((count = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        output.append(buffer, count);
    }
    pclose(pipe);
    return output;
}

// Sends frames on a plain REQ socket and returns the answer's frames.
std::vector<std::string> RawExchange(const MessageAddress& address, const std::vector<std::string>& frames) {
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::req);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 5000);
    socket.connect("tcp://" + address.address);
    for (size_t i = 0; i < frames.size(); ++i) {
        socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
    std::vector<std::string> answer;
    zmq::message_t frame;
    do {
        if (!socket.recv(frame)) {
            return {};
        }
        answer.push_back(frame.to_string());
    } while (frame.more());
    return answer;
}

TEST(HubProcess, RegistersServesRawClientsAndStopsOnSigterm) {
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    const qv::ServerDescriptor& entry = hub.Entry();
    EXPECT_EQ(entry.address.kind, MessageAddress::SOCKET);
    EXPECT_EQ(entry.address.address.rfind("127.0.0.1:", 0), 0u) << entry.address.ToString();
    EXPECT_EQ(entry.heartbeatAddress.address.rfind("127.0.0.1:", 0), 0u);
    EXPECT_NE(RunRegistryTool("list").find(entry.name + "\t" + entry.address.ToString()), std::string::npos);

    struct Case {
        std::vector<std::string> frames;
        std::string answerType;
    } cases[] = {
        {{"route", "qv.hvx.Ping", ""}, "qv.hvx.Ping.Reply"},
        // Not a protobuf encoding.
        {{"route", "qv.hvx.Ping", "\xff\xff\xff"}, "qv.hvx.Error"},
        // The wrong number of frames.
        {{"qv.hvx.Ping", ""}, "qv.hvx.Error"},
        {{"route", "qv.hvx.Ping", "", "extra"}, "qv.hvx.Error"},
    };
    for (const Case& test : cases) {
        const std::vector<std::string> answer = RawExchange(entry.address, test.frames);
        ASSERT_EQ(answer.size(), 3u);
        EXPECT_EQ(answer[1], test.answerType);
    }
    HubClient client(entry.address);
    Ping_Reply ping;
    EXPECT_TRUE(client.Call(Ping(), ping));

    EXPECT_EQ(hub.Terminate(), 0);
    qv::ServerDescriptor gone;
    EXPECT_FALSE(qv::ServerRegistry::Get().FindServer(entry.name, gone, 5000));
    EXPECT_EQ(RunRegistryTool("list").find(entry.name), std::string::npos);
}

TEST(HubProcess, TakesCommandsRecordsRequestsAndStopsOnKillServer) {
    HubProcess hub;
    HubProcess::Settings settings;
    settings.registryName = UniqueName("registry");
    settings.arguments = {"--refuse-applications", "zero"};
    ASSERT_TRUE(hub.Start(settings));
    HubClient client(hub.Entry().address);
    RegisterDeviceApplication request;
    request.set_application_name("app");
    request.set_application_label("App");
    request.set_process_id(7);
    RegisterDeviceApplication_Reply reply;
    ASSERT_TRUE(client.Call(request, reply));
    EXPECT_EQ(reply.application_id(), 0u);
    // Commands arrive asynchronously: ask until the refusal is lifted.
    ASSERT_TRUE(hub.SendCommand("refuse-applications none"));
    for (int attempt = 0; attempt < 500 && reply.application_id() == 0; ++attempt) {
        ASSERT_TRUE(client.Call(request, reply));
    }
    EXPECT_EQ(reply.application_id(), 1u);

    KillServer_Reply killed;
    ASSERT_TRUE(client.Call(KillServer(), killed));
    EXPECT_EQ(hub.WaitForExit(10000), 0);
    const std::vector<RecordedRequest> requests = hub.ReadRecordedRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests.front().typeName, "qv.hvx.RegisterDeviceApplication");
    ASSERT_NE(requests.front().message, nullptr);
    EXPECT_EQ(static_cast<const RegisterDeviceApplication&>(*requests.front().message).process_id(), 7);
    EXPECT_EQ(requests.back().typeName, "qv.hvx.KillServer");
}

// The process's main thread sleeps until a signal, a command line or the
// hub's end: the ways of stopping that the tests above do not take (SIGTERM
// and KillServer are theirs) still end the process cleanly (exit code 0,
// registry entry gone), also once its command input has ended.
TEST(HubProcess, StopsCleanlyOnSigintOnTheStopCommandAndAfterItsInputEnded) {
    enum class Way { kSigint, kStopCommand, kSigtermAfterInputEnded };
    for (Way way : {Way::kSigint, Way::kStopCommand, Way::kSigtermAfterInputEnded}) {
        SCOPED_TRACE(static_cast<int>(way));
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        const qv::ServerDescriptor entry = hub.Entry();
        HubClient client(entry.address);
        if (way == Way::kSigtermAfterInputEnded) {
            // A command taken shows that the main thread reads the input; the
            // end of input comes right behind it.
            RegisterDeviceApplication request;
            request.set_application_name("app");
            request.set_application_label("App");
            request.set_process_id(7);
            RegisterDeviceApplication_Reply reply;
            ASSERT_TRUE(hub.SendCommand("refuse-applications zero"));
            hub.CloseInput();
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(qv::test::ScaledWaitMs(10000));
            ASSERT_TRUE(client.Call(request, reply));
            while (reply.application_id() != 0 && std::chrono::steady_clock::now() < deadline) {
                ASSERT_TRUE(client.Call(request, reply));
            }
            EXPECT_EQ(reply.application_id(), 0u);
        }
        Ping_Reply ping;
        ASSERT_TRUE(client.Call(Ping(), ping));
        int code = -1;
        switch (way) {
            case Way::kSigint: code = hub.Terminate(10000, SIGINT); break;
            case Way::kStopCommand:
                ASSERT_TRUE(hub.SendCommand("stop"));
                code = hub.WaitForExit(10000);
                break;
            case Way::kSigtermAfterInputEnded: code = hub.Terminate(10000, SIGTERM); break;
        }
        EXPECT_EQ(code, 0);
        qv::ServerDescriptor gone;
        EXPECT_FALSE(qv::ServerRegistry::Get().FindServer(entry.name, gone, 5000));
    }
}

// A hub that ended by a signal is reaped with its fixture: an unreaped hub
// still counts as running in the registry, and the next hub of the home
// would not be the only one there.
TEST(HubProcess, AKilledHubLeavesTheRegistryWithItsFixture) {
    qv::ServerDescriptor entry;
    {
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        entry = hub.Entry();
        ASSERT_EQ(kill(static_cast<pid_t>(entry.pid), SIGKILL), 0);
        for (int i = 0; i < 1000 && hub.IsRunning(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(hub.IsRunning());
    }
    qv::ServerDescriptor gone;
    EXPECT_FALSE(qv::ServerRegistry::Get().FindServer(entry.name, gone, 5000));
}

// The hub makes itself not dumpable, unless --dumpable keeps it so: no
// process of its user without capabilities (a model-import helper of the
// server beside it) can open its environment or memory through /proc, and
// with the option both can. A hub started by root is started without
// capabilities, as a user's hub has none.
TEST(HubProcess, NoProcessOfItsUserReadsTheHubUnlessItIsKeptDumpable) {
    struct Case {
        std::vector<std::string> arguments;
        int openable;
    };
    for (const Case& c : {Case{{}, 0}, Case{{"--dumpable"}, 2}}) {
        SCOPED_TRACE(c.openable);
        HubProcess hub;
        HubProcess::Settings settings;
        settings.arguments = c.arguments;
        settings.launcher = qv::test::WithoutCapabilitiesLauncher();
        ASSERT_TRUE(hub.Start(settings));
        EXPECT_EQ(qv::test::OpenableThroughProc(hub.Entry().pid), c.openable);
        // Still answers and stops as any hub.
        HubClient client(hub.Entry().address);
        Ping_Reply ping;
        EXPECT_TRUE(client.Call(Ping(), ping));
        EXPECT_EQ(hub.Terminate(), 0);
    }
}

TEST(HubProcess, RefusesToStartWithABadChannelFile) {
    HubProcess hub;
    HubProcess::Settings settings;
    settings.arguments = {"--channels", UsePrivateHome() + "missing.json"};
    settings.startTimeoutMs = 3000;
    EXPECT_FALSE(hub.Start(settings));
    EXPECT_EQ(hub.WaitForExit(10000), 1);
}

}  // namespace
}  // namespace standin::test
