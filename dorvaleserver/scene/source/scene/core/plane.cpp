// Plane: construction from points and from a normal.
#include <dorvalescene/core/plane.h>

#include <glm/geometric.hpp>

#include <utils/orientation.h>

namespace qv {

namespace {

const glm::vec3 kReferenceAxis(0.0f, 0.0f, 1.0f);

}  // namespace

// The points' order picks the side the normal faces: (0,0,2), (1,0,2), (0,1,2) give normal (0,0,1)
// and distance 2. They must not lie on one line, where the cross product is zero.
Plane::Plane(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c)
    : normal(glm::normalize(glm::cross(b - a, c - a))),
      distance(glm::dot(normal, a)),
      rotation(RotationBetweenVectors(kReferenceAxis, normal)) {}

Plane::Plane(const glm::vec3& planeNormal, const glm::vec3& point)
    : normal(glm::normalize(planeNormal)),
      distance(glm::dot(normal, point)),
      rotation(RotationBetweenVectors(kReferenceAxis, normal)) {}

// Positive on the side the normal points to: for that plane the point (0,0,5) gives 5 - 2 = 3.
float Plane::SignedDistance(const glm::vec3& point) const {
    return glm::dot(normal, point) - distance;
}

}  // namespace qv
