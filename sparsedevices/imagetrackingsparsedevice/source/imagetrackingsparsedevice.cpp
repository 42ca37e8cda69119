// ImageTrackingSparseDevice: targets by handle, their poses and result
// samples.
#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>

#include <utility>

#include <channels/protomessagedatatemplate.h>
#include <devicekind/kinddeviceevents.h>
#include <imagetrackingsparsedevice/imagetrackingcommandhandler.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

namespace qv::sd {

namespace {

// Keeps the image targets in a map by handle, each with its own transform dispatcher, result state
// and dirty flag. Init finds the channels named in the manifest, and AddTarget passes them on to
// the new target's dispatcher, so Init has to come before targets that are to use them. Setters
// only change the record or the dispatcher; OnUpdate then updates each dispatcher and publishes
// one result sample for each target marked dirty. m_mutex guards the map, and the public target
// methods take it themselves, so they must not be called with it held.
constexpr const char* kFeatureChannelProperty = "ImageTrackingFeatureChannel";
// Used twice in Init: for the required producer and for the optional observer of the same channel.
constexpr const char* kTransformChannelProperty = "ImageTargetTransformChannel";
constexpr const char* kResultChannelProperty = "ImageTargetResultChannel";

// For the trace log only: any state other than kStatusTracked reads as "Not Tracked".
const char* StatusText(int32_t state) {
    return state == ImageTrackingSparseDevice::kStatusTracked ? "Tracked" : "Not Tracked";
}

}  // namespace

ImageTrackingSparseDevice::ImageTrackingSparseDevice(std::unique_ptr<ImageTrackingCommandHandler> handler)
    : SparseDevice(SparseDeviceType::ImageTracking) {
    SetKindCommandHandler(std::move(handler));
}

ImageTrackingSparseDevice::~ImageTrackingSparseDevice() {
    // ReleaseChannels takes m_mutex itself, so it runs before the lock below; the other order
    // would lock the mutex twice on one thread.
    ReleaseChannels();
    std::lock_guard lock(m_mutex);
    m_targets.clear();
}

::QVCoordinateFrameUID ImageTrackingSparseDevice::TargetFrameUID(uint64_t handle) {
    ::QVCoordinateFrameUID uid;
    // The UID is computed from the handle alone, so no lookup is needed and different handles give
    // different UIDs. Handle 3 gives the words 4 and 3.
    uid.data[0] = kCoordinateFrameKind;
    uid.data[1] = handle;
    return uid;
}

bool ImageTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& data,
                                     SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    // The feature channel is required: without it Init fails before the target channels are looked
    // up.
    m_featureProducer = FindProducerChannel<ch::FeatureChannelDataEvent>(
        *this, kFeatureChannelProperty, "Failed to find Image Tracking Feature channel property %s");
    if (m_featureProducer == nullptr) {
        return false;
    }
    // The cast gives null for a channel that is not an indexed transform producer, so the check
    // below catches a wrong channel type as well as a missing channel.
    m_transformProducer = dynamic_cast<TransformDispatcher::IndexedTransformProducer*>(
        GetProducerChannelFromProperty(kTransformChannelProperty));
    m_resultProducer = GetProducerChannelFromProperty(kResultChannelProperty);
    if (m_transformProducer == nullptr || m_resultProducer == nullptr) {
        LOG_ERROR("Failed to find producer channels for image targets!");
        return false;
    }
    // The observer is optional. Without it Init still succeeds, and OnUpdate passes an empty list
    // to the dispatchers.
    m_transformObserver = FindObserverChannel<ch::IndexedTransformChannelDataEvent>(
        *this, kTransformChannelProperty,
        "Failed to find observer channel for image targets, will not use globally corrected transform values");
    return true;
}

// Clearing under m_mutex waits for a running OnUpdate to end; a later pass then finds null and
// skips the channels. The pointers are not owned here, so nothing is deleted.
void ImageTrackingSparseDevice::ReleaseChannels() {
    std::lock_guard lock(m_mutex);
    m_resultProducer = nullptr;
    m_transformProducer = nullptr;
    m_transformObserver = nullptr;
}

void ImageTrackingSparseDevice::Uninit() {
    // Comes before the base's Uninit, so that no pass can reach a channel through these pointers
    // once the base has shut down.
    ReleaseChannels();
    SparseDevice::Uninit();
}

void ImageTrackingSparseDevice::OnDeviceUnregistered(const std::string& deviceName) {
    NotifyShimUnregistered(*this, deviceName);
}

bool ImageTrackingSparseDevice::OnUpdate() {
    std::lock_guard lock(m_mutex);
    // Filled once per pass, outside the loop, so that every target's dispatcher gets the same
    // observed transforms.
    TransformDispatcher::DataList observed;
    if (m_transformObserver != nullptr) {
        m_transformObserver->TakeAllData(observed);
    }
    for (auto& [handle, target] : m_targets) {
        // Runs before the dirty check, so a target's pose is updated even when its result has not
        // changed or there is no result channel.
        target.dispatcher->Update(observed);
        // Without a producer the dirty flag stays set, so the change is still waiting to be
        // published.
        if (m_resultProducer == nullptr || !target.dirty) {
            continue;
        }
        auto sample = std::make_shared<ProtoMessageDataTemplate<ch::ImageTargetResultDataEvent>>();
        sample->event.mutable_result()->set_status(static_cast<QVImageTrackerTargetStatus>(target.state));
        ProtoUtils::ConvertTo(target.cfuid, sample->event.mutable_cfuid());
        m_resultProducer->PublishData(std::move(sample));
        // One flag covers all changes since the last sample. States 1 and then 0 set between two
        // passes give a single sample with state 0.
        target.dirty = false;
        LOG_TRACE("Image tracker result status [%s]", StatusText(target.state));
    }
    return true;
}

// The caller must hold m_mutex and keep it while using the returned pointer, which points into the
// map and is invalid once the target is erased. An unknown handle is logged with the operation's
// name and gives null.
ImageTrackingSparseDevice::TargetInfo* ImageTrackingSparseDevice::FindTarget(uint64_t handle, const char* operation) {
    auto found = m_targets.find(handle);
    if (found == m_targets.end()) {
        LOG_ERROR("Target handle: [%llu] invalid! (%s)", static_cast<unsigned long long>(handle), operation);
        return nullptr;
    }
    return &found->second;
}

bool ImageTrackingSparseDevice::AddTarget(uint64_t handle, const ::QVCoordinateFrameUID& transformUid) {
    std::lock_guard lock(m_mutex);
    // Looks in the map directly, because FindTarget would log an error for an absent handle, which
    // is the normal case here.
    if (m_targets.contains(handle)) {
        LOG_ERROR("Target handle: [%llu] exists!", static_cast<unsigned long long>(handle));
        return false;
    }
    TargetInfo target;
    // The two UIDs have different uses: cfuid comes from the handle and identifies the target in
    // result samples, while transformUid is the caller's choice and goes to the dispatcher.
    target.cfuid = TargetFrameUID(handle);
    target.transformUid = transformUid;
    target.dispatcher = std::make_shared<TransformDispatcher>();
    target.dispatcher->Init(GetInfo().name, GetDeviceId(), transformUid, m_transformProducer, m_transformObserver);
    m_targets.emplace(handle, std::move(target));
    return true;
}

bool ImageTrackingSparseDevice::RemoveTarget(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    if (FindTarget(handle, "ImageTrackingSparseDevice::RemoveTarget") == nullptr) {
        return false;
    }
    // Drops only the map's reference to the dispatcher; a caller that got it from
    // GetTargetTransformDispatcher can go on using it. No result sample announces the removal.
    m_targets.erase(handle);
    return true;
}

bool ImageTrackingSparseDevice::HasTarget(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    return m_targets.contains(handle);
}

bool ImageTrackingSparseDevice::GetTargetPosition(uint64_t handle, glm::vec3* position) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::GetTargetPosition");
    // A null output pointer is refused like an unknown handle, but without a log line. On false
    // the output is left as it was.
    if (target == nullptr || position == nullptr) {
        return false;
    }
    *position = target->dispatcher->GetPosition();
    return true;
}

bool ImageTrackingSparseDevice::GetTargetOrientationQuat(uint64_t handle, glm::quat* orientation) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::GetTargetOrientationQuat");
    if (target == nullptr || orientation == nullptr) {
        return false;
    }
    *orientation = target->dispatcher->GetOrientation();
    return true;
}

// Returns the dispatcher's own answer. The dirty flag stays untouched, since result samples carry
// no pose.
bool ImageTrackingSparseDevice::SetTargetPosition(uint64_t handle, const glm::vec3& position) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::SetTargetPosition");
    return target != nullptr && target->dispatcher->SetPosition(position);
}

bool ImageTrackingSparseDevice::SetTargetOrientationQuat(uint64_t handle, const glm::quat& orientation) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::SetTargetOrientationQuat");
    return target != nullptr && target->dispatcher->SetOrientation(orientation);
}

bool ImageTrackingSparseDevice::GetTargetState(uint64_t handle, int* state) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::GetTargetState");
    if (target == nullptr || state == nullptr) {
        return false;
    }
    *state = target->state;
    return true;
}

bool ImageTrackingSparseDevice::SetTargetState(uint64_t handle, int state) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::SetTargetState");
    if (target == nullptr) {
        return false;
    }
    // An equal state is accepted but does not set the flag, so repeating a status gives no further
    // sample. The value is stored without a range check.
    if (target->state != state) {
        target->state = state;
        target->dirty = true;
    }
    return true;
}

bool ImageTrackingSparseDevice::SetTargetSettings(uint64_t handle, const ImageTargetSettings& settings) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::SetTargetSettings");
    if (target == nullptr) {
        return false;
    }
    target->settings = settings;
    return true;
}

// The shared pointer is copied under the lock, so the caller may use the dispatcher after the lock
// is released and even after the target is removed. Null for an unknown handle.
std::shared_ptr<TransformDispatcher> ImageTrackingSparseDevice::GetTargetTransformDispatcher(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::GetTargetTransformDispatcher");
    return target != nullptr ? target->dispatcher : nullptr;
}

// Gives the UID passed to AddTarget, which need not equal TargetFrameUID of the same handle.
bool ImageTrackingSparseDevice::GetTargetTransformUID(uint64_t handle, ::QVCoordinateFrameUID* uid) {
    std::lock_guard lock(m_mutex);
    TargetInfo* target = FindTarget(handle, "ImageTrackingSparseDevice::GetTargetTransformUID");
    if (target == nullptr || uid == nullptr) {
        return false;
    }
    *uid = target->transformUid;
    return true;
}

// Returns a copy, so the caller can loop over it without the lock; a handle in it may already be
// gone when it is used.
std::vector<uint64_t> ImageTrackingSparseDevice::GetTargetHandles() {
    std::lock_guard lock(m_mutex);
    std::vector<uint64_t> handles;
    handles.reserve(m_targets.size());
    for (const auto& entry : m_targets) {
        handles.push_back(entry.first);
    }
    return handles;
}

void ImageTrackingSparseDevice::SetTrackerHandle(int64_t handle) {
    m_trackerHandle.store(handle);
    std::lock_guard lock(m_mutex);
    // Every call drops all targets, even when the handle is the same as before, so targets must be
    // added after the tracker handle is set.
    m_targets.clear();
}

}  // namespace qv::sd
