// Views asked more than a server with graphics draws: floods of the device
// view's stereo switch and of the scene-view camera's reset from several
// clients, answered while the server draws the last mode asked; a device
// view sized past the frame channel's shared buffer, whose frames cannot be
// shared, said once however many frames it draws; and a hub lost while
// clients size the views, which ends the server in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dorvale.pb.h"
#include "dorvaleperipheral.pb.h"
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"

#include <hubstandin/hubfixture.h>
#include <utilstestsupport/testwaits.h>

#include "servermemory.h"
#include "serveroutput.h"
#include "serverprocess.h"
#include "viewclient.h"

// A namespace of its own: the program is built from one unit of several files.
namespace qv::test::viewrequests {
namespace {

using standin::test::HubClient;
using standin::test::HubProcess;
using views::ChannelReader;
using views::DeviceClient;
using views::Size;
using views::Text;

class ViewRequests : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("viewrequests");
        ASSERT_FALSE(m_workDirectory.empty());
        const std::string manifest = m_workDirectory + "manifest.json";
        ASSERT_TRUE(WriteServerManifest(manifest, RoomlessSettings()));
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, {"-m", manifest}));
        ASSERT_NO_FATAL_FAILURE(m_device.Open(m_hub.Entry().address, "viewrequests", m_server));
    }

    void TearDown() override {
        if (m_server.IsRunning()) {
            EXPECT_TRUE(m_server.SendLine("quit"));
            EXPECT_EQ(m_server.WaitForExit(views::kWaitMs), 1) << m_server.Output();
        }
    }

    std::string Quit() {
        EXPECT_TRUE(m_server.SendLine("quit"));
        EXPECT_EQ(m_server.WaitForExit(views::kWaitMs), 1) << m_server.Output();
        return m_server.Output();
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
    DeviceClient m_device;
};

// Clients switch the device view's stereo on and off, and reset the scene
// view, as fast as they are answered, while another client asks the device
// something else: every request is answered, within a wait stretched by the
// load; the server sends a mode event per mode it applied, not per request
// (modes asked faster than it draws give way to the last); the mode asked
// last is the one drawn, and the reset is made.
TEST_F(ViewRequests, FloodsOfStereoAndResetRequestsAreAnsweredAndTheLastIsApplied) {
    constexpr int kStereoClients = 3;
    constexpr int kResetClients = 1;
    constexpr int kRequestsEach = 8000;
    hvx::GetServerEventAddress where;
    hvx::GetServerEventAddress::Reply address;
    ASSERT_TRUE(m_device.Hub().Call(where, address));
    AMessagePipeEventListener* events =
        m_device.Hub().Listen(MessageAddress::FromString(address.address()), "qv.hvx.DeviceEvent");
    ASSERT_NE(events, nullptr);
    // The scene view away from its configured pose: the reset brings it back.
    sd::SetSceneViewCameraPosition away;
    away.mutable_position()->set_x(7.0f);
    away.mutable_position()->set_y(7.0f);
    away.mutable_position()->set_z(7.0f);
    ASSERT_TRUE((m_device.Send<sd::SetSceneViewCameraPosition, sd::SetSceneViewCameraPosition::Error>(away)));
    const int64_t idleBytes = StatusBytes(m_server.Id(), "VmRSS");

    std::atomic<bool> done{false};
    std::atomic<int> unanswered{0};
    std::atomic<int> probes{0};
    std::atomic<int64_t> slowestProbeMs{0};
    std::thread prober([&] {
        DeviceClient client;
        client.Open(m_hub.Entry().address, "prober", m_server);
        while (!done.load()) {
            sd::GetSceneViewCameraMode mode;
            bool answered = false;
            const auto start = std::chrono::steady_clock::now();
            client.Send(mode, nullptr, &answered);
            const int64_t tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - start)
                                       .count();
            int64_t slowest = slowestProbeMs.load();
            while (tookMs > slowest && !slowestProbeMs.compare_exchange_weak(slowest, tookMs)) {
            }
            unanswered.fetch_add(answered ? 0 : 1);
            probes.fetch_add(1);
        }
    });
    const auto floodStart = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kStereoClients + kResetClients; ++c) {
        clients.emplace_back([&, c] {
            DeviceClient client;
            client.Open(m_hub.Entry().address, "flood" + std::to_string(c), m_server);
            for (int i = 0; i < kRequestsEach; ++i) {
                bool answered = false;
                if (c < kStereoClients) {
                    sd::ConfigureDeviceViewCamera stereo;
                    stereo.set_stereo(i % 2 == 0);
                    client.Send(stereo, nullptr, &answered);
                } else {
                    sd::ResetSceneViewCamera reset;
                    client.Send(reset, nullptr, &answered);
                }
                unanswered.fetch_add(answered ? 0 : 1);
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    const int64_t floodMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - floodStart).count();
    done.store(true);
    prober.join();
    const int64_t floodBytes = StatusBytes(m_server.Id(), "VmRSS");
    EXPECT_EQ(unanswered.load(), 0);
    EXPECT_GT(probes.load(), 0);

    // The mode asked last, after the flood, is the last the server applies.
    sd::ConfigureDeviceViewCamera mono;
    mono.set_stereo(false);
    ASSERT_TRUE(m_device.Send(mono));
    int modeEvents = 0;
    bool lastStereo = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(views::kWaitMs));
    // Events until none came for a while after the mono one.
    for (;;) {
        HubClient::RawEvent event;
        const int64_t waitMs = lastStereo ? ScaledWaitMs(views::kWaitMs) : ScaledWaitMs(1000);
        if (std::chrono::steady_clock::now() > deadline || !m_device.Hub().NextEvent(events, event, waitMs)) {
            break;
        }
        hvx::DeviceEvent wrapped;
        sd::DeviceViewCameraModeChangedEvent changed;
        if (event.typeName != "qv.hvx.DeviceEvent" || !wrapped.ParseFromString(event.payload) ||
            wrapped.type_name() != changed.GetTypeName() || !changed.ParseFromString(wrapped.event_data())) {
            continue;
        }
        ++modeEvents;
        lastStereo = changed.stereo();
    }
    EXPECT_FALSE(lastStereo) << "the mode asked last was not applied last";
    const int requests = kStereoClients * kRequestsEach + 1;
    // Far fewer than asked: one a frame at most.
    EXPECT_LT(modeEvents, requests / 4);

    // The reset was made: the scene view left the pose set before.
    bool reset = false;
    for (int attempt = 0; attempt < 100 && !reset; ++attempt) {
        sd::GetSceneViewCameraPosition position;
        sd::GetSceneViewCameraPosition::Reply at;
        ASSERT_TRUE((m_device.Ask<sd::GetSceneViewCameraPosition, sd::GetSceneViewCameraPosition::Error>(position,
                                                                                                           at)));
        reset = at.position().x() != 7.0f || at.position().y() != 7.0f || at.position().z() != 7.0f;
        if (!reset) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ScaledWaitMs(20)));
        }
    }
    EXPECT_TRUE(reset) << "the scene view stayed where it was set";
    std::printf("[ figures  ] %d stereo and %d reset requests from %d clients in %lld ms, %d mode events, %d other "
                "requests answered meanwhile (slowest %lld ms); the server held %lld MiB before, %lld MiB after\n",
                kStereoClients * kRequestsEach, kResetClients * kRequestsEach, kStereoClients + kResetClients,
                static_cast<long long>(floodMs), modeEvents, probes.load(),
                static_cast<long long>(slowestProbeMs.load()), static_cast<long long>(idleBytes / kMiB),
                static_cast<long long>(floodBytes / kMiB));
    Quit();
}

// A device view whose frame is larger than the frame channel's shared buffer
// (37.5 MiB: 9.8 million pixels) though within what the views may hold: the
// frames it draws are not shared, and that is said once per size, not once a
// frame; a size that fits is shared again.
TEST_F(ViewRequests, AViewPastTheFrameBufferIsSaidOncePerSize) {
    ChannelReader reader;
    ASSERT_NO_FATAL_FAILURE(reader.Open(m_device.Hub(), "Device View", m_server));
    // Each pass draws the device view, then the scene view: scene-view
    // frames count the passes.
    ChannelReader passes;
    ASSERT_NO_FATAL_FAILURE(passes.Open(m_device.Hub(), "Scene View", m_server));
    const auto drawFrames = [&](int count) {
        Size scene;
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(passes.Next(m_device.Hub(), scene)) << m_server.Output();
        }
    };
    // 4 bytes a pixel: 40,960,000 and 42,250,000 bytes, past 39,321,600.
    const std::vector<Size> past = {{3200, 3200}, {3250, 3250}};
    for (const Size& size : past) {
        ASSERT_TRUE(m_device.Resize(true, size)) << Text(size);
        // The first pass after the request may be drawn before it; the
        // others draw the view at the size.
        ASSERT_NO_FATAL_FAILURE(drawFrames(4));
    }
    // The first again: said already.
    ASSERT_TRUE(m_device.Resize(true, past[0]));
    ASSERT_NO_FATAL_FAILURE(drawFrames(3));
    const Size fitting{640, 480};
    ASSERT_TRUE(m_device.Resize(true, fitting));
    Size frame;
    int inARow = 0;
    for (int i = 0; i < 60 && inARow < 2; ++i) {
        ASSERT_TRUE(reader.Next(m_device.Hub(), frame)) << m_server.Output();
        inARow = frame == fitting ? inARow + 1 : 0;
    }
    EXPECT_EQ(inARow, 2) << "the device view is shared at " << Text(frame);
    const std::string output = Quit();
    EXPECT_EQ(CountOf(output, "[Device View]: Unable to resize shared memory"), past.size()) << output;
    for (const Size& size : past) {
        const uint64_t bytes = uint64_t{size.width} * size.height * 4 + 8;
        EXPECT_EQ(CountOf(output, "a frame of " + std::to_string(bytes) +
                                    " bytes does not fit the channel's shared buffer of 39321600 bytes"),
                  1u)
            << Text(size);
    }
}

// A server whose hub falls silent while clients size both views, switch the
// device view's stereo and send contracts whose eye size changes with each,
// and frames are copied out: it shuts down with all of that under way (a
// busy machine delays heartbeats so), each time in order with the lost hub's
// status and its line, not a signal. Several times, the loss at another point
// of the requests each time.
TEST(ViewRequestsHubLoss, AHubLostAmidViewSizesAndContractsEndsTheServerInOrder) {
    constexpr int kRuns = 4;
    constexpr int kDevicesStarted = 1;
    const Size sizes[] = {{900, 700}, {0, 0}, {1200, 1000}, {17, 1}, {333, 999}, {2000, 1500}};
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string workDirectory = MakeWorkDirectory("viewhubloss");
        ASSERT_FALSE(workDirectory.empty());
        const std::string manifest = workDirectory + "manifest.json";
        ASSERT_TRUE(WriteServerManifest(manifest, RoomlessSettings()));
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(
            hub, server, workDirectory, {"-m", manifest},
            {"QV_HVX_HEARTBEAT_TIMEOUT_MS=" + std::to_string(ScaledWaitMs(1000))}));
        DeviceClient device;
        ASSERT_NO_FATAL_FAILURE(device.Open(hub.Entry().address, "hubloss", server));
        views::ContractFeeder contracts;
        ASSERT_NO_FATAL_FAILURE(contracts.Start(hub.Entry().address));
        contracts.SetEyeSizes({{600, 400}, {320, 240}, {800, 800}});
        ChannelReader reader;
        ASSERT_NO_FATAL_FAILURE(reader.Open(device.Hub(), "Device View", server));
        Size frame;
        ASSERT_TRUE(reader.Next(device.Hub(), frame));
        std::atomic<bool> stop{false};
        std::thread sizer([&] {
            DeviceClient client;
            client.Open(hub.Entry().address, "sizer", server);
            // Once the server is gone a request is not waited for long.
            client.SetAnswerWaitMs(2000);
            for (int i = 0; !stop.load(); ++i) {
                bool answered = false;
                const Size& size = sizes[i % std::size(sizes)];
                client.Resize(i % 3 != 2, size, nullptr, &answered);
                if (i % 5 == 0) {
                    sd::ConfigureDeviceViewCamera stereo;
                    stereo.set_stereo(i % 2 == 0);
                    client.Send(stereo, nullptr, &answered);
                }
                if (!answered) {
                    // The server is gone or going.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
        });
        // The loss at another point of the requests each run.
        std::this_thread::sleep_for(std::chrono::milliseconds(ScaledWaitMs(300 + 250 * run)));
        ASSERT_TRUE(hub.SendCommand("pause-heartbeat"));
        const int code = server.WaitForExit(ScaledWaitMs(views::kWaitMs));
        stop.store(true);
        sizer.join();
        contracts.Stop();
        const std::string output = server.Output();
        EXPECT_EQ(code, kDevicesStarted) << output;
        EXPECT_EQ(CountOf(output, "Failed to observe heartbeat from Halvex, exiting"), 1u) << output;
    }
}

}  // namespace
}  // namespace qv::test::viewrequests
