// ITransform: the pose interface shared by nodes, cameras, the selection and
// the trackers: what a gizmo follows.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

namespace qv {

// The frame of a pose value: Local is relative to the parent, World to the
// room; an object without parent has both equal.
enum class TransformSpace { Local, World };

// Positions in metres, rotations as unit quaternions, matrices column-major
// with column vectors (a point p maps to M * p).
//
// Implementations are read by the render thread while other threads write
// them, so every getter returns a copy taken under the implementation's own
// guard, never a reference into shared state. Nodes implement it in
// NodeBase, objects without parent through RigidTransform.
class ITransform {
public:
    virtual ~ITransform() = default;

    virtual glm::mat4 GetTransform(TransformSpace space) = 0;
    virtual glm::vec3 GetPosition(TransformSpace space) = 0;
    virtual glm::quat GetRotation(TransformSpace space) = 0;
    virtual glm::vec3 GetScale(TransformSpace space) = 0;
    virtual void SetPosition(TransformSpace space, const glm::vec3& position) = 0;
    virtual void SetRotation(TransformSpace space, const glm::quat& rotation) = 0;
    virtual void SetScale(TransformSpace space, const glm::vec3& scale) = 0;
    // Position and rotation relative to the parent, as one change.
    virtual void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) = 0;
    virtual bool IsEnabled() = 0;
    virtual void SetEnabled(bool enabled) = 0;
};

}  // namespace qv
