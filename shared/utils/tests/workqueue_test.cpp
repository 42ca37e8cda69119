// Tests of the single-worker and pooled job queues.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <utils/threadedpooledworkqueue.h>
#include <utils/threadedworkqueue.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

// Runs a last job on the queue and waits for it, so that every job submitted
// before has run (the single worker keeps submission order).
void Flush(ThreadedWorkQueue& queue) {
    // The queue must be running: a stopped one drops the job, and the wait below would never
    // return.
    std::promise<void> done;
    queue.SubmitWork([&done] { done.set_value(); });
    done.get_future().wait();
}

TEST(ThreadedWorkQueue, RunsJobsInOrderOnOneThread) {
    ThreadedWorkQueue queue;
    queue.Start();
    queue.Start();  // no second worker
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        // The index is copied because the loop changes it before the job may run; the vectors are
        // shared by reference.
        queue.SubmitWork([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    // Only the worker touches the vectors until this returns; the promise then orders its writes
    // before the reads below.
    Flush(queue);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(order[i], i);
        EXPECT_EQ(threads[i], threads[0]);
    }
    EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(ThreadedWorkQueue, StopFinishesTheRunningJobAndDiscardsTheRest) {
    ThreadedWorkQueue queue;
    std::atomic<int> ran{0};
    queue.SubmitWork([&ran] { ++ran; });  // before Start: dropped for good
    queue.Stop();                         // not running: nothing

    queue.Start();
    std::promise<void> started;
    std::promise<void> release;
    // A shared_future can be copied into the job's closure, while a plain future would make that
    // closure move-only.
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> blockerFinished{false};
    queue.SubmitWork([&, gate] {
        started.set_value();
        gate.wait();
        blockerFinished = true;
    });
    // Without this wait Stop could come before the blocker begins and discard it with the rest.
    started.get_future().wait();
    for (int i = 0; i < 10; ++i) {
        queue.SubmitWork([&ran] { ++ran; });
    }
    // Stop waits for the running job, which waits for the release, so calling it on this thread
    // would deadlock.
    std::thread stopper([&queue] { queue.Stop(); });
    // Releasing before Stop has taken effect would let the worker go on to the ten counting jobs.
    // The result is only checked after the join, since leaving the test with a joinable thread
    // ends the program.
    const bool stopping = test::WaitUntil([&queue] { return !queue.IsRunning(); });
    release.set_value();
    stopper.join();
    EXPECT_TRUE(stopping) << "the queue still ran while its running job held Stop";
    EXPECT_TRUE(blockerFinished);
    EXPECT_EQ(ran, 0);

    queue.SubmitWork([&ran] { ++ran; });  // after Stop: dropped
    queue.Start();
    // Adding 100 tells this job from the twelve dropped ones: had one of those survived the
    // restart, the total would be 101 or more.
    queue.SubmitWork([&ran] { ran += 100; });
    Flush(queue);
    EXPECT_EQ(ran, 100);
}

TEST(ThreadedPooledWorkQueue, WorkerCount) {
    // The cases expect half the hardware threads, rounded up and at least 1, as both default and
    // ceiling: 7 gives 4, 0 gives 1, and 16 requested of 8 gives 4. A request of 0 takes the
    // default.
    struct Case {
        unsigned hardware;
        unsigned requested;
        unsigned expected;
    } cases[] = {
        {8, 0, 4}, {8, 2, 2}, {8, 16, 4}, {1, 0, 1}, {1, 5, 1}, {7, 0, 4}, {0, 0, 1}, {0, 3, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThreadedPooledWorkQueue::ComputeWorkerCount(c.hardware, c.requested), c.expected)
            << c.hardware << " hardware threads, " << c.requested << " requested";
    }
}

TEST(ThreadedPooledWorkQueue, RunsQueuedJobsAndDrainsAtShutdown) {
    ThreadedPooledWorkQueue pool;
    std::vector<std::future<int>> results;
    for (int i = 0; i < 10; ++i) {
        results.push_back(pool.SubmitWork([i] { return i * i; }));  // before Startup: they wait
    }
    std::future<void> failing = pool.SubmitWork([]() -> void { throw std::runtime_error("job failed"); });
    pool.Startup(2);
    pool.Startup(2);
    pool.Shutdown();
    for (int i = 0; i < 10; ++i) {
        // A zero wait only polls, so it passes only if Shutdown itself ran the queued jobs to the
        // end.
        ASSERT_EQ(results[i].wait_for(std::chrono::seconds(0)), std::future_status::ready) << i;
        EXPECT_EQ(results[i].get(), i * i);
    }
    // The job's exception travels through its future and is rethrown here, not on the worker.
    EXPECT_THROW(failing.get(), std::runtime_error);
    pool.Shutdown();  // a second shutdown is harmless
    EXPECT_FALSE(pool.IsRunning());
}

TEST(ThreadedPooledWorkQueue, JobsNeverRunLeaveABrokenPromise) {
    std::future<int> orphan;
    {
        ThreadedPooledWorkQueue pool;
        // The pool is never started, so its destructor meets a job still queued.
        orphan = pool.SubmitWork([] { return 1; });
    }
    // Caught by hand because EXPECT_THROW would check the type but not the error code.
    try {
        orphan.get();
        FAIL() << "expected a broken promise";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

}  // namespace
}  // namespace qv
