// The sample device application: command line, devices and console.
#include "sampledeviceapplication.h"

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <thread>

#include <logging/logger.h>
#include <logging/loggingoptions.h>
#include <utils/osutils.h>

namespace sample {

namespace {

enum SampleOption : int {
    kOptionHeartbeatTimeout = 20000,
    kOptionHangOnShutdown = 20001,
};

void PrintUsage() {
    printf("Usage: sampledeviceapp [options]\n"
           "Runs the sparse devices of a manifest against a running hub.\n"
           "  -h, --help                    this text\n"
           "  -m, --manifest FILE           the manifest (default: %s)\n"
           "  -a, --override-app-label TEXT the application label\n"
           "  -o, --no-auto-mapping         the hub shall not map producer channels by itself\n"
           "  -y, --app-name TEXT           the application name\n"
           "  -n, --name TEXT               the name of the first device\n"
           "  -V, --verbosity ...           logging options (-Vh lists them)\n"
           "Test options:\n"
           "  --heartbeat-timeout-ms MS     stop after MS without a hub heartbeat (default 10000)\n"
           "  --hang-on-shutdown            never finish the shutdown\n"
           "Exit code: 1 when every device started (and after a hung shutdown), 0 when not,\n"
           "255 for a bad command line.\n",
           SampleDeviceApplication::GetDefaultManifestPath().c_str());
}

}  // namespace

SampleDeviceApplication::~SampleDeviceApplication() { Shutdown(); }

std::string SampleDeviceApplication::GetDefaultManifestPath() {
    return qv::GetExecutableDirectory() + "sampledeviceapp.json";
}

bool SampleDeviceApplication::ProcessParams(int argc, char** argv) {
    static const std::vector<option> kOptions = [] {
        std::vector<option> options{
            {"help", no_argument, nullptr, 'h'},
            {"manifest", required_argument, nullptr, 'm'},
            {"override-app-label", required_argument, nullptr, 'a'},
            {"no-auto-mapping", no_argument, nullptr, 'o'},
            {"app-name", required_argument, nullptr, 'y'},
            {"name", required_argument, nullptr, 'n'},
            {"heartbeat-timeout-ms", required_argument, nullptr, kOptionHeartbeatTimeout},
            {"hang-on-shutdown", no_argument, nullptr, kOptionHangOnShutdown},
        };
        options.insert(options.end(), std::begin(qv::kLoggingLongOptions), std::end(qv::kLoggingLongOptions));
        options.push_back(option{nullptr, 0, nullptr, 0});
        return options;
    }();
    qv::sd::DeviceApplicationParams params;
    {
        std::lock_guard<std::recursive_mutex> parserLock(qv::GetOptionParserMutex());
        optind = 0;
        for (int code; (code = getopt_long(argc, argv, "hm:a:oy:n:V:", kOptions.data(), nullptr)) != -1;) {
            switch (code) {
                case 'h':
                    PrintUsage();
                    params.help = true;
                    break;
                case 'm': params.manifestPath = optarg; break;
                case 'a': params.applicationLabel = optarg; break;
                case 'o': params.noAutoMapping = true; break;
                case 'y': params.applicationName = optarg; break;
                case 'n': params.deviceName = optarg; break;
                case kOptionHeartbeatTimeout: {
                    char* end = nullptr;
                    const long long timeoutMs = strtoll(optarg, &end, 10);
                    if (end == optarg || *end != '\0' || timeoutMs <= 0) {
                        fprintf(stderr, "sampledeviceapp: bad --heartbeat-timeout-ms %s\n", optarg);
                        return false;
                    }
                    SetHeartbeatTimeoutMs(timeoutMs);
                    break;
                }
                case kOptionHangOnShutdown: m_hangOnShutdown = true; break;
                case '?': return false;
                default:
                    if (!qv::HandleLoggingOption(code, optarg, argc, argv, &params.help, qv::Logger::Get())) {
                        return false;
                    }
                    break;
            }
        }
        if (optind < argc) {
            fprintf(stderr, "sampledeviceapp: unexpected argument %s\n", argv[optind]);
            return false;
        }
    }
    return LoadManifest(params, GetDefaultManifestPath());
}

bool SampleDeviceApplication::RunDevices() {
    for (const qv::sd::ManifestProcessor::ManifestData& entry : m_manifestProcessor.GetDatas()) {
        if (entry.deviceType != SampleCounterDevice::kTypeName) {
            LOG_ERROR("Unknown sparse device %s (type: %s) in sparse devices manifest", entry.deviceName.c_str(),
                      entry.deviceType.c_str());
            return false;
        }
        m_counterMules.push_back(std::make_unique<qv::sd::SparseDeviceMule<SampleCounterDevice>>());
        if (!RunDevice(*m_counterMules.back(), entry)) {
            return false;
        }
    }
    return true;
}

bool SampleDeviceApplication::OnShutdown() {
    SparseDeviceApplication::OnShutdown();
    while (m_hangOnShutdown) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return true;
}

bool SampleDeviceApplication::HandleInputCommand(const std::string& line) {
    if (line != "devices") {
        return SparseDeviceApplication::HandleInputCommand(line);
    }
    // Runners are only added before the console thread starts.
    for (const auto& mule : m_counterMules) {
        if (std::shared_ptr<SampleCounterDevice> device = mule->GetDevice().lock()) {
            printf("%s: %lld passes at %g Hz\n", device->GetInfo().name.c_str(),
                   static_cast<long long>(device->GetPassCount()), static_cast<double>(device->GetUpdateHertz()));
        }
    }
    fflush(stdout);
    return true;
}

void SampleDeviceApplication::PrintInputHelp() {
    SparseDeviceApplication::PrintInputHelp();
    printf("devices - lists the running devices\n");
    fflush(stdout);
}

}  // namespace sample
