// Waiting for, killing and finding processes through pidfds and /proc.
#include <utils/process.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>
#include <utils/stringutils.h>

#include "processrunstate.h"

namespace qv {

namespace {

ProcessResult MakeResult(int32_t code, int32_t kind) {
    ProcessResult result;
    result.code = code;
    result.kind = kind;
    return result;
}

// 0: not ready within timeoutMs (-1 without limit), 1: readable, -1: errno set.
int PollReadable(int fd, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    return RetryInterrupted("poll", [&] {
               pollfd pfd{fd, POLLIN, 0};
               int waitMs = timeoutMs;
               if (timeoutMs > 0) {
                   const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now());
                   waitMs = static_cast<int>(std::max<int64_t>(0, left.count()));
               }
               return poll(&pfd, 1, waitMs);
           })
        .Get();
}

// The file name of the program a process runs; false when it cannot be read
// (a process of another user, or a kernel thread).
bool GetExecutableFileName(uint32_t pid, std::string& name) {
    char link[PATH_MAX + 1];
    std::string path = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = readlink(path.c_str(), link, PATH_MAX);
    if (length <= 0) {
        return false;
    }
    std::string target(link, static_cast<size_t>(length));
    static const std::string kDeleted = " (deleted)";
    if (target.size() > kDeleted.size() && target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        target.resize(target.size() - kDeleted.size());
    }
    name = GetFileName(target);
    return true;
}

// The file name that a name asks for, lower case.
std::string WantedFileName(const char* name) {
    std::string wanted = name;
    const size_t separator = wanted.find_last_of("/\\");
    if (separator != std::string::npos) {
        wanted.erase(0, separator + 1);
    }
    return ToLower(wanted);
}

// Whether the process runs the program of that file name (as WantedFileName
// gives it); a trailing ".exe" on the wanted name is accepted too.
bool RunsProgram(uint32_t pid, const std::string& wanted) {
    std::string fileName;
    if (!GetExecutableFileName(pid, fileName)) {
        return false;
    }
    fileName = ToLower(fileName);
    return fileName == wanted || fileName + ".exe" == wanted;
}

// The real and effective user ids a process runs as, from its status file;
// false when they cannot be read (it ended).
bool GetProcessUserIds(uint32_t pid, uid_t& realId, uid_t& effectiveId) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            unsigned long realValue = 0;
            unsigned long effectiveValue = 0;
            if (!(fields >> realValue >> effectiveValue)) {
                return false;
            }
            realId = static_cast<uid_t>(realValue);
            effectiveId = static_cast<uid_t>(effectiveValue);
            return true;
        }
    }
    return false;
}

}  // namespace

Process::Process(uint32_t pid) : m_pid(pid) {
    if (pid != 0 && pid <= static_cast<uint32_t>(INT_MAX)) {
        m_handle.Reset(pidfd_open(static_cast<pid_t>(pid), 0));
    }
}

Process::Process(uint32_t pid, OwnedDescriptor handle, std::unique_ptr<ProcessRunState> runState)
    : m_pid(pid), m_handle(std::move(handle)), m_runState(std::move(runState)) {}

Process::~Process() = default;
Process::Process(Process&& other) noexcept = default;
Process& Process::operator=(Process&& other) noexcept = default;

bool Process::IsRunning() const { return m_handle && PollReadable(m_handle.Get(), 0) == 0; }

ProcessResult Process::Wait(int64_t timeoutMs) {
    if (m_result) {
        return *m_result;
    }
    if (!m_handle) {
        return MakeResult(ProcessResult::kUnknownCode, ProcessResult::Failed);
    }
    int pollTimeout = timeoutMs < 0 || timeoutMs > INT_MAX ? -1 : static_cast<int>(timeoutMs);
    int ready = PollReadable(m_handle.Get(), pollTimeout);
    if (ready == 0) {
        return MakeResult(0, ProcessResult::Running);
    }
    if (ready < 0) {
        return MakeResult(errno, ProcessResult::Failed);
    }
    siginfo_t info{};
    const bool waited = !RetryInterrupted("waitid", [&] {
                             return waitid(P_PIDFD, static_cast<id_t>(m_handle.Get()), &info, WEXITED);
                         }).Failed();
    m_handle.Reset();
    if (!waited) {
        // Not our child (or already reaped): the process ended but its status
        // is not ours to read.
        return Finalize(MakeResult(ProcessResult::kUnknownCode, ProcessResult::Failed));
    }
    if (info.si_code == CLD_EXITED) {
        return Finalize(MakeResult(info.si_status, ProcessResult::Exited));
    }
    if (m_killed && info.si_status == SIGKILL) {
        return Finalize(MakeResult(-1, ProcessResult::Exited));
    }
    return Finalize(MakeResult(info.si_status, ProcessResult::Crashed));
}

ProcessResult Process::Kill() {
    if (m_handle && !m_result) {
        if (pidfd_send_signal(m_handle.Get(), SIGKILL, nullptr, 0) == 0) {
            m_killed = true;
        } else if (errno != ESRCH) {  // ESRCH: it has ended already
            int error = errno;
            LOG_ERROR("Failed to terminate process %u: %s", m_pid, GetSystemErrorText(error).c_str());
            return MakeResult(error, ProcessResult::Running);
        }
    }
    return Wait(kWaitForever);
}

const ProcessResult& Process::Finalize(const ProcessResult& result) {
    m_result = std::make_unique<ProcessResult>(result);
    LOG_VERBOSE("The result of finalizing pid %d is %d / 0x%x", static_cast<int>(m_pid), m_result->kind,
                static_cast<unsigned>(m_result->code));
    if (m_runState) {
        m_runState->CollectOutput(*m_result);
        m_runState.reset();
    }
    return *m_result;
}

FILE* Process::GetInputFileDescriptor() {
    if (!m_runState) {
        return nullptr;
    }
    OwnedDescriptor fd = m_runState->TakeInputFd();
    FILE* file = nullptr;
    if (!fd) {
        errno = EBADF;
    } else {
        file = fdopen(fd.Get(), "w");
    }
    if (file == nullptr) {
        LOG_ERROR("Failed to map input to file: %s", std::strerror(errno));
        return nullptr;
    }
    // The stream closes it now.
    fd.Release();
    return file;
}

std::vector<uint32_t> Process::FindRunningProcesses(const char* name) {
    std::vector<uint32_t> pids;
    const std::string wanted = name != nullptr ? WantedFileName(name) : std::string();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        LOG_ERROR("Failed to list processes: %s", GetSystemErrorText(errno).c_str());
        return pids;
    }
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        unsigned long value = std::strtoul(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || value == 0 || value > INT_MAX) {
            continue;
        }
        uint32_t pid = static_cast<uint32_t>(value);
        if (name != nullptr && !RunsProgram(pid, wanted)) {
            continue;
        }
        // Only processes this process may signal, and not those that ended.
        if (kill(static_cast<pid_t>(pid), 0) != 0) {
            continue;
        }
        const OwnedDescriptor handle(pidfd_open(static_cast<pid_t>(pid), 0));
        if (handle && PollReadable(handle.Get(), 0) == 0) {
            pids.push_back(pid);
        }
    }
    closedir(proc);
    return pids;
}

bool Process::IsAnyRunning(const char* name) { return !FindRunningProcesses(name).empty(); }

bool Process::KillAll(const char* name) {
    if (name == nullptr || *name == '\0') {
        LOG_ERROR("KillAll failed, a process name is required");
        return false;
    }
    const std::string wanted = WantedFileName(name);
    const uint32_t self = static_cast<uint32_t>(getpid());
    const uid_t user = getuid();
    bool found = false;
    for (uint32_t pid : FindRunningProcesses(name)) {
        if (pid == self) {
            continue;
        }
        // The pidfd holds the process: what is read of the pid next is its
        // own as long as it still runs after the reading (a pid freed and
        // reused since the listing leaves the pidfd on the ended process).
        Process process(pid);
        uid_t realId = 0;
        uid_t effectiveId = 0;
        if (!RunsProgram(pid, wanted) || !GetProcessUserIds(pid, realId, effectiveId) || realId != user ||
            effectiveId != user || !process.IsRunning()) {
            continue;
        }
        found = true;
        process.Kill();
    }
    return found;
}

}  // namespace qv
