// The device framework end to end: the sample device application and the
// stand-in hub as separate processes, from start-up to every way of stopping.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <thread>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"

#include <hubstandin/hubclient.h>
#include <logging/fileloghandler.h>
#include <hubstandin/hubfixture.h>

#include <sampledeviceapp/sampleprocess.h>
#include <utils/messageaddress.h>
#include <utilstestsupport/testwaits.h>

namespace sample::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kExitTimeoutMs = 20000;
// main's exit status when every device of the manifest started, when no hub
// runs, and when the start failed.
constexpr int kDevicesStarted = 1;
constexpr int kNoHub = 2;
constexpr int kStartFailed = 3;
constexpr int kRejected = 255;
constexpr const char* kInitialized = "qv.hvx.ReportDeviceApplicationInitialized";
constexpr const char* kNotClean = "device application did not shut down cleanly!";
constexpr const char* kHeartbeatLost = "Failed to observe heartbeat from Halvex, exiting";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SampleDeviceApp : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(standin::test::UsePrivateHome().empty()); }

    // A hub, then the application, which finds it by name; returns once the
    // application reported itself initialised (its signal handlers are in
    // place then).
    void StartBoth(SampleProcess::Settings settings = {}, HubProcess::Settings hubSettings = {}) {
        ASSERT_TRUE(m_hub.Start(hubSettings));
        settings.environment.push_back("QV_HVX_NAME=" + m_hub.Entry().name);
        ASSERT_TRUE(m_app.Start(settings));
        ASSERT_TRUE(WaitForRequest(m_hub, kInitialized)) << "application not initialised";
    }

    HubProcess m_hub;
    SampleProcess m_app;
};

TEST_F(SampleDeviceApp, QuitOnTheConsoleShutsDownCleanly) {
    StartBoth();
    ASSERT_TRUE(m_app.SendLine("devices"));
    ASSERT_TRUE(m_app.SendLine("Quit"));
    ASSERT_TRUE(m_app.SendLine("quit"));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kDevicesStarted);
    const std::string output = m_app.Output();
    EXPECT_TRUE(Contains(output, "samplecounter: ")) << output;
    EXPECT_TRUE(Contains(output, "Unknown command Quit (did you mean quit?)")) << output;
    EXPECT_FALSE(Contains(output, kNotClean)) << output;
    EXPECT_TRUE(WaitForRequest(m_hub, "qv.hvx.UnregisterSparseDevice", 0));
    EXPECT_TRUE(WaitForRequest(m_hub, "qv.hvx.UnregisterDeviceApplication", 0));
}

TEST_F(SampleDeviceApp, SigtermShutsDownCleanly) {
    StartBoth();
    ASSERT_TRUE(m_app.Signal(SIGTERM));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_app.Output();
    EXPECT_TRUE(Contains(m_app.Output(), "exiting from signal 15")) << m_app.Output();
    EXPECT_FALSE(Contains(m_app.Output(), kNotClean));
    EXPECT_TRUE(WaitForRequest(m_hub, "qv.hvx.UnregisterDeviceApplication", 0));
}

// Whether a thread of the process bears the name.
bool HasThreadNamed(uint32_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) {
            return true;
        }
    }
    return false;
}

// Input that ends leaves the prompt, shown again after the last line read,
// the last thing on the screen: the stop's record that comes after the
// console's thread ended starts on a line of its own, not after the prompt.
TEST_F(SampleDeviceApp, ARecordAfterTheInputEndedStartsOnALineOfItsOwn) {
    constexpr const char* kConsoleThread = "Console input";
    StartBoth();
    ASSERT_TRUE(qv::test::WaitUntil([&] { return HasThreadNamed(m_app.Id(), kConsoleThread); }, 20000));
    // Answered on standard output, not by a record: the prompt follows it.
    ASSERT_TRUE(m_app.SendLine("help"));
    m_app.CloseInput();
    // The console's thread read the line and the end, and ended.
    EXPECT_TRUE(qv::test::WaitUntil([&] { return !HasThreadNamed(m_app.Id(), kConsoleThread); }, 20000));
    ASSERT_TRUE(m_app.Signal(SIGTERM));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_app.Output();
    const std::string output = m_app.Output();
    const std::string prompt = "Enter Command (type help for command list): ";
    const size_t last = output.rfind(prompt);
    ASSERT_NE(last, std::string::npos) << output;
    EXPECT_EQ(output.substr(last + prompt.size(), 1), "\n") << output;
    EXPECT_TRUE(Contains(output, "\nI [SignalWatcher] exiting from signal 15")) << output;
}

// A killed application cannot unregister: the hub drops its devices once it
// sees the process gone, so no client is sent to a dead address.
TEST_F(SampleDeviceApp, TheHubForgetsTheDevicesOfAKilledApplication) {
    StartBoth();
    ASSERT_TRUE(m_app.Signal(SIGKILL));
    m_app.WaitForExit(kExitTimeoutMs);
    standin::test::HubClient client(m_hub.Entry().address);
    ASSERT_TRUE(client.IsValid());
    auto listed = [&client] {
        qv::hvx::GetDeviceInfos_Reply infos;
        EXPECT_TRUE(client.Call(qv::hvx::GetDeviceInfos(), infos));
        return infos.device_infos_size();
    };
    int devices = listed();
    for (int i = 0; i < 100 && devices != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        devices = listed();
    }
    EXPECT_EQ(devices, 0);
    qv::hvx::GetDeviceApplicationInfos_Reply applications;
    ASSERT_TRUE(client.Call(qv::hvx::GetDeviceApplicationInfos(), applications));
    EXPECT_EQ(applications.application_infos_size(), 0);
}

// The stopping event and the stopping request lead to one behaviour.
TEST_F(SampleDeviceApp, HubStoppingEndsTheApplication) {
    for (const char* command : {"stop", "notify-stopping"}) {
        SCOPED_TRACE(command);
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        SampleProcess app;
        SampleProcess::Settings settings;
        settings.environment.push_back("QV_HVX_NAME=" + hub.Entry().name);
        ASSERT_TRUE(app.Start(settings));
        ASSERT_TRUE(WaitForRequest(hub, kInitialized));
        ASSERT_TRUE(hub.SendCommand(command));
        EXPECT_EQ(app.WaitForExit(kExitTimeoutMs), kDevicesStarted);
        EXPECT_TRUE(Contains(app.Output(), "(samplecounter) Halvex stopping")) << app.Output();
        EXPECT_FALSE(Contains(app.Output(), kNotClean));
    }
}

// Whether the file came to hold text within timeoutMs (read every 10 ms).
bool WaitForFileText(const std::string& path, const std::string& text, int64_t timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        std::ifstream file(path);
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (Contains(content, text)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// End of input is not a quit; a client's QuitApplication is.
TEST_F(SampleDeviceApp, ClientQuitsTheApplicationAfterInputEnded) {
    // The console thread's last record (verbose, in the unbuffered log file
    // of the private HOME the child shares) says it saw the end of input.
    const std::string logPath = qv::FileLogHandler::GetDefaultLogFilePath();
    SampleProcess::Settings settings;
    settings.arguments = {"--verbosity", "4", "--logfile", "--no-logfile-buffer"};
    StartBoth(settings);
    m_app.CloseInput();
    ASSERT_TRUE(WaitForFileText(logPath, "Terminating process input thread", kExitTimeoutMs));
    // The application still answers.
    DeviceClient client(m_hub.Entry());
    ASSERT_TRUE(client.Connect("samplecounter"));
    qv::sd::GetDeviceMaximumUpdateRate rateRequest;
    qv::sd::GetDeviceMaximumUpdateRate_Reply rateReply;
    ASSERT_TRUE(client.Call(rateRequest, rateReply));
    EXPECT_TRUE(m_app.IsRunning());

    qv::sd::QuitApplication quit;
    qv::sd::QuitApplication_Reply quitReply;
    qv::sd::QuitApplication_Error quitError;
    ASSERT_TRUE(client.Call(quit, quitReply, quitError));
    EXPECT_FALSE(quitError.has_error());
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kDevicesStarted);
    EXPECT_FALSE(Contains(m_app.Output(), kNotClean));
}

TEST_F(SampleDeviceApp, GenericCommandsFromAClient) {
    StartBoth();
    DeviceClient client(m_hub.Entry());
    ASSERT_TRUE(client.Connect("samplecounter"));

    // Requests are answered between passes, so the first may come before
    // the first pass was counted.
    bool counted = false;
    for (int attempt = 0; attempt < 100 && !counted; ++attempt) {
        qv::sd::RequestStats statsRequest;
        qv::sd::RequestStats_Reply stats;
        ASSERT_TRUE(client.Call(statsRequest, stats));
        for (const auto& counter : stats.stats().counters()) {
            counted = counted || (counter.name() == "SparseDevice_UpdateCalls" && counter.value() > 0);
        }
        if (!counted) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_TRUE(counted);

    auto settingsOf = [&client] {
        std::map<std::string, std::string> values;
        qv::sd::GetDeviceConfiguration request;
        qv::sd::GetDeviceConfiguration_Reply reply;
        EXPECT_TRUE(client.Call(request, reply));
        for (const qv::cfg::ConfigurationSetting& setting : reply.settings()) {
            values[setting.name()] = setting.value().SerializeAsString();
        }
        return values;
    };
    auto variant = [](auto set) {
        qv::cfg::Variant value;
        set(value);
        return value;
    };
    const std::map<std::string, std::string> before = settingsOf();
    ASSERT_EQ(before.count("Step"), 1u);
    ASSERT_EQ(before.count("Gain"), 1u);

    // The second setting does not convert: the first stays applied, the
    // third is not applied, and only the Error comes back.
    qv::sd::SetDeviceConfiguration set;
    qv::cfg::ConfigurationSetting* step = set.add_settings();
    step->set_name("Step");
    step->mutable_value()->set_string_value("5");
    qv::cfg::ConfigurationSetting* enabled = set.add_settings();
    enabled->set_name("Enabled");
    enabled->mutable_value()->set_string_value("maybe");
    qv::cfg::ConfigurationSetting* gain = set.add_settings();
    gain->set_name("Gain");
    gain->mutable_value()->set_float_value(2.5f);
    qv::sd::SetDeviceConfiguration_Reply setReply;
    qv::sd::SetDeviceConfiguration_Error setError;
    ASSERT_TRUE(client.Call(set, setReply, setError));
    EXPECT_EQ(setError.error(), "Cannot set property 'Enabled' to incompatible value maybe; type is boolean");
    const std::map<std::string, std::string> after = settingsOf();
    EXPECT_EQ(after.at("Step"), variant([](qv::cfg::Variant& v) { v.set_int_value(5); }).SerializeAsString());
    EXPECT_EQ(after.at("Gain"), before.at("Gain"));
    EXPECT_EQ(after.at("Enabled"), before.at("Enabled"));

    struct RateCase {
        float requested;
        bool accepted;
        float stored;
    } rates[] = {
        {30.0f, true, 30.0f},
        {std::numeric_limits<float>::quiet_NaN(), false, 30.0f},
        {std::numeric_limits<float>::infinity(), false, 30.0f},
        {0.5f, true, 1.0f},
    };
    for (const RateCase& rate : rates) {
        SCOPED_TRACE(rate.requested);
        qv::sd::SetDeviceMaximumUpdateRate request;
        request.set_maximum_update_rate(rate.requested);
        qv::sd::SetDeviceMaximumUpdateRate_Reply reply;
        EXPECT_EQ(client.Call(request, reply), rate.accepted);
        qv::sd::GetDeviceMaximumUpdateRate get;
        qv::sd::GetDeviceMaximumUpdateRate_Reply current;
        ASSERT_TRUE(client.Call(get, current));
        EXPECT_EQ(current.maximum_update_rate(), rate.stored);
    }

    // The only device quits: the application ends with it.
    qv::sd::QuitDevice quit;
    qv::sd::QuitDevice_Reply quitReply;
    ASSERT_TRUE(client.Call(quit, quitReply));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kDevicesStarted);
    EXPECT_FALSE(Contains(m_app.Output(), kNotClean));
    EXPECT_TRUE(WaitForRequest(m_hub, "qv.hvx.UnregisterSparseDevice", 0));
}

// Heartbeats that stop once the application runs end it, unless the hub is
// being debugged. They stop only after the start: the heartbeat is watched
// from the registration on, and a start slower than the short time-out on a
// busy machine would end before it ran.
TEST_F(SampleDeviceApp, HeartbeatLossStopsUnlessDebugging) {
    struct Case {
        const char* environment;
        bool stops;
    } cases[] = {
        {"QV_DEBUG_HVX=0", true},
        {"QV_DEBUG_HVX=1", false},
    };
    // Several of the hub's 100 ms beats; more on a busy machine, where a
    // process may be held back that long.
    const int64_t timeoutMs = qv::test::ScaledWaitMs(300);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.environment);
        HubProcess hub;
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        SampleProcess app;
        SampleProcess::Settings settings;
        settings.arguments = {"--heartbeat-timeout-ms", std::to_string(timeoutMs)};
        settings.environment = {"QV_HVX_NAME=" + hub.Entry().name, test.environment};
        ASSERT_TRUE(app.Start(settings));
        ASSERT_TRUE(WaitForRequest(hub, kInitialized)) << app.Output();
        ASSERT_TRUE(hub.SendCommand("pause-heartbeat"));
        if (!test.stops) {
            // Many time-outs long without a heartbeat, it still runs.
            EXPECT_EQ(app.WaitForExit(5 * timeoutMs), -1);
            ASSERT_TRUE(app.SendLine("q"));
        }
        EXPECT_EQ(app.WaitForExit(kExitTimeoutMs), kDevicesStarted);
        EXPECT_EQ(Contains(app.Output(), kHeartbeatLost), test.stops) << app.Output();
        EXPECT_FALSE(Contains(app.Output(), kNotClean));
    }
}

// The real time-out, once.
TEST_F(SampleDeviceApp, HeartbeatLossAfterTenSeconds) {
    HubProcess::Settings hubSettings;
    hubSettings.arguments = {"--pause-heartbeat"};
    StartBoth({}, hubSettings);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(m_app.WaitForExit(40000), kDevicesStarted);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
    EXPECT_TRUE(Contains(m_app.Output(), kHeartbeatLost)) << m_app.Output();
}

TEST_F(SampleDeviceApp, NoHubEndsWithTheNoHubStatus) {
    SampleProcess::Settings settings;
    settings.environment = {"QV_HVX_NAME=" + standin::test::UniqueName("absent")};
    ASSERT_TRUE(m_app.Start(settings));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kNoHub);
    EXPECT_TRUE(Contains(m_app.Output(), "Did not detect a running hub.\n"
                                         "Start one first: run build/tools/hubstandin/hvx-standin, or "
                                         "scripts/run.sh, which starts one beside the server."))
        << m_app.Output();
}

// A hub is registered but the address given names none (a stale
// QV_HVX_ADDRESS): the same status, and the address tried is named.
TEST_F(SampleDeviceApp, AStaleHubAddressEndsWithTheNoHubStatus) {
    ASSERT_TRUE(m_hub.Start(HubProcess::Settings()));
    int port = 0;
    ASSERT_TRUE(qv::GetEphemeralPort(&port));
    const std::string stale = "SOCKET:127.0.0.1:" + std::to_string(port);
    SampleProcess::Settings settings;
    settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name, "QV_HVX_ADDRESS=" + stale};
    ASSERT_TRUE(m_app.Start(settings));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kNoHub);
    EXPECT_TRUE(Contains(m_app.Output(), "No hub reached at " + stale + " (QV_HVX_ADDRESS): Connection refused"))
        << m_app.Output();
    EXPECT_FALSE(WaitForRequest(m_hub, "qv.hvx.RegisterDeviceApplication", 0));
}

// What answers the registration with a well-formed message of another type
// is no hub: the no-hub status, and the line says what answered.
TEST_F(SampleDeviceApp, AnAnswerOfAnotherTypeToTheRegistrationEndsWithTheNoHubStatus) {
    HubProcess::Settings hubSettings;
    hubSettings.arguments = {"--refuse-applications", "other"};
    ASSERT_TRUE(m_hub.Start(hubSettings));
    const std::string address = m_hub.Entry().address.ToString();
    SampleProcess::Settings settings;
    settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name, "QV_HVX_ADDRESS=" + address};
    ASSERT_TRUE(m_app.Start(settings));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kNoHub) << m_app.Output();
    EXPECT_TRUE(Contains(m_app.Output(), "No hub reached at " + address +
                                             " (QV_HVX_ADDRESS): what answers there is not a hub (it answered the "
                                             "registration with qv.hvx.GetDeviceApplicationInfos.Reply)"))
        << m_app.Output();
}

// A device manifest that the manifest includes and that is missing is
// refused with the command line, before the hub is looked for.
TEST_F(SampleDeviceApp, AMissingIncludedDeviceManifestIsRefusedBeforeTheHub) {
    SampleProcess::Settings settings;
    settings.environment = {"QV_HVX_NAME=" + standin::test::UniqueName("absent")};
    settings.manifestText = R"({"Manifests": [{"Includes": ["absent-device.json"]}]})";
    ASSERT_TRUE(m_app.Start(settings));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kRejected) << m_app.Output();
    EXPECT_TRUE(Contains(m_app.Output(), "absent-device.json")) << m_app.Output();
    EXPECT_FALSE(Contains(m_app.Output(), "Did not detect a running hub")) << m_app.Output();
}

TEST_F(SampleDeviceApp, UnknownDeviceTypeStartsNothing) {
    ASSERT_TRUE(m_hub.Start(HubProcess::Settings()));
    SampleProcess::Settings settings;
    settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name};
    settings.manifestText = R"({"Manifests": [{"DeviceName": "odd", "DeviceType": "Planes"}]})";
    ASSERT_TRUE(m_app.Start(settings));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), kStartFailed);
    EXPECT_TRUE(Contains(m_app.Output(), "Unknown sparse device odd (type: Planes) in sparse devices manifest"))
        << m_app.Output();
    EXPECT_TRUE(WaitForRequest(m_hub, "qv.hvx.UnregisterDeviceApplication", 0));
}

// The terminator ends a process whose shutdown hangs.
TEST_F(SampleDeviceApp, HungShutdownEndsWithExitCodeOne) {
    SampleProcess::Settings settings;
    settings.arguments = {"--hang-on-shutdown"};
    // The terminator ends the process at once, on purpose without joining
    // the threads the hung shutdown would have joined. A ThreadSanitizer
    // build would count the input thread, which has ended by then, as
    // leaked and end with its own exit code; only this process is told not
    // to.
    const char* sanitizerOptions = std::getenv("TSAN_OPTIONS");
    settings.environment.push_back(std::string("TSAN_OPTIONS=") +
                                   (sanitizerOptions != nullptr ? std::string(sanitizerOptions) + ":" : "") +
                                   "report_thread_leaks=0");
    StartBoth(settings);
    ASSERT_TRUE(m_app.SendLine("quit"));
    EXPECT_EQ(m_app.WaitForExit(kExitTimeoutMs), 1) << m_app.Output();
    EXPECT_TRUE(Contains(m_app.Output(), std::string("Sample Device Application: ") + kNotClean)) << m_app.Output();
    EXPECT_FALSE(WaitForRequest(m_hub, "qv.hvx.UnregisterDeviceApplication", 0));
}

}  // namespace
}  // namespace sample::test
