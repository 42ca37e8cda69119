// DorvaleImageTrackingFeatureProvider: image targets (handle, device
// target, tracker, gizmo), their images, the device's runner and the
// frustum-test rate.
#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <optional>

#include <configurationsettings.pb.h>

#include <logging/logger.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>
#include <sparsedevice/ieventsender.h>

#include <sparsedevice/sparsedeviceapplication.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvaleserver/featureproviders/dorvaleimagetrackingcommandhandler.h>
#include <dorvalescene/core/boundsettings.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalesensing/imagetargetvisibilitysensor.h>
#include <dorvalesensing/trackers/imagetracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

#include "sparsedeviceevents.pb.h"

namespace qv {

namespace {

// Ties a target handle to its device target, tracker, gizmo and image, and keeps the rate of the
// scene's visibility test. Adding a target takes or reserves a handle, then builds the device
// target, tracker and gizmo in that order, undoing the steps if a later one fails. Images come
// separately through SetImageForTarget and are kept in m_images, so they may arrive before the
// gizmo exists. m_mutex guards m_handles and m_images and is held just for the access itself, not
// during calls into the device, scene or trackers. The device is looked up anew by each operation,
// which must cope with finding none.
constexpr const char* kFrustumTestRateKey = "ImageTargetFrustumTestRateMs";

}  // namespace

// Written by the setting's listener (whatever thread changes the setting) and
// the setter, read by the scene's visibility test on the main thread.
struct DorvaleImageTrackingFeatureProvider::FrustumTestRate {
    // Null while no configuration state is attached, that is before SetConfigurationState and
    // after ClearConfigurationState.
    BoundState bound{nullptr};
    // Zero until a setting or the setter supplies a rate; a setting without an integer value also
    // gives zero.
    std::atomic<int32_t> rateMs{0};
};

// Without a server the provider gets a tracker manager of its own, so m_trackers can be used
// without a null test; with one it shares the manager of the server's sensing. The visibility
// sensor exists only with a server.
DorvaleImageTrackingFeatureProvider::DorvaleImageTrackingFeatureProvider(ICommandHost* server)
    : m_frustumTestRate(std::make_shared<FrustumTestRate>()),
      m_server(server),
      m_trackers(server != nullptr ? server->GetSensing().GetTrackerManager() : std::make_shared<TrackerManager>()) {
    if (m_server != nullptr) {
        // The callback holds the shared rate and not this, so a sensor that outlives the provider
        // still reads valid memory.
        m_visibilitySensor = std::make_shared<ImageTargetVisibilitySensor>(
            [rate = m_frustumTestRate] { return rate->rateMs.load(); });
        m_server->GetScene().AddSensor(m_visibilitySensor);
    }
}

// The sensor leaves the scene first, then the trackers go, then the device stops. The device's
// command handler holds a raw pointer to this provider, so the device has to be stopped while the
// members still exist.
DorvaleImageTrackingFeatureProvider::~DorvaleImageTrackingFeatureProvider() {
    if (m_server != nullptr) {
        m_server->GetScene().RemoveSensor(m_visibilitySensor.get());
    }
    // Every image-target gizmo loses its tracker and goes with it.
    m_trackers->ClearImageTrackers();
    m_mule.StopDevice();
    RequestRefresh();
}

void DorvaleImageTrackingFeatureProvider::RequestRefresh() {
    if (m_server != nullptr) {
        m_server->RequestRefresh();
    }
}

bool DorvaleImageTrackingFeatureProvider::RunDevice(const sd::ManifestProcessor::ManifestData& entry,
                                                    sd::SparseDeviceApplication* application) {
    // The handler gets this as a raw pointer and is itself handed over to the runner, which ties
    // the provider's lifetime to that of the running device.
    std::unique_ptr<sd::ImageTrackingCommandHandler> handler = std::make_unique<DorvaleImageTrackingCommandHandler>(this);
    // With an application the runner is listed with its devices (hub loss,
    // suspension, shutdown); the provider must then outlive the
    // application's Shutdown.
    if (application != nullptr) {
        return application->RunDevice(m_mule, entry, std::move(handler));
    }
    return m_mule.StartDevice(entry, nullptr, std::move(handler));
}

// Null when no device is running. Callers keep the returned pointer for the whole operation, so
// the device cannot be destroyed halfway through it.
std::shared_ptr<sd::ImageTrackingSparseDevice> DorvaleImageTrackingFeatureProvider::GetImageTrackingSparseDevice()
    const {
    return m_mule.GetDevice().lock();
}

// Once a handle has been allocated it is written to the caller's variable, even if a later step
// fails and releases it again, so the caller must go by the return value. With no handle left the
// variable stays unchanged.
bool DorvaleImageTrackingFeatureProvider::AddImageTarget(uint64_t& handle) {
    uint64_t allocated = 0;
    {
        // The lock ends with this block, because AddImageTargetHandle and the ReleaseHandle it
        // calls on failure lock m_mutex themselves.
        std::lock_guard lock(m_mutex);
        if (!m_handles.Allocate(&allocated)) {
            return false;
        }
    }
    handle = allocated;
    return AddImageTargetHandle(allocated);
}

// For a handle chosen by the caller. If it cannot be reserved, nothing is built and nothing is
// released, since it may belong to an existing target.
bool DorvaleImageTrackingFeatureProvider::AddImageTargetWithHandle(uint64_t handle) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_handles.Reserve(handle)) {
            return false;
        }
    }
    return AddImageTargetHandle(handle);
}

// The shared second half of both adds. The handle must already be taken in m_handles; each failing
// exit releases it again.
bool DorvaleImageTrackingFeatureProvider::AddImageTargetHandle(uint64_t handle) {
    const auto logged = static_cast<unsigned long long>(handle);
    if (m_server == nullptr || !m_server->GetDorvaleServerSparseDevice()) {
        LOG_ERROR("Failed to get Dorvale Server Sparse Device");
        ReleaseHandle(handle);
        return false;
    }
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = GetImageTrackingSparseDevice();
    if (!device) {
        LOG_ERROR("Failed to get Image Tracking Sparse Device");
        ReleaseHandle(handle);
        return false;
    }
    bool addedTarget = false;
    // The device may know the handle already, for example from PrepareImageTarget or from a target
    // removed earlier. addedTarget records whether this call put it there, so that undo does not
    // take away a target that existed before.
    if (device->HasTarget(handle)) {
        LOG_VERBOSE("Image target existed for handle: [%llu]", logged);
    } else {
        LOG_VERBOSE("Adding image target for handle: [%llu]", logged);
        addedTarget = device->AddTarget(handle, sd::ImageTrackingSparseDevice::TargetFrameUID(handle));
    }
    // Returns false so that a failing step can log, undo and leave in one statement. The text is
    // used as the format string and must hold exactly one %llu for the handle.
    auto undo = [&](const char* error) {
        LOG_ERROR(error, logged);
        m_trackers->RemoveImageTracker(handle);
        ReleaseHandle(handle);
        if (addedTarget) {
            device->RemoveTarget(handle);
        }
        return false;
    };
    // Asked for after the target has been added, because the dispatcher belongs to the device's
    // target and will drive the tracker.
    std::shared_ptr<TransformDispatcher> dispatcher = device->GetTargetTransformDispatcher(handle);
    if (!dispatcher) {
        return undo("Failed to find transform dispatcher for gizmo handle: [%llu]");
    }
    std::shared_ptr<ImageTracker> tracker = m_trackers->CreateImageTracker(handle, dispatcher, this);
    if (!tracker) {
        return undo("Failed to create tracker for gizmo handle: [%llu]");
    }
    Scene& scene = m_server->GetScene();
    auto gizmo = std::make_shared<ImageTargetGizmo>(&scene, Uuid());
    // The gizmo gets its tracker before it is added to the scene, so the scene does not meet one
    // without a tracker.
    if (!gizmo->InitGizmo(tracker, this)) {
        return undo("Failed to initialize image target gizmo (handle [%llu])");
    }
    if (!scene.AddGizmo(gizmo)) {
        return undo("Failed to add image target gizmo to scene (handle [%llu])");
    }
    // Picks up an image that came before the gizmo. It is read after the gizmo has been added,
    // while SetImageForTarget stores the image before it looks for a gizmo, so an image that found
    // none is applied here. The entry is copied out so that the gizmo and tracker are called
    // without the lock.
    std::optional<Image> image;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_images.find(handle); found != m_images.end()) {
            image = found->second;
        }
    }
    if (image) {
        gizmo->SetImage(image->texture);
        tracker->SetLongerDimension(image->longerDimension);
    }
    LOG_VERBOSE("Adding Image Target");
    RequestRefresh();
    return true;
}

// Creates the device target only: no handle is taken in m_handles and no tracker or gizmo is made.
// This lets a client's add have a target before its image is ready.
bool DorvaleImageTrackingFeatureProvider::PrepareImageTarget(uint64_t handle) {
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = GetImageTrackingSparseDevice();
    if (!device) {
        LOG_ERROR("Failed to get Image Tracking Sparse Device");
        return false;
    }
    if (!device->HasTarget(handle)) {
        LOG_VERBOSE("Adding image target for handle: [%llu]", static_cast<unsigned long long>(handle));
        device->AddTarget(handle, sd::ImageTrackingSparseDevice::TargetFrameUID(handle));
    }
    // Also applied to a target that existed already, so a reused handle starts as not tracked.
    device->SetTargetState(handle, sd::ImageTrackingSparseDevice::kStatusNotTracked);
    return true;
}

int64_t DorvaleImageTrackingFeatureProvider::GetMaxImagePixels() const {
    return m_server != nullptr ? m_server->GetScene().GetInputLimits().GetMaxImagePixels()
                               : InputLimits::kDefaultMaxImagePixels;
}

// False means no device or no gizmo. In the second case the image has still been stored and is
// shown once AddImageTargetHandle builds the gizmo.
bool DorvaleImageTrackingFeatureProvider::SetImageForTarget(uint64_t handle, std::shared_ptr<Texture> texture,
                                                            float longerDimension) {
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = GetImageTrackingSparseDevice();
    if (!device) {
        LOG_ERROR("Failed to get Image Tracking Sparse Device");
        return false;
    }
    // An image creates the device target if it is missing; clearing an image does not, it only
    // resets a target that is there.
    if (texture) {
        PrepareImageTarget(handle);
    } else if (device->HasTarget(handle)) {
        device->SetTargetState(handle, sd::ImageTrackingSparseDevice::kStatusNotTracked);
    }
    {
        std::lock_guard lock(m_mutex);
        // A null texture is stored as well and replaces the earlier entry, so a gizmo built later
        // does not bring back an image that was cleared.
        m_images[handle] = Image{texture, longerDimension};
    }
    std::shared_ptr<ImageTargetGizmo> gizmo = GetImageTargetGizmo(handle).lock();
    if (!gizmo) {
        return false;
    }
    if (std::shared_ptr<ImageTracker> tracker = gizmo->GetImageTracker()) {
        tracker->SetLongerDimension(longerDimension);
    }
    // The move comes last, after m_images has taken its own copy of the pointer.
    gizmo->SetImage(std::move(texture));
    RequestRefresh();
    return true;
}

// The handle is released as soon as its tracker is gone. If there is no device the method returns
// false, yet tracker and handle are already gone by then.
bool DorvaleImageTrackingFeatureProvider::RemoveImageTarget(uint64_t handle) {
    if (!IsImageTargetAllocated(handle)) {
        return false;
    }
    // The manager held the only strong reference: the gizmo's link expires
    // and the scene removes the gizmo in its next update.
    m_trackers->RemoveImageTracker(handle);
    ReleaseHandle(handle);
    std::shared_ptr<sd::ImageTrackingSparseDevice> device = GetImageTrackingSparseDevice();
    if (!device) {
        LOG_ERROR("Failed to get Image Tracking Sparse Device");
        return false;
    }
    if (m_server != nullptr) {
        if (std::shared_ptr<sd::IEventSender> sender = m_server->GetScene().GetEventSender()) {
            sd::ImageTargetRemovedEvent event;
            event.set_handle(handle);
            sender->Send(event);
        }
    }
    // The target remains on the device and its entry remains in m_images, so adding the same
    // handle again finds the target and shows its last image.
    if (device->HasTarget(handle)) {
        device->SetTargetState(handle, sd::ImageTrackingSparseDevice::kStatusNotTracked);
    }
    LOG_VERBOSE("Removing Image Target");
    RequestRefresh();
    return true;
}

std::shared_ptr<Texture> DorvaleImageTrackingFeatureProvider::LoadTextureFromArray(const std::string& name,
                                                                                  uint32_t width, uint32_t height,
                                                                                  int components,
                                                                                  const uint8_t* pixels,
                                                                                  size_t byteCount) {
    // components is tested before the cast to unsigned, which would turn a negative count into a
    // huge one.
    if (m_server == nullptr || components <= 0) {
        return nullptr;
    }
    Scene& scene = m_server->GetScene();
    Uuid id;
    // The scene hands back an id, not the texture, so the texture is then looked up in the
    // resource manager. Null stands for failure at either step.
    if (!scene.LoadTextureFromArray(name, width, height, static_cast<uint32_t>(components), pixels, byteCount, id)) {
        return nullptr;
    }
    std::shared_ptr<ResourceManager> resources = scene.GetResourceManager();
    return resources ? resources->GetTextureByID(id) : nullptr;
}

std::shared_ptr<Texture> DorvaleImageTrackingFeatureProvider::LoadTextureFromFile(const std::string& name,
                                                                                 const std::string& path) {
    if (m_server == nullptr) {
        return nullptr;
    }
    Scene& scene = m_server->GetScene();
    Uuid id;
    if (!scene.LoadTexture(name, path, id)) {
        return nullptr;
    }
    std::shared_ptr<ResourceManager> resources = scene.GetResourceManager();
    return resources ? resources->GetTextureByID(id) : nullptr;
}

// Searches the scene's gizmos one by one and skips those that have expired. The result is empty
// without a server or a match, and being weak it does not keep the gizmo alive; callers lock it
// for as long as they use it.
std::weak_ptr<ImageTargetGizmo> DorvaleImageTrackingFeatureProvider::GetImageTargetGizmo(uint64_t handle) {
    if (m_server == nullptr) {
        return {};
    }
    std::shared_ptr<std::vector<std::weak_ptr<ImageTargetGizmo>>> gizmos =
        m_server->GetSensing().GetImageTargetGizmoNodes();
    if (!gizmos) {
        return {};
    }
    for (const std::weak_ptr<ImageTargetGizmo>& weak : *gizmos) {
        if (std::shared_ptr<ImageTargetGizmo> gizmo = weak.lock(); gizmo && gizmo->GetTrackerHandle() == handle) {
            return gizmo;
        }
    }
    return {};
}

void DorvaleImageTrackingFeatureProvider::ReleaseImages() {
    std::map<uint64_t, Image> released;
    {
        std::lock_guard lock(m_mutex);
        // The images are moved into a local that is destroyed after the lock has ended, so
        // textures losing their last owner here are not destroyed under m_mutex.
        released.swap(m_images);
    }
}

// Returns a copy made under the lock, which later adds and removals do not change.
std::set<uint64_t> DorvaleImageTrackingFeatureProvider::GetImageTargetHandles() {
    std::lock_guard lock(m_mutex);
    return m_handles.GetAllocatedHandles();
}

bool DorvaleImageTrackingFeatureProvider::IsImageTargetAllocated(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return m_handles.IsAllocated(handle);
}

// Locks m_mutex itself, so it must not be called with the lock held.
bool DorvaleImageTrackingFeatureProvider::ReleaseHandle(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return m_handles.Release(handle);
}

// ---- Frustum-test rate ------------------------------------------------------------

void DorvaleImageTrackingFeatureProvider::SetConfigurationState(cfg::ConfigurationState* state) {
    // Bound before the listener is set up, as the listener runs at once. A null state just
    // detaches, and the rate keeps its last value.
    m_frustumTestRate->bound.store(state);
    if (state == nullptr) {
        return;
    }
    // Runs once now, then on every change of the setting.
    ListenWhileBound<FrustumTestRate>(m_frustumTestRate, state, kFrustumTestRateKey,
                                      [](FrustumTestRate& rate, const cfg::Variant& value) {
                                          // A setting of 3000000000 is held at 2147483647, while
                                          // 250 or -5 pass unchanged. After the clamp the cast to
                                          // 32 bits cannot alter the value.
                                          int64_t rateMs = value.has_int_value() ? value.int_value() : 0;
                                          // A value past the 32-bit range is held at its end rather
                                          // than wrapped into a different (possibly negative) interval.
                                          rateMs = std::clamp<int64_t>(rateMs, std::numeric_limits<int32_t>::min(),
                                                                       std::numeric_limits<int32_t>::max());
                                          rate.rateMs.store(static_cast<int32_t>(rateMs));
                                      });
}

void DorvaleImageTrackingFeatureProvider::ClearConfigurationState() {
    // Only the binding is dropped; the visibility test goes on with the last rate.
    m_frustumTestRate->bound.store(nullptr);
}

cfg::ConfigurationState* DorvaleImageTrackingFeatureProvider::GetConfigurationState() const {
    return m_frustumTestRate->bound.load();
}

int32_t DorvaleImageTrackingFeatureProvider::GetFrustumTestRateMs() const {
    return m_frustumTestRate->rateMs.load();
}

void DorvaleImageTrackingFeatureProvider::SetFrustumTestRateMs(int rateMs) {
    // Stored before the write-back, so the new rate applies even when no state is bound. A
    // listener run set off by the write brings the same number back.
    m_frustumTestRate->rateMs.store(rateMs);
    WriteBack(m_frustumTestRate->bound,
              [rateMs](cfg::ConfigurationState& state) { state.SetInt(kFrustumTestRateKey, static_cast<int32_t>(rateMs)); });
}

}  // namespace qv
