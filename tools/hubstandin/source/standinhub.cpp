// StandInHub: the hub's thread, its start and stop, and the test hooks.
#include <hubstandin/standinhub.h>

#include <chrono>
#include <future>
#include <thread>

#include "hubhooks.h"
#include "hublog.h"
#include "hubserver.h"

namespace standin {

namespace {

// The longest the hub's thread waits in one pass. Requests, channel data,
// hooks and a stop request end the wait as they come, and the heartbeat is
// never late for it: it only bounds a pass when nothing else does.
constexpr int kPassWaitMs = 1000;
// How often a frozen hub looks whether it may go on.
constexpr int kFrozenPollMs = 10;
// How long SetFrozen waits for the hub's thread to take the freeze.
constexpr int64_t kFreezeTimeoutMs = 10000;
// How long a hook waits for the hub's thread to run it.
constexpr int64_t kHookTimeoutMs = 5000;

}  // namespace

StandInHub::StandInHub(HubOptions options) : m_options(std::move(options)), m_hooks(std::make_unique<HubHooks>()) {
    m_hooks->heartbeatPaused = m_options.heartbeatPaused;
    m_hooks->applicationRefusal = m_options.applicationRefusal;
    m_hooks->refuseStats = m_options.refuseStats;
}

StandInHub::~StandInHub() { Stop(); }

bool StandInHub::Start() {
    if (m_thread.joinable()) {
        HUB_LOG_ERROR("Start failed, %s was started before", m_options.name.c_str());
        return false;
    }
    {
        std::lock_guard lock(m_stateMutex);
        m_finished = false;
    }
    m_stoppedEvent.Clear();
    m_stopRequested = false;
    std::promise<bool> started;
    std::future<bool> result = started.get_future();
    m_thread = std::thread([this, &started] { ThreadMain([&started](bool ok) { started.set_value(ok); }); });
    if (!result.get()) {
        m_thread.join();
        return false;
    }
    return true;
}

void StandInHub::ThreadMain(std::function<void(bool)> started) {
    auto finish = [this] {
        m_running = false;
        std::lock_guard lock(m_stateMutex);
        m_finished = true;
        m_stopped.notify_all();
        m_stoppedEvent.Signal();
    };
    {
        HubServer server(m_options, *m_hooks, m_heartbeats, [this](RecordedRequest request) {
            Record(std::move(request));
        });
        if (!server.Open()) {
            finish();
            started(false);
            return;
        }
        m_addresses = server.GetAddresses();
        m_running = true;
        // The starting thread's promise is not touched after this call.
        started(true);
        while (!server.IsFinished()) {
            // Taken before the commands are looked at: one queued after this
            // wakes the wait below.
            m_wake.Clear();
            if (m_stopRequested.load() && !server.IsStopping()) {
                server.BeginStop();
            }
            std::deque<std::function<void(HubServer&)>> commands;
            {
                std::lock_guard lock(m_commandMutex);
                commands.swap(m_commands);
            }
            for (auto& command : commands) {
                command(server);
            }
            if (m_hooks->frozen.load() && !m_stopRequested.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kFrozenPollMs));
                continue;
            }
            server.Poll(kPassWaitMs, m_wake.GetDescriptor());
        }
        server.Close();
        // Hooks queued too late are dropped; their waiters see a broken promise.
        std::lock_guard lock(m_commandMutex);
        m_commands.clear();
    }
    HUB_LOG_INFO("%s stopped", m_options.name.c_str());
    finish();
}

void StandInHub::RequestStop() {
    m_stopRequested = true;
    m_wake.Signal();
}

bool StandInHub::WaitUntilStopped(int64_t timeoutMs) {
    std::unique_lock lock(m_stateMutex);
    if (timeoutMs < 0) {
        m_stopped.wait(lock, [this] { return m_finished; });
        return true;
    }
    return m_stopped.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_finished; });
}

void StandInHub::Stop() {
    RequestStop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void StandInHub::SetHeartbeatPaused(bool paused) { m_hooks->heartbeatPaused = paused; }

void StandInHub::SetApplicationRefusal(ApplicationRefusal refusal) { m_hooks->applicationRefusal = refusal; }

void StandInHub::SetRefuseStats(bool refuse) { m_hooks->refuseStats = refuse; }

bool StandInHub::SetFrozen(bool frozen) {
    if (!frozen) {
        m_hooks->frozen = false;
        return true;
    }
    // Set on the hub's thread, so that no request is served after the return.
    return RunOnHubThread([this](HubServer&) { m_hooks->frozen = true; }, kFreezeTimeoutMs);
}

bool StandInHub::RunOnHubThread(const std::function<void(HubServer&)>& action, int64_t timeoutMs) {
    if (!m_running.load()) {
        return false;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> result = done->get_future();
    {
        std::lock_guard lock(m_commandMutex);
        m_commands.push_back([action, done](HubServer& server) {
            action(server);
            done->set_value();
        });
    }
    m_wake.Signal();
    if (result.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        return false;
    }
    try {
        result.get();
    } catch (const std::future_error&) {
        return false;  // the hub ended before it ran the action
    }
    return true;
}

bool StandInHub::PruneDevice(const std::string& deviceName) {
    auto pruned = std::make_shared<bool>(false);
    if (!RunOnHubThread([pruned, deviceName](HubServer& server) { *pruned = server.PruneDevice(deviceName); },
                        kHookTimeoutMs)) {
        return false;
    }
    return *pruned;
}

int StandInHub::NotifyDevicesStopping() {
    auto notified = std::make_shared<int>(-1);
    if (!RunOnHubThread([notified](HubServer& server) { *notified = server.NotifyDevicesStopping(); },
                        kHookTimeoutMs)) {
        return -1;
    }
    return *notified;
}

void StandInHub::Record(RecordedRequest request) {
    std::lock_guard lock(m_recordMutex);
    m_recorded.push_back(std::move(request));
}

std::vector<RecordedRequest> StandInHub::GetRecordedRequests() const {
    std::lock_guard lock(m_recordMutex);
    return m_recorded;
}

void StandInHub::ClearRecordedRequests() {
    std::lock_guard lock(m_recordMutex);
    m_recorded.clear();
}

}  // namespace standin
