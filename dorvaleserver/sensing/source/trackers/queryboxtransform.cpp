// QueryBoxTransform: the clamped box and its matrix.
#include <dorvalesensing/trackers/queryboxtransform.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

namespace qv {

namespace {

// Limits each extent of a query box to between 0 and kMaxExtent, taking NaN as 0 because
// std::clamp would let it through, then stores the box and builds its matrix.
float ClampExtent(float value) {
    return std::isnan(value) ? 0.0f : std::clamp(value, 0.0f, QueryBoxTransform::kMaxExtent);
}

}  // namespace

void QueryBoxTransform::SetBox(const glm::vec3& center, const glm::quat& rotation, const glm::vec3& extents) {
    m_center = center;
    m_rotation = rotation;
    m_size = glm::vec3(ClampExtent(extents.x), ClampExtent(extents.y), ClampExtent(extents.z));
    // The rightmost factor acts first: with size 2, no rotation and centre 5, a local x of 0.5 is
    // scaled to 1 and moved to 6.
    m_boxMatrix = glm::translate(glm::mat4(1.0f), m_center) * glm::mat4_cast(m_rotation) *
                  glm::scale(glm::mat4(1.0f), m_size);
}

}  // namespace qv
