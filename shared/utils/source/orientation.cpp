// RotationBetweenVectors and RemoveRoll.
#include <utils/orientation.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

namespace qv {

namespace {

// Builds quaternions from directions: one turns a vector onto another by the shortest arc, the
// other rebuilds an orientation from its +Z direction and world +Y, dropping roll.
const glm::vec3 kXAxis(1.0f, 0.0f, 0.0f);
const glm::vec3 kUpAxis(0.0f, 1.0f, 0.0f);
const glm::vec3 kZAxis(0.0f, 0.0f, 1.0f);

}  // namespace

glm::quat RotationBetweenVectors(const glm::vec3& from, const glm::vec3& to) {
    glm::vec3 f = from / glm::length(from);
    glm::vec3 t = to / glm::length(to);
    float c = glm::dot(f, t);
    // Near opposite directions the cross product and s below both approach zero, so a half turn
    // about an axis perpendicular to f is used.
    if (c < -0.999f) {
        glm::vec3 axis = glm::cross(kZAxis, f);
        if (glm::length(axis) < 0.01f) {
            axis = glm::cross(kXAxis, f);
        }
        axis = glm::normalize(axis);
        // The half angle of a half turn, rounded to float: cos of it is about
        // -4.37e-8, not exactly 0.
        const float half = 1.5707964f;
        glm::vec3 v = axis * std::sin(half);
        return glm::quat(std::cos(half), v.x, v.y, v.z);
    }
    // s is twice the cosine of the half angle: at 90 degrees c = 0, s = 1.414 and w = 0.707.
    float s = std::sqrt((1.0f + c) * 2.0f);
    glm::vec3 v = glm::cross(f, t) / s;
    return glm::quat(s / 2.0f, v.x, v.y, v.z);
}

glm::quat RemoveRoll(const glm::quat& orientation) {
    glm::vec3 forward = glm::normalize(orientation * kZAxis);
    // Looking almost straight up or down leaves no usable side axis.
    if (std::abs(glm::dot(forward, kUpAxis)) > 0.99999f) {
        return orientation;
    }
    glm::vec3 side = glm::normalize(glm::cross(kUpAxis, forward));
    glm::vec3 up = glm::normalize(glm::cross(forward, side));
    return glm::quat_cast(glm::mat3(side, up, forward));
}

}  // namespace qv
