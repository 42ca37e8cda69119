// QueryBoxTransform: the fixed box of a query tracker, seen as a transform
// by the volume gizmo that shows it.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/rigidtransform.h>

namespace qv {

// The box is set once, by the tracker's constructor, and never moves: the
// setters do nothing, so the gizmo cannot drag a query's box. Any thread reads
// it after construction.
class QueryBoxTransform : public RigidTransform {
public:
    // Each extent is clamped to [0, kMaxExtent] (a NaN counts as 0).
    static constexpr float kMaxExtent = 20.0f;

    // The box's centre, rotation and edge lengths (its scale), and the matrix
    // translate * rotate * scale.
    glm::mat4 GetWorldTransform() override { return m_boxMatrix; }
    glm::vec3 GetWorldPosition() override { return m_center; }
    glm::quat GetWorldRotation() override { return m_rotation; }
    glm::vec3 GetWorldScale() override { return m_size; }
    void SetWorldPosition(const glm::vec3& /*position*/) override {}
    void SetWorldRotation(const glm::quat& /*rotation*/) override {}
    void SetLocalTransform(const glm::vec3& /*position*/, const glm::quat& /*rotation*/) override {}
    bool IsEnabled() override { return true; }
    void SetEnabled(bool /*enabled*/) override {}

protected:
    // Constructors only: centre, rotation and full edge lengths (clamped).
    void SetBox(const glm::vec3& center, const glm::quat& rotation, const glm::vec3& extents);

    glm::vec3 m_center{0.0f};
    glm::quat m_rotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_size{0.0f};
    glm::mat4 m_boxMatrix{1.0f};
};

}  // namespace qv
