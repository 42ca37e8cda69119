// The logging options, their reverse, and the application log file.
#include <logging/loggingoptions.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <logging/fileloghandler.h>
#include <logging/logformat.h>
#include <logging/logger.h>
#include <logging/osservices.h>
#include <logging/scopedstderrlogredirect.h>

namespace qv {

namespace {

// The index is the level value: ReadLevel reads this with its candidate from kLogFatal to
// kLogTrace, so the order must follow those constants. The first two letters of each word must
// stay unique, because two matching letters are enough to choose a level.
const char* const kLevelWords[] = {"fatal", "error", "warning", "info", "verbose", "trace"};

const char kHelpText[] =
    "Verbosity/logging help:\n"
    "\n"
    "Virtual device projects can generate developer log messages.\n"
    "The -V or --verbosity option controls this.  The primary function\n"
    "is to set the global logging level and control where output goes.\n"
    "\n"
    "In the short form, -V is followed by a log level (number or name) or\n"
    "optional '+' or '-' to enable or disable the following options, denoted\n"
    "by letter.  The default state is 'enable'.  Enablement/disablement state\n"
    "sticks until the next -V option.\n"
    "\n"
    "      -V<level> | --verbosity <level>\n"
    "                          - sets maximum message level reported:\n"
    "                            (0|fatal, 1|error, 2|warning, 3|info, 4|verbose,\n"
    "                             5|trace)\n"
    "\n"
    "      -V-c | --no-console - disable logging to console\n"
    "      -V[+]c | --console  - enable logging to console\n"
    "      -V-C | --no-console-color\n"
    "                          - disable color on console\n"
    "      -V[+]C | --console-color\n"
    "                          - enable color on console\n"
    "      -V-f                - disable logging to file\n"
    "      -V[+]f | --logfile [FILE]\n"
    "                          - enable logging to file\n"
    "      -V-F | --no-logfile-color\n"
    "                          - disable color in file\n"
    "      -V[+]F | --logfile-color\n"
    "                          - enable color in file\n"
    "      -V-b | --no-logfile-buffer\n"
    "                          - disable per-process buffering in logfiles\n"
    "      -V[+]b | --logfile-buffer\n"
    "                          - enable buffering in logfile (default)\n"
    "\n"
    "For example:\n"
    "\n"
    "   '-Vinfo-c+Ff' turns off console logging and logs in color to the default file\n"
    "   '--verbosity 3 --no-console --logfile --logfile-color' is equivalent\n"
    "\n";

// The text goes in as an argument, not as the format, so a '%' in a word the user typed is printed
// as it is.
void OptionError(const std::string& text) { LOG_FORCED(kLogError, "%s", text.c_str()); }

// When AddHandler refuses the new handler, the registered one is looked up again, so the caller
// does not change a handler the logger does not hold. Callers still test the result for null.
LogHandlerPtr FindOrCreate(Logger& logger, int target) {
    LogHandlerPtr handler = logger.FindHandler(target);
    if (!handler) {
        handler = logger.CreateHandler(target);
        if (!logger.AddHandler(handler)) {
            handler = logger.FindHandler(target);
        }
    }
    return handler;
}

// One option applied to one logger, with the parser state it may advance.
class OptionAction {
public:
    // The argument vector, flag and logger are borrowed, so an action must not outlive the call
    // that made it.
    OptionAction(int argc, char** argv, bool* helpShown, Logger& logger)
        : m_argc(argc), m_argv(argv), m_helpShown(helpShown), m_logger(logger) {}

    // The word just before optind, and the one before that.
    std::string OptionWord() const { return WordAt(optind - 1); }
    // When the value is a word of its own, optind already stands past it and the name is two back.
    // For argv[1] "--logfile-maxsize" and argv[2] "5", optind is 3 and this gives argv[1].
    std::string OptionName() const { return WordAt(optind - 2); }

    // Turning the console off mutes the sinks that exist and creates none. A muted sink stays
    // registered with its colour, so turning it on again brings the same sink back.
    void Console(bool enable) {
        for (int target : {kLogTargetStdout, kLogTargetStderr}) {
            LogHandlerPtr handler = enable ? FindOrCreate(m_logger, target) : m_logger.FindHandler(target);
            if (handler) {
                handler->muted = !enable;
            }
        }
    }

    // Turning colour on creates a missing sink to carry the setting, while turning it off changes
    // existing sinks only. The muted flag is left alone, so a silenced sink stays silent.
    void ConsoleColor(bool enable) {
        for (int target : {kLogTargetStdout, kLogTargetStderr}) {
            LogHandlerPtr handler = enable ? FindOrCreate(m_logger, target) : m_logger.FindHandler(target);
            if (handler) {
                handler->color = enable;
            }
        }
    }

    void File(bool enable) {
        if (!enable) {
            LogHandlerPtr handler = m_logger.GetFileHandler();
            // No file handler means logging to file is already off. This test comes before the
            // cast, so that case is not reported as an unsupported platform.
            if (!handler) {
                return;
            }
            if (dynamic_cast<FileLogHandler*>(handler.get()) == nullptr) {
                CannotLogToFile();
                return;
            }
            // Deleted with the last reference: here, or when a delivery that
            // still holds it returns. Either way it writes out and closes.
            m_logger.RemoveHandler(handler.get());
            return;
        }
        std::shared_ptr<FileLogHandler> sink = FileSink();
        if (!sink) {
            return;
        }
        // The file name is optional and is a separate word that getopt has not taken. A word
        // starting with '-' is left to be parsed as the next option. After a name is used, optind
        // must move past it, or the caller's parsing loop would meet the name again as a plain
        // argument.
        if (optind >= 0 && optind < m_argc && m_argv[optind] != nullptr && m_argv[optind][0] != '-') {
            sink->SetFilePath(m_argv[optind]);
            ++optind;
        }
    }

    // Both directions go through FileSink, so turning colour off also asks for a file sink, unlike
    // ConsoleColor, which creates sinks only to turn colour on.
    void FileColor(bool enable) {
        if (auto sink = FileSink()) {
            sink->color = enable;
        }
    }

    void FileBuffer(bool enable) {
        if (auto sink = FileSink()) {
            sink->SetBuffering(enable);
        }
    }

    // A null argument becomes empty text, and that fails extraction just as a word without a
    // leading number does. A number too large for long long also sets the stream's fail state and
    // is reported by the first check.
    bool MaxSize(const char* argument) {
        std::string text = argument != nullptr ? argument : "";
        std::istringstream in(text);
        long long size = 0;
        if (!(in >> size)) {
            OptionError("Expected integral size, got " + text + " for " + OptionName());
            return false;
        }
        // The sign has to be checked before the cast below, which would turn -1 into the largest
        // uint64_t.
        if (size <= 0) {
            OptionError("Expected positive size, got " + text + " for " + OptionName());
            return false;
        }
        if (auto sink = FileSink()) {
            sink->SetMaxSize(static_cast<uint64_t>(size));
        }
        // A missing file sink does not fail the option, since FileSink has already reported it and
        // the argument itself was valid.
        return true;
    }

    bool Verbosity(const char* text);

private:
    // kNone means the text is not a level and position has not moved, so the caller may read it as
    // something else. kFailed means the error has been reported and parsing must stop.
    enum class LevelResult { kNone, kSet, kFailed };

    // An index outside the vector gives an empty string, so messages can be built even when optind
    // is near either end.
    std::string WordAt(int index) const {
        if (m_argv == nullptr || index < 0 || index >= m_argc || m_argv[index] == nullptr) {
            return "";
        }
        return m_argv[index];
    }

    static void CannotLogToFile() { fputs("cannot log to file on this platform", stderr); }

    // A null result has already been reported, so callers just skip their setting.
    std::shared_ptr<FileLogHandler> FileSink() {
        std::shared_ptr<FileLogHandler> sink = m_logger.GetOrCreateHandler(kLogTargetFile);
        if (!sink) {
            CannotLogToFile();
        }
        return sink;
    }

    LevelResult ReadLevel(const char*& position, bool required, bool minus);

    int m_argc;
    char** m_argv;
    bool* m_helpShown;
    Logger& m_logger;
};

// Reads a level as a number or as a word at position and moves position past what it used. With
// required false, text that is no level is handed back quietly, which the 'f' case of Verbosity
// relies on. For "info-c" four letters match "info", so position ends at "-c".
OptionAction::LevelResult OptionAction::ReadLevel(const char*& position, bool required, bool minus) {
    char* numberEnd = nullptr;
    long long number = strtoll(position, &numberEnd, 10);
    bool isNumber = numberEnd != position;
    int level = -1;
    size_t consumed = 0;
    for (int candidate = kLogFatal; candidate <= kLogTrace; ++candidate) {
        if (isNumber && number == candidate) {
            level = candidate;
            consumed = static_cast<size_t>(numberEnd - position);
            break;
        }
        const char* word = kLevelWords[candidate];
        size_t common = 0;
        while (position[common] != '\0' && word[common] != '\0' && position[common] == word[common]) {
            ++common;
        }
        // One letter is not enough, because 'f' alone is the file option. Only the matching
        // letters are consumed, so abbreviations work and "infc" sets info and leaves 'c' to be
        // read as an option letter.
        if (common >= 2) {
            level = candidate;
            consumed = common;
            break;
        }
    }
    if (level < 0) {
        if (!isNumber) {
            if (required) {
                OptionError(std::string("Unexpected option at ") + position + " in " + OptionWord());
                return LevelResult::kFailed;
            }
            return LevelResult::kNone;
        }
        // A number outside the known levels is consumed whole and becomes trace with a warning
        // instead of an error: "9c" sets level 5 and goes on at 'c'.
        consumed = static_cast<size_t>(numberEnd - position);
        level = kLogTrace;
        std::string warning = "Log level clamped to 5 (trace) in " + OptionWord();
        Log(false, "", __FILE__, __LINE__, "HandleLoggingOption", kLogWarning, "%s", warning.c_str());
    }
    position += consumed;
    // A level is a maximum and has no off state. The check stands before SetVerbosity, so "-V-3"
    // fails and leaves the verbosity as it was.
    if (minus) {
        OptionError("Using '-' with log level makes no sense in " + OptionWord());
        return LevelResult::kFailed;
    }
    m_logger.SetVerbosity(level);
    return LevelResult::kSet;
}

// Walks the word from left to right and applies each setting at once, so what came before an error
// stays in force. In "info-c+Ff" the level is read first, '-' holds for 'c' and mutes the console,
// '+' clears it, then 'F' and 'f' turn on file colour and the file.
bool OptionAction::Verbosity(const char* text) {
    bool minus = false;
    const char* position = text != nullptr ? text : "";
    while (*position != '\0') {
        char letter = *position;
        switch (letter) {
            case '+':
                minus = false;
                ++position;
                break;
            case '-':
                // The sign persists, so "-c-f" is refused as well as "--"; two letters to be
                // disabled are written "-cf".
                if (minus) {
                    OptionError(std::string("Multiple '-' in -V at ") + position);
                    return false;
                }
                minus = true;
                ++position;
                break;
            case 'c':
                Console(!minus);
                ++position;
                break;
            case 'C':
                ConsoleColor(!minus);
                ++position;
                break;
            case 'F':
                FileColor(!minus);
                ++position;
                break;
            case 'b':
                FileBuffer(!minus);
                ++position;
                break;
            case 'f':
                // "fa" and longer may be the level word "fatal".
                if (position[1] != '\0') {
                    LevelResult result = ReadLevel(position, false, minus);
                    if (result == LevelResult::kFailed) {
                        return false;
                    }
                    // This break leaves the switch with position already past the level word, so
                    // the file sink is not touched. On kNone position still stands at 'f' and the
                    // letter is handled below.
                    if (result == LevelResult::kSet) {
                        break;
                    }
                }
                File(!minus);
                ++position;
                break;
            case 'h':
                fputs(kHelpText, stdout);
                fflush(stdout);
                // Help does not end the walk: letters after 'h' still apply, and the caller learns
                // of it through the flag.
                if (m_helpShown != nullptr) {
                    *m_helpShown = true;
                }
                ++position;
                break;
            default:
                // Whatever is no option letter has to be a level. Success consumes at least one
                // character, so the loop always advances.
                if (ReadLevel(position, true, minus) == LevelResult::kFailed) {
                    return false;
                }
                break;
        }
    }
    return true;
}

// Collects "-V" words letter by letter. A '-' in a word holds until a '+', so
// letters are written with the sign they need after the ones before them.
class ArgumentWords {
public:
    // Leaves the sign state alone. The level must be added before any disabled letter, since
    // ReadLevel refuses a level under '-'.
    void Text(const std::string& text) { m_pending += text; }
    // A sign is written only where the state changes: disabling 'c' and 'C' gives "-cC", while
    // disabling 'c' and enabling 'C' gives "-c+C".
    void Letter(char letter, bool enable) {
        if (enable && m_minus) {
            m_pending += '+';
        } else if (!enable && !m_minus) {
            m_pending += '-';
        }
        m_minus = !enable;
        m_pending += letter;
    }
    // Pending letters are flushed first, so the words keep the order in which they were added.
    void Word(const std::string& word) {
        Flush();
        m_words.push_back(word);
    }
    void Flush() {
        if (!m_pending.empty()) {
            m_words.push_back("-V" + m_pending);
            m_pending.clear();
        }
        // Verbosity starts every word with the sign cleared, so the state here has to start over
        // with it.
        m_minus = false;
    }
    std::vector<std::string> Take() {
        Flush();
        return std::move(m_words);
    }

private:
    std::vector<std::string> m_words;
    std::string m_pending;
    bool m_minus = false;
};

// The colour a new console sink starts with.
bool DefaultConsoleColor() {
    // This handler is not added to any logger; it exists so that LoadColorSetting has a stdout
    // target whose color it can fill in.
    class Probe : public LogHandler {
    public:
        Probe() : LogHandler(nullptr, kLogTargetStdout) {}
        void Log(const LogRecord&) override {}
    } probe;
    LoadColorSetting(probe);
    return probe.color;
}

}  // namespace

// The parser position optind is global to the process, so parsing has to be serialized. The mutex
// is recursive so that a caller can hold it around its whole getopt loop while HandleLoggingOption
// locks it again on the same thread.
std::recursive_mutex& GetOptionParserMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// False comes back only from a refused -V word or maximum size. An unknown option is reported, yet
// returns true.
bool HandleLoggingOption(int option, const char* optionArgument, int argc, char** argv, bool* helpShown,
                         Logger& logger) {
    std::lock_guard parserLock(GetOptionParserMutex());
    OptionAction action(argc, argv, helpShown, logger);
    switch (option) {
        case kOptionVerbosity:
            return action.Verbosity(optionArgument);
        case kOptionConsole:
        case kOptionNoConsole:
            action.Console(option == kOptionConsole);
            return true;
        case kOptionConsoleColor:
        case kOptionNoConsoleColor:
            action.ConsoleColor(option == kOptionConsoleColor);
            return true;
        case kOptionLogfile:
        case kOptionNoLogfile:
            action.File(option == kOptionLogfile);
            return true;
        case kOptionLogfileColor:
        case kOptionNoLogfileColor:
            action.FileColor(option == kOptionLogfileColor);
            return true;
        case kOptionLogfileBuffer:
        case kOptionNoLogfileBuffer:
            action.FileBuffer(option == kOptionLogfileBuffer);
            return true;
        case kOptionLogfileMaxSize:
            return action.MaxSize(optionArgument);
        default:
            OptionError("Unhandled argument value " + std::to_string(option) + " for " + action.OptionWord());
            return true;
    }
}

// Writes only what differs from the defaults, in words that HandleLoggingOption turns back into
// the same settings. Verbosity 4, a muted console and a file sink with default settings give
// "-V4-c" and "-Vf".
std::vector<std::string> GetLoggingArguments(Logger& logger) {
    ArgumentWords words;
    if (logger.GetVerbosity() != kLogInfo) {
        words.Text(std::to_string(logger.GetVerbosity()));
    }

    // A muted console sink counts as off, so that "--no-console" comes back.
    // The reference is what a logger with the default sinks has; it is worked
    // out without building one, since console sinks reconfigure the standard
    // streams.
    LogHandlerPtr out = logger.FindHandler(kLogTargetStdout);
    LogHandlerPtr err = logger.FindHandler(kLogTargetStderr);
    bool consoleOn = (out && !out->muted) || (err && !err->muted);
    if (!consoleOn) {
        words.Letter('c', false);
    }
    // With one sink missing no colour is written, because an enabling 'C' would make ConsoleColor
    // create that sink when the words are parsed.
    if (out && err) {
        bool color = out->color || err->color;
        if (color != DefaultConsoleColor()) {
            words.Letter('C', color);
        }
    }

    if (LogHandlerPtr handler = logger.GetFileHandler()) {
        // Starting a new word clears the sign, so 'f' needs no '+' after an earlier "-c".
        words.Flush();
        words.Letter('f', true);
        if (auto sink = std::dynamic_pointer_cast<FileLogHandler>(handler)) {
            std::string path = sink->GetFilePath();
            if (path != FileLogHandler::GetDefaultLogFilePath()) {
                // The path must directly follow the word holding 'f', because File looks for it at
                // optind. Later letters start another word: "-Vf", the path, "-VF".
                words.Word(GetFullPath(path));
            }
            if (sink->color) {
                words.Letter('F', true);
            }
            if (!sink->IsBuffering()) {
                words.Letter('b', false);
            }
            if (sink->GetMaxSize() != FileLogHandler::kDefaultMaxSize) {
                words.Word("--logfile-maxsize");
                words.Word(std::to_string(sink->GetMaxSize()));
            }
        }
    }
    return words.Take();
}

void PrepareApplicationLogFile() {
    Logger& logger = Logger::Get();
    ScopedStderrLogRedirect redirect(logger);
    std::shared_ptr<FileLogHandler> sink = logger.GetOrCreateHandler(kLogTargetFile);
    if (!sink) {
        return;
    }
    const char* testDirectory = getenv("HVX_TEST_DIR");
    // The test directory replaces only the default path, so a file chosen by an option is kept.
    if (testDirectory != nullptr && sink->GetFilePath() == FileLogHandler::GetDefaultLogFilePath()) {
        sink->SetFilePath(std::string(testDirectory) + "/HVXTests.log");
    }
}

// Creates no sink itself, so it does nothing unless PrepareApplicationLogFile or a logfile option
// has set one up.
void OpenApplicationLogFile() {
    Logger& logger = Logger::Get();
    ScopedStderrLogRedirect redirect(logger);
    auto sink = std::dynamic_pointer_cast<FileLogHandler>(logger.GetFileHandler());
    if (!sink) {
        return;
    }
    // An empty record opens the lock file and the log and writes the banner.
    LogRecord empty;
    empty.level = kLogFatal;
    // The record goes straight to the file sink and not through the logger, so other sinks do not
    // receive it.
    sink->Log(empty);
}

// The order matters: the first step creates the sink the second looks up, and settles its path
// before the file is opened.
void InitApplicationLogFile() {
    PrepareApplicationLogFile();
    OpenApplicationLogFile();
}

}  // namespace qv
