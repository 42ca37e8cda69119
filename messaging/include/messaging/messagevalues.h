// The number values a protocol message carries: every float and double
// field, every qv.math.QVVec3f and qv.math.QVQuaternionf, at any depth,
// visited through a walker generated from the protocol files, so a receiver
// can check (and correct) them without knowing the type.
#pragma once

#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}

namespace qv {

namespace math {
class QVVec3f;
class QVQuaternionf;
}  // namespace math

// What a walk calls for each value. path names the value from the walked
// message down, by field names, "." between levels and "[i]" after a
// repeated one: "orientation", "query.origin", "state.keypose_confidence[2]".
// A vector or quaternion is visited whole, never its components. Each visit
// returns false to stop the walk there.
class MessageValueVisitor {
public:
    virtual ~MessageValueVisitor() = default;
    // A float or double field (a float widened).
    virtual bool VisitScalar(double value, const std::string& path) = 0;
    // May change the vector in place.
    virtual bool VisitVector(math::QVVec3f& vector, const std::string& path) = 0;
    // May change the quaternion in place.
    virtual bool VisitQuaternion(math::QVQuaternionf& quaternion, const std::string& path) = 0;
};

// Stateless and thread-safe; a walk touches only the message it is given.
class MessageValues {
public:
    // Whether messages of typeName carry a value at any depth.
    static bool Carries(std::string_view typeName);
    // Visits the values set in message (an optional field left unset is
    // skipped; a repeated one element by element), in field-number order,
    // depth first. True when every visit returned true (or there was none);
    // on false, failedPath (when given) holds the path of the refused value.
    static bool Walk(google::protobuf::MessageLite& message, MessageValueVisitor& visitor,
                     std::string* failedPath = nullptr);
};

}  // namespace qv
