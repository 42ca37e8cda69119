// EyeTrackingSparseDevice: channels, update pass and the eye state.
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>

#include <algorithm>
#include <cmath>

#include "channels.pb.h"
#include "eyetracking.pb.h"

#include <devicekind/kindchannels.h>
#include <devicekind/kindstate.h>
#include <eyetrackingsparsedevice/eyetrackingcommandhandler.h>
#include <logging/logger.h>

namespace qv::sd {

namespace {

// Keeps one eye state behind a mutex and sends it out from the update pass, next to three pose
// dispatchers for the fixation point and the two eye centres. Setters change m_state under
// m_stateMutex and raise m_stateDirty; OnUpdate then publishes the state as a single event, so
// several changes between two passes share one sample. Init has to find the channels and store the
// dispatchers before there is anything to publish through. Error and calibration status are held
// as plain integers and are checked against their protobuf enumerations before they are stored.
constexpr const char* kFixationChannelProperty = "EyeFixationTransformChannel";
constexpr const char* kLeftCenterChannelProperty = "EyeLeftCenterTransformChannel";
constexpr const char* kRightCenterChannelProperty = "EyeRightCenterTransformChannel";
constexpr const char* kStateChannelProperty = "EyeTrackingStateChannel";

using TransformEvent = ch::TransformChannelDataEvent;

// Whether value may be published in the field of that enumeration; logs
// what is refused.
bool IsValidError(int error) {
    if (!QVEyeTrackingError_IsValid(error)) {
        LOG_WARNING("Refusing eye tracking error %d, not a QVEyeTrackingError", error);
        return false;
    }
    return true;
}

// Runs before the integer is cast to the enumeration in OnUpdate; for example -1 is refused and
// leaves the stored status as it was.
bool IsValidCalibrationStatus(int status) {
    if (!QVEyeTrackingCalibrationStatus_IsValid(status)) {
        LOG_WARNING("Refusing eye calibration status %d, not a QVEyeTrackingCalibrationStatus", status);
        return false;
    }
    return true;
}

}  // namespace

EyeTrackingSparseDevice::EyeTrackingSparseDevice() : SparseDevice(SparseDeviceType::EyeTracking) {
    SetCommandHandler(kDeviceKindCommandHandlerIndex, std::make_unique<EyeTrackingCommandHandler>());
}

EyeTrackingSparseDevice::~EyeTrackingSparseDevice() = default;

// The base Init runs first, because the channel lookups below work on this device. The three
// transform producers and the state producer are required, and the first one missing ends the
// start-up with false; dispatchers stored up to that point stay in their members.
bool EyeTrackingSparseDevice::Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }
    auto* fixation = FindProducerChannel<TransformEvent>(*this, kFixationChannelProperty,
                                                         "Failed to find Eye Fixation Transform channel property %s");
    if (fixation == nullptr) {
        return false;
    }
    // The observer is optional: a null result is passed on to the dispatcher instead of failing
    // Init.
    auto* fixationObserver = FindObserverChannel<TransformEvent>(
        *this, kFixationChannelProperty, "Did not find an observer channel for the Eye Fixation Transform");
    m_fixation.store(MakeTransformDispatcher(*this, fixation, fixationObserver));

    auto* left = FindProducerChannel<TransformEvent>(*this, kLeftCenterChannelProperty,
                                                     "Failed to find Eye Left Center Transform channel property %s");
    if (left == nullptr) {
        return false;
    }
    // The eye centres are given no observer at all, unlike the fixation point.
    m_leftCenter.store(MakeTransformDispatcher(*this, left, nullptr));

    auto* right = FindProducerChannel<TransformEvent>(*this, kRightCenterChannelProperty,
                                                      "Failed to find Eye Right Center Transform channel property %s");
    if (right == nullptr) {
        return false;
    }
    m_rightCenter.store(MakeTransformDispatcher(*this, right, nullptr));

    // Looked up last, so a missing state channel is reported only after all three transform
    // channels were found.
    m_stateChannel =
        FindUntypedProducerChannel(*this, kStateChannelProperty, "Failed to find eye tracking state channel property %s");
    return m_stateChannel != nullptr;
}

bool EyeTrackingSparseDevice::OnUpdate() {
    PublishStateIfDirty<ch::EyeTrackingStateDataEvent>(
        m_stateChannel, m_stateDirty, m_stateMutex, "sending eye tracking state update",
        [this](ch::EyeTrackingStateDataEvent& event) {
            // Every field is written on each publication, so a receiver gets a complete state and
            // never has to merge it with an earlier sample.
            QVEyeTrackingState* state = event.mutable_state();
            state->set_fixation_confidence(m_state.fixationConfidence);
            state->set_left_center_confidence(m_state.leftCenterConfidence);
            state->set_right_center_confidence(m_state.rightCenterConfidence);
            state->set_left_blink(m_state.leftBlink);
            state->set_right_blink(m_state.rightBlink);
            // The cast relies on the setters: they let no integer into m_state that the
            // enumeration does not declare.
            state->set_error(static_cast<QVEyeTrackingError>(m_state.error));
            state->set_calibration_status(static_cast<QVEyeTrackingCalibrationStatus>(m_state.calibrationStatus));
        });
    for (const auto* dispatcher : {&m_fixation, &m_leftCenter, &m_rightCenter}) {
        // load hands out a shared_ptr of its own, which keeps the dispatcher alive during Update
        // even if the member is replaced meanwhile. A dispatcher that Init has not stored yet is
        // null and is skipped.
        if (std::shared_ptr<TransformDispatcher> pose = dispatcher->load()) {
            pose->Update();
        }
    }
    return true;
}

// Shared by the three confidence setters, which choose the field through a pointer to member. True
// means the value was accepted, even when nothing changed; only NaN gives false.
bool EyeTrackingSparseDevice::SetConfidence(float EyeTrackingState::*field, float confidence) {
    // NaN has to be stopped here: it compares unequal to everything, so each call would count as a
    // change, and std::clamp would return it unchanged.
    if (std::isnan(confidence)) {
        LOG_WARNING("Refusing an eye tracking confidence that is not a number");
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Compared as given: an out-of-range value stores the bound again and
    // still counts as a change.
    if (m_state.*field != confidence) {
        m_state.*field = std::clamp(confidence, 0.0f, 1.0f);
        m_stateDirty.store(true);
    }
    return true;
}

// Both blink setters come through here; the comparison and the dirty flag are left to
// StoreIfChanged, which therefore has to run under the lock.
bool EyeTrackingSparseDevice::SetBlink(bool EyeTrackingState::*field, bool blink) {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    StoreIfChanged(m_state.*field, blink, m_stateDirty);
    return true;
}

bool EyeTrackingSparseDevice::SetFixationConfidence(float confidence) {
    return SetConfidence(&EyeTrackingState::fixationConfidence, confidence);
}

bool EyeTrackingSparseDevice::SetLeftCenterConfidence(float confidence) {
    return SetConfidence(&EyeTrackingState::leftCenterConfidence, confidence);
}

bool EyeTrackingSparseDevice::SetRightCenterConfidence(float confidence) {
    return SetConfidence(&EyeTrackingState::rightCenterConfidence, confidence);
}

bool EyeTrackingSparseDevice::SetLeftBlink(bool blink) {
    return SetBlink(&EyeTrackingState::leftBlink, blink);
}

bool EyeTrackingSparseDevice::SetRightBlink(bool blink) {
    return SetBlink(&EyeTrackingState::rightBlink, blink);
}

bool EyeTrackingSparseDevice::SetError(int error) {
    if (!IsValidError(error)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_state.error = error;
    // Set without comparing, so repeating the current error publishes another sample, unlike
    // repeating a stored confidence. SetCalibrationStatus behaves the same way.
    m_stateDirty.store(true);
    return true;
}

bool EyeTrackingSparseDevice::SetCalibrationStatus(int status) {
    if (!IsValidCalibrationStatus(status)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_stateMutex);
    m_state.calibrationStatus = status;
    m_stateDirty.store(true);
    return true;
}

// Replaces the whole state in one step under the lock. An error or calibration status outside its
// enumeration does not reject the rest: that field keeps its stored value and the call still
// returns true. With error 9 and status 2 over a stored error 0, the result holds error 0 and
// status 2.
bool EyeTrackingSparseDevice::SetEyeTrackingState(const EyeTrackingState& state) {
    const bool errorValid = IsValidError(state.error);
    const bool statusValid = IsValidCalibrationStatus(state.calibrationStatus);
    std::lock_guard<std::mutex> lock(m_stateMutex);
    // Copied before the overwrite, since the refused fields are restored from it.
    const EyeTrackingState stored = m_state;
    m_state = state;
    if (!errorValid) {
        m_state.error = stored.error;
    }
    if (!statusValid) {
        m_state.calibrationStatus = stored.calibrationStatus;
    }
    m_stateDirty.store(true);
    return true;
}

// Like the other single-value getters, this copies the whole state under its own lock. Two getters
// in a row may therefore straddle a change; values that must belong together should come from one
// GetEyeTrackingState call.
float EyeTrackingSparseDevice::GetFixationConfidence() const {
    return GetEyeTrackingState().fixationConfidence;
}

float EyeTrackingSparseDevice::GetLeftCenterConfidence() const {
    return GetEyeTrackingState().leftCenterConfidence;
}

float EyeTrackingSparseDevice::GetRightCenterConfidence() const {
    return GetEyeTrackingState().rightCenterConfidence;
}

bool EyeTrackingSparseDevice::GetLeftBlink() const {
    return GetEyeTrackingState().leftBlink;
}

bool EyeTrackingSparseDevice::GetRightBlink() const {
    return GetEyeTrackingState().rightBlink;
}

int EyeTrackingSparseDevice::GetError() const {
    return GetEyeTrackingState().error;
}

int EyeTrackingSparseDevice::GetCalibrationStatus() const {
    return GetEyeTrackingState().calibrationStatus;
}

// Returns a copy, so the caller holds no lock afterwards. It must not be called with m_stateMutex
// held, because std::mutex is not recursive.
EyeTrackingState EyeTrackingSparseDevice::GetEyeTrackingState() const {
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_state;
}

}  // namespace qv::sd
