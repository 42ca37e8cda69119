// The server end to end: the stand-in hub and DorvaleServer as separate
// processes, from the command line to every way of stopping.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "hvxrequests.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/machineload.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/procaccess.h>
#include <utilstestsupport/testwaits.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kExitTimeoutMs = 30000;
constexpr int kDevicesStarted = 1;
constexpr int kNoHub = 2;
constexpr int kStartFailed = 3;
constexpr int kCommandLineFailed = 255;  // main's -1
constexpr const char* kInitialized = "qv.hvx.ReportDeviceApplicationInitialized";
constexpr const char* kNotClean = "did not shut down cleanly";

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A signal set of /proc/<pid>/status ("SigBlk" of the main thread, "SigCgt"
// of the process), bit n - 1 for signal n; nullopt once the process is gone.
std::optional<uint64_t> SignalSet(uint32_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// When the server's heartbeat watch takes a silent hub for lost, at a load
// factor: the time-out and the last look of 1 s, both stretched by it.
int64_t HeartbeatBoundMs(int64_t timeoutMs, double loadFactor) {
    constexpr int64_t kLastLookMs = 1000;
    return static_cast<int64_t>(std::ceil(static_cast<double>(timeoutMs + kLastLookMs) * loadFactor));
}

class ServerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("server");
        ASSERT_FALSE(m_workDirectory.empty());
        m_home = standin::test::UsePrivateHome();
    }

    // The hub, then the server, which finds it by name; returns once the
    // server reported itself initialised.
    void StartBoth(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        StartHubAndServer(m_hub, m_server, m_workDirectory, std::move(arguments), std::move(environment));
    }

    // The load of the default room that the server starts after its
    // initialisation, when the test wants a clean stop: a load cut short
    // may hold up the shutdown past the terminator's two seconds on a busy
    // machine.
    void WaitForDefaultRoom() { ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kExitTimeoutMs)) << "no default room"; }

    std::string m_home;
    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

TEST_F(ServerEndToEnd, RegistersShowsHelpAndQuits) {
    StartBoth({});
    WaitForDefaultRoom();
    EXPECT_EQ(CountRequests(m_hub, "qv.hvx.RegisterDeviceApplication"), 1u);
    const size_t devices = DefaultManifestDeviceCount();
    EXPECT_GE(devices, 1u);
    EXPECT_EQ(CountRequests(m_hub, "qv.hvx.RegisterSparseDevice"), devices);
    ASSERT_TRUE(m_server.SendLine("help"));
    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted);
    const std::string output = m_server.Output();
    EXPECT_TRUE(Contains(output, "Sparse Device Input Commands:")) << output;
    EXPECT_TRUE(Contains(output, "q | quit - shuts the device down and unregisters it from the HVX")) << output;
    EXPECT_FALSE(Contains(output, kNotClean)) << output;
    EXPECT_EQ(CountRequests(m_hub, "qv.hvx.UnregisterSparseDevice"), devices);
    EXPECT_EQ(CountRequests(m_hub, "qv.hvx.UnregisterDeviceApplication"), 1u);
}

// A start of the shipped configuration (the default room), with graphics and
// without (-g: no shaders are made, and nothing may complain of that), says
// nothing that needs the user's attention: no error and no warning, from the
// start through the default room's load to a quit.
TEST_F(ServerEndToEnd, TheShippedConfigurationStartsWithoutWarningsOrErrors) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
    } starts[] = {{{}, {}}, {{"-g"}, {"DISPLAY="}}};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.arguments.empty() ? "with graphics" : "without graphics");
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(
            StartHubAndServer(hub, server, m_workDirectory, start.arguments, start.environment));
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, 60000)) << "the default room was not loaded";
        EXPECT_TRUE(RoomEvents(hub)[0].success());
        ASSERT_TRUE(server.SendLine("quit"));
        ASSERT_EQ(server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << server.Output();
        std::vector<std::string> noisy;
        std::istringstream lines(server.Output());
        const std::string prompt = "Enter Command (type help for command list): ";
        for (std::string line; std::getline(lines, line);) {
            while (line.rfind(prompt, 0) == 0) {
                line.erase(0, prompt.size());
            }
            if (line.rfind("W ", 0) == 0 || line.rfind("E ", 0) == 0 || line.rfind("F ", 0) == 0) {
                noisy.push_back(line);
            }
        }
        EXPECT_TRUE(noisy.empty()) << noisy.size() << " lines, the first: " << noisy.front();
    }
}

// The server makes itself not dumpable, unless --dumpable keeps it so: no
// process of its user without capabilities can open its environment or
// memory through /proc, and with the option both can. A server started by
// root is started without capabilities here, as a user's server has none:
// a process without them may read none of root's processes, dumpable or
// not.
TEST_F(ServerEndToEnd, NoProcessOfItsUserReadsTheServerUnlessItIsKeptDumpable) {
    struct Case {
        std::vector<std::string> arguments;
        int openable;
    };
    for (const Case& c : {Case{{"-g"}, 0}, Case{{"-g", "--dumpable"}, 2}}) {
        SCOPED_TRACE(c.arguments.back());
        HubProcess hub;
        ServerProcess server;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        ServerProcess::Settings settings;
        settings.arguments = c.arguments;
        settings.environment = {"DISPLAY=", "QV_HVX_NAME=" + hub.Entry().name};
        settings.workingDirectory = m_workDirectory;
        settings.launcher = WithoutCapabilitiesLauncher();
        ASSERT_TRUE(server.Start(settings));
        ASSERT_TRUE(WaitForRequest(hub, kInitialized)) << server.Output();
        EXPECT_EQ(OpenableThroughProc(server.Id()), c.openable);
        ASSERT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << server.Output();
    }
}

TEST_F(ServerEndToEnd, SigtermStopsAServerWithoutGraphicsCleanly) {
    StartBoth({"-g"}, {"DISPLAY="});
    // The room's completion event comes without graphics too.
    WaitForDefaultRoom();
    ASSERT_TRUE(m_server.Signal(SIGTERM));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
    const std::string output = m_server.Output();
    EXPECT_FALSE(Contains(output, kNotClean)) << output;
    EXPECT_FALSE(Contains(output, "Failed to initialize")) << output;
    EXPECT_EQ(CountRequests(m_hub, "qv.hvx.UnregisterDeviceApplication"), 1u);
}

// A stop at several moments of the default room's load, from before the load
// starts to its last objects: the server stops the load and waits for it
// before the scene goes, and ends as cleanly as after the load.
TEST_F(ServerEndToEnd, SigtermWhileTheDefaultRoomLoadsStopsCleanly) {
    for (int delayMs : {0, 20, 60, 150, 300, 600}) {
        SCOPED_TRACE("SIGTERM " + std::to_string(delayMs) + " ms after the initialisation");
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, {"-g"}, {"DISPLAY="}));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ASSERT_TRUE(server.Signal(SIGTERM));
        EXPECT_EQ(server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << server.Output();
        EXPECT_FALSE(Contains(server.Output(), kNotClean)) << server.Output();
        EXPECT_EQ(CountRequests(hub, "qv.hvx.UnregisterDeviceApplication"), 1u);
    }
}

// From the first line of main the stop signals are held until their
// handlers are in place, so one that comes while the server still registers
// and starts its devices stops it as cleanly as a later one, instead of
// ending the process by the signal.
TEST_F(ServerEndToEnd, AStopSignalDuringTheStartStopsCleanly) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        ServerProcess server;
        ServerProcess::Settings settings;
        settings.arguments = {"-g"};
        settings.environment = {"DISPLAY=", "QV_HVX_NAME=" + hub.Entry().name};
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
        // Sent once the server holds the signal but has no handler for it
        // yet. A thread start blocks every signal for a moment: a mask that
        // holds SIGHUP too is not the hold.
        const uint64_t bit = uint64_t{1} << (signalNumber - 1);
        const uint64_t hangUpBit = uint64_t{1} << (SIGHUP - 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
        bool held = false;
        while (!held && std::chrono::steady_clock::now() < deadline) {
            const std::optional<uint64_t> blocked = SignalSet(server.Id(), "SigBlk");
            const std::optional<uint64_t> caught = SignalSet(server.Id(), "SigCgt");
            if (!blocked || !caught || (*caught & bit) != 0) {
                break;
            }
            held = (*blocked & bit) != 0 && (*blocked & hangUpBit) == 0;
            if (!held) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        // The window between the hold and the handler is short on a fast
        // machine and polling can miss it; the signal then comes after the
        // handler, and the stop must be as clean.
        if (!held) {
            std::printf("the hold was not seen before the handler; signalling after it\n");
        }
        ASSERT_TRUE(server.Signal(signalNumber));
        const int code = server.WaitForExit(kExitTimeoutMs);
        const std::string output = server.Output();
        EXPECT_EQ(code, kDevicesStarted) << "not a clean stop\n" << output;
        EXPECT_FALSE(Contains(output, kNotClean)) << output;
        EXPECT_TRUE(Contains(output, "exiting from signal " + std::to_string(signalNumber))) << output;
        EXPECT_EQ(CountRequests(hub, "qv.hvx.UnregisterDeviceApplication"),
                  CountRequests(hub, "qv.hvx.RegisterDeviceApplication"));
    }
}

// An interrupt at any moment of the start (registering, starting the
// devices, initialising the window) ends the server within about a second
// (checked as a generous deadline): nothing more starts, the devices that
// started leave the hub, and the stop is as clean as a later one.
TEST_F(ServerEndToEnd, AnInterruptDuringTheStartEndsTheServerSoon) {
    constexpr int64_t kStopDeadlineMs = 3000;
    const size_t devices = DefaultManifestDeviceCount();
    const struct {
        const char* after;
        size_t count;
    } moments[] = {
        {"qv.hvx.RegisterDeviceApplication", 1},
        {"qv.hvx.RegisterSparseDevice", 1},
        {"qv.hvx.RegisterSparseDevice", devices / 2},
        {"qv.hvx.GetServerHeartbeatEventAddress", 1},
    };
    for (const auto& moment : moments) {
        SCOPED_TRACE(std::string("SIGINT after ") + moment.after + " x" + std::to_string(moment.count));
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        ServerProcess server;
        ServerProcess::Settings settings;
        settings.environment = {"QV_HVX_NAME=" + hub.Entry().name};
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
        while (CountRequests(hub, moment.after) < moment.count && server.IsRunning() &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(server.Signal(SIGINT));
        const int code = server.WaitForExit(kStopDeadlineMs * WaitFactor());
        const std::string output = server.Output();
        EXPECT_EQ(code, kDevicesStarted) << "not ended in time, or not cleanly\n" << output;
        EXPECT_TRUE(Contains(output, "exiting from signal 2")) << output;
        EXPECT_FALSE(Contains(output, kNotClean)) << output;
        EXPECT_EQ(CountRequests(hub, "qv.hvx.UnregisterSparseDevice"), CountRequests(hub, "qv.hvx.RegisterSparseDevice"));
        EXPECT_EQ(CountRequests(hub, "qv.hvx.UnregisterDeviceApplication"),
                  CountRequests(hub, "qv.hvx.RegisterDeviceApplication"));
    }
}

TEST_F(ServerEndToEnd, ConflictingGraphicsOptionsFailBeforeTheHub) {
    ServerProcess::Settings settings;
    settings.arguments = {"-r", "-g"};
    settings.workingDirectory = m_workDirectory;
    ASSERT_TRUE(m_server.Start(settings));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kCommandLineFailed);
    EXPECT_TRUE(Contains(m_server.Output(),
                         "Failed to start Dorvale Server, Render Viewport and Graphics Disabled startup settings "
                         "are conflicting"))
        << m_server.Output();
}

TEST_F(ServerEndToEnd, WithoutAHubTheServerEndsWithTheNoHubStatus) {
    ServerProcess::Settings settings;
    settings.arguments = {"-g"};
    settings.environment = {"QV_HVX_NAME=" + standin::test::UniqueName("nohub")};
    settings.workingDirectory = m_workDirectory;
    ASSERT_TRUE(m_server.Start(settings));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kNoHub);
    EXPECT_TRUE(Contains(m_server.Output(), "Did not detect a running hub.\nStart one first: run "
                                                  "build/tools/hubstandin/hvx-standin")) << m_server.Output();
}

// A server that runs: the hub has its report of the initialisation, and the
// server has the hub's answer once it began to load the default room (a
// heartbeat lost before that answer is a failed start). The watch's limit
// scales in sanitizer builds, where a busy machine may delay a beat past it.
TEST_F(ServerEndToEnd, HeartbeatLossEndsTheServer) {
    StartBoth({"-g"}, {"QV_HVX_HEARTBEAT_TIMEOUT_MS=" + std::to_string(qv::test::ScaledWaitMs(500))});
    WaitForDefaultRoom();
    ASSERT_TRUE(m_hub.SendCommand("pause-heartbeat"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted);
    EXPECT_TRUE(Contains(m_server.Output(), "Failed to observe heartbeat from Halvex, exiting")) << m_server.Output();
}

// A hub that freezes or dies: once the heartbeat watch notices, the shutdown
// no longer waits on the hub (without graphics there is no terminator to cut
// it short).
TEST_F(ServerEndToEnd, ALostHubEndsTheServerSoonAfterTheHeartbeat) {
    // Scaled in sanitizer builds (the server stretches it by the machine's
    // load itself): on a busy machine their server may miss a heartbeat of
    // a running hub for half a second and end while starting.
    const int64_t heartbeatTimeoutMs = 500 * WaitFactor();
    for (int signalNumber : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signalNumber));
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        ServerProcess server;
        ServerProcess::Settings settings;
        settings.arguments = {"-g"};
        settings.environment = {"QV_HVX_NAME=" + hub.Entry().name,
                                "QV_HVX_HEARTBEAT_TIMEOUT_MS=" + std::to_string(heartbeatTimeoutMs)};
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
        if (!WaitForRequest(hub, kInitialized)) {
            server.Signal(SIGTERM);
            server.WaitForExit(kExitTimeoutMs);
            FAIL() << "server not initialised\n" << server.Output();
        }
        // The server runs its frames and its device answers through the hub.
        if (!WaitForServerFrames(hub, 1)) {
            server.Signal(SIGTERM);
            server.WaitForExit(kExitTimeoutMs);
            FAIL() << "server not running its frames\n" << server.Output();
        }
        const double loadBefore = qv::MachineLoadFactor();
        const auto lost = std::chrono::steady_clock::now();
        ASSERT_TRUE(hub.Signal(signalNumber));
        const int code = server.WaitForExit(kExitTimeoutMs);
        const auto took = std::chrono::steady_clock::now() - lost;
        if (signalNumber == SIGSTOP) {
            kill(hub.Entry().pid, SIGKILL);
        }
        // The watch's time-out and its last look, as the server stretches
        // them by the load; the shutdown itself takes well under a second,
        // and every wait on the hub would add 15 s or more, which the room
        // given to slower builds stays below.
        const auto bound = std::chrono::milliseconds(
            HeartbeatBoundMs(heartbeatTimeoutMs, std::max(loadBefore, qv::MachineLoadFactor())) +
            std::min<int64_t>(qv::test::ScaledWaitMs(6000), 12000));
        const std::string output = server.Output();
        EXPECT_EQ(code, kDevicesStarted) << output;
        EXPECT_LT(took, bound) << "took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n"
                                << output;
        EXPECT_TRUE(Contains(output, "Failed to observe heartbeat from Halvex, exiting")) << output;
    }
}

// With graphics, and frames written as files (-s), a frame waits for the
// server device's thread, which waits on the hub: the hub freezes while a
// statistics exchange of the devices is pending (the time-out lies past the
// devices' 5 s statistics period). The loss is noticed on time all the same,
// the server ends within about a second of it and says so in one line: the
// statistics exchange's own time-out (15 s) stretches with the load as the
// watch's does, and does not pass first on a busy machine.
TEST_F(ServerEndToEnd, ALostHubEndsTheServerWithGraphicsSoonAfterTheHeartbeat) {
    constexpr int64_t kHeartbeatTimeoutMs = 6000;
    ASSERT_TRUE(m_hub.Start(HubProcess::Settings()));
    ServerProcess::Settings settings;
    settings.arguments = {"-s", m_workDirectory + "frames"};
    settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name,
                            "QV_HVX_HEARTBEAT_TIMEOUT_MS=" + std::to_string(kHeartbeatTimeoutMs)};
    settings.workingDirectory = m_workDirectory;
    ASSERT_TRUE(m_server.Start(settings));
    ASSERT_TRUE(WaitForRequest(m_hub, kInitialized)) << m_server.Output();
    WaitForDefaultRoom();
    ASSERT_TRUE(WaitForServerFrames(m_hub, 1)) << m_server.Output();
    const double loadBefore = qv::MachineLoadFactor();
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(static_cast<pid_t>(m_hub.Entry().pid), SIGSTOP), 0);
    const int code = m_server.WaitForExit(kExitTimeoutMs);
    const auto took = std::chrono::steady_clock::now() - frozen;
    kill(static_cast<pid_t>(m_hub.Entry().pid), SIGKILL);
    // A wait on the frozen hub until a request's time-out (15 s, begun
    // within the 5 s statistics period, stretched alike) would end it later;
    // the shutdown itself takes well under a second, the rest is room for a
    // busy machine.
    const auto bound = std::chrono::milliseconds(
        HeartbeatBoundMs(kHeartbeatTimeoutMs, std::max(loadBefore, qv::MachineLoadFactor())) +
        qv::test::ScaledWaitMs(6000));
    const std::string output = m_server.Output();
    EXPECT_EQ(code, kDevicesStarted) << output;
    EXPECT_LT(took, bound) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                           << " ms\n"
                           << output;
    size_t lines = 0;
    for (size_t at = output.find("Failed to observe heartbeat from Halvex, exiting"); at != std::string::npos;
         at = output.find("Failed to observe heartbeat from Halvex, exiting", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << output;
    EXPECT_FALSE(Contains(output, "Failed to send stats update")) << output;
}

// A hub killed while the server runs, with the server's own heartbeat
// time-out: the server ends no sooner than the time-out (10 s) and within
// the bound the README gives it (the time-out and the last look of 1 s,
// both stretched by the machine's load as the server stretches them, and
// about a second for the shutdown), with status 1 and one line. The time it
// took is printed.
TEST_F(ServerEndToEnd, AKilledHubEndsTheServerWithinTheDefaultBound) {
    constexpr int64_t kTimeoutMs = 10000;
    StartBoth({"-g"});
    ASSERT_TRUE(WaitForServerFrames(m_hub, 1)) << "server not running its frames";
    const double loadBefore = qv::MachineLoadFactor();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_hub.Signal(SIGKILL));
    // Scaled by the load as the server's watch stretches its bound.
    const int code = m_server.WaitForExit(HeartbeatBoundMs(kTimeoutMs, 1.0) + kExitTimeoutMs);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count();
    const double load = std::max(loadBefore, qv::MachineLoadFactor());
    const int64_t bound = HeartbeatBoundMs(kTimeoutMs, load) + ScaledWaitMs(3000);
    std::printf("[ figures  ] the server ended %lld ms after its hub was killed (bound %lld ms at a load factor of "
                "%.2f)\n",
                static_cast<long long>(took), static_cast<long long>(bound), load);
    const std::string output = m_server.Output();
    EXPECT_EQ(code, kDevicesStarted) << output;
    EXPECT_GE(took, kTimeoutMs) << output;
    EXPECT_LT(took, bound) << output;
    EXPECT_EQ(CountOf(output, "Failed to observe heartbeat from Halvex, exiting"), 1u) << output;
}

// An X server of the test's own, which the test may end under the server:
// Xvfb picks a free display and writes its number to a file once it accepts
// connections.
class OwnXServer {
public:
    ~OwnXServer() {
        if (m_process) {
            m_process->Kill();
        }
    }

    bool Start(const std::string& directory) {
        const std::string displayFile = directory + "xvfb.display";
        try {
            ProcessFactory factory({"sh", "-c",
                                    "exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>\"$0\"",
                                    displayFile});
            factory.CaptureOutput();
            m_process = std::make_unique<Process>(factory.Spawn());
        } catch (const ProcessException& exception) {
            ADD_FAILURE() << "cannot start Xvfb: " << exception.what();
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
        while (std::chrono::steady_clock::now() < deadline && m_process->IsRunning()) {
            std::ifstream file(displayFile);
            int number = -1;
            if (file >> number && number >= 0) {
                m_display = ":" + std::to_string(number);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "Xvfb did not take a display";
        return false;
    }

    const std::string& Display() const { return m_display; }

    // Ends the X server at once, as a crash would, and reaps it.
    void Kill() {
        kill(static_cast<pid_t>(m_process->GetId()), SIGKILL);
        m_process->Wait(kExitTimeoutMs);
    }

private:
    std::unique_ptr<Process> m_process;
    std::string m_display;
};

// The device names of the hub's recorded requests of one type, sorted.
std::vector<std::string> RecordedDeviceNames(HubProcess& hub, bool registered) {
    std::vector<std::string> names;
    for (const standin::RecordedRequest& request : hub.ReadRecordedRequests()) {
        if (registered) {
            if (auto message = std::dynamic_pointer_cast<const hvx::RegisterSparseDevice>(request.message)) {
                names.push_back(message->description().device_name());
            }
        } else if (auto message = std::dynamic_pointer_cast<const hvx::UnregisterSparseDevice>(request.message)) {
            names.push_back(message->device_name());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The X server ends under a running server (its frames drawn, the default
// room in): the server says so and leaves the hub as a quit does, each device
// unregistering itself (the hub records the requests; a device the hub
// dropped because its process ended would not be among them), and ends with
// the code of a run in which every device started.
TEST_F(ServerEndToEnd, ALostDisplayEndsTheServerInOrder) {
    OwnXServer display;
    ASSERT_TRUE(display.Start(m_workDirectory));
    StartBoth({}, {"DISPLAY=" + display.Display()});
    WaitForDefaultRoom();
    const std::vector<std::string> registered = RecordedDeviceNames(m_hub, true);
    ASSERT_EQ(registered.size(), DefaultManifestDeviceCount());
    display.Kill();
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
    const std::string output = m_server.Output();
    EXPECT_TRUE(Contains(output, "Lost the connection to the X server, shutting down")) << output;
    EXPECT_FALSE(Contains(output, kNotClean)) << output;
    EXPECT_EQ(RecordedDeviceNames(m_hub, false), registered) << output;
    EXPECT_EQ(CountRequests(m_hub, "qv.hvx.UnregisterDeviceApplication"), 1u) << output;
}

// How often text occurs in the file at path (0 when there is no file).
size_t CountInFile(const std::string& path, const std::string& text) { return CountOf(FileText(path), text); }

// A hub that freezes or dies does not silence the devices: a client that
// talks to them directly is answered by every one of them, also while a
// device waits for the hub's answer to its statistics (every 5 s, so within
// the heartbeat's 10 s), until the server notices the lost heartbeat and
// shuts down. Only requests the server had no time to answer before its
// shutdown may go unanswered, and a device that is shutting down may refuse
// them. The server logs that the hub is lost before any device begins to shut
// down; its log file, unbuffered here, says when that began.
TEST_F(ServerEndToEnd, DevicesAnswerTheirClientsWhileTheHubIsLost) {
    constexpr int64_t kAnswerBoundMs = 3000;
    constexpr const char* kHubLost = "Failed to observe heartbeat from Halvex, exiting";
    for (int signalNumber : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(strsignal(signalNumber));
        const std::string directory = m_workDirectory + std::to_string(signalNumber) + "/";
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
        const std::string logFile = directory + "HVXTests.log";
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, directory, {"-g", "--no-logfile-buffer"},
                                                  {"QV_HVX_HEARTBEAT_TIMEOUT_MS=10000", "HVX_TEST_DIR=" + directory}));
        // The work the server does after its start (the default room's load
        // and its announcement) waits on the hub: lose the hub only once it
        // is done, or a slow build is still in it and answers late.
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kExitTimeoutMs)) << "no default room";
        const auto hubLostSaid = [&] { return CountInFile(logFile, kHubLost) != 0; };

        // Every device's own pipe, found through the hub while it runs.
        standin::test::HubClient client(hub.Entry().address);
        ASSERT_TRUE(client.IsValid());
        const std::vector<std::string> names = RecordedDeviceNames(hub, true);
        ASSERT_EQ(names.size(), DefaultManifestDeviceCount());
        std::vector<AMessagePipeRequestReply*> pipes;
        for (const std::string& name : names) {
            hvx::GetDeviceRequestReplyAddress request;
            request.set_device_name(name);
            request.set_flag(false);
            hvx::GetDeviceRequestReplyAddress_Reply reply;
            ASSERT_TRUE(client.Call(request, reply)) << name;
            pipes.push_back(client.Provider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()),
                                                                     standin::test::UniqueName("client")));
            ASSERT_NE(pipes.back(), nullptr) << name;
        }

        ASSERT_TRUE(hub.Signal(signalNumber));
        // Until the server ends or, once it shut down, stops answering.
        std::vector<size_t> answered(names.size(), 0);
        std::vector<std::string> silent;
        std::vector<std::string> refused;
        bool shutDown = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kExitTimeoutMs);
        while (!shutDown && server.IsRunning() && std::chrono::steady_clock::now() < deadline) {
            for (size_t i = 0; i < pipes.size() && !shutDown; ++i) {
                sd::RequestStats request;
                sd::RequestStats_Reply reply;
                bool timedOut = false;
                if (MessageUtils::SendReceive(pipes[i], request, reply, kAnswerBoundMs, &timedOut)) {
                    ++answered[i];
                } else if (hubLostSaid()) {
                    shutDown = true;
                } else {
                    (timedOut ? silent : refused).push_back(names[i]);
                }
            }
        }
        const int code = server.WaitForExit(kExitTimeoutMs);
        if (signalNumber == SIGSTOP) {
            kill(hub.Entry().pid, SIGKILL);
        }
        const std::string output = server.Output();
        EXPECT_EQ(code, kDevicesStarted) << output;
        EXPECT_TRUE(Contains(output, kHubLost)) << output;
        EXPECT_TRUE(silent.empty()) << silent.size() << " requests unanswered while the server ran on, the first to "
                                    << silent.front() << "\n"
                                    << output;
        EXPECT_TRUE(refused.empty()) << refused.size() << " requests refused while the server ran on, the first by "
                                     << refused.front() << "\n"
                                     << output;
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_GT(answered[i], 0u) << names[i];
        }
    }
}

// Manifests that start no device end with the failed-start code; an empty
// device name is refused when the manifest loads.
TEST_F(ServerEndToEnd, ManifestsThatStartNoDeviceFail) {
    const struct {
        const char* what;
        const char* device;
        int code;
        const char* message;
    } cases[] = {
        {"an included null", "null", kStartFailed, "No dorvale server sparse device to initialize"},
        {"an empty device name", R"({"DeviceName": "", "DeviceType": "DorvaleServer"})", kCommandLineFailed,
         "Manifest has an empty DeviceName, a device needs a name"},
    };
    ASSERT_TRUE(m_hub.Start(HubProcess::Settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string device = m_workDirectory + "device.json";
        const std::string manifest = m_workDirectory + "manifest.json";
        std::ofstream(device) << c.device;
        std::ofstream(manifest) << R"({"ApplicationName": "DorvaleServer", "Manifests": [{"Includes": ["device.json"]}]})";
        ServerProcess server;
        ServerProcess::Settings settings;
        settings.arguments = {"-g", "-m", manifest};
        settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name};
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
        EXPECT_EQ(server.WaitForExit(kExitTimeoutMs), c.code) << server.Output();
        EXPECT_TRUE(Contains(server.Output(), c.message)) << server.Output();
    }
}

bool FileSizeAtLeast(const std::string& path, off_t size) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && info.st_size >= size;
}

TEST_F(ServerEndToEnd, SavedRenderTargetsHoldBothViews) {
    // Without a folder they go beside the log file, never into the working
    // directory.
    StartBoth({"-s"});
    const std::string deviceView = m_home + ".config/qvhvx/device_view_color.tga";
    const std::string sceneView = m_home + ".config/qvhvx/scene_view_color.tga";
    // The first frame after the ready report writes both; poll the files.
    const off_t deviceViewBytes = 18 + 1024 * 1024 * 4;
    for (int i = 0; i < 1000 * qv::test::WaitFactor() && !(FileSizeAtLeast(deviceView, deviceViewBytes) &&
                                  FileSizeAtLeast(sceneView, 18 + 512 * 512 * 4));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Every frame replaces the file whole: a reader sees a complete file at
    // any moment, and a new one (another inode) once the next frame is out.
    struct stat first {};
    ASSERT_EQ(stat(deviceView.c_str(), &first), 0);
    bool replaced = false;
    for (int i = 0; i < 500 * qv::test::WaitFactor() && !replaced; ++i) {
        struct stat now {};
        ASSERT_EQ(stat(deviceView.c_str(), &now), 0);
        ASSERT_EQ(now.st_size, deviceViewBytes) << "a reader saw a partly written frame";
        replaced = now.st_ino != first.st_ino;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(replaced) << "the frame file was rewritten in place";
    // While the default room loads a frame may show nothing: wait for the
    // room, then for two more frames (one may have begun before the room
    // arrived).
    WaitForDefaultRoom();
    for (int frame = 0; frame < 2; ++frame) {
        struct stat before {};
        ASSERT_EQ(stat(deviceView.c_str(), &before), 0);
        bool next = false;
        for (int i = 0; i < 3000 * qv::test::WaitFactor() && !next; ++i) {
            struct stat now {};
            next = stat(deviceView.c_str(), &now) == 0 && now.st_ino != before.st_ino;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(next) << "no frame after the room arrived";
    }
    ASSERT_TRUE(m_server.SendLine("q"));
    ASSERT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();

    TgaImage device;
    ASSERT_TRUE(ReadTga(deviceView, device));
    EXPECT_EQ(device.width, 1024);
    EXPECT_EQ(device.height, 1024);
    TgaImage scene;
    ASSERT_TRUE(ReadTga(sceneView, scene));
    EXPECT_EQ(scene.width, 512);
    EXPECT_EQ(scene.height, 512);
    // Something is drawn over the clear colour of the device view.
    const uint32_t background = device.pixels.front();
    const size_t drawn = static_cast<size_t>(std::count_if(device.pixels.begin(), device.pixels.end(),
                                                           [background](uint32_t pixel) { return pixel != background; }));
    EXPECT_GT(drawn, device.pixels.size() / 100) << "the device view is blank";
    struct stat inWorkDirectory {};
    EXPECT_NE(stat((m_workDirectory + "device_view_color.tga").c_str(), &inWorkDirectory), 0);
    // The start said where they go.
    EXPECT_TRUE(Contains(m_server.Output(), "Saving every rendered frame as " + deviceView + " and " + sceneView))
        << m_server.Output();
}

// What the empty scene shows, as the README says: after clear-scene the
// device view is the splash model, a grey cube, on black. Frames are read
// until one holds no colour but grey (the room gone) and the cube (a frame
// drawn before the splash model is back shows black alone), within a
// deadline.
TEST_F(ServerEndToEnd, AnEmptySceneShowsTheSplashCubeOnBlack) {
    const std::string frames = m_workDirectory + "frames/";
    StartBoth({"-s", frames});
    WaitForDefaultRoom();
    ASSERT_TRUE(m_server.SendLine("clear-scene"));
    const auto isGrey = [](uint32_t pixel) {
        const int b = static_cast<int>(pixel & 0xff);
        const int g = static_cast<int>((pixel >> 8) & 0xff);
        const int r = static_cast<int>((pixel >> 16) & 0xff);
        return std::abs(r - g) <= 2 && std::abs(g - b) <= 2;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(qv::test::ScaledWaitMs(20000));
    TgaImage frame;
    bool onlyGrey = false;
    size_t black = 0;
    size_t lit = 0;
    // The cube takes about a tenth of the view; the rest is the clear colour.
    const auto showsCube = [&] { return lit > frame.pixels.size() / 50; };
    while (!onlyGrey || !showsCube()) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline)
            << (onlyGrey ? "no splash cube: the last frame is black alone" : "the device view still shows colours");
        ASSERT_TRUE(WaitForFrameFiles(frames + "device_view_color.tga", 1));
        ASSERT_TRUE(ReadTga(frames + "device_view_color.tga", frame));
        onlyGrey = std::all_of(frame.pixels.begin(), frame.pixels.end(), isGrey);
        black = static_cast<size_t>(std::count_if(frame.pixels.begin(), frame.pixels.end(),
                                                   [](uint32_t pixel) { return (pixel & 0xffffff) == 0; }));
        lit = frame.pixels.size() - black;
    }
    EXPECT_GT(black, frame.pixels.size() / 2) << "not on black";
    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
}

// The folder of -s, given as the next word or attached: one that is missing
// is made (with its parents) before anything starts; one that cannot be made
// ends the start with the command line's exit code and says why, instead of
// failing on every frame.
TEST_F(ServerEndToEnd, TheSavedRenderTargetFolderIsMadeOrRefusedAtStart) {
    const std::string made = m_workDirectory + "frames/new";
    StartBoth({"-g", "-s", made});
    struct stat info {};
    EXPECT_EQ(stat(made.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    ASSERT_TRUE(m_server.SendLine("q"));
    ASSERT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
    // Without graphics nothing is drawn, and the start says so.
    EXPECT_TRUE(Contains(m_server.Output(), "No frames are saved (-s): the graphics are disabled (-g)"))
        << m_server.Output();

    // A file where the folder or a parent of it should be is named plainly.
    std::ofstream(m_workDirectory + "taken") << "a file, not a folder";
    const std::string reason = " is a file; give -s a folder, or a path to make one at";
    for (const auto& [arguments, said] :
         {std::pair{std::vector<std::string>{"--save-render-target=" + m_workDirectory + "taken/frames"},
                    "cannot be made: " + m_workDirectory + "taken" + reason},
          std::pair{std::vector<std::string>{"-s", m_workDirectory + "taken"}, "cannot be made: it" + reason}}) {
        SCOPED_TRACE(arguments.back());
        ServerProcess server;
        ServerProcess::Settings settings;
        settings.arguments = arguments;
        settings.environment = {"QV_HVX_NAME=" + standin::test::UniqueName("nohub")};
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
        EXPECT_EQ(server.WaitForExit(kExitTimeoutMs), kCommandLineFailed);
        EXPECT_TRUE(Contains(server.Output(), "Failed to start Dorvale Server, the folder ")) << server.Output();
        EXPECT_TRUE(Contains(server.Output(), "for the saved render targets cannot be made")) << server.Output();
        EXPECT_TRUE(Contains(server.Output(), said)) << server.Output();
        EXPECT_FALSE(Contains(server.Output(), "File exists")) << server.Output();
    }
}

// An independent client process finds the device-view channel through the
// hub, maps its shared memory through the hub's memory service and reads live
// 1024 x 1024 frames, which show a cube once one is put in front of the head.
TEST_F(ServerEndToEnd, AClientReadsLiveDeviceViewFrames) {
    StartBoth({});
    ProcessFactory factory({SCENECLIENT_PATH, m_hub.Entry().address.ToString(), "DorvaleServer", "frames",
                            "Device View"});
    factory.CaptureOutput();
    Process client = factory.Spawn();
    ProcessResult result = client.Wait(60000);
    if (result.kind == ProcessResult::Running) {
        result = client.Kill();
    }
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    EXPECT_TRUE(Contains(result.standardOutput, "frame 1024 x 1024")) << result.standardOutput;
    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
}

// A second server against the same hub cannot take over the device names the
// first one holds: at the default level it says so in one line, without a
// source position, that names them all and says what to do; each device's
// own lines (the hub's refusal of its name, naming the application that
// holds it) go to the log file with their positions. It ends with the code
// of a failed start, and the hub keeps handing out the first server's
// devices, which go on answering.
TEST_F(ServerEndToEnd, ASecondServerIsRefusedTheNamesTheFirstHolds) {
    StartBoth({"-g"});
    standin::test::HubClient hub(m_hub.Entry().address);
    ASSERT_TRUE(hub.IsValid());
    hvx::GetDeviceRequestReplyAddress addressRequest;
    addressRequest.set_device_name("Headpose");
    addressRequest.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply before;
    ASSERT_TRUE(hub.Call(addressRequest, before));

    ServerProcess second;
    ServerProcess::Settings settings;
    settings.arguments = {"-g"};
    const std::string logDirectory = m_workDirectory + "second/";
    ASSERT_EQ(mkdir(logDirectory.c_str(), 0700), 0);
    settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name, "HVX_TEST_DIR=" + logDirectory};
    settings.workingDirectory = m_workDirectory;
    ASSERT_TRUE(second.Start(settings));
    EXPECT_EQ(second.WaitForExit(kExitTimeoutMs * 2), kStartFailed) << second.Output();
    const std::string output = second.Output();
    const std::string log = FileText(logDirectory + "HVXTests.log");
    for (const char* name : {"DorvaleServer", "Headpose", "EyeTracking", "Input"}) {
        const std::string held = std::string("device name ") + name + " is held by application";
        EXPECT_EQ(output.find(held), std::string::npos) << name << "\n" << output;
        EXPECT_EQ(CountOf(log, held), 1u) << name << "\n" << log;
    }
    EXPECT_EQ(CountOf(log, "E [sparsedevicename.cpp:"), DefaultManifestDeviceCount()) << log;
    EXPECT_EQ(ServerLogLines(output, "EFW").size(), 1u) << output;
    EXPECT_EQ(CountOf(output, ".cpp:"), 0u) << output;
    EXPECT_EQ(CountOf(output, ".h:"), 0u) << output;
    const std::string closing = "error: Another application on this hub holds the device names ";
    const std::string whatToDo =
        ", so this one did not start: quit that application (type quit in its console), or start this one under "
        "other device names (-m <manifest>, naming a manifest whose devices have other \"DeviceName\"s).\n";
    const size_t at = output.find(closing);
    ASSERT_NE(at, std::string::npos) << output;
    EXPECT_EQ(output.find(closing, at + 1), std::string::npos) << output;
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end + 1 - at);
    EXPECT_NE(line.find(whatToDo), std::string::npos) << line;
    const std::string names = line.substr(closing.size(), line.size() - closing.size() - whatToDo.size());
    size_t listed = 0;
    for (const char* name : {"DorvaleServer", "Headpose", "EyeTracking", "Input", "Planes"}) {
        EXPECT_NE((", " + names + ",").find(std::string(" ") + name + ","), std::string::npos)
            << name << " not in " << names;
    }
    for (const char c : names) {
        listed += c == ',' ? 1 : 0;
    }
    EXPECT_EQ(listed + 1, DefaultManifestDeviceCount()) << names;
    // It closes what the start said: no error line comes after it.
    EXPECT_EQ(output.find("\nE ", at), std::string::npos) << output.substr(at);

    hvx::GetDeviceRequestReplyAddress_Reply after;
    ASSERT_TRUE(hub.Call(addressRequest, after));
    EXPECT_EQ(after.address(), before.address());
    AMessagePipeRequestReply* pipe = hub.Provider()->GetRequestReplyClient(
        MessageAddress::FromString(after.address()), standin::test::UniqueName("client"));
    ASSERT_NE(pipe, nullptr);
    sd::RequestStats request;
    sd::RequestStats_Reply reply;
    EXPECT_TRUE(MessageUtils::SendReceive(pipe, request, reply, 10000));
    ASSERT_TRUE(m_server.SendLine("quit"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
}

TEST_F(ServerEndToEnd, AClientGetsTheServerDeviceStatistics) {
    StartBoth({});
    standin::test::HubClient hub(m_hub.Entry().address);
    ASSERT_TRUE(hub.IsValid());
    hvx::GetDeviceRequestReplyAddress addressRequest;
    addressRequest.set_device_name("DorvaleServer");
    addressRequest.set_flag(false);
    hvx::GetDeviceRequestReplyAddress_Reply address;
    ASSERT_TRUE(hub.Call(addressRequest, address));
    AMessagePipeRequestReply* pipe = hub.Provider()->GetRequestReplyClient(
        MessageAddress::FromString(address.address()), standin::test::UniqueName("client"));
    ASSERT_NE(pipe, nullptr);

    sd::RequestStats request;
    sd::RequestStats_Reply reply;
    ASSERT_TRUE(MessageUtils::SendReceive(pipe, request, reply, 10000));
    bool updated = false;
    for (const st::CounterData& counter : reply.stats().counters()) {
        updated = updated || (counter.name() == "SparseDevice_UpdateCalls" && counter.value() > 0);
    }
    EXPECT_TRUE(updated);
    ASSERT_TRUE(m_server.SendLine("quit"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted);
}

}  // namespace
}  // namespace qv::test
