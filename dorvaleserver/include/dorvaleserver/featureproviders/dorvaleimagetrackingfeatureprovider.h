// DorvaleImageTrackingFeatureProvider: the server side of the simulated image
// tracking: image-target handles, the image-tracking device's runner, the
// images applications give to targets and the frustum-test rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>
#include <sparsedevice/fixedhandlealloc.h>
#include <sparsedevice/manifestprocessor.h>
#include <sparsedevicehelpers/sparsedevicemule.h>

#include <dorvalesensing/gizmos/imagetargetprovider.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}
namespace sd {
class SparseDeviceApplication;
}  // namespace sd

class ICommandHost;
class ImageTargetGizmo;
class ISceneSensor;
class TrackerManager;
class Texture;

// One image target is one handle (0 to kMaxImageTargets - 1) that ties
// together a target of the image-tracking device (coordinate-frame UID
// (4, handle)), the image tracker that follows the target's pose and the
// target's gizmo in the scene. The image an application gives for a handle
// is kept here and shown on the gizmo of that handle, now or once it is
// made: the application's n-th target and the scene's image target n are
// one target.
//
// Threads: the server device's thread, the console thread, the
// image-tracking device's thread, loader threads and the main thread call
// it. m_mutex guards the handle allocator and the image map and is never
// held while calling out (into the device, the tracker manager or the
// scene), so a gizmo being destroyed may call back in. The server owns one
// provider (made with the server, released at its shutdown); its runner
// stops the device when the provider goes.
class DorvaleImageTrackingFeatureProvider : public IImageTargetProvider {
public:
    static constexpr size_t kMaxImageTargets = 1024;

    // server is not owned and outlives the provider; may be null (building
    // then fails for lack of the server device). With a server, the provider
    // registers the image-target visibility test with its scene and removes
    // it when it goes.
    explicit DorvaleImageTrackingFeatureProvider(ICommandHost* server);
    // Drops every image tracker (their gizmos then go), stops the device.
    ~DorvaleImageTrackingFeatureProvider() override;
    DorvaleImageTrackingFeatureProvider(const DorvaleImageTrackingFeatureProvider&) = delete;
    DorvaleImageTrackingFeatureProvider& operator=(const DorvaleImageTrackingFeatureProvider&) = delete;

    // Takes the lowest free handle, writes it to handle and builds its
    // target. False when every handle is in use (handle untouched, nothing
    // logged) or when building fails (the handle is free again).
    bool AddImageTarget(uint64_t& handle);
    // The same for exactly that handle; false, nothing logged, when it is in
    // use or not below kMaxImageTargets.
    bool AddImageTargetWithHandle(uint64_t handle) override;
    // Builds device target, tracker and gizmo of a handle the caller has
    // taken; on failure, logged, the handle is released and what was built
    // is undone.
    bool AddImageTargetHandle(uint64_t handle);
    // Records the image of a handle (an empty texture clears it) with the
    // target's longer side in metres, sets the device target not tracked
    // (adding it for a texture) and shows the image on the handle's gizmo.
    // False without a device (nothing recorded) or without a gizmo yet (the
    // image waits for it).
    bool SetImageForTarget(uint64_t handle, std::shared_ptr<Texture> texture, float longerDimension);
    // The device target of a handle whose image is on its way: added when
    // missing, set not tracked. False without a device.
    bool PrepareImageTarget(uint64_t handle);
    // The decoded pixels one image target may have: the server scene's
    // "MaxImagePixels", the default without a server. Any thread.
    int64_t GetMaxImagePixels() const;
    // Frees the handle and drops its tracker (the gizmo then goes); the
    // device target stays, not tracked, and so does the image. False without
    // a log when the handle is not in use, false, logged, without a device
    // (the handle is freed all the same).
    bool RemoveImageTarget(uint64_t handle) override;

    // Textures shared through the scene's resources by name; empty when the
    // image does not load (pixels: byteCount bytes, refused when fewer than
    // width x height x components).
    std::shared_ptr<Texture> LoadTextureFromArray(const std::string& name, uint32_t width, uint32_t height,
                                                  int components, const uint8_t* pixels, size_t byteCount);
    std::shared_ptr<Texture> LoadTextureFromFile(const std::string& name, const std::string& path);

    // Forgets every recorded image. The server calls it before its graphics
    // shut down: a texture must not outlive the GL context it was uploaded
    // to.
    void ReleaseImages();

    // The handles in use, ascending (a copy).
    std::set<uint64_t> GetImageTargetHandles();
    bool IsImageTargetAllocated(uint64_t handle) override;
    // The scene's gizmo of handle; empty when there is none.
    std::weak_ptr<ImageTargetGizmo> GetImageTargetGizmo(uint64_t handle) override;
    // Empty while the device does not run.
    std::shared_ptr<sd::ImageTrackingSparseDevice> GetImageTrackingSparseDevice() const override;
    // Starts the image-tracking device of entry with the server's handler of
    // this provider; whether it started.
    bool RunDevice(const sd::ManifestProcessor::ManifestData& entry, sd::SparseDeviceApplication* application);

    // The server device's settings, for "ImageTargetFrustumTestRateMs": not
    // owned, they must outlive their binding (the server binds them at
    // initialisation and clears them at shutdown); null forgets them (a
    // listener already registered then does nothing, as do those left once
    // the provider is gone). Setting a state reads the rate at once and on
    // every change: the setting's integer value, 0 when it holds none, held
    // at the ends of the 32-bit range.
    void SetConfigurationState(cfg::ConfigurationState* state);
    void ClearConfigurationState();
    cfg::ConfigurationState* GetConfigurationState() const;
    // Interval of the scene's image-target visibility test, in milliseconds;
    // 0 or less tests every frame. Setting it also writes the setting when a
    // state is bound. Any thread.
    int32_t GetFrustumTestRateMs() const;
    void SetFrustumTestRateMs(int rateMs);

private:
    struct Image {
        std::shared_ptr<Texture> texture;
        float longerDimension = 0.0f;
    };

    // The frustum-test rate and the state it is bound to; shared with the
    // setting's listener and the visibility test.
    struct FrustumTestRate;

    bool ReleaseHandle(uint64_t handle);
    void RequestRefresh();

    const std::shared_ptr<FrustumTestRate> m_frustumTestRate;

    sd::SparseDeviceMule<sd::ImageTrackingSparseDevice> m_mule;
    ICommandHost* m_server;  // not owned
    // The server scene's (shared), or the provider's own without a server.
    const std::shared_ptr<TrackerManager> m_trackers;
    std::mutex m_mutex;  // guards m_images and m_handles
    std::map<uint64_t, Image> m_images;
    FixedHandleAlloc<kMaxImageTargets> m_handles;
    std::shared_ptr<ISceneSensor> m_visibilitySensor;  // null without a server
};

}  // namespace qv
