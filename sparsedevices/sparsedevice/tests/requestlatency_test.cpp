// Requests to a running device are answered as they arrive, between passes,
// on the device's thread, while the passes keep their rate.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "sparsedevicerequests.pb.h"

#include "devicetestsupport.h"

namespace qv::sd::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class RequestLatency : public DeviceTest {};

TEST_F(RequestLatency, SlowDeviceAnswersWithinItsPassPeriod) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("slow")));
    std::shared_ptr<TestDevice> device = runner.Device().lock();
    ASSERT_TRUE(device);
    DeviceClient client(*m_client, "slow");
    ASSERT_TRUE(client.IsValid());

    // From the next pass on the device waits a second between passes.
    const int passesBeforeRate = device->updates.load();
    SetDeviceMaximumUpdateRate rate;
    rate.set_maximum_update_rate(1.0f);
    DeviceClient::Answer answer;
    ASSERT_TRUE(client.Call(rate, answer));
    ASSERT_EQ(answer.typeName, "qv.sd.SetDeviceMaximumUpdateRate.Reply");
    ASSERT_TRUE(WaitUntil([&] { return device->updates.load() > passesBeforeRate; }));

    // A device that held each request for its next pass would make a pass
    // (a second) per answer; answered as they arrive, the five calls see at
    // most the one pass that fell due meanwhile, and answering makes none.
    const int passesBefore = device->updates.load();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        GetDeviceMaximumUpdateRate_Reply reply;
        ASSERT_TRUE(client.Call(GetDeviceMaximumUpdateRate(), answer, &reply));
        EXPECT_FLOAT_EQ(reply.maximum_update_rate(), 1.0f);
    }
    EXPECT_LE(device->updates.load() - passesBefore, 1);
}

TEST_F(RequestLatency, RequestsDuringALongPassAreAnsweredAfterIt) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("busy")));
    std::shared_ptr<TestDevice> device = runner.Device().lock();
    ASSERT_TRUE(device);
    constexpr int kClients = 4;
    std::vector<std::unique_ptr<DeviceClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<DeviceClient>(*m_client, "busy"));
        ASSERT_TRUE(clients.back()->IsValid());
    }

    device->slowPassMs = 300;
    ASSERT_TRUE(WaitUntil([&] { return device->slowPassStarted.load(); }));
    struct Result {
        bool called = false;
        DeviceClient::Answer answer;
        float rate = 0.0f;
        int64_t answeredNs = 0;
    };
    std::vector<Result> results(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            GetDeviceMaximumUpdateRate_Reply reply;
            results[i].called = clients[i]->Call(GetDeviceMaximumUpdateRate(), results[i].answer, &reply);
            results[i].answeredNs = NowNs();
            results[i].rate = reply.maximum_update_rate();
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(device->requestDuringSlowPass.load());
    const int64_t passEndNs = device->slowPassEndNs.load();
    ASSERT_GT(passEndNs, 0);
    for (int i = 0; i < kClients; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(results[i].called);
        EXPECT_EQ(results[i].answer.typeName, "qv.sd.GetDeviceMaximumUpdateRate.Reply");
        EXPECT_FLOAT_EQ(results[i].rate, 1001.0f);
        EXPECT_GE(results[i].answeredNs, passEndNs);
    }

    // One client's requests keep their order and each gets its own answer.
    for (float hertz : {20.0f, 40.0f, 60.0f}) {
        SetDeviceMaximumUpdateRate set;
        set.set_maximum_update_rate(hertz);
        DeviceClient::Answer answer;
        ASSERT_TRUE(clients[0]->Call(set, answer));
        GetDeviceMaximumUpdateRate_Reply reply;
        ASSERT_TRUE(clients[0]->Call(GetDeviceMaximumUpdateRate(), answer, &reply));
        EXPECT_FLOAT_EQ(reply.maximum_update_rate(), hertz);
    }
}

// A hub that stops answering (frozen, or gone until the heartbeat watch
// notices) holds the device's exchange with it; the device's own clients are
// answered meanwhile, and the exchange itself still completes once the hub
// is back.
TEST_F(RequestLatency, ADeviceWaitingForAFrozenHubAnswersItsOwnClients) {
    DeviceRunner runner;
    ASSERT_TRUE(runner.Start(MakeManifest("patient")));
    std::shared_ptr<TestDevice> device = runner.Device().lock();
    ASSERT_TRUE(device);
    DeviceClient client(*m_client, "patient");
    ASSERT_TRUE(client.IsValid());
    // Longer than a client waits for its answer.
    runner.Run([](TestDevice& owner) { owner.SetHubTimeouts({20000, 200}); });

    ASSERT_TRUE(m_hub->Hub().SetFrozen(true));
    // A failed assertion still thaws the hub, so that the device can leave.
    struct Thaw {
        standin::StandInHub& hub;
        ~Thaw() { hub.SetFrozen(false); }
    } thaw{m_hub->Hub()};
    device->hubExchangePass = true;
    ASSERT_TRUE(WaitUntil([&] { return device->hubExchangeStarted.load(); }));
    for (float hertz : {20.0f, 40.0f}) {
        SCOPED_TRACE(hertz);
        SetDeviceMaximumUpdateRate set;
        set.set_maximum_update_rate(hertz);
        DeviceClient::Answer answer;
        ASSERT_TRUE(client.Call(set, answer));
        GetDeviceMaximumUpdateRate_Reply reply;
        ASSERT_TRUE(client.Call(GetDeviceMaximumUpdateRate(), answer, &reply));
        EXPECT_FLOAT_EQ(reply.maximum_update_rate(), hertz);
    }
    EXPECT_FALSE(device->hubExchangeEnded.load());

    m_hub->Hub().SetFrozen(false);
    ASSERT_TRUE(WaitUntil([&] { return device->hubExchangeEnded.load(); }));
    EXPECT_EQ(RecordedTypes({"qv.hvx.SendSparseDeviceEvent"}).size(), 1u);
}

}  // namespace
}  // namespace qv::sd::test
