// ThreadedPooledWorkQueue: runs queued jobs on a pool of worker threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace qv {

// Jobs run in no given order, up to the worker count at a time. Each job's
// result or exception reaches its future; a job destroyed without running
// leaves a broken promise. SubmitWork may be called from any thread, also
// before Startup (the job waits for workers).
class ThreadedPooledWorkQueue {
public:
    ThreadedPooledWorkQueue() = default;
    // Shuts down, which first drains the queue.
    ~ThreadedPooledWorkQueue();
    ThreadedPooledWorkQueue(const ThreadedPooledWorkQueue&) = delete;
    ThreadedPooledWorkQueue& operator=(const ThreadedPooledWorkQueue&) = delete;

    // Starts the workers once; nothing while running. requested 0 means as
    // many as allowed (see ComputeWorkerCount).
    void Startup(unsigned requested);
    // Workers run every job still queued, then end and are joined. Harmless
    // when not running. Must not be called from a job.
    void Shutdown();

    template <typename Callable>
    auto SubmitWork(Callable&& callable) -> std::future<std::invoke_result_t<std::decay_t<Callable>>> {
        using Result = std::invoke_result_t<std::decay_t<Callable>>;
        auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Callable>(callable));
        std::future<Result> future = task->get_future();
        {
            std::lock_guard lock(m_mutex);
            m_jobs.emplace_back([task] { (*task)(); });
        }
        m_condition.notify_one();
        return future;
    }

    bool IsRunning() const { return m_running.load(); }

    // At most half the hardware threads, rounded up, and never fewer than one
    // (a platform that cannot tell reports 0 hardware threads).
    static unsigned ComputeWorkerCount(unsigned hardwareThreads, unsigned requested);

private:
    void WorkerLoop();

    std::atomic<bool> m_running{false};
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::thread> m_workers;
};

}  // namespace qv
