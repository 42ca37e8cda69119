// The server's start end to end, held at each of its steps (the start's test
// points, through QV_TEST_HOLD_START_AT) while the hub dies or a stop signal
// comes: every wait of the start gives way, and the server ends soon, says
// once what happened and ends with the status a user is told of.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <messaging/zmqmessagemanager.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/messageaddress.h>
#include <utils/serverregistry.h>
#include <utils/sharedmutex.h>
#include <utilstestsupport/testwaits.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kExitTimeoutMs = 60000;
// The statuses of the README: a stop cuts the start short (1), no hub was
// ever reached (2), the start failed (3).
constexpr int kStatusRan = 1;
constexpr int kStatusNoHub = 2;
constexpr int kStatusStartFailed = 3;
// The heartbeat watch's limit while the hub is killed; scaled, since a busy
// sanitizer build may miss a living hub's beats (every 100 ms) for a while,
// but kept to half the start's own request time-outs (5 s): the loss, not a
// request that timed out first, is what ends the start.
const int64_t kHeartbeatTimeoutMs = std::min<int64_t>(ScaledWaitMs(1000), 2500);
// A lost hub ends the server within about a second of its heartbeat's
// limit, and a stop within the terminator's cut-off (4 s); both checked as
// generous deadlines rather than timings, scaled and stretched by the
// machine's load while the server ends, as the server's own cut-off is.
constexpr int64_t kAfterNoticeMs = 3000;
constexpr int64_t kAfterStopMs = 4000;
constexpr const char* kHeartbeatLost = "Failed to observe heartbeat from Halvex, exiting";

bool FileExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

// The server's lines of a level: "E [...] text" or "W [...] text", and the
// forced form "error: text" or "warning: text".
std::vector<std::string> LinesOfLevel(const std::string& output, const std::string& tag, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(tag + " ", 0) == 0 || line.rfind(word + ": ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

enum class Event { kHubKilled, kStopSignal };

struct StepCase {
    const char* step;
    Event event;
};

std::string CaseName(const ::testing::TestParamInfo<StepCase>& info) {
    std::string name = std::string(info.param.step).substr(std::string("start.").size());
    std::replace(name.begin(), name.end(), '-', '_');
    return name + (info.param.event == Event::kHubKilled ? "_HubKilled" : "_StopSignal");
}

// Every named step of the start, in order: before and after the
// application's registration, inside the first device's build (connected,
// registered, finishing), after the devices, before the initialisation and
// before the report that ends the start.
constexpr const char* kSteps[] = {
    "start.registering",      "start.registered",      "start.device-connecting", "start.device-registered",
    "start.device-finishing", "start.devices-started", "start.initializing",      "start.reporting",
};

std::vector<StepCase> AllCases() {
    std::vector<StepCase> cases;
    for (const char* step : kSteps) {
        cases.push_back({step, Event::kHubKilled});
        cases.push_back({step, Event::kStopSignal});
    }
    return cases;
}

// Named in the test's name already; printed plainly beside it.
void PrintTo(const StepCase& c, std::ostream* out) {
    *out << c.step << (c.event == Event::kHubKilled ? ", hub killed" : ", stop signal");
}

class StartSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(StartSteps, TheServerEndsSoonAndSaysWhatHappenedOnce) {
    const StepCase& c = GetParam();
    const std::string work = MakeWorkDirectory("held");
    ASSERT_FALSE(work.empty());
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    ServerProcess server;
    ServerProcess::Settings settings;
    settings.arguments = {"-g"};
    settings.environment = {"DISPLAY=", "QV_TEST_HOLD_START_AT=" + std::string(c.step), "QV_TEST_HOLD_DIR=" + work};
    if (c.event == Event::kHubKilled) {
        settings.environment.push_back("QV_HVX_HEARTBEAT_TIMEOUT_MS=" + std::to_string(kHeartbeatTimeoutMs));
    }
    settings.workingDirectory = work;
    ASSERT_TRUE(server.Start(settings));
    const bool held = WaitUntil([&] { return FileExists(work + "held") || !server.IsRunning(); }, kExitTimeoutMs);
    if (!held || !FileExists(work + "held")) {
        server.Signal(SIGKILL);
        server.WaitForExit(kExitTimeoutMs);
        FAIL() << "the start never reached " << c.step << "\n" << server.Output();
    }

    std::chrono::steady_clock::time_point from;
    std::optional<ScaledDeadline> bound;
    if (c.event == Event::kHubKilled) {
        // Dead and reaped before the start goes on: what follows meets a
        // hub that is gone, its ports kept from other tests' processes.
        ASSERT_TRUE(hub.Signal(SIGKILL));
        from = std::chrono::steady_clock::now();
        bound.emplace(kHeartbeatTimeoutMs / WaitFactor() + kAfterNoticeMs);
        std::ofstream(work + "release") << "\n";
    } else {
        // The hold gives way to the stop, as every wait of the start does.
        from = std::chrono::steady_clock::now();
        bound.emplace(kAfterStopMs);
        ASSERT_TRUE(server.Signal(SIGTERM));
    }
    const int status = server.WaitForExit(kExitTimeoutMs);
    const bool late = bound->Passed();
    const int64_t tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
    const std::string output = server.Output();
    const std::vector<std::string> errors = LinesOfLevel(output, "E", "error");
    const std::vector<std::string> warnings = LinesOfLevel(output, "W", "warning");

    if (c.event == Event::kHubKilled) {
        EXPECT_FALSE(late) << "ended after " << tookMs << " ms\n" << output;
        // One error says what was lost; the requests the start had under
        // way fail without a line each. (A shared-buffer channel made
        // before the loss is noticed may warn that the registry no longer
        // lists the hub.)
        EXPECT_EQ(CountOf(output, "Failed to send stats update"), 0u) << output;
        ASSERT_EQ(errors.size(), 1u) << output;
        if (std::string(c.step) == "start.registering") {
            // Never registered: the hub was never reached.
            EXPECT_EQ(status, kStatusNoHub) << output;
            EXPECT_NE(errors[0].find("No hub reached at " + hub.Entry().address.ToString() +
                                     " (the only hub in the registry): its heartbeat stopped"),
                      std::string::npos)
                << output;
        } else {
            EXPECT_EQ(status, kStatusStartFailed) << output;
            EXPECT_NE(errors[0].find(kHeartbeatLost), std::string::npos) << output;
        }
        for (const std::string& warning : warnings) {
            EXPECT_NE(warning.find("Did not find server for shared memory event sending!"), std::string::npos)
                << output;
        }
    } else {
        EXPECT_EQ(status, kStatusRan) << output;
        EXPECT_FALSE(late) << "ended after " << tookMs << " ms\n" << output;
        EXPECT_NE(output.find("exiting from signal 15"), std::string::npos) << output;
        EXPECT_TRUE(errors.empty()) << output;
        EXPECT_TRUE(warnings.empty()) << output;
        // What started left the hub.
        EXPECT_EQ(CountRequests(hub, "qv.hvx.UnregisterSparseDevice"), CountRequests(hub, "qv.hvx.RegisterSparseDevice"));
        EXPECT_EQ(CountRequests(hub, "qv.hvx.UnregisterDeviceApplication"),
                  CountRequests(hub, "qv.hvx.RegisterDeviceApplication"));
    }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StartSteps, ::testing::ValuesIn(AllCases()), CaseName);

// A TCP listener on 127.0.0.1 whose queue of connections is full: it takes
// none more, and a connection to it waits until its caller gives up.
class FullListener {
public:
    bool Open() {
        m_listener.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (!m_listener || bind(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listener.Get(), 0) != 0 ||
            getsockname(m_listener.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            return false;
        }
        m_port = ntohs(address.sin_port);
        // The one connection a queue of length 0 holds, never accepted.
        m_filler.Reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return m_filler && connect(m_filler.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    std::string Address() const { return "SOCKET:127.0.0.1:" + std::to_string(m_port); }

private:
    OwnedDescriptor m_listener;
    OwnedDescriptor m_filler;
    int m_port = 0;
};

// The start's waits that no hub ends give way to a stop: the registry read
// while another process holds the registry's lock, the look-up of the hub's
// address in the registry under that lock, and the probe of an address
// whose listener takes no connection. A stop that comes while the
// server waits there ends it at once, as a stop during the start (status
// 1), without a line that no hub was reached. The start is held just before
// the wait (QV_TEST_HOLD_START_AT), then released with the stop right
// behind; the registry's lock (machine-wide) is held only from then on until
// the server ended.
TEST(StartWaits, AStopEndsEachWaitOfTheStartThatNoHubEnds) {
    enum class Wait { kRegistryLock, kProbe };
    const struct {
        const char* what;
        const char* step;
        Wait wait;
    } cases[] = {
        {"the registry's lock", "start.reading-registry", Wait::kRegistryLock},
        {"the registry's lock while the hub is chosen", "start.choosing-hub", Wait::kRegistryLock},
        {"the connection probe", "start.probing", Wait::kProbe},
    };
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string work = MakeWorkDirectory("waits");
        ASSERT_FALSE(work.empty());
        FullListener listener;
        ASSERT_TRUE(listener.Open());
        ServerProcess server;
        ServerProcess::Settings settings;
        settings.arguments = {"-g"};
        settings.environment = {"DISPLAY=", "QV_TEST_HOLD_START_AT=" + std::string(c.step), "QV_TEST_HOLD_DIR=" + work};
        if (c.wait == Wait::kProbe) {
            settings.environment.push_back("QV_HVX_ADDRESS=" + listener.Address());
        }
        settings.workingDirectory = work;
        ASSERT_TRUE(server.Start(settings));
        const bool held = WaitUntil([&] { return FileExists(work + "held") || !server.IsRunning(); }, kExitTimeoutMs);
        if (!held || !FileExists(work + "held")) {
            server.Signal(SIGKILL);
            server.WaitForExit(kExitTimeoutMs);
            FAIL() << "the start never reached " << c.step << "\n" << server.Output();
        }
        SharedMutex registryLock(ServerRegistry::Get().GetName() + ".mutex");
        if (c.wait == Wait::kRegistryLock) {
            ASSERT_TRUE(registryLock.Create());
            ASSERT_TRUE(registryLock.Lock(ScaledWaitMs(10000)));
        }
        std::ofstream(work + "release") << "\n";
        ASSERT_TRUE(server.Signal(SIGTERM));
        ScaledDeadline bound(kAfterStopMs);
        const int status = server.WaitForExit(kExitTimeoutMs);
        const bool late = bound.Passed();
        if (registryLock.IsOpen()) {
            registryLock.Unlock();
        }
        const std::string output = server.Output();
        EXPECT_EQ(status, kStatusRan) << output;
        EXPECT_FALSE(late) << output;
        EXPECT_EQ(CountOf(output, "No hub reached"), 0u) << output;
        EXPECT_TRUE(LinesOfLevel(output, "E", "error").empty()) << output;
        EXPECT_NE(output.find("exiting from signal 15"), std::string::npos) << output;
    }
}

// Two hubs registered and no QV_HVX_ADDRESS: the server warns once, however
// often its start looks the address up, and tries the default address.
TEST(StartHubChoice, SeveralRegisteredHubsAreWarnedOfOnce) {
    const MessageAddress fallback = ZMQMessageManager::Instance().GetDefaultServerAddress();
    std::string reason;
    if (AcceptsConnections(fallback, 1000, reason)) {
        GTEST_SKIP() << "something listens at " << fallback.ToString() << ", where the server would go";
    }
    const std::string work = MakeWorkDirectory("twohubs");
    ASSERT_FALSE(work.empty());
    HubProcess first;
    HubProcess second;
    ASSERT_TRUE(first.Start(HubProcess::Settings()));
    ASSERT_TRUE(second.Start(HubProcess::Settings()));
    ServerProcess server;
    ServerProcess::Settings settings;
    settings.arguments = {"-g"};
    settings.environment = {"DISPLAY="};
    settings.workingDirectory = work;
    ASSERT_TRUE(server.Start(settings));
    EXPECT_EQ(server.WaitForExit(kExitTimeoutMs), kStatusNoHub) << server.Output();
    EXPECT_EQ(CountOf(server.Output(), "More than one HVX is running: set QV_HVX_ADDRESS to select one"), 1u)
        << server.Output();
}

}  // namespace
}  // namespace qv::test
