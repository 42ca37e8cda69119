// DorvaleImageTrackingFeatureProvider: image-target handles and the
// process-wide frustum-test rate.
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

#include <configurationsettings.pb.h>

#include <logging/logger.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/app/dorvaleserver.h>

namespace qv {

namespace {

constexpr const char* kFrustumTestRateKey = "ImageTargetFrustumTestRateMs";

// Written by the setting's listener (whatever thread changes the setting),
// read by the scene on the main thread.
std::atomic<cfg::ConfigurationState*> g_configurationState{nullptr};
std::atomic<int32_t> g_frustumTestRateMs{0};

}  // namespace

DorvaleImageTrackingFeatureProvider::DorvaleImageTrackingFeatureProvider(DorvaleServer* server) : m_server(server) {}

DorvaleImageTrackingFeatureProvider::~DorvaleImageTrackingFeatureProvider() = default;

bool DorvaleImageTrackingFeatureProvider::AddImageTarget(uint64_t& handle) {
    uint64_t allocated = 0;
    {
        std::lock_guard lock(m_handlesMutex);
        if (!m_handles.Allocate(&allocated)) {
            return false;
        }
    }
    handle = allocated;
    return AddImageTargetHandle(allocated);
}

bool DorvaleImageTrackingFeatureProvider::AddImageTargetWithHandle(uint64_t handle) {
    {
        std::lock_guard lock(m_handlesMutex);
        if (!m_handles.Reserve(handle)) {
            return false;
        }
    }
    return AddImageTargetHandle(handle);
}

bool DorvaleImageTrackingFeatureProvider::AddImageTargetHandle(uint64_t handle) {
    if (m_server == nullptr || !m_server->GetDorvaleServerSparseDevice()) {
        LOG_ERROR("Failed to get Dorvale Server Sparse Device");
        ReleaseHandle(handle);
        return false;
    }
    // The target lives on the image-tracking device, which this server does
    // not run.
    LOG_ERROR("Failed to get Image Tracking Sparse Device");
    ReleaseHandle(handle);
    return false;
}

bool DorvaleImageTrackingFeatureProvider::RemoveImageTarget(uint64_t handle) {
    if (!ReleaseHandle(handle)) {
        return false;
    }
    // The device target would be set not tracked here; there is no device.
    LOG_ERROR("Failed to get Image Tracking Sparse Device");
    return false;
}

std::set<uint64_t> DorvaleImageTrackingFeatureProvider::GetImageTargetHandles() {
    std::lock_guard lock(m_handlesMutex);
    return m_handles.GetAllocatedHandles();
}

bool DorvaleImageTrackingFeatureProvider::IsImageTargetAllocated(uint64_t handle) {
    std::lock_guard lock(m_handlesMutex);
    return m_handles.IsAllocated(handle);
}

bool DorvaleImageTrackingFeatureProvider::ReleaseHandle(uint64_t handle) {
    std::lock_guard lock(m_handlesMutex);
    return m_handles.Release(handle);
}

// ---- Frustum-test rate ------------------------------------------------------------

void DorvaleImageTrackingFeatureProvider::SetConfigurationState(cfg::ConfigurationState* state) {
    g_configurationState.store(state);
    if (state == nullptr) {
        return;
    }
    // Runs once now, then on every change of the setting.
    state->AddSettingListener(kFrustumTestRateKey, &DorvaleImageTrackingFeatureProvider::OnFrustumTestRateChanged);
}

void DorvaleImageTrackingFeatureProvider::ClearConfigurationState() {
    g_configurationState.store(nullptr);
}

cfg::ConfigurationState* DorvaleImageTrackingFeatureProvider::GetConfigurationState() {
    return g_configurationState.load();
}

void DorvaleImageTrackingFeatureProvider::OnFrustumTestRateChanged() {
    cfg::ConfigurationState* state = g_configurationState.load();
    if (state == nullptr) {
        return;
    }
    const cfg::Variant value = state->GetValueOrDefault(kFrustumTestRateKey);
    int64_t rateMs = value.has_int_value() ? value.int_value() : 0;
    // A value past the 32-bit range is held at its end rather than wrapped
    // into a different (possibly negative) interval.
    rateMs = std::clamp<int64_t>(rateMs, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
    g_frustumTestRateMs.store(static_cast<int32_t>(rateMs));
}

int32_t DorvaleImageTrackingFeatureProvider::GetFrustumTestRateMs() {
    return g_frustumTestRateMs.load();
}

void DorvaleImageTrackingFeatureProvider::SetFrustumTestRateMs(const int& rateMs) {
    g_frustumTestRateMs.store(rateMs);
    if (cfg::ConfigurationState* state = g_configurationState.load()) {
        state->SetInt(kFrustumTestRateKey, static_cast<int32_t>(rateMs));
    }
}

}  // namespace qv
