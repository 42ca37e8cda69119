// ProcessFactory: describes one child program and starts it.
#pragma once

#include <string>
#include <vector>

#include <utils/process.h>

namespace qv {

// The child is started from an argument vector (no shell, no command line),
// so every argument arrives as given. Setters return the factory to chain.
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
    // Standard input comes from a pipe; see Process::GetInputFileDescriptor.
    ProcessFactory& WithInputPipe();
    // The child runs in a process group of its own, out of reach of the
    // terminal's interrupt keys.
    ProcessFactory& RunInConsole();
    // The child runs in a session of its own, without a controlling terminal.
    // Ignored, with a warning, together with RunInConsole.
    ProcessFactory& RunDetached();

    // Throws ProcessException.
    Process Spawn() const;
    // Spawn, then wait without limit. Throws ProcessException.
    ProcessResult Run() const;

private:
    std::string m_executable;
    std::vector<std::string> m_arguments;
    std::vector<std::string> m_environment;
    std::string m_workingDirectory;
    bool m_runInConsole = false;
    bool m_captureOutput = false;
    bool m_captureInput = false;
    bool m_runDetached = false;
    int m_outputFd = -1;
};

}  // namespace qv
