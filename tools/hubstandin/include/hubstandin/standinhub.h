// StandInHub: a small hub server for running and testing the system on one
// machine, on its own thread, in TCP or in-process mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hubstandin/huboptions.h>
#include <utils/messageaddress.h>
#include <utils/wakeevent.h>

namespace google::protobuf {
class MessageLite;
}

namespace standin {

class HubServer;
struct HubHooks;

// The concrete addresses the hub bound, in the form clients use them.
struct HubAddresses {
    MessageAddress request;       // the registry entry's address (REP)
    MessageAddress events;        // hub events (PUB)
    MessageAddress broadcast;     // channel data of every device (PUB)
    MessageAddress heartbeat;     // qv.hvx.ServerHeartbeat (PUB)
    MessageAddress memoryEvents;  // qv.hvx.SharedMemoryModifiedEvent arrives here (SUB, bound)
};

// One request as the hub received it.
struct RecordedRequest {
    std::string typeName;
    std::string route;
    // The decoded request; null when the type is not served or the payload
    // did not parse.
    std::shared_ptr<const google::protobuf::MessageLite> message;
};

// All sockets live on the hub's own thread, which answers every request at
// once and never waits on a client. The public operations may be called from
// any thread; hooks that act (prune, notify) run on the hub's thread and wait
// for it.
class StandInHub {
public:
    explicit StandInHub(HubOptions options);
    // Stops the hub (the whole stop sequence) when it runs.
    ~StandInHub();
    StandInHub(const StandInHub&) = delete;
    StandInHub& operator=(const StandInHub&) = delete;

    // Binds, loads the channel file, registers and starts serving. False,
    // already logged, when any step failed; nothing is left bound then.
    bool Start();
    // Starts the stop sequence and returns at once: qv.hvx.ServerStoppingEvent,
    // answers during the grace time, then the registry entry and the shared
    // memory go. Also what qv.hvx.KillServer does.
    void RequestStop();
    // True once the hub's thread has finished; timeoutMs < 0 waits without
    // limit.
    bool WaitUntilStopped(int64_t timeoutMs);
    // RequestStop, then waits for the end.
    void Stop();
    bool IsRunning() const { return m_running.load(); }
    // Readable (POLLIN) once the hub's thread has finished, until the next
    // Start; lets a thread that waits for other things too (signals, command
    // input) wait for the hub's end without looking again and again. Owned
    // by the hub; -1 when no descriptor could be made.
    int GetStoppedDescriptor() const { return m_stoppedEvent.GetDescriptor(); }

    const HubOptions& GetOptions() const { return m_options; }
    // Valid once Start succeeded.
    const HubAddresses& GetAddresses() const { return m_addresses; }

    // Test hooks.
    void SetHeartbeatPaused(bool paused);
    void SetApplicationRefusal(ApplicationRefusal refusal);
    // Answers qv.hvx.SparseDeviceStatsUpdate with its Error while set.
    void SetRefuseStats(bool refuse);
    // While set the hub's thread serves nothing, as a stopped process: no
    // answers, no heartbeats (queued hook actions still run). A stop request
    // ends the freeze. Freezing returns once the hub's thread took it (false
    // when the hub does not run).
    bool SetFrozen(bool frozen);
    // Publishes qv.hvx.DeviceUnregisteredEvent for the device and forgets its
    // id, keeping its channels and mappings, so that it registers again with
    // a new id. False when no such device is registered.
    bool PruneDevice(const std::string& deviceName);
    // Sends qv.sd.NotifyServerStopping to every registered device; the number
    // of devices it went to, -1 when the hub does not run.
    int NotifyDevicesStopping();
    // Heartbeats published so far.
    uint64_t GetHeartbeatCount() const { return m_heartbeats.load(); }

    // The requests received so far, in order (HubOptions::recordRequests).
    std::vector<RecordedRequest> GetRecordedRequests() const;
    void ClearRecordedRequests();

private:
    // Runs on the hub's thread; false when the hub ended first.
    bool RunOnHubThread(const std::function<void(HubServer&)>& action, int64_t timeoutMs);
    void ThreadMain(std::function<void(bool)> started);
    void Record(RecordedRequest request);

    HubOptions m_options;
    HubAddresses m_addresses;
    std::unique_ptr<HubHooks> m_hooks;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    std::atomic<uint64_t> m_heartbeats{0};

    // Actions for the hub's thread, run between two requests.
    // Raised when a command is queued or the stop requested: ends the hub
    // thread's wait in its pass.
    qv::WakeEvent m_wake;
    std::mutex m_commandMutex;
    std::deque<std::function<void(HubServer&)>> m_commands;

    mutable std::mutex m_stateMutex;
    std::condition_variable m_stopped;
    bool m_finished = true;
    // Raised with m_finished, taken back by Start.
    qv::WakeEvent m_stoppedEvent;

    mutable std::mutex m_recordMutex;
    std::vector<RecordedRequest> m_recorded;
};

// The start of the names of the shared-memory objects and mutexes a hub of
// this name makes in process pid: "<name>.<pid>", the name's characters other
// than letters, digits, '-', '_' and '.' as '_'.
std::string SharedObjectPrefix(const std::string& hubName, int pid);

}  // namespace standin
