// Camera: construction and pose.
#include <dorvaleserver/scene/camera/camera.h>

#include <glm/gtc/matrix_transform.hpp>

#include <utils/constants.h>

namespace qv {

// Keeps a camera's position and rotation under one mutex and builds its transform from them. The
// world calls forward to the local ones, so the two spaces are the same here and no parent
// transform applies. Scale is fixed at one: its setters ignore their argument.
Camera::Camera(Scene* scene, const std::string& name, int width, int height, float fieldOfViewDegrees,
               float nearPlane, float farPlane)
    : m_scene(scene),
      m_name(name),
      m_width(width),
      m_height(height),
      m_fieldOfViewDegrees(fieldOfViewDegrees),
      m_nearPlane(nearPlane),
      m_farPlane(farPlane) {}

Camera::~Camera() = default;

// Writes both parts under one lock, so GetLocalTransform cannot pair a new position with an old
// rotation. Two separate setter calls do not give that guarantee.
void Camera::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    std::lock_guard lock(m_poseMutex);
    m_position = position;
    m_rotation = rotation;
}

glm::mat4 Camera::GetLocalTransform() {
    std::lock_guard lock(m_poseMutex);
    // Rotation applies first, then translation, so the camera turns about its own position and not
    // about the origin.
    return glm::translate(IdentityMatrix, m_position) * glm::mat4_cast(m_rotation);
}

glm::mat4 Camera::GetWorldTransform() {
    return GetLocalTransform();
}

void Camera::SetLocalPosition(const glm::vec3& position) {
    std::lock_guard lock(m_poseMutex);
    m_position = position;
}

glm::vec3 Camera::GetLocalPosition() {
    std::lock_guard lock(m_poseMutex);
    return m_position;
}

void Camera::SetWorldPosition(const glm::vec3& position) {
    SetLocalPosition(position);
}

glm::vec3 Camera::GetWorldPosition() {
    return GetLocalPosition();
}

void Camera::SetLocalRotation(const glm::quat& rotation) {
    std::lock_guard lock(m_poseMutex);
    m_rotation = rotation;
}

glm::quat Camera::GetLocalRotation() {
    std::lock_guard lock(m_poseMutex);
    return m_rotation;
}

void Camera::SetWorldRotation(const glm::quat& rotation) {
    SetLocalRotation(rotation);
}

glm::quat Camera::GetWorldRotation() {
    return GetLocalRotation();
}

void Camera::SetLocalScale(const glm::vec3&) {}

glm::vec3 Camera::GetLocalScale() {
    return glm::vec3(1.0f);
}

void Camera::SetWorldScale(const glm::vec3&) {}

glm::vec3 Camera::GetWorldScale() {
    return glm::vec3(1.0f);
}

}  // namespace qv
