// HeadposeSparseDevice: the simulated head tracking: the head transform and
// the head-tracking state (mode, error, confidence, map events), with resets
// kept in step across devices through device events.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <channels/transformdispatcher.h>
#include <devicekind/kinddeviceevents.h>
#include <sparsedevice/sparsedevice.h>

namespace qv {
class AMessage;
class ChannelProducer;
}  // namespace qv

namespace qv::sd {

// Type 8, manifest type "Headpose". Its channels are named by the settings
// "HeadTrackingStateChannel" (producer, "Head Tracking State") and
// "HeadTransformChannel" (producer, and observer when the manifest has one).
//
// Threads: Init, the commands, OnDeviceEvent and OnUpdate run on the device
// thread. The setters, getters, RequestHeadposeReset, the callback lists and
// GetHeadTransformDispatcher may be used from any thread (gizmos and the
// per-frame camera follow on the main thread, session loading on loader
// threads). m_stateMutex guards mode, error, confidence and map events and
// the building of a state sample; the dispatcher guards itself; the
// callback lists guard themselves and are run without any lock held.
class HeadposeSparseDevice : public SparseDevice {
public:
    // Makes and owns its HeadposeCommandHandler.
    HeadposeSparseDevice();
    ~HeadposeSparseDevice() override;

    // Finds the channels, makes the head dispatcher and listens to device
    // events; false, logged, when a producer channel is missing.
    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    // Runs the reset-requested callbacks and sends the reset event when a
    // reset was requested, publishes the head transform, and the state when
    // it changed. Always true.
    bool OnUpdate() override;
    // A relayed qv.hvx.DeviceEvent: a head-pose reset of another device
    // resets this head; false only when the event does not decode.
    bool OnDeviceEvent(AMessage* message);

    // Empty before Init. Any thread; callers test it.
    std::shared_ptr<TransformDispatcher> GetHeadTransformDispatcher() const { return m_headTransform.load(); }

    // Clamped to 0..1; a change of 0.0001 or less, or a NaN, changes nothing.
    // True.
    bool SetConfidence(float confidence);
    // Values of qv.sd.QVHeadTrackingError / QVHeadTrackingMode; one outside
    // the enumeration is refused (false, logged): it could not be published.
    bool SetError(int error);
    bool SetMode(int mode);
    // ORs bits into the map events of the next state sample. True.
    bool AddMapEvents(uint64_t bits);
    float GetConfidence() const;
    int GetError() const;
    int GetMode() const;

    // The next update pass runs the reset-requested callbacks and sends one
    // qv.sd.HeadposeResetEvent with the resulting pose, however many
    // requests came in meanwhile.
    void RequestHeadposeReset() { m_resetRequested.store(true); }
    // Makes the pose the dispatcher's base, dropping unpublished changes, and
    // runs the reset-applied callbacks; a pose that is not finite is refused
    // (false, logged).
    bool ResetHeadTransform(const glm::vec3& position, const glm::quat& orientation);

    // Run after a reset from another device was applied (device thread).
    void AddResetAppliedCallback(std::function<void()> callback) { m_resetApplied.Add(std::move(callback)); }
    // Run at the first update pass after a reset was requested, before the
    // pose is read (device thread).
    void AddResetRequestedCallback(std::function<void()> callback) { m_resetRequestedCallbacks.Add(std::move(callback)); }

private:
    CallbackList<> m_resetApplied;
    CallbackList<> m_resetRequestedCallbacks;
    std::atomic<std::shared_ptr<TransformDispatcher>> m_headTransform;
    ChannelProducer* m_stateChannel = nullptr;  // device thread; owned by SparseDevice
    std::atomic<bool> m_resetRequested{false};
    std::atomic<bool> m_stateDirty{false};

    mutable std::mutex m_stateMutex;
    int32_t m_mode = 0;
    int32_t m_error = 0;
    float m_confidence = 1.0f;
    uint64_t m_mapEvents = 0;
};

}  // namespace qv::sd
