// EyeTrackingSparseDevice: the simulated eye tracker: the scalar eye state
// (confidences, blinks, error, calibration status) and the poses of the
// fixation point and of the two eye centres.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include <channels/transformdispatcher.h>
#include <sparsedevice/sparsedevice.h>

namespace qv {
class ChannelProducer;
}

namespace qv::sd {

// The scalar eye state as published in qv.sd.QVEyeTrackingState.
struct EyeTrackingState {
    float fixationConfidence = 1.0f;
    float leftCenterConfidence = 1.0f;
    float rightCenterConfidence = 1.0f;
    // True while that eye is closed.
    bool leftBlink = false;
    bool rightBlink = false;
    // A qv.sd.QVEyeTrackingError value (0, 1).
    int32_t error = 0;
    // A qv.sd.QVEyeTrackingCalibrationStatus value (0 to 2).
    int32_t calibrationStatus = 0;
};

// Type 4, manifest type "EyeTracking". Channels, named by settings:
// "EyeFixationTransformChannel" (producer, and observer when the manifest
// has one), "EyeLeftCenterTransformChannel" and
// "EyeRightCenterTransformChannel" (producers), all "Transform", and
// "EyeTrackingStateChannel" (producer, "Eye Tracking State").
//
// Threads: Init, the commands and OnUpdate run on the device thread. The
// setters and getters may be called from any thread (the eye-fixation gizmo
// on the main thread, session loading on loader threads); m_stateMutex
// guards m_state and the building of a state sample. The dispatchers are
// made by Init and guard themselves; their getters may be called from any
// thread.
class EyeTrackingSparseDevice : public SparseDevice {
public:
    // Makes and owns its EyeTrackingCommandHandler.
    EyeTrackingSparseDevice();
    ~EyeTrackingSparseDevice() override;

    // Finds the channels and makes the three dispatchers; false, logged,
    // when a producer channel is missing or of another type.
    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    // Publishes the state when it changed, then the three poses. True.
    bool OnUpdate() override;

    // Confidences are clamped to 0..1; a NaN is refused (false). A value
    // that differs from the stored one as given marks the state changed, so
    // 1.5 while 1.0 is stored publishes 1.0 again.
    bool SetFixationConfidence(float confidence);
    bool SetLeftCenterConfidence(float confidence);
    bool SetRightCenterConfidence(float confidence);
    bool SetLeftBlink(bool blink);
    bool SetRightBlink(bool blink);
    // Always marks the state changed, even for the stored value. A value
    // outside its enumeration is refused (false, logged): it could not be
    // published.
    bool SetError(int error);
    bool SetCalibrationStatus(int status);
    // Replaces the whole state as given (confidences unclamped); an error or
    // calibration status outside its enumeration keeps the stored one
    // (logged). True.
    bool SetEyeTrackingState(const EyeTrackingState& state);

    float GetFixationConfidence() const;
    float GetLeftCenterConfidence() const;
    float GetRightCenterConfidence() const;
    bool GetLeftBlink() const;
    bool GetRightBlink() const;
    int GetError() const;
    int GetCalibrationStatus() const;
    EyeTrackingState GetEyeTrackingState() const;

    // Empty before Init; callers test them. Any thread.
    std::shared_ptr<TransformDispatcher> GetFixationTransformDispatcher() const { return m_fixation.load(); }
    std::shared_ptr<TransformDispatcher> GetLeftCenterTransformDispatcher() const { return m_leftCenter.load(); }
    std::shared_ptr<TransformDispatcher> GetRightCenterTransformDispatcher() const { return m_rightCenter.load(); }

private:
    bool SetConfidence(float EyeTrackingState::*field, float confidence);
    bool SetBlink(bool EyeTrackingState::*field, bool blink);

    std::atomic<std::shared_ptr<TransformDispatcher>> m_fixation;
    std::atomic<std::shared_ptr<TransformDispatcher>> m_leftCenter;
    std::atomic<std::shared_ptr<TransformDispatcher>> m_rightCenter;
    ChannelProducer* m_stateChannel = nullptr;  // device thread; owned by SparseDevice
    std::atomic<bool> m_stateDirty{false};
    mutable std::mutex m_stateMutex;
    EyeTrackingState m_state;  // guarded by m_stateMutex
};

}  // namespace qv::sd
