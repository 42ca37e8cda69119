// Orientation helpers on single-precision vectors and quaternions. The
// forward direction of an orientation is where it turns the z axis.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace qv {

// The shortest rotation turning the direction of from into that of to; the
// lengths do not matter, zero-length inputs give an undefined result. Nearly
// opposite directions give a half turn about an axis perpendicular to from.
glm::quat RotationBetweenVectors(const glm::vec3& from, const glm::vec3& to);

// The orientation with the same forward direction, its x axis horizontal and
// its y axis on the upper side; returned unchanged when the forward direction
// is within about a quarter of a degree of vertical.
glm::quat RemoveRoll(const glm::quat& orientation);

}  // namespace qv
