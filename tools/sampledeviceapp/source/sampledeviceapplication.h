// SampleDeviceApplication: a small device application that runs the devices
// of a manifest (kind "SampleCounter") through the device framework, as a
// separate process for the framework's end-to-end tests and benchmarks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sparsedevice/sparsedeviceapplication.h>
#include <sparsedevicehelpers/sparsedevicemule.h>

#include "samplecounterdevice.h"

namespace sample {

// Main thread, as its base. Owns one runner per started device.
class SampleDeviceApplication : public qv::sd::SparseDeviceApplication {
public:
    SampleDeviceApplication() = default;
    // Stops the runners before they go.
    ~SampleDeviceApplication() override;

    std::string GetVersion() override { return "sample device application"; }
    // The framework's options (-m, -a, -o, -y, -n, -h), the logging options
    // and two test options: --heartbeat-timeout-ms N and --hang-on-shutdown.
    // False for a bad command line or a manifest that does not load.
    bool ProcessParams(int argc, char** argv) override;
    bool RunDevices() override;
    // With --hang-on-shutdown it never returns, so that the terminator ends
    // the process.
    bool OnShutdown() override;
    bool HandleInputCommand(const std::string& line) override;
    std::vector<std::string> GetInputCommandWords() const override;
    void PrintInputHelp() override;

    // The manifest beside the executable.
    static std::string GetDefaultManifestPath();

private:
    std::vector<std::unique_ptr<qv::sd::SparseDeviceMule<SampleCounterDevice>>> m_counterMules;
    bool m_hangOnShutdown = false;
};

}  // namespace sample
