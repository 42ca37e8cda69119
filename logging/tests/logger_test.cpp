// Tests of the logger core and the console sink.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <logging/logdetailscope.h>
#include <logging/logger.h>
#include <logging/logruncollapse.h>
#include <logging/logstream.h>
#include <logging/stdiologhandler.h>

#include "logtestsupport.h"

namespace qv {
namespace {

using test::CapturedFd;
using test::RecordingHandler;

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::Get().Reset(false);
        m_sink = std::make_shared<RecordingHandler>();
        Logger::Get().AddHandler(m_sink);
    }
    void TearDown() override { Logger::Get().Reset(true); }

    std::shared_ptr<RecordingHandler> m_sink;
};

TEST_F(LoggerTest, NullFormatReachesNothing) {
    int filterCalls = 0;
    Logger::Get().SetFilter([&](const LogRecord&) { return ++filterCalls, true; });
    Log(false, "", __FILE__, __LINE__, "f", kLogInfo, nullptr);
    EXPECT_EQ(filterCalls, 0);
    EXPECT_TRUE(m_sink->records.empty());
}

TEST_F(LoggerTest, RecordFields) {
    std::string longText(5000, 'x');
    Log(false, "", "/a/b.cpp", 7, "A::B", kLogWarning, "%s-%d", longText.c_str(), 5);
    Log(false, "chan", nullptr, 0, nullptr, kLogInfo, "%s", "100%d kept");
    ASSERT_EQ(m_sink->records.size(), 2u);
    const LogRecord& first = m_sink->records[0];
    EXPECT_EQ(first.channel, nullptr);
    EXPECT_EQ(first.text, longText + "-5");
    EXPECT_TRUE(first.errorOrWarning);
    EXPECT_GT(first.time, 16000000000000000LL);  // after 2020
    const LogRecord& second = m_sink->records[1];
    EXPECT_STREQ(second.channel, "chan");
    EXPECT_STREQ(second.file, "");
    EXPECT_STREQ(second.function, "");
    EXPECT_EQ(second.text, "100%d kept");
    EXPECT_FALSE(second.errorOrWarning);
}

// Every text a record quotes is cut at the bound, whatever the conversions
// around it; a message made beforehand at the bound of a whole record.
TEST_F(LoggerTest, QuotedTextsAreCutAtTheBoundWithTheirLength) {
    const size_t previous = Logger::GetMaxQuotedBytes();
    Logger::SetMaxQuotedBytes(8);
    const std::string ten = "0123456789";
    const std::string nineteen = "0123456789abcdefXYZ";
    const std::string longMessage(5000, 'x');
    const int number = 42;
    char pointerText[32];
    std::snprintf(pointerText, sizeof(pointerText), "%p", static_cast<const void*>(&number));
    const std::string cut = "01234567\u2026 (10 bytes)";
    struct Case {
        std::function<void()> log;
        std::string expected;
    };
    const Case cases[] = {
        {[&] { LOG_INFO("[%s]", "short"); }, "[short]"},
        {[&] { LOG_INFO("[%s]", ten.c_str()); }, "[" + cut + "]"},
        {[&] { LOG_INFO("%d %s %.2f", number, ten.c_str(), 1.5); }, "42 " + cut + " 1.50"},
        {[&] {
             LOG_INFO("%-4s|%5d|%x|%c|%%|%zu|%lld|%p|%s", "ab", number, 255u, 'q', size_t{7}, -3LL,
                      static_cast<const void*>(&number), ten.c_str());
         },
         "ab  |   42|ff|q|%|7|-3|" + std::string(pointerText) + "|" + cut},
        // A precision bounds what is read: the text need not end in zero.
        {[&] { LOG_INFO("%.*s!", 12, nineteen.c_str()); }, "01234567\u2026 (12 bytes)!"},
        {[&] { LOG_INFO("%.3s!", nineteen.c_str()); }, "012!"},
        // Never inside a UTF-8 sequence: "a" and four two-byte letters.
        {[&] { LOG_INFO("<%s>", "a\u00e9\u00e9\u00e9\u00e9"); }, "<a\u00e9\u00e9\u00e9\u2026 (9 bytes)>"},
        {[&] { LOG_INFO("%s", longMessage.c_str()); },
         std::string(Logger::kMinRecordBytes, 'x') + "\u2026 (5000 bytes)"},
        {[&] { LOG_FORCED(kLogError, "%s", longMessage.substr(0, Logger::kMinRecordBytes).c_str()); },
         longMessage.substr(0, Logger::kMinRecordBytes)},
    };
    for (const Case& c : cases) {
        m_sink->texts.clear();
        c.log();
        ASSERT_EQ(m_sink->texts.size(), 1u) << c.expected;
        EXPECT_EQ(m_sink->texts[0], c.expected);
    }
    // Unbounded again: the text whole.
    Logger::SetMaxQuotedBytes(0);
    m_sink->texts.clear();
    LOG_INFO("[%s]", longMessage.c_str());
    EXPECT_EQ(m_sink->texts, std::vector<std::string>{"[" + longMessage + "]"});
    Logger::SetMaxQuotedBytes(previous);
}

TEST_F(LoggerTest, MutedSinkSeesForcedRecordsOnly) {
    m_sink->muted = true;
    LOG_INFO("plain");
    LOG_FORCED(kLogInfo, "forced");
    EXPECT_EQ(m_sink->texts, std::vector<std::string>{"forced"});
}

// A run of warnings or errors from one site on the thread of a collapse is
// one line and a count line; other levels, other sites and other threads
// are written as they come.
TEST_F(LoggerTest, ARunOfOneSitesFaultIsOneLineAndACount) {
    // Sites: 'a' and 'b' errors, 'w' a warning, 'i' an info record, 'f' a
    // flush of the collapse, 'n' the next unit of input.
    struct Case {
        const char* steps;
        std::vector<std::string> written;
    } cases[] = {
        {"aaaa", {"a1", "\u2026 and 3 more like it"}},
        {"aaiab", {"a1", "i", "\u2026 and 2 more like it", "b"}},
        {"aafaa", {"a1", "\u2026 and 1 more like it", "a4", "\u2026 and 1 more like it"}},
        {"abab", {"a1", "b", "a3", "b"}},
        {"wwa", {"w", "\u2026 and 1 more like it", "a3"}},
        {"a", {"a1"}},
        {"iii", {"i", "i", "i"}},
        // Units that each give the fault continue the run; one that gives
        // none (or only other levels) ends it.
        {"nanana", {"a2", "\u2026 and 2 more like it"}},
        {"nanninan", {"a2", "i", "a7"}},
        {"naanna", {"a2", "\u2026 and 1 more like it", "a6"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.steps);
        m_sink->texts.clear();
        m_sink->records.clear();
        {
            LogRunCollapse collapse;
            int index = 0;
            for (const char* step = test.steps; *step != '\0'; ++step) {
                ++index;
                switch (*step) {
                    case 'a': Log(true, "", "a.cpp", 1, "A", kLogError, "a%d", index); break;
                    case 'b': Log(false, "", "b.cpp", 1, "B", kLogError, "b"); break;
                    case 'w': Log(false, "", "a.cpp", 2, "A", kLogWarning, "w"); break;
                    case 'i': Log(false, "", "a.cpp", 1, "A", kLogInfo, "i"); break;
                    case 'f': collapse.Flush(); break;
                    case 'n': collapse.NextUnit(); break;
                }
            }
        }
        EXPECT_EQ(m_sink->texts, test.written);
    }
    // The count line stands at the run's site and level, forced as its
    // first record was.
    m_sink->records.clear();
    {
        LogRunCollapse collapse;
        LOG_ERROR("same");
        for (int i = 0; i < 3; ++i) {
            Log(true, "chan", "c.cpp", 9, "C", kLogWarning, "again");
        }
        // Another thread's records are its own.
        std::thread([] {
            for (int i = 0; i < 2; ++i) {
                Log(false, "", "c.cpp", 9, "C", kLogWarning, "other thread");
            }
        }).join();
        EXPECT_EQ(collapse.GetHeldCount(), 2u);
    }
    ASSERT_EQ(m_sink->records.size(), 5u);
    const LogRecord& count = m_sink->records.back();
    EXPECT_EQ(count.text, "\u2026 and 2 more like it");
    EXPECT_STREQ(count.file, "c.cpp");
    EXPECT_EQ(count.line, 9);
    EXPECT_EQ(count.level, kLogWarning);
    EXPECT_TRUE(count.force);
    EXPECT_EQ(LogRunCollapse::Current(), nullptr);
}

TEST_F(LoggerTest, VerbosityIsTestedAtTheSite) {
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    Logger::Get().SetVerbosity(kLogWarning);
    LOG_INFO("%d", count());
    EXPECT_EQ(evaluated, 0);
    LOG_WARNING("%d", count());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(m_sink->texts, std::vector<std::string>{"1"});
    EXPECT_STREQ(m_sink->records[0].function, "qv::{anonymous}::LoggerTest_VerbosityIsTestedAtTheSite_Test::TestBody");
}

TEST_F(LoggerTest, FilterInstallAndRestore) {
    auto previous = Logger::Get().SetFilter([](const LogRecord& r) { return r.text != "drop"; });
    EXPECT_FALSE(previous);
    LOG_INFO("drop");
    LOG_INFO("keep");
    auto mine = Logger::Get().SetFilter(previous);
    EXPECT_TRUE(mine);
    LOG_INFO("drop");
    EXPECT_EQ(m_sink->texts, (std::vector<std::string>{"keep", "drop"}));
}

TEST_F(LoggerTest, HandlerListRules) {
    Logger& logger = Logger::Get();
    EXPECT_FALSE(logger.AddHandler(m_sink));
    EXPECT_FALSE(logger.AddHandler(nullptr));
    EXPECT_EQ(logger.GetHandlers().size(), 1u);
    EXPECT_EQ(logger.FindHandler(5), m_sink);
    EXPECT_TRUE(logger.RemoveHandler(m_sink.get()));
    EXPECT_FALSE(logger.RemoveHandler(m_sink.get()));
    EXPECT_FALSE(logger.RemoveHandler(nullptr));
    // Removal hands the sink back: it is still alive and usable.
    m_sink->Log(LogRecord{});
    EXPECT_EQ(m_sink->records.size(), 1u);

    logger.AddHandler(m_sink);
    logger.SetVerbosity(5);
    logger.Reset(true);
    auto handlers = logger.GetHandlers();
    ASSERT_EQ(handlers.size(), 2u);
    EXPECT_EQ(handlers[0]->target, kLogTargetStdout);
    EXPECT_EQ(handlers[1]->target, kLogTargetStderr);
    EXPECT_EQ(logger.GetVerbosity(), kLogInfo);
    EXPECT_FALSE(logger.GetFilter());
}

TEST_F(LoggerTest, UnknownTargetIsReported) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(Logger::Get().CreateHandler(7), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unknown log target 7\n");
}

TEST_F(LoggerTest, EmptyLogStreamStillEmits) {
    { LogStream(false, "", __FILE__, __LINE__, "f", kLogInfo); }
    { LogStream(false, "", __FILE__, __LINE__, "f", kLogInfo) << "x=" << 3; }
    EXPECT_EQ(m_sink->texts, (std::vector<std::string>{"", "x=3"}));
    EXPECT_FALSE(m_sink->records[0].IsEmpty());
}

// A sink that counts the deliveries it is inside of and, when it is
// destroyed, whether one was still running.
class LifetimeSink : public LogHandler {
public:
    LifetimeSink(std::atomic<int>& deliveries, std::atomic<int>& destroyedInUse)
        : LogHandler(nullptr, 6), m_deliveries(deliveries), m_destroyedInUse(destroyedInUse) {}
    ~LifetimeSink() override {
        if (m_inDelivery.load() != 0) {
            ++m_destroyedInUse;
        }
    }
    void Log(const LogRecord&) override {
        ++m_inDelivery;
        ++m_deliveries;
        // Stay inside long enough for the remover to drop its reference.
        std::this_thread::yield();
        --m_inDelivery;
    }

private:
    std::atomic<int> m_inDelivery{0};
    std::atomic<int>& m_deliveries;
    std::atomic<int>& m_destroyedInUse;
};

// Removing sinks while other threads deliver to them must never free a sink
// in use: the last reference to a removed sink may be the delivering
// thread's, and its destructor must run only after that delivery finished.
TEST_F(LoggerTest, SinksSurviveRemovalDuringDelivery) {
    std::atomic<bool> stop{false};
    std::atomic<int> deliveries{0};
    std::atomic<int> destroyedInUse{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&] {
            while (!stop) {
                LOG_INFO("busy");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        auto sink = std::make_shared<LifetimeSink>(deliveries, destroyedInUse);
        Logger::Get().AddHandler(sink);
        // Let a delivery reach it before it goes.
        const int before = deliveries.load();
        for (int spin = 0; spin < 100000 && deliveries.load() == before; ++spin) {
            std::this_thread::yield();
        }
        Logger::Get().RemoveHandler(sink.get());
    }
    stop = true;
    for (auto& t : writers) {
        t.join();
    }
    EXPECT_GT(deliveries.load(), 0);
    EXPECT_EQ(destroyedInUse.load(), 0);
}

class ConsoleSinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("QVLOG_COLOR");
        Logger::Get().Reset(true);
    }
    void TearDown() override {
        unsetenv("QVLOG_COLOR");
        Logger::Get().Reset(true);
    }
};

void Emit(int level, const char* text, bool force = false) {
    Log(force, "", "/src/scene/scene.cpp", 99, "qv::Scene::AddGizmo", level, "%s", text);
}

TEST_F(ConsoleSinkTest, LineLayoutAndRouting) {
    CapturedFd out(STDOUT_FILENO);
    CapturedFd err(STDERR_FILENO);
    Emit(kLogInfo, "hello");
    Emit(kLogError, "broken");
    Emit(kLogWarning, "odd");
    Emit(kLogWarning, "forced warning", true);
    Emit(kLogInfo, "forced info", true);
    Log(false, "chan", "/x/y.cpp", 3, "A::B", kLogVerbose, "%s", "hidden by nobody");
    Log(false, "", "", 0, "A::B", kLogInfo, "%s", "");  // empty record: dropped
    Logger::Get().SetVerbosity(kLogVerbose);
    Emit(kLogInfo, "with pid");
    std::string stdoutText = out.Finish();
    std::string stderrText = err.Finish();
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(stdoutText, "I [Scene] hello\n"
                          "forced info\n"
                          "chan V [A] hidden by nobody\n" +
                              pid + " I [Scene] with pid\n");
    EXPECT_EQ(stderrText, "E [scene.cpp:99] broken\n"
                          "W [Scene] odd\n"
                          "warning: forced warning\n");
}

// A failure's detail reaches every sink but the console, which shows it
// only above the default verbosity: LOG_DETAIL, LOG_ERROR_UNLESS_SAID with
// said, and the errors within a LogDetailScope, forced ones too. The scope
// keeps the first error's text for its owner's one line and leaves warnings
// and the errors after it as they are.
TEST_F(ConsoleSinkTest, DetailReachesTheConsoleOnlyAboveTheDefaultVerbosity) {
    auto sink = std::make_shared<RecordingHandler>();
    Logger::Get().AddHandler(sink);
    const std::string pid = std::to_string(getpid());
    for (const int verbosity : {kLogInfo, kLogVerbose}) {
        SCOPED_TRACE(verbosity);
        Logger::Get().SetVerbosity(verbosity);
        sink->texts.clear();
        sink->records.clear();
        CapturedFd err(STDERR_FILENO);
        std::string first;
        size_t counted = 0;
        LOG_DETAIL(kLogError, "detail");
        LOG_ERROR_UNLESS_SAID(true, "said elsewhere");
        LOG_ERROR_UNLESS_SAID(false, "not said");
        {
            LogDetailScope scope;
            LOG_ERROR("in scope\nsecond line");
            LOG_WARNING("warning in scope");
            {
                LogDetailScope inner;
                LOG_ERROR("inner");
                EXPECT_EQ(inner.GetFirstError(), "inner");
            }
            LOG_FORCED(kLogError, "later in scope");
            first = scope.GetFirstError();
            counted = scope.GetErrorCount();
        }
        LOG_FORCED(kLogError, "the owner's line");
        LOG_ERROR("after the scope");
        const std::string stderrText = err.Finish();
        EXPECT_EQ(first, "in scope\nsecond line");
        EXPECT_EQ(counted, 2u);
        const std::vector<std::string> all = {"detail", "said elsewhere", "not said", "in scope\nsecond line",
                                              "warning in scope", "inner", "later in scope", "the owner's line",
                                              "after the scope"};
        EXPECT_EQ(sink->texts, all);
        std::vector<std::string> details;
        for (const LogRecord& record : sink->records) {
            if (record.detail) {
                details.push_back(record.text);
            }
        }
        EXPECT_EQ(details, (std::vector<std::string>{"detail", "said elsewhere", "in scope\nsecond line", "inner",
                                                     "later in scope"}));
        const std::string errorHeader = (verbosity > kLogInfo ? pid + " " : std::string()) + "E [logger_test.cpp:";
        size_t seen = 0;
        for (const std::string& text : all) {
            const size_t at = stderrText.find(text);
            const bool shown = text == "not said" || text == "warning in scope" || text == "the owner's line" ||
                               text == "after the scope" || verbosity > kLogInfo;
            EXPECT_EQ(at != std::string::npos, shown) << text << "\n" << stderrText;
            seen += shown ? 1 : 0;
        }
        EXPECT_NE(stderrText.find(errorHeader), std::string::npos) << stderrText;
        EXPECT_NE(stderrText.find("error: the owner's line\n"), std::string::npos) << stderrText;
        EXPECT_EQ(seen, verbosity > kLogInfo ? all.size() : 4u);
    }
    Logger::Get().RemoveHandler(sink.get());
}

TEST_F(ConsoleSinkTest, AnsiColoursWhenSwitchedOn) {
    setenv("QVLOG_COLOR", "1", 1);
    Logger::Get().Reset(true);
    CapturedFd err(STDERR_FILENO);
    Emit(kLogWarning, "odd");
    EXPECT_EQ(err.Finish(), "\x1b[35mW [Scene] \x1b[m\x1b[1;33modd\n\x1b[m");
}

TEST(LoggerDeathTest, FatalReachesSinksThenAborts) {
    char path[] = "/tmp/qvfatalXXXXXX";
    int fd = mkstemp(path);
    close(fd);
    // The sink writes the record to a file, which the parent reads afterwards.
    class FileSink : public LogHandler {
    public:
        explicit FileSink(const char* path) : LogHandler(nullptr, 9), m_path(path) {}
        void Log(const LogRecord& record) override {
            FILE* f = fopen(m_path, "a");
            fprintf(f, "seen %s|", record.text.c_str());
            fclose(f);
        }
        ~FileSink() override {
            FILE* f = fopen(m_path, "a");
            fputs("deleted", f);
            fclose(f);
        }

    private:
        const char* m_path;
    };
    EXPECT_DEATH(
        {
            Logger::Get().SetFilter([](const LogRecord&) { return true; });
            Logger::Get().AddHandler(std::make_shared<FileSink>(path));
            CHECK(1 + 1 == 3);
        },
        "CHECK FAILED");
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "seen **** CHECK FAILED (aborting) **** |deleted");
    unlink(path);
}

}  // namespace
}  // namespace qv
