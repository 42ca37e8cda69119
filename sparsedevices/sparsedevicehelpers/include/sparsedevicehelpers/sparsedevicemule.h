// SparseDeviceMule<T>: the runner that owns one device of kind T, the thread
// that builds and updates it, and the queue through which other threads hand
// work to that thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <logging/logger.h>
#include <channels/channelobserver.h>
#include <channels/idata.h>
#include <sparsedevice/manifestprocessor.h>
#include <sparsedevice/sparsedevice.h>
#include <sparsedevice/sparsedevicemulebase.h>
#include <utils/osutils.h>

namespace qv::sd {

class SparseDeviceApplication;

// One task for the runner thread; the smallest priority runs first.
struct MuleTask {
    std::function<void()> function;
    int32_t priority = 0;
};

// Threads: the owner (the application's main thread) starts and stops the
// runner and polls it; the runner thread builds the device, updates it and
// runs the queued tasks; any thread may call Async and the getters, also
// while the device is being built (the build holds no lock of the runner's:
// work posted meanwhile waits in the queue for the first pass). The
// device is reached by other threads only through shared references taken
// from the atomic device pointer, so it is never destroyed under a caller.
// The extra start arguments are forwarded to T's constructor and never owned.
template <typename T>
class SparseDeviceMule : public SparseDeviceMuleBase {
    static_assert(std::is_base_of_v<SparseDevice, T>, "a runner runs sparse devices");

public:
    // Priority of every Async task.
    static constexpr int32_t kAsyncPriority = 101;
    // How long queued tasks may run in one pass before the rest waits for
    // the next.
    static constexpr std::chrono::milliseconds kTaskBudget{32};
    // How long a pass of a quitting device (which is not updated any more)
    // waits for new work before the next pass.
    static constexpr std::chrono::milliseconds kQuittingPassWait{10};

    SparseDeviceMule() = default;
    ~SparseDeviceMule() override { SparseDeviceMule::StopDevice(); }
    SparseDeviceMule(const SparseDeviceMule&) = delete;
    SparseDeviceMule& operator=(const SparseDeviceMule&) = delete;

    // Starts the runner thread and returns once the device is built (true)
    // or its build failed (false; the thread is joined and the work queued
    // meanwhile has run). A runner that ran before is stopped first. data is
    // copied for the thread; application may be null. The build runs without
    // the runner's lock: Async during the start, also from the device's own
    // Init on the runner thread, queues its work for the first pass. args
    // (handlers and serializers as std::unique_ptr, owned from here on) are
    // moved into the thread and on into T's constructor.
    template <typename... Args>
    bool StartDevice(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application, Args&&... args) {
        StopDevice();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_running = true;
            m_ready = false;
            m_thread = std::thread([this, data, application, ... args = std::forward<Args>(args)]() mutable {
                UpdateLoop(data, application, std::move(args)...);
            });
            m_readyCondition.wait(lock, [this] { return m_ready || !m_running.load(); });
        }
        if (!m_device.load()) {
            // A build that failed on a lost or stopping hub says nothing:
            // the application says once what was lost. One whose failure
            // the application says (a name another application holds) is
            // detail for the log file.
            if (!m_buildMetGoneHub.load()) {
                LOG_ERROR_UNLESS_SAID(m_buildFailureSaid.load(), "Unable the build the sparse device.");
            }
            StopDevice();
            return false;
        }
        return true;
    }

    // Stops the runner thread and joins it: the thread ends its pass,
    // releases the device and runs the tasks still queued. Not on the runner
    // thread itself.
    void StopDevice() override {
        RequestStopDevice();
        if (!m_thread.joinable()) {
            return;
        }
        if (m_thread.get_id() == std::this_thread::get_id()) {
            LOG_ERROR("StopDevice called on the runner thread; the thread is not joined");
            return;
        }
        LOG_VERBOSE("Joining thread...");
        m_thread.join();
        LOG_VERBOSE("Joined!");
    }

    // The thread ends its pass, then releases the device; StopDevice joins it.
    void RequestStopDevice() override {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            m_ready = false;
        }
        m_wakeCondition.notify_all();
    }

    bool IsRunning() const override { return m_running.load() && m_device.load() != nullptr; }

    std::shared_ptr<const SparseDeviceInfo> GetDeviceInfo() const override {
        std::shared_ptr<T> device = m_device.load();
        if (!device) {
            return nullptr;
        }
        return std::shared_ptr<const SparseDeviceInfo>(device, &device->GetInfo());
    }

    bool IsDeviceQuitting() const override {
        std::shared_ptr<T> device = m_device.load();
        return device && device->IsQuitting();
    }

    std::weak_ptr<SparseDevice> GetSparseDevice() const override {
        return std::weak_ptr<SparseDevice>(std::shared_ptr<SparseDevice>(m_device.load()));
    }
    std::weak_ptr<T> GetDevice() const { return std::weak_ptr<T>(m_device.load()); }

    // Runs work (a callable without arguments returning bool) on the runner
    // thread and returns the future of its result: at once while the device
    // waits for its next pass (the wait is woken; the pass stays due when it
    // was), else at the end of the pass under way. When the runner does not
    // run, the work runs at once on the calling thread. Never wait on the
    // future on the runner thread itself.
    template <typename Work>
    std::future<bool> Async(Work&& work) {
        auto task = std::make_shared<std::packaged_task<bool()>>(std::forward<Work>(work));
        std::future<bool> result = task->get_future();
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_running.load()) {
                m_taskQueues[m_queueIndex].push(MuleTask{[task] { (*task)(); }, kAsyncPriority});
                queued = true;
            }
        }
        if (!queued) {
            LOG_WARNING("The device is shutting down...");
            (*task)();
        } else {
            m_wakeCondition.notify_all();
            // Before the device is published its first pass takes the work.
            if (std::shared_ptr<T> device = m_device.load()) {
                device->WakeForQueuedWork();
            }
        }
        return result;
    }

    // As Async, but the work runs only after the device's next update pass
    // (or, for a quitting device, its next round), never in the wait before
    // it: a caller that waits for the result has seen a whole pass.
    template <typename Work>
    std::future<bool> AsyncAfterPass(Work&& work) {
        auto task = std::make_shared<std::packaged_task<bool()>>(std::forward<Work>(work));
        std::future<bool> result = task->get_future();
        bool queued = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_running.load()) {
                m_afterPassTasks.push_back([task] { (*task)(); });
                queued = true;
            }
        }
        if (!queued) {
            LOG_WARNING("The device is shutting down...");
            (*task)();
        }
        return result;
    }

    // The text of the device's manifest setting property; "" (logged) when
    // there is no device or the setting holds no text.
    std::string GetChannelNameFromProperty(const std::string& property) const {
        std::shared_ptr<T> device = m_device.load();
        if (!device) {
            LOG_ERROR("Invalid Device");
            return "";
        }
        std::string name = device->GetChannelNameFromSetting(property);
        if (name.empty()) {
            LOG_ERROR("Failed to find channel name for %s", property.c_str());
        }
        return name;
    }

    // The newest sample of one of the device's observer channels (older
    // queued ones are dropped), else the one returned before; isNew (may be
    // null) says which. Empty, isNew untouched, without a device or such a
    // channel. The observer channels must be those made while the device was
    // built: the channel map is read here without the device thread.
    std::shared_ptr<IData> GetLatestObserverData(const std::string& channelName, bool* isNew) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::shared_ptr<T> device = m_device.load();
        if (!device) {
            return nullptr;
        }
        const auto& observers = device->GetObserverChannels();
        auto found = observers.find(channelName);
        if (found == observers.end()) {
            return nullptr;
        }
        std::shared_ptr<IData> latest = found->second->TakeLatestData();
        found->second->ClearData();
        const bool taken = latest != nullptr;
        if (taken) {
            m_observerDataCache[channelName] = latest;
        } else {
            auto cached = m_observerDataCache.find(channelName);
            if (cached != m_observerDataCache.end()) {
                latest = cached->second;
            }
        }
        if (isNew != nullptr) {
            *isNew = taken;
        }
        return latest;
    }

    std::shared_ptr<IData> GetLatestObserverDataFromProperty(const std::string& property, bool* isNew) {
        return GetLatestObserverData(GetChannelNameFromProperty(property), isNew);
    }

private:
    struct LaterTask {
        bool operator()(const MuleTask& left, const MuleTask& right) const { return left.priority > right.priority; }
    };
    using TaskQueue = std::priority_queue<MuleTask, std::vector<MuleTask>, LaterTask>;

    template <typename... Args>
    std::shared_ptr<T> BuildInitedDevice(const ManifestProcessor::ManifestData& data,
                                         SparseDeviceApplication* application, Args&&... args) {
        auto device = std::make_shared<T>(std::forward<Args>(args)...);
        m_buildMetGoneHub = false;
        m_buildFailureSaid = false;
        const char* failure = nullptr;
        if (!device->Init(data, application)) {
            failure = "Failed to initialize sparse device";
        } else if (!device->FinishInitialization()) {
            failure = "Failed to finish initialization of sparse device";
        } else if (!device->Start()) {
            failure = "Failed to start sparse device";
        } else {
            return device;
        }
        if (device->IsHubGone()) {
            m_buildMetGoneHub = true;
        } else {
            m_buildFailureSaid = device->IsFailureSaidByApplication();
            LOG_ERROR_UNLESS_SAID(m_buildFailureSaid.load(), "%s", failure);
        }
        return nullptr;
    }

    static void RunTask(TaskQueue& queue) {
        // Moved out before it runs: the task may be long and the entry is
        // gone either way.
        MuleTask task = std::move(const_cast<MuleTask&>(queue.top()));
        queue.pop();
        task.function();
    }

    // Runner thread: the tasks queued so far, for kTaskBudget at most; the
    // rest waits for the next pass. Work queued by these tasks waits for the
    // next round.
    void RunQueuedTasks() {
        uint32_t passIndex;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            passIndex = m_queueIndex;
            m_queueIndex ^= 1u;
        }
        // Only this thread touches the taken queue until the left-overs are
        // moved back under the lock.
        TaskQueue& passQueue = m_taskQueues[passIndex];
        const auto deadline = std::chrono::steady_clock::now() + kTaskBudget;
        while (!passQueue.empty() && std::chrono::steady_clock::now() <= deadline) {
            RunTask(passQueue);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!passQueue.empty()) {
            LOG_VERBOSE("%d tasks haven't been finished", static_cast<int>(passQueue.size()));
            while (!passQueue.empty()) {
                m_taskQueues[m_queueIndex].push(std::move(const_cast<MuleTask&>(passQueue.top())));
                passQueue.pop();
            }
        }
    }

    template <typename... Args>
    void UpdateLoop(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application,
                    Args&&... args) {
        SetCurrentThreadName(data.deviceName);
        // Built without the lock (hub registration may wait for its time-outs)
        // and published whole: readers never see a device half built.
        std::shared_ptr<T> device = BuildInitedDevice(data, application, std::forward<Args>(args)...);
        if (device) {
            // Work queued while the device waits for its pass runs in that
            // wait, through the same budget as after a pass.
            device->SetQueuedWorkHook([this] { RunQueuedTasks(); });
        }
        m_device.store(device);
        if (device) {
            // Work queued during the build did not wake it.
            device->WakeForQueuedWork();
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ready = true;
        }
        m_readyCondition.notify_all();
        while (device && m_running.load()) {
            if (!device->IsQuitting()) {
                device->Update();
            } else {
                // Nothing updates a quitting device: wait for work or the stop
                // instead of spinning.
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wakeCondition.wait_for(lock, kQuittingPassWait, [this] {
                    return !m_running.load() || !m_taskQueues[m_queueIndex].empty();
                });
            }
            // Work queued during the pass itself runs now; work queued
            // during the wait for a pass ran in that wait.
            RunQueuedTasks();
            std::vector<std::function<void()>> afterPass;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                afterPass.swap(m_afterPassTasks);
            }
            for (std::function<void()>& task : afterPass) {
                task();
            }
        }
        // The device goes here, on its own thread, unless another thread
        // still holds it; its destructor unregisters it from the hub. After a
        // failed build the pointer is left alone: the starter reads it now.
        if (device) {
            device->SetQueuedWorkHook(nullptr);
            device.reset();
            m_device.store(nullptr);
        }
        // Async queues nothing once running is clear (cleared here too after a
        // failed build); what is left runs now.
        TaskQueue left[2];
        std::vector<std::function<void()>> afterPass;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            left[0].swap(m_taskQueues[0]);
            left[1].swap(m_taskQueues[1]);
            afterPass.swap(m_afterPassTasks);
        }
        for (TaskQueue& queue : left) {
            while (!queue.empty()) {
                RunTask(queue);
            }
        }
        for (std::function<void()>& task : afterPass) {
            task();
        }
    }

    std::atomic<std::shared_ptr<T>> m_device;
    // Guards m_ready, the task queues (with the after-pass ones),
    // m_queueIndex and m_observerDataCache;
    // never held while the device is built or updates or tasks run.
    std::mutex m_mutex;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    // The last build failed on a lost or stopping hub; written by the runner
    // thread before it signals the end of the build.
    std::atomic<bool> m_buildMetGoneHub{false};
    // The last build failed for a reason the application tells the user
    // (SparseDevice::IsFailureSaidByApplication); written as the one above.
    std::atomic<bool> m_buildFailureSaid{false};
    bool m_ready = false;
    std::condition_variable m_readyCondition;
    // Wakes a waiting pass of a quitting device: new work or a stop.
    std::condition_variable m_wakeCondition;
    TaskQueue m_taskQueues[2];
    std::vector<std::function<void()>> m_afterPassTasks;
    uint32_t m_queueIndex = 0;  // the queue that takes new tasks
    std::map<std::string, std::shared_ptr<IData>> m_observerDataCache;
};

}  // namespace qv::sd
