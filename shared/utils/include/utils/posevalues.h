// The checks every pose value from outside (a command, a file) passes before
// it is stored: positions finite and inside the world's extent, rotations
// finite, non-zero and of unit length.
#pragma once

#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace qv {

// The largest magnitude, in metres, of a coordinate of a position in the
// simulated world. Far beyond any room, and far enough below the float range
// that the view, projection and distance maths of a position cannot overflow
// (a coordinate of 3.4e38 is finite but its square is not).
inline constexpr float kWorldExtentM = 1.0e5f;

// Whether every component of position is finite and within kWorldExtentM of
// the origin.
bool IsWorldPosition(const glm::vec3& position);

// The unit quaternion of the rotation q stands for; empty when a component is
// NaN or infinite or every component is zero. Components as large as the
// float range allows (w = 1e30) are scaled down before the length is taken,
// so they normalise instead of overflowing.
std::optional<glm::quat> NormalisedRotation(const glm::quat& q);

}  // namespace qv
