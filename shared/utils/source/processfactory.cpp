// Starting child programs from an argument vector: with posix_spawn, or with
// fork and exec when the child must ask to be traced or set limits of its own
// before its program runs.
#include <utils/processfactory.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/wait.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <set>
#include <utility>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <systemcalls/owneddescriptor.h>
#include <utils/osutils.h>

#include "processrunstate.h"

extern char** environ;

namespace qv {

namespace {

// A pipe whose both ends close on exec; the spawn's dup2 gives the child its
// own inheritable copy.
struct Pipe {
    OwnedDescriptor read;
    OwnedDescriptor write;

    bool Open() { return OpenPipe(O_CLOEXEC, &read, &write); }
};

struct SpawnPipes {
    Pipe output;
    Pipe error;
    Pipe input;
};

std::string VariableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The command line as a user would type it; only for the log.
std::string DescribeCommandLine(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& argument : arguments) {
        if (!text.empty()) {
            text += ' ';
        }
        if (argument.find_first_of(" \t\r\n|<>^") != std::string::npos) {
            text += '"' + argument + '"';
        } else {
            text += argument;
        }
    }
    return text;
}

// Owns the spawn attributes and file actions for the duration of one spawn.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

[[noreturn]] void ThrowSystemError(const char* what, int error) {
    throw ProcessException(what + GetSystemErrorText(error));
}

// What a forked child does before its program runs, all prepared before the
// fork: between fork and exec the child makes only async-signal-safe calls
// (no allocation, no lock, no log).
struct ChildPlan {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    int input = -1;   // onto standard input; -1: /dev/null
    int output = -1;  // onto standard output; -1: inherited
    int error = -1;   // onto standard error; -1: inherited
    const char* directory = nullptr;
    bool ownGroup = false;
    bool ownSession = false;
    // Asks to be traced by its parent, which sees it stop at its program's
    // first instruction.
    bool traceMe = false;
    // Soft and hard limits, resource and value; never null.
    const std::vector<std::pair<int, uint64_t>>* limits = nullptr;
};

// fd as target in the child, inheritable; false with errno set.
bool MoveOnto(int fd, int target) {
    if (fd == target) {
        // dup2 would leave the close-on-exec flag of the pipe's end.
        return fcntl(fd, F_SETFD, 0) == 0;
    }
    return dup2(fd, target) == target;
}

// The steps of a forked child, named in the error of one that failed.
enum ChildStep { kOpenNull, kMoveDescriptors, kNewGroup, kSetLimits, kChangeDirectory, kTraceMe, kExecute };
constexpr const char* kChildStepNames[] = {"open /dev/null", "dup2",  "setpgid/setsid", "setrlimit",
                                           "chdir",          "ptrace", "execve"};

// What a failed child step reports: the step and its errno.
struct ChildFailure {
    int step = 0;
    int error = 0;
};

// A failed step of the forked child: writes a ChildFailure to report (closed
// on exec, so an exec that succeeds closes it unwritten) and ends the child.
[[noreturn]] void FailChildStep(int report, ChildStep step) {
    const ChildFailure failure{step, errno};
    RetryInterrupted("write", [&] { return write(report, &failure, sizeof(failure)); });
    _exit(127);
}

// The forked child's side, from the fork to its program.
[[noreturn]] void RunChild(const ChildPlan& plan, int report) {
    const auto fail = [report](ChildStep step) { FailChildStep(report, step); };
    // As posix_spawn's child: handlers go at exec, and an ignored signal
    // would stay ignored, so every disposition goes back to the default
    // (SIGKILL and SIGSTOP refuse, as they may).
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        sigaction(signal, &defaults, nullptr);
    }
    if (plan.input < 0) {
        const int null = open("/dev/null", O_RDONLY);
        if (null < 0) {
            fail(kOpenNull);
        }
        if (!MoveOnto(null, STDIN_FILENO)) {
            fail(kMoveDescriptors);
        }
        if (null != STDIN_FILENO) {
            close(null);
        }
    }
    if ((plan.input >= 0 && !MoveOnto(plan.input, STDIN_FILENO)) ||
        (plan.output >= 0 && !MoveOnto(plan.output, STDOUT_FILENO)) ||
        (plan.error >= 0 && !MoveOnto(plan.error, STDERR_FILENO))) {
        fail(kMoveDescriptors);
    }
    if ((plan.ownGroup && setpgid(0, 0) != 0) || (plan.ownSession && setsid() < 0)) {
        fail(kNewGroup);
    }
    for (const auto& [resource, value] : *plan.limits) {
        struct rlimit limit {};
        if (getrlimit(resource, &limit) != 0) {
            fail(kSetLimits);
        }
        // Never above the hard limit this process was given: only a
        // privileged process may raise it.
        rlim_t wanted = static_cast<rlim_t>(value);
        if (limit.rlim_max != RLIM_INFINITY && wanted > limit.rlim_max) {
            wanted = limit.rlim_max;
        }
        limit.rlim_cur = wanted;
        limit.rlim_max = wanted;
        if (setrlimit(resource, &limit) != 0) {
            fail(kSetLimits);
        }
    }
    if (plan.directory != nullptr && chdir(plan.directory) != 0) {
        fail(kChangeDirectory);
    }
    if (plan.traceMe && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
        fail(kTraceMe);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.executable, plan.argv, plan.envp);
    FailChildStep(report, kExecute);
}

// Forks a child that follows plan; its id, or an exception naming the step
// that failed (the child then reaped).
pid_t ForkChild(const ChildPlan& plan) {
    OwnedDescriptor reportRead;
    OwnedDescriptor reportWrite;
    if (!OpenPipe(O_CLOEXEC, &reportRead, &reportWrite)) {
        ThrowSystemError("Failed to create pipes: ", errno);
    }
    // No handler of this process may run in the child before its
    // dispositions are reset: every signal is blocked across the fork (the
    // child unblocks them just before exec).
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = fork();
    if (pid == 0) {
        RunChild(plan, reportWrite.Get());
    }
    const int forkError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    reportWrite.Close();
    if (pid < 0) {
        ThrowSystemError("Failed to execute: ", forkError);
    }
    ChildFailure failure;
    const auto count = RetryInterrupted("read", [&] { return read(reportRead.Get(), &failure, sizeof(failure)); });
    if (count.Get() == static_cast<ssize_t>(sizeof(failure))) {
        RetryInterrupted("waitpid", [&] { return waitpid(pid, nullptr, 0); });
        const bool known = failure.step >= 0 && failure.step <= kExecute;
        throw ProcessException(std::string("Failed to execute: ") + (known ? kChildStepNames[failure.step] : "?") +
                               ": " + GetSystemErrorText(failure.error));
    }
    return pid;
}

}  // namespace

ProcessFactory::ProcessFactory(const std::vector<std::string>& args) : m_arguments(args) {
    if (!args.empty()) {
        m_executable = FindExecutableOnPath(args.front());
    }
}

ProcessFactory& ProcessFactory::AddEnvironment(const std::vector<std::string>& entries) {
    m_environment.insert(m_environment.end(), entries.begin(), entries.end());
    return *this;
}

ProcessFactory& ProcessFactory::SetWorkingDirectory(const std::string& directory) {
    m_workingDirectory = directory;
    return *this;
}

ProcessFactory& ProcessFactory::UseExecutableDirectory() {
    m_workingDirectory = GetDirectoryName(m_executable);
    return *this;
}

ProcessFactory& ProcessFactory::CaptureOutput() {
    m_captureOutput = true;
    return *this;
}

ProcessFactory& ProcessFactory::SetOutputDescriptor(int fd) {
    m_outputFd = fd;
    return *this;
}

ProcessFactory& ProcessFactory::WithInputPipe() {
    m_captureInput = true;
    return *this;
}

ProcessFactory& ProcessFactory::SetErrorDescriptor(int fd) {
    m_errorFd = fd;
    return *this;
}

ProcessFactory& ProcessFactory::SetInputDescriptor(int fd) {
    m_inputFd = fd;
    return *this;
}

ProcessFactory& ProcessFactory::SetResourceLimit(int resource, uint64_t value) {
    for (auto& limit : m_limits) {
        if (limit.first == resource) {
            limit.second = value;
            return *this;
        }
    }
    m_limits.emplace_back(resource, value);
    return *this;
}

ProcessFactory& ProcessFactory::RunInConsole() {
    m_runInConsole = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunDetached() {
    m_runDetached = true;
    return *this;
}

ProcessFactory& ProcessFactory::AsDebuggee() {
    m_asDebuggee = true;
    return *this;
}

Process ProcessFactory::Spawn() const {
    if (m_arguments.empty() || m_executable.empty()) {
        ThrowSystemError("Failed to execute: ", ENOENT);
    }
    if (Logger::Get().GetVerbosity() > kLogInfo) {
        std::string text = m_workingDirectory + "> ";
        for (const auto& entry : m_environment) {
            text += entry + ' ';
        }
        LOG_VERBOSE("Spawning process: %s", (text + DescribeCommandLine(m_arguments)).c_str());
    }

    SpawnPipes pipes;
    if (m_captureOutput && (!pipes.output.Open() || !pipes.error.Open())) {
        ThrowSystemError("Failed to create pipes: ", errno);
    }
    if (m_captureInput && !pipes.input.Open()) {
        ThrowSystemError("Failed to create pipes: ", errno);
    }

    if (m_runInConsole && m_runDetached) {
        LOG_WARNING("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()");
    }
    const bool ownGroup = m_runInConsole;
    const bool ownSession = m_runDetached && !m_runInConsole;

    std::vector<char*> argv;
    for (const auto& argument : m_arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    // Inherited variables first, less those that an added entry replaces.
    std::vector<char*> envp;
    if (!m_environment.empty()) {
        std::set<std::string> replaced;
        for (const auto& entry : m_environment) {
            replaced.insert(VariableName(entry));
        }
        for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
            if (replaced.count(VariableName(*variable)) == 0) {
                envp.push_back(*variable);
            }
        }
        for (const auto& entry : m_environment) {
            envp.push_back(const_cast<char*>(entry.c_str()));
        }
        envp.push_back(nullptr);
    }

    // Resolved against this process's directory, not the child's.
    std::string executable = IsAbsolutePath(m_executable) ? m_executable : GetFullPath(m_executable);
    pid_t pid = 0;
    // The child's standard output: a pipe, the caller's descriptor, or ours.
    const int output = m_captureOutput ? pipes.output.write.Get() : m_outputFd;
    if (m_asDebuggee || !m_limits.empty()) {
        // posix_spawn has no step between its fork and its exec.
        ChildPlan plan;
        plan.executable = executable.c_str();
        plan.argv = argv.data();
        plan.envp = envp.empty() ? environ : envp.data();
        plan.input = m_captureInput ? pipes.input.read.Get() : m_inputFd;
        plan.output = output;
        plan.error = m_captureOutput ? pipes.error.write.Get() : m_errorFd;
        plan.directory = m_workingDirectory.empty() ? nullptr : m_workingDirectory.c_str();
        plan.ownGroup = ownGroup;
        plan.ownSession = ownSession;
        plan.traceMe = m_asDebuggee;
        plan.limits = &m_limits;
        pid = ForkChild(plan);
    } else {
        SpawnSetup setup;
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&setup.actions, output, STDOUT_FILENO);
        }
        if (m_captureOutput) {
            posix_spawn_file_actions_adddup2(&setup.actions, pipes.error.write.Get(), STDERR_FILENO);
        } else if (m_errorFd >= 0) {
            posix_spawn_file_actions_adddup2(&setup.actions, m_errorFd, STDERR_FILENO);
        }
        if (m_captureInput) {
            posix_spawn_file_actions_adddup2(&setup.actions, pipes.input.read.Get(), STDIN_FILENO);
        } else if (m_inputFd >= 0) {
            posix_spawn_file_actions_adddup2(&setup.actions, m_inputFd, STDIN_FILENO);
        } else {
            posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        }
        if (!m_workingDirectory.empty()) {
            posix_spawn_file_actions_addchdir_np(&setup.actions, m_workingDirectory.c_str());
        }

        // The child starts with no blocked signals and no ignored ones (this
        // process may ignore SIGPIPE, for example).
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        sigset_t signals;
        sigemptyset(&signals);
        posix_spawnattr_setsigmask(&setup.attributes, &signals);
        sigfillset(&signals);
        posix_spawnattr_setsigdefault(&setup.attributes, &signals);
        if (ownGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&setup.attributes, 0);
        } else if (ownSession) {
            flags |= POSIX_SPAWN_SETSID;
        }
        posix_spawnattr_setflags(&setup.attributes, flags);
        const int error = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                      envp.empty() ? environ : envp.data());
        if (error != 0) {
            ThrowSystemError("Failed to execute: ", error);
        }
    }

    OwnedDescriptor handle(pidfd_open(pid, 0));
    if (!handle) {
        const int error = errno;
        kill(pid, SIGKILL);
        RetryInterrupted("waitpid", [&] { return waitpid(pid, nullptr, 0); });
        ThrowSystemError("Failed to execute: ", error);
    }

    // The child holds its own copies now; closing ours lets the monitors see
    // the end of the output and the child see the end of its input.
    pipes.output.write.Close();
    pipes.error.write.Close();
    pipes.input.read.Close();
    for (const OwnedDescriptor* fd : {&pipes.output.read, &pipes.error.read}) {
        if (*fd) {
            fcntl(fd->Get(), F_SETFL, fcntl(fd->Get(), F_GETFL) | O_NONBLOCK);
        }
    }
    auto runState = std::make_unique<ProcessRunState>(m_captureOutput, std::move(pipes.output.read),
                                                      std::move(pipes.error.read), std::move(pipes.input.write));
    return Process(static_cast<uint32_t>(pid), std::move(handle), std::move(runState));
}

ProcessResult ProcessFactory::Run() const { return Spawn().Wait(Process::kWaitForever); }

}  // namespace qv
