// The checks every pose value from outside (a command, a file) passes before
// it is stored: positions finite and inside the world's extent, rotations
// finite, non-zero and of unit length. One rule for every road that sets a
// value: the device kinds' and the server's requests, the console, sessions
// and rooms read from files.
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

// Why a value from outside is refused; kNone when it may be stored.
enum class PoseValueFault {
    kNone,
    kNotFinite,      // a component is NaN or infinite
    kOutsideWorld,   // a vector with a component beyond kWorldExtentM
    kZeroRotation,   // a quaternion whose every component is zero
};

// The refusal's wording of fault, the same on every road: "not a finite
// number", "outside the world extent of 100000 m", "a quaternion of zero
// length"; "" for kNone.
const char* DescribePoseValueFault(PoseValueFault fault);

// A single number (a confidence, a light's range, a field of view): finite.
PoseValueFault CheckScalarValue(double value);
// A vector (a position, a scale, an extent, a colour, angles in degrees):
// finite and within kWorldExtentM on each axis.
PoseValueFault CheckVectorValue(const glm::vec3& value);
// A rotation: finite and not all zero. When unit is given and the rotation
// passes, it receives the rotation to store: q itself when it is of unit
// length to float precision (so a normalised value passes bit for bit), else
// q normalised.
PoseValueFault CheckRotationValue(const glm::quat& q, glm::quat* unit = nullptr);

}  // namespace qv
