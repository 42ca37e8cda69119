// Position and rotation checks of values from outside.
#include <utils/posevalues.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include <utils/mathutils.h>

namespace qv {

namespace {

// How far the squared length of a quaternion taken as of unit length may be
// from 1: a few float roundings of a normalised one.
constexpr double kUnitLengthTolerance = 1e-6;

}  // namespace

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

const char* DescribePoseValueFault(PoseValueFault fault) {
    switch (fault) {
    case PoseValueFault::kNone:
        return "";
    case PoseValueFault::kNotFinite:
        return "not a finite number";
    case PoseValueFault::kOutsideWorld:
        // kWorldExtentM written out: the text is a constant.
        static_assert(kWorldExtentM == 1.0e5f, "the wording below names the extent");
        return "outside the world extent of 100000 m";
    case PoseValueFault::kZeroRotation:
        return "a quaternion of zero length";
    }
    return "";
}

PoseValueFault CheckScalarValue(double value) {
    return std::isfinite(value) ? PoseValueFault::kNone : PoseValueFault::kNotFinite;
}

PoseValueFault CheckVectorValue(const glm::vec3& value) {
    if (!IsFinite(value)) {
        return PoseValueFault::kNotFinite;
    }
    return IsWorldPosition(value) ? PoseValueFault::kNone : PoseValueFault::kOutsideWorld;
}

PoseValueFault CheckRotationValue(const glm::quat& q, glm::quat* unit) {
    if (!IsFinite(q)) {
        return PoseValueFault::kNotFinite;
    }
    const std::optional<glm::quat> normalised = NormalisedRotation(q);
    if (!normalised) {
        return PoseValueFault::kZeroRotation;
    }
    if (unit != nullptr) {
        const double lengthSquared = static_cast<double>(q.w) * q.w + static_cast<double>(q.x) * q.x +
                                     static_cast<double>(q.y) * q.y + static_cast<double>(q.z) * q.z;
        *unit = std::fabs(lengthSquared - 1.0) > kUnitLengthTolerance ? *normalised : q;
    }
    return PoseValueFault::kNone;
}

}  // namespace qv
