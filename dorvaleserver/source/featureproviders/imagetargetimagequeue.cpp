// ImageTargetImageQueue: the worker, the bound on queued bytes and the wait
// for an idle queue.
#include <dorvaleserver/featureproviders/imagetargetimagequeue.h>

#include <chrono>
#include <utility>

namespace qv {

// Runs submitted jobs one at a time, in order, on a worker thread that the constructor starts. One
// mutex guards the job list, byte count and flags. Submitters, the worker and idle waiters share
// one condition variable, so wake-ups use notify_all. Destruction drops waiting jobs and joins
// after the running one ends.
ImageTargetImageQueue::ImageTargetImageQueue() : m_worker([this] { WorkerLoop(); }) {}

ImageTargetImageQueue::~ImageTargetImageQueue() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_jobs.clear();
        m_queuedBytes = 0;
    }
    m_changed.notify_all();
    m_worker.join();
}

void ImageTargetImageQueue::Submit(size_t bytes, std::function<void()> job) {
    std::unique_lock lock(m_mutex);
    // An empty queue takes a job of any size; otherwise one larger than the bound would wait
    // forever.
    m_changed.wait(lock, [&] { return m_stopping || m_jobs.empty() || m_queuedBytes + bytes <= kMaxQueuedBytes; });
    if (m_stopping) {
        return;
    }
    m_jobs.push_back(Job{bytes, std::move(job)});
    m_queuedBytes += bytes;
    lock.unlock();
    m_changed.notify_all();
}

bool ImageTargetImageQueue::WaitIdle(int64_t timeoutMs) {
    std::unique_lock lock(m_mutex);
    // Returns true when stopping as well as when idle, and false on a timeout.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_stopping || (m_jobs.empty() && !m_running); });
}

void ImageTargetImageQueue::WorkerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [&] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping) {
            return;
        }
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_queuedBytes -= job.bytes;
        m_running = true;
        lock.unlock();
        m_changed.notify_all();
        job.run();
        // The job's captures (the image's bytes) go before the next one
        // starts.
        job = Job{};
        lock.lock();
        m_running = false;
        m_changed.notify_all();
    }
}

}  // namespace qv
