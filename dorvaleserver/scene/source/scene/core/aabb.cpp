// AABB: growing and resetting the box.
#include <dorvalescene/core/aabb.h>

#include <cmath>

#include <glm/common.hpp>
#include <glm/vec4.hpp>

namespace qv {

namespace {

// Grows a bounding box point by point and tests or transforms it. Reset makes an inverted box that
// the first point replaces, and the center, which Intersects relies on, is worked out again
// whenever the bounds grow through AddPoint.
glm::vec3 CenterOf(const AABB& box) { return box.min + (box.max - box.min) * 0.5f; }

}  // namespace

void AABB::Reset() {
    min = glm::vec3(FLT_MAX, FLT_MAX, FLT_MAX);
    max = glm::vec3(-FLT_MAX, -FLT_MAX, -FLT_MAX);
}

void AABB::AddPoint(const glm::vec3& p) {
    min = glm::min(min, p);
    max = glm::max(max, p);
    center = CenterOf(*this);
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

bool AABB::Intersects(const AABB& other) const {
    if (IsEmpty() || other.IsEmpty()) {
        return false;
    }
    for (int axis = 0; axis < 3; ++axis) {
        // Compares the distance of the centers with half the summed sizes on each axis. Touching
        // counts: 0 to 2 and 2 to 4 have centers 2 apart and a half sum of 2.
        const float halfSum = ((max[axis] - min[axis]) + (other.max[axis] - other.min[axis])) * 0.5f;
        if (std::fabs(center[axis] - other.center[axis]) > halfSum) {
            return false;
        }
    }
    return true;
}

std::array<glm::vec3, 8> AABBCorners(const AABB& box) {
    std::array<glm::vec3, 8> corners;
    for (int corner = 0; corner < 8; ++corner) {
        // Bits 0, 1 and 2 of the index pick max over min for x, y and z, so corner 5 is max x, min
        // y, max z.
        corners[corner] = glm::vec3((corner & 1) ? box.max.x : box.min.x, (corner & 2) ? box.max.y : box.min.y,
                                    (corner & 4) ? box.max.z : box.min.z);
    }
    return corners;
}

AABB TransformAABB(const AABB& box, const glm::mat4& transform) {
    // AddPoint per corner, the center worked out once from the final bounds
    // (which is all the last AddPoint would have used).
    AABB result;
    for (const glm::vec3& corner : AABBCorners(box)) {
        const glm::vec3 p = TransformPoint(transform, corner);
        result.min = glm::min(result.min, p);
        result.max = glm::max(result.max, p);
    }
    result.center = CenterOf(result);
    return result;
}

}  // namespace qv
