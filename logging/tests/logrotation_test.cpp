// Tests of log file rotation: by size, by day at opening, backup names and
// times, and the cases where rotation must not happen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <logging/fileloghandler.h>
#include <logging/logger.h>

#include "logtestsupport.h"

namespace qv {
namespace {

using test::DateSuffix;
using test::Exists;
using test::ReadFile;
using test::RecordingHandler;
using test::TempDirectory;
using test::WriteFile;

class RotatingTestSink : public FileLogHandler {
public:
    explicit RotatingTestSink(const std::string& path) : FileLogHandler(&Logger::Get()) {
        SetFilePath(path);
        SetBuffering(false);  // every record is a write-out with its size check
    }
};

LogRecord Record(const std::string& text) {
    LogRecord record;
    record.time = 1700000000LL * 10000000;
    record.file = "/src/a.cpp";
    record.line = 1;
    record.function = "A::B";
    record.text = text;
    return record;
}

struct stat Status(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

void SetTimes(const std::string& path, timespec access, timespec modification) {
    timespec times[2] = {access, modification};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

class RotationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::Get().Reset(false);
        m_messages = std::make_shared<RecordingHandler>();
        Logger::Get().AddHandler(m_messages);
    }
    void TearDown() override { Logger::Get().Reset(true); }

    // The backups beside the log in the order they were made: the plain dated
    // name, then the numbered ones.
    std::vector<std::string> Backups(const std::string& stem) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir.Path())) {
            std::string name = entry.path().filename();
            if (name.rfind(stem + "-", 0) == 0) {
                names.push_back(name);
            }
        }
        auto order = [&](const std::string& name) { return std::make_pair(name.size(), name); };
        std::sort(names.begin(), names.end(), [&](const auto& a, const auto& b) { return order(a) < order(b); });
        return names;
    }

    std::shared_ptr<RecordingHandler> m_messages;
    TempDirectory m_dir;
};

// With a maximum of 1000 bytes every write-out that would reach it first moves
// the content to the next backup of the day; nothing is lost or repeated.
TEST_F(RotationTest, SizeRotationBeforeAWriteWithNumberedBackups) {
    std::string path = m_dir / "logfile.txt";
    {
        RotatingTestSink sink(path);
        sink.SetMaxSize(1000);
        for (int i = 0; i < 30; ++i) {
            sink.Log(Record("line " + std::to_string(i) + " " + std::string(60, 'x')));
        }
    }
    auto backups = Backups("logfile");
    ASSERT_EQ(backups.size(), 3u);
    std::string date = DateSuffix(Status(m_dir / backups[0]).st_mtime);
    EXPECT_EQ(backups, (std::vector<std::string>{"logfile" + date + ".txt", "logfile" + date + "-0001.txt",
                                                 "logfile" + date + "-0002.txt"}));
    std::string joined;
    for (const auto& name : backups) {
        std::string content = ReadFile(m_dir / name);
        EXPECT_LT(content.size(), 1000u) << name;
        EXPECT_GT(content.size(), 1000u - 120) << name << " rotated only when the next line would not fit";
        joined += content;
    }
    joined += ReadFile(path);
    auto lines = test::Lines(joined);
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(lines[0].rfind("*** ", 0), 0u);
    for (int i = 0; i < 30; ++i) {
        EXPECT_NE(lines[i + 1].find("line " + std::to_string(i) + " "), std::string::npos) << lines[i + 1];
    }
    EXPECT_TRUE(m_messages->Saw("Rotating log into " + (m_dir / backups[2]) + "..."));
    EXPECT_EQ(joined.find("rotating"), std::string::npos);  // the sink's messages stay out of the file
}

// A log last written before today is moved to a backup named by its own date,
// keeping its times, before the banner goes into the emptied file.
TEST_F(RotationTest, OldLogIsMovedAtOpeningKeepingItsTimes) {
    time_t now = time(nullptr);
    struct Case {
        timespec modified;
    } cases[] = {
        {{now - 86400, 123456789}},      // yesterday
        {{1577934245, 987654321}},       // 2020-01-02 03:04:05
    };
    for (const auto& c : cases) {
        TempDirectory dir;
        std::string path = dir / "logfile.txt";
        WriteFile(path, "old content\n");
        timespec accessed{c.modified.tv_sec - 3600, 5};
        SetTimes(path, accessed, c.modified);
        {
            RotatingTestSink sink(path);
            sink.Log(Record("new"));
        }
        std::string backup = dir / ("logfile" + DateSuffix(c.modified.tv_sec) + ".txt");
        struct stat st = Status(backup);  // before reading it changes the access time
        EXPECT_TRUE(SameTime(st.st_mtim, c.modified));
        EXPECT_TRUE(SameTime(st.st_atim, accessed));
        EXPECT_EQ(ReadFile(backup), "old content\n");
        auto lines = test::Lines(ReadFile(path));
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("*** ", 0), 0u);
        EXPECT_TRUE(m_messages->Saw("Moving old log file out of the way..."));
    }
}

TEST_F(RotationTest, FullSetOfBackupNamesIsRefused) {
    std::string path = m_dir / "logfile.txt";
    std::string base = m_dir / ("logfile" + DateSuffix(time(nullptr)));
    WriteFile(base + ".txt", "");
    for (int i = 1; i < 100; ++i) {
        char suffix[16];
        snprintf(suffix, sizeof(suffix), "-%04d", i);
        WriteFile(base + suffix + ".txt", "");
    }
    RotatingTestSink sink(path);
    sink.Log(Record("first"));
    sink.SetMaxSize(10);
    sink.Log(Record("second"));
    EXPECT_TRUE(m_messages->Saw("All 100 existing files at " + base + ".txt exist, cannot rotate"));
    auto lines = test::Lines(ReadFile(path));
    EXPECT_EQ(lines.size(), 3u) << "the log keeps growing";
}

TEST_F(RotationTest, EmptyFileNeverRotatesAndALowerMaximumRotatesAtOnce) {
    std::string path = m_dir / "logfile.txt";
    RotatingTestSink sink(path);
    sink.Log(Record("opened"));
    ASSERT_EQ(truncate(path.c_str(), 0), 0);  // as another process's rotation leaves it
    sink.SetMaxSize(1);
    EXPECT_TRUE(Backups("logfile").empty());
    sink.Log(Record("kept"));
    EXPECT_TRUE(Backups("logfile").empty()) << "a file of size 0 is not rotated";
    std::string written = ReadFile(path);
    sink.SetMaxSize(2);
    auto backups = Backups("logfile");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(ReadFile(m_dir / backups[0]), written);
    EXPECT_EQ(ReadFile(path), "");
}

// A log name without an extension: its backups could not be recognised, so
// the live log is never moved at opening; it still rotates by size.
TEST_F(RotationTest, LogWithoutExtensionIsNotMovedAtOpening) {
    std::string path = m_dir / "mylog";
    WriteFile(path, "old content\n");
    time_t yesterday = time(nullptr) - 86400;
    SetTimes(path, {yesterday, 0}, {yesterday, 0});
    RotatingTestSink sink(path);
    sink.Log(Record("new"));
    EXPECT_TRUE(Backups("mylog").empty());
    EXPECT_EQ(ReadFile(path).rfind("old content\n", 0), 0u);
    sink.SetMaxSize(1);
    EXPECT_EQ(Backups("mylog"), std::vector<std::string>{"mylog" + DateSuffix(time(nullptr))});
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(RotationTest, WithoutTheLockFileTheSinkLogsButNeverRotates) {
    std::string path = m_dir / "logfile.txt";
    WriteFile(path, "old content\n");
    time_t yesterday = time(nullptr) - 86400;
    SetTimes(path, {yesterday, 0}, {yesterday, 0});
    std::filesystem::create_directory(m_dir / ".logfile.lock");  // the lock file cannot be created
    RotatingTestSink sink(path);
    sink.Log(Record("new"));
    sink.SetMaxSize(1);
    sink.Log(Record("more"));
    EXPECT_TRUE(m_messages->Saw("failed to create lockfile " + (m_dir / ".logfile.lock") +
                                ", cannot rotate logs (Is a directory)"));
    EXPECT_TRUE(Backups("logfile").empty());
    auto lines = test::Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "old content");
}

// A backup that cannot be written whole leaves the log as it was. The disk
// fills only when the backup's large stream buffer is written out, which the
// child process provokes with a file size limit.
TEST_F(RotationTest, IncompleteBackupNeverTruncatesTheLog) {
    std::string path = m_dir / "logfile.txt";
    std::string old(6000, 'o');
    WriteFile(path, old + "\n");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Logger::Get().Reset(false);
        {
            RotatingTestSink sink(path);
            sink.Log(LogRecord{});  // opens the log and writes the banner
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            sink.SetMaxSize(100);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string content = ReadFile(path);
    EXPECT_EQ(content.rfind(old + "\n*** ", 0), 0u) << "log size " << content.size();
    auto backups = Backups("logfile");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_LE(ReadFile(m_dir / backups[0]).size(), 4096u);
}

}  // namespace
}  // namespace qv
