// ITransform: the pose interface shared by nodes, cameras, the selection and
// the trackers.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace qv {

// Positions in metres, rotations as unit quaternions, matrices column-major
// with column vectors (a point p maps to M * p). "Local" is relative to the
// parent, "world" to the room; an object without parent has both equal.
//
// Implementations are read by the render thread while other threads write
// them, so every getter returns a copy taken under the implementation's own
// guard, never a reference into shared state.
class ITransform {
public:
    virtual ~ITransform() = default;

    virtual void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) = 0;
    virtual glm::mat4 GetLocalTransform() = 0;
    virtual glm::mat4 GetWorldTransform() = 0;
    virtual void SetLocalPosition(const glm::vec3& position) = 0;
    virtual glm::vec3 GetLocalPosition() = 0;
    virtual void SetWorldPosition(const glm::vec3& position) = 0;
    virtual glm::vec3 GetWorldPosition() = 0;
    virtual void SetLocalRotation(const glm::quat& rotation) = 0;
    virtual glm::quat GetLocalRotation() = 0;
    virtual void SetWorldRotation(const glm::quat& rotation) = 0;
    virtual glm::quat GetWorldRotation() = 0;
    virtual void SetLocalScale(const glm::vec3& scale) = 0;
    virtual glm::vec3 GetLocalScale() = 0;
    virtual void SetWorldScale(const glm::vec3& scale) = 0;
    virtual glm::vec3 GetWorldScale() = 0;
    virtual bool IsEnabled() = 0;
    virtual void SetEnabled(bool enabled) = 0;
};

}  // namespace qv
