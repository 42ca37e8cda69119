// The logging options of a command line ("-V" letters and the long options),
// their reverse, and the log file every device application opens at start.
#pragma once

#include <getopt.h>

#include <mutex>
#include <string>
#include <vector>

namespace qv {

class Logger;

// The values getopt_long returns for the logging options.
enum LoggingOption : int {
    kOptionVerbosity = 'V',
    kOptionConsole = 10000,
    kOptionNoConsole = 10001,
    kOptionConsoleColor = 10002,
    kOptionNoConsoleColor = 10003,
    kOptionLogfile = 10004,
    kOptionNoLogfile = 10005,
    kOptionLogfileColor = 10006,
    kOptionNoLogfileColor = 10007,
    kOptionLogfileBuffer = 10008,
    kOptionNoLogfileBuffer = 10009,
    kOptionLogfileMaxSize = 10010,
};

// Entries for a getopt_long table; the table's owner adds its own and the
// terminating zero entry. A file name after "--logfile" is taken as a separate
// word by HandleLoggingOption, not by the parser.
inline constexpr option kLoggingLongOptions[] = {
    {"verbosity", required_argument, nullptr, kOptionVerbosity},
    {"console", no_argument, nullptr, kOptionConsole},
    {"no-console", no_argument, nullptr, kOptionNoConsole},
    {"console-color", no_argument, nullptr, kOptionConsoleColor},
    {"no-console-color", no_argument, nullptr, kOptionNoConsoleColor},
    {"logfile", optional_argument, nullptr, kOptionLogfile},
    {"no-logfile", no_argument, nullptr, kOptionNoLogfile},
    {"logfile-color", no_argument, nullptr, kOptionLogfileColor},
    {"no-logfile-color", no_argument, nullptr, kOptionNoLogfileColor},
    {"logfile-buffer", no_argument, nullptr, kOptionLogfileBuffer},
    {"no-logfile-buffer", no_argument, nullptr, kOptionNoLogfileBuffer},
    {"logfile-maxsize", required_argument, nullptr, kOptionLogfileMaxSize},
};

// getopt_long keeps its state (optind, optarg, its position inside a word) in
// process globals. Whoever parses an argument list holds this for the whole
// parse, from resetting optind to the last option; HandleLoggingOption takes
// it too, so it is recursive.
std::recursive_mutex& GetOptionParserMutex();

// Applies one option as getopt_long returned it: option is its value,
// optionArgument its argument (null when none), and optind points past it.
// "--logfile" and "-Vf" take the next word as the file name when it does not
// begin with '-', advancing optind past it. helpShown may be null. False when
// the value is wrong, after logging why; the logger keeps what the option had
// already changed.
bool HandleLoggingOption(int option, const char* optionArgument, int argc, char** argv, bool* helpShown,
                         Logger& logger);

// The words that make HandleLoggingOption reproduce the logger's verbosity,
// console and file settings on a logger with the default sinks.
std::vector<std::string> GetLoggingArguments(Logger& logger);

// Makes sure the process-wide logger has a file sink and opens its file, the
// default log file or "HVXTests.log" in the directory HVX_TEST_DIR names. Its
// own messages go to standard error only. Call before starting threads.
void InitApplicationLogFile();
// The two steps of InitApplicationLogFile, for a program that parses its
// logging options in between and opens its log only when it is to run (a
// program asked only for its usage writes no file): Prepare makes the sink
// without touching the file; Open opens the file of the file sink there is
// then (none after --no-logfile).
void PrepareApplicationLogFile();
void OpenApplicationLogFile();

}  // namespace qv
