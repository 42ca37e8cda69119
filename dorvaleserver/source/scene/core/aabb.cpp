// AABB: growing and resetting the box.
#include <dorvaleserver/scene/core/aabb.h>

#include <glm/common.hpp>

namespace qv {

// Grows a box from the inverted state Reset leaves, min at FLT_MAX and max at -FLT_MAX, so that
// the first point added becomes both corners; AddPoint also derives the center, which Reset leaves
// alone.
void AABB::Reset() {
    min = glm::vec3(FLT_MAX, FLT_MAX, FLT_MAX);
    max = glm::vec3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
}

void AABB::AddPoint(const glm::vec3& p) {
    min = glm::min(min, p);
    max = glm::max(max, p);
    center = min + (max - min) * 0.5f;
}

void AABB::AddAABB(const AABB& other) {
    AddPoint(other.max);
    AddPoint(other.min);
}

void AABB::SetFromCorners(const glm::vec3& a, const glm::vec3& b) {
    Reset();
    AddPoint(a);
    AddPoint(b);
}

void AABB::SetFromCorners(const AABB& other) {
    SetFromCorners(other.min, other.max);
}

}  // namespace qv
