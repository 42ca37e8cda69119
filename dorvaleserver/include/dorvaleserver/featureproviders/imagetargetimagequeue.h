// ImageTargetImageQueue: the images of image-target requests, decoded and
// handed on one at a time off the image-tracking device's thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qv {

// One worker thread runs the jobs in the order they were submitted, never
// two at once, so that the images of adds and removes reach the targets in
// the order the requests came, while the device answers the next request.
// What the queued jobs hold is bounded: a submit waits while the jobs not
// yet started hold more than kMaxQueuedBytes (a client sending adds faster
// than they decode is slowed, never given unbounded memory).
//
// Threads: Submit from one thread at a time (the device thread); WaitIdle
// from any; the destructor from the submitting thread. m_mutex guards the
// queue, its byte count and the idle state, and is never held while a job
// runs.
class ImageTargetImageQueue {
public:
    // An image file is read whole before its job is queued: one of the
    // largest files an image may be (kMaxImageFileBytes) waits at a time.
    static constexpr size_t kMaxQueuedBytes = size_t{256} << 20;

    ImageTargetImageQueue();
    // Lets the running job finish and drops those not started.
    ~ImageTargetImageQueue();
    ImageTargetImageQueue(const ImageTargetImageQueue&) = delete;
    ImageTargetImageQueue& operator=(const ImageTargetImageQueue&) = delete;

    // Queues job, which holds bytes bytes until it has run. Waits first
    // while the queued jobs hold more than kMaxQueuedBytes; a job larger
    // than that waits only for an empty queue.
    void Submit(size_t bytes, std::function<void()> job);
    // Waits until every job submitted before the call has run; false after
    // timeoutMs.
    bool WaitIdle(int64_t timeoutMs);

private:
    struct Job {
        size_t bytes = 0;
        std::function<void()> run;
    };
    void WorkerLoop();

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;       // guarded by m_mutex
    size_t m_queuedBytes = 0;     // guarded by m_mutex
    bool m_running = false;       // a job runs; guarded by m_mutex
    bool m_stopping = false;      // guarded by m_mutex
    std::thread m_worker;
};

}  // namespace qv
