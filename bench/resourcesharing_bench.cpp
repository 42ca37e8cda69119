// Device-view frames (1024 x 1024 RGBA) delivered to a reader process through
// the server's path (the viewer, the default serializer on its worker, the
// shared-memory link queued on a device's thread, the channel's shared
// memory), beside a bare glGetTexImage + memcpy of the same frames in the
// same run. Each frame is drawn (a clear to a new colour), handed over, and
// counted once the reader process has copied it out of the shared memory and
// answered with its link id, so frames/s is the delivered rate and latency_ms
// the time from the hand-over to the reader's copy (sync_ms of it on the
// rendering thread).
//
// The reader is this executable run again with "--reader"; the hub is the
// stand-in in this process. Needs a display (Xvfb).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "hiddenglwindow.h"

#include "hvxrequests.pb.h"

#include <glutils/glplatformutils.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <resourcesharingservice/resourceviewerfactory.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

extern char** environ;

namespace {

using namespace qv::graphics;
using Clock = std::chrono::steady_clock;

constexpr int kSize = 1024;
constexpr uint64_t kFrameBytes = uint64_t{kSize} * kSize * 4;
const char* const kChannel = "Bench Frames";

GLFWwindow* g_window = nullptr;

class FrameDevice : public qv::sd::SparseDevice {
public:
    FrameDevice() : qv::sd::SparseDevice(qv::SparseDeviceType::Generic) {}
};

// The reader process: waits for each new generation of the memory, copies
// the frame's payload out under the mutex and writes the frame's link id to
// standard output.
int RunReader(char** argv) {
    qv::SharedMutex mutex(argv[5]);
    auto memory = qv::CreateSharedMemory(argv[2], std::strtoull(argv[3], nullptr, 10),
                                         std::atoi(argv[6]) != 0 ? qv::SharedMemory::FILE : qv::SharedMemory::PAGEFILE);
    auto generation = qv::CreateSharedMemory(argv[4], sizeof(uint64_t), qv::SharedMemory::PAGEFILE);
    if (!mutex.Open() || !memory->Open() || !generation->Open()) {
        return 1;
    }
    const auto* bytes = static_cast<const uint8_t*>(memory->Attach(qv::SharedMemory::Read));
    const auto* counter = static_cast<const volatile uint64_t*>(generation->Attach(qv::SharedMemory::Read));
    if (bytes == nullptr || counter == nullptr) {
        return 1;
    }
    std::vector<uint8_t> frame(kFrameBytes);
    // The frame already there is read too: the bench skips ids it no longer
    // waits for, and a reader that starts late must not wait for a frame
    // that came before it.
    uint64_t seen = 0;
    for (;;) {
        if (*counter == seen) {
            usleep(20);
            continue;
        }
        if (!mutex.Lock(1000)) {
            continue;
        }
        seen = *counter;
        std::memcpy(frame.data(), bytes, kFrameBytes);
        uint64_t linkId = 0;
        std::memcpy(&linkId, bytes + kFrameBytes, sizeof(linkId));
        mutex.Unlock();
        if (write(STDOUT_FILENO, &linkId, sizeof(linkId)) != sizeof(linkId)) {
            return 0;
        }
    }
}

// A surface of the current context cleared to a new colour per frame.
class FrameSource {
public:
    explicit FrameSource(const std::shared_ptr<DriverInterface::RenderDeviceContext>& context)
        : m_surface(context->CreateSurfaceResource(kSize, kSize, DriverInterface::ImageFormat::RGBA8, 1)),
          m_clear(context->CreateTextureClearTask()) {}
    void Draw() {
        ++m_frame;
        m_clear->Clear(m_surface, (m_frame % 255) / 255.0f, 0.5f, 0.25f, 1.0f);
    }
    const std::shared_ptr<DriverInterface::SurfaceResource>& Surface() const { return m_surface; }

private:
    std::shared_ptr<DriverInterface::SurfaceResource> m_surface;
    std::shared_ptr<DriverInterface::TextureClearTask> m_clear;
    int m_frame = 0;
};

void BM_BareDownloadAndCopy(benchmark::State& state) {
    auto context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    FrameSource source(context);
    std::vector<uint8_t> download(kFrameBytes);
    std::vector<uint8_t> copy(kFrameBytes);
    const GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(source.Surface()->Export()));
    double latencyMs = 0.0;
    for (auto _ : state) {
        source.Draw();
        const Clock::time_point start = Clock::now();
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, download.data());
        std::memcpy(copy.data(), download.data(), kFrameBytes);
        benchmark::DoNotOptimize(copy.data());
        latencyMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    source.Surface()->Release();
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["latency_ms"] = latencyMs / static_cast<double>(state.iterations());
}

void BM_DeliveredToReaderProcess(benchmark::State& state) {
    standin::test::InProcessHub hub;
    if (!hub.Start()) {
        state.SkipWithError("no hub");
        return;
    }
    hub.ExportAddress();
    qv::sd::SparseDeviceMule<FrameDevice> mule;
    qv::sd::ManifestProcessor manifest;
    manifest.ProcessManifestString(std::string(R"({"ManifestType": "SparseDevice", "DeviceType": "Generic",
        "UpdateHertz": "unlimited", "DeviceName": ")") + standin::test::UniqueName("benchdevice") +
                                   R"(", "ProducerChannels": [")" + kChannel + R"("], "CustomChannels": [
        {"ChannelName": ")" + kChannel + R"(", "ChannelType": "Shared Buffer Data", "Resizable": true}]})");
    if (!mule.StartDevice(manifest.GetData(), nullptr)) {
        state.SkipWithError("no device");
        return;
    }
    auto context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    auto viewer = ResourceSharingService::CreateResourceViewer(mule, context,
                                                               ResourceSharingService::ExecutionMode::Deferred);
    FrameSource source(context);
    qv::rss::ResourceSharingConfig config;
    config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    auto resource = viewer->AddResource(source.Surface(), &config, nullptr);
    const std::string name = std::string("hvx:") + kChannel;
    // The first frame makes the channel's memory.
    source.Draw();
    viewer->Submit(name, resource);
    viewer->Sync();
    standin::test::HubClient client(hub.Addresses().request);
    qv::hvx::FindServerSharedMemory find;
    find.set_name(kChannel);
    qv::hvx::FindServerSharedMemory_Reply memory;
    for (int attempt = 0; attempt < 100 && !(client.Call(find, memory) && memory.found()); ++attempt) {
        usleep(10000);
    }
    if (!memory.found()) {
        state.SkipWithError("no shared memory");
        return;
    }

    int fromReader[2];
    if (pipe(fromReader) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fromReader[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fromReader[0]);
    const std::string size = std::to_string(memory.size());
    const std::string resizable = memory.resizable() ? "1" : "0";
    std::vector<std::string> arguments = {"/proc/self/exe", "--reader", memory.memory_name(), size,
                                          memory.generation_name(), memory.mutex_name(), resizable};
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t reader = 0;
    const int spawned = posix_spawn(&reader, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fromReader[1]);
    if (spawned != 0) {
        state.SkipWithError("no reader process");
        return;
    }
    usleep(200000);

    double latencyMs = 0.0;
    double syncMs = 0.0;
    uint64_t expected = 1;
    for (auto _ : state) {
        source.Draw();
        const Clock::time_point start = Clock::now();
        viewer->Submit(name, resource);
        viewer->Sync();
        syncMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++expected;
        // The reader answers every frame it copied; older ids are skipped.
        uint64_t linkId = 0;
        while (linkId < expected) {
            if (read(fromReader[0], &linkId, sizeof(linkId)) != sizeof(linkId)) {
                state.SkipWithError("the reader ended");
                break;
            }
        }
        latencyMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
    kill(reader, SIGTERM);
    waitpid(reader, nullptr, 0);
    close(fromReader[0]);
    viewer->Shutdown();
    mule.StopDevice();
    source.Surface()->Release();
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["latency_ms"] = latencyMs / static_cast<double>(state.iterations());
    // The main thread's share: fence, download on the worker, queueing.
    state.counters["sync_ms"] = syncMs / static_cast<double>(state.iterations());
}

BENCHMARK(BM_BareDownloadAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// One run of fixed length: each run brings a hub, a device and a reader up.
BENCHMARK(BM_DeliveredToReaderProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);


}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::string(argv[1]) == "--reader") {
        return RunReader(argv);
    }
    signal(SIGPIPE, SIG_IGN);
    standin::test::UsePrivateHome();
    benchmark::Initialize(&argc, argv);
    g_window = qv::bench::CreateHiddenGLWindow("resourcesharing_bench");
    if (g_window == nullptr) {
        // Skipped, not failed: the other benchmarks of a run still go on.
        std::fprintf(stderr, "resourcesharing_bench: skipped, no OpenGL 4.1 context (is DISPLAY set?)\n");
        return 0;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qv::bench::DestroyHiddenGLWindow(g_window);
    return 0;
}
