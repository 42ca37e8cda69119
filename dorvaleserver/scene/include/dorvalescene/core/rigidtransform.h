// RigidTransform: the base of transforms without parent (cameras, the
// selection, device trackers, fixed query boxes), whose local and world forms
// are one pose.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/itransform.h>

namespace qv {

// A subclass says how its pose is read and changed in the world forms; the
// local forms, and either space of the ITransform calls, reach the same
// functions. Without a scale of its own it has (1, 1, 1), and setting the
// scale does nothing. Threads and guards are the subclass's.
class RigidTransform : public ITransform {
public:
    virtual glm::mat4 GetWorldTransform() = 0;
    virtual glm::vec3 GetWorldPosition() = 0;
    virtual glm::quat GetWorldRotation() = 0;
    virtual glm::vec3 GetWorldScale() { return glm::vec3(1.0f); }
    virtual void SetWorldPosition(const glm::vec3& position) = 0;
    virtual void SetWorldRotation(const glm::quat& rotation) = 0;
    virtual void SetWorldScale(const glm::vec3& /*scale*/) {}

    glm::mat4 GetLocalTransform() { return GetWorldTransform(); }
    glm::vec3 GetLocalPosition() { return GetWorldPosition(); }
    glm::quat GetLocalRotation() { return GetWorldRotation(); }
    glm::vec3 GetLocalScale() { return GetWorldScale(); }
    void SetLocalPosition(const glm::vec3& position) { SetWorldPosition(position); }
    void SetLocalRotation(const glm::quat& rotation) { SetWorldRotation(rotation); }
    void SetLocalScale(const glm::vec3& scale) { SetWorldScale(scale); }

    glm::mat4 GetTransform(TransformSpace /*space*/) final { return GetWorldTransform(); }
    glm::vec3 GetPosition(TransformSpace /*space*/) final { return GetWorldPosition(); }
    glm::quat GetRotation(TransformSpace /*space*/) final { return GetWorldRotation(); }
    glm::vec3 GetScale(TransformSpace /*space*/) final { return GetWorldScale(); }
    void SetPosition(TransformSpace /*space*/, const glm::vec3& position) final { SetWorldPosition(position); }
    void SetRotation(TransformSpace /*space*/, const glm::quat& rotation) final { SetWorldRotation(rotation); }
    void SetScale(TransformSpace /*space*/, const glm::vec3& scale) final { SetWorldScale(scale); }
};

}  // namespace qv
