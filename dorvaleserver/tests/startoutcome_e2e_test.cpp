// How a server's start ends, end to end: the status of each kind of failed
// start, and two servers started at the same instant against one hub.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <utils/messageaddress.h>
#include <utilstestsupport/testwaits.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kStartExitTimeoutMs = 30000;
// The statuses scripts see: 1 after a run in which every device started, 2
// without a hub, 3 for a start that failed, 255 for a refused command line.
constexpr int kOutcomeRan = 1;
constexpr int kOutcomeNoHub = 2;
constexpr int kOutcomeStartFailed = 3;
constexpr int kOutcomeRejected = 255;

bool OutputHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StartOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("start");
        ASSERT_FALSE(m_workDirectory.empty());
    }

    // A server started in the work directory with arguments, against the hub
    // hubName names.
    void Start(ServerProcess& server, const std::vector<std::string>& arguments, const std::string& hubName,
               std::vector<std::string> environment = {}) {
        ServerProcess::Settings settings;
        settings.arguments = arguments;
        settings.environment = std::move(environment);
        settings.environment.push_back("QV_HVX_NAME=" + hubName);
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
    }

    std::string m_workDirectory;
};

// Every way a start fails ends with a status other than that of a run: the
// hub missing; a device that cannot start (a manifest naming no device or a
// device of a kind nobody runs); no window to draw in. A command line or
// manifest refused before the hub is looked for (a device manifest missing,
// not JSON or a directory) keeps its own status.
TEST_F(StartOutcome, EachFailedStartEndsWithItsStatus) {
    ASSERT_EQ(mkdir((m_workDirectory + "directory.json").c_str(), 0700), 0);
    std::ofstream(m_workDirectory + "broken.json") << R"({"DeviceName": "Srv", )";
    std::ofstream(m_workDirectory + "null.json") << "null";
    std::ofstream(m_workDirectory + "odd.json") << R"({"DeviceName": "Odd", "DeviceType": "Oddity"})";
    const auto manifestOf = [&](const std::string& name, const std::string& include) {
        const std::string path = m_workDirectory + name;
        std::ofstream(path) << R"({"ApplicationName": "DorvaleServer", "Manifests": [{"Includes": [")" + include +
                                   R"("]}]})";
        return path;
    };
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int status;
    } cases[] = {
        {"a null device", {"-g", "-m", manifestOf("null-app.json", "null.json")}, {}, kOutcomeStartFailed},
        {"a device of no known kind", {"-g", "-m", manifestOf("odd-app.json", "odd.json")}, {}, kOutcomeStartFailed},
        {"no window", {"-r"}, {"DISPLAY="}, kOutcomeStartFailed},
        {"a device manifest that is missing", {"-g", "-m", manifestOf("missing-app.json", "absent.json")}, {},
         kOutcomeRejected},
        {"a device manifest that is not JSON", {"-g", "-m", manifestOf("broken-app.json", "broken.json")}, {},
         kOutcomeRejected},
        {"a device manifest that is a directory", {"-g", "-m", manifestOf("dir-app.json", "directory.json")}, {},
         kOutcomeRejected},
        {"a refused command line", {"-r", "-g"}, {}, kOutcomeRejected},
    };
    // Before any hub runs (the server takes the only hub it finds).
    {
        SCOPED_TRACE("no hub");
        ServerProcess server;
        Start(server, {"-g"}, standin::test::UniqueName("nohub"));
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), kOutcomeNoHub) << server.Output();
    }
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server;
        Start(server, c.arguments, hub.Entry().name, c.environment);
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), c.status) << server.Output();
    }
    // None of them stayed registered.
    standin::test::HubClient client(hub.Entry().address);
    ASSERT_TRUE(client.IsValid());
    hvx::GetDeviceApplicationInfos_Reply applications;
    ASSERT_TRUE(client.Call(hvx::GetDeviceApplicationInfos(), applications));
    EXPECT_EQ(applications.application_infos_size(), 0);
}

// A start refused before the hub is looked for says so in one line, at the
// default level and without a source position: what was refused, why and
// what to do. What the refused manifest's own reading said is in the log
// file, with its positions, and on the console with -V4.
TEST_F(StartOutcome, ARefusedStartIsSaidInOneLineSayingWhatToDo) {
    const std::string dir = m_workDirectory;
    std::ofstream(dir + "broken.json") << R"({"ApplicationName": "DorvaleServer", "Manifests": )";
    std::ofstream(dir + "nameless.json") << R"({"DeviceName": "", "DeviceType": "Headpose"})";
    std::ofstream(dir + "nameless-app.json") << R"({"Manifests": [{"Includes": ["nameless.json"]}]})";
    std::ofstream(dir + "taken") << "a file, not a folder";
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::string line;     // the one error line, whole
        std::string logged;   // a line of the log file's detail; empty: none
    } cases[] = {
        {"a manifest that is missing", {"-g", "-m", dir + "absent.json"},
         "error: Failed to start, the manifest " + dir + "absent.json does not exist: name another with -m", ""},
        {"a manifest that is not JSON", {"-g", "-m", dir + "broken.json"},
         "error: Failed to start, the manifest " + dir + "broken.json is refused: " + dir +
             "broken.json is not valid JSON: Line 1, Column 51: Syntax error: value, object or array expected.; "
             "mend it, or name another with -m",
         "E [manifestprocessor.cpp:"},
        {"a device without a name", {"-g", "-m", dir + "nameless-app.json"},
         "error: Failed to start, the manifest " + dir +
             "nameless-app.json is refused: Manifest has an empty DeviceName, a device needs a name; mend it, or "
             "name another with -m",
         "E [manifestprocessor.cpp:"},
        {"a folder for -s under a file", {"-g", "-s", dir + "taken/frames"},
         "error: Failed to start Dorvale Server, the folder " + dir +
             "taken/frames/ for the saved render targets cannot be made: " + dir +
             "taken is a file; give -s a folder, or a path to make one at",
         ""},
        {"a room that is missing", {"-g", "-l", dir + "absent.room"},
         "error: Failed to start Dorvale Server, the room of -l/--load-room cannot be loaded: no room file at " + dir +
             "absent.room; give -l a room (.room, .zip, .json or .session) this user may read",
         ""},
        {"a session that is missing", {"-g", "-e", dir + "absent.session"},
         "error: Failed to start Dorvale Server, the session of -e/--load-session cannot be loaded: no session file "
         "at " + dir + "absent.session; give -e a session (.session or .json) this user may read",
         ""},
        {"conflicting options", {"-r", "-g"},
         "error: Failed to start Dorvale Server, Render Viewport and Graphics Disabled startup settings are "
         "conflicting: leave out -r (--render-viewport) or -g (--disable-graphics)",
         ""},
    };
    int logs = 0;
    for (const auto& c : cases) {
        for (const bool verbose : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? " -V4" : ""));
            const std::string logDirectory = dir + "log" + std::to_string(logs++) + "/";
            ASSERT_EQ(mkdir(logDirectory.c_str(), 0700), 0);
            std::vector<std::string> arguments = c.arguments;
            if (verbose) {
                arguments.push_back("-V4");
            }
            ServerProcess server;
            Start(server, arguments, standin::test::UniqueName("nohub"), {"HVX_TEST_DIR=" + logDirectory});
            EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), kOutcomeRejected) << server.Output();
            const std::string output = server.Output();
            const std::string log = FileText(logDirectory + "HVXTests.log");
            EXPECT_EQ(CountOf(output, c.line + "\n"), 1u) << output;
            EXPECT_EQ(CountOf(log, c.line.substr(std::string("error: ").size())), 1u) << log;
            if (!verbose) {
                EXPECT_EQ(ServerLogLines(output, "EFW"), std::vector<std::string>{c.line}) << output;
                EXPECT_EQ(CountOf(output, ".cpp:"), 0u) << output;
            }
            if (!c.logged.empty()) {
                EXPECT_EQ(CountOf(log, c.logged), 1u) << log;
                EXPECT_EQ(CountOf(output, c.logged), verbose ? 1u : 0u) << output;
            }
        }
    }
}

// Asking for the usage answers it and does nothing more: the text names only
// what there is, its brackets pair up, and nothing (a log, its folder) is
// written.
TEST_F(StartOutcome, TheUsageIsAnsweredWithoutWritingAnything) {
    const std::string home = m_workDirectory + "home";
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"-h"}, {"--help", "-g", "-n", "x"}}) {
        SCOPED_TRACE(arguments.front());
        ServerProcess server;
        Start(server, arguments, standin::test::UniqueName("nohub"), {"HOME=" + home, "USERPROFILE=" + home});
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), 0) << server.Output();
        const std::string output = server.Output();
        EXPECT_TRUE(OutputHas(output, "ABOUT  : DorvaleServer")) << output;
        EXPECT_TRUE(OutputHas(output, "  [-o | --no-auto-mapping]\n")) << output;
        EXPECT_FALSE(OutputHas(output, "hvxcli")) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '['), std::count(output.begin(), output.end(), ']'))
            << output;
        // Nothing under the home: no log file, nor the folder it would go to.
        std::vector<std::string> written;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
            written.push_back(entry.path().string());
        }
        EXPECT_TRUE(written.empty()) << ::testing::PrintToString(written);
    }
}

// Every way of not reaching a hub ends the start with the no-hub status and
// a line that names the address tried: no hub registered; a hub registered
// but the address given (a stale QV_HVX_ADDRESS) where nothing listens; a
// hub that accepts the connection and never answers (frozen); an address
// where something answers the registration with a well-formed message no hub
// answers it with; an address where something other than a hub answers
// (another server's device, as when a hub's port was taken over after it
// ended).
TEST_F(StartOutcome, EveryWayOfNotReachingAHubSaysWhereAndEndsWithTheNoHubStatus) {
    // Before any hub runs (the server takes the only hub it finds).
    {
        SCOPED_TRACE("no hub registered");
        ServerProcess server;
        Start(server, {"-g"}, standin::test::UniqueName("nohub"));
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), kOutcomeNoHub) << server.Output();
        EXPECT_TRUE(OutputHas(server.Output(), "No hub reached at SOCKET:localhost:17975 (the default address): the "
                                               "hub registry lists no hub"))
            << server.Output();
    }
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    int stalePort = 0;
    ASSERT_TRUE(GetEphemeralPort(&stalePort));
    const std::string stale = "SOCKET:127.0.0.1:" + std::to_string(stalePort);
    const std::string frozen = hub.Entry().address.ToString();
    const struct {
        const char* what;
        std::string hubName;
        std::vector<std::string> environment;
        bool freeze;
        std::string line;
    } cases[] = {
        {"a stale address", hub.Entry().name, {"QV_HVX_ADDRESS=" + stale}, false,
         "No hub reached at " + stale + " (QV_HVX_ADDRESS): Connection refused"},
        {"a frozen hub", hub.Entry().name, {}, true,
         "No hub reached at " + frozen + " (the only hub in the registry): it did not answer the registration "
         "within 5000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.freeze) {
            ASSERT_EQ(kill(static_cast<pid_t>(hub.Entry().pid), SIGSTOP), 0);
        }
        ServerProcess server;
        Start(server, {"-g"}, c.hubName, c.environment);
        const int status = server.WaitForExit(kStartExitTimeoutMs);
        if (c.freeze) {
            kill(static_cast<pid_t>(hub.Entry().pid), SIGCONT);
        }
        EXPECT_EQ(status, kOutcomeNoHub) << server.Output();
        EXPECT_TRUE(OutputHas(server.Output(), c.line)) << server.Output();
    }

    {
        SCOPED_TRACE("an answer of another type");
        HubProcess strange;
        HubProcess::Settings strangeSettings;
        strangeSettings.arguments = {"--refuse-applications", "other"};
        ASSERT_TRUE(strange.Start(strangeSettings));
        const std::string odd = strange.Entry().address.ToString();
        ServerProcess server;
        Start(server, {"-g"}, strange.Entry().name, {"QV_HVX_ADDRESS=" + odd});
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), kOutcomeNoHub) << server.Output();
        EXPECT_TRUE(OutputHas(server.Output(), "No hub reached at " + odd +
                                                   " (QV_HVX_ADDRESS): what answers there is not a hub (it answered "
                                                   "the registration with qv.hvx.GetDeviceApplicationInfos.Reply)"))
            << server.Output();
    }

    SCOPED_TRACE("not a hub");
    ServerProcess other;
    Start(other, {"-g"}, hub.Entry().name);
    ASSERT_TRUE(WaitForRequest(hub, "qv.hvx.ReportDeviceApplicationInitialized")) << other.Output();
    std::string device;
    for (const standin::RecordedRequest& request : hub.ReadRecordedRequests()) {
        if (auto message = std::dynamic_pointer_cast<const hvx::RegisterSparseDevice>(request.message)) {
            device = message->address();
            break;
        }
    }
    ASSERT_FALSE(device.empty());
    ServerProcess server;
    Start(server, {"-g"}, hub.Entry().name, {"QV_HVX_ADDRESS=" + device});
    EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), kOutcomeNoHub) << server.Output();
    const std::string output = server.Output();
    EXPECT_TRUE(OutputHas(output, "No hub reached at " + device +
                                      " (QV_HVX_ADDRESS): what answers there is not a hub (it answered \"unhandled "
                                      "request: unknown command type: qv.hvx.RegisterDeviceApplication\")"))
        << output;
    // Said once, and only that.
    EXPECT_FALSE(OutputHas(output, "protocol error")) << output;
    other.Signal(SIGTERM);
    EXPECT_EQ(other.WaitForExit(kStartExitTimeoutMs), kOutcomeRan) << other.Output();
}

// Two servers started at the same instant against one hub: whichever way
// their device registrations interleave, exactly one keeps every device of
// the manifest and serves, and the other ends with the failed-start status,
// round after round.
TEST_F(StartOutcome, OfTwoServersStartedAtOnceExactlyOneServes) {
    constexpr int kRounds = 4;
    const size_t devices = DefaultManifestDeviceCount();
    ASSERT_GT(devices, 1u);
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    standin::test::HubClient client(hub.Entry().address);
    ASSERT_TRUE(client.IsValid());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ServerProcess servers[2];
        Start(servers[0], {"-g"}, hub.Entry().name);
        Start(servers[1], {"-g"}, hub.Entry().name);
        // The one that fails ends; the other serves on.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kStartExitTimeoutMs * 2));
        while (servers[0].IsRunning() && servers[1].IsRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_NE(servers[0].IsRunning(), servers[1].IsRunning()) << "both ended or both run on";
        ServerProcess& loser = servers[0].IsRunning() ? servers[1] : servers[0];
        ServerProcess& winner = servers[0].IsRunning() ? servers[0] : servers[1];
        EXPECT_EQ(loser.WaitForExit(kStartExitTimeoutMs), kOutcomeStartFailed) << loser.Output();
        // Said once, closing its start (each device's refusal is in the log
        // file).
        EXPECT_EQ(CountOf(loser.Output(), "Another application on this hub holds the device name"), 1u)
            << loser.Output();

        // The hub knows one application, the winner, holding every device.
        hvx::GetDeviceApplicationInfos_Reply applications;
        std::map<uint32_t, int64_t> processOf;
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            ASSERT_TRUE(client.Call(hvx::GetDeviceApplicationInfos(), applications));
            if (applications.application_infos_size() == 1 && applications.application_infos(0).initialized()) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now() - started,
                      std::chrono::milliseconds(ScaledWaitMs(kStartExitTimeoutMs)))
                << applications.application_infos_size() << " applications, none initialised alone";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        const hvx::DeviceApplicationInfo& serving = applications.application_infos(0);
        EXPECT_EQ(serving.description().process_id(), static_cast<int64_t>(winner.Id()));
        hvx::GetDeviceInfos_Reply infos;
        ASSERT_TRUE(client.Call(hvx::GetDeviceInfos(), infos));
        std::set<std::string> held;
        for (const hvx::DeviceInfo& device : infos.device_infos()) {
            if (device.application_id() == serving.application_id()) {
                held.insert(device.device_name());
            }
        }
        EXPECT_EQ(held.size(), devices);

        ASSERT_TRUE(winner.SendLine("quit"));
        EXPECT_EQ(winner.WaitForExit(kStartExitTimeoutMs), kOutcomeRan) << winner.Output();
    }
}

}  // namespace
}  // namespace qv::test
