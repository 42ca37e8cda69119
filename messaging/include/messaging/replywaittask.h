// ReplyWaitTask: work a thread does while it waits for its hub's answer, so
// that a thread that also serves clients of its own keeps serving them while
// the hub is slow, frozen or gone.
#pragma once

#include <functional>

namespace qv {

// Threads: everything here is per thread; a task set on one thread never runs
// on another. The waits that run the task are those of request/reply client
// pipes that watch for the hub's loss (a wait with a time-out other than 0
// and kWaitForeverMs); between slices of such a wait the thread runs its
// task. The task never runs inside itself: waits the task makes only wait.
class ScopedReplyWaitTask {
public:
    // Sets task as the calling thread's task until destruction, which puts
    // back the one set before (scopes nest).
    explicit ScopedReplyWaitTask(std::function<void()> task);
    ~ScopedReplyWaitTask();
    ScopedReplyWaitTask(const ScopedReplyWaitTask&) = delete;
    ScopedReplyWaitTask& operator=(const ScopedReplyWaitTask&) = delete;

    // Whether the calling thread has a task that may run now (set, and not
    // running already).
    static bool IsRunnable();
    // Runs the calling thread's task when it is runnable; waitingFor (may be
    // null) is the pipe whose wait runs it, which the task may not use (see
    // IsWaitingFor). False when nothing ran.
    static bool Run(const void* waitingFor);
    // Whether the calling thread runs its task now.
    static bool IsRunning();
    // Whether the calling thread runs its task inside a wait of pipe: a
    // transfer of that pipe would break the exchange it waits for.
    static bool IsWaitingFor(const void* pipe);

private:
    std::function<void()> m_task;
    ScopedReplyWaitTask* m_previous = nullptr;
};

}  // namespace qv
