// InputControllerTracker: the pose copied from the controller's dispatcher.
#include <dorvaleserver/sceneutils/trackers/inputcontrollertracker.h>

#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

namespace qv {

// Holds a controller pose that is refreshed by polling a dispatcher. Update pulls position and
// rotation from it and reports whether they changed; the getters and setters work on the same
// stored pose, all under m_mutex. A pose set by hand lasts until an Update on an enabled tracker
// finds the dispatcher's pose different. World and local calls share that one pose.
InputControllerTracker::InputControllerTracker(StateObserver* observer, std::shared_ptr<TransformDispatcher> dispatcher)
    : m_observer(observer), m_dispatcher(std::move(dispatcher)) {}

InputControllerTracker::~InputControllerTracker() = default;

bool InputControllerTracker::Update() {
    // Read before locking, so m_mutex is not held during calls into the dispatcher, which must not
    // be null here.
    const glm::vec3 position = m_dispatcher->GetPosition();
    const glm::quat rotation = m_dispatcher->GetOrientation();
    std::lock_guard<std::mutex> lock(m_mutex);
    // A disabled tracker keeps its last pose and reports no change. The comparison is exact and by
    // component, so a quaternion q followed by -q counts as a change although both are the same
    // rotation.
    if (!m_enabled || (position == m_position && rotation == m_rotation)) {
        return false;
    }
    m_position = position;
    m_rotation = rotation;
    return true;
}

void InputControllerTracker::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = position;
    m_rotation = rotation;
}

glm::mat4 InputControllerTracker::GetLocalTransform() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rotation applies first: with position (1,0,0) and a quarter turn about z, the point (1,0,0)
    // turns to (0,1,0) and ends at (1,1,0).
    return glm::translate(glm::mat4(1.0f), m_position) * glm::mat4_cast(m_rotation);
}

glm::mat4 InputControllerTracker::GetWorldTransform() {
    return GetLocalTransform();
}

void InputControllerTracker::SetLocalPosition(const glm::vec3& position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = position;
}

glm::vec3 InputControllerTracker::GetLocalPosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_position;
}

void InputControllerTracker::SetWorldPosition(const glm::vec3& position) {
    SetLocalPosition(position);
}

glm::vec3 InputControllerTracker::GetWorldPosition() {
    return GetLocalPosition();
}

void InputControllerTracker::SetLocalRotation(const glm::quat& rotation) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rotation = rotation;
}

glm::quat InputControllerTracker::GetLocalRotation() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rotation;
}

void InputControllerTracker::SetWorldRotation(const glm::quat& rotation) {
    SetLocalRotation(rotation);
}

glm::quat InputControllerTracker::GetWorldRotation() {
    return GetLocalRotation();
}

// Scale is not stored: setting it does nothing, and the getters answer one on each axis.
void InputControllerTracker::SetLocalScale(const glm::vec3&) {}

glm::vec3 InputControllerTracker::GetLocalScale() {
    return glm::vec3(1.0f);
}

void InputControllerTracker::SetWorldScale(const glm::vec3&) {}

glm::vec3 InputControllerTracker::GetWorldScale() {
    return glm::vec3(1.0f);
}

bool InputControllerTracker::IsEnabled() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_enabled;
}

void InputControllerTracker::SetEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_enabled = enabled;
}

}  // namespace qv
