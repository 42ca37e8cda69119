// The device framework as a process: the time from launching the sample
// device application with a 9-device manifest until it reported itself
// initialised (every device built and registered), and request round trips
// to one of its devices at 30 Hz and at the "unlimited" rate beside the same
// request answered by a bare REP socket in this process.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "sparsedevicerequests.pb.h"

#include <hubstandin/hubfixture.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <messaging/zmqmessagemanager.h>
#include <sampledeviceapp/sampleprocess.h>

namespace {

using sample::test::DeviceClient;
using sample::test::SampleProcess;
using standin::test::HubProcess;

constexpr const char* kInitialized = "qv.hvx.ReportDeviceApplicationInitialized";

// One hub for the whole run, started on first use and killed at exit.
HubProcess& Hub() {
    static HubProcess hub;
    static const bool started = [] {
        standin::test::UsePrivateHome();
        HubProcess::Settings settings;
        settings.heartbeatIntervalMs = 1000;
        const bool ok = hub.Start(settings);
        if (!ok) {
            fprintf(stderr, "the stand-in hub did not start\n");
        }
        return ok;
    }();
    (void)started;
    return hub;
}

// hertz 0 is the "unlimited" rate.
std::string Manifest(int devices, const std::string& prefix, int hertz) {
    const std::string rate = hertz > 0 ? std::to_string(hertz) : R"("unlimited")";
    std::string text = R"({"ApplicationName": "bench", "ApplicationLabel": "Bench", "Manifests": [)";
    for (int i = 0; i < devices; ++i) {
        text += std::string(i > 0 ? "," : "") + R"({"DeviceName": ")" + prefix + std::to_string(i) +
                R"(", "DeviceType": "SampleCounter", "UpdateHertz": )" + rate + "}";
    }
    return text + "]}";
}

SampleProcess::Settings AppSettings(int devices, const std::string& prefix, int hertz = 0) {
    SampleProcess::Settings settings;
    settings.manifestText = Manifest(devices, prefix, hertz);
    settings.environment = {"QV_HVX_NAME=" + Hub().Entry().name};
    settings.arguments = {"-V", "2"};
    return settings;
}

void LaunchToReady(benchmark::State& state) {
    const int devices = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        const size_t before = Hub().CountRecordedRequests(kInitialized);
        SampleProcess app;
        state.ResumeTiming();
        if (!app.Start(AppSettings(devices, standin::test::UniqueName("ready")))) {
            state.SkipWithError("the application did not start");
            return;
        }
        while (Hub().CountRecordedRequests(kInitialized) == before) {
            if (!app.IsRunning()) {
                state.SkipWithError("the application ended early");
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        state.PauseTiming();
        app.SendLine("quit");
        app.WaitForExit(20000);
        state.ResumeTiming();
    }
}
BENCHMARK(LaunchToReady)->Arg(9)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// The device's update rate is the argument (0: "unlimited").
void DeviceRoundTrips(benchmark::State& state) {
    SampleProcess app;
    const std::string prefix = standin::test::UniqueName("trip");
    if (!app.Start(AppSettings(1, prefix, static_cast<int>(state.range(0))))) {
        state.SkipWithError("the application did not start");
        return;
    }
    DeviceClient client(Hub().Entry());
    if (!client.Connect(prefix + "0")) {
        state.SkipWithError("the device did not register");
        return;
    }
    qv::sd::GetDeviceMaximumUpdateRate request;
    qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
    for (auto _ : state) {
        if (!client.Call(request, reply)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    app.SendLine("quit");
    app.WaitForExit(20000);
}
BENCHMARK(DeviceRoundTrips)->ArgName("hertz")->Arg(30)->Arg(0)->UseRealTime();

// The reference: the same request and reply through a REP socket whose
// thread does nothing but answer.
void BareRepRoundTrips(benchmark::State& state) {
    // The same private home as the other cases, whichever runs first.
    if (!Hub().IsRunning()) {
        state.SkipWithError("the stand-in hub did not start");
        return;
    }
    qv::ZMQMessageManager& manager = qv::ZMQMessageManager::Instance();
    // A context of its own; the REP socket gets a free loopback port, as a
    // device's pipe does.
    const MessageAddress server(MessageAddress::SOCKET, "127.0.0.1:17975", standin::test::UniqueName("bare"));
    qv::AMessageContext* context = manager.GetMessageContext(server);
    const MessageAddress logical(MessageAddress::SOCKET, "127.0.0.1:17975", standin::test::UniqueName("rep"));
    std::atomic<bool> stop{false};
    std::atomic<qv::AMessagePipeRequestReply*> bound{nullptr};
    std::atomic<bool> failed{false};
    std::thread answerer([&] {
        qv::AMessagePipeRequestReply* rep = context->GetPipeProvider()->GetRequestReplyServer(logical, "");
        bound = rep;
        failed = rep == nullptr;
        qv::sd::GetDeviceMaximumUpdateRate_Reply answer;
        answer.set_maximum_update_rate(1001.0f);
        while (rep != nullptr && !stop) {
            std::unique_ptr<qv::AMessage> request(rep->ReceiveNext(50, nullptr));
            if (request) {
                qv::MessageUtils::Send(rep, answer, qv::kWaitForeverMs);
            }
        }
    });
    while (bound.load() == nullptr && !failed.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (failed.load()) {
        answerer.join();
        state.SkipWithError("the REP socket did not bind");
        return;
    }
    qv::AMessagePipeRequestReply* req =
        context->GetPipeProvider()->GetRequestReplyClient(bound.load()->GetAddress(), "bench");
    qv::sd::GetDeviceMaximumUpdateRate request;
    qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
    for (auto _ : state) {
        if (!qv::MessageUtils::SendReceive(req, request, reply, 10000)) {
            state.SkipWithError("a request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    stop = true;
    answerer.join();
}
BENCHMARK(BareRepRoundTrips)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    standin::test::UsePrivateHome();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
