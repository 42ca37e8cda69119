// SceneViewCamera: the camera through which the user looks at the room.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/cameramovementinput.h>

namespace qv {

// Two navigation modes: free flight (1) and a top-down view (0). Held keys
// move it with accelerating velocity; the mouse turns, pans, zooms and
// orbits it around its pivot point. Speeds, sensitivities, the start pose and
// the clear colour come from the scene's configuration settings, which it
// follows while it lives (the start pose only on the next Reset).
//
// Threads: movement, mouse gestures, mode switches and resets belong to the
// main thread; a request from another thread should reach it through the
// viewport renderer's command queue. Setting listeners run on the thread that
// changes the setting. The camera's own fields are guarded by its mutex,
// which is never held while it calls the base camera's setters, the
// configuration state or the event sender; the mode is atomic.
class SceneViewCamera : public Camera {
public:
    SceneViewCamera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees,
                    float nearPlane, float farPlane);
    ~SceneViewCamera() override;

    // Registers the listeners of its thirteen settings (each runs once at
    // once), then InitVelocities. Nothing without a configuration state or
    // for a camera not held by a shared_ptr. The listeners hold the camera
    // weakly.
    void RegisterSettings();
    // Reads the initial and maximum velocity together, corrects them (0 <=
    // initial <= max) and writes back what it corrected.
    void InitVelocities();
    // Puts the camera at its configured pose for the current mode.
    void Reset();

    // 0 top-down, 1 free flight; any other value is refused with an error.
    // A change sends SceneViewCameraModeChangedEvent.
    void SetSceneViewCameraMode(int mode);
    void ToggleSceneViewCameraMode();
    int GetSceneViewCameraMode() const { return m_mode.load(); }

    // One keyboard step of elapsedMs; true when the camera moved.
    bool ProcessCameraMovement(const CameraMovementInput& input, int64_t elapsedMs);
    // One mouse step for a cursor movement of (dx, dy) window pixels, x to
    // the right and y downwards; true when the camera changed.
    bool ProcessMouseMovement(const CameraMovementInput& input, double dx, double dy);

    float GetMovementAcceleration() const;
    float GetAccelerateMultiplier() const;
    float GetMovementInitialVelocity() const;
    float GetMovementMaxVelocity() const;
    float GetRotationSensitivity() const;
    float GetPanningSensitivityX() const;
    float GetPanningSensitivityY() const;
    float GetDragZoomSensitivity() const;
    float GetScrollSensitivity() const;
    float GetScrollDamping() const;
    glm::vec3 GetSceneViewCameraPosition() const;
    glm::quat GetSceneViewCameraRotation() const;
    glm::vec3 GetSceneViewClearColor() const;
    bool IsPivotPointEnabled() const;
    // Units per second.
    float GetVelocity() const;
    float GetZoomVelocity() const;
    float GetTopDownHeight() const;

    // Each stores the value and writes its setting (whose listener then runs).
    void SetMovementAcceleration(float value);
    void SetAccelerateMultiplier(float value);
    void SetMovementInitialVelocity(float value);
    void SetMovementMaxVelocity(float value);
    void SetRotationSensitivity(float value);
    void SetPanningSensitivityX(float value);
    void SetPanningSensitivityY(float value);
    void SetDragZoomSensitivity(float value);
    void SetScrollSensitivity(float value);
    void SetPivotPointEnabled(bool enabled);
    void SetSceneViewClearColor(const glm::vec3& color);
    void SetSceneViewCameraPosition(const glm::vec3& position);
    // Written as Euler angles in degrees.
    void SetSceneViewCameraRotation(const glm::quat& rotation);
    void SetSceneViewCameraRotation(const glm::vec3& eulerDegrees);

private:
    // The settings' listeners.
    void OnRotationChanged();
    void OnPositionChanged();
    void OnClearColorChanged();
    void OnMovementAccelerationChanged();
    void OnAccelerateMultiplierChanged();
    void OnInitialVelocityChanged();
    void OnMaxVelocityChanged();
    void OnRotationSensitivityChanged();
    void OnPanningSensitivityXChanged();
    void OnPanningSensitivityYChanged();
    void OnDragZoomSensitivityChanged();
    void OnScrollSensitivityChanged();
    void OnPivotPointEnabledChanged();

    // Mouse gestures.
    void TopDownPan(double dx, double dy, float accelerate);
    void FreeFlightPan(double dx, double dy, float accelerate);
    void DragZoom(double dx, double dy, float accelerate);
    void Look(double dx, double dy);
    void Orbit(double dx, double dy);
    bool IsGizmoDragRunning() const;
    void SendModeChangedEvent(int mode);

    std::atomic<int> m_mode{1};  // qv::sd::SceneViewCameraMode

    mutable std::mutex m_stateMutex;  // guards the members below
    float m_movementAcceleration = 0.0f;
    float m_accelerateMultiplier = 0.0f;
    float m_initialVelocity = 0.0f;
    float m_maxVelocity = 0.0f;
    float m_rotationSensitivity = 0.0f;
    float m_panningSensitivityX = 0.0f;
    float m_panningSensitivityY = 0.0f;
    float m_dragZoomSensitivity = 0.0f;
    float m_scrollSensitivity = 0.0f;
    glm::vec3 m_configuredPosition{0.0f, 0.0f, 0.0f};
    glm::quat m_configuredRotation{0.0f, 0.0f, 0.0f, 0.0f};  // (w, x, y, z): none until read
    glm::vec3 m_clearColor{0.0f, 0.0f, 0.0f};
    bool m_pivotPointEnabled = false;
    float m_savedFlightHeight = 0.0f;
    float m_savedPivotOffset = 0.0f;
    glm::quat m_savedFlightRotation{1.0f, 0.0f, 0.0f, 0.0f};
    float m_topDownHeight = 10.0f;
    float m_minTopDownHeight = 1.0f;
    glm::quat m_topDownRotation;
    bool m_velocitiesInitialized = false;
    bool m_moved = false;
    float m_velocity = 0.0f;
    float m_zoomVelocity = 0.0f;
    float m_scrollDamping = 0.0f;
};

}  // namespace qv
