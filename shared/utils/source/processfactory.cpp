// Starting child programs with posix_spawn from an argument vector.
#include <utils/processfactory.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
// This glibc's header lacks the C linkage block.
extern "C" {
#include <sys/pidfd.h>
}
#include <unistd.h>

#include <cerrno>
#include <set>

#include <logging/logger.h>
#include <utils/osutils.h>

#include "processrunstate.h"

extern char** environ;

namespace qv {

namespace {

// A pipe whose both ends close on exec; the spawn's dup2 gives the child its
// own inheritable copy.
struct Pipe {
    int read = -1;
    int write = -1;

    bool Open() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        read = fds[0];
        write = fds[1];
        return true;
    }
    static void Close(int& fd) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
    void CloseBoth() {
        Close(read);
        Close(write);
    }
};

struct SpawnPipes {
    Pipe output;
    Pipe error;
    Pipe input;

    ~SpawnPipes() {
        output.CloseBoth();
        error.CloseBoth();
        input.CloseBoth();
    }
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

ProcessFactory& ProcessFactory::RunInConsole() {
    m_runInConsole = true;
    return *this;
}

ProcessFactory& ProcessFactory::RunDetached() {
    m_runDetached = true;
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

    SpawnSetup setup;
    if (m_captureOutput) {
        posix_spawn_file_actions_adddup2(&setup.actions, pipes.output.write, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, pipes.error.write, STDERR_FILENO);
    } else if (m_outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, m_outputFd, STDOUT_FILENO);
    }
    if (m_captureInput) {
        posix_spawn_file_actions_adddup2(&setup.actions, pipes.input.read, STDIN_FILENO);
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
    if (m_runInConsole) {
        if (m_runDetached) {
            LOG_WARNING("Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()");
        }
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&setup.attributes, 0);
    } else if (m_runDetached) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&setup.attributes, flags);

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
    int error = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                            envp.empty() ? environ : envp.data());
    if (error != 0) {
        ThrowSystemError("Failed to execute: ", error);
    }

    int handle = pidfd_open(pid, 0);
    if (handle < 0) {
        error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ThrowSystemError("Failed to execute: ", error);
    }

    // The child holds its own copies now; closing ours lets the monitors see
    // the end of the output and the child see the end of its input.
    Pipe::Close(pipes.output.write);
    Pipe::Close(pipes.error.write);
    Pipe::Close(pipes.input.read);
    for (int fd : {pipes.output.read, pipes.error.read}) {
        if (fd >= 0) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
    }
    auto runState = std::make_unique<ProcessRunState>(m_captureOutput, pipes.output.read, pipes.error.read,
                                                      pipes.input.write);
    pipes.output.read = pipes.error.read = pipes.input.write = -1;  // owned by the run state now
    return Process(static_cast<uint32_t>(pid), handle, std::move(runState));
}

ProcessResult ProcessFactory::Run() const { return Spawn().Wait(Process::kWaitForever); }

}  // namespace qv
