// The value check of the device kinds' requests.
#include <devicekind/kindrequestvalues.h>

#include <cmath>
#include <optional>

#include "math.pb.h"

#include <messaging/messagevalues.h>
#include <utils/mathutils.h>
#include <utils/posevalues.h>

namespace qv::sd {

namespace {

// How far the squared length of a quaternion taken as of unit length may be
// from 1: a few float roundings of a normalised one.
constexpr double kUnitTolerance = 1e-6;

// Keeps the reason of the first refusal; normalises quaternions.
class KindValuePolicy : public MessageValueVisitor {
public:
    bool VisitScalar(double value, const std::string& /*path*/) override {
        if (!std::isfinite(value)) {
            m_reason = "not a finite number";
            return false;
        }
        return true;
    }

    bool VisitVector(math::QVVec3f& vector, const std::string& /*path*/) override {
        const glm::vec3 v(vector.x(), vector.y(), vector.z());
        if (!IsFinite(v)) {
            m_reason = "not a finite number";
            return false;
        }
        if (!IsWorldPosition(v)) {
            m_reason = "outside the world extent of " + std::to_string(static_cast<long>(kWorldExtentM)) + " m";
            return false;
        }
        return true;
    }

    bool VisitQuaternion(math::QVQuaternionf& quaternion, const std::string& /*path*/) override {
        const glm::quat q(quaternion.w(), quaternion.x(), quaternion.y(), quaternion.z());
        if (!IsFinite(q)) {
            m_reason = "not a finite number";
            return false;
        }
        const std::optional<glm::quat> unit = NormalisedRotation(q);
        if (!unit) {
            m_reason = "a quaternion of zero length";
            return false;
        }
        // One of unit length to float precision passes bit for bit.
        const double lengthSquared = static_cast<double>(q.w) * q.w + static_cast<double>(q.x) * q.x +
                                     static_cast<double>(q.y) * q.y + static_cast<double>(q.z) * q.z;
        if (std::fabs(lengthSquared - 1.0) > kUnitTolerance) {
            quaternion.set_x(unit->x);
            quaternion.set_y(unit->y);
            quaternion.set_z(unit->z);
            quaternion.set_w(unit->w);
        }
        return true;
    }

    const std::string& Reason() const { return m_reason; }

private:
    std::string m_reason;
};

}  // namespace

std::string AdmitKindRequestValues(google::protobuf::MessageLite& request) {
    KindValuePolicy policy;
    std::string path;
    if (MessageValues::Walk(request, policy, &path)) {
        return std::string();
    }
    return "Invalid " + path + ", " + policy.Reason();
}

}  // namespace qv::sd
