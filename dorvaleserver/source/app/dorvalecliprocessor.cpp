// The server's command line: option table, parsing and the usage text.
#include <dorvaleserver/app/dorvalecliprocessor.h>

#include <getopt.h>

#include <cstdio>
#include <iterator>
#include <mutex>
#include <vector>

#include <logging/logger.h>
#include <logging/loggingoptions.h>
#include <logging/osservices.h>

namespace qv {
namespace {

// The options every device application shares, inserted into the usage.
constexpr const char* kDeviceApplicationUsage =
    "  [-h | --help]           - this screen\n"
    "\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n"
    "\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n"
    "\n"
    "  [-o | --no-auto-mapping - overrides the HVX default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n"
    "\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch\n"
    "                            sparse device application, used by the HVX when\n"
    "                            launching applications via the\n"
    "                            hvxcli --launch-sparse-device-application command\n"
    "\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n"
    "\n";

constexpr const char* kLoggingUsage =
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n"
    "\n";

constexpr const char* kShortOptions = "rgsl:e:hm:a:y:on:V:";

// The table getopt_long reads: the shell's options, the logging options (in
// the logging component's order and values), then the server's own.
std::vector<option> MakeLongOptions() {
    std::vector<option> options = {
        {"help", no_argument, nullptr, 'h'},
        {"manifest", required_argument, nullptr, 'm'},
        {"override-app-label", required_argument, nullptr, 'a'},
        {"no-auto-mapping", no_argument, nullptr, 'o'},
        {"app-name", required_argument, nullptr, 'y'},
        {"name", required_argument, nullptr, 'n'},
    };
    options.insert(options.end(), std::begin(kLoggingLongOptions), std::end(kLoggingLongOptions));
    options.push_back({"render-viewport", no_argument, nullptr, 'r'});
    options.push_back({"disable-graphics", no_argument, nullptr, 'g'});
    options.push_back({"save-render-target", no_argument, nullptr, 's'});
    options.push_back({"load-room", required_argument, nullptr, 'l'});
    options.push_back({"load-session", required_argument, nullptr, 'e'});
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

bool IsLoggingOption(int value) {
    return value == kOptionVerbosity || (value >= kOptionConsole && value <= kOptionLogfileMaxSize);
}

}  // namespace

void CLIProcessor::PrintUsage() {
    printf("\n"
           "ABOUT  : DorvaleServer supports loading and rendering of dorvale\n"
           "         models and provides a means of feeding observed data to the\n"
           "         Halvex.\n"
           "\n"
           "ACTIONS: \n"
           "%s"
           "%s"
           "  [-r | --render-viewport]- renders the graphics to a viewport\n"
           "\n"
           "  [-g | --disable-graphics]- disables graphics processing (for testing)\n"
           "\n"
           "  [-s | --save-render-target]\n"
           "                          - saves the render targets to files\n"
           "                            (note: for testing -- very slow!)\n"
           "\n"
           "  [-e | --load-session] <session manifest>\n"
           "                          - loads a session, can be either a .json\n"
           "                             manifest a .session manifest of the same\n"
           "                            format\n"
           "\n"
           "  [-l | --load-room] <room manifest or zip>\n"
           "                          - loads a room, can be either a RoomInfo.json\n"
           "                             manifest or a compressed .room or .zip file\n"
           "                            (this will unzip files in parent folder)\n"
           "\n",
           kDeviceApplicationUsage, kLoggingUsage);
    fflush(stdout);
}

bool CLIProcessor::ProcessParams(int argc, char** argv) {
    static const std::vector<option> longOptions = MakeLongOptions();
    // getopt_long keeps its state in process globals; hold them for the whole
    // parse.
    std::lock_guard<std::recursive_mutex> parserLock(GetOptionParserMutex());
    optind = 1;
    m_options = Options();

    int value;
    while ((value = getopt_long(argc, argv, kShortOptions, longOptions.data(), nullptr)) != -1) {
        if (IsLoggingOption(value)) {
            if (!HandleLoggingOption(value, optarg, argc, argv, &m_options.helpShown, Logger::Get())) {
                return false;
            }
            continue;
        }
        switch (value) {
        case 'h':
            PrintUsage();
            m_options.helpShown = true;
            break;
        case 'm':
            m_options.manifestPath = GetFullPath(optarg);
            break;
        case 'a':
            m_options.applicationLabel = optarg;
            break;
        case 'y':
            m_options.applicationName = optarg;
            break;
        case 'n':
            m_options.deviceName = optarg;
            break;
        case 'o':
            m_options.noAutoMapping = true;
            break;
        case 'r':
            m_options.renderViewport = true;
            break;
        case 'g':
            m_options.disableGraphics = true;
            break;
        case 's':
            m_options.saveRenderTarget = true;
            break;
        case 'l':
            m_options.loadRoom = true;
            m_options.roomPath = GetFullPath(optarg);
            break;
        case 'e':
            m_options.loadSession = true;
            m_options.sessionPath = GetFullPath(optarg);
            break;
        default:  // '?': getopt_long has written its diagnostic
            PrintUsage();
            return false;
        }
    }
    return true;
}

sd::DeviceApplicationParams CLIProcessor::GetDeviceApplicationParams() const {
    sd::DeviceApplicationParams params;
    params.manifestPath = m_options.manifestPath;
    params.applicationLabel = m_options.applicationLabel;
    params.applicationName = m_options.applicationName;
    params.deviceName = m_options.deviceName;
    params.noAutoMapping = m_options.noAutoMapping;
    params.help = m_options.helpShown;
    return params;
}

}  // namespace qv
