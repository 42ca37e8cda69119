// AABB: an axis-aligned box in world units, grown point by point.
#pragma once

#include <array>
#include <cfloat>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qv {

// A plain value. Empty when min is +FLT_MAX and max is -FLT_MAX on every axis;
// center is meaningful only once a point was added.
struct AABB {
    glm::vec3 min{FLT_MAX, FLT_MAX, FLT_MAX};
    glm::vec3 max{-FLT_MAX, -FLT_MAX, -FLT_MAX};
    glm::vec3 center{0.0f, 0.0f, 0.0f};

    // Makes the box empty; center is left as it was.
    void Reset();
    // Grows the box to hold p and recomputes center.
    void AddPoint(const glm::vec3& p);
    // Adds other's max, then its min. An empty other stretches this box to the
    // float limits, so callers add only boxes that hold points.
    void AddAABB(const AABB& other);
    void SetFromCorners(const glm::vec3& a, const glm::vec3& b);
    void SetFromCorners(const AABB& other);
    // Whether no point was added since the box was made or reset.
    bool IsEmpty() const { return min.x > max.x || min.y > max.y || min.z > max.z; }
    // Whether the two boxes touch or overlap on every axis; false when either
    // is empty.
    bool Intersects(const AABB& other) const;
};

// The eight corners; bit 0 of the index picks max.x over min.x, bit 1 max.y,
// bit 2 max.z.
std::array<glm::vec3, 8> AABBCorners(const AABB& box);
// xyz of transform x (p, 1), without the division by w. Inline: world
// positions and boxes take it per vertex.
inline glm::vec3 TransformPoint(const glm::mat4& transform, const glm::vec3& p) {
    return glm::vec3(transform * glm::vec4(p, 1.0f));
}
inline glm::vec3 TransformPoint(const glm::mat4& transform, float x, float y, float z) {
    return TransformPoint(transform, glm::vec3(x, y, z));
}
// The box around the eight corners of box transformed by transform. An empty
// box gives a box of infinities and NaNs: callers pass boxes that hold points.
AABB TransformAABB(const AABB& box, const glm::mat4& transform);

}  // namespace qv
