// ThreadedWorkQueue: runs queued jobs one at a time on one worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

// Jobs run in submission order, never concurrently with each other, outside
// the queue's lock. A job that throws ends the process. SubmitWork may be
// called from any thread; Start and Stop from the owner's thread.
class ThreadedWorkQueue {
public:
    ThreadedWorkQueue() = default;
    ~ThreadedWorkQueue();
    ThreadedWorkQueue(const ThreadedWorkQueue&) = delete;
    ThreadedWorkQueue& operator=(const ThreadedWorkQueue&) = delete;

    // Starts the worker; does nothing while running. Start after Stop starts a
    // new worker.
    void Start();
    // Dropped with an error log while the queue is not running.
    void SubmitWork(std::function<void()> job);
    // Lets the job in progress finish, joins the worker and discards every job
    // still queued. Does nothing while not running.
    void Stop();

    bool IsRunning() const { return m_running.load(); }

private:
    void WorkerLoop();

    std::atomic<bool> m_running{false};
    std::thread m_worker;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::deque<std::function<void()>> m_jobs;
};

}  // namespace qv
