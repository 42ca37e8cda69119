// What the device tests share: a small device kind with its command
// handlers, a runner that owns a device on a thread of its own, an
// application object, a request client for a device's pipe, and a fixture
// with an in-process stand-in hub.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <sparsedevice/sparsedevice.h>
#include <sparsedevice/sparsedeviceapplication.h>

#include "hubtestsupport.h"

namespace qv::sd::test {

// Replaces the generic handler: answers GetDeviceMaximumUpdateRate with the
// rate 1, so that a test sees which handler answered.
class TestGenericHandler : public ASparseDeviceCommandHandler {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;
    bool OnGetDeviceMaximumUpdateRate(AMessage* request);
};

// The kind's handler (index 1).
class TestKindHandler : public ASparseDeviceCommandHandler {
public:
    bool RegisterHandlers(CommandIndex& commandIndex) override;
    // Replies with the device's rate.
    bool OnGetDeviceMaximumUpdateRate(AMessage* request);
    // Sets the device's rate and replies.
    bool OnSetDeviceMaximumUpdateRate(AMessage* request);
    // Replies, then asks the device to quit.
    bool OnQuitDevice(AMessage* request);
    // Sends no reply and fails.
    bool OnRequestStats(AMessage* request);
    // The standard not-implemented answer.
    bool OnResetDeviceConfiguration(AMessage* request);
};

// A device kind with the handlers above; counts its hooks.
class TestDevice : public SparseDevice {
public:
    TestDevice();

    std::atomic<int> postInits{0};
    std::atomic<int> updates{0};
    std::mutex mutex;
    std::vector<std::string> unregisteredDevices;  // guarded by mutex
    // A slow pass: the next OnUpdate sleeps slowPassMs (then cleared), says
    // when it started and ended (steady clock), and whether a request was
    // received meanwhile.
    std::atomic<int> slowPassMs{0};
    std::atomic<bool> slowPassStarted{false};
    std::atomic<int64_t> slowPassEndNs{0};
    std::atomic<bool> requestDuringSlowPass{false};
    // The next OnUpdate sends a user message through the hub (then cleared)
    // and says when the exchange began and ended.
    std::atomic<bool> hubExchangePass{false};
    std::atomic<bool> hubExchangeStarted{false};
    std::atomic<bool> hubExchangeEnded{false};

    bool OnPostInit() override;
    bool OnUpdate() override;
    void OnDeviceUnregistered(const std::string& deviceName) override;
};

// An application object with a name, label and hub id of the test's choice.
class TestApplication : public SparseDeviceApplication {
public:
    TestApplication(const std::string& name, const std::string& label, uint32_t id);
    // The tests run their devices themselves.
    bool RunDevices() override { return true; }
};

// Owns one device on a thread of its own, as the application's runner does:
// builds it there (Init, FinishInitialization, Start), updates it until
// stopped (not while it is quitting), runs tasks that tests hand it between
// passes, and destroys it there.
class DeviceRunner {
public:
    ~DeviceRunner() { Stop(); }

    // False when the device did not start; the thread has ended then.
    bool Start(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application = nullptr);
    // Ends the loop, runs the remaining tasks, destroys the device and joins.
    void Stop();
    // Waits until the device has taken an event of the hub's (the hub
    // publishes a hello every pass): its subscription to the hub's events is
    // live then. A publisher takes a new subscriber only when it next looks
    // at its commands, so an event the hub publishes right after the
    // device's start may not reach the device; a test that makes the hub
    // publish one waits for this first. False when none came within the
    // test support's limit.
    bool WaitUntilHearingTheHub();

    // Runs function(device) on the device's thread and returns its result.
    template <typename F>
    auto Run(F function) -> std::invoke_result_t<F, TestDevice&> {
        using Result = std::invoke_result_t<F, TestDevice&>;
        auto task = std::make_shared<std::packaged_task<Result()>>([this, function] { return function(*m_device); });
        std::future<Result> result = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back([task] { (*task)(); });
        }
        return result.get();
    }

    std::weak_ptr<TestDevice> Device() const { return m_device; }
    // Device id and name, read on the device's thread.
    int32_t DeviceId() { return Run([](TestDevice& device) { return device.GetDeviceId(); }); }

private:
    void ThreadMain(ManifestProcessor::ManifestData data, SparseDeviceApplication* application,
                    std::promise<bool> started);
    void RunTasks();

    std::thread m_thread;
    std::shared_ptr<TestDevice> m_device;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_tasks;  // guarded by m_mutex
};

// A request/reply client to a device's pipe, for the test's thread.
class DeviceClient : public PipeClient {
public:
    // Looks the device's address up at the hub.
    DeviceClient(standin::test::HubClient& hub, const std::string& deviceName) : PipeClient(hub, deviceName, "probe") {}

    // Sends a request of any type name with the payload of message (which
    // may lack required fields) and decodes the answer into reply when given
    // and of the answer's type. False when nothing came back.
    bool Call(const std::string& typeName, const google::protobuf::MessageLite& payload, Answer& answer,
              google::protobuf::MessageLite* reply = nullptr) {
        return Send(typeName, payload, answer, reply);
    }
    bool Call(const google::protobuf::MessageLite& request, Answer& answer,
              google::protobuf::MessageLite* reply = nullptr) {
        return Send(request.GetTypeName(), request, answer, reply);
    }
};

// A device manifest entry: the test device kind at the highest rate, with
// an "Integer" custom channel "Count" and a text setting "Mode".
ManifestProcessor::ManifestData MakeManifest(const std::string& deviceName, const std::string& extraJson = "");

// An in-process hub for each test, its address exported for the devices of
// this process, and a client of the hub.
class DeviceTest : public HubTest {
protected:
    // The request types the hub received so far, in order, of the types in
    // filter (all when filter is empty).
    std::vector<std::string> RecordedTypes(const std::vector<std::string>& filter = {}) const;
    // The recorded requests of one type, decoded.
    template <typename Request>
    std::vector<Request> Recorded() const {
        std::vector<Request> found;
        for (const standin::RecordedRequest& request : m_hub->Hub().GetRecordedRequests()) {
            if (request.typeName == Request::default_instance().GetTypeName() && request.message) {
                found.push_back(static_cast<const Request&>(*request.message));
            }
        }
        return found;
    }
};

}  // namespace qv::sd::test
