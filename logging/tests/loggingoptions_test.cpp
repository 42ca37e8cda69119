// Tests of the logging options, their reverse and the application log file.
#include <gtest/gtest.h>

#include <getopt.h>
#include <unistd.h>

#include <thread>

#include <logging/fileloghandler.h>
#include <logging/logger.h>
#include <logging/loggingoptions.h>
#include <logging/osservices.h>
#include <logging/scopedstderrlogredirect.h>

#include "logtestsupport.h"

namespace qv {
namespace {

using test::CapturedFd;
using test::RecordingHandler;
using test::TempDirectory;

// The command line: "prog" then the words, null-terminated as getopt needs.
class Arguments {
public:
    // Builds the argument array in two steps: all words are stored first, then pointers to their
    // characters are collected. The pointers lead into m_words, so that vector must not grow or
    // change afterwards; short strings may keep their text inside the string object itself.
    explicit Arguments(std::vector<std::string> words) : m_words(std::move(words)) {
        m_words.insert(m_words.begin(), "prog");
        for (auto& word : m_words) {
            m_argv.push_back(word.data());
        }
        m_argv.push_back(nullptr);
    }
    // The number of words including "prog" but without the closing null, as argc counts them:
    // {"-V5"} gives 2.
    int Count() const { return static_cast<int>(m_words.size()); }
    char** Vector() { return m_argv.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_argv;
};

// The device framework's logging-only parser: short options "V:" and the
// logging long options, stopping at the first failure.
bool Parse(std::vector<std::string> words, Logger& logger, bool* helpShown = nullptr) {
    // The words must outlive the loop, because optarg and the handler's argument vector point into
    // them.
    Arguments arguments(std::move(words));
    std::vector<option> table(std::begin(kLoggingLongOptions), std::end(kLoggingLongOptions));
    // getopt_long finds the end of the long options by an all-zero entry, which is appended here.
    table.push_back({});
    // getopt keeps its position and results in globals, so the lock is held for the whole scan,
    // including the handler calls that read them.
    std::lock_guard lock(GetOptionParserMutex());
    // Zero makes glibc's getopt start afresh, dropping any position left inside a word by an
    // earlier parse that stopped early. The next line silences getopt's own error output.
    optind = 0;
    opterr = 0;
    int value;
    while ((value = getopt_long(arguments.Count(), arguments.Vector(), "V:", table.data(), nullptr)) != -1) {
        // The handler gets the whole argument vector because a file path can follow as a word of
        // its own: in {"-Vf", custom}, optarg is only "f" and the path is the next word. Options
        // handled before a failure keep their effect on the logger.
        if (value == '?' || !HandleLoggingOption(value, optarg, arguments.Count(), arguments.Vector(), helpShown, logger)) {
            return false;
        }
    }
    return true;
}

// Null both when the logger has no file handler and when its handler is of another type.
std::shared_ptr<FileLogHandler> FileSink(Logger& logger) {
    return std::dynamic_pointer_cast<FileLogHandler>(logger.GetFileHandler());
}

// What the options set, in one comparable value.
struct State {
    int verbosity;
    bool consoleMuted;
    bool consoleColor;
    bool file;
    std::string path;
    bool fileColor;
    bool buffering;
    uint64_t maxSize;

    static State Of(Logger& logger) {
        // Value-initialized, so a logger without a file sink compares with an empty path, size 0
        // and false flags.
        State s{};
        s.verbosity = logger.GetVerbosity();
        auto out = logger.FindHandler(kLogTargetStdout);
        auto err = logger.FindHandler(kLogTargetStderr);
        // Needs both console sinks: if either is missing or differs, the value is false. A logger
        // with no console at all therefore does not count as muted here.
        s.consoleMuted = out && err && out->muted && err->muted;
        s.consoleColor = out && err && out->color && err->color;
        if (auto sink = FileSink(logger)) {
            s.file = true;
            // Made a full path so that two spellings of the same file compare equal.
            s.path = GetFullPath(sink->GetFilePath());
            s.fileColor = sink->color;
            s.buffering = sink->IsBuffering();
            s.maxSize = sink->GetMaxSize();
        }
        return s;
    }
    bool operator==(const State&) const = default;
};

class LoggingOptionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The tests configure loggers of their own, while the option code's messages are expected
        // at the global logger. Recording there keeps the messages apart from the settings under
        // test.
        Logger::Get().Reset(false);
        m_messages = std::make_shared<RecordingHandler>();
        Logger::Get().AddHandler(m_messages);
    }
    void TearDown() override {
        // The variable belongs to the whole process, so a value set by one test would otherwise
        // redirect the log file of the next.
        unsetenv("HVX_TEST_DIR");
        Logger::Get().Reset(true);
    }

    std::shared_ptr<RecordingHandler> m_messages;
    TempDirectory m_dir;
};

TEST_F(LoggingOptionsTest, VerbosityLetters) {
    // A sign holds for the letters after it until the next sign: "-cC" mutes the console and
    // leaves color off, while "-c+C" mutes it and turns color on. Level names share the text with
    // the letters: "f" opens the file, but "fa" sets level 0. A failure keeps what was already
    // applied, so "tracer" leaves level 5 behind.
    struct Case {
        const char* text;
        bool result;
        int verbosity;
        bool consoleMuted;
        bool consoleColor;
        bool file;
        bool fileColor;
        const char* message;  // the last message, or null for none
    } cases[] = {
        {"5", true, 5, false, false, false, false, nullptr},
        {"9", true, 5, false, false, false, false, "Log level clamped to 5 (trace) in -V9"},
        {"x", false, 3, false, false, false, false, "Unexpected option at x in -Vx"},
        {"-3", false, 3, false, false, false, false, "Using '-' with log level makes no sense in -V-3"},
        {"--c", false, 3, false, false, false, false, "Multiple '-' in -V at -c"},
        {"-cC", true, 3, true, false, false, false, nullptr},
        {"-c+C", true, 3, true, true, false, false, nullptr},
        {"fa", true, 0, false, false, false, false, nullptr},
        {"f", true, 3, false, false, true, false, nullptr},
        {"fC", true, 3, false, true, true, false, nullptr},
        {"ve", true, 4, false, false, false, false, nullptr},
        {"verbose", true, 4, false, false, false, false, nullptr},
        {"tr", true, 5, false, false, false, false, nullptr},
        {"tracer", false, 5, false, false, false, false, "Unexpected option at r in -Vtracer"},
        {"info-c+Ff", true, 3, true, false, true, true, nullptr},
        {"2-f", true, 2, false, false, false, false, nullptr},
    };
    for (const auto& c : cases) {
        Logger logger(true);
        m_messages->texts.clear();
        std::string word = std::string("-V") + c.text;
        Arguments arguments({word});
        // Stands in for getopt, which would have moved past the single word at index 1. With a
        // count of 2 no word is left that could be taken as a file path.
        optind = 2;
        bool helpShown = false;
        EXPECT_EQ(HandleLoggingOption('V', c.text, arguments.Count(), arguments.Vector(), &helpShown, logger),
                  c.result)
            << word;
        State state = State::Of(logger);
        EXPECT_EQ(state.verbosity, c.verbosity) << word;
        EXPECT_EQ(state.consoleMuted, c.consoleMuted) << word;
        EXPECT_EQ(state.consoleColor, c.consoleColor) << word;
        EXPECT_EQ(state.file, c.file) << word;
        EXPECT_EQ(state.fileColor, c.fileColor) << word;
        EXPECT_FALSE(helpShown);
        if (c.message != nullptr) {
            // Must stop the test when nothing was recorded, since back() on an empty vector is
            // undefined.
            ASSERT_FALSE(m_messages->texts.empty()) << word;
            EXPECT_EQ(m_messages->texts.back(), c.message);
        } else {
            // The streamed operands are evaluated only when the check fails, so front() is not
            // reached on an empty vector.
            EXPECT_TRUE(m_messages->texts.empty()) << word << ": " << m_messages->texts.front();
        }
    }
}

TEST_F(LoggingOptionsTest, HelpText) {
    Logger logger(true);
    bool helpShown = false;
    CapturedFd out(STDOUT_FILENO);
    // Asking for help counts as success; the caller learns of it through helpShown alone.
    EXPECT_TRUE(Parse({"-Vh"}, logger, &helpShown));
    std::string text = out.Finish();
    EXPECT_TRUE(helpShown);
    auto lines = test::Lines(text);
    ASSERT_EQ(lines.size(), 39u);
    EXPECT_EQ(lines[0], "Verbosity/logging help:");
    EXPECT_EQ(lines[36], "   '-Vinfo-c+Ff' turns off console logging and logs in color to the default file");
    // Lines() yields no entry for text ending in a single newline, so an empty last entry means
    // the help closes with a blank line.
    EXPECT_EQ(lines[38], "");
    EXPECT_EQ(text.back(), '\n');
}

TEST_F(LoggingOptionsTest, LongOptionsThroughTheParser) {
    std::string custom = m_dir / "custom.log";
    std::string defaultPath = FileLogHandler::GetDefaultLogFilePath();
    // A word starting with '-' is not taken as the path, so {"--logfile", "-V4"} opens the default
    // file and still sets level 4. After "--no-logfile", a bare "--logfile" returns to the default
    // path, not the earlier custom one. A valid maximum size alone creates a file sink; a rejected
    // one creates none.
    struct Case {
        std::vector<std::string> words;
        bool result;
        int verbosity;
        std::string path;  // empty: no file sink
        uint64_t maxSize;
        const char* message;
    } cases[] = {
        {{"--verbosity", "verbose"}, true, 4, "", 0, nullptr},
        {{"--logfile", custom, "-V4"}, true, 4, custom, FileLogHandler::kDefaultMaxSize, nullptr},
        {{"--logfile", "-V4"}, true, 4, defaultPath, FileLogHandler::kDefaultMaxSize, nullptr},
        {{"-VfC"}, true, 3, defaultPath, FileLogHandler::kDefaultMaxSize, nullptr},
        {{"-Vf", custom}, true, 3, custom, FileLogHandler::kDefaultMaxSize, nullptr},
        {{"--logfile", custom, "--no-logfile"}, true, 3, "", 0, nullptr},
        {{"--logfile", custom, "--no-logfile", "--logfile"}, true, 3, defaultPath, FileLogHandler::kDefaultMaxSize,
         nullptr},
        {{"--logfile-maxsize", "1k"}, true, 3, defaultPath, 1, nullptr},
        {{"--logfile-maxsize", "abc"}, false, 3, "", 0, "Expected integral size, got abc for --logfile-maxsize"},
        {{"--logfile-maxsize", "0"}, false, 3, "", 0, "Expected positive size, got 0 for --logfile-maxsize"},
        {{"--logfile-maxsize", "-5"}, false, 3, "", 0, "Expected positive size, got -5 for --logfile-maxsize"},
    };
    for (const auto& c : cases) {
        Logger logger(true);
        // Saw() searches everything recorded, so a message left from an earlier case could satisfy
        // this one.
        m_messages->texts.clear();
        std::string line;
        for (const auto& w : c.words) {
            line += w + " ";
        }
        EXPECT_EQ(Parse(c.words, logger), c.result) << line;
        State state = State::Of(logger);
        EXPECT_EQ(state.verbosity, c.verbosity) << line;
        EXPECT_EQ(state.path, c.path) << line;
        EXPECT_EQ(state.maxSize, c.maxSize) << line;
        if (c.message != nullptr) {
            EXPECT_TRUE(m_messages->Saw(c.message)) << line;
        }
    }
}

TEST_F(LoggingOptionsTest, UnhandledValueIsReportedButSucceeds) {
    Logger logger(true);
    Arguments arguments({"--strange"});
    // Just past "--strange", the word the message is expected to name.
    optind = 2;
    EXPECT_TRUE(HandleLoggingOption(12345, nullptr, arguments.Count(), arguments.Vector(), nullptr, logger));
    EXPECT_TRUE(m_messages->Saw("Unhandled argument value 12345 for --strange"));
}

// The words of GetLoggingArguments give a fresh logger the same settings.
TEST_F(LoggingOptionsTest, ArgumentsRoundTrip) {
    std::string custom = m_dir / "custom.log";
    // The words come out in a fixed order, whatever order the options were given in, and defaults
    // are left out, so an untouched logger yields none. A custom path follows "-Vf" as its own
    // word, so later settings need a new "-V" word: "-Vf", path, "-VF-b". With the default path
    // they can share one: "-VfF".
    struct Case {
        std::vector<std::string> configure;
        std::vector<std::string> words;
    } cases[] = {
        {{}, {}},
        {{"-Vf"}, {"-Vf"}},
        {{"-V5", "--logfile", custom, "-V-b"}, {"-V5", "-Vf", custom, "-V-b"}},
        {{"--no-console"}, {"-V-c"}},
        {{"--no-console", "--console-color"}, {"-V-c+C"}},
        {{"-V0", "--console-color", "--no-console"}, {"-V0-c+C"}},
        {{"--logfile-color", "--logfile-maxsize", "4096"}, {"-VfF", "--logfile-maxsize", "4096"}},
        {{"-V-c", "--logfile", custom, "--logfile-color", "--no-logfile-buffer"}, {"-V-c", "-Vf", custom, "-VF-b"}},
    };
    for (const auto& c : cases) {
        Logger configured(true);
        ASSERT_TRUE(Parse(c.configure, configured));
        std::vector<std::string> words = GetLoggingArguments(configured);
        EXPECT_EQ(words, c.words);
        Logger fresh(true);
        ASSERT_TRUE(Parse(words, fresh));
        // The state is compared as well as the words, so a setting that the words fail to carry
        // shows up as a difference between the two loggers.
        EXPECT_TRUE(State::Of(fresh) == State::Of(configured)) << (words.empty() ? "" : words[0]);
    }

    // A logger without any console sink.
    Logger bare(false);
    bare.SetVerbosity(4);
    // A missing console is written as a muted one. State::Of would tell the two apart, so only the
    // words are checked here.
    EXPECT_EQ(GetLoggingArguments(bare), std::vector<std::string>{"-V4-c"});
}

class ApplicationLogFileTest : public LoggingOptionsTest {};

TEST_F(ApplicationLogFileTest, TestDirectoryGetsTheTestsLog) {
    setenv("HVX_TEST_DIR", m_dir.Path().c_str(), 1);
    // Path() already ends in a slash, so this name contains two in a row. The later comparison is
    // textual and expects the variable's value to be joined with "/HVXTests.log" unchanged.
    std::string testsLog = m_dir.Path() + "/HVXTests.log";
    {
        CapturedFd err(STDERR_FILENO);
        InitApplicationLogFile();
        // Restores standard error before the checks, so their failure output is not swallowed by
        // the capture.
        std::string stderrText = err.Finish();
        // The opening's own message went to standard error, not to the sinks.
        EXPECT_NE(stderrText.find("Logging to " + testsLog), std::string::npos) << stderrText;
        EXPECT_FALSE(m_messages->Saw("Logging to " + testsLog));
    }
    auto sink = FileSink(Logger::Get());
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->GetFilePath(), testsLog);
    std::string content = test::ReadFile(testsLog);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(content.rfind("*** " + GetExecutableName() + " pid ", 0), 0u);
    EXPECT_EQ(test::Lines(content).size(), 1u) << "the banner only";

    // A file sink already pointed elsewhere keeps its path.
    std::string custom = m_dir / "custom.log";
    sink->SetFilePath(custom);
    // HVX_TEST_DIR is still set, so a call that ignored the existing sink would switch the path
    // back to the tests' log.
    InitApplicationLogFile();
    EXPECT_EQ(sink->GetFilePath(), custom);
    EXPECT_TRUE(test::Exists(custom));
}

TEST_F(ApplicationLogFileTest, DefaultLogFileWithoutTestDirectory) {
    InitApplicationLogFile();
    auto sink = FileSink(Logger::Get());
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->GetFilePath(), GetUserConfigDirectory() + "logfile.txt");
    EXPECT_TRUE(test::Exists(GetUserConfigDirectory() + "logfile.txt"));
}

// While the redirect lives, records of every thread and level reach standard
// error only; afterwards the logger's sinks get them again.
TEST_F(ApplicationLogFileTest, RedirectSendsEveryRecordToStandardError) {
    constexpr int kThreads = 4;
    constexpr int kRecords = 200;
    // Declared outside the redirect's scope so that the capture is in place before the redirect
    // starts and still there after it ends.
    CapturedFd err(STDERR_FILENO);
    {
        ScopedStderrLogRedirect redirect(Logger::Get());
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Needs no capture list: kRecords is a compile-time constant that is used only by
            // value.
            threads.emplace_back([] {
                for (int i = 0; i < kRecords; ++i) {
                    LOG_INFO("redirected %d", i);
                }
            });
        }
        // Joined while the redirect still lives; a thread running past its end could send records
        // to the recorder instead.
        for (auto& t : threads) {
            t.join();
        }
    }
    LOG_INFO("back");
    std::string stderrText = err.Finish();
    EXPECT_EQ(m_messages->texts, std::vector<std::string>{"back"});
    auto lines = test::Lines(stderrText);
    // 4 threads of 200 records give 800 lines. A record lost, split or printed twice changes the
    // count, as would "back" if it also reached standard error.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
    for (const auto& line : lines) {
        ASSERT_EQ(line.rfind("I [", 0), 0u) << line;  // info records with their own letter
        ASSERT_NE(line.find("] redirected "), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qv
