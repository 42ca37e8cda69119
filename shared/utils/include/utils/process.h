// Process: the handle of a started or found program.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <systemcalls/owneddescriptor.h>
#include <utils/processresult.h>

namespace qv {

class ProcessRunState;
class ProcessFactory;

// Holds a pidfd of the process. The first Wait or Kill that observes the end
// stores the result, closes the pidfd, and collects the captured output; later
// calls return the stored result. Used from one thread at a time; movable, not
// copyable. Destroying it does not stop the program.
class Process {
public:
    static constexpr int64_t kWaitForever = INT64_MAX;

    // Opens an existing process; id 0 or a process that cannot be opened gives
    // no handle. Only children of this process report their exit status.
    explicit Process(uint32_t pid);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    uint32_t GetId() const { return m_pid; }
    // The pidfd, owned by the process object; -1 when there is none.
    int GetHandle() const { return m_handle.Get(); }
    bool IsRunning() const;

    // kWaitForever, and any value below 0 or above INT32_MAX, waits without
    // limit; a time-out gives {0, Running}.
    ProcessResult Wait(int64_t timeoutMs);
    // SIGKILL, then a wait without limit: {-1, Exited} for a running child.
    ProcessResult Kill();
    // Stores result and collects the captured output into it.
    const ProcessResult& Finalize(const ProcessResult& result);

    // The write end of the child's input pipe as a stream; the caller owns it
    // and fcloses it, which the child reads as the end of its input. Only the
    // first call succeeds. Writing after the child ended raises SIGPIPE unless
    // the process ignores that signal.
    FILE* GetInputFileDescriptor();

    // Processes this process may signal that still run, in /proc order. A name
    // is reduced to its file name and compared case-insensitively with each
    // executable's file name; a trailing ".exe" on the name is also accepted.
    // Null: every such process.
    static std::vector<uint32_t> FindRunningProcesses(const char* name);
    static bool IsAnyRunning(const char* name);
    // Kills (as Kill does, waiting for each to end) the processes that
    // FindRunningProcesses(name) finds and that run as this process's user
    // (real and effective user id both this process's real one), in list
    // order; never this process. True when at least one such process was
    // found, whatever the kills gave. A null or empty name kills nothing and
    // gives false (logged): it would name every process of the user.
    static bool KillAll(const char* name);

private:
    friend class ProcessFactory;
    Process(uint32_t pid, OwnedDescriptor handle, std::unique_ptr<ProcessRunState> runState);

    uint32_t m_pid = 0;
    OwnedDescriptor m_handle;
    std::unique_ptr<ProcessRunState> m_runState;
    std::unique_ptr<ProcessResult> m_result;
    // Set once Kill sent SIGKILL, so that dying of it reads as Exited -1.
    bool m_killed = false;
};

}  // namespace qv
