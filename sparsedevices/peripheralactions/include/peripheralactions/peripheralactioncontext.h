// What the peripheral actions reach: the movement settings, the four body
// devices and the values the actions keep between calls.
#pragma once

#include <atomic>

#include <glm/vec3.hpp>

namespace qv::cfg {
class ConfigurationState;
}

namespace qv::sd {

class EyeTrackingSparseDevice;
class HandTrackingSparseDevice;
class HeadposeSparseDevice;
class InputSparseDevice;

// Owned by whoever drives the actions.
struct PeripheralMovementSettings {
    // Move the head along world axes instead of its own.
    bool absoluteHeadposeMovement = false;
    // Move the controllers along world axes instead of their own.
    bool absoluteInputControllerMovement = false;
    // Where the actions read their settings ("HeadposeAcceleration",
    // "TouchPressure<n>"); may be null, the defaults then apply. Not owned.
    cfg::ConfigurationState* configuration = nullptr;

    cfg::ConfigurationState* GetConfigurationState() const { return configuration; }
};

// Kept by its owner between calls. The device pointers are not owned and may
// be null: an action whose device is missing does nothing. Only the two
// request flags are atomic (the owner may take them on another thread);
// everything else belongs to the one thread that drives the actions.
class PeripheralActionContext {
public:
    explicit PeripheralActionContext(PeripheralMovementSettings& settings) : m_movementSettings(&settings) {}

    PeripheralMovementSettings& GetMovementSettings() const { return *m_movementSettings; }

    HandTrackingSparseDevice* GetHandTrackingDevice() const { return m_handTrackingDevice; }
    HeadposeSparseDevice* GetHeadposeDevice() const { return m_headposeDevice; }
    InputSparseDevice* GetInputDevice() const { return m_inputDevice; }
    EyeTrackingSparseDevice* GetEyeTrackingDevice() const { return m_eyeTrackingDevice; }
    void SetHandTrackingDevice(HandTrackingSparseDevice* device) { m_handTrackingDevice = device; }
    void SetHeadposeDevice(HeadposeSparseDevice* device) { m_headposeDevice = device; }
    void SetInputDevice(InputSparseDevice* device) { m_inputDevice = device; }
    void SetEyeTrackingDevice(EyeTrackingSparseDevice* device) { m_eyeTrackingDevice = device; }

    // The head's button-driven velocity per step, kept by the button move
    // actions of the head; what the owner does with it is its own affair.
    const glm::vec3& GetHeadposeVelocity() const { return m_headposeVelocity; }
    void SetHeadposeVelocity(const glm::vec3& velocity) { m_headposeVelocity = velocity; }

    // Raised by the toggle actions; the owner takes them with the Take forms
    // and switches the matching movement setting. Each returns the flag's
    // previous value.
    bool RequestToggleAbsoluteHeadposeMovement() { return m_toggleAbsoluteHeadposeMovementRequested.exchange(true); }
    bool RequestToggleAbsoluteInputControllerMovement() {
        return m_toggleAbsoluteInputControllerMovementRequested.exchange(true);
    }
    bool TakeToggleAbsoluteHeadposeMovementRequest() { return m_toggleAbsoluteHeadposeMovementRequested.exchange(false); }
    bool TakeToggleAbsoluteInputControllerMovementRequest() {
        return m_toggleAbsoluteInputControllerMovementRequested.exchange(false);
    }

    // Whether a pressure action holds the touch pressed; a controller or
    // touch outside 0..1 reads false and is not written.
    bool GetTouchPressureHeld(int controller, int touch) const;
    void SetTouchPressureHeld(int controller, int touch, bool held);

private:
    static bool InRange(int controller, int touch) { return controller >= 0 && controller < 2 && touch >= 0 && touch < 2; }

    PeripheralMovementSettings* m_movementSettings;  // never null
    bool m_touchPressureHeld[2][2] = {{false, false}, {false, false}};
    HandTrackingSparseDevice* m_handTrackingDevice = nullptr;
    HeadposeSparseDevice* m_headposeDevice = nullptr;
    InputSparseDevice* m_inputDevice = nullptr;
    EyeTrackingSparseDevice* m_eyeTrackingDevice = nullptr;
    std::atomic<bool> m_toggleAbsoluteHeadposeMovementRequested{false};
    std::atomic<bool> m_toggleAbsoluteInputControllerMovementRequested{false};
    glm::vec3 m_headposeVelocity{0.0f, 0.0f, 0.0f};
};

}  // namespace qv::sd
