// What the device kinds' tests share: a fixture with an in-process stand-in
// hub, a runner that owns one device of a kind on its own thread, a request
// client of a device's pipe and a watcher of a channel's samples.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <sparsedevice/manifestprocessor.h>
#include <sparsedevicehelpers/sparsedevicemule.h>

#include "hubtestsupport.h"

namespace google::protobuf {
class MessageLite;
}

namespace qv::sd::test {

// Polls condition every few milliseconds for up to timeoutMs.
inline bool WaitFor(const std::function<bool()>& condition, int64_t timeoutMs = 10000) {
    return WaitUntil(condition, timeoutMs);
}

// A private home, an in-process hub whose address the devices of this
// process use, a client of the hub, and the test's log records.
class KindTest : public HubTest {
protected:
    // The first device entry of a manifest given as JSON text; fails the test
    // when it does not parse.
    static ManifestProcessor::ManifestData ParseManifest(const std::string& json);
    // The first device entry of a manifest file of the project's data
    // directory (data/<fileName>), with the device renamed to deviceName.
    static ManifestProcessor::ManifestData LoadDataManifest(const std::string& fileName,
                                                            const std::string& deviceName);

    // The device events of type eventTypeName that devices sent to the hub
    // so far (qv.hvx.SendSparseDeviceEvent), in order.
    std::vector<hvx::SendSparseDeviceEvent> SentDeviceEvents(const std::string& eventTypeName) const;
};

// One device of kind T on its runner's thread.
template <typename T>
class KindRunner {
public:
    ~KindRunner() { m_mule.StopDevice(); }

    template <typename... Args>
    bool Start(const ManifestProcessor::ManifestData& data, Args&&... args) {
        return m_mule.StartDevice(data, nullptr, std::forward<Args>(args)...);
    }
    void Stop() { m_mule.StopDevice(); }

    // Runs function(device) on the device's thread after its next update
    // pass and returns the result; so a call also waits for one whole pass.
    template <typename F>
    auto Run(F function) -> std::invoke_result_t<F, T&> {
        using Result = std::invoke_result_t<F, T&>;
        std::shared_ptr<T> device = m_mule.GetDevice().lock();
        EXPECT_TRUE(device) << "the device does not run";
        auto task = std::make_shared<std::packaged_task<Result()>>([device, function] { return function(*device); });
        std::future<Result> result = task->get_future();
        m_mule.AsyncAfterPass([task] {
            (*task)();
            return true;
        });
        return result.get();
    }
    // Waits until the device has run passes whole update passes.
    void WaitPasses(int passes = 1) {
        for (int i = 0; i < passes; ++i) {
            Run([](T&) { return true; });
        }
    }

    std::shared_ptr<T> Device() const { return m_mule.GetDevice().lock(); }
    SparseDeviceMule<T>& Mule() { return m_mule; }

private:
    SparseDeviceMule<T> m_mule;
};

// A request/reply client to a device's pipe, found through the hub; for the
// test's thread.
class KindClient : public PipeClient {
public:
    KindClient(standin::test::HubClient& hub, const std::string& deviceName)
        : PipeClient(hub, deviceName, "kindclient") {}

    // Sends request and decodes its answer into reply; false (with the
    // answer's type and error added to the failure) when the answer is of
    // another type.
    ::testing::AssertionResult Call(const google::protobuf::MessageLite& request,
                                    google::protobuf::MessageLite& reply);
    // The answer of request when it is a qv.hvx.Error: its text; otherwise
    // "" and the answer's type goes to lastType.
    std::string ErrorOf(const google::protobuf::MessageLite& request, std::string* lastType = nullptr);
};

// Counts and decodes the samples of one channel as the hub relays them.
class ChannelWatcher {
public:
    // Listens for events of eventTypeName on the hub's broadcast address;
    // only those of channelName count.
    ChannelWatcher(standin::test::HubClient& client, const standin::HubAddresses& addresses,
                   const std::string& eventTypeName, const std::string& channelName);

    bool IsValid() const { return m_listener != nullptr; }
    // The next sample of the channel; false when none came within timeoutMs.
    bool Next(google::protobuf::MessageLite& sample, int64_t timeoutMs = 5000);
    // How many samples of the channel arrive within windowMs.
    int Count(int64_t windowMs);

private:
    standin::test::HubClient& m_client;
    AMessagePipeEventListener* m_listener = nullptr;
    std::string m_channelName;
};

}  // namespace qv::sd::test
