// AABB: an axis-aligned box in world units, grown point by point.
#pragma once

#include <cfloat>

#include <glm/vec3.hpp>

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
};

}  // namespace qv
