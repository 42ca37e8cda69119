// The calling thread's work while it waits for its hub's answer.
#include <messaging/replywaittask.h>

namespace qv {

namespace {

thread_local ScopedReplyWaitTask* t_current = nullptr;
thread_local bool t_running = false;
thread_local const void* t_waitingFor = nullptr;

}  // namespace

ScopedReplyWaitTask::ScopedReplyWaitTask(std::function<void()> task)
    : m_task(std::move(task)), m_previous(t_current) {
    t_current = this;
}

ScopedReplyWaitTask::~ScopedReplyWaitTask() { t_current = m_previous; }

bool ScopedReplyWaitTask::IsRunnable() { return t_current != nullptr && t_current->m_task && !t_running; }

bool ScopedReplyWaitTask::Run(const void* waitingFor) {
    if (!IsRunnable()) {
        return false;
    }
    t_running = true;
    t_waitingFor = waitingFor;
    // A task that throws leaves the thread as it found it.
    struct Reset {
        ~Reset() {
            t_running = false;
            t_waitingFor = nullptr;
        }
    } reset;
    t_current->m_task();
    return true;
}

bool ScopedReplyWaitTask::IsRunning() { return t_running; }

bool ScopedReplyWaitTask::IsWaitingFor(const void* pipe) { return t_running && pipe != nullptr && t_waitingFor == pipe; }

}  // namespace qv
