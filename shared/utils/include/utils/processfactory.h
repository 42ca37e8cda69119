// ProcessFactory: describes one child program and starts it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <utils/process.h>

namespace qv {

// The child is started from an argument vector (no shell, no command line),
// so every argument arrives as given. Setters return the factory to chain.
//
// Its standard input is /dev/null unless WithInputPipe gives it a pipe (or
// SetInputDescriptor a descriptor of the caller's): a
// child never reads this process's own input (a server's console), so a
// program that asks a question reads the end of its input at once instead of
// waiting for, or taking, a line typed at the console.
class ProcessFactory {
public:
    // args[0] is the program, resolved now with FindExecutableOnPath.
    explicit ProcessFactory(const std::vector<std::string>& args);

    // NAME=value entries; each replaces an inherited variable of that name.
    ProcessFactory& AddEnvironment(const std::vector<std::string>& entries);
    // Empty: this process's current directory.
    ProcessFactory& SetWorkingDirectory(const std::string& directory);
    ProcessFactory& UseExecutableDirectory();
    // Standard output and standard error go to pipes read by two threads.
    ProcessFactory& CaptureOutput();
    // Standard output goes to fd, which the caller keeps (the child gets a
    // copy of its own). Not with CaptureOutput.
    ProcessFactory& SetOutputDescriptor(int fd);
    // Standard error goes to fd, which the caller keeps. Not with
    // CaptureOutput.
    ProcessFactory& SetErrorDescriptor(int fd);
    // Standard input comes from a pipe; see Process::GetInputFileDescriptor.
    ProcessFactory& WithInputPipe();
    // Standard input is fd, which the caller keeps (the child gets a copy of
    // its own); one end of a socket pair given as both input and output is
    // a channel both ways. Not with WithInputPipe.
    ProcessFactory& SetInputDescriptor(int fd);
    // The child runs with resource (an RLIMIT_ constant) limited to value,
    // soft and hard, from its first instruction on (set before the program
    // is loaded, so no write or allocation escapes it). A later call for the
    // same resource replaces the value.
    ProcessFactory& SetResourceLimit(int resource, uint64_t value);
    // The child runs in a process group of its own, out of reach of the
    // terminal's interrupt keys.
    ProcessFactory& RunInConsole();
    // The child runs in a session of its own, without a controlling terminal.
    // Ignored, with a warning, together with RunInConsole.
    ProcessFactory& RunDetached();
    // The child starts as a debuggee of this process: it asks to be traced
    // (ptrace) before its program runs, so this process, and only for this
    // child, sees it stop (SIGTRAP, reported by waitpid) at the program's
    // first instruction. The caller is its debugger from then on: the child
    // stops again at each signal it gets until the caller passes it on
    // (PTRACE_CONT) or lets it go (PTRACE_DETACH); meanwhile Process::Wait
    // waits. Its descendants are not traced. Where tracing is refused
    // (seccomp, Yama), Spawn throws "Failed to execute: ptrace: ...".
    ProcessFactory& AsDebuggee();

    // Throws ProcessException.
    Process Spawn() const;
    // Spawn, then wait without limit. Throws ProcessException.
    ProcessResult Run() const;

private:
    std::string m_executable;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    std::string m_workingDirectory;
    std::vector<std::pair<int, uint64_t>> m_limits;  // resource, value
    bool m_runInConsole = false;
    bool m_captureOutput = false;
    bool m_captureInput = false;
    bool m_runDetached = false;
    bool m_asDebuggee = false;
    int m_outputFd = -1;
    int m_errorFd = -1;
    int m_inputFd = -1;
};

}  // namespace qv
