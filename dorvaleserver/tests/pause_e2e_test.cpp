// A server stopped and continued, end to end: stopped (SIGSTOP, or Ctrl-Z at
// the terminal it runs in) while a room's model import is under way, for
// longer than its hub's heartbeat time-out and the import's own, it lives on
// once continued: the load ends whole and the server answers.
#include <gtest/gtest.h>

#include <json/json.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <utils/runclock.h>
#include <utilstestsupport/testwaits.h>

#include "probeserver.h"
#include "serveroutput.h"

extern char** environ;

namespace qv::test {
namespace {

// The bounds the stop outlasts: the hub's silence and one model import's
// time, as the test sets them.
constexpr int64_t kPauseHeartbeatTimeoutMs = 4000;
constexpr int64_t kPauseImportTimeoutMs = 4000;
constexpr const char* kPauseInitialized = "qv.hvx.ReportDeviceApplicationInitialized";

// How long the server stays stopped: QV_TEST_STOP_MS, else 8 s, past both
// bounds above. A stop counts on the run clock (utils/runclock.h) as at
// most kRunClockLongestGapMs whatever its length, so one past the bounds
// stands for every longer one (40 s and 120 s were tried by hand).
int64_t PauseStopMs() {
    const char* text = std::getenv("QV_TEST_STOP_MS");
    const long long ms = text != nullptr ? std::atoll(text) : 0;
    return ms > 0 ? ms : 8000;
}

// A process's /proc/<pid>/stat line; empty once it is gone. Read with
// read(2): a stream's read of a process that ends meanwhile throws.
std::string ProcStatLine(const std::string& pid) {
    const int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    // A stat line is some 300 bytes; a command name is at most 64.
    char buffer[1024];
    const ssize_t got = read(fd, buffer, sizeof(buffer));
    close(fd);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

// A process's state letter from /proc/<pid>/stat ('T' stopped); 0 once it
// is gone.
char PausedProcessState(pid_t pid) {
    const std::string text = ProcStatLine(std::to_string(pid));
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() ? text[end + 2] : '\0';
}

// The children of a process, by /proc's stat files (field 4: the parent).
std::vector<pid_t> ChildrenOfProcess(pid_t parent) {
    std::vector<pid_t> children;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return children;
    }
    while (const dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        const std::string text = ProcStatLine(entry->d_name);
        const size_t end = text.rfind(')');
        if (end != std::string::npos && std::atoi(text.c_str() + std::min(end + 4, text.size())) == parent) {
            children.push_back(pid);
        }
    }
    closedir(proc);
    return children;
}

// An interactive bash at a pseudo-terminal of its own, as a user's terminal:
// it runs what is typed as a job in the foreground, Ctrl-Z stops the job
// (the terminal sends SIGTSTP to its process group) and fg continues it.
// What the terminal shows is gathered by a thread of its own, so that the
// job never waits for room to write.
class TerminalShell {
public:
    ~TerminalShell() { End(); }

    // Starts the shell in directory, with environment (NAME=value) over this
    // process's own.
    bool Start(const std::vector<std::string>& environment, const std::string& directory) {
        // Made before the fork: the child only changes its folder and runs
        // the shell.
        std::vector<std::string> entries = environment;
        entries.push_back("HISTFILE=");
        entries.push_back("TERM=dumb");
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string entry = *variable;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(entries.begin(), entries.end(),
                             [&](const std::string& given) { return given.compare(0, name.size(), name) == 0; })) {
                entries.push_back(entry);
            }
        }
        std::vector<char*> envp;
        for (std::string& entry : entries) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        char bash[] = "/bin/bash";
        char noRc[] = "--norc";
        char noProfile[] = "--noprofile";
        char interactive[] = "-i";
        char* argv[] = {bash, noRc, noProfile, interactive, nullptr};
        int master = -1;
        const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid < 0) {
            return false;
        }
        if (pid == 0) {
            if (chdir(directory.c_str()) == 0) {
                execve(bash, argv, envp.data());
            }
            _exit(127);
        }
        m_shell = pid;
        m_master = master;
        m_reader = std::thread([this] {
            char buffer[4096];
            while (!m_ending.load()) {
                pollfd ready{m_master, POLLIN, 0};
                if (poll(&ready, 1, 50) <= 0) {
                    continue;
                }
                const ssize_t got = read(m_master, buffer, sizeof(buffer));
                if (got <= 0) {
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    return;  // EIO once no process holds the terminal
                }
                std::lock_guard lock(m_mutex);
                m_output.append(buffer, static_cast<size_t>(got));
            }
        });
        return true;
    }

    // Types text at the terminal ("\x1a" is Ctrl-Z).
    bool Type(const std::string& text) {
        return m_master >= 0 && write(m_master, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // What the terminal showed so far, without its carriage returns.
    std::string Output() const {
        std::lock_guard lock(m_mutex);
        std::string text = m_output;
        text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
        return text;
    }

    // The job the shell runs (its one child); 0 when none.
    pid_t Job() const {
        const std::vector<pid_t> children = ChildrenOfProcess(m_shell);
        return children.size() == 1 ? children.front() : 0;
    }

    // Types "exit" with the last job's status and waits for the shell: that
    // status, or -1 when the shell did not end in time.
    int Exit(int64_t timeoutMs) {
        Type("exit $?\n");
        int status = 0;
        ScaledDeadline deadline(timeoutMs);
        while (waitpid(m_shell, &status, WNOHANG) == 0) {
            if (deadline.Passed()) {
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        m_shell = -1;
        End();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Ends the job's process group and the shell, if they run.
    void End() {
        if (m_shell > 0) {
            if (const pid_t job = Job(); job > 0) {
                kill(-job, SIGKILL);
                kill(job, SIGKILL);
            }
            kill(m_shell, SIGKILL);
            waitpid(m_shell, nullptr, 0);
            m_shell = -1;
        }
        m_ending = true;
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_master >= 0) {
            close(m_master);
            m_master = -1;
        }
    }

private:
    pid_t m_shell = -1;
    int m_master = -1;
    std::thread m_reader;
    std::atomic<bool> m_ending{false};
    mutable std::mutex m_mutex;
    std::string m_output;  // guarded by m_mutex
};

enum class StopKind { kSignal, kTerminal };

class ServerPause : public ProbeServerTest, public ::testing::WithParamInterface<StopKind> {
protected:
    ServerPause() : ProbeServerTest("pause") {}

    void TearDown() override {
        m_shell.End();
        ProbeServerTest::TearDown();
    }

    // A room of one model in folder name below the work folder: its
    // manifest's path.
    std::string MakeRoom(const std::string& name, const std::string& model) {
        const std::string folder = m_work + name + "/";
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        EXPECT_TRUE(WriteFile(folder + model, CubeObj()));
        EXPECT_TRUE(WriteFile(folder + "RoomInfo.json", SimpleRoomManifest({model})));
        return folder + "RoomInfo.json";
    }

    TerminalShell m_shell;
};

// Class of fault: a server stopped for longer than its hub's heartbeat
// time-out ended as soon as it was continued ("Failed to observe heartbeat
// from Halvex, exiting"), its load cancelled, though its hub beat all along:
// its bounds counted the stop. Stopped by SIGSTOP, or by Ctrl-Z at the
// terminal it runs in and continued by fg, while a room's model is held in
// its import, for longer than the heartbeat's time-out and the import's
// (the model is let go meanwhile): continued, the room's load ends whole,
// the server answers another load, and no line of it says an error.
TEST_P(ServerPause, AServerStoppedAndContinuedAnswersAndKeepsALoadUnderWay) {
    const std::string held = MakeRoom("held", "probe-held.obj");
    const std::string model = m_work + "held/probe-held.obj";
    ASSERT_EQ(mkfifo((model + ".reached").c_str(), 0600), 0);
    const std::string other = MakeRoom("other", "cube.obj");
    Json::Value settings;
    settings["ModelImportTimeoutMs"] = static_cast<Json::Int64>(kPauseImportTimeoutMs);
    const std::vector<std::string> environment = {"QV_HVX_HEARTBEAT_TIMEOUT_MS=" +
                                                  std::to_string(kPauseHeartbeatTimeoutMs)};
    pid_t server = 0;
    const bool atTerminal = GetParam() == StopKind::kTerminal;
    if (atTerminal) {
        const std::string manifest = StartHubFor(settings);
        ASSERT_FALSE(manifest.empty());
        std::vector<std::string> shellEnvironment = environment;
        shellEnvironment.push_back("QV_HVX_NAME=" + m_hub->Entry().name);
        ASSERT_TRUE(m_shell.Start(shellEnvironment, m_work));
        ASSERT_TRUE(m_shell.Type("'" + m_serverFolder + "DorvaleServer' -g -m '" + manifest + "'\n"));
        ASSERT_TRUE(WaitForRequest(*m_hub, kPauseInitialized)) << m_shell.Output();
        server = m_shell.Job();
        ASSERT_TRUE(m_shell.Type("load-room " + held + "\n"));
    } else {
        ASSERT_NO_FATAL_FAILURE(StartServer(settings, {}, environment));
        server = ServerPid();
        ASSERT_TRUE(m_server->SendLine("load-room " + held));
    }
    ASSERT_GT(server, 0);
    ASSERT_TRUE(WaitReached(model)) << "the model's import did not begin";

    if (atTerminal) {
        ASSERT_TRUE(m_shell.Type("\x1a"));
    } else {
        ASSERT_EQ(kill(server, SIGSTOP), 0);
    }
    ASSERT_TRUE(WaitUntil([&] { return PausedProcessState(server) == 'T'; })) << "the server did not stop";
    std::this_thread::sleep_for(std::chrono::milliseconds(PauseStopMs() / 2));
    Release(model);
    std::this_thread::sleep_for(std::chrono::milliseconds(PauseStopMs() - PauseStopMs() / 2));
    EXPECT_EQ(PausedProcessState(server), 'T');
    if (atTerminal) {
        ASSERT_TRUE(m_shell.Type("fg\n"));
    } else {
        ASSERT_EQ(kill(server, SIGCONT), 0);
    }

    EXPECT_TRUE(WaitForRoom(held)) << "the load under way did not end whole";
    // The client reads the errors of every load that ended meanwhile.
    EXPECT_EQ(RunClient("add", other), "loaded\n");
    std::string output;
    if (atTerminal) {
        ASSERT_TRUE(m_shell.Type("quit\n"));
        ASSERT_TRUE(WaitUntil([&] { return m_shell.Job() == 0; }, kServerExitMs)) << m_shell.Output();
        output = m_shell.Output();
        EXPECT_EQ(m_shell.Exit(kServerExitMs), kServerDevices) << output;
    } else {
        output = StopServer();
    }
    EXPECT_EQ(output.find("Failed to observe heartbeat"), std::string::npos) << output;
    const std::vector<std::string> errors = ServerLogLines(output, "E");
    EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors.front() << "\n" << output;
}

INSTANTIATE_TEST_SUITE_P(Stops, ServerPause, ::testing::Values(StopKind::kSignal, StopKind::kTerminal),
                         [](const ::testing::TestParamInfo<StopKind>& info) {
                             return info.param == StopKind::kSignal ? "BySigstop" : "ByCtrlZAtItsTerminal";
                         });

}  // namespace
}  // namespace qv::test
