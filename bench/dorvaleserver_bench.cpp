// The server as the user runs it: frames per second of its main loop with
// graphics on the machine's OpenGL (llvmpipe under Xvfb in CI) at the
// "unlimited" rate, rendering both views and swapping every frame; and the
// time from launching the process to its "ready" report at the hub. The
// server and the stand-in hub run as processes; without a display the server
// runs under xvfb-run, whose start-up then counts in the launch time.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hvxrequests.pb.h"
#include "sparsedevicerequests.pb.h"
#include "stats.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <logging/logger.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/messageutils.h>
#include <utils/process.h>
#include <utils/processfactory.h>

namespace {

using Clock = std::chrono::steady_clock;
using standin::test::HubProcess;

constexpr const char* kReady = "qv.hvx.ReportDeviceApplicationInitialized";
constexpr const char* kFrameTime = "DorvaleServer_FrameDeltaTime";
// How long one frame-rate sample runs, and how long the server runs before
// the first one (the room loads, caches fill).
constexpr auto kFrameWindow = std::chrono::seconds(3);
constexpr auto kWarmUp = std::chrono::seconds(3);

// A copy of the project's data directory whose server device runs at the
// "unlimited" rate; its manifest path.
std::string UnlimitedManifest(const std::string& directory) {
    const std::string data = std::string(QV_SOURCE_DATA_DIR) + "/";
    std::ifstream in(data + "DorvaleServerSparseDevice.json");
    std::stringstream text;
    text << in.rdbuf();
    std::string device = text.str();
    const std::string from = "\"UpdateHertz\": \"realtime\"";
    device.replace(device.find(from), from.size(), "\"UpdateHertz\": \"unlimited\"");
    std::ofstream(directory + "DorvaleServerSparseDevice.json") << device;
    std::ifstream multi(data + "DorvaleServerMultiDeviceManifest.json");
    std::ofstream(directory + "DorvaleServerMultiDeviceManifest.json") << multi.rdbuf();
    return directory + "DorvaleServerMultiDeviceManifest.json";
}

// One server process with its console.
class Server {
public:
    Server(const HubProcess& hub, const std::vector<std::string>& arguments) {
        std::vector<std::string> command;
        const char* display = getenv("DISPLAY");
        if (display == nullptr || *display == '\0') {
            command = {"xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
        }
        command.push_back(DORVALESERVER_PATH);
        command.insert(command.end(), arguments.begin(), arguments.end());
        m_process = std::make_unique<qv::Process>(qv::ProcessFactory(command)
                                                      .AddEnvironment({"QV_HVX_NAME=" + hub.Entry().name})
                                                      .CaptureOutput()
                                                      .WithInputPipe()
                                                      .Spawn());
        m_input = m_process->GetInputFileDescriptor();
    }
    ~Server() {
        if (m_input != nullptr) {
            fputs("quit\n", m_input);
            fclose(m_input);
        }
        if (m_process->Wait(20000).kind == qv::ProcessResult::Running) {
            m_process->Kill();
        }
    }

private:
    std::unique_ptr<qv::Process> m_process;
    FILE* m_input = nullptr;
};

// The server device's frame-time statistic: samples and their total.
bool ReadFrameTimes(qv::AMessagePipeRequestReply* pipe, int64_t& count, int64_t& totalNs) {
    qv::sd::RequestStats request;
    qv::sd::RequestStats_Reply reply;
    if (!qv::MessageUtils::SendReceive(pipe, request, reply, 10000)) {
        return false;
    }
    for (const qv::st::TimerData& timer : reply.stats().timers()) {
        if (timer.name() == kFrameTime) {
            count = timer.count();
            totalNs = timer.total();
            return true;
        }
    }
    count = 0;
    totalNs = 0;
    return true;
}

bool WaitForReady(HubProcess& hub, size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (hub.CountRecordedRequests(kReady) < count) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void BM_LaunchToReady(benchmark::State& state) {
    HubProcess hub;
    if (!hub.Start(HubProcess::Settings())) {
        state.SkipWithError("the stand-in hub did not start");
        return;
    }
    size_t launched = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        Server server(hub, {});
        if (!WaitForReady(hub, ++launched)) {
            state.SkipWithError("the server did not report ready");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(BM_LaunchToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MainLoopFramesPerSecond(benchmark::State& state) {
    const std::string directory = standin::test::UsePrivateHome() + standin::test::UniqueName("bench") + "/";
    mkdir(directory.c_str(), 0700);
    HubProcess hub;
    if (!hub.Start(HubProcess::Settings())) {
        state.SkipWithError("the stand-in hub did not start");
        return;
    }
    Server server(hub, {"-m", UnlimitedManifest(directory)});
    if (!WaitForReady(hub, 1)) {
        state.SkipWithError("the server did not report ready");
        return;
    }
    standin::test::HubClient client(hub.Entry().address);
    qv::hvx::GetDeviceRequestReplyAddress addressRequest;
    addressRequest.set_device_name("DorvaleServer");
    addressRequest.set_flag(false);
    qv::hvx::GetDeviceRequestReplyAddress_Reply address;
    if (!client.Call(addressRequest, address)) {
        state.SkipWithError("the hub does not know the server device");
        return;
    }
    qv::AMessagePipeRequestReply* pipe = client.Provider()->GetRequestReplyClient(
        MessageAddress::FromString(address.address()), standin::test::UniqueName("bench"));

    // The window starts once frames are being counted and the warm-up is over.
    const auto warmUpDeadline = Clock::now() + std::chrono::seconds(30);
    for (int64_t count = 0, total = 0; count == 0;) {
        if (pipe == nullptr || !ReadFrameTimes(pipe, count, total) || Clock::now() > warmUpDeadline) {
            state.SkipWithError("the server counts no frames");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(kWarmUp);

    double frames = 0.0;
    double seconds = 0.0;
    for (auto _ : state) {
        int64_t count0 = 0, total0 = 0, count1 = 0, total1 = 0;
        const auto start = Clock::now();
        if (!ReadFrameTimes(pipe, count0, total0)) {
            state.SkipWithError("no statistics from the server device");
            return;
        }
        std::this_thread::sleep_for(kFrameWindow);
        if (!ReadFrameTimes(pipe, count1, total1)) {
            state.SkipWithError("no statistics from the server device");
            return;
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(elapsed);
        frames += static_cast<double>(count1 - count0);
        seconds += elapsed;
    }
    state.counters["fps"] = frames / seconds;
    state.counters["frames"] = frames;
    // The window over the frames counted in it: the loop's own frame delta
    // comes in whole milliseconds, too coarse for frames of a few.
    state.counters["frame_ms"] = frames > 0.0 ? seconds * 1.0e3 / frames : 0.0;
}
BENCHMARK(BM_MainLoopFramesPerSecond)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    standin::test::UsePrivateHome();
    signal(SIGPIPE, SIG_IGN);
    qv::Logger::Get().SetVerbosity(qv::kLogWarning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
