// The single-worker job queue.
#include <utils/threadedworkqueue.h>

#include <logging/logger.h>

namespace qv {

ThreadedWorkQueue::~ThreadedWorkQueue() { Stop(); }

void ThreadedWorkQueue::Start() {
    std::lock_guard lock(m_mutex);
    if (m_running) {
        return;
    }
    m_running = true;
    m_worker = std::thread(&ThreadedWorkQueue::WorkerLoop, this);
}

void ThreadedWorkQueue::SubmitWork(std::function<void()> job) {
    {
        // Tested under the lock so that no job can slip in after Stop has
        // cleared the flag and then linger until the next Start.
        std::lock_guard lock(m_mutex);
        if (m_running) {
            m_jobs.push_back(std::move(job));
            m_condition.notify_one();
            return;
        }
    }
    LOG_ERROR("Work queue has not been initialized! Request ignored.");
}

void ThreadedWorkQueue::Stop() {
    {
        std::lock_guard lock(m_mutex);
        if (!m_running) {
            return;
        }
        m_running = false;
        m_condition.notify_all();
    }
    m_worker.join();
    std::deque<std::function<void()>> discarded;
    {
        std::lock_guard lock(m_mutex);
        discarded.swap(m_jobs);
    }
    // Destroyed outside the lock: a job's captures may do anything.
}

void ThreadedWorkQueue::WorkerLoop() {
    while (m_running) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_condition.wait(lock, [this] { return !m_jobs.empty() || !m_running; });
            if (!m_running) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace qv
