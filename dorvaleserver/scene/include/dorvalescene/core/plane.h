// Plane: an oriented plane in world space, shared by frustums, plane finding
// and the manipulators' drag planes.
#pragma once

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

namespace qv {

// A plain value. The signed distance of a point x is dot(normal, x) -
// distance: positive on the side the normal points to.
struct Plane {
    // The plane z = 0 facing +Z.
    Plane() = default;
    // Through a, b and c; the normal follows the right-hand rule (a, b, c
    // counter-clockwise seen from the side it points to). Collinear points
    // give a NaN normal; callers never build such planes.
    Plane(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c);
    // normal need not be unit length.
    Plane(const glm::vec3& normal, const glm::vec3& point);

    float SignedDistance(const glm::vec3& point) const;

    glm::vec3 normal{0.0f, 0.0f, 1.0f};  // unit length
    float distance = 0.0f;               // dot(normal, any point of the plane)
    // Turns the reference axis (0, 0, 1) onto normal.
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace qv
