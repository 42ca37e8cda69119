// Tests of the log file sink: line layout, opening, repeats, buffering and
// writers in several threads and processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <logging/fileloghandler.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <logging/threadname.h>

#include "logtestsupport.h"

namespace qv {
namespace {

using test::Lines;
using test::ReadFile;
using test::RecordingHandler;
using test::TempDirectory;

// 2023-11-14 22:13:20.042 UTC in record units; the tests run with TZ=UTC.
constexpr int64_t kRecordTime = 1700000000LL * 10000000 + 420000;
constexpr const char* kTimeText = "221320.042";

// A sink whose tuning the tests may shorten.
class TestFileSink : public FileLogHandler {
public:
    explicit TestFileSink(const std::string& path) : FileLogHandler(&Logger::Get()) { SetFilePath(path); }
    void SetBufferSize(int64_t bytes) { m_bufferSize = bytes; }
};

// Records of one log site. Records carry a time long past, so buffered lines
// stay buffered until the buffer fills or the sink writes out for another
// reason.
struct Site {
    const char* channel = nullptr;
    const char* file = "/src/scene/scene.cpp";
    const char* function = "Scene::AddGizmo";
    int line = 10;
    int level = kLogInfo;

    LogRecord Record(const std::string& text) const {
        LogRecord record;
        record.time = kRecordTime;
        record.channel = channel;
        record.file = file;
        record.line = line;
        record.function = function;
        record.level = level;
        record.errorOrWarning = level <= kLogWarning;
        record.text = text;
        return record;
    }
};

// The file's record lines without the time and thread prefix.
std::vector<std::string> Bodies(const std::string& path) {
    std::vector<std::string> bodies;
    for (const auto& line : Lines(ReadFile(path))) {
        if (line.rfind("*** ", 0) == 0) {
            continue;
        }
        size_t end = line.find("> ");
        bodies.push_back(end == std::string::npos ? line : line.substr(end + 2));
    }
    return bodies;
}

class FileSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::Get().Reset(false);
        m_messages = std::make_shared<RecordingHandler>();
        Logger::Get().AddHandler(m_messages);
    }
    void TearDown() override { Logger::Get().Reset(true); }

    std::shared_ptr<RecordingHandler> m_messages;  // what the sink says about itself
    TempDirectory m_dir;
};

TEST_F(FileSinkTest, LineLayoutBannerAndOwnMessages) {
    std::string path = m_dir / "app.log";
    test::WriteFile(m_dir / ".app.lock", "keep");  // whatever sits there keeps its content
    std::thread([&] {
        SetLogThreadName("writer");
        TestFileSink sink(path);
        Site warning{.channel = "chan", .line = 12, .level = kLogWarning};
        Site info{.line = 13};
        Site error{.line = 14, .level = kLogError};
        sink.Log(warning.Record("odd"));
        sink.Log(info.Record("hello"));
        sink.color = true;
        sink.Log(error.Record("bad"));
    }).join();
    TestFileSink(path).Log(Site{}.Record("second opening"));

    std::string exe = GetExecutableName();
    auto lines = Lines(ReadFile(path));
    ASSERT_EQ(lines.size(), 6u);
    std::string bannerStart = "*** " + exe + " pid " + std::to_string(getpid()) + " started logging at ";
    EXPECT_EQ(lines[0].rfind(bannerStart, 0), 0u) << lines[0];
    std::string prefix = std::string(kTimeText) + " <" + exe + "~writer> ";
    EXPECT_EQ(lines[1], prefix + "chanW [scene.cpp:12] odd");
    EXPECT_EQ(lines[2], prefix + "I [scene.cpp:13] hello");
    EXPECT_EQ(lines[3], "\x1b[2m" + prefix + "\x1b[35mE [scene.cpp:14] \x1b[1;31mbad\x1b[m");
    EXPECT_EQ(lines[4].rfind(bannerStart, 0), 0u);
    EXPECT_NE(lines[5].find("second opening"), std::string::npos);

    // "Logging to" only for the empty file, and only on the other sinks.
    int loggingTo = 0;
    for (const auto& text : m_messages->texts) {
        loggingTo += text == "Logging to " + path;
    }
    EXPECT_EQ(loggingTo, 1);
    EXPECT_EQ(ReadFile(path).find("Logging to"), std::string::npos);
    EXPECT_EQ(ReadFile(m_dir / ".app.lock"), "keep");
}

TEST_F(FileSinkTest, RepeatsFromOneLogSiteCollapse) {
    std::string path = m_dir / "app.log";
    int tickLine = 0;
    {
        auto sink = std::make_shared<TestFileSink>(path);
        Logger::Get().AddHandler(sink);
        for (int i = 0; i < 3; ++i) {
            tickLine = __LINE__ + 1;
            LOG_INFO("tick");
        }
        LOG_INFO("tock");
        Logger::Get().RemoveHandler(sink.get());
    }
    auto bodies = Bodies(path);
    ASSERT_EQ(bodies.size(), 3u);
    std::string site = "I [fileloghandler_test.cpp:" + std::to_string(tickLine) + "] ";
    EXPECT_EQ(bodies[0], site + "tick");
    EXPECT_EQ(bodies[1], site + "tick (repeated 2 times)");
    EXPECT_EQ(bodies[2].substr(bodies[2].find("] ") + 2), "tock");
}

TEST_F(FileSinkTest, RepeatCountsAndEndings) {
    struct Case {
        int repeats;
        bool buffering;
        bool thenOther;  // a different record ends the run; else the sink's end does
        std::vector<std::string> bodies;
    } cases[] = {
        {2, true, true, {"I [scene.cpp:10] same", "I [scene.cpp:10] same (repeated 1 time)", "I [scene.cpp:11] other"}},
        {4, true, false, {"I [scene.cpp:10] same", "I [scene.cpp:10] same (repeated 3 times)"}},
        {3, false, true,
         {"I [scene.cpp:10] same", "I [scene.cpp:10] same", "I [scene.cpp:10] same", "I [scene.cpp:11] other"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string path = m_dir / ("case" + std::to_string(n++) + ".log");
        {
            TestFileSink sink(path);
            sink.SetBuffering(c.buffering);
            for (int i = 0; i < c.repeats; ++i) {
                sink.Log(Site{}.Record("same"));
            }
            if (c.thenOther) {
                sink.Log(Site{.line = 11}.Record("other"));
            }
        }
        EXPECT_EQ(Bodies(path), c.bodies) << path;
    }
}

TEST_F(FileSinkTest, SameTextFromAnotherSiteIsNotCollapsed) {
    // Equal texts at other addresses are other log sites.
    static const char kFunction2[] = "Scene::AddGizmo";
    static const char kFile2[] = "/src/scene/scene.cpp";
    static const char kChannelA[] = "ch";
    static const char kChannelB[] = "ch";
    std::string path = m_dir / "app.log";
    {
        TestFileSink sink(path);
        sink.Log(Site{.channel = kChannelA}.Record("same"));
        sink.Log(Site{.channel = kChannelB}.Record("same"));
        sink.Log(Site{.channel = kChannelB, .function = kFunction2}.Record("same"));
        sink.Log(Site{.channel = kChannelB, .file = kFile2, .function = kFunction2}.Record("same"));
    }
    EXPECT_EQ(Bodies(path), std::vector<std::string>(4, "chI [scene.cpp:10] same"));
}

TEST_F(FileSinkTest, SwitchingBufferingNeverWritesALineTwice) {
    std::string path = m_dir / "app.log";
    TestFileSink sink(path);
    sink.Log(Site{}.Record("a"));
    EXPECT_TRUE(Bodies(path).empty());  // still buffered
    sink.SetBuffering(false);
    EXPECT_EQ(Bodies(path), std::vector<std::string>{"I [scene.cpp:10] a"});
    sink.SetBuffering(true);
    sink.Log(Site{.line = 11}.Record("b"));
    sink.SetBuffering(false);
    sink.Log(Site{.line = 12}.Record("c"));  // unbuffered: out at once
    EXPECT_EQ(Bodies(path),
              (std::vector<std::string>{"I [scene.cpp:10] a", "I [scene.cpp:11] b", "I [scene.cpp:12] c"}));
    sink.SetBuffering(true);
    sink.Close();
    EXPECT_EQ(Bodies(path).size(), 3u);
}

// Lines buffered when the sink is re-pointed go to the new file even when
// nothing is logged there before buffering ends or the sink goes away.
TEST_F(FileSinkTest, RepointedSinkKeepsItsBufferedLines) {
    for (bool destroy : {false, true}) {
        std::string first = m_dir / (destroy ? "d1.log" : "b1.log");
        std::string second = m_dir / (destroy ? "d2.log" : "b2.log");
        {
            TestFileSink sink(first);
            sink.Log(Site{}.Record("pending"));
            sink.SetFilePath(second);
            if (!destroy) {
                sink.SetBuffering(false);
            }
        }
        EXPECT_TRUE(Bodies(first).empty());
        EXPECT_EQ(Bodies(second), std::vector<std::string>{"I [scene.cpp:10] pending"}) << second;
    }
}

TEST_F(FileSinkTest, FallsBackToLogfileInTheSameDirectory) {
    struct Case {
        bool fallbackBlocked;
        std::string expectedPath;
        std::string lastMessage;
    } cases[] = {
        {false, m_dir / "logfile.log", "*** failed to open log stream: " + (m_dir / "custom.log") + " (Is a directory)"},
        {true, "", "failed to open fallback " + (m_dir / "logfile.log") + " (Is a directory)"},
    };
    for (const auto& c : cases) {
        std::filesystem::create_directory(m_dir / "custom.log");  // cannot be opened as a file
        if (c.fallbackBlocked) {
            std::filesystem::remove(m_dir / "logfile.log");
            std::filesystem::create_directory(m_dir / "logfile.log");
        }
        TestFileSink sink(m_dir / "custom.log");
        sink.Log(Site{}.Record("x"));
        EXPECT_EQ(sink.GetFilePath(), c.expectedPath);
        EXPECT_TRUE(m_messages->Saw(c.lastMessage)) << c.lastMessage;
        if (!c.fallbackBlocked) {
            sink.Close();
            EXPECT_EQ(Bodies(c.expectedPath), std::vector<std::string>{"I [scene.cpp:10] x"});
        }
    }
}

TEST_F(FileSinkTest, BareNameLogsInTheCurrentDirectory) {
    std::string previous = GetCurrentWorkingDirectory();
    ASSERT_EQ(chdir(m_dir.Path().c_str()), 0);
    {
        TestFileSink sink("mylog");
        EXPECT_EQ(sink.GetFilePath(), "mylog");
        sink.Log(Site{}.Record("here"));
    }
    ASSERT_EQ(chdir(previous.c_str()), 0);
    EXPECT_EQ(Bodies(m_dir / "mylog"), std::vector<std::string>{"I [scene.cpp:10] here"});
    EXPECT_TRUE(test::Exists(m_dir / ".mylog.lock"));
}

// Unbuffered writes while another thread re-points the file: every line lands
// whole in one of the files, none lost, none written to a closed stream.
TEST_F(FileSinkTest, UnbufferedWritesWhileAnotherThreadRepoints) {
    std::string first = m_dir / "one.log";
    std::string second = m_dir / "two.log";
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    {
        TestFileSink sink(first);
        sink.SetBuffering(false);
        std::atomic<int> done{0};
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    sink.Log(Site{.line = t}.Record("n" + std::to_string(i)));
                }
                ++done;
            });
        }
        for (int flip = 0; done < kThreads; ++flip) {
            sink.SetFilePath(flip % 2 == 0 ? second : first);
        }
        for (auto& w : writers) {
            w.join();
        }
    }
    size_t total = 0;
    for (const auto& path : {first, second}) {
        for (const auto& body : Bodies(path)) {
            // "I [scene.cpp:T] nI" with T the thread, I the line number.
            bool whole = body.size() >= 18 && body.rfind("I [scene.cpp:", 0) == 0 && body[13] >= '0' &&
                         body[13] <= '3' && body.compare(14, 3, "] n") == 0 &&
                         body.find_first_not_of("0123456789", 17) == std::string::npos;
            EXPECT_TRUE(whole) << body;
            ++total;
        }
    }
    EXPECT_EQ(total, static_cast<size_t>(kThreads * kLines));
}

// Two processes, each with its own sink on one file, one buffering and one
// not, with lines longer than a stream buffer: every line arrives whole.
TEST_F(FileSinkTest, TwoProcessesWriteWholeLines) {
    std::string path = m_dir / "shared.log";
    constexpr int kLines = 200;
    auto lineText = [](int child, int i) {
        size_t length = i % 9 == 0 ? 9000 : 20 + i % 40;
        return "c" + std::to_string(child) + " i" + std::to_string(i) + " " + std::string(length, 'a' + child);
    };
    pid_t children[2];
    for (int child = 0; child < 2; ++child) {
        children[child] = fork();
        ASSERT_GE(children[child], 0);
        if (children[child] == 0) {
            {
                TestFileSink sink(path);
                sink.SetBuffering(child == 0);
                sink.SetBufferSize(4000);
                for (int i = 0; i < kLines; ++i) {
                    sink.Log(Site{}.Record(lineText(child, i)));
                }
            }
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int next[2] = {0, 0};
    const std::string site = "I [scene.cpp:10] ";
    for (const auto& body : Bodies(path)) {
        // Lines of one process arrive whole and in order: each is the next
        // expected line of one of the two.
        ASSERT_EQ(body.rfind(site + "c", 0), 0u) << body.substr(0, 80);
        int child = body[site.size() + 1] - '0';
        ASSERT_TRUE(child == 0 || child == 1) << body.substr(0, 80);
        ASSERT_LT(next[child], kLines);
        ASSERT_EQ(body, site + lineText(child, next[child])) << body.substr(0, 80);
        ++next[child];
    }
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

}  // namespace
}  // namespace qv
