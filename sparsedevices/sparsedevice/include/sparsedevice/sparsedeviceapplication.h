// SparseDeviceApplication: the application object of a device process:
// manifest, hub registration, the paced main loop with the heartbeat watch,
// console commands, signals, the terminator and the ordered shutdown.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <messaging/messageutils.h>
#include <sparsedevice/exitstatus.h>
#include <sparsedevice/manifestprocessor.h>
#include <sparsedevice/sparsedevicemulebase.h>
#include <utils/messageaddress.h>

namespace qv {
class AMessageContext;
class AMessagePipeRequestReply;
}  // namespace qv

namespace qv::sd {

class HeartbeatWatch;
class SparseDevice;

// The command-line values a derived application hands to LoadManifest.
struct DeviceApplicationParams {
    std::string manifestPath;      // empty: the default manifest
    std::string applicationLabel;  // replaces the manifest's label when set
    std::string applicationName;   // replaces the manifest's name when set
    std::string deviceName;        // replaces the first entry's device name when set
    bool noAutoMapping = false;    // the hub shall not map producer channels by itself
    bool help = false;             // the help text was printed; the process ends
};

// Threads: main calls the constructor, ProcessParams, Run (and through it
// every hub exchange, the main loop and the shutdown) and the destructor; the
// hub pipes belong to that thread. Devices run on their runners' threads and
// call RequestStop, RequestRefresh and the application-data accessors. The
// console thread runs the console commands. The terminator thread holds only
// the shared flags. Signals reach the application through a watcher thread
// (the handler itself only writes to a pipe). The hub's heartbeat is watched
// on a thread of its own from the start on (before the registration when
// the registry gives the heartbeat's address), which owns its listener and,
// when the heartbeat is lost, marks the hub lost and requests the stop; a
// loss during the start fails the start. m_devices changes on the main
// thread only, under m_devicesMutex, which the watch's thread takes to walk
// it.
//
// A derived application that owns runners calls Shutdown() in its own
// destructor, before its runners go; the base destructor can no longer reach
// them safely.
class SparseDeviceApplication {
public:
    // Stop, refresh and clean-shutdown flags, shared with the terminator so
    // that it never reads a destroyed application. Any thread.
    class Flags {
    public:
        // Sets the stop request, then the refresh request, and wakes the
        // main loop; returns whether a stop had been requested before.
        bool RequestStop();
        bool IsStopRequested() const { return m_stopRequested.load(); }
        void RequestRefresh() { m_refreshRequested.exchange(true); }
        bool ConsumeRefreshRequest() { return m_refreshRequested.exchange(false); }
        void SetCleanShutdown() { m_cleanShutdown.exchange(true); }
        bool IsCleanShutdown() const { return m_cleanShutdown.load(); }
        // Sleeps until the deadline (steady clock, nanoseconds) or a stop
        // request, whichever comes first.
        void WaitUntil(int64_t deadlineNs);

    private:
        std::atomic<bool> m_stopRequested{false};
        std::atomic<bool> m_refreshRequested{true};
        std::atomic<bool> m_cleanShutdown{false};
        std::mutex m_wakeMutex;
        std::condition_variable m_wake;
    };

    // Joins the list of live applications and makes the log file sink; the
    // file opens in LoadManifest, once the command line asked for a run.
    SparseDeviceApplication();
    // Stops, leaves the list, runs Shutdown (once) and joins the terminator.
    virtual ~SparseDeviceApplication();
    SparseDeviceApplication(const SparseDeviceApplication&) = delete;
    SparseDeviceApplication& operator=(const SparseDeviceApplication&) = delete;

    virtual std::string GetVersion() { return "unavailable"; }
    virtual bool ProcessParams(int /*argc*/, char** /*argv*/) { return true; }
    // Starts the devices (RunDevice for each); true only when every device of
    // the manifest started, or when a stop requested meanwhile (which starts
    // no further device) cut the start short.
    virtual bool RunDevices() = 0;
    // True when a stop is requested or no runner runs any more; stops the
    // runners of quitting devices on the way. Main thread.
    virtual bool AreAllDevicesDone();
    // Console thread. The base handles "", "h"/"help" and "q"/"quit".
    virtual bool HandleInputCommand(const std::string& line);
    virtual void PrintInputHelp();
    // The words the console takes, for the hint at a word it does not: the
    // base's "h", "help", "q" and "quit"; overrides add their own. Console
    // thread.
    virtual std::vector<std::string> GetInputCommandWords() const;
    virtual bool RegisterApplication();
    virtual bool ReportInitialization();
    virtual bool UnregisterApplication();
    virtual void StartInputThread();
    // First thing on the console thread.
    virtual bool OnInputThreadStart() { return true; }
    virtual bool OnDeviceStarted(const std::shared_ptr<SparseDevice>& /*device*/) { return true; }
    // Overrides call the base first and return false at once when it fails.
    virtual bool OnInitialization();
    virtual bool OnShutdown();
    virtual bool SuspendDevices();
    virtual bool ResumeDevices();
    // The highest device rate in hertz, at least 1. Main thread.
    virtual float GetUpdateRate();
    // One main-loop step: pacing and frame delta.
    virtual bool OnUpdate();
    // Each heartbeat event of the hub; on the heartbeat watch's thread.
    virtual void OnServerHeartbeat();
    // The heartbeat stopped: from now on nothing waits on the hub. On the
    // heartbeat watch's thread.
    void OnHubLost();
    // The context of the hub this application's start chose; null before
    // Run looked for it. Its devices talk to that hub, whatever the registry
    // says later (a hub that died has left it). Any thread.
    AMessageContext* GetHubContext() const { return m_hubContext.load(); }
    // Whether the hub's heartbeat was lost, during the start or after it.
    // Any thread.
    bool IsHubLost() const { return m_hubLost.load(); }

    // The whole life after ProcessParams; its result is main's exit status:
    // kExitStatusRan, kExitStatusNoHub or kExitStatusStartFailed
    // (sparsedevice/exitstatus.h). A stop requested during the start ends it
    // early, as cleanly as a later stop and with the same status.
    int Run();
    // Signals, initialisation, main loop and shutdown; true after a completed
    // main loop, and when a stop requested before the initialisation skipped
    // it.
    bool RunApplication();

    bool LoadManifest(DeviceApplicationParams params, const std::string& defaultPath);
    bool LoadManifest(const std::string& path);

    // Starts one device on its runner. An entry without a device type stands
    // for the manifest's first entry. extra goes to the runner's StartDevice
    // after the entry and this application (a handler given as
    // std::unique_ptr goes with it; a start cut short releases it). The
    // runner stays the caller's.
    template <typename Mule, typename... Extra>
    bool RunDevice(Mule& mule, const ManifestProcessor::ManifestData& data, Extra&&... extra) {
        // A stop requested during the start starts nothing more; that cuts
        // the start short, it does not fail it.
        if (IsStopRequested()) {
            return true;
        }
        const ManifestProcessor::ManifestData& entry =
            data.deviceType.empty() ? m_manifestProcessor.GetData() : data;
        const bool started = mule.StartDevice(entry, this, std::forward<Extra>(extra)...);
        if (started) {
            if (std::shared_ptr<SparseDevice> device = mule.GetSparseDevice().lock()) {
                OnDeviceStarted(device);
            }
            std::lock_guard<std::mutex> lock(m_devicesMutex);
            m_devices.push_back(&mule);
        }
        return started;
    }

    // A device of this application gave its name up to another application
    // that holds it on the hub: a start that fails ends with one line saying
    // what to do. Any thread (the devices').
    void NoteHeldDeviceName(const std::string& deviceName);

    // Any thread. A stop during the start also gives the hub a second (more
    // in sanitizer builds) to answer each wait from then on; a hub that does
    // not is taken for lost, so the start and its shutdown never wait on a
    // dead or frozen hub for longer.
    bool RequestStop();
    void RequestRefresh() { m_flags->RequestRefresh(); }
    bool ConsumeRefreshRequest() { return m_flags->ConsumeRefreshRequest(); }
    bool IsStopRequested() const { return m_flags->IsStopRequested(); }
    bool IsRunning() const { return m_running.load(); }
    bool IsCleanShutdown() const { return m_flags->IsCleanShutdown(); }
    // Stops every live application of the process.
    static void StopAllApplications();
    // Blocks SIGINT and SIGTERM until InstallStopSignalHandlers (or
    // RunApplication) installs their handlers. A device application's main
    // calls it first, before any thread starts: a stop signal during the
    // start then stops the application as cleanly as a later one instead of
    // ending the process.
    static void HoldStopSignals();
    // Installs the stop-signal handlers (each signal stops every live
    // application, once) and delivers a signal held meanwhile. Main thread,
    // once an application exists; RunApplication does it too. False when the
    // watcher could not be started (logged); the signals are unblocked then
    // all the same.
    static bool InstallStopSignalHandlers();
    // Console thread joined, runners stopped, clean-shutdown flag set; runs
    // once.
    void Shutdown();

    // Main thread. The hub client; made on first use and remade when it was
    // invalidated; null (logged) when none can be made. Owned by the provider.
    AMessagePipeRequestReply* GetServerRequestReply();
    template <ProtoMessage Request, ProtoMessage Reply>
    bool SendReceive(const Request& request, Reply& reply, int64_t timeoutMs, bool* timedOut = nullptr) {
        if (timedOut != nullptr) {
            *timedOut = false;
        }
        return MessageUtils::SendReceive(GetServerRequestReply(), request, reply, timeoutMs, timedOut);
    }
    // Main thread. A client to a device's request/reply pipe, owned by the
    // provider; null (logged) when the hub does not know the device.
    AMessagePipeRequestReply* GetDeviceRequestReplyPipe(const std::string& deviceName, const std::string& pipeName);
    AMessagePipeRequestReply* GetDeviceRequestReplyPipeFromAddress(const std::string& deviceName,
                                                                   const std::string& address,
                                                                   const std::string& pipeName);
    void HandleSuspend();
    void HandleResume();

    ManifestProcessor& GetManifestProcessor() { return m_manifestProcessor; }
    const ManifestProcessor::ApplicationData& GetApplicationData() const {
        return m_manifestProcessor.GetApplicationData();
    }
    ManifestProcessor::ManifestData& GetFirstManifestData() { return m_manifestProcessor.GetData(); }
    // The id the hub assigned; 0 when not registered. Any thread.
    uint32_t GetApplicationId() const { return m_applicationId.load(); }
    int64_t GetFrameDeltaMs() const { return m_frameDeltaMs; }
    const std::vector<SparseDeviceMuleBase*>& GetDevices() const { return m_devices; }

protected:
    // Time without a hub heartbeat after which the application stops
    // (10 s). Tests shorten it; set before Run. A time past what nanoseconds
    // hold is held at the longest one, never wrapped into a short or
    // negative one (which would lose the hub at once); one below 0 is 0.
    void SetHeartbeatTimeoutMs(int64_t timeoutMs) {
        constexpr int64_t kNsPerMs = 1000000;
        m_heartbeatTimeoutNs = std::clamp<int64_t>(timeoutMs, 0, INT64_MAX / kNsPerMs) * kNsPerMs;
    }
    int64_t GetHeartbeatTimeoutNs() const { return m_heartbeatTimeoutNs; }

    std::vector<SparseDeviceMuleBase*> m_devices;  // not owned, start order
    ManifestProcessor m_manifestProcessor;
    // Whether HookSignals starts the terminator; set before Run.
    std::atomic<bool> m_useTerminator{true};
    // The id the hub assigned at registration; 0 while not registered.
    std::atomic<uint32_t> m_applicationId{0};

private:
    void HookSignals();
    // Starts the heartbeat watch on the hub's heartbeat address; false when
    // its listener could not be made (not logged). Main thread.
    bool StartHeartbeatWatch(const MessageAddress& address, AMessageContext* context);
    // Asks the hub for its heartbeat address and starts the watch there,
    // unless it runs; false (logged) when either fails. Main thread.
    bool WatchHeartbeatOfHub();
    // The heartbeat was lost, or the hub did not answer in time after a
    // stop: nothing is asked of it any more, and what fails for that says
    // nothing. Any thread.
    bool IsHubGone() const;
    // The end of the start: nothing more is started, and a stop from now on
    // is one of a running application. Main thread.
    void EndStart();
    void ProcessInputThread();
    // Says, forced and once, which device names another application holds
    // and what to do, when NoteHeldDeviceName was told of any. Main thread,
    // at the end of a failed start.
    void ReportHeldDeviceNames();
    // Says, forced, which hub address was tried (and where it came from) and
    // why no hub was reached there. Main thread.
    static void ReportHubNotReached(const MessageAddress& address, const std::string& source,
                                    const std::string& reason);
    // The terminator's body; flags shared, label copied.
    static void Terminator(std::shared_ptr<Flags> flags, std::string label);

    std::shared_ptr<Flags> m_flags = std::make_shared<Flags>();
    // Set from the beginning of Run until the start ended (the main loop
    // begins, or Run gives up).
    std::atomic<bool> m_starting{false};
    // The heartbeat was lost; during the start, when m_lostWhileStarting.
    std::atomic<bool> m_hubLost{false};
    std::atomic<bool> m_lostWhileStarting{false};
    // Guards m_devices against the heartbeat watch's walk while the main
    // thread adds to it.
    std::mutex m_devicesMutex;
    // The device names given up to another application during this start,
    // in the order the devices gave them up; guarded by m_heldNamesMutex.
    std::mutex m_heldNamesMutex;
    std::vector<std::string> m_heldNames;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_shutdownPending{true};
    AMessagePipeRequestReply* m_serverRequestReply = nullptr;      // owned by the provider
    // The hub's message context, from the beginning of the start; marked
    // lost when the heartbeat is.
    std::atomic<AMessageContext*> m_hubContext{nullptr};
    // Runs from OnInitialization until Shutdown has stopped the devices.
    std::unique_ptr<HeartbeatWatch> m_heartbeatWatch;
    std::thread m_inputThread;
    std::thread m_terminatorThread;
    // Steady-clock nanoseconds.
    int64_t m_lastUpdateTimeNs = 0;
    int64_t m_frameDeltaMs = 0;
    // Written on the heartbeat watch's thread.
    std::atomic<int64_t> m_lastHeartbeatTimeNs{0};
    int64_t m_heartbeatTimeoutNs = 10'000'000'000;
    // Why the last registration reached no hub (no pipe to it, no answer);
    // empty when it did. Main thread.
    std::string m_hubNotReached;
};

}  // namespace qv::sd
