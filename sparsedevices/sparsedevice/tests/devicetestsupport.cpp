// The test device kind, its runner and the hub fixture of the device tests.
#include "devicetestsupport.h"

#include <algorithm>
#include <chrono>

#include "hvx.pb.h"
#include "sparsedevicerequests.pb.h"

#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>

namespace qv::sd::test {

// Builds the device kind that the tests drive and the runner that gives a device its own thread. A
// request's type name selects a handler index, and the function registered in that handler answers
// on its pipe. The runner's thread creates, updates and destroys the device, while the test's
// thread passes it closures through a locked queue and waits for their results. TestDevice's hooks
// report back through atomics and one locked list, so a test can watch a pass while it is still
// running.
bool TestGenericHandler::RegisterHandlers(CommandIndex& commandIndex) {
    RegisterCommand<GetDeviceMaximumUpdateRate>(commandIndex, kGenericCommandHandlerIndex,
                                                &TestGenericHandler::OnGetDeviceMaximumUpdateRate);
    return true;
}

bool TestGenericHandler::OnGetDeviceMaximumUpdateRate(AMessage* /*request*/) {
    GetDeviceMaximumUpdateRate_Reply reply;
    reply.set_maximum_update_rate(1.0f);
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool TestKindHandler::RegisterHandlers(CommandIndex& commandIndex) {
    // TestGenericHandler registers the same type, so both handlers claim one entry of the index;
    // the reply's rate tells which of them got the request.
    RegisterCommand<GetDeviceMaximumUpdateRate>(commandIndex, kDeviceKindCommandHandlerIndex,
                                                &TestKindHandler::OnGetDeviceMaximumUpdateRate);
    RegisterCommand<SetDeviceMaximumUpdateRate>(commandIndex, kDeviceKindCommandHandlerIndex,
                                                &TestKindHandler::OnSetDeviceMaximumUpdateRate);
    RegisterCommand<QuitDevice>(commandIndex, kDeviceKindCommandHandlerIndex, &TestKindHandler::OnQuitDevice);
    RegisterCommand<RequestStats>(commandIndex, kDeviceKindCommandHandlerIndex, &TestKindHandler::OnRequestStats);
    RegisterCommand<ResetDeviceConfiguration>(commandIndex, kDeviceKindCommandHandlerIndex,
                                              &TestKindHandler::OnResetDeviceConfiguration);
    // In the index only: the handler has no function for it.
    commandIndex[RefreshDevice::default_instance().GetTypeName()] = kDeviceKindCommandHandlerIndex;
    // Indexed to a handler the device does not have.
    commandIndex[StartRecording::default_instance().GetTypeName()] = 5;
    return true;
}

bool TestKindHandler::OnGetDeviceMaximumUpdateRate(AMessage* /*request*/) {
    GetDeviceMaximumUpdateRate_Reply reply;
    reply.set_maximum_update_rate(GetDevice()->GetUpdateHertz());
    return MessageUtils::Send(GetPipe(), reply, kWaitForeverMs);
}

bool TestKindHandler::OnSetDeviceMaximumUpdateRate(AMessage* request) {
    SetDeviceMaximumUpdateRate decoded;
    // A request that cannot be decoded leaves the rate as it was, and no reply is sent from here.
    if (!DecodeRequest(request, decoded)) {
        return false;
    }
    // The rate is set before the reply, so a client that has the answer can rely on the new rate.
    GetDevice()->SetUpdateHertz(decoded.maximum_update_rate());
    return MessageUtils::Send(GetPipe(), SetDeviceMaximumUpdateRate_Reply(), kWaitForeverMs);
}

bool TestKindHandler::OnQuitDevice(AMessage* /*request*/) {
    // The reply goes out before the quit request, while the device is still in normal operation.
    // If it cannot be sent, the device is not asked to quit.
    if (!MessageUtils::Send(GetPipe(), QuitDevice_Reply(), kWaitForeverMs)) {
        return false;
    }
    GetDevice()->RequestQuit(false);
    return true;
}

bool TestKindHandler::OnRequestStats(AMessage* /*request*/) { return false; }

bool TestKindHandler::OnResetDeviceConfiguration(AMessage* /*request*/) {
    return NotImplemented("OnResetDeviceConfiguration");
}

TestDevice::TestDevice() : SparseDevice(SparseDeviceType::Input) {
    // The slots must match the indexes that the handlers write into the command index, or requests
    // would be routed to the wrong handler.
    SetCommandHandler(kGenericCommandHandlerIndex, std::make_unique<TestGenericHandler>());
    SetCommandHandler(kDeviceKindCommandHandlerIndex, std::make_unique<TestKindHandler>());
}

bool TestDevice::OnPostInit() {
    ++postInits;
    return true;
}

bool TestDevice::OnUpdate() {
    ++updates;
    // The exchange reads and clears the flag in one step, so a single request from a test affects
    // a single pass.
    if (hubExchangePass.exchange(false)) {
        // Started without ended means that the update thread is inside the hub exchange, which a
        // test can observe from outside.
        hubExchangeStarted = true;
        SendUserMessage(UserMessageCategory_1, "exchange", 0, 0);
        hubExchangeEnded = true;
    }
    if (const int sleepMs = slowPassMs.exchange(0); sleepMs > 0) {
        // The count is taken before and after the sleep; a difference means that a request was
        // received while the update thread was asleep.
        const uint64_t requestsBefore = GetRequestCount();
        slowPassStarted = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        requestDuringSlowPass = GetRequestCount() != requestsBefore;
        // Nanoseconds of the steady clock, comparable with times that other threads of this
        // process take from the same clock.
        slowPassEndNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    }
    return true;
}

void TestDevice::OnDeviceUnregistered(const std::string& deviceName) {
    std::lock_guard lock(mutex);
    unregisteredDevices.push_back(deviceName);
}

TestApplication::TestApplication(const std::string& name, const std::string& label, uint32_t id) {
    m_manifestProcessor.GetApplicationData().name = name;
    m_manifestProcessor.GetApplicationData().label = label;
    m_applicationId = id;
}

bool DeviceRunner::Start(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    // The promise moves into the thread and the future blocks until start-up has succeeded or
    // failed. After a failure the thread is joined here, so a later Stop finds nothing to join.
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    m_thread = std::thread(&DeviceRunner::ThreadMain, this, data, application, std::move(started));
    if (result.get()) {
        return true;
    }
    m_thread.join();
    return false;
}

void DeviceRunner::Stop() {
    // The flag is not set back anywhere, so a runner cannot be started again after Stop.
    m_stop = true;
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void DeviceRunner::ThreadMain(ManifestProcessor::ManifestData data, SparseDeviceApplication* application,
                              std::promise<bool> started) {
    m_device = std::make_shared<TestDevice>();
    // Exchanges with an in-process hub answer at once; a lost one should not
    // hold a test for long.
    m_device->SetHubTimeouts({2000, 200});
    // The steps depend on each other in this order, and the first failure skips the rest.
    const bool ok = m_device->Init(data, application) && m_device->FinishInitialization() && m_device->Start();
    if (!ok) {
        // The device is destroyed before the result is given, so its teardown is over when Start
        // returns false.
        m_device.reset();
        started.set_value(false);
        return;
    }
    started.set_value(true);
    while (!m_stop) {
        if (!m_device->IsQuitting()) {
            m_device->Update();
        } else {
            // A quitting device is no longer updated, but the loop keeps serving tasks; the short
            // sleep keeps it from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        RunTasks();
    }
    // Serves tasks queued since the last pass while the device still exists. A task queued after
    // this is not run and its caller would wait forever, so Run must not be called once Stop has
    // begun.
    RunTasks();
    m_device.reset();
}

bool DeviceRunner::WaitUntilHearingTheHub() {
    return WaitUntil([this] { return Run([](TestDevice& device) { return device.GetHubEventCount() > 0; }); });
}

void DeviceRunner::RunTasks() {
    for (;;) {
        std::function<void()> task;
        {
            // The lock covers only taking the task, so the test's thread can queue more while one
            // runs.
            std::lock_guard lock(m_mutex);
            if (m_tasks.empty()) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop_front();
        }
        task();
    }
}

ManifestProcessor::ManifestData MakeManifest(const std::string& deviceName, const std::string& extraJson) {
    ManifestProcessor processor;
    // extraJson is appended after the last member, so it has to begin with a comma, as in: ,
    // "ProducerChannels": ["Count"].
    const std::string text = R"({"ManifestType": "SparseDevice", "DeviceName": ")" + deviceName +
                             R"(", "DeviceType": "Input", "UpdateHertz": "unlimited",
        "CustomChannels": [{"ChannelName": "Count", "ChannelType": "Integer"},
                           {"ChannelName": "Late", "ChannelType": "Integer"}],
        "ConfigurationSettings": {"Mode": "slow"})" +
                             extraJson + "}";
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(processor.ProcessManifestString(text)) << text;
    return processor.GetData();
}

std::vector<std::string> DeviceTest::RecordedTypes(const std::vector<std::string>& filter) const {
    std::vector<std::string> types;
    for (const standin::RecordedRequest& request : m_hub->Hub().GetRecordedRequests()) {
        // Repeated types are kept, so a comparison with an expected list also catches a request
        // sent twice.
        if (filter.empty() || std::find(filter.begin(), filter.end(), request.typeName) != filter.end()) {
            types.push_back(request.typeName);
        }
    }
    return types;
}

}  // namespace qv::sd::test
