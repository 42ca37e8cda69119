// SparseDeviceApplication: signals and the terminator, initialisation, the
// paced main loop with the heartbeat watch, the console thread and the
// ordered shutdown.
#include <sparsedevice/sparsedeviceapplication.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <logging/consoleprompt.h>
#include <logging/logger.h>
#include <logging/logruncollapse.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/zmqmessagemanager.h>
#include <sparsedevice/sparsedevice.h>
#include <utils/messageaddress.h>
#include <utils/osutils.h>
#include <utils/machineload.h>
#include <utils/runclock.h>
#include <utils/sanitizerslowdown.h>
#include <utils/testpoint.h>

#include "consolelinereader.h"
#include "consolewords.h"
#include "heartbeatwatch.h"
#include "monotonicclock.h"
#include "signalwatcher.h"

namespace qv::sd {

namespace {

constexpr int64_t kHeartbeatAddressTimeoutMs = 15000;
// A rate at or above this ("unlimited") runs the main loop without sleeping.
constexpr float kUnlimitedRate = 1001.0f;
// How often the console thread looks at the stop flag while no input comes.
constexpr int kInputPollMs = 100;

// The terminator's timing: how often it looks for a stop, how long it then
// gives the shutdown, how often it looks in that time, and the grace after.
// The grace covers a machine under load: a stop during the default room's
// load (the load ends, then each device leaves the hub) took over 2 s with
// eight test programs running beside it. A sanitizer build's shutdown waits
// on the software rasteriser too, whose shader compiler allocates through the
// sanitizer: the frame the stop came in, and the release of the scene's
// graphics, took 20 s under ThreadSanitizer on a loaded machine, so its grace
// is twice the general slowdown. On a machine busier than that (more
// runnable threads than processors) the whole bound stretches by the
// machine's load (utils/machineload.h), looked at again when the bound
// seems to have passed: a clean shutdown that is only slow is not ended. It
// is counted on the run clock: a shutdown stopped (Ctrl-Z, SIGSTOP) and
// continued is not ended for the stop.
constexpr auto kTerminatorStopPoll = std::chrono::milliseconds(100);
constexpr auto kTerminatorCleanWait = std::chrono::seconds(1);
constexpr auto kTerminatorCleanPoll = std::chrono::milliseconds(10);
constexpr auto kTerminatorGrace = std::chrono::seconds(3) * (kSanitizerSlowdown > 1 ? 2 * kSanitizerSlowdown : 1);

}  // namespace

bool SparseDeviceApplication::RunApplication() {
    LOG_VERBOSE("Starting application %s", GetApplicationData().name.c_str());
    HookSignals();
    if (IsStopRequested()) {
        // Stopped while the devices started: nothing is initialised, and
        // the devices that started leave the hub.
        Shutdown();
        return true;
    }
    ReachTestPoint("start.initializing");
    if (!OnInitialization()) {
        // A hub lost meanwhile is said once, by Run.
        if (!IsHubGone()) {
            LOG_ERROR("Failed to initialize");
        }
        return false;
    }
    ReachTestPoint("start.reporting");
    if (!ReportInitialization()) {
        return false;
    }
    // From here on a lost hub or a stop ends a running application.
    EndStart();
    if (!IsStopRequested()) {
        for (SparseDeviceMuleBase* mule : m_devices) {
            if (std::shared_ptr<SparseDevice> device = mule->GetSparseDevice().lock()) {
                device->RequestPostInit();
            }
        }
        StartInputThread();
    }
    m_running = true;
    while (!IsStopRequested()) {
        const bool done = AreAllDevicesDone();
        if (IsStopRequested()) {
            break;
        }
        if (done) {
            RequestStop();
            break;
        }
        if (!OnUpdate()) {
            LOG_WARNING("failed to handle application update");
        }
    }
    OnShutdown();
    Shutdown();
    return m_running.exchange(false);
}

void SparseDeviceApplication::HoldStopSignals() {
    sd::HoldStopSignals();
}

bool SparseDeviceApplication::InstallStopSignalHandlers() {
    return WatchStopSignals([](int) { StopAllApplications(); });
}

void SparseDeviceApplication::HookSignals() {
    InstallStopSignalHandlers();
    if (m_useTerminator.load() && !m_terminatorThread.joinable()) {
        m_terminatorThread = std::thread(Terminator, m_flags, GetApplicationData().label);
    }
}

void SparseDeviceApplication::Terminator(std::shared_ptr<Flags> flags, std::string label) {
    while (!flags->IsStopRequested()) {
        std::this_thread::sleep_for(kTerminatorStopPoll);
    }
    // The grace second also watches the flag: a shutdown that finished late
    // but finished is not killed.
    RunStretchedDeadline deadline(
        std::chrono::duration_cast<std::chrono::milliseconds>(kTerminatorCleanWait + kTerminatorGrace).count());
    while (!deadline.Passed()) {
        if (flags->IsCleanShutdown()) {
            return;
        }
        std::this_thread::sleep_for(kTerminatorCleanPoll);
    }
    if (flags->IsCleanShutdown()) {
        return;
    }
    LOG_WARNING("%s: device application did not shut down cleanly!", label.c_str());
    // At once: no destructor or exit handler may run into the hung shutdown.
    _exit(1);
}

bool SparseDeviceApplication::OnInitialization() {
    m_lastUpdateTimeNs = MonotonicNowNs();
    return WatchHeartbeatOfHub();
}

bool SparseDeviceApplication::WatchHeartbeatOfHub() {
    if (m_heartbeatWatch->IsStarted()) {
        return true;
    }
    AMessagePipeRequestReply* hub = GetServerRequestReply();
    hvx::GetServerHeartbeatEventAddress request;
    hvx::GetServerHeartbeatEventAddress_Reply reply;
    bool timedOut = false;
    if (hub == nullptr || !MessageUtils::SendReceive(hub, request, reply, kHeartbeatAddressTimeoutMs, &timedOut)) {
        if (!IsHubGone()) {
            LOG_ERROR("Failed to GetServerHeartbeatEventAddress");
        }
        return false;
    }
    if (!StartHeartbeatWatch(MessageAddress::FromString(reply.address()), hub->GetMessageContext())) {
        LOG_ERROR("Failed to GetEventListener for serverHeartbeatEventListener @ %s", reply.address().c_str());
        return false;
    }
    return true;
}

bool SparseDeviceApplication::StartHeartbeatWatch(const MessageAddress& address, AMessageContext* context) {
    if (context == nullptr) {
        return false;
    }
    const char* debugHub = getenv("QV_DEBUG_HVX");
    HeartbeatWatch::Settings settings;
    settings.address = address;
    settings.name = GetApplicationData().label;
    settings.timeoutNs = m_heartbeatTimeoutNs;
    settings.checkEnabled = debugHub == nullptr || strcmp(debugHub, "1") != 0;
    settings.onHeartbeat = [this] { OnServerHeartbeat(); };
    settings.onLost = [this] {
        m_hubLost = true;
        // During the start, Run says it once the start gave up; the
        // failed requests of the start say nothing.
        if (m_starting.load()) {
            m_lostWhileStarting = true;
        } else {
            LOG_ERROR("Failed to observe heartbeat from Halvex, exiting");
        }
        OnHubLost();
        RequestStop();
    };
    m_lastHeartbeatTimeNs = MonotonicNowNs();
    m_hubContext = context;
    return m_heartbeatWatch->Start(context->GetPipeProvider(), std::move(settings));
}

float SparseDeviceApplication::GetUpdateRate() {
    float rate = 1.0f;
    for (SparseDeviceMuleBase* mule : m_devices) {
        if (std::shared_ptr<SparseDevice> device = mule->GetSparseDevice().lock()) {
            // A NaN rate compares false and is passed over.
            const float hertz = device->GetUpdateHertz();
            if (hertz > rate) {
                rate = hertz;
            }
        }
    }
    return rate;
}

bool SparseDeviceApplication::OnUpdate() {
    const float rate = GetUpdateRate();
    if (rate < kUnlimitedRate) {
        const int32_t periodUs = static_cast<int32_t>(1000000.0f / rate);
        if (periodUs > 0) {
            LOG_TRACE("Sleeping for [ %llu ]", static_cast<unsigned long long>(periodUs / 1000));
            // A stop request ends the sleep early.
            m_flags->WaitUntil(m_lastUpdateTimeNs + static_cast<int64_t>(periodUs) * 1000);
        }
    }
    const int64_t now = MonotonicNowNs();
    m_frameDeltaMs = (now - m_lastUpdateTimeNs) / 1000000;
    m_lastUpdateTimeNs = now;
    // The heartbeat is watched on a thread of its own (HeartbeatWatch),
    // which requests the stop when it is lost.
    return true;
}

bool SparseDeviceApplication::IsHubGone() const {
    const AMessageContext* context = m_hubContext.load();
    return m_hubLost.load() || (context != nullptr && context->IsServerLost());
}

void SparseDeviceApplication::OnHubLost() {
    // The shutdown must not wait on a dead or frozen hub: the waits of every
    // pipe to it end at once, and the devices leave without the exchanges
    // they would make with a hub that is stopping.
    if (AMessageContext* context = m_hubContext.load()) {
        context->SetServerLost(true);
    }
    // The main thread may be adding a device meanwhile (during the start);
    // one it adds later finds the hub lost.
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (SparseDeviceMuleBase* mule : m_devices) {
        if (std::shared_ptr<SparseDevice> device = mule->GetSparseDevice().lock()) {
            device->OnHubLost();
        }
    }
}

void SparseDeviceApplication::OnServerHeartbeat() {
    m_lastHeartbeatTimeNs = MonotonicNowNs();
    LOG_VERBOSE("Saw Halvex heartbeat");
}

bool SparseDeviceApplication::AreAllDevicesDone() {
    if (IsStopRequested()) {
        return true;
    }
    bool anyRunning = false;
    for (SparseDeviceMuleBase* mule : m_devices) {
        if (mule->IsDeviceQuitting()) {
            mule->StopDevice();
        }
        if (mule->IsRunning()) {
            anyRunning = true;
        }
    }
    return !anyRunning;
}

bool SparseDeviceApplication::OnShutdown() {
    return true;
}

void SparseDeviceApplication::Shutdown() {
    if (!m_shutdownPending.exchange(false)) {
        return;
    }
    if (!IsStopRequested()) {
        RequestStop();
    }
    // The console thread looks at the stop flag between its waits for input.
    if (m_inputThread.joinable() && m_inputThread.get_id() != std::this_thread::get_id()) {
        m_inputThread.join();
    }
    // Every device is asked first: each leaves the hub (statistics,
    // unregistration) on its own thread while the others do the same.
    std::vector<SparseDeviceMuleBase*> running;
    for (SparseDeviceMuleBase* mule : m_devices) {
        if (mule->IsRunning()) {
            mule->RequestStopDevice();
            running.push_back(mule);
        }
    }
    for (SparseDeviceMuleBase* mule : running) {
        mule->StopDevice();
    }
    // Watched until the devices have left: a hub lost meanwhile still ends
    // their waits on it.
    m_heartbeatWatch->Stop();
    m_flags->SetCleanShutdown();
    // The terminator sees the clean shutdown and ends: joined here, so that
    // a process that exits right after (a lost display) leaves no thread.
    if (m_terminatorThread.joinable() && m_terminatorThread.get_id() != std::this_thread::get_id()) {
        m_terminatorThread.join();
    }
}

void SparseDeviceApplication::StartInputThread() {
    if (IsConsoleInputAvailable() && !m_inputThread.joinable()) {
        m_inputThread = std::thread([this] { ProcessInputThread(); });
    }
}

void SparseDeviceApplication::ProcessInputThread() {
    SetCurrentThreadName("Console input");
    if (!OnInputThreadStart()) {
        LOG_ERROR("Failed to handle start of input thread");
        StopAllApplications();
    }
    ConsoleLineReader reader(STDIN_FILENO);
    // Only a person at a terminal may be typing a line that log lines cut
    // through; input from a pipe or a file is not shown again.
    const bool interactive = isatty(STDIN_FILENO) == 1;
    // The console opens for this run; a stop closes it again.
    ConsolePrompt::Open();
    // Lines that come faster than they are answered (a paste, a file piped
    // in) form a burst, which ends when the input goes quiet. A burst gets
    // answers in proportion to what it asks: the prompt when the lines read
    // are used up, the help screen once, and one line for a run of the same
    // warning or error (LogRunCollapse adds the count of the rest).
    LogRunCollapse runs;
    bool helpShown = false;
    size_t helpHeld = 0;
    // The last line was one no command took: the next such line's error is
    // held back, so no hint is looked for.
    bool invalidRun = false;
    const std::vector<std::string> words = GetInputCommandWords();
    const auto endBurst = [&] {
        runs.Flush();
        if (helpHeld > 0) {
            printf("(help asked for %zu more times at once; the screen above answers them)\n", helpHeld);
            fflush(stdout);
        }
        helpShown = false;
        helpHeld = 0;
        invalidRun = false;
    };
    bool prompt = true;
    while (!IsStopRequested()) {
        if (prompt && !reader.HasLine()) {
            ConsolePrompt::Show(stdout, "Enter Command (type help for command list): ");
            prompt = false;
        }
        std::string line;
        const ConsoleLineReader::Result result = reader.ReadLine(line, kInputPollMs);
        if (result == ConsoleLineReader::Result::kEnd) {
            break;
        }
        if (result == ConsoleLineReader::Result::kTimeout) {
            endBurst();
            // Log lines may have pushed the prompt up: show it once more
            // below them.
            if (interactive) {
                ConsolePrompt::Restore();
            }
            continue;
        }
        prompt = true;
        ConsolePrompt::Hide();
        runs.NextUnit();
        if (line == "help" || line == "h") {
            if (helpShown) {
                ++helpHeld;
                continue;
            }
            helpShown = true;
        }
        if (HandleInputCommand(line)) {
            invalidRun = false;
            continue;
        }
        // A slip of the user's, recovered: the console answers the next line.
        LOG_WARNING("%s", DescribeInvalidConsoleLine(line, words, !invalidRun).c_str());
        invalidRun = true;
    }
    // No line ended here (the input ended, or a stop came): a prompt still
    // shown is the last thing on the terminal, and the next record (the
    // stop's, say) starts on a line of its own.
    endBurst();
    LOG_VERBOSE("Terminating process input thread");
}

std::vector<std::string> SparseDeviceApplication::GetInputCommandWords() const {
    return {"h", "help", "q", "quit"};
}

bool SparseDeviceApplication::HandleInputCommand(const std::string& line) {
    if (line.empty()) {
        fputs("\n", stdout);
        fflush(stdout);
        return true;
    }
    if (line == "help" || line == "h") {
        PrintInputHelp();
        return true;
    }
    if (line == "quit" || line == "q") {
        StopAllApplications();
        return true;
    }
    return false;
}

void SparseDeviceApplication::PrintInputHelp() {
    fputs(std::string(80, '-').c_str(), stdout);
    fputs("\nSparse Device Input Commands:\n"
          "h | help - this screen\n"
          "q | quit - shuts the device down and unregisters it from the HVX\n",
          stdout);
    fflush(stdout);
}

}  // namespace qv::sd
