// Position and rotation checks of values from outside.
#include <utils/posevalues.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include <utils/mathutils.h>

namespace qv {

bool IsWorldPosition(const glm::vec3& position) {
    // The negated test also refuses NaN.
    return IsFinite(position) && !(std::fabs(position.x) > kWorldExtentM) && !(std::fabs(position.y) > kWorldExtentM) &&
           !(std::fabs(position.z) > kWorldExtentM);
}

std::optional<glm::quat> NormalisedRotation(const glm::quat& q) {
    if (!IsFinite(q)) {
        return std::nullopt;
    }
    const float largest = std::max({std::fabs(q.x), std::fabs(q.y), std::fabs(q.z), std::fabs(q.w)});
    if (largest == 0.0f) {
        return std::nullopt;
    }
    // Divided by its largest component the quaternion's length is between 1
    // and 2, so its square neither overflows nor underflows.
    const glm::quat scaled(q.w / largest, q.x / largest, q.y / largest, q.z / largest);
    return glm::normalize(scaled);
}

}  // namespace qv
