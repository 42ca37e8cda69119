// hvx-standin: runs the stand-in hub as a process until SIGINT, SIGTERM or
// qv.hvx.KillServer, optionally taking test commands on standard input.
#include <getopt.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include <hubstandin/standinhub.h>
#include <logging/logger.h>
#include <messaging/protobuflogging.h>
#include <systemcalls/interruptedcall.h>
#include <utils/wakeevent.h>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
// How often the main thread looks at signals, commands and the hub when it
// cannot wait for them (a descriptor it waits on could not be made). It
// otherwise sleeps until one of them comes: an idle hub costs no CPU here.
constexpr int kWatchIntervalMs = 50;

std::atomic<bool> g_stopSignalled{false};
// The descriptor that a stop signal raises (a WakeEvent's), so that the main
// thread's wait ends whichever thread the signal reached; -1: none.
std::atomic<int> g_signalWake{-1};

void OnStopSignal(int) {
    g_stopSignalled = true;
    const int descriptor = g_signalWake.load();
    if (descriptor >= 0) {
        // Only async-signal-safe calls here; errno is the interrupted code's.
        const int saved = errno;
        const uint64_t one = 1;
        ssize_t ignored = write(descriptor, &one, sizeof(one));
        (void)ignored;
        errno = saved;
    }
}

void PrintUsage(FILE* stream) {
    fprintf(stream,
            "Usage: hvx-standin [NAME [PORT]] [options]\n"
            "A stand-in hub server on 127.0.0.1, registered in the hub registry under NAME\n"
            "(default hvx-standin), answering requests on PORT (default 17975; 0 picks one).\n"
            "Options:\n"
            "  --name NAME                 the hub's name\n"
            "  --port PORT                 the request port\n"
            "  --no-heartbeat              publish no qv.hvx.ServerHeartbeat\n"
            "  --heartbeat-interval MS     heartbeat period (default 1000)\n"
            "  --stop-grace MS             answer this long after announcing the stop (default 2000)\n"
            "  --channels FILE             JSON channel descriptions to list in GetChannelInfos\n"
            "  --data-path DIR             the answer to GetDataPath\n"
            "  --registry NAME             use the registry NAME instead of the process-wide one\n"
            "  --no-register               do not write the registry\n"
            "  --no-automatic-stats        tell devices not to send statistics on their own\n"
            "  --verbosity N               log level 0 to 5 (4 logs every request)\n"
            "  --dumpable                  stay dumpable: core files, and debuggers and /proc\n"
            "                              readers of its user (by default none of them reads\n"
            "                              its memory or environment)\n"
            "Test hooks:\n"
            "  --pause-heartbeat           start with heartbeats paused\n"
            "  --refuse-applications MODE  answer application registration with 'error', 'zero' or\n"
            "                              'other' (a message of another type)\n"
            "  --refuse-stats              answer statistics updates with their Error\n"
            "  --record FILE               append each request as: type TAB route TAB hex payload\n"
            "  --commands                  read commands on standard input, one per line:\n"
            "                              pause-heartbeat, resume-heartbeat, prune NAME,\n"
            "                              notify-stopping, refuse-applications none|error|zero|other,\n"
            "                              refuse-stats on|off, stop\n"
            "Exit code: 0 after a clean stop, 1 when the hub could not start, 2 for bad arguments.\n");
}

bool ReadInt(const char* text, int minimum, int maximum, int& value) {
    char* end = nullptr;
    errno = 0;
    const long parsed = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || parsed < minimum || parsed > maximum) {
        return false;
    }
    value = static_cast<int>(parsed);
    return true;
}

bool ReadRefusal(const std::string& text, standin::ApplicationRefusal& refusal) {
    if (text == "none") {
        refusal = standin::ApplicationRefusal::kNone;
    } else if (text == "error") {
        refusal = standin::ApplicationRefusal::kError;
    } else if (text == "zero") {
        refusal = standin::ApplicationRefusal::kZeroId;
    } else if (text == "other") {
        refusal = standin::ApplicationRefusal::kOther;
    } else {
        return false;
    }
    return true;
}

// Carries out one command line; unknown commands are reported, not fatal.
void RunCommand(standin::StandInHub& hub, const std::string& line) {
    std::istringstream words(line);
    std::string command;
    std::string argument;
    words >> command >> argument;
    standin::ApplicationRefusal refusal = standin::ApplicationRefusal::kNone;
    if (command.empty()) {
        return;
    } else if (command == "pause-heartbeat") {
        hub.SetHeartbeatPaused(true);
    } else if (command == "resume-heartbeat") {
        hub.SetHeartbeatPaused(false);
    } else if (command == "prune" && !argument.empty()) {
        if (!hub.PruneDevice(argument)) {
            fprintf(stderr, "hvx-standin: no device %s to prune\n", argument.c_str());
        }
    } else if (command == "notify-stopping") {
        hub.NotifyDevicesStopping();
    } else if (command == "refuse-applications" && ReadRefusal(argument, refusal)) {
        hub.SetApplicationRefusal(refusal);
    } else if (command == "refuse-stats" && (argument == "on" || argument == "off")) {
        hub.SetRefuseStats(argument == "on");
    } else if (command == "stop") {
        hub.RequestStop();
    } else {
        fprintf(stderr, "hvx-standin: unknown command '%s'\n", line.c_str());
    }
}

// Reads what standard input has without blocking; complete lines become
// commands. False at the end of input.
bool ReadCommands(standin::StandInHub& hub, std::string& pending) {
    char buffer[512];
    const auto got = qv::RetryInterrupted("read", [&] { return read(STDIN_FILENO, buffer, sizeof(buffer)); });
    const ssize_t count = got.Get();
    if (count <= 0) {
        return got.Error() == EAGAIN;
    }
    pending.append(buffer, static_cast<size_t>(count));
    for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        RunCommand(hub, pending.substr(0, end));
        pending.erase(0, end + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    enum Option {
        kName = 1000,
        kPort,
        kNoHeartbeat,
        kHeartbeatInterval,
        kStopGrace,
        kChannels,
        kDataPath,
        kRegistry,
        kNoRegister,
        kNoAutomaticStats,
        kVerbosity,
        kDumpable,
        kPauseHeartbeat,
        kRefuseApplications,
        kRefuseStats,
        kRecord,
        kCommands,
        kHelp,
    };
    static const option kOptions[] = {
        {"name", required_argument, nullptr, kName},
        {"port", required_argument, nullptr, kPort},
        {"no-heartbeat", no_argument, nullptr, kNoHeartbeat},
        {"heartbeat-interval", required_argument, nullptr, kHeartbeatInterval},
        {"stop-grace", required_argument, nullptr, kStopGrace},
        {"channels", required_argument, nullptr, kChannels},
        {"data-path", required_argument, nullptr, kDataPath},
        {"registry", required_argument, nullptr, kRegistry},
        {"no-register", no_argument, nullptr, kNoRegister},
        {"no-automatic-stats", no_argument, nullptr, kNoAutomaticStats},
        {"verbosity", required_argument, nullptr, kVerbosity},
        {"dumpable", no_argument, nullptr, kDumpable},
        {"pause-heartbeat", no_argument, nullptr, kPauseHeartbeat},
        {"refuse-applications", required_argument, nullptr, kRefuseApplications},
        {"refuse-stats", no_argument, nullptr, kRefuseStats},
        {"record", required_argument, nullptr, kRecord},
        {"commands", no_argument, nullptr, kCommands},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };

    standin::HubOptions options;
    bool commands = false;
    bool keepDumpable = false;
    int verbosity = -1;
    bool ok = true;
    for (int option = 0; ok && (option = getopt_long(argc, argv, "h", kOptions, nullptr)) != -1;) {
        switch (option) {
            case kName: options.name = optarg; break;
            case kPort: ok = ReadInt(optarg, 0, 65535, options.port); break;
            case kNoHeartbeat: options.heartbeat = false; break;
            case kHeartbeatInterval: ok = ReadInt(optarg, 1, INT_MAX, options.heartbeatIntervalMs); break;
            case kStopGrace: ok = ReadInt(optarg, 0, INT_MAX, options.stopGraceMs); break;
            case kChannels: options.channelFile = optarg; break;
            case kDataPath: options.dataPath = optarg; break;
            case kRegistry: options.registryName = optarg; break;
            case kNoRegister: options.registerServer = false; break;
            case kNoAutomaticStats: options.automaticStats = false; break;
            case kVerbosity: ok = ReadInt(optarg, 0, 5, verbosity); break;
            case kDumpable: keepDumpable = true; break;
            case kPauseHeartbeat: options.heartbeatPaused = true; break;
            case kRefuseApplications: ok = ReadRefusal(optarg, options.applicationRefusal); break;
            case kRefuseStats: options.refuseStats = true; break;
            case kRecord: options.recordFile = optarg; break;
            case kCommands: commands = true; break;
            case 'h':
            case kHelp: PrintUsage(stdout); return kExitOk;
            default: ok = false; break;
        }
    }
    const int positional = argc - optind;
    if (ok && positional >= 1) {
        options.name = argv[optind];
    }
    if (ok && positional >= 2) {
        ok = ReadInt(argv[optind + 1], 0, 65535, options.port);
    }
    if (!ok || positional > 2) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    if (verbosity >= 0) {
        qv::Logger::Get().SetVerbosity(verbosity);
    }
    // Not dumpable, as the server: no other process of its user (any
    // program of the user, a model-import helper a hostile file took over
    // on a kernel that gave it neither Landlock nor a user namespace of its
    // own) reads its memory or environment through /proc or traces it. That costs core files and
    // debuggers attaching as its user (--dumpable keeps both).
    if (!keepDumpable && prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        fprintf(stderr, "hvx-standin: could not make itself not dumpable: %s\n", strerror(errno));
    }
    // A separate process keeps requests for the record file only.
    options.recordRequests = false;

    qv::InstallProtobufLogHandler();
    qv::WakeEvent signalWake;
    g_signalWake = signalWake.GetDescriptor();
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    standin::StandInHub hub(options);
    if (!hub.Start()) {
        return kExitFailed;
    }
    std::string pending;
    // Sleeps until the hub ends, a stop signal comes or a command line can be
    // read. A signal that comes after the look at g_stopSignalled raises
    // signalWake, so the wait below ends at once.
    const bool canSleep = signalWake.GetDescriptor() >= 0 && hub.GetStoppedDescriptor() >= 0;
    while (!hub.WaitUntilStopped(0)) {
        if (g_stopSignalled.load()) {
            hub.RequestStop();
        }
        pollfd watched[] = {{hub.GetStoppedDescriptor(), POLLIN, 0},
                            {signalWake.GetDescriptor(), POLLIN, 0},
                            {STDIN_FILENO, POLLIN, 0}};
        // Standard input is watched only while commands are read from it.
        const nfds_t count = commands ? 3 : 2;
        if (poll(watched, count, canSleep ? -1 : kWatchIntervalMs) <= 0) {
            continue;  // a signal (looked at above) or the time-out
        }
        if ((watched[1].revents & POLLIN) != 0) {
            signalWake.Clear();
        }
        if (commands && watched[2].revents != 0) {
            commands = ReadCommands(hub, pending);
        }
    }
    g_signalWake = -1;
    hub.Stop();
    return kExitOk;
}
