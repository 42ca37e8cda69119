// The sample device application: command line, devices and console.
#include "sampledeviceapplication.h"

#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <logging/logger.h>
#include <sparsedevice/deviceapplicationcommandline.h>
#include <utils/osutils.h>

namespace sample {

namespace {

// Adds a manifest of counter devices, two test options and a "devices" console command to the
// device application framework. ProcessParams handles the command line and loads the manifest,
// then RunDevices starts one runner for each entry. The runners stay in m_counterMules, where the
// console command finds their devices. The option codes here are handed to the command line parser
// and come back to the handler in ProcessParams.
enum SampleOption : int {
    kOptionHeartbeatTimeout = 20000,
    kOptionHangOnShutdown = 20001,
};

void PrintUsage() {
    printf("Usage: sampledeviceapp [options]\n"
           "Runs the sparse devices of a manifest against a running hub (default\n"
           "manifest: %s).\n"
           "%s"
           "Test options:\n"
           "  --heartbeat-timeout-ms MS     stop after MS without a hub heartbeat (default 10000)\n"
           "  --hang-on-shutdown            never finish the shutdown\n"
           "Exit code: 1 when every device started (and after a hung shutdown), 0 when not,\n"
           "255 for a bad command line.\n",
           SampleDeviceApplication::GetDefaultManifestPath().c_str(),
           qv::sd::DeviceApplicationCommandLine::GetUsage());
}

}  // namespace

// Shutdown has to run in this destructor: by the time the base's runs, m_counterMules is destroyed
// and virtual calls no longer reach this class.
SampleDeviceApplication::~SampleDeviceApplication() { Shutdown(); }

std::string SampleDeviceApplication::GetDefaultManifestPath() {
    // No separator is added, so the directory must end with one.
    return qv::GetExecutableDirectory() + "sampledeviceapp.json";
}

bool SampleDeviceApplication::ProcessParams(int argc, char** argv) {
    qv::sd::DeviceApplicationCommandLine commandLine({
        {"heartbeat-timeout-ms", required_argument, kOptionHeartbeatTimeout},
        {"hang-on-shutdown", no_argument, kOptionHangOnShutdown},
    });
    auto handleOwn = [this](int code, const char* argument) {
        if (code == kOptionHangOnShutdown) {
            m_hangOnShutdown = true;
            return true;
        }
        if (code != kOptionHeartbeatTimeout) {
            return false;
        }
        char* end = nullptr;
        const long long timeoutMs = strtoll(argument, &end, 10);
        // Refuses text without digits, trailing characters as in "10x", and zero or negative
        // times.
        if (end == argument || *end != '\0' || timeoutMs <= 0) {
            fprintf(stderr, "sampledeviceapp: bad --heartbeat-timeout-ms %s\n", argument);
            return false;
        }
        SetHeartbeatTimeoutMs(timeoutMs);
        return true;
    };
    if (commandLine.Parse(argc, argv, handleOwn, PrintUsage, false) !=
        qv::sd::DeviceApplicationCommandLine::Result::kParsed) {
        return false;
    }
    return LoadManifest(commandLine.GetParams(), GetDefaultManifestPath());
}

bool SampleDeviceApplication::RunDevices() {
    for (const qv::sd::ManifestProcessor::ManifestData& entry : m_manifestProcessor.GetDatas()) {
        // Entries start in order, so an unknown type in the second is found only after the first
        // device was started. That runner stays in m_counterMules until the application shuts
        // down.
        if (entry.deviceType != SampleCounterDevice::kTypeName) {
            LOG_ERROR("Unknown sparse device %s (type: %s) in sparse devices manifest", entry.deviceName.c_str(),
                      entry.deviceType.c_str());
            return false;
        }
        // The runner is stored before it is started, so it is owned even if the start fails. Being
        // held by pointer, it keeps its address when the vector grows, and references to it stay
        // valid.
        m_counterMules.push_back(std::make_unique<qv::sd::SparseDeviceMule<SampleCounterDevice>>());
        if (!RunDevice(*m_counterMules.back(), entry)) {
            return false;
        }
    }
    return true;
}

bool SampleDeviceApplication::OnShutdown() {
    SparseDeviceApplication::OnShutdown();
    // The base's part is done by now. Nothing resets the flag, so once set the loop does not end.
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
        // A device that is already gone is skipped. The lock keeps a living one in existence while
        // its line is printed, and its pass count is atomic, so the runner's thread may go on
        // counting meanwhile.
        if (std::shared_ptr<SampleCounterDevice> device = mule->GetDevice().lock()) {
            printf("%s: %lld passes at %g Hz\n", device->GetInfo().name.c_str(),
                   static_cast<long long>(device->GetPassCount()), static_cast<double>(device->GetUpdateHertz()));
        }
    }
    // Standard output is fully buffered when it is a pipe; without the flush a reading process
    // might not see the lines until much later.
    fflush(stdout);
    return true;
}

std::vector<std::string> SampleDeviceApplication::GetInputCommandWords() const {
    // Extends the base's words instead of replacing them. The word added must be spelled as
    // HandleInputCommand compares it.
    std::vector<std::string> words = SparseDeviceApplication::GetInputCommandWords();
    words.emplace_back("devices");
    return words;
}

void SampleDeviceApplication::PrintInputHelp() {
    SparseDeviceApplication::PrintInputHelp();
    printf("devices - lists the running devices\n");
    fflush(stdout);
}

}  // namespace sample
