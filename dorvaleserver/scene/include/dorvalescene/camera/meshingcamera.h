// MeshingCamera: the device-view camera, with the meshing frustum of the
// simulated depth sensor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/camera/camera.h>

namespace qv {

class Frustum;

// The camera that follows the simulated head pose and renders what the device
// sees. Its meshing frustum, a second and smaller volume from the same
// viewpoint, stands for the depth sensor: the observed-geometry cache
// captures geometry inside it. It draws red.
//
// It owns three device-view settings (clear colour, showing each frustum) and
// announces every mode change with DeviceViewCameraModeChangedEvent.
//
// Threads: used on the main thread and by the server device's thread (the
// frustum and camera commands); the show flags are atomic, the meshing
// parameters guarded by a mutex. Listeners run on the thread that changes the
// setting.
class MeshingCamera : public Camera {
public:
    // The first seven arguments are the camera's; then the meshing frustum's
    // size in pixels, field of view in degrees and clip distances.
    MeshingCamera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees,
                  float nearPlane, float farPlane, int32_t meshingWidth, int32_t meshingHeight,
                  float meshingFieldOfViewDegrees, float meshingNear, float meshingFar);
    ~MeshingCamera() override;

    // The base rule, then sends DeviceViewCameraModeChangedEvent (stereo for
    // any mode but 0) on every call when the scene has an event sender.
    void SetCameraMode(int mode) override;
    // The projection times the left eye's view, computed on every call.
    glm::mat4 GetViewProjectionMatrix() override;
    // The first time: the meshing frustum follows this camera, turns red and
    // takes its shape; then the base's children.
    void InitChildren() override;

    // InitChildren first when it has not run.
    std::shared_ptr<Frustum> GetMeshingFrustum();
    // Registers the listeners of "DeviceViewClearColor",
    // "DeviceViewCameraShowViewFrustum" and
    // "DeviceViewCameraShowMeshingFrustum" (each runs once at once); nothing
    // without a configuration state. The listeners hold the camera weakly.
    void RegisterSettings();

    using Camera::SetClearColor;
    // Store and write the setting.
    void SetShowMeshingFrustum(bool show);
    void SetShowViewFrustum(bool show);
    void SetClearColor(const glm::vec3& color);
    bool GetShowMeshingFrustum() const { return m_showMeshingFrustum.load(); }
    bool GetShowViewFrustum() const { return m_showViewFrustum.load(); }

    // Store the value and reshape the meshing frustum.
    void SetMeshingFov(float fieldOfViewDegrees);
    void SetMeshingWidth(int32_t width);
    void SetMeshingHeight(int32_t height);
    void SetMeshingNear(float nearPlane);
    void SetMeshingFar(float farPlane);
    void UpdateMeshingFrustum();
    float GetMeshingFov() const;
    int32_t GetMeshingWidth() const;
    int32_t GetMeshingHeight() const;
    float GetMeshingNear() const;
    float GetMeshingFar() const;

private:
    void OnClearColorChanged();
    void OnShowViewFrustumChanged();
    void OnShowMeshingFrustumChanged();
    // One meshing value under m_meshingMutex; the setter then updates the
    // frustum outside the lock.
    template <typename T>
    void SetMeshingValue(T MeshingCamera::*member, T value);
    template <typename T>
    T GetMeshingValue(T MeshingCamera::*member) const;

    mutable std::mutex m_meshingMutex;  // guards the members down to m_viewProjection
    glm::vec3 m_clearColor{0.0f, 0.0f, 0.0f};
    float m_meshingFieldOfView;
    int32_t m_meshingWidth;
    int32_t m_meshingHeight;
    float m_meshingNear;
    float m_meshingFar;
    glm::mat4 m_viewProjection{1.0f};
    std::atomic<bool> m_showViewFrustum{false};
    std::atomic<bool> m_showMeshingFrustum{false};
    const std::shared_ptr<Frustum> m_meshingFrustum;
};

}  // namespace qv
