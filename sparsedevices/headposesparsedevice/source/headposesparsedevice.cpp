// HeadposeSparseDevice: channels, update pass, device events and state.
#include <headposesparsedevice/headposesparsedevice.h>

#include <algorithm>
#include <cmath>

#include "channels.pb.h"
#include "headtracking.pb.h"
#include "sparsedeviceevents.pb.h"

#include <devicekind/kindchannels.h>
#include <devicekind/kindstate.h>
#include <headposesparsedevice/headposecommandhandler.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/mathutils.h>

namespace qv::sd {

namespace {

// Property names under which Init looks up the device's channels. The transform name serves twice,
// for the producer that sends the head pose and for the observer of corrected values.
constexpr const char* kStateChannelProperty = "HeadTrackingStateChannel";
constexpr const char* kTransformChannelProperty = "HeadTransformChannel";
// Confidence changes up to this size are not worth a state sample.
constexpr float kConfidenceEpsilon = 0.0001f;

}  // namespace

HeadposeSparseDevice::HeadposeSparseDevice() : SparseDevice(SparseDeviceType::Headpose) {
    // Installed at construction, so the handler is already in place when Init runs.
    SetCommandHandler(kDeviceKindCommandHandlerIndex, std::make_unique<HeadposeCommandHandler>());
}

HeadposeSparseDevice::~HeadposeSparseDevice() = default;

// The base class comes first, then the channels. A missing state channel or transform producer
// fails Init; a missing transform observer does not.
bool HeadposeSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    m_stateChannel =
        FindUntypedProducerChannel(*this, kStateChannelProperty, "Failed to find head tracking state channel");
    if (m_stateChannel == nullptr) {
        return false;
    }
    auto* producer = FindProducerChannel<ch::TransformChannelDataEvent>(
        *this, kTransformChannelProperty, "Failed to find head transform producer channel");
    if (producer == nullptr) {
        return false;
    }
    auto* observer = FindObserverChannel<ch::TransformChannelDataEvent>(
        *this, kTransformChannelProperty,
        "Failed to find head transform observer channel, will not use globally corrected head transform values");
    // The dispatcher is stored before the event handler is registered, so a reset event arriving
    // straight afterwards finds it.
    m_headTransform.store(MakeTransformDispatcher(*this, producer, observer));
    return RegisterDeviceEventHandler(*this, [this](AMessage* message) { return OnDeviceEvent(message); });
}

bool HeadposeSparseDevice::OnUpdate() {
    // Several requests since the last pass make one reset.
    const bool reset = m_resetRequested.exchange(false);
    if (reset) {
        // The callbacks run before the pose is read below, so a position they set is the one the
        // reset event carries.
        m_resetRequestedCallbacks.Run();
    }
    if (std::shared_ptr<TransformDispatcher> head = m_headTransform.load()) {
        // Copied ahead of Update, so the event holds the pose the callbacks left, whatever Update
        // does to the dispatcher.
        const glm::vec3 position = head->GetPosition();
        const glm::quat orientation = head->GetOrientation();
        head->Update();
        if (reset) {
            HeadposeResetEvent event;
            ProtoUtils::ConvertTo(position, event.mutable_position());
            ProtoUtils::ConvertTo(orientation, event.mutable_rotation());
            QueueSparseDeviceEvent(event);
        }
    }
    PublishStateIfDirty<ch::HeadTrackingStateDataEvent>(
        m_stateChannel, m_stateDirty, m_stateMutex, "sending head tracking state update",
        [this](ch::HeadTrackingStateDataEvent& event) {
            event.set_mode(static_cast<QVHeadTrackingMode>(m_mode));
            event.set_confidence(m_confidence);
            event.set_error(static_cast<QVHeadTrackingError>(m_error));
            event.set_map_events(m_mapEvents);
            // Map events are sent once: after AddMapEvents(5) one sample carries 5, and the next
            // one carries 0 unless new bits were added.
            m_mapEvents = 0;
        });
    return true;
}

bool HeadposeSparseDevice::OnDeviceEvent(AMessage* message) {
    hvx::DeviceEvent event;
    if (!DecodeDeviceEvent(*this, message, event)) {
        return false;
    }
    RouteDeviceEvent<HeadposeResetEvent>(*this, GetInfo().name, event, [this, &event](const HeadposeResetEvent& reset) {
        glm::vec3 position;
        glm::quat orientation;
        // Until this succeeds the two locals hold no usable pose, so a refusal has to leave before
        // the reset.
        if (!ReadResetPose(reset.position(), reset.rotation(), event, position, orientation)) {
            return;
        }
        ResetHeadTransform(position, orientation);
    });
    // An event that decodes counts as handled, even when its pose was refused above.
    return true;
}

bool HeadposeSparseDevice::ResetHeadTransform(const glm::vec3& position, const glm::quat& orientation) {
    // Checked here as well, so the rule also holds for a caller that does not come through
    // OnDeviceEvent.
    if (!IsFinite(position) || !IsFinite(orientation)) {
        LOG_WARNING("Refusing a head pose reset that is not finite");
        return false;
    }
    if (std::shared_ptr<TransformDispatcher> head = m_headTransform.load()) {
        head->ResetTransform(position, orientation);
        head->ClearLocalChanges();
    }
    // Run last, so a callback that reads the head transform sees the new pose. It also runs when
    // there is no dispatcher to move.
    m_resetApplied.Run();
    return true;
}

bool HeadposeSparseDevice::SetConfidence(float confidence) {
    // Infinity clamps to 1.0, while a NaN passes through std::clamp unchanged and is stopped by
    // the comparison below. That comparison is against the stored value, so a run of tiny steps is
    // stored once the total distance exceeds 0.0001.
    const float clamped = std::clamp(confidence, 0.0f, 1.0f);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // A NaN fails the comparison and changes nothing.
    if (std::fabs(m_confidence - clamped) > kConfidenceEpsilon) {
        m_confidence = clamped;
        m_stateDirty.store(true);
    }
    return true;
}

bool HeadposeSparseDevice::SetError(int error) {
    // Checked before the lock is taken. A refused number leaves both the stored error and the
    // dirty flag alone.
    if (!QVHeadTrackingError_IsValid(error)) {
        LOG_WARNING("Refusing head tracking error %d, not a QVHeadTrackingError", error);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    StoreIfChanged(m_error, static_cast<int32_t>(error), m_stateDirty);
    return true;
}

bool HeadposeSparseDevice::SetMode(int mode) {
    if (!QVHeadTrackingMode_IsValid(mode)) {
        LOG_WARNING("Refusing head tracking mode %d, not a QVHeadTrackingMode", mode);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Setting the mode already stored leaves the dirty flag alone, so it causes no sample.
    StoreIfChanged(m_mode, static_cast<int32_t>(mode), m_stateDirty);
    return true;
}

bool HeadposeSparseDevice::AddMapEvents(uint64_t bits) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Bits gather until OnUpdate sends them: 4 pending and 5 added gives 5, and adding 5 again
    // changes nothing.
    StoreIfChanged(m_mapEvents, m_mapEvents | bits, m_stateDirty);
    return true;
}

float HeadposeSparseDevice::GetConfidence() const {
    // Setters may run on other threads during the read, so the getters take the same mutex.
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_confidence;
}

int HeadposeSparseDevice::GetError() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_error;
}

int HeadposeSparseDevice::GetMode() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_mode;
}

}  // namespace qv::sd
