// SampleCounterDevice: the device kind "SampleCounter" of the sample device
// application: counts its update passes and publishes the count.
#pragma once

#include <atomic>
#include <cstdint>

#include <sparsedevice/sparsedevice.h>

namespace sample {

// Runs on its runner's thread like every sparse device. When the setting
// "CounterChannel" names one of its producer channels (of type "Integer"),
// every pass publishes the pass count there.
class SampleCounterDevice : public qv::sd::SparseDevice {
public:
    static constexpr const char* kTypeName = "SampleCounter";

    SampleCounterDevice() : SparseDevice(qv::SparseDeviceType::Generic) {}

    bool OnUpdate() override;
    // Any thread.
    int64_t GetPassCount() const { return m_passes.load(); }

private:
    std::atomic<int64_t> m_passes{0};
};

}  // namespace sample
