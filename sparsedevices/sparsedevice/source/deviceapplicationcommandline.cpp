// The shared device-application command line: option table, parse, usage.
#include <sparsedevice/deviceapplicationcommandline.h>

#include <getopt.h>

#include <cstdio>
#include <iterator>
#include <mutex>

#include <logging/logger.h>
#include <logging/loggingoptions.h>
#include <logging/osservices.h>

namespace qv::sd {
namespace {

// A colon marks the letter before it as taking an argument: m, a, y, n and V do, h and o do not.
// The letters have to agree with the long options and the switch in Parse.
constexpr const char* kSharedShortOptions = "hm:a:y:on:V:";

// The text is written by hand, not derived from the option tables, so a change to a shared option
// has to be made here as well.
constexpr const char* kUsage =
    "  [-h | --help]           - this screen\n"
    "\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n"
    "\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n"
    "\n"
    "  [-o | --no-auto-mapping]\n"
    "                          - overrides the HVX default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n"
    "\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch this\n"
    "                            sparse device application, used by the HVX when\n"
    "                            it launches applications\n"
    "\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n"
    "\n"
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n"
    "\n";

// Takes one single value and a closed range, so it relies on the logging options being numbered
// without a break from kOptionConsole to kOptionLogfileMaxSize. Any other option given a code in
// that range would be handled as a logging option.
bool IsLoggingOption(int value) {
    return value == kOptionVerbosity || (value >= kOptionConsole && value <= kOptionLogfileMaxSize);
}

}  // namespace

// The codes of own options must differ from the shared letters and the logging values. Parse tests
// those first, so an own option with the code 'm' would set the manifest path and never reach its
// handler.
DeviceApplicationCommandLine::DeviceApplicationCommandLine(std::vector<Option> ownOptions)
    : m_ownOptions(std::move(ownOptions)) {}

const char* DeviceApplicationCommandLine::GetUsage() { return kUsage; }

// Fills m_params option by option and stops at the first one that fails. What was parsed before
// that stays in m_params, so the values are complete only with kParsed.
DeviceApplicationCommandLine::Result DeviceApplicationCommandLine::Parse(int argc, char** argv,
                                                                         const OptionHandler& handleOwn,
                                                                         const std::function<void()>& printUsage,
                                                                         bool allowOperands) {
    // The shared options, the logging options (in the logging component's
    // order and values), then the application's own.
    std::vector<option> longOptions = {
        {"help", no_argument, nullptr, 'h'},
        {"manifest", required_argument, nullptr, 'm'},
        {"override-app-label", required_argument, nullptr, 'a'},
        {"no-auto-mapping", no_argument, nullptr, 'o'},
        {"app-name", required_argument, nullptr, 'y'},
        {"name", required_argument, nullptr, 'n'},
    };
    longOptions.insert(longOptions.end(), std::begin(kLoggingLongOptions), std::end(kLoggingLongOptions));
    std::string shortOptions = kSharedShortOptions;
    for (const Option& own : m_ownOptions) {
        longOptions.push_back({own.longName, own.hasArgument, nullptr, own.code});
        // A code below 128 doubles as a short option, while larger codes can be given by their
        // long name only. Code 'x' with a required argument adds "x:", with an optional one "x::".
        if (own.code < 128) {
            shortOptions += static_cast<char>(own.code);
            if (own.hasArgument == required_argument) {
                shortOptions += ':';
            } else if (own.hasArgument == optional_argument) {
                shortOptions += "::";
            }
        }
    }
    // getopt_long finds the end of the table by this all-zero entry, so it must come last, after
    // the application's own options.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    // Starting from fresh parameters keeps a second Parse from inheriting values of the first.
    m_params = DeviceApplicationParams();
    // getopt_long keeps its state in process globals; hold them for the whole
    // parse. 0 resets the parser completely.
    std::lock_guard<std::recursive_mutex> parserLock(GetOptionParserMutex());
    optind = 0;
    int value;
    while ((value = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        if (IsLoggingOption(value)) {
            // The logging options can set the help flag too, through the pointer handed over, so
            // help may be true without -h on the command line.
            if (!HandleLoggingOption(value, optarg, argc, argv, &m_params.help, Logger::Get())) {
                return Result::kRejected;
            }
            continue;
        }
        switch (value) {
        case 'h':
            // Help does not end the parse: the options after it are still handled and can still
            // make it fail. With kParsed the caller therefore has to look at the help flag as
            // well.
            if (printUsage) {
                printUsage();
            }
            m_params.help = true;
            break;
        case 'm':
            m_params.manifestPath = GetFullPath(optarg);
            break;
        case 'a':
            m_params.applicationLabel = optarg;
            break;
        case 'y':
            m_params.applicationName = optarg;
            break;
        case 'n':
            m_params.deviceName = optarg;
            break;
        case 'o':
            m_params.noAutoMapping = true;
            break;
        case '?':  // getopt_long has written its diagnostic
        // The short options do not begin with a colon, so getopt_long reports a missing argument
        // as '?' too; both cases give the same result.
        case ':':
            return Result::kBadOption;
        default:
            // Whatever is neither shared nor a logging option belongs to the application. Without
            // a handler such an option is rejected, not ignored.
            if (!handleOwn || !handleOwn(value, optarg)) {
                return Result::kRejected;
            }
            break;
        }
    }
    // After the loop optind is the index of the first argument that is no option. For "app -o x"
    // argc is 3 and optind is 2, so x is reported unless operands are allowed.
    if (!allowOperands && optind < argc) {
        fprintf(stderr, "%s: unexpected argument %s\n", argc > 0 ? argv[0] : "", argv[optind]);
        return Result::kUnexpectedArgument;
    }
    return Result::kParsed;
}

}  // namespace qv::sd
