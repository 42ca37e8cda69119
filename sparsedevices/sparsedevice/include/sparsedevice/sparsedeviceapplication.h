// SparseDeviceApplication: the application object of a device process. This
// holds the part its devices use: the application data and id, and the stop
// and refresh requests.
#pragma once

#include <atomic>
#include <cstdint>

#include <sparsedevice/manifestprocessor.h>

namespace qv::sd {

// Devices read the application data and id in their Init, on their own
// threads, while the main thread waits for them; the stop and refresh flags
// are atomic and may be set and read from any thread.
class SparseDeviceApplication {
public:
    SparseDeviceApplication() = default;
    virtual ~SparseDeviceApplication() = default;
    SparseDeviceApplication(const SparseDeviceApplication&) = delete;
    SparseDeviceApplication& operator=(const SparseDeviceApplication&) = delete;

    // Sets the stop request, then the refresh request; returns whether a stop
    // had been requested before. A stop is never withdrawn.
    bool RequestStop();
    bool IsStopRequested() const { return m_stopRequested.load(); }
    void RequestRefresh() { m_refreshRequested.exchange(true); }
    // Clears the refresh request; whether one was pending.
    bool ConsumeRefreshRequest() { return m_refreshRequested.exchange(false); }

    ManifestProcessor& GetManifestProcessor() { return m_manifestProcessor; }
    const ManifestProcessor::ApplicationData& GetApplicationData() const {
        return m_manifestProcessor.GetApplicationData();
    }
    // The id the hub assigned when the application registered; 0 when it is
    // not registered.
    uint32_t GetApplicationId() const { return m_applicationId.load(); }

protected:
    std::atomic<bool> m_stopRequested{false};
    std::atomic<bool> m_refreshRequested{true};
    ManifestProcessor m_manifestProcessor;
    std::atomic<uint32_t> m_applicationId{0};
};

}  // namespace qv::sd
