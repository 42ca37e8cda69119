// The device runner against a hub in this process: the start handshake, the
// task queue and its per-pass budget, stopping, quitting devices and the
// observer-data cache.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "channels.pb.h"

#include <hubstandin/hubfixture.h>
#include <channels/channelobserver.h>
#include <channels/protomessagedatatemplate.h>
#include <sparsedevicehelpers/sparsedevicemule.h>
#include <utilstestsupport/testwaits.h>

namespace qv::sd {
namespace {

using standin::test::InProcessHub;
using standin::test::UniqueName;

// Counts its updates; the count is read by the test thread.
class CountingDevice : public SparseDevice {
public:
    CountingDevice() : SparseDevice(SparseDeviceType::Generic) {}
    bool Update() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_updates;
        }
        m_updated.notify_all();
        return SparseDevice::Update();
    }
    bool OnUpdate() override {
        ++m_passes;
        return SparseDevice::OnUpdate();
    }
    int64_t Updates() const { return m_updates.load(); }
    // Passes that reached OnUpdate.
    int64_t Passes() const { return m_passes.load(); }
    // Returns once count updates have begun.
    void WaitForUpdates(int64_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_updated.wait(lock, [this, count] { return m_updates.load() >= count; });
    }

private:
    std::atomic<int64_t> m_updates{0};
    std::atomic<int64_t> m_passes{0};
    std::mutex m_mutex;
    std::condition_variable m_updated;
};

class FailingDevice : public SparseDevice {
public:
    FailingDevice() : SparseDevice(SparseDeviceType::Generic) {}
    bool Init(const ManifestProcessor::ManifestData&, SparseDeviceApplication*) override { return false; }
};

// Posts work to its own runner from Init, then holds Init until the test
// lets it go, so that the test acts while the runner builds the device.
class SlowStartDevice : public SparseDevice {
public:
    struct Gate {
        std::promise<void> entered;
        std::promise<void> release;
        std::future<bool> selfPosted;
        std::thread::id runner;
    };

    SlowStartDevice(SparseDeviceMule<SlowStartDevice>* mule, Gate* gate, bool builds)
        : SparseDevice(SparseDeviceType::Generic), m_mule(mule), m_gate(gate), m_builds(builds) {}

    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override {
        m_gate->runner = std::this_thread::get_id();
        m_gate->selfPosted =
            m_mule->Async([runner = m_gate->runner] { return std::this_thread::get_id() == runner; });
        m_gate->entered.set_value();
        m_gate->release.get_future().wait();
        return m_builds && SparseDevice::Init(data, application);
    }

private:
    SparseDeviceMule<SlowStartDevice>* m_mule;
    Gate* m_gate;
    bool m_builds;
};

// CPU time of the whole process, in milliseconds.
int64_t ProcessCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

class SparseDeviceMuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(standin::test::UsePrivateHome().empty());
        ASSERT_TRUE(m_hub.Start());
        m_hub.ExportAddress();
    }

    ManifestProcessor::ManifestData Entry(const std::string& extraJson = "") {
        const std::string name = UniqueName("muledevice");
        ManifestProcessor processor;
        EXPECT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "SparseDevice", "DeviceType": "Generic",
            "UpdateHertz": 100, "DeviceName": ")" + name + "\"" + extraJson + "}"));
        return processor.GetData();
    }

    InProcessHub m_hub;
};

TEST_F(SparseDeviceMuleTest, TasksRunOnTheRunnerThreadAndAllRunBeforeStopReturns) {
    SparseDeviceMule<CountingDevice> mule;
    ASSERT_TRUE(mule.StartDevice(Entry(), nullptr));
    ASSERT_TRUE(mule.IsRunning());
    ASSERT_NE(mule.GetDeviceInfo(), nullptr);

    std::thread::id runner;
    EXPECT_TRUE(mule.Async([&runner] {
                        runner = std::this_thread::get_id();
                        return true;
                    }).get());
    EXPECT_NE(runner, std::this_thread::get_id());

    // Queued in bulk, then stopped: every task runs once, on the runner
    // thread, before StopDevice returns.
    std::atomic<int> ran{0};
    std::vector<std::future<bool>> futures;
    for (int i = 0; i < 20; ++i) {
        futures.push_back(mule.Async([&ran, runner] {
            ++ran;
            return std::this_thread::get_id() == runner;
        }));
    }
    mule.StopDevice();
    EXPECT_EQ(ran.load(), 20);
    for (std::future<bool>& future : futures) {
        ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        EXPECT_TRUE(future.get());
    }
    EXPECT_FALSE(mule.IsRunning());
    EXPECT_EQ(mule.GetDeviceInfo(), nullptr);
    EXPECT_TRUE(mule.GetSparseDevice().expired());
}

TEST_F(SparseDeviceMuleTest, AsyncWithoutARunningDeviceRunsAtOnce) {
    SparseDeviceMule<CountingDevice> mule;
    std::thread::id where;
    auto work = [&where] {
        where = std::this_thread::get_id();
        return true;
    };
    std::future<bool> before = mule.Async(work);
    ASSERT_EQ(before.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(where, std::this_thread::get_id());

    ASSERT_TRUE(mule.StartDevice(Entry(), nullptr));
    mule.StopDevice();
    where = {};
    std::future<bool> after = mule.Async(work);
    ASSERT_EQ(after.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_TRUE(after.get());
    EXPECT_EQ(where, std::this_thread::get_id());
}

TEST_F(SparseDeviceMuleTest, AFailedBuildReturnsFalse) {
    SparseDeviceMule<FailingDevice> mule;
    EXPECT_FALSE(mule.StartDevice(Entry(), nullptr));
    EXPECT_FALSE(mule.IsRunning());
    EXPECT_FALSE(mule.IsDeviceQuitting());
    mule.StopDevice();
    mule.StopDevice();
}

// The build holds no lock of the runner's: work posted while it runs, from
// another thread or from the device's own Init, is queued (not run, not
// blocked) and runs on the runner thread once the build ends, whether the
// device then runs or its build failed.
TEST_F(SparseDeviceMuleTest, WorkPostedDuringAStartIsQueuedAndRuns) {
    for (const bool builds : {true, false}) {
        SCOPED_TRACE(builds ? "the build succeeds" : "the build fails");
        SparseDeviceMule<SlowStartDevice> mule;
        SlowStartDevice::Gate gate;
        std::future<void> enteredInit = gate.entered.get_future();
        const ManifestProcessor::ManifestData entry = Entry();
        std::future<bool> started =
            std::async(std::launch::async, [&] { return mule.StartDevice(entry, nullptr, &mule, &gate, builds); });
        const auto bound = std::chrono::milliseconds(qv::test::ScaledWaitMs(10000));
        const bool entered = enteredInit.wait_for(bound) == std::future_status::ready;
        // A start that never reaches Init ends by itself; one held there
        // ends once let go, before the start's future waits for it.
        if (!entered) {
            gate.release.set_value();
        }
        ASSERT_TRUE(entered) << "the start never reached the device's Init";
        EXPECT_FALSE(mule.IsRunning());

        std::future<bool> posted = mule.Async([&gate] { return std::this_thread::get_id() == gate.runner; });
        EXPECT_EQ(posted.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "runs on the runner";
        EXPECT_EQ(gate.selfPosted.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

        gate.release.set_value();
        EXPECT_EQ(started.get(), builds);
        if (!builds) {
            // A failed start has ended its thread and run what was queued.
            ASSERT_EQ(posted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            ASSERT_EQ(gate.selfPosted.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        }
        EXPECT_TRUE(posted.get());
        EXPECT_TRUE(gate.selfPosted.get());
        EXPECT_EQ(mule.IsRunning(), builds);
        mule.StopDevice();
    }
}

TEST_F(SparseDeviceMuleTest, StartingAgainReplacesTheDevice) {
    SparseDeviceMule<CountingDevice> mule;
    ASSERT_TRUE(mule.StartDevice(Entry(), nullptr));
    std::weak_ptr<CountingDevice> first = mule.GetDevice();
    ASSERT_TRUE(mule.StartDevice(Entry(), nullptr));
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(mule.GetDevice().expired());
}

// Tasks beyond the per-pass budget wait for later passes, with updates in
// between.
TEST_F(SparseDeviceMuleTest, QueuedWorkIsSpreadOverPasses) {
    SparseDeviceMule<CountingDevice> mule;
    ASSERT_TRUE(mule.StartDevice(Entry(), nullptr));
    std::shared_ptr<CountingDevice> device = mule.GetDevice().lock();
    ASSERT_NE(device, nullptr);
    constexpr int kTasks = 40;
    std::vector<int64_t> updatesSeen(kTasks);
    std::vector<std::future<bool>> futures;
    for (int i = 0; i < kTasks; ++i) {
        futures.push_back(mule.Async([&updatesSeen, &device, i] {
            updatesSeen[i] = device->Updates();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return true;
        }));
    }
    for (std::future<bool>& future : futures) {
        EXPECT_TRUE(future.get());
    }
    // Equal priorities run in no set order: compare the extremes.
    const auto [fewest, most] = std::minmax_element(updatesSeen.begin(), updatesSeen.end());
    EXPECT_GT(*most, *fewest) << ::testing::PrintToString(updatesSeen);
}

// Work queued while a pass waits for its turn (a long wait at 1 Hz) runs in
// that wait, before the pass, not at the end of it or of the one after it: a
// frame handed to the device thread would otherwise wait up to two periods.
TEST_F(SparseDeviceMuleTest, WorkQueuedDuringTheRateWaitRunsInThatWait) {
    SparseDeviceMule<CountingDevice> mule;
    ManifestProcessor::ManifestData entry = Entry();
    entry.updateHertz = 1.0f;
    ASSERT_TRUE(mule.StartDevice(entry, nullptr));
    std::shared_ptr<CountingDevice> device = mule.GetDevice().lock();
    ASSERT_NE(device, nullptr);
    // The first pass is due at once; the second one then waits about a
    // second for its turn. Entering it is the event waited for.
    device->WaitForUpdates(2);
    const int64_t queuedIn = device->Updates();
    const int64_t passesBefore = device->Passes();
    std::promise<std::pair<int64_t, int64_t>> seen;
    std::future<std::pair<int64_t, int64_t>> seenFuture = seen.get_future();
    mule.Async([&seen, &device] {
        seen.set_value({device->Updates(), device->Passes()});
        return true;
    });
    const std::pair<int64_t, int64_t> counts = seenFuture.get();
    EXPECT_EQ(counts.first, queuedIn);
    EXPECT_EQ(counts.second, passesBefore) << "ran after the pass";
    // A task queued by a task runs in the same wait too.
    std::promise<int64_t> chained;
    std::future<int64_t> chainedFuture = chained.get_future();
    mule.Async([&mule, &chained, &device] {
        mule.Async([&chained, &device] {
            chained.set_value(device->Passes());
            return true;
        });
        return true;
    });
    EXPECT_EQ(chainedFuture.get(), passesBefore);
    // Work that asks for it waits for the pass.
    EXPECT_TRUE(mule.AsyncAfterPass([&device, passesBefore] { return device->Passes() > passesBefore; }).get());
    mule.StopDevice();
}

// A device asked to quit is no longer updated; its runner keeps running
// tasks, without spinning, until it is stopped.
TEST_F(SparseDeviceMuleTest, AQuittingDeviceIsNotUpdatedAndDoesNotSpin) {
    SparseDeviceMule<CountingDevice> mule;
    ASSERT_TRUE(mule.StartDevice(Entry(), nullptr));
    std::shared_ptr<CountingDevice> device = mule.GetDevice().lock();
    device->RequestQuit(false);
    // The pass that may have been running settles first.
    EXPECT_TRUE(mule.Async([] { return true; }).get());
    EXPECT_TRUE(mule.IsDeviceQuitting());
    EXPECT_TRUE(mule.IsRunning());
    const int64_t updates = device->Updates();
    const int64_t cpuBefore = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(ProcessCpuMs() - cpuBefore, 150);
    EXPECT_EQ(device->Updates(), updates);
    EXPECT_TRUE(mule.Async([] { return true; }).get());
    device.reset();
    mule.StopDevice();
    EXPECT_FALSE(mule.IsRunning());
}

TEST_F(SparseDeviceMuleTest, LatestObserverDataAndChannelNamesFromSettings) {
    SparseDeviceMule<CountingDevice> mule;
    const std::string channel = UniqueName("observed");
    ASSERT_TRUE(mule.StartDevice(
        Entry(R"(, "ObserverChannels": [")" + channel + R"("],
            "CustomChannels": [{"ChannelName": ")" + channel + R"(", "ChannelType": "Integer"}],
            "ConfigurationSettings": {"Input": ")" + channel + R"(", "Count": 3})"),
        nullptr));
    EXPECT_EQ(mule.GetChannelNameFromProperty("Input"), channel);
    EXPECT_EQ(mule.GetChannelNameFromProperty("Count"), "");

    bool isNew = true;
    EXPECT_EQ(mule.GetLatestObserverData("absent", &isNew), nullptr);
    EXPECT_TRUE(isNew);
    EXPECT_EQ(mule.GetLatestObserverDataFromProperty("Input", &isNew), nullptr);
    EXPECT_FALSE(isNew);

    std::shared_ptr<SparseDevice> device = mule.GetSparseDevice().lock();
    ChannelObserver* observer = device->GetObserverChannel(channel);
    ASSERT_NE(observer, nullptr);
    std::vector<std::shared_ptr<IData>> samples;
    for (int value = 1; value <= 3; ++value) {
        ch::IntegerChannelDataEvent event;
        event.set_value(value);
        samples.push_back(std::make_shared<ProtoMessageDataTemplate<ch::IntegerChannelDataEvent>>(event));
        observer->PushData(samples.back());
    }
    EXPECT_EQ(mule.GetLatestObserverData(channel, &isNew), samples.back());
    EXPECT_TRUE(isNew);
    EXPECT_EQ(observer->GetQueueSize(), 0u);
    EXPECT_EQ(mule.GetLatestObserverData(channel, &isNew), samples.back());
    EXPECT_FALSE(isNew);
}

}  // namespace
}  // namespace qv::sd
