// DorvaleImageTrackingFeatureProvider: the server side of the simulated image
// tracking: image-target handles and the frustum-test rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>

#include <sparsedevice/fixedhandlealloc.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class DorvaleServer;

// One image target is one handle (0 to kMaxImageTargets - 1) that ties
// together a target of the image-tracking device, the tracker that follows
// the target's pose and the target's gizmo in the scene.
//
// The image-tracking device is not built into this server: no device runs
// beside the provider, so building a target always fails after the handle
// was taken (logged, handle released), and no handle stays in use through
// AddImageTarget. The device's targets, the image trackers, the images given
// to targets and the device runner come with that device.
//
// Threads: the console thread and the server device's thread call it; the
// handle set has its own lock. The server owns one provider (made with the
// server, released at its shutdown).
class DorvaleImageTrackingFeatureProvider {
public:
    static constexpr size_t kMaxImageTargets = 1024;

    // server is not owned and outlives the provider; may be null (building
    // then fails for lack of the server device).
    explicit DorvaleImageTrackingFeatureProvider(DorvaleServer* server);
    ~DorvaleImageTrackingFeatureProvider();
    DorvaleImageTrackingFeatureProvider(const DorvaleImageTrackingFeatureProvider&) = delete;
    DorvaleImageTrackingFeatureProvider& operator=(const DorvaleImageTrackingFeatureProvider&) = delete;

    // Takes the lowest free handle, writes it to handle and builds its
    // target. False when every handle is in use (handle untouched, nothing
    // logged) or when building fails (the handle is free again).
    bool AddImageTarget(uint64_t& handle);
    // The same for exactly that handle; false, nothing logged, when it is in
    // use or not below kMaxImageTargets.
    bool AddImageTargetWithHandle(uint64_t handle);
    // Builds the target of a handle the caller has taken; on failure, logged,
    // the handle is released.
    bool AddImageTargetHandle(uint64_t handle);
    // Frees the handle; false without a log when it is not in use, and false,
    // logged, when there is no image-tracking device to tell (the handle is
    // freed all the same).
    bool RemoveImageTarget(uint64_t handle);

    // The handles in use, ascending (a copy).
    std::set<uint64_t> GetImageTargetHandles();
    bool IsImageTargetAllocated(uint64_t handle);

    // The server device's settings, for "ImageTargetFrustumTestRateMs":
    // process-wide, not owned; null forgets them (a listener already
    // registered then does nothing). Setting a state reads the rate at once
    // and on every change.
    static void SetConfigurationState(cfg::ConfigurationState* state);
    static void ClearConfigurationState();
    static cfg::ConfigurationState* GetConfigurationState();
    // Reads the setting into the rate: its integer value, 0 when it holds
    // none.
    static void OnFrustumTestRateChanged();
    // Interval of the scene's image-target visibility test, in milliseconds;
    // 0 or less tests every frame. Setting it also writes the setting when a
    // state is bound.
    static int32_t GetFrustumTestRateMs();
    static void SetFrustumTestRateMs(const int& rateMs);

private:
    bool ReleaseHandle(uint64_t handle);

    DorvaleServer* m_server;  // not owned
    std::mutex m_handlesMutex;  // guards m_handles
    FixedHandleAlloc<kMaxImageTargets> m_handles;
};

}  // namespace qv
