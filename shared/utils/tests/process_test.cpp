// Tests of child programs: spawning, captured output, waiting, killing and
// finding processes by name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>

#include <logging/logger.h>
#include <utilstestsupport/scopedenvironment.h>
#include <utilstestsupport/testwaits.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utils/stringutils.h>

namespace qv {
namespace {

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qvprocXXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        m_dir = std::string(name) + "/";
    }
    void TearDown() override {
        std::ostringstream errors;
        RemoveDirectoryRecursive(m_dir, errors);
    }
    std::string m_dir;
};

TEST_F(ProcessTest, CapturesLargeOutputOfBothStreamsWhole) {
    // 1.2 MB to standard output and 1.1 MB to standard error, interleaved, so
    // that both pipes fill up while the child still runs.
    ProcessResult result =
        ProcessFactory({"sh", "-c",
                        "for i in 1 2 3; do head -c 400000 /dev/zero | tr '\\0' o; "
                        "head -c 366667 /dev/zero | tr '\\0' e >&2; done; exit 7"})
            .CaptureOutput()
            .Run();
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 7);
    EXPECT_EQ(result.standardOutput.size(), 1200000u);
    EXPECT_EQ(result.standardError.size(), 1100001u);
    EXPECT_EQ(std::count(result.standardOutput.begin(), result.standardOutput.end(), 'o'), 1200000);
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), 'e'), 1100001);
}

TEST_F(ProcessTest, ArgumentsArriveIntact) {
    std::vector<std::string> arguments = {"a b", "say \"hi\" | x", "", "back\\slash\\", "$HOME; rm -rf x", "'q'"};
    std::vector<std::string> command = {"sh", "-c", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", "sh"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    ProcessResult result = ProcessFactory(command).CaptureOutput().Run();
    ASSERT_EQ(result.kind, ProcessResult::Exited);
    std::vector<std::string> lines = SplitLines(result.standardOutput, false);
    ASSERT_EQ(lines.size(), arguments.size()) << result.standardOutput;
    for (size_t i = 0; i < arguments.size(); ++i) {
        EXPECT_EQ(lines[i], "[" + arguments[i] + "]");
    }
}

TEST_F(ProcessTest, EnvironmentAndWorkingDirectory) {
    std::optional<test::ScopedEnvironmentVariable> inherited(std::in_place, "QV_PROCESS_TEST_VAR", "inherited");
    ProcessResult result =
        ProcessFactory({"sh", "-c", "pwd; env | grep -c '^QV_PROCESS_TEST_VAR='; printf '%s|%s' \"$QV_PROCESS_TEST_VAR\" \"$QV_ADDED\""})
            .AddEnvironment({"QV_PROCESS_TEST_VAR=override", "QV_ADDED=x y"})
            .SetWorkingDirectory(m_dir)
            .CaptureOutput()
            .Run();
    inherited.reset();
    std::vector<std::string> lines = SplitLines(result.standardOutput, false);
    ASSERT_EQ(lines.size(), 3u) << result.standardOutput;
    EXPECT_EQ(EnsureTrailingSeparator(lines[0]), GetFullPath(m_dir));
    EXPECT_EQ(lines[1], "1");  // the added entry replaces the inherited one
    EXPECT_EQ(lines[2], "override|x y");
}

TEST_F(ProcessTest, WaitKillAndStoredResult) {
    Process process = ProcessFactory({"sleep", "30"}).CaptureOutput().Spawn();
    EXPECT_TRUE(process.IsRunning());
    ProcessResult running = process.Wait(0);
    EXPECT_EQ(running.kind, ProcessResult::Running);
    EXPECT_EQ(running.code, 0);

    ProcessResult killed = process.Kill();
    EXPECT_EQ(killed.kind, ProcessResult::Exited);
    EXPECT_EQ(killed.code, -1);
    EXPECT_FALSE(process.IsRunning());
    ProcessResult again = process.Wait(Process::kWaitForever);
    EXPECT_EQ(again.kind, killed.kind);
    EXPECT_EQ(again.code, killed.code);
    EXPECT_EQ(process.Kill().code, -1);  // ended already: the stored result
}

TEST_F(ProcessTest, OutputCollectionDoesNotWaitForHeldPipes) {
    // A background child keeps the output pipe open after its parent ended:
    // the result still comes as soon as the parent ends.
    ProcessResult result = ProcessFactory({"sh", "-c", "sleep 30 & echo $!"}).CaptureOutput().Run();
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    int background = std::atoi(result.standardOutput.c_str());
    ASSERT_GT(background, 0) << result.standardOutput;
    kill(background, SIGKILL);

    // Destroying the handle of a running child stops its monitors at once and
    // leaves the child running.
    uint32_t pid = 0;
    {
        Process process = ProcessFactory({"sleep", "30"}).CaptureOutput().Spawn();
        pid = process.GetId();
    }
    Process reopened(pid);
    EXPECT_TRUE(reopened.IsRunning());
    EXPECT_EQ(reopened.Kill().code, -1);
}

// Keeps the texts of the records it is handed.
class RecordingHandler : public LogHandler {
public:
    RecordingHandler() : LogHandler(nullptr, 17) {}
    void Log(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        texts.push_back(record.text);
    }
    std::vector<std::string> texts;
    std::mutex mutex;
};

TEST_F(ProcessTest, ConsoleAndDetachedRunInTheirOwnGroupOrSession) {
    struct Case {
        bool console;
        bool detached;
        bool ownGroup;
        bool ownSession;
        bool warning;
    } cases[] = {
        {false, false, false, false, false},
        {true, false, true, false, false},
        {false, true, true, true, false},
        {true, true, true, false, true},  // detached is ignored
    };
    const char* kWarning = "Failed to combine RunInConsole() with RunDetached(); ignoring RunDetached()";
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingHandler>();
        Logger::Get().AddHandler(sink);
        ProcessFactory factory({"sleep", "30"});
        if (c.console) {
            factory.RunInConsole();
        }
        if (c.detached) {
            factory.RunDetached();
        }
        Process process = factory.Spawn();
        Logger::Get().RemoveHandler(sink.get());
        pid_t pid = static_cast<pid_t>(process.GetId());
        EXPECT_EQ(getpgid(pid) == pid, c.ownGroup) << c.console << c.detached;
        EXPECT_EQ(getsid(pid) == pid, c.ownSession) << c.console << c.detached;
        bool warned = std::find(sink->texts.begin(), sink->texts.end(), kWarning) != sink->texts.end();
        EXPECT_EQ(warned, c.warning) << c.console << c.detached;
        process.Kill();
    }
}

TEST_F(ProcessTest, ExitCodesAndSignals) {
    struct Case {
        const char* script;
        int32_t kind;
        int32_t code;
    } cases[] = {
        {"exit 0", ProcessResult::Exited, 0},
        {"exit 255", ProcessResult::Exited, 255},
        {"kill -SEGV $$", ProcessResult::Crashed, SIGSEGV},
        {"kill -KILL $$", ProcessResult::Crashed, SIGKILL},  // not by Kill: a crash
    };
    for (const auto& c : cases) {
        ProcessResult result = ProcessFactory({"sh", "-c", c.script}).Run();
        EXPECT_EQ(result.kind, c.kind) << c.script;
        EXPECT_EQ(result.code, c.code) << c.script;
    }
}

TEST_F(ProcessTest, InputPipe) {
    Process process = ProcessFactory({"sh", "-c", "tr a-z A-Z"}).WithInputPipe().CaptureOutput().Spawn();
    FILE* input = process.GetInputFileDescriptor();
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(process.GetInputFileDescriptor(), nullptr);  // handed over once
    fputs("hello child\n", input);
    fclose(input);  // the child sees the end of its input and ends
    ProcessResult result = process.Wait(Process::kWaitForever);
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.standardOutput, "HELLO CHILD\n");

    Process noInput = ProcessFactory({"true"}).Spawn();
    EXPECT_EQ(noInput.GetInputFileDescriptor(), nullptr);
    noInput.Wait(Process::kWaitForever);
}

// Standard output into a descriptor of the caller's: the child writes there,
// and the caller's copy is all that is left once the child ends.
TEST_F(ProcessTest, OutputIntoADescriptor) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Process process = ProcessFactory({"sh", "-c", "echo to the pipe; echo to the error >&2"})
                          .SetOutputDescriptor(ends[1])
                          .Spawn();
    close(ends[1]);
    std::string text;
    char buffer[256];
    for (ssize_t count; (count = read(ends[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(count));
    }
    close(ends[0]);
    EXPECT_EQ(text, "to the pipe\n");
    EXPECT_EQ(process.Wait(Process::kWaitForever).kind, ProcessResult::Exited);
}

TEST_F(ProcessTest, MissingProgramThrows) {
    const std::string notExecutable = m_dir + "not-executable";
    {
        std::ofstream file(notExecutable);
        file << "#!/bin/sh\necho ran\n";
    }
    chmod(notExecutable.c_str(), 0644);
    // Both roads a child takes: posix_spawn, and fork and exec for a child
    // with limits of its own.
    for (const bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "with a limit" : "without limits");
        for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
                 {m_dir + "no-such-program"}, {"qv-no-such-program-anywhere"}, {}, {notExecutable}}) {
            try {
                ProcessFactory factory(command);
                if (limited) {
                    factory.SetResourceLimit(RLIMIT_FSIZE, 1 << 20);
                }
                factory.CaptureOutput().Spawn();
                FAIL() << "expected ProcessException";
            } catch (const ProcessException& e) {
                EXPECT_EQ(std::string(e.what()).rfind("Failed to execute: ", 0), 0u) << e.what();
            }
        }
        // A working directory that does not exist fails the same way.
        ProcessFactory missingDirectory({"true"});
        if (limited) {
            missingDirectory.SetResourceLimit(RLIMIT_FSIZE, 1 << 20);
        }
        EXPECT_THROW(missingDirectory.SetWorkingDirectory(m_dir + "missing/").Run(), ProcessException);
    }
}

// A child never reads this process's own input (a server's console): with
// that input a pipe holding an answer, every kind of child finds /dev/null
// as its input and reads its end at once, and the answer stays unread.
TEST_F(ProcessTest, ChildrenReadNullNotThisProcessInput) {
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    ASSERT_EQ(write(answer[1], "y\n", 2), 2);
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    ASSERT_EQ(dup2(answer[0], STDIN_FILENO), STDIN_FILENO);

    struct Case {
        const char* label;
        std::function<void(ProcessFactory&)> configure;
    };
    const Case cases[] = {
        {"plain", [](ProcessFactory&) {}},
        {"in its own group", [](ProcessFactory& factory) { factory.RunInConsole(); }},
        {"in its own session", [](ProcessFactory& factory) { factory.RunDetached(); }},
        {"with a limit", [](ProcessFactory& factory) { factory.SetResourceLimit(RLIMIT_FSIZE, 1 << 20); }},
        {"in its own session with a limit",
         [](ProcessFactory& factory) { factory.RunDetached().SetResourceLimit(RLIMIT_NOFILE, 64); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessFactory factory(
            {"sh", "-c", "readlink /proc/self/fd/0; if read line; then echo \"read [$line]\"; else echo end; fi"});
        c.configure(factory);
        ProcessResult result = factory.CaptureOutput().Run();
        EXPECT_EQ(result.kind, ProcessResult::Exited);
        EXPECT_EQ(result.standardOutput, "/dev/null\nend\n");
    }

    ASSERT_EQ(dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
    close(savedInput);
    ASSERT_EQ(fcntl(answer[0], F_SETFL, O_NONBLOCK), 0);
    char left[4] = {};
    EXPECT_EQ(read(answer[0], left, sizeof(left)), 2);
    EXPECT_STREQ(left, "y\n");
    close(answer[0]);
    close(answer[1]);
}

// A limit holds from the child's first instruction: a write past a file
// size limit ends the writer (SIGXFSZ) with the file at the limit, whatever
// the program. The fork road keeps everything else a factory sets.
TEST_F(ProcessTest, ResourceLimitsHoldInTheChildWithItsOtherSettings) {
    constexpr uint64_t kLimit = 4096;
    ProcessResult result =
        ProcessFactory({"sh", "-c",
                        "pwd; printf '%s\\n' \"$QV_ADDED\"; grep 'Max file size' /proc/self/limits; "
                        "head -c 10000 /dev/zero > big; echo \"status $?\"; echo err >&2"})
            .SetResourceLimit(RLIMIT_FSIZE, 1 << 20)
            .SetResourceLimit(RLIMIT_FSIZE, kLimit)  // replaces the first
            .AddEnvironment({"QV_ADDED=x y"})
            .SetWorkingDirectory(m_dir)
            .CaptureOutput()
            .Run();
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    std::vector<std::string> lines = SplitLines(result.standardOutput, false);
    ASSERT_EQ(lines.size(), 4u) << result.standardOutput;
    EXPECT_EQ(EnsureTrailingSeparator(lines[0]), GetFullPath(m_dir));
    EXPECT_EQ(lines[1], "x y");
    std::istringstream limits(lines[2].substr(lines[2].find("size") + 4));
    std::string soft;
    std::string hard;
    limits >> soft >> hard;
    EXPECT_EQ(soft, std::to_string(kLimit));
    EXPECT_EQ(hard, std::to_string(kLimit));
    EXPECT_EQ(lines[3], "status " + std::to_string(128 + SIGXFSZ));
    // The shell's own word on head's end may come first.
    EXPECT_NE(result.standardError.find("err\n"), std::string::npos) << result.standardError;
    struct stat written {};
    ASSERT_EQ(stat((m_dir + "big").c_str(), &written), 0);
    EXPECT_EQ(static_cast<uint64_t>(written.st_size), kLimit);

    // This process keeps its own limit.
    struct rlimit own {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &own), 0);
    EXPECT_NE(own.rlim_cur, static_cast<rlim_t>(kLimit));
}

// The value of field (a "Name:" line) in /proc/<pid>/status; empty when
// the file or the line is missing.
std::string StatusField(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            const size_t value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? std::string() : line.substr(value);
        }
    }
    return {};
}

// A debuggee stops under this process's trace before its program's first
// instruction and runs on to its end once let go; it still gets the working
// directory, environment and pipes the factory describes, and a program it
// starts runs untraced (were it traced, it would stop at its start for ever
// and the wait below would run out).
TEST_F(ProcessTest, ADebuggeeStopsUnderTraceAtItsStartUntilLetGo) {
    Process process(0);
    try {
        process = ProcessFactory({"sh", "-c", "pwd; echo \"$QV_DEBUGGEE\"; /bin/true && exit 7"})
                      .AddEnvironment({"QV_DEBUGGEE=traced"})
                      .SetWorkingDirectory(m_dir)
                      .CaptureOutput()
                      .AsDebuggee()
                      .Spawn();
    } catch (const ProcessException& e) {
        if (std::string(e.what()).find("ptrace") != std::string::npos) {
            GTEST_SKIP() << "tracing is not permitted here (seccomp or Yama): " << e.what();
        }
        FAIL() << e.what();
    }
    const auto pid = static_cast<pid_t>(process.GetId());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
    EXPECT_EQ(StatusField(pid, "TracerPid"), std::to_string(getpid()));
    EXPECT_EQ(StatusField(pid, "State").rfind("t", 0), 0u) << StatusField(pid, "State");
    EXPECT_TRUE(process.IsRunning());

    // Let go for good: traced, it would stop again at each signal it gets
    // (the shell's SIGCHLD) until this process passed it on.
    ASSERT_EQ(ptrace(PTRACE_DETACH, pid, nullptr, nullptr), 0);
    const ProcessResult result = process.Wait(test::ScaledWaitMs(10000));
    ASSERT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 7);
    std::string directory = m_dir;
    directory.pop_back();
    EXPECT_EQ(result.standardOutput, std::filesystem::canonical(directory).string() + "\ntraced\n");

    // A step of the start that fails is named in the error.
    try {
        ProcessFactory({"true"}).SetWorkingDirectory(m_dir + "missing/").AsDebuggee().Spawn();
        FAIL() << "expected ProcessException";
    } catch (const ProcessException& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to execute: chdir: ", 0), 0u) << e.what();
    }
}

TEST_F(ProcessTest, FindRunningProcessesByName) {
    // A copy of sleep under a name no other process has.
    std::string name = "qvsleep" + std::to_string(getpid());
    std::string path = m_dir + name;
    std::filesystem::copy_file(FindExecutableOnPath("sleep"), path);
    Process process = ProcessFactory({path, "30"}).Spawn();

    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const std::string& query : {name, name + ".exe", upper, path, std::string("/elsewhere\\") + name}) {
        std::vector<uint32_t> found = Process::FindRunningProcesses(query.c_str());
        ASSERT_EQ(found.size(), 1u) << query;
        EXPECT_EQ(found[0], process.GetId()) << query;
    }
    std::vector<uint32_t> all = Process::FindRunningProcesses(nullptr);
    EXPECT_NE(std::find(all.begin(), all.end(), process.GetId()), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), GetCurrentPid()), all.end());

    EXPECT_TRUE(Process::IsAnyRunning(name.c_str()));
    process.Kill();
    EXPECT_FALSE(Process::IsAnyRunning(name.c_str()));
    EXPECT_FALSE(process.IsRunning());
}

// KillAll ends the processes of a program that run as this user, but never
// the process that calls it, and none of another user.
TEST_F(ProcessTest, KillAllEndsTheUsersOtherProcessesOfTheNameOnly) {
    // The probe under a name no other process has, in a folder every user
    // may run it from.
    const std::string name = "qvkillall" + std::to_string(getpid());
    const std::string path = m_dir + name;
    std::filesystem::copy_file(TESTPROBE_PATH, path);
    ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
    auto running = [&name](size_t count) {
        return test::WaitUntil([&] { return Process::FindRunningProcesses(name.c_str()).size() == count; });
    };

    EXPECT_FALSE(Process::KillAll(nullptr));
    EXPECT_FALSE(Process::KillAll(""));

    Process first = ProcessFactory({path, "wait"}).Spawn();
    Process second = ProcessFactory({path, "wait"}).Spawn();
    ASSERT_TRUE(running(2));
    // The killer runs under the same name: it ends both others and lives on
    // to say so.
    ProcessResult killer = ProcessFactory({path, "killall", name}).CaptureOutput().Run();
    EXPECT_EQ(killer.kind, ProcessResult::Exited);
    EXPECT_EQ(killer.code, 0);
    EXPECT_EQ(killer.standardOutput, "found\n");
    for (Process* process : {&first, &second}) {
        const ProcessResult result = process->Wait(Process::kWaitForever);
        EXPECT_EQ(result.kind, ProcessResult::Crashed);
        EXPECT_EQ(result.code, SIGKILL);
    }
    killer = ProcessFactory({path, "killall", name}).CaptureOutput().Run();
    EXPECT_EQ(killer.standardOutput, "none\n");
    EXPECT_FALSE(Process::KillAll(name.c_str()));

    // A process of another user is left alone, even by a caller that may
    // signal it.
    if (getuid() != 0) {
        GTEST_SKIP() << "starting a process of another user needs root";
    }
    const std::string setpriv = FindExecutableOnPath("setpriv");
    if (setpriv.empty()) {
        GTEST_SKIP() << "no setpriv to start a process of another user";
    }
    Process other = ProcessFactory({setpriv, "--reuid=65534", "--regid=65534", "--clear-groups", path, "wait"}).Spawn();
    ASSERT_TRUE(running(1));
    EXPECT_FALSE(Process::KillAll(name.c_str()));
    EXPECT_TRUE(other.IsRunning());
    EXPECT_EQ(other.Kill().kind, ProcessResult::Exited);
}

TEST_F(ProcessTest, OpeningProcessesById) {
    Process none(0);
    EXPECT_EQ(none.GetHandle(), -1);
    ProcessResult result = none.Wait(0);
    EXPECT_EQ(result.kind, ProcessResult::Failed);
    EXPECT_EQ(result.code, ProcessResult::kUnknownCode);

    Process self(GetCurrentPid());
    EXPECT_TRUE(self.IsRunning());
    EXPECT_EQ(self.Wait(0).kind, ProcessResult::Running);
}

}  // namespace
}  // namespace qv
