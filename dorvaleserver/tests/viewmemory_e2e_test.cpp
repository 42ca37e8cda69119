// What a server with graphics holds for its views, whatever its clients ask:
// graphics contracts and view sizes past "MaxViewMemoryBytes" from one
// client and from several, each followed by frames; the server's resident
// memory, its log and its answers meanwhile; and a replay of contracts and
// view sizes interleaved as fast as clients send them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "dorvale.pb.h"

#include <hubstandin/hubfixture.h>

#include "servermemory.h"
#include "serveroutput.h"
#include "serverprocess.h"
#include "viewclient.h"

// A namespace of its own: the program is built from one unit of several files.
namespace qv::test::viewmemory {
namespace {

using standin::test::HubProcess;
using views::ChannelReader;
using views::ContractFeeder;
using views::DeviceClient;
using views::kDeviceViewDefault;
using views::kSceneViewDefault;
using views::Size;
using views::Text;

// The tests' budget: both views at their own sizes (80 MiB) and room for a
// device view of about 2.3 million pixels beside the scene view's default.
constexpr int64_t kBudget = 160 * kMiB;
// What a view holds a pixel (ViewMemoryBudget): its target and the copies
// frame sharing keeps.
constexpr int64_t kBytesPerPixel = 64;
// What the server's resident memory may pass its idle size by besides the
// budget: the GL's own state for larger buffers, the frames' shared memory
// (37.5 MiB a view) once written, and the allocator's slack.
constexpr int64_t kMargin = 128 * kMiB;

int64_t BytesFor(const Size& size) {
    return static_cast<int64_t>(size.width) * size.height * kBytesPerPixel;
}

// One server with graphics and the tests' budget, a client of its device, and
// its memory: idle (after its first frames) and the peak since.
class ViewMemory : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("viewmemory");
        ASSERT_FALSE(m_workDirectory.empty());
        Json::Value settings = RoomlessSettings();
        settings["MaxViewMemoryBytes"] = static_cast<Json::Int64>(kBudget);
        const std::string manifest = m_workDirectory + "manifest.json";
        ASSERT_TRUE(WriteServerManifest(manifest, settings));
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, {"-m", manifest}));
        ASSERT_NO_FATAL_FAILURE(m_device.Open(m_hub.Entry().address, "viewmemory", m_server));
        sd::ConfigureDeviceViewCamera stereo;
        stereo.set_stereo(true);
        ASSERT_TRUE(m_device.Send(stereo));
        ASSERT_NO_FATAL_FAILURE(m_reader.Open(m_device.Hub(), "Device View", m_server));
        ASSERT_NO_FATAL_FAILURE(ExpectFrames({kDeviceViewDefault, kDeviceViewDefault}));
        m_idleBytes = StatusBytes(m_server.Id(), "VmRSS");
        m_peakKnown = ResetPeak(m_server.Id());
    }

    void TearDown() override {
        if (m_server.IsRunning()) {
            EXPECT_TRUE(m_server.SendLine("quit"));
            EXPECT_EQ(m_server.WaitForExit(views::kWaitMs), 1) << m_server.Output();
        }
    }

    // Device-view frames until two in a row are of size (each of another
    // size is one drawn before the change), among at most frames frames.
    void ExpectFrames(const Size& size, int frames = 60) {
        Size frame;
        int inARow = 0;
        for (int i = 0; i < frames && inARow < 2; ++i) {
            ASSERT_TRUE(m_reader.Next(m_device.Hub(), frame)) << m_server.Output();
            inARow = frame == size ? inARow + 1 : 0;
        }
        EXPECT_EQ(inARow, 2) << "the device view is not drawn at " << Text(size) << " but " << Text(frame);
    }

    // The peak resident size since SetUp is within the budget and the margin
    // of the idle one (said with what it is, beside the idle size).
    void ExpectPeakWithinBudget(const char* what) {
        const int64_t peak = StatusBytes(m_server.Id(), m_peakKnown ? "VmHWM" : "VmRSS");
        std::printf("[ figures  ] %s: the server with graphics held %lld MiB idle, %lld MiB at its peak; budget %lld MiB\n",
                    what, static_cast<long long>(m_idleBytes / kMiB), static_cast<long long>(peak / kMiB),
                    static_cast<long long>(kBudget / kMiB));
        if (kSanitizedBuild) {
            return;  // a sanitizer's quarantine and shadow memory are not the server's
        }
        EXPECT_GT(m_idleBytes, 0);
        EXPECT_LE(peak, m_idleBytes + kBudget + kMargin) << what;
    }

    // Quits the server and returns its output.
    std::string Quit() {
        EXPECT_TRUE(m_server.SendLine("quit"));
        EXPECT_EQ(m_server.WaitForExit(views::kWaitMs), 1) << m_server.Output();
        return m_server.Output();
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
    DeviceClient m_device;
    ChannelReader m_reader;
    int64_t m_idleBytes = 0;
    bool m_peakKnown = false;
};

// Eye sizes past the budget, as one client's contracts ask them, and then as
// several clients' contracts ask theirs at once, among sizes within it: the
// view is drawn at the last size kept, each refused size is logged once (its
// size and the budget named), however often contracts ask it, and the
// server's memory stays within the budget.
TEST_F(ViewMemory, ContractsPastTheBudgetAreRefusedOnceAndTheViewKeepsItsSize) {
    const Size within{1000, 1000};  // 2000 x 1000: 122 MiB, with the old target's 64 MiB past the budget at once
    const std::vector<Size> past = {{1400, 1000}, {2048, 2048}, {4096, 4096}, {8192, 8192}};
    ContractFeeder one;
    ASSERT_NO_FATAL_FAILURE(one.Start(m_hub.Entry().address));
    // One client: a size within, the sizes past it in turn, and another
    // within.
    one.SetEyeSize(within);
    ASSERT_NO_FATAL_FAILURE(ExpectFrames({2 * within.width, within.height}));
    one.SetEyeSizes(past);
    // Every size past the budget asked a few times; the view stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(ScaledWaitMs(1000)));
    ASSERT_NO_FATAL_FAILURE(ExpectFrames({2 * within.width, within.height}));
    const Size small{640, 480};
    one.SetEyeSize(small);
    ASSERT_NO_FATAL_FAILURE(ExpectFrames({2 * small.width, small.height}));

    // Several clients at once: each asks its own size past the budget while
    // one asks a size within it.
    std::vector<std::unique_ptr<ContractFeeder>> clients;
    for (const Size& size : past) {
        clients.push_back(std::make_unique<ContractFeeder>());
        ASSERT_NO_FATAL_FAILURE(clients.back()->Start(m_hub.Entry().address));
        clients.back()->SetEyeSize(size);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ScaledWaitMs(1000)));
    ASSERT_NO_FATAL_FAILURE(ExpectFrames({2 * small.width, small.height}));
    // Answers meanwhile.
    sd::GetSceneViewCameraMode mode;
    EXPECT_TRUE(m_device.Send(mode));
    for (const auto& client : clients) {
        client->Stop();
        EXPECT_EQ(client->Failures(), 0);
    }
    one.Stop();
    ExpectPeakWithinBudget("contracts past the budget");

    const std::string output = Quit();
    // Contracts that a busy machine held back past the fallback (the feeders
    // and the hub starved) let the view take its own size for a while, and
    // the refused sizes are forgotten with it: each gap, said once, may have
    // a size refused once more when the contracts come back.
    const size_t gaps = CountOf(output, "No graphics contract came for ");
    for (const Size& size : past) {
        SCOPED_TRACE(Text(size));
        const std::string asked = std::to_string(2 * size.width) + " x " + std::to_string(size.height);
        // Once while the first client asked it; while the contracts never
        // fell silent, the other clients' asking it logs nothing more.
        const size_t refusals =
            CountOf(output, "DeviceViewCamera cannot be drawn at " + asked + " of graphics contract ");
        EXPECT_GE(refusals, 1u) << output;
        EXPECT_LE(refusals, 1u + gaps) << output;
        EXPECT_EQ(CountOf(output, "it needs " + std::to_string(BytesFor({2 * size.width, size.height})) +
                                    " bytes, more than MaxViewMemoryBytes (" + std::to_string(kBudget) + ")"),
                  refusals);
    }
}

// View sizes past the budget from several clients at once, each client its
// own connection, beside sizes within it and a client that asks something
// else throughout: every request is answered, those past the budget at once
// with the size and the budget named; once the clients are done, a size
// within the budget of each view is drawn; the memory stays within the
// budget.
TEST_F(ViewMemory, ViewSizesPastTheBudgetFromSeveralClientsAreRefusedWhileTheServerAnswers) {
    constexpr int kClients = 3;
    constexpr int kRequestsEach = 150;
    const struct {
        bool deviceView;
        Size size;
    } asked[] = {
        {true, {16384, 16384}}, {false, {8000, 8000}}, {true, {1500, 1000}}, {false, {3000, 3000}},
        {true, {4000, 4000}},   {false, {700, 500}},   {true, {2000, 2000}}, {false, {0, 0}},
    };
    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::atomic<int> probes{0};
    // The prober asks the device something else all the while.
    std::thread prober([&] {
        DeviceClient client;
        client.Open(m_hub.Entry().address, "prober", m_server);
        while (!done.load()) {
            sd::GetSceneViewCameraMode mode;
            bool answered = false;
            client.Send(mode, nullptr, &answered);
            unanswered.fetch_add(answered ? 0 : 1);
            probes.fetch_add(1);
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> refusedPast{0};
    std::atomic<int> wrongAnswers{0};
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            DeviceClient client;
            client.Open(m_hub.Entry().address, "sizer" + std::to_string(c), m_server);
            for (int i = 0; i < kRequestsEach; ++i) {
                const auto& request = asked[(i + c) % std::size(asked)];
                std::string error;
                bool answered = false;
                const bool taken = client.Resize(request.deviceView, request.size, &error, &answered);
                if (!answered) {
                    unanswered.fetch_add(1);
                    continue;
                }
                const int64_t bytes = BytesFor(request.size);
                const int64_t others = BytesFor({kSceneViewDefault, kSceneViewDefault});
                if (bytes > kBudget - others) {
                    // Past the budget whatever the other view holds.
                    const bool named = error.find(Text(request.size)) != std::string::npos &&
                                       error.find("MaxViewMemoryBytes (" + std::to_string(kBudget) + ")") !=
                                           std::string::npos;
                    wrongAnswers.fetch_add(!taken && named ? 0 : 1);
                    refusedPast.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    done.store(true);
    prober.join();
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_EQ(wrongAnswers.load(), 0);
    EXPECT_GT(refusedPast.load(), 0);
    EXPECT_GT(probes.load(), 0);
    std::printf("[ figures  ] %d size requests from %d clients, %d past the budget, %d other requests answered "
                "meanwhile\n",
                kClients * kRequestsEach, kClients, refusedPast.load(), probes.load());

    // Sizes within the budget for each view, drawn.
    const Size device{800, 600};
    ASSERT_TRUE(m_device.Resize(true, device));
    ASSERT_TRUE(m_device.Resize(false, {400, 300}));
    ASSERT_NO_FATAL_FAILURE(ExpectFrames(device));
    ChannelReader scene;
    ASSERT_NO_FATAL_FAILURE(scene.Open(m_device.Hub(), "Scene View", m_server));
    Size frame;
    int inARow = 0;
    for (int i = 0; i < 60 && inARow < 2; ++i) {
        ASSERT_TRUE(scene.Next(m_device.Hub(), frame));
        inARow = frame == Size{400, 300} ? inARow + 1 : 0;
    }
    EXPECT_EQ(inARow, 2) << "the scene view is drawn at " << Text(frame);
    ExpectPeakWithinBudget("view sizes past the budget");
}

// A replay of what clients send a server with graphics, fast and
// interleaved: contracts whose eye size changes with every contract (two
// clients asking theirs), device-view and scene-view sizes (some past the
// budget, some back to the view's own size) asked without waiting for a
// frame, and the device view's stereo switched, while every frame of both
// views is copied out. The server stays up, its last sizes are drawn, and it
// quits cleanly. Run many times under load and under the sanitizers (the
// README says how), it is what found a frame copied from a texture that a
// resize had made anew.
TEST_F(ViewMemory, AReplayOfContractsAndViewSizesLeavesTheServerUp) {
    ContractFeeder contracts;
    ASSERT_NO_FATAL_FAILURE(contracts.Start(m_hub.Entry().address));
    contracts.SetEyeSizes({{600, 400}, {320, 240}});
    const struct {
        bool deviceView;
        Size size;
    } sizes[] = {
        {true, {900, 700}},   {false, {300, 200}}, {true, {0, 0}},      {false, {640, 640}},
        {true, {4096, 4096}}, {true, {17, 1}},     {false, {1, 1}},     {true, {1200, 1000}},
        {false, {0, 0}},      {true, {0, 0}},      {false, {901, 77}},  {true, {333, 999}},
    };
    constexpr int kRounds = 8;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& step : sizes) {
            m_device.Resize(step.deviceView, step.size);
            ASSERT_TRUE(m_server.IsRunning()) << m_server.Output();
        }
        sd::ConfigureDeviceViewCamera stereo;
        stereo.set_stereo(round % 2 == 0);
        ASSERT_TRUE(m_device.Send(stereo));
        Size frame;
        ASSERT_TRUE(m_reader.Next(m_device.Hub(), frame)) << m_server.Output();
    }
    contracts.Stop();
    EXPECT_EQ(contracts.Failures(), 0);
    sd::ConfigureDeviceViewCamera stereo;
    stereo.set_stereo(true);
    ASSERT_TRUE(m_device.Send(stereo));
    // The view's own size: the contract's end shows after 800 ms, stretched
    // by the machine's load up to six times, some 300 frames at the
    // server's rate.
    ASSERT_TRUE(m_device.Resize(true, {0, 0}));
    ASSERT_NO_FATAL_FAILURE(ExpectFrames({kDeviceViewDefault, kDeviceViewDefault}, 600));
    ExpectPeakWithinBudget("the replay");
    Quit();
}

}  // namespace
}  // namespace qv::test::viewmemory
