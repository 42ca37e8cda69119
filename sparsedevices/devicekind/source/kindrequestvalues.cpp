// The value check of the device kinds' requests.
#include <devicekind/kindrequestvalues.h>

#include "math.pb.h"

#include <messaging/messagevalues.h>
#include <utils/posevalues.h>

namespace qv::sd {

namespace {

// Keeps the reason of the first refusal; normalises quaternions. The rule
// itself is posevalues.h's, which every other road that sets a value uses.
class KindValuePolicy : public MessageValueVisitor {
public:
    explicit KindValuePolicy(RequestQuaternions quaternions) : m_quaternions(quaternions) {}

    bool VisitScalar(double value, const std::string& /*path*/) override {
        return Accept(CheckScalarValue(value));
    }

    bool VisitVector(math::QVVec3f& vector, const std::string& /*path*/) override {
        return Accept(CheckVectorValue(glm::vec3(vector.x(), vector.y(), vector.z())));
    }

    bool VisitQuaternion(math::QVQuaternionf& quaternion, const std::string& /*path*/) override {
        const glm::quat q(quaternion.w(), quaternion.x(), quaternion.y(), quaternion.z());
        glm::quat unit = q;
        if (!Accept(CheckRotationValue(q, &unit))) {
            return false;
        }
        // One of unit length to float precision passes bit for bit.
        if (m_quaternions == RequestQuaternions::kNormalise && unit != q) {
            quaternion.set_x(unit.x);
            quaternion.set_y(unit.y);
            quaternion.set_z(unit.z);
            quaternion.set_w(unit.w);
        }
        return true;
    }

    const std::string& Reason() const { return m_reason; }

private:
    bool Accept(PoseValueFault fault) {
        if (fault == PoseValueFault::kNone) {
            return true;
        }
        m_reason = DescribePoseValueFault(fault);
        return false;
    }

    RequestQuaternions m_quaternions;
    std::string m_reason;
};

}  // namespace

std::string AdmitKindRequestValues(google::protobuf::MessageLite& request, RequestQuaternions quaternions) {
    KindValuePolicy policy(quaternions);
    std::string path;
    if (MessageValues::Walk(request, policy, &path)) {
        return std::string();
    }
    return "Invalid " + path + ", " + policy.Reason();
}

}  // namespace qv::sd
