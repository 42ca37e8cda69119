// The server's command line: option table, parsing and the usage text.
#include <dorvaleserver/app/dorvalecliprocessor.h>

#include <getopt.h>

#include <cstdio>

#include <logging/osservices.h>
#include <sparsedevice/deviceapplicationcommandline.h>

namespace qv {
namespace {

// The letters are both the short option and the code the switch in ProcessParams selects on, so
// each must differ from the others there. The session takes e because s already stands for the
// saved render targets.
constexpr int kLoadRoom = 'l';
constexpr int kLoadSession = 'e';
// Long only.
constexpr int kDumpable = 256;

}  // namespace

// The text is a printf format: its one %s takes the usage of the shared device options, and a
// literal percent sign added here must be doubled. It is kept in step with the option table by
// hand.
void CLIProcessor::PrintUsage() {
    printf("\n"
           "ABOUT  : DorvaleServer supports loading and rendering of dorvale\n"
           "         models and provides a means of feeding observed data to the\n"
           "         Halvex.\n"
           "\n"
           "ACTIONS: \n"
           "%s"
           "  [-r | --render-viewport]- renders the graphics to a viewport\n"
           "\n"
           "  [-g | --disable-graphics]- disables graphics processing (for testing)\n"
           "\n"
           "  [-s | --save-render-target] [<folder>]\n"
           "                          - saves the render targets to files\n"
           "                            device_view_color.tga and\n"
           "                            scene_view_color.tga in the folder\n"
           "                            (made when missing), by default\n"
           "                            ~/.config/qvhvx/\n"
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
           "                            (this will unzip <name>.room or <name>.zip\n"
           "                            into ~/.config/qvhvx/<name>/)\n"
           "\n"
           "  [--dumpable]            - keeps the server dumpable, for core files\n"
           "                            and debuggers of the same user (by default\n"
           "                            no process of its user reads its memory)\n"
           "\n",
           sd::DeviceApplicationCommandLine::GetUsage());
    // Output to a pipe or file is buffered, so without the flush the usage could appear after
    // later messages.
    fflush(stdout);
}

// The options are filled in while the parse runs, so after a false return they may be half set;
// DorvaleServer reads them only after true.
bool CLIProcessor::ProcessParams(int argc, char** argv) {
    // A second call starts from the defaults and keeps no flag of the first.
    m_options = Options();
    // A new option needs a row here, a case in handleOwn and its lines in PrintUsage.
    sd::DeviceApplicationCommandLine commandLine({
        {"render-viewport", no_argument, 'r'},
        {"disable-graphics", no_argument, 'g'},
        {"save-render-target", optional_argument, 's'},
        {"load-room", required_argument, kLoadRoom},
        {"load-session", required_argument, kLoadSession},
        {"dumpable", no_argument, kDumpable},
    });
    auto handleOwn = [this, argc, argv](int code, const char* argument) {
        switch (code) {
        case 'r':
            m_options.renderViewport = true;
            break;
        case 'g':
            m_options.disableGraphics = true;
            break;
        case 's': {
            m_options.saveRenderTarget = true;
            // getopt binds an optional argument only when it is attached
            // (-s<folder>, --save-render-target=<folder>); the word after the
            // option is the folder too unless it is an option itself, as
            // --logfile takes its file. The parse lock is held here.
            if (argument == nullptr && optind > 0 && optind < argc && argv[optind] != nullptr &&
                argv[optind][0] != '-') {
                // Moving optind on keeps getopt from meeting the folder again as a stray word.
                // With "-s out -r", out is taken and parsing goes on at -r; with "-s -r" nothing
                // is taken.
                argument = argv[optind++];
            }
            // An empty folder, as in --save-render-target=, counts as none given.
            std::string folder = argument != nullptr && *argument != '\0' ? GetFullPath(argument) : GetUserConfigDirectory();
            // File names are appended directly, so /tmp/out becomes /tmp/out/. An empty path stays
            // empty, since back() needs a character, and PrepareRenderTargetFolder then refuses
            // it.
            if (!folder.empty() && folder.back() != '/') {
                folder += '/';
            }
            m_options.renderTargetFolder = folder;
            break;
        }
        case kLoadRoom:
            m_options.loadRoom = true;
            // The option requires an argument, so getopt reports a missing one itself and no null
            // check is needed.
            m_options.roomPath = GetFullPath(argument);
            break;
        case kLoadSession:
            m_options.loadSession = true;
            m_options.sessionPath = GetFullPath(argument);
            break;
        case kDumpable:
            m_options.keepDumpable = true;
            break;
        default:
            return false;
        }
        return true;
    };
    // Words that are no options are ignored.
    const sd::DeviceApplicationCommandLine::Result result =
        commandLine.Parse(argc, argv, handleOwn, &CLIProcessor::PrintUsage, true);
    m_options.application = commandLine.GetParams();
    // Other results that are not kParsed also return false, but without printing the usage here.
    if (result == sd::DeviceApplicationCommandLine::Result::kBadOption) {
        PrintUsage();
    }
    return result == sd::DeviceApplicationCommandLine::Result::kParsed;
}

}  // namespace qv
