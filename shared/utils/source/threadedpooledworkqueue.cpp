// The pooled job queue.
#include <utils/threadedpooledworkqueue.h>

#include <algorithm>

#include <logging/logger.h>

namespace qv {

// Runs queued jobs on a fixed set of threads that share one deque, one mutex and one condition.
// Startup creates the threads once, and each takes jobs from the front and runs them outside the
// lock. Shutdown clears the running flag, wakes all workers and joins them, and the destructor
// does the same. Jobs still queued then are run first, since a worker leaves only when the deque
// is empty.
ThreadedPooledWorkQueue::~ThreadedPooledWorkQueue() { Shutdown(); }

unsigned ThreadedPooledWorkQueue::ComputeWorkerCount(unsigned hardwareThreads, unsigned requested) {
    unsigned half = (hardwareThreads + 1) / 2;
    unsigned wanted = requested != 0 ? requested : hardwareThreads;
    // With 8 hardware threads, a request of 0 gives 4, 2 gives 2 and 16 gives 4. The lower bound
    // of 1 covers hardware_concurrency returning 0.
    return std::max(1u, std::min(half, wanted));
}

void ThreadedPooledWorkQueue::Startup(unsigned requested) {
    std::lock_guard lock(m_mutex);
    if (m_running) {
        return;
    }
    m_running = true;
    unsigned count = ComputeWorkerCount(std::thread::hardware_concurrency(), requested);
    LOG_VERBOSE("ThreadedPooledWorkQueue initialized with: %u threads, requested: %u", count, requested);
    m_workers.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        m_workers.emplace_back(&ThreadedPooledWorkQueue::WorkerLoop, this);
    }
}

void ThreadedPooledWorkQueue::Shutdown() {
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        if (!m_running && m_workers.empty()) {
            return;
        }
        LOG_VERBOSE("Shutting down ThreadedPooledWorkQueue...");
        m_running = false;
        // Taking the threads out under the lock keeps two callers from joining the same one. The
        // joins come after unlocking because workers need the mutex to finish.
        workers.swap(m_workers);
    }
    m_condition.notify_all();
    for (auto& worker : workers) {
        worker.join();
    }
}

void ThreadedPooledWorkQueue::WorkerLoop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_condition.wait(lock, [this] { return !m_running || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                return;
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

}  // namespace qv
