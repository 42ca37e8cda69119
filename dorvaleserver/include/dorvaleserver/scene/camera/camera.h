// Camera: the renderer's perspective camera and its pose.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <dorvaleserver/scene/core/itransform.h>

namespace qv {

class Scene;

// A camera has no parent: its local and world values are the same, its scale
// is always one and it is always enabled. The pose is written by the main
// thread and by device threads (head-pose follow) and read while drawing; it
// is guarded by a mutex and read by copy.
//
// So far only the pose; projection, eyes and render target follow.
class Camera : public ITransform, public std::enable_shared_from_this<Camera> {
public:
    // scene is not owned. Sizes in pixels, field of view in degrees, planes in
    // metres.
    Camera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees, float nearPlane,
           float farPlane);
    ~Camera() override;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& GetName() const { return m_name; }

    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    // translate(position) x rotation, without scale.
    glm::mat4 GetLocalTransform() override;
    glm::mat4 GetWorldTransform() override;
    void SetLocalPosition(const glm::vec3& position) override;
    glm::vec3 GetLocalPosition() override;
    void SetWorldPosition(const glm::vec3& position) override;
    glm::vec3 GetWorldPosition() override;
    void SetLocalRotation(const glm::quat& rotation) override;
    glm::quat GetLocalRotation() override;
    void SetWorldRotation(const glm::quat& rotation) override;
    glm::quat GetWorldRotation() override;
    // Scale setters do nothing; the getters return (1, 1, 1).
    void SetLocalScale(const glm::vec3& scale) override;
    glm::vec3 GetLocalScale() override;
    void SetWorldScale(const glm::vec3& scale) override;
    glm::vec3 GetWorldScale() override;
    bool IsEnabled() override { return true; }
    void SetEnabled(bool) override {}

private:
    Scene* m_scene;  // not owned
    std::string m_name;
    int m_width;
    int m_height;
    float m_fieldOfViewDegrees;
    float m_nearPlane;
    float m_farPlane;

    std::mutex m_poseMutex;  // guards the pose
    glm::vec3 m_position{0.0f, 0.0f, 0.0f};
    glm::quat m_rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace qv
