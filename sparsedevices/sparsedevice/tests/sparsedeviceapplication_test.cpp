// The application shell in this process: console commands, the device poll,
// the update rate, the shutdown, manifest overrides, and whole runs against
// a hub on a thread of this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <logging/osservices.h>
#include <sparsedevice/sparsedevice.h>
#include <sparsedevice/sparsedeviceapplication.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/messageaddress.h>
#include <utilstestsupport/testwaits.h>

#include "logcapture.h"

namespace qv::sd {
namespace {

using standin::test::InProcessHub;
using standin::test::UniqueName;

// A runner stand-in: holds a device that never connects, counts stops.
class FakeMule : public SparseDeviceMuleBase {
public:
    explicit FakeMule(float hertz = 10.0f) : m_device(std::make_shared<SparseDevice>(SparseDeviceType::Generic)) {
        m_device->SetUpdateHertz(hertz);
    }
    bool StartDevice(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* /*application*/) {
        startedWith = data.deviceName;
        m_running = started;
        if (onStart) {
            onStart();
        }
        return started;
    }
    void StopDevice() override {
        ++stops;
        m_running = false;
        if (events != nullptr) {
            events->push_back("join " + name);
        }
    }
    void RequestStopDevice() override {
        if (events != nullptr) {
            events->push_back("ask " + name);
        }
    }
    bool IsRunning() const override { return m_running; }
    std::shared_ptr<const SparseDeviceInfo> GetDeviceInfo() const override {
        return std::shared_ptr<const SparseDeviceInfo>(m_device, &m_device->GetInfo());
    }
    bool IsDeviceQuitting() const override { return m_device->IsQuitting(); }
    std::weak_ptr<SparseDevice> GetSparseDevice() const override { return m_device; }

    SparseDevice& Device() { return *m_device; }
    int stops = 0;
    std::string startedWith;
    // Runs at the end of StartDevice, when set.
    std::function<void()> onStart;
    // What StartDevice answers.
    bool started = true;
    // What the shutdown did to the runner, in order, when set.
    std::vector<std::string>* events = nullptr;
    std::string name;

private:
    std::shared_ptr<SparseDevice> m_device;
    bool m_running = true;
};

// Runs the mules it is given; RunDevices starts them all.
class TestApplication : public SparseDeviceApplication {
public:
    ~TestApplication() override { Shutdown(); }
    bool RunDevices() override {
        for (FakeMule* mule : toStart) {
            if (!RunDevice(*mule, m_manifestProcessor.GetData())) {
                return false;
            }
        }
        return true;
    }
    void Add(FakeMule& mule) { m_devices.push_back(&mule); }
    using SparseDeviceApplication::GetHeartbeatTimeoutNs;
    using SparseDeviceApplication::SetHeartbeatTimeoutMs;
    std::vector<FakeMule*> toStart;
};

// Sets QV_HVX_ADDRESS for a scope and puts back what it was.
class ScopedHubAddress {
public:
    explicit ScopedHubAddress(const std::string& value) {
        if (const char* previous = getenv("QV_HVX_ADDRESS")) {
            m_previous = previous;
        }
        setenv("QV_HVX_ADDRESS", value.c_str(), 1);
    }
    ~ScopedHubAddress() {
        if (m_previous) {
            setenv("QV_HVX_ADDRESS", m_previous->c_str(), 1);
        } else {
            unsetenv("QV_HVX_ADDRESS");
        }
    }

private:
    std::optional<std::string> m_previous;
};

class SparseDeviceApplicationTest : public test::LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        ASSERT_FALSE(standin::test::UsePrivateHome().empty());
    }
};

TEST_F(SparseDeviceApplicationTest, ConsoleCommandsOfTheShell) {
    TestApplication first;
    TestApplication second;
    struct Case {
        const char* line;
        bool handled;
    } cases[] = {
        {"", true}, {"h", true}, {"help", true}, {"Help", false}, {" help", false}, {"quit ", false}, {"x", false},
    };
    ::testing::internal::CaptureStdout();
    for (const Case& test : cases) {
        EXPECT_EQ(first.HandleInputCommand(test.line), test.handled) << '"' << test.line << '"';
    }
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(output.find(std::string(80, '-') + "\nSparse Device Input Commands:\nh | help - this screen\n"
                                                  "q | quit - shuts the device down and unregisters it from the HVX\n"),
              std::string::npos)
        << output;
    EXPECT_FALSE(first.IsStopRequested());

    // "quit" typed into one application stops every one of the process.
    EXPECT_TRUE(first.HandleInputCommand("q"));
    EXPECT_TRUE(first.IsStopRequested());
    EXPECT_TRUE(second.IsStopRequested());
}

TEST_F(SparseDeviceApplicationTest, UpdateRateIsTheHighestDeviceRateAndAtLeastOne) {
    struct Case {
        std::vector<float> rates;
        float expected;
    } cases[] = {
        {{}, 1.0f},
        {{10.0f, 30.0f}, 30.0f},
        {{0.5f, 0.25f}, 1.0f},
        {{1001.0f, 10.0f}, 1001.0f},
        // A rate that is no finite number is refused; the device keeps 10.
        {{std::numeric_limits<float>::quiet_NaN()}, 10.0f},
    };
    for (const Case& test : cases) {
        TestApplication application;
        std::vector<std::unique_ptr<FakeMule>> mules;
        for (float rate : test.rates) {
            mules.push_back(std::make_unique<FakeMule>(rate));
            application.Add(*mules.back());
        }
        EXPECT_EQ(application.GetUpdateRate(), test.expected);
        application.Shutdown();
    }
}

TEST_F(SparseDeviceApplicationTest, QuittingDevicesAreStoppedAndTheLastOneEndsTheApplication) {
    TestApplication application;
    EXPECT_TRUE(application.AreAllDevicesDone());

    FakeMule quitting;
    FakeMule running;
    application.Add(quitting);
    application.Add(running);
    EXPECT_FALSE(application.AreAllDevicesDone());
    quitting.Device().RequestQuit(false);
    EXPECT_FALSE(application.AreAllDevicesDone());
    EXPECT_GE(quitting.stops, 1);
    EXPECT_EQ(running.stops, 0);
    running.StopDevice();
    EXPECT_TRUE(application.AreAllDevicesDone());
    EXPECT_FALSE(application.IsStopRequested());
}

TEST_F(SparseDeviceApplicationTest, ShutdownRunsOnceAndStopsTheRunningRunners) {
    FakeMule mule;
    {
        TestApplication application;
        application.Add(mule);
        application.Shutdown();
        EXPECT_TRUE(application.IsStopRequested());
        EXPECT_TRUE(application.IsCleanShutdown());
        EXPECT_EQ(mule.stops, 1);
        application.Shutdown();
    }
    EXPECT_EQ(mule.stops, 1);
}

// Each device leaves the hub on its own thread once asked: the shutdown asks
// them all before it waits for the first, so their round trips overlap.
TEST_F(SparseDeviceApplicationTest, ShutdownAsksEveryRunnerBeforeItWaitsForOne) {
    std::vector<std::string> events;
    FakeMule first;
    FakeMule second;
    FakeMule stopped;
    stopped.StopDevice();
    first.name = "first";
    second.name = "second";
    stopped.name = "stopped";
    for (FakeMule* mule : {&first, &second, &stopped}) {
        mule->events = &events;
    }
    TestApplication application;
    application.Add(first);
    application.Add(second);
    application.Add(stopped);
    application.Shutdown();
    EXPECT_EQ(events, (std::vector<std::string>{"ask first", "ask second", "join first", "join second"}));
    EXPECT_TRUE(application.IsCleanShutdown());
}

TEST_F(SparseDeviceApplicationTest, CommandLineOverridesTheManifest) {
    const std::string path = standin::test::UsePrivateHome() + UniqueName("manifest") + ".json";
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs(R"({"ApplicationName": "name", "ApplicationLabel": "label",
              "Manifests": [{"DeviceName": "b", "DeviceType": "Generic"}, {"DeviceName": "a", "DeviceType": "Generic"}]})",
          file);
    fclose(file);

    struct Case {
        DeviceApplicationParams params;
        const char* name;
        const char* label;
        const char* firstDevice;
        bool noAutoMapping;
    } cases[] = {
        {{path, "", "", "", false, false}, "name", "label", "a", false},
        {{path, "Label", "Name", "renamed", false, false}, "Name", "Label", "renamed", false},
        // The switch counts without a label override too.
        {{path, "", "", "", true, false}, "name", "label", "a", true},
        {{"", "", "", "", true, false}, "name", "label", "a", true},
    };
    for (const Case& test : cases) {
        TestApplication application;
        ASSERT_TRUE(application.LoadManifest(test.params, path));
        EXPECT_EQ(application.GetApplicationData().name, test.name);
        EXPECT_EQ(application.GetApplicationData().label, test.label);
        EXPECT_EQ(application.GetFirstManifestData().deviceName, test.firstDevice);
        EXPECT_EQ(application.GetApplicationData().noAutoMapping, test.noAutoMapping);
    }
    TestApplication missing;
    EXPECT_FALSE(missing.LoadManifest(DeviceApplicationParams{}, path + ".absent"));
    DeviceApplicationParams help;
    help.help = true;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(missing.LoadManifest(help, path), ::testing::ExitedWithCode(0), "");
}

TEST_F(SparseDeviceApplicationTest, WithoutAHubNothingIsRequested) {
    ScopedHubAddress address("SOCKET:127.0.0.1:9");
    TestApplication application;
    FakeMule mule;
    application.toStart.push_back(&mule);
    EXPECT_EQ(application.Run(), kExitStatusNoHub);
    EXPECT_EQ(CountLogged("Did not detect a running hub.\nStart one first: run build/tools/hubstandin/hvx-standin, "
                          "or scripts/run.sh, which starts one beside the server.",
                          kLogError),
              1);
    // The address it would have used is named, with where it came from.
    EXPECT_EQ(CountLogged("No hub reached at SOCKET:127.0.0.1:9 (QV_HVX_ADDRESS): the hub registry lists no hub",
                          kLogError),
              1);
    EXPECT_EQ(mule.startedWith, "");
    EXPECT_EQ(application.GetApplicationId(), 0u);
}

// QV_HVX_ADDRESS names a hub that runs but that this home's registry does
// not list (one started with another HOME): the line says so, with the
// registry's folder and what to do, not that no hub runs; nothing is asked
// of that hub.
TEST_F(SparseDeviceApplicationTest, AHubThatThisHomesRegistryDoesNotListIsNamedAsSuch) {
    standin::HubOptions options = standin::test::TestHubOptions(true);
    options.registerServer = false;
    InProcessHub hub(options);
    ASSERT_TRUE(hub.Start());
    const std::string hubAddress = hub.Hub().GetAddresses().request.ToString();
    ScopedHubAddress address(hubAddress);
    TestApplication application;
    FakeMule mule;
    application.toStart.push_back(&mule);
    EXPECT_EQ(application.Run(), kExitStatusNoHub);
    EXPECT_EQ(CountLogged("Something accepts connections at " + hubAddress +
                              " (QV_HVX_ADDRESS), but the hub registry of this home (" + GetUserConfigDirectoryPath() +
                              ") lists no hub, and a device application starts only beside a hub listed there.\n"
                              "Start this program with the HOME the hub was started with, or start a hub with this "
                              "HOME: run build/tools/hubstandin/hvx-standin, or scripts/run.sh, which starts one "
                              "beside the server.",
                          kLogError),
              1);
    EXPECT_EQ(CountLogged("Did not detect a running hub"), 0);
    EXPECT_EQ(CountLogged("No hub reached at " + hubAddress + " (QV_HVX_ADDRESS): the hub registry lists no hub",
                          kLogError),
              1);
    EXPECT_EQ(mule.startedWith, "");
    EXPECT_TRUE(hub.Hub().GetRecordedRequests().empty());
}

// Whole runs against a hub of this process, registered in this process's
// private registry.
class ApplicationRunTest : public SparseDeviceApplicationTest {
protected:
    void SetUp() override {
        SparseDeviceApplicationTest::SetUp();
        standin::HubOptions options = standin::test::TestHubOptions(true);
        options.registerServer = true;
        m_hub = std::make_unique<InProcessHub>(options);
        ASSERT_TRUE(m_hub->Start());
        m_address.emplace(m_hub->Hub().GetAddresses().request.ToString());
    }
    void TearDown() override {
        m_address.reset();
        SparseDeviceApplicationTest::TearDown();
    }

    std::vector<std::string> Requests() const {
        std::vector<std::string> types;
        for (const standin::RecordedRequest& request : m_hub->Hub().GetRecordedRequests()) {
            types.push_back(request.typeName);
        }
        return types;
    }
    bool Requested(const std::string& type) const {
        const std::vector<std::string> types = Requests();
        return std::find(types.begin(), types.end(), type) != types.end();
    }

    std::unique_ptr<InProcessHub> m_hub;
    // The hub's address, for this test only.
    std::optional<ScopedHubAddress> m_address;
};

TEST_F(ApplicationRunTest, RegistersRunsTheLoopUntilStoppedAndUnregisters) {
    TestApplication application;
    FakeMule mule;
    application.toStart.push_back(&mule);
    std::atomic<bool> returned{false};
    bool ran = false;
    std::thread stopper([&application, &returned, &ran] {
        ran = qv::test::WaitUntil([&] { return application.IsRunning() || returned.load(); }) && !returned.load();
        application.RequestStop();
    });
    EXPECT_EQ(application.Run(), kExitStatusRan);
    returned.store(true);
    stopper.join();
    EXPECT_TRUE(ran) << "the loop did not run before Run returned";
    EXPECT_EQ(mule.startedWith, application.GetFirstManifestData().deviceName);
    EXPECT_EQ(mule.stops, 1);
    EXPECT_TRUE(application.IsCleanShutdown());
    EXPECT_EQ(application.GetApplicationId(), 0u);
    EXPECT_TRUE(Requested("qv.hvx.RegisterDeviceApplication"));
    // The registry gave the heartbeat's address, so the watch began before
    // the registration without asking the hub.
    EXPECT_FALSE(Requested("qv.hvx.GetServerHeartbeatEventAddress"));
    EXPECT_TRUE(Requested("qv.hvx.ReportDeviceApplicationInitialized"));
    EXPECT_TRUE(Requested("qv.hvx.UnregisterDeviceApplication"));
}

// A stop (a Ctrl-C, say) while the devices start: no further device starts,
// nothing is initialised, the started device leaves, and the run ends as a
// stopped run does.
TEST_F(ApplicationRunTest, AStopDuringTheStartEndsItEarly) {
    TestApplication application;
    FakeMule first;
    FakeMule second;
    first.onStart = [&application] { application.RequestStop(); };
    application.toStart = {&first, &second};
    EXPECT_TRUE(application.Run());
    EXPECT_EQ(first.startedWith, application.GetFirstManifestData().deviceName);
    EXPECT_EQ(first.stops, 1);
    EXPECT_EQ(second.startedWith, "");
    EXPECT_TRUE(application.IsCleanShutdown());
    EXPECT_FALSE(Requested("qv.hvx.GetServerHeartbeatEventAddress"));
    EXPECT_FALSE(Requested("qv.hvx.ReportDeviceApplicationInitialized"));
    EXPECT_TRUE(Requested("qv.hvx.UnregisterDeviceApplication"));

    // Stopped before the start: nothing registers.
    m_hub->Hub().ClearRecordedRequests();
    TestApplication early;
    FakeMule never;
    early.toStart = {&never};
    early.RequestStop();
    EXPECT_TRUE(early.Run());
    EXPECT_EQ(never.startedWith, "");
    EXPECT_FALSE(Requested("qv.hvx.RegisterDeviceApplication"));
}

TEST_F(ApplicationRunTest, ARefusedRegistrationStartsNothing) {
    m_hub->Hub().SetApplicationRefusal(standin::ApplicationRefusal::kError);
    TestApplication application;
    FakeMule mule;
    application.toStart.push_back(&mule);
    EXPECT_EQ(application.Run(), kExitStatusStartFailed);
    EXPECT_EQ(CountLogged("Failed to register: ", kLogError), 1);
    EXPECT_EQ(mule.startedWith, "");
    EXPECT_FALSE(Requested("qv.hvx.UnregisterDeviceApplication"));
}

// A start whose devices gave their names up to another application closes
// with one line naming them (each once) and what to do, -n for a manifest
// of one device; a start that failed otherwise has no such line.
TEST_F(ApplicationRunTest, AStartRefusedItsNamesClosesWithOneLineSayingWhatToDo) {
    const std::string closing = "Another application on this hub holds the device name";
    const struct {
        const char* what;
        std::vector<std::string> held;
        std::string line;
    } cases[] = {
        {"a name held", {"Counter", "Counter"},
         closing + " Counter, so this one did not start: quit that application (type quit in its console), or start "
                   "this one under other device names (-n <name>)."},
        {"two names held", {"Counter", "Clock"}, closing + "s Counter, Clock, so this one did not start"},
        {"none held", {}, ""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ClearLog();
        TestApplication application;
        FakeMule mule;
        mule.started = false;
        mule.onStart = [&application, &test] {
            for (const std::string& name : test.held) {
                application.NoteHeldDeviceName(name);
            }
        };
        application.toStart.push_back(&mule);
        EXPECT_EQ(application.Run(), kExitStatusStartFailed);
        EXPECT_EQ(CountLogged(closing), test.line.empty() ? 0 : 1);
        if (!test.line.empty()) {
            EXPECT_EQ(CountLogged(test.line, kLogError), 1);
        }
    }
}

// A hub is registered, but the address the application is given reaches
// none: nothing listens there (a stale QV_HVX_ADDRESS), or something accepts
// connections and never answers. Either way the application says which
// address it tried and why, starts nothing and ends with the no-hub status.
TEST_F(ApplicationRunTest, AnAddressWhereNoHubAnswersEndsWithTheNoHubStatus) {
    // Bound and listening, never accepting: the system completes the
    // connections, nobody reads them.
    const OwnedDescriptor silent(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(silent);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(bound);
    ASSERT_EQ(bind(silent.Get(), reinterpret_cast<sockaddr*>(&bound), sizeof(bound)), 0);
    ASSERT_EQ(listen(silent.Get(), 16), 0);
    ASSERT_EQ(getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&bound), &length), 0);
    int closedPort = 0;
    ASSERT_TRUE(GetEphemeralPort(&closedPort));
    const struct {
        const char* what;
        std::string address;
        const char* reason;
    } cases[] = {
        {"nothing listens", "SOCKET:127.0.0.1:" + std::to_string(closedPort), "Connection refused"},
        {"nothing answers", "SOCKET:127.0.0.1:" + std::to_string(ntohs(bound.sin_port)),
         "it did not answer the registration within 5000 ms"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.what);
        ClearLog();
        ScopedHubAddress address(test.address);
        TestApplication application;
        FakeMule mule;
        application.toStart.push_back(&mule);
        EXPECT_EQ(application.Run(), kExitStatusNoHub);
        EXPECT_EQ(CountLogged("No hub reached at " + test.address + " (QV_HVX_ADDRESS): " + test.reason, kLogError),
                  1);
        EXPECT_EQ(mule.startedWith, "");
        EXPECT_EQ(application.GetApplicationId(), 0u);
    }
    EXPECT_FALSE(Requested("qv.hvx.RegisterDeviceApplication"));
}

// The time-out is shortened; the real one is tested end to end.
TEST_F(ApplicationRunTest, AMissingHeartbeatEndsTheLoop) {
    m_hub->Hub().SetHeartbeatPaused(true);
    TestApplication application;
    application.SetHeartbeatTimeoutMs(100);
    FakeMule mule;
    application.toStart.push_back(&mule);
    EXPECT_EQ(application.Run(), kExitStatusRan);
    EXPECT_EQ(CountLogged("Failed to observe heartbeat from Halvex, exiting", kLogError), 1);
    EXPECT_TRUE(application.IsCleanShutdown());
}

// Class of fault: a time-out that overflowed (10^13 ms, as nanoseconds,
// wrapped to a negative time and lost the hub at once). Every time-out from
// the shortest the tests use to the largest integer: heartbeats keep the
// loop running, several time-outs (or the test's wait) long. The shortest is
// ten heartbeats, scaled as the tests' waits are: on a busy machine the hub's
// heartbeats come late.
TEST_F(ApplicationRunTest, HeartbeatsKeepTheLoopRunning) {
    for (const int64_t timeoutMs :
         {qv::test::ScaledWaitMs(500), int64_t{10000000000000}, INT64_MAX / 1000000 + 1, INT64_MAX}) {
        SCOPED_TRACE(timeoutMs);
        TestApplication application;
        application.SetHeartbeatTimeoutMs(timeoutMs);
        FakeMule mule;
        application.toStart.push_back(&mule);
        // Several time-outs long: the hub publishes a heartbeat every 50 ms.
        constexpr uint64_t kHeartbeats = 30;
        bool ranThrough = false;
        std::thread stopper([this, &application, &ranThrough] {
            // A loop that lost the hub at once may have ended already.
            if (!qv::test::WaitUntil([&] { return application.IsRunning(); })) {
                return;
            }
            const uint64_t first = m_hub->Hub().GetHeartbeatCount();
            ranThrough = qv::test::WaitUntil([&] { return m_hub->Hub().GetHeartbeatCount() >= first + kHeartbeats; }) &&
                         application.IsRunning();
            application.RequestStop();
        });
        EXPECT_EQ(application.Run(), kExitStatusRan);
        stopper.join();
        EXPECT_TRUE(ranThrough);
        EXPECT_EQ(CountLogged("Failed to observe heartbeat from Halvex, exiting"), 0);
    }
}

// A time-out in milliseconds as the watch counts it: past what nanoseconds
// hold it is the longest one, below 0 none.
TEST(HeartbeatTimeout, MillisecondsSaturateAsNanoseconds) {
    constexpr int64_t kLongest = INT64_MAX / 1000000 * 1000000;
    const std::pair<int64_t, int64_t> cases[] = {
        {0, 0},
        {1, 1000000},
        {10000, 10000000000},
        {INT64_MAX / 1000000, kLongest},
        {INT64_MAX / 1000000 + 1, kLongest},
        {10000000000000, kLongest},
        {INT64_MAX, kLongest},
        {-1, 0},
        {INT64_MIN, 0},
    };
    for (const auto& [ms, ns] : cases) {
        TestApplication application;
        application.SetHeartbeatTimeoutMs(ms);
        EXPECT_EQ(application.GetHeartbeatTimeoutNs(), ns) << ms;
    }
}

}  // namespace
}  // namespace qv::sd
