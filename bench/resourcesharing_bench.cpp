// Device-view frames (1024 x 1024 RGBA) delivered to a reader process through
// the server's path (the viewer, the default serializer downloading on the
// drawing thread, the shared-memory link copying on a device's thread, the
// channel's shared memory). Each
// frame is drawn (a clear to a new colour) and handed over; the reader
// process copies it out of the shared memory and answers with its link id.
//
// What a client gets, BM_FramesAtDefaultRate: the frame loop at the server's
// default rate (60 Hz), "received_share" the share of the frames drawn that
// the reader process copied out (goal: all of them), and the CPU per frame
// that delivery costs both processes beyond drawing, "delivery_cpu_ms",
// beside the reference's, "reference_cpu_ms": one thread that locks the
// shared memory, downloads (glGetTexImage) straight into it and raises the
// generation, and the same reader copying out. The hub runs there as its own
// process, one for the whole run, as beside the running server, so the
// announcement of each frame crosses TCP; what relaying it costs the hub
// process is "hub_cpu_ms" (outside "delivery_cpu_ms": the hub is not the
// server's, but only the server's path needs it). "cpu_ratio_with_hub" is
// ours and the hub's over the reference (goal: 1.3 or less),
// "cpu_ratio_without_hub" ours alone over it; "hub_idle_cpu_ms" is the hub
// process's CPU over as many frames of the reference, which sends it nothing:
// the part of "hub_cpu_ms" that is not the relay. What the device and the
// hub cost with no frame at all, the same set-up left without frames, is
// "device_upkeep_cpu_ms" (the server path's threads beside the frame loop:
// the device's passes, its hellos and ZeroMQ's) and "hub_upkeep_cpu_ms";
// "cpu_ratio_beyond_upkeep" is ours and the hub's over the reference with
// both taken out: what handing the frames over adds. With "--thread_cpu" each
// of its phases also prints each thread's CPU, voluntary switches and minor
// page faults per frame (standard error), the hub process's beside the
// server's path, to tell where delivery's CPU goes.
//
// Throughput (frames drawn as fast as they go):
// - BM_ReaderFramesAtDeviceRate counts the frames the reader gets at the
//   server device's rate ("realtime") and at the unlimited one; its frames/s
//   over BM_InProcessDownloadAndCopy's compares a path to another process
//   (a second 4 MB copy, a lock, a notice) with a download and a copy inside
//   one process, with no reader at all: not what a client gets, the least
//   any path could cost.
// - BM_DeliveredToReaderProcess keeps one frame in flight: a frame's round
//   trip, draw to the reader's answer.
// - BM_OneThreadToReaderProcess feeds the same reader from one thread that
//   draws, downloads and copies into the shared memory itself: what a reader
//   process gets here with nothing handed over and nothing overlapped.
// - BM_AlternatingCopies is the floor under all of them: one buffer that the
//   writer's copy and the reader's copy take in turn (the mutex's rule), two
//   threads of this process handing it over by spinning, nothing drawn or
//   downloaded. No path through one locked buffer delivers more frames/s.
//
// The reader is this executable run again with "--reader"; the hub is the
// stand-in, in this process but for BM_FramesAtDefaultRate. Needs a display
// (Xvfb).
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "framereader.h"
#include "hiddenglwindow.h"
#include "threadcpu.h"

#include "hvxrequests.pb.h"

#include <glutils/glplatformutils.h>
#include <graphicsdriverinterface/renderdevicefactory.h>
#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <resourcesharingservice/resourceviewerfactory.h>
#include <utils/sharedmemory.h>
#include <utils/sharedmutex.h>

namespace {

using namespace qv::graphics;
using Clock = std::chrono::steady_clock;

using qv::bench::kFastPollUs;
using qv::bench::kFrameBytes;
using qv::bench::kSize;
using qv::bench::ProcessCpuNs;
using qv::bench::ReaderAnswer;
using qv::bench::ReaderProcess;
using qv::bench::RunReader;

const char* const kChannel = "Bench Frames";

GLFWwindow* g_window = nullptr;
// Set by "--thread_cpu": BM_FramesAtDefaultRate prints, for the server's path
// (and the hub process beside it) and the reference, each thread's CPU,
// voluntary switches and minor faults per frame.
bool g_threadCpu = false;

class FrameDevice : public qv::sd::SparseDevice {
public:
    FrameDevice() : qv::sd::SparseDevice(qv::SparseDeviceType::Generic) {}
};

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

void BM_InProcessDownloadAndCopy(benchmark::State& state) {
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

// Where the hub runs: in this process on inproc:// addresses (a throughput
// figure of the path alone), or as its own process on TCP, as the server
// meets it when it runs.
enum class HubKind { kInProcess, kProcess };

// A device whose channel carries the frames, the viewer on this thread's
// context, and the reader process with the pipe of its answers.
class ReaderSetup {
public:
    // hertz: the device's "UpdateHertz" text ("unlimited", "realtime");
    // pollUs: the reader's poll interval.
    bool Start(benchmark::State& state, const char* hertz, int pollUs = kFastPollUs,
               HubKind hub = HubKind::kInProcess) {
        if (!StartHub(hub)) {
            state.SkipWithError("no hub");
            return false;
        }
        qv::sd::ManifestProcessor manifest;
        manifest.ProcessManifestString(std::string(R"({"ManifestType": "SparseDevice", "DeviceType": "Generic",
            "UpdateHertz": ")") + hertz + R"(", "DeviceName": ")" + standin::test::UniqueName("benchdevice") +
                                       R"(", "ProducerChannels": [")" + kChannel + R"("], "CustomChannels": [
            {"ChannelName": ")" + kChannel + R"(", "ChannelType": "Shared Buffer Data", "Resizable": true}]})");
        if (!m_mule.StartDevice(manifest.GetData(), nullptr)) {
            state.SkipWithError("no device");
            return false;
        }
        m_context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
        m_viewer = ResourceSharingService::CreateResourceViewer(m_mule, m_context,
                                                                ResourceSharingService::ExecutionMode::Deferred);
        m_source = std::make_unique<FrameSource>(m_context);
        qv::rss::ResourceSharingConfig config;
        config.mutable_serializer()->set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
        m_resource = m_viewer->AddResource(m_source->Surface(), &config, nullptr);
        // The first frame makes the channel's memory.
        Share();
        m_viewer->WaitForDeliveries();
        standin::test::HubClient client(m_hubAddress);
        qv::hvx::FindServerSharedMemory find;
        find.set_name(kChannel);
        qv::hvx::FindServerSharedMemory_Reply memory;
        for (int attempt = 0; attempt < 100 && !(client.Call(find, memory) && memory.found()); ++attempt) {
            usleep(10000);
        }
        if (!memory.found()) {
            state.SkipWithError("no shared memory");
            return false;
        }
        // The reader answers the frame already there: it is up.
        return m_reader.Start(state, memory.memory_name(), memory.size(), memory.generation_name(),
                              memory.mutex_name(), memory.resizable(), pollUs) &&
               NextAnswer() != 0;
    }

    ~ReaderSetup() {
        m_reader.Stop();
        if (m_viewer) {
            m_viewer->Shutdown();
        }
        m_mule.StopDevice();
        if (m_source) {
            m_source->Surface()->Release();
        }
    }

    // As the server's frame loop: waits for the reads of the frame before,
    // draws a new frame and hands it over.
    void Share() {
        Draw();
        HandOver();
    }
    void Draw() {
        m_viewer->WaitForReads();
        m_source->Draw();
    }
    void HandOver() {
        m_viewer->Submit(std::string("hvx:") + kChannel, m_resource);
        m_viewer->Sync();
    }
    uint64_t NextAnswer() { return m_reader.NextAnswer(); }
    ReaderAnswer NextFullAnswer() { return m_reader.NextFullAnswer(); }
    bool AnswerWaiting(int waitMs = 0) { return m_reader.AnswerWaiting(waitMs); }
    ResourceSharingService::ResourceViewer& Viewer() { return *m_viewer; }
    // The hub's process id; 0 when the hub runs in this process.
    int HubPid() const { return m_inProcessHub ? 0 : static_cast<int>(SharedHubProcess()->Entry().pid); }
    // The id of the hub process once a setup has started it, else 0; starts
    // nothing.
    static int StartedHubPid() {
        return s_hubStarted ? static_cast<int>(SharedHubProcess()->Entry().pid) : 0;
    }

private:
    // The hub process, started on first use and kept for the run, as one hub
    // serves the running server: the sockets of a device that stopped stay
    // connected to their hub, and a hub ended under them would have them
    // reconnect to its ports, on this process's CPU, through every later
    // phase. Null when it would not start.
    static standin::test::HubProcess* SharedHubProcess() {
        static const std::unique_ptr<standin::test::HubProcess> hub = [] {
            auto started = std::make_unique<standin::test::HubProcess>();
            standin::test::HubProcess::Settings settings;
            // The hub's own heartbeat period, not the tests' quick one: the
            // hub beats as it does beside the running server.
            settings.heartbeatIntervalMs = 1000;
            // Warnings only: the hub logs its start at info level.
            settings.arguments = {"--verbosity", "2"};
            settings.startTimeoutMs = 60000;
            return started->Start(settings) ? std::move(started) : nullptr;
        }();
        return hub.get();
    }

    // Starts the hub and has this process's devices reach it.
    bool StartHub(HubKind kind) {
        if (kind == HubKind::kInProcess) {
            m_inProcessHub = std::make_unique<standin::test::InProcessHub>();
            if (!m_inProcessHub->Start()) {
                return false;
            }
            m_hubAddress = m_inProcessHub->Addresses().request;
        } else {
            standin::test::HubProcess* hub = SharedHubProcess();
            if (hub == nullptr) {
                return false;
            }
            s_hubStarted = true;
            m_hubAddress = hub->Entry().address;
        }
        setenv("QV_HVX_ADDRESS", m_hubAddress.ToString().c_str(), 1);
        return true;
    }

    // Set once SharedHubProcess() has a hub; the benchmark's thread only.
    static inline bool s_hubStarted = false;
    // Declared first: it outlives the device and the viewer that use it.
    std::unique_ptr<standin::test::InProcessHub> m_inProcessHub;
    MessageAddress m_hubAddress;
    qv::sd::SparseDeviceMule<FrameDevice> m_mule;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    std::shared_ptr<ResourceSharingService::ResourceViewer> m_viewer;
    std::unique_ptr<FrameSource> m_source;
    std::shared_ptr<ResourceSharingService::SharedResource> m_resource;
    ReaderProcess m_reader;
};

// One frame in flight, at the server device's rate ("realtime"): a frame is
// drawn while the one before goes to the reader, and handed over once the
// reader has answered that one (so the reader copies every frame). Iteration
// time is per frame delivered.
void BM_DeliveredToReaderProcess(benchmark::State& state) {
    ReaderSetup setup;
    if (!setup.Start(state, "realtime")) {
        return;
    }
    uint64_t answered = 1;
    uint64_t handed = 1;
    double syncMs = 0.0;
    for (auto _ : state) {
        setup.Draw();
        // The frame before is in the shared memory (a frame handed over
        // sooner would be skipped) and the reader copied it.
        setup.Viewer().WaitForDeliveries();
        while (answered < handed) {
            answered = setup.NextAnswer();
            if (answered == 0) {
                state.SkipWithError("the reader ended");
                return;
            }
        }
        const Clock::time_point start = Clock::now();
        setup.HandOver();
        syncMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        ++handed;
    }
    while (answered < handed && answered != 0) {
        answered = setup.NextAnswer();
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // The rendering thread's share of the hand-over: the fence and the queueing.
    state.counters["sync_ms"] = syncMs / static_cast<double>(state.iterations());
}

// The frames a reader gets from a frame loop that draws as fast as it can
// (frames drawn while one is in flight are skipped) at the device's rate:
// "realtime" (30 Hz, the server's) and "unlimited". Iteration time is per
// frame the reader answered.
void BM_ReaderFramesAtDeviceRate(benchmark::State& state) {
    const char* hertz = state.range(0) == 0 ? "realtime" : "unlimited";
    state.SetLabel(hertz);
    ReaderSetup setup;
    if (!setup.Start(state, hertz)) {
        return;
    }
    uint64_t drawn = 0;
    for (auto _ : state) {
        bool answered = false;
        while (!answered) {
            setup.Share();
            ++drawn;
            while (setup.AnswerWaiting()) {
                if (setup.NextAnswer() == 0) {
                    state.SkipWithError("the reader ended");
                    return;
                }
                answered = true;
            }
        }
    }
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["drawn/s"] = benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kIsRate);
}

// One thread's way of handing a frame to a reader process, with nothing
// handed to another thread. Through a buffer: draw, download
// (glGetTexImage) into a buffer of its own, lock the shared memory, copy the
// frame and its link id in, raise the generation, unlock. Straight: draw,
// lock, download straight into the shared memory, link id, generation,
// unlock: one pass over the frame, as the server's path makes when the link
// takes a frame as it comes.
enum class Download { kThroughBuffer, kStraight };

struct OneThreadShare {
    OneThreadShare(FrameSource& frames, GLuint frameTexture, std::string name, Download way)
        : source(frames),
          texture(frameTexture),
          prefix(std::move(name)),
          straight(way == Download::kStraight),
          mutex(prefix + ".mutex"),
          memory(qv::CreateSharedMemory(prefix + ".memory", memorySize, qv::SharedMemory::PAGEFILE)),
          generation(qv::CreateSharedMemory(prefix + ".generation", sizeof(uint64_t), qv::SharedMemory::PAGEFILE)),
          download(straight ? 0 : kFrameBytes) {
        if (mutex.Create() && memory->Create() && generation->Create()) {
            bytes = static_cast<uint8_t*>(memory->Attach(qv::SharedMemory::ReadWrite));
            counter = static_cast<volatile uint64_t*>(generation->Attach(qv::SharedMemory::ReadWrite));
        }
    }

    bool IsOpen() const { return bytes != nullptr && counter != nullptr; }
    // Removes the shared objects' names once the reader is gone.
    void Delete() {
        generation->Delete();
        memory->Delete();
        mutex.Delete();
    }

    void operator()() {
        source.Draw();
        Deliver();
    }

    // Downloads the frame drawn last, which the context current on the
    // calling thread must see, and writes it with its link id.
    void Deliver() {
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glBindTexture(GL_TEXTURE_2D, texture);
        if (!straight) {
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, download.data());
        }
        mutex.Lock();
        ++linkId;
        if (straight) {
            glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, bytes);
        } else {
            qv::CopyIntoSharedMemory(bytes, download.data(), kFrameBytes);
        }
        std::memcpy(bytes + kFrameBytes, &linkId, sizeof(linkId));
        *counter = *counter + 1;
        mutex.Unlock();
    }

    FrameSource& source;
    const GLuint texture;
    const std::string prefix;
    const bool straight;
    const uint64_t memorySize = kFrameBytes + sizeof(uint64_t);
    qv::SharedMutex mutex;
    std::shared_ptr<qv::SharedMemory> memory;
    std::shared_ptr<qv::SharedMemory> generation;
    std::vector<uint8_t> download;  // used through a buffer only
    uint8_t* bytes = nullptr;
    volatile uint64_t* counter = nullptr;
    uint64_t linkId = 0;
};

// The frames of a OneThreadShare (straight) handed to a thread of their own:
// the frame loop draws, fences the frame and wakes the thread, which waits
// for the fence and delivers the frame through a context of its own that
// shares the loop's. A frame drawn while the one before is still on its way
// is skipped. One hand-off and the download on another thread, nothing else.
class HandOffThread {
public:
    HandOffThread(const std::shared_ptr<DriverInterface::RenderDeviceContext>& context, OneThreadShare& share)
        : m_context(context), m_share(share), m_threadContext(context->CreateSharedContext()) {
        if (m_threadContext) {
            m_thread = std::thread([this] { Run(); });
        }
    }
    ~HandOffThread() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_pending) {
            m_pending->Release();
        }
    }
    bool IsRunning() const { return m_thread.joinable(); }

    // Draws a frame and hands it over.
    void operator()() {
        m_share.source.Draw();
        std::shared_ptr<DriverInterface::FenceResource> fence = m_context->CreateFenceResource({});
        m_context->Flush(fence, {});
        {
            std::lock_guard lock(m_mutex);
            if (!m_busy) {
                m_busy = true;
                m_pending = std::move(fence);
            }
        }
        if (fence) {
            fence->Release();  // skipped
        } else {
            m_wake.notify_one();
        }
    }

private:
    void Run() {
        m_threadContext->MakeCurrent();
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending || m_stop; });
            if (m_stop) {
                break;
            }
            std::shared_ptr<DriverInterface::FenceResource> fence = std::move(m_pending);
            lock.unlock();
            fence->Wait();
            m_share.Deliver();
            fence->Release();
            lock.lock();
            m_busy = false;
        }
        lock.unlock();
        m_threadContext->Release();
    }

    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    OneThreadShare& m_share;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_threadContext;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::shared_ptr<DriverInterface::FenceResource> m_pending;  // the frame handed over, not yet taken
    bool m_busy = false;                                         // a frame is on its way
    bool m_stop = false;
    std::thread m_thread;
};

// The same frames to the same reader process from one thread that does all
// the work itself, with nothing handed to another thread: draw, download,
// lock the shared memory, copy the frame and its link id in, raise the
// generation, unlock. What any path through a shared memory and a reader
// process gets here at most, with the drawing not overlapped; iteration time
// is per frame the reader answered.
void BM_OneThreadToReaderProcess(benchmark::State& state) {
    auto context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    FrameSource source(context);
    const GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(source.Surface()->Export()));
    OneThreadShare share(source, texture, standin::test::UniqueName("onethread"), Download::kThroughBuffer);
    const std::string& prefix = share.prefix;
    const uint64_t memorySize = share.memorySize;
    ReaderProcess reader;
    if (!share.IsOpen()) {
        state.SkipWithError("no shared memory");
    } else {
        // The reader answers the frame already there: it is up.
        share();
        if (reader.Start(state, prefix + ".memory", memorySize, prefix + ".generation", prefix + ".mutex", false) &&
            reader.NextAnswer() != 0) {
            uint64_t drawn = 0;
            bool ended = false;
            for (auto _ : state) {
                bool answered = false;
                while (!answered && !ended) {
                    share();
                    ++drawn;
                    while (!ended && reader.AnswerWaiting()) {
                        ended = reader.NextAnswer() == 0;
                        answered = !ended;
                    }
                }
                if (ended) {
                    state.SkipWithError("the reader ended");
                    break;
                }
            }
            state.counters["frames/s"] =
                benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
            state.counters["drawn/s"] = benchmark::Counter(static_cast<double>(drawn), benchmark::Counter::kIsRate);
        }
    }
    reader.Stop();
    source.Surface()->Release();
    share.Delete();
}

// One frame per iteration: the writer streams it into the buffer (as the
// server does), the reader copies it out; each waits, spinning, for the
// other's turn to end.
void BM_AlternatingCopies(benchmark::State& state) {
    std::vector<uint8_t> frame(kFrameBytes, 1);
    std::vector<uint8_t> buffer(kFrameBytes + 64);
    std::vector<uint8_t> copy(kFrameBytes);
    // Streaming stores want an aligned destination, as a mapping's start is.
    uint8_t* shared = buffer.data() + (64 - reinterpret_cast<uintptr_t>(buffer.data()) % 64) % 64;
    std::atomic<int> turn{0};  // 0: the writer's, 1: the reader's, 2: stop
    std::thread reader([&] {
        for (;;) {
            int now = turn.load(std::memory_order_acquire);
            while (now == 0) {
                now = turn.load(std::memory_order_acquire);
            }
            if (now == 2) {
                return;
            }
            std::memcpy(copy.data(), shared, kFrameBytes);
            benchmark::DoNotOptimize(copy.data());
            turn.store(0, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        while (turn.load(std::memory_order_acquire) != 0) {
        }
        ++frame[0];
        qv::CopyIntoSharedMemory(shared, frame.data(), kFrameBytes);
        turn.store(1, std::memory_order_release);
    }
    while (turn.load(std::memory_order_acquire) != 0) {
    }
    turn.store(2, std::memory_order_release);
    reader.join();
    state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// ---- What a client gets at the server's frame rate ----

// The server's frame loop runs at its highest device rate, 60 Hz with the
// default manifest (data/); its own device, which writes the frames into the
// shared memory, runs at "realtime".
constexpr double kDefaultFrameHertz = 60.0;
// Frames measured per phase, after a few to settle.
constexpr int kPhaseFrames = 120;
constexpr int kSettleFrames = 10;
// The reader looks every millisecond here: it takes each frame long before
// the next, and its idle looks cost little CPU.
constexpr int kSlowPollUs = 1000;
// How long the end of a phase waits for the reader's last answer.
constexpr int kLastAnswerWaitMs = 200;

// One phase's figures.
struct PhaseCost {
    int64_t writerCpuNs = 0;  // this process, every thread, over the measured frames
    int64_t readerCpuNs = 0;  // the reader process, over its answers to them
    int64_t hubCpuNs = 0;     // the hub process, over the measured frames (for the reference: idle)
    // This process's threads but the frame loop's (the device's, ZeroMQ's),
    // over the measured frames.
    int64_t besideLoopCpuNs = 0;
    int rendered = 0;         // frames drawn (and handed over)
    int received = 0;         // frames the reader copied out
    // Frames written into the memory but written over before the reader
    // looked (gaps in the link ids it answered): the reader was late. The
    // rest of rendered - received were never written (the path skipped them).
    int overwritten = 0;
};

// Sleeps until the next frame of a loop at kDefaultFrameHertz.
class FramePacer {
public:
    void Wait() {
        m_next += std::chrono::nanoseconds(static_cast<int64_t>(1e9 / kDefaultFrameHertz));
        std::this_thread::sleep_until(m_next);
    }

private:
    Clock::time_point m_next = Clock::now();
};

// The reader's answers over a phase.
struct AnswerTally {
    int received = 0;
    int overwritten = 0;      // link ids skipped between two answers
    uint64_t lastLinkId = 0;  // 0: none answered yet
    int64_t lastCpuNs = 0;    // the reader's CPU at its last answer

    // Counts from here on; the last answer stays the point of reference.
    void Restart() {
        received = 0;
        overwritten = 0;
    }
};

// Takes the answers waiting, without waiting; false when the reader ended.
// waitMs: how long to wait for the first one.
template <typename Reader>
bool TakeAnswers(Reader& reader, int waitMs, AnswerTally& tally) {
    for (int wait = waitMs; reader.AnswerWaiting(wait); wait = 0) {
        const ReaderAnswer answer = reader.NextFullAnswer();
        if (answer.linkId == 0) {
            return false;
        }
        ++tally.received;
        if (tally.lastLinkId != 0 && answer.linkId > tally.lastLinkId + 1) {
            tally.overwritten += static_cast<int>(answer.linkId - tally.lastLinkId - 1);
        }
        tally.lastLinkId = answer.linkId;
        tally.lastCpuNs = answer.cpuNs;
    }
    return true;
}

// Each phase takes this process's CPU over whole frames, pauses included
// (the frame loop hands a frame over and other threads deliver it while it
// waits for the next), and the reader's from its answer before the first
// measured frame to its last answer.

// The frames drawn only: the clear, finished.
PhaseCost DrawOnlyPhase() {
    auto context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    FrameSource source(context);
    FramePacer pacer;
    PhaseCost cost;
    int64_t start = 0;
    for (int frame = -kSettleFrames; frame < kPhaseFrames; ++frame) {
        if (frame == 0) {
            start = ProcessCpuNs();
        }
        source.Draw();
        glFinish();
        pacer.Wait();
    }
    cost.writerCpuNs = ProcessCpuNs() - start;
    cost.rendered = kPhaseFrames;
    source.Surface()->Release();
    return cost;
}

// The CPU time of the calling thread.
int64_t ThisThreadCpuNs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Whether a phase of the server's path hands frames over or only keeps the
// set-up running at the frame rate: its device's passes and hellos, the
// hub's relay of them, the reader looking for a frame.
enum class Frames { kHandedOver, kNone };

// The server's path, as BM_ReaderFramesAtDeviceRate runs it, at the default
// frame rate, with the hub as its own process: the announcement of each frame
// goes there over TCP, as it does from the running server.
bool ServerPathPhase(benchmark::State& state, PhaseCost& cost, Frames frames = Frames::kHandedOver) {
    ReaderSetup setup;
    if (!setup.Start(state, "realtime", kSlowPollUs, HubKind::kProcess)) {
        return false;
    }
    FramePacer pacer;
    for (int frame = 0; frame < kSettleFrames; ++frame) {
        setup.Share();
        pacer.Wait();
    }
    setup.Viewer().WaitForDeliveries();
    AnswerTally answers;
    if (!TakeAnswers(setup, kLastAnswerWaitMs, answers)) {
        state.SkipWithError("the reader ended");
        return false;
    }
    answers.Restart();
    const int64_t readerStartNs = answers.lastCpuNs;
    // Read before the measured frames: the breakdown costs nothing inside them.
    const qv::bench::ThreadCpuSnapshot threadsBefore =
        g_threadCpu ? qv::bench::ThreadCpuSnapshot::Take() : qv::bench::ThreadCpuSnapshot();
    // The hub process's CPU; 0 for a hub in this process, whose CPU is ours.
    const auto hubCpuNs = [pid = setup.HubPid()] {
        return pid != 0 ? qv::bench::ThreadCpuSnapshot::Take(pid).TotalCpuNs() : 0;
    };
    const int64_t hubStart = hubCpuNs();
    const qv::bench::ThreadCpuSnapshot hubThreadsBefore = g_threadCpu && setup.HubPid() != 0
                                                              ? qv::bench::ThreadCpuSnapshot::Take(setup.HubPid())
                                                              : qv::bench::ThreadCpuSnapshot();
    const int64_t loopStart = ThisThreadCpuNs();
    const int64_t start = ProcessCpuNs();
    for (int frame = 0; frame < kPhaseFrames; ++frame) {
        if (frames == Frames::kHandedOver) {
            setup.Share();
        }
        pacer.Wait();
        if (!TakeAnswers(setup, 0, answers)) {
            state.SkipWithError("the reader ended");
            return false;
        }
    }
    cost.writerCpuNs = ProcessCpuNs() - start;
    cost.besideLoopCpuNs = cost.writerCpuNs - (ThisThreadCpuNs() - loopStart);
    cost.hubCpuNs = hubCpuNs() - hubStart;
    if (g_threadCpu) {
        qv::bench::ThreadCpuSnapshot::Take().PrintSince(
            threadsBefore, frames == Frames::kHandedOver ? "the server's path" : "the server's path without frames",
            kPhaseFrames);
        if (setup.HubPid() != 0) {
            qv::bench::ThreadCpuSnapshot::Take(setup.HubPid())
                .PrintSince(hubThreadsBefore, "the hub process beside it", kPhaseFrames);
        }
    }
    setup.Viewer().WaitForDeliveries();
    TakeAnswers(setup, kLastAnswerWaitMs, answers);
    cost.rendered = kPhaseFrames;
    cost.received = answers.received;
    cost.overwritten = answers.overwritten;
    cost.readerCpuNs = answers.lastCpuNs - readerStartNs;
    return true;
}

// Who delivers the reference's frames: the frame loop itself, or a thread
// it hands each frame to (HandOffThread).
enum class Delivery { kInLoop, kHandedOff };

// The reference: one thread draws, locks the shared memory, downloads
// (glGetTexImage) straight into it, writes the link id, raises the
// generation and unlocks; the same reader process copies it out. Handed
// off, a second thread does all but the drawing.
bool ReferencePhase(benchmark::State& state, PhaseCost& cost, Delivery delivery = Delivery::kInLoop) {
    auto context = DriverInterface::CreateGLRenderDevice()->CreateRenderDeviceContext(nullptr);
    FrameSource source(context);
    const GLuint texture = static_cast<GLuint>(reinterpret_cast<uintptr_t>(source.Surface()->Export()));
    OneThreadShare share(source, texture, standin::test::UniqueName("reference"), Download::kStraight);
    const std::string& prefix = share.prefix;
    const uint64_t memorySize = share.memorySize;
    std::unique_ptr<HandOffThread> handOff;
    if (delivery == Delivery::kHandedOff) {
        handOff = std::make_unique<HandOffThread>(context, share);
    }
    const auto frame = [&] {
        if (handOff) {
            (*handOff)();
        } else {
            share();
        }
    };
    ReaderProcess reader;
    bool ok = share.IsOpen() && (!handOff || handOff->IsRunning());
    if (!ok) {
        state.SkipWithError("no shared memory");
    } else {
        // The reader answers the frame already there: it is up.
        share();
        ok = reader.Start(state, prefix + ".memory", memorySize, prefix + ".generation", prefix + ".mutex", false,
                          kSlowPollUs) &&
             reader.NextAnswer() != 0;
    }
    if (ok) {
        FramePacer pacer;
        for (int settle = 0; settle < kSettleFrames; ++settle) {
            frame();
            pacer.Wait();
        }
        AnswerTally answers;
        ok = TakeAnswers(reader, kLastAnswerWaitMs, answers);
        answers.Restart();
        const int64_t readerStartNs = answers.lastCpuNs;
        // Read before the measured frames: the breakdown costs nothing inside them.
        const qv::bench::ThreadCpuSnapshot threadsBefore =
            g_threadCpu ? qv::bench::ThreadCpuSnapshot::Take() : qv::bench::ThreadCpuSnapshot();
        // The hub, started by a phase of the server's path before, relays
        // nothing here.
        const int hubPid = ReaderSetup::StartedHubPid();
        const auto hubCpuNs = [hubPid] {
            return hubPid != 0 ? qv::bench::ThreadCpuSnapshot::Take(hubPid).TotalCpuNs() : 0;
        };
        const int64_t hubStart = hubCpuNs();
        const int64_t start = ProcessCpuNs();
        for (int measured = 0; ok && measured < kPhaseFrames; ++measured) {
            frame();
            pacer.Wait();
            ok = TakeAnswers(reader, 0, answers);
        }
        cost.writerCpuNs = ProcessCpuNs() - start;
        cost.hubCpuNs = hubCpuNs() - hubStart;
        if (g_threadCpu) {
            qv::bench::ThreadCpuSnapshot::Take().PrintSince(
                threadsBefore, handOff ? "the reference handed off" : "the reference", kPhaseFrames);
        }
        ok = ok && TakeAnswers(reader, kLastAnswerWaitMs, answers);
        cost.rendered = kPhaseFrames;
        cost.received = answers.received;
        cost.overwritten = answers.overwritten;
        cost.readerCpuNs = answers.lastCpuNs - readerStartNs;
        if (!ok) {
            state.SkipWithError("the reader ended");
        }
    }
    reader.Stop();
    // Its thread delivers no more before the surface goes.
    handOff.reset();
    source.Surface()->Release();
    share.Delete();
    return ok;
}

// Each iteration runs the five phases, each with its own setup, in an order
// that turns from one iteration to the next: the frames drawn only, the
// server's path to a reader process, the same without frames, the
// reference, and the reference handed off. Counters, per frame
// rendered: "received_share", the share of the server path's frames the
// reader copied out (the goal is 1), and "overwritten_share", those written
// but written over before the reader looked (a reader too late, as on a
// machine that starves it: "reference_received_share" and
// "reference_overwritten_share" say the same of the reference; frames
// neither received nor overwritten were skipped by the path itself);
// "delivery_cpu_ms", the CPU the server's
// path and its reader spend beyond drawing (both processes); "reference_cpu_ms",
// the same for the reference; "draw_cpu_ms", what drawing alone costs;
// "hub_cpu_ms", the hub process's CPU, and "hub_idle_cpu_ms", its CPU while
// the reference runs (its timers and heartbeats, no relay);
// "device_upkeep_cpu_ms" and "hub_upkeep_cpu_ms", what the server path's
// threads beside the frame loop and the hub process spend with the same
// set-up running without frames (the device's passes and hellos, their
// relay); "cpu_ratio_beyond_upkeep", the server's path and the hub, both
// less that upkeep, over the reference; "handed_off_cpu_ms", the reference
// with its delivery handed to a second thread (one hand-off and the download
// on another thread, as the server's path has), and "handed_off_ratio", that
// over the reference; "cpu_ratio_with_hub", the server's
// path and the hub over the reference (the goal is 1.3 or less), and
// "cpu_ratio_without_hub", the server's path alone over it. Every "_ms" is
// per frame rendered.
void BM_FramesAtDefaultRate(benchmark::State& state) {
    PhaseCost draw;
    PhaseCost server;
    PhaseCost upkeep;
    PhaseCost reference;
    PhaseCost handedOff;
    int turn = 0;
    const auto add = [](PhaseCost& total, const PhaseCost& phase) {
        total.writerCpuNs += phase.writerCpuNs;
        total.readerCpuNs += phase.readerCpuNs;
        total.hubCpuNs += phase.hubCpuNs;
        total.besideLoopCpuNs += phase.besideLoopCpuNs;
        total.rendered += phase.rendered;
        total.received += phase.received;
        total.overwritten += phase.overwritten;
    };
    for (auto _ : state) {
        for (int phase = 0; phase < 5; ++phase) {
            PhaseCost cost;
            switch ((phase + turn) % 5) {
                case 0: cost = DrawOnlyPhase(); add(draw, cost); break;
                case 1:
                    if (!ServerPathPhase(state, cost)) {
                        return;
                    }
                    add(server, cost);
                    break;
                case 2:
                    if (!ServerPathPhase(state, cost, Frames::kNone)) {
                        return;
                    }
                    add(upkeep, cost);
                    break;
                case 3:
                    if (!ReferencePhase(state, cost)) {
                        return;
                    }
                    add(reference, cost);
                    break;
                default:
                    if (!ReferencePhase(state, cost, Delivery::kHandedOff)) {
                        return;
                    }
                    add(handedOff, cost);
                    break;
            }
        }
        ++turn;
    }
    const auto perFrameMs = [](int64_t ns, int frames) { return frames > 0 ? ns / 1e6 / frames : 0.0; };
    const double drawMs = perFrameMs(draw.writerCpuNs, draw.rendered);
    const double serverMs = perFrameMs(server.writerCpuNs + server.readerCpuNs, server.rendered) - drawMs;
    const double referenceMs = perFrameMs(reference.writerCpuNs + reference.readerCpuNs, reference.rendered) - drawMs;
    const auto share = [](int count, int rendered) { return rendered > 0 ? static_cast<double>(count) / rendered : 0.0; };
    state.counters["received_share"] = share(server.received, server.rendered);
    state.counters["overwritten_share"] = share(server.overwritten, server.rendered);
    state.counters["reference_received_share"] = share(reference.received, reference.rendered);
    state.counters["reference_overwritten_share"] = share(reference.overwritten, reference.rendered);
    state.counters["draw_cpu_ms"] = drawMs;
    state.counters["delivery_cpu_ms"] = serverMs;
    state.counters["reference_cpu_ms"] = referenceMs;
    const double hubMs = perFrameMs(server.hubCpuNs, server.rendered);
    state.counters["hub_cpu_ms"] = hubMs;
    state.counters["hub_idle_cpu_ms"] = perFrameMs(reference.hubCpuNs, reference.rendered);
    state.counters["cpu_ratio_with_hub"] = referenceMs > 0.0 ? (serverMs + hubMs) / referenceMs : 0.0;
    state.counters["cpu_ratio_without_hub"] = referenceMs > 0.0 ? serverMs / referenceMs : 0.0;
    // The upkeep phase renders nothing: its figures are per frame of its
    // frame loop, as many as a phase with frames has.
    const double deviceUpkeepMs = perFrameMs(upkeep.besideLoopCpuNs, upkeep.rendered);
    const double hubUpkeepMs = perFrameMs(upkeep.hubCpuNs, upkeep.rendered);
    state.counters["device_upkeep_cpu_ms"] = deviceUpkeepMs;
    state.counters["hub_upkeep_cpu_ms"] = hubUpkeepMs;
    state.counters["cpu_ratio_beyond_upkeep"] =
        referenceMs > 0.0 ? (serverMs - deviceUpkeepMs + hubMs - hubUpkeepMs) / referenceMs : 0.0;
    state.counters["reader_cpu_ms"] = perFrameMs(server.readerCpuNs, server.rendered);
    state.counters["reference_reader_cpu_ms"] = perFrameMs(reference.readerCpuNs, reference.rendered);
    const double handedOffMs =
        perFrameMs(handedOff.writerCpuNs + handedOff.readerCpuNs, handedOff.rendered) - drawMs;
    state.counters["handed_off_cpu_ms"] = handedOffMs;
    state.counters["handed_off_ratio"] = referenceMs > 0.0 ? handedOffMs / referenceMs : 0.0;
    state.counters["handed_off_received_share"] = share(handedOff.received, handedOff.rendered);
}

BENCHMARK(BM_InProcessDownloadAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// One run of fixed length: each run brings a hub, a device and a reader up.
BENCHMARK(BM_DeliveredToReaderProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(500);
BENCHMARK(BM_ReaderFramesAtDeviceRate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_OneThreadToReaderProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_AlternatingCopies)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
// Each iteration is five phases of 2 s of frames, each with its own setup.
BENCHMARK(BM_FramesAtDefaultRate)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(3);


}  // namespace

int main(int argc, char** argv) {
    if (argc == 8 && std::string(argv[1]) == "--reader") {
        return RunReader(argv);
    }
    // Before anything reads the home directory (the reader above runs under
    // the one of the process that started it).
    standin::test::UsePrivateHome();
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        g_threadCpu = g_threadCpu || std::string(argv[i]) == "--thread_cpu";
    }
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
