// NaN and finiteness tests and Euler angles of glm vectors and quaternions, shared by the
// scene and the transform channels.
#pragma once

#include <cmath>

#include <glm/gtc/quaternion.hpp>
#include <glm/trigonometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/vec3.hpp>

namespace qv {

inline bool HasNaN(const glm::vec3& v) {
    return std::isnan(v.x) || std::isnan(v.y) || std::isnan(v.z);
}

inline bool HasNaN(const glm::quat& q) {
    return std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z) || std::isnan(q.w);
}

// False when a component is NaN or infinite.
inline bool IsFinite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

inline bool IsFinite(const glm::quat& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
}

// The X, Y and Z Euler angles in radians of the rotation R = Rz * Ry * Rx,
// read from its rotation matrix (glm indexes [column][row]).
inline glm::vec3 QuatToEulerAngles(const glm::quat& q) {
    glm::mat3 m = glm::mat3_cast(q);
    float x = std::atan2(m[1][2], m[2][2]);
    float y = std::atan2(-m[0][2], std::sqrt(m[0][0] * m[0][0] + m[0][1] * m[0][1]));
    float sx = std::sin(x);
    float cx = std::cos(x);
    float z = std::atan2(sx * m[2][0] - cx * m[1][0], cx * m[1][1] - sx * m[2][1]);
    return glm::vec3(x, y, z);
}

// The same angles in degrees, as settings, console commands and printed
// reports give them.
inline glm::vec3 QuatToEulerDegrees(const glm::quat& q) {
    return glm::degrees(QuatToEulerAngles(q));
}

// The rotation of Euler angles in degrees, built as glm builds it from
// radians.
inline glm::quat QuatFromEulerDegrees(const glm::vec3& degrees) {
    return glm::quat(glm::radians(degrees));
}

}  // namespace qv
