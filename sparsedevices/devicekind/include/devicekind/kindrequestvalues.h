// The value policy of the device kinds' requests: what a pose, a vector or a
// number in a command must be before a device stores it.
#pragma once

#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace qv::sd {

// Checks every value request carries (MessageValues walks it): a float or
// double must be finite; a vector (qv.math.QVVec3f) finite and inside the
// world extent (IsWorldPosition); a quaternion finite and not all zero, and
// it is normalised in place when it is not of unit length. Returns "" when
// the request passes, else the refusal naming the first bad value by its
// field path: "Invalid orientation, not a finite number", "Invalid
// orientation, a quaternion of zero length", "Invalid query.origin, outside
// the world extent of 100000 m". Range checks of particular commands (a
// trigger in [0, 1]) stay with their handlers. The rule itself is
// posevalues.h's, which the other roads that set values (files, the
// console) use too. Any thread.
//
// quaternions kKeep leaves a quaternion of another length as sent (the
// server device's commands, whose receivers normalise or keep it as their
// commands say); the refusals are the same.
enum class RequestQuaternions { kNormalise, kKeep };
std::string AdmitKindRequestValues(google::protobuf::MessageLite& request,
                                   RequestQuaternions quaternions = RequestQuaternions::kNormalise);

}  // namespace qv::sd
