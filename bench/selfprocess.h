// This benchmark executable run again as another process, in a mode of its
// own (its first argument, "--reader" or "--publisher"), with a pipe to its
// standard input and one from its standard output: the other side of the
// benchmarks whose reference or reader must live in another process.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <systemcalls/owneddescriptor.h>

extern char** environ;

namespace qv::bench {

class SelfProcess {
public:
    SelfProcess() = default;
    SelfProcess(const SelfProcess&) = delete;
    SelfProcess& operator=(const SelfProcess&) = delete;
    ~SelfProcess() { Stop(); }

    // arguments: those after the program's path. False when no process
    // started (nothing is left open then).
    bool Start(std::vector<std::string> arguments) {
        // Closed on exec: a process started later must not hold this one's
        // input open, or this one never sees its input end.
        OwnedDescriptor childInput;
        OwnedDescriptor input;
        OwnedDescriptor output;
        OwnedDescriptor childOutput;
        if (!OpenPipe(O_CLOEXEC, &childInput, &input) || !OpenPipe(O_CLOEXEC, &output, &childOutput)) {
            return false;
        }
        // The child's copies, made by dup2, are the only ends it keeps.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, childInput.Get(), STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, childOutput.Get(), STDOUT_FILENO);
        arguments.insert(arguments.begin(), "/proc/self/exe");
        std::vector<char*> argv;
        for (std::string& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&m_pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        m_input = std::move(input);
        m_output = std::move(output);
        if (spawned != 0) {
            m_pid = 0;
            Stop();
            return false;
        }
        return true;
    }

    // The write end of its standard input; -1 when not running.
    int Input() const { return m_input.Get(); }
    // The read end of its standard output; -1 when not running.
    int Output() const { return m_output.Get(); }

    // Closes its input (the end of its input), sends it signal unless that
    // is 0, waits for it to end and closes its output. Twice is harmless.
    void Stop(int signal = 0) {
        m_input.Close();
        if (m_pid != 0) {
            if (signal != 0) {
                kill(m_pid, signal);
            }
            waitpid(m_pid, nullptr, 0);
            m_pid = 0;
        }
        m_output.Close();
    }

private:
    pid_t m_pid = 0;
    OwnedDescriptor m_input;
    OwnedDescriptor m_output;
};

}  // namespace qv::bench
