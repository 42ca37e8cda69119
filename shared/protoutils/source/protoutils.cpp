// Conversions of vectors, quaternions, poses, identifiers, matrices, setting
// values and surface formats.
#include <protoutils/protoutils.h>

#include <vector>

#include "channels.pb.h"
#include "graphics.pb.h"
#include "math.pb.h"
#include "properties.pb.h"
#include "qvsdktypes.pb.h"

#include <utils/mathutils.h>

namespace qv::ProtoUtilsDetail {

namespace {

// Copies maths values, identifiers, matrices and surface formats field by field between glm types,
// plain structs and protobuf messages, and reads vectors and rotations out of setting variants.
// The helpers in the unnamed namespace do the shared work: two pull numbers out of a variant and
// one checks a matrix's element count before it is indexed. Conversions that can fail exist as
// ConvertToChecked, which returns false, or as a ConvertTo that only logs; in both forms a failed
// conversion leaves the destination as it was. No state is kept between calls.
constexpr int kMatrixValues = 16;

// The values of a float or integer list, as floats, when the variant holds one.
bool GetListValues(const qv::cfg::Variant& variant, std::vector<float>& values) {
    if (variant.has_float_list()) {
        values.assign(variant.float_list().values().begin(), variant.float_list().values().end());
        return true;
    }
    // Integers are narrowed to float one by one, so magnitudes above 16777216 may be rounded:
    // 16777217 becomes 16777216.
    if (variant.has_int_list()) {
        // push_back appends, so old contents must go first; the float branch gets the same effect
        // from assign.
        values.clear();
        for (int64_t value : variant.int_list().values()) {
            values.push_back(static_cast<float>(value));
        }
        return true;
    }
    // Here values is left as the caller passed it, so callers look at it only after a true result.
    return false;
}

// Reads a single number, trying the float before the integer. The output is written only when the
// result is true.
bool GetScalarValue(const qv::cfg::Variant& variant, float& value) {
    if (variant.has_float_value()) {
        value = variant.float_value();
        return true;
    }
    if (variant.has_int_value()) {
        value = static_cast<float>(variant.int_value());
        return true;
    }
    return false;
}

// Accepts a matrix with at least 16 elements, which makes indices 0 to 15 valid for the copy loops
// that follow. With 12 elements it returns false; with 20 it warns and returns true, and elements
// 16 to 19 are ignored.
bool CheckMatrixSize(const qv::math::QVMat4f& source) {
    if (source.elements_size() < kMatrixValues) {
        LOG_ERROR("ConvertTo failed, matrix holds %d values instead of 16", source.elements_size());
        return false;
    }
    if (source.elements_size() > kMatrixValues) {
        LOG_WARNING("Matrix holds %d values, using the first 16", source.elements_size());
    }
    return true;
}

}  // namespace

void ConvertTo(const glm::vec3& source, qv::math::QVVec3f& destination) {
    destination.set_x(source.x);
    destination.set_y(source.y);
    destination.set_z(source.z);
}

void ConvertTo(const qv::math::QVVec3f& source, glm::vec3& destination) {
    destination = glm::vec3(source.x(), source.y(), source.z());
}

void ConvertTo(const ::QVVec3f& source, qv::math::QVVec3f& destination) {
    destination.set_x(source.x);
    destination.set_y(source.y);
    destination.set_z(source.z);
}

void ConvertTo(const qv::math::QVVec3f& source, ::QVVec3f& destination) {
    destination.x = source.x();
    destination.y = source.y();
    destination.z = source.z();
}

void ConvertTo(const glm::quat& source, qv::math::QVQuaternionf& destination) {
    destination.set_x(source.x);
    destination.set_y(source.y);
    destination.set_z(source.z);
    destination.set_w(source.w);
}

// Assigning by member name keeps this independent of component order, which differs between glm's
// constructor (w first) and the x, y, z, w sequence used here.
void ConvertTo(const qv::math::QVQuaternionf& source, glm::quat& destination) {
    destination.x = source.x();
    destination.y = source.y();
    destination.z = source.z();
    destination.w = source.w();
}

void ConvertTo(const ::QVQuaternionf& source, qv::math::QVQuaternionf& destination) {
    destination.set_x(source.x);
    destination.set_y(source.y);
    destination.set_z(source.z);
    destination.set_w(source.w);
}

void ConvertTo(const qv::math::QVQuaternionf& source, ::QVQuaternionf& destination) {
    destination.x = source.x();
    destination.y = source.y();
    destination.z = source.z();
    destination.w = source.w();
}

void ConvertTo(const glm::vec3& source, ::QVVec3f& destination) {
    destination.x = source.x;
    destination.y = source.y;
    destination.z = source.z;
}

void ConvertTo(const ::QVVec3f& source, glm::vec3& destination) {
    destination = glm::vec3(source.x, source.y, source.z);
}

void ConvertTo(const glm::quat& source, ::QVQuaternionf& destination) {
    destination.x = source.x;
    destination.y = source.y;
    destination.z = source.z;
    destination.w = source.w;
}

void ConvertTo(const ::QVQuaternionf& source, glm::quat& destination) {
    destination.x = source.x;
    destination.y = source.y;
    destination.z = source.z;
    destination.w = source.w;
}

void ConvertTo(const qv::ch::Vec3ChannelDataEvent& source, qv::math::QVVec3f& destination) {
    destination.set_x(source.x());
    destination.set_y(source.y());
    destination.set_z(source.z());
}

void ConvertTo(const qv::ch::QuatChannelDataEvent& source, qv::math::QVQuaternionf& destination) {
    destination.set_x(source.x());
    destination.set_y(source.y());
    destination.set_z(source.z());
    destination.set_w(source.w());
}

// The mutable_ accessors create the submessages, so position and rotation both count as present
// afterwards, even when their values are all zero.
void ConvertTo(const ::QVTransform& source, qv::math::QVTransform& destination) {
    ConvertTo(source.position, *destination.mutable_position());
    ConvertTo(source.rotation, *destination.mutable_rotation());
}

// A missing position or rotation is read from protobuf's default instance, so the destination
// receives default values and does not keep its earlier ones.
void ConvertTo(const qv::math::QVTransform& source, ::QVTransform& destination) {
    ConvertTo(source.position(), destination.position);
    ConvertTo(source.rotation(), destination.rotation);
}

void ConvertTo(const ::QVCoordinateFrameUID& source, qv::sd::QVCoordinateFrameUID& destination) {
    // add_data appends, so without the clear a reused message would hold four entries, and a
    // reader taking the first two would get the old identifier.
    destination.Clear();
    destination.add_data(source.data[0]);
    destination.add_data(source.data[1]);
}

void ConvertTo(const qv::sd::QVCoordinateFrameUID& source, ::QVCoordinateFrameUID& destination) {
    // Missing entries become 0 and extra ones are ignored: a message holding only 6 gives {6, 0},
    // an empty one {0, 0}.
    destination.data[0] = source.data_size() > 0 ? source.data(0) : 0;
    destination.data[1] = source.data_size() > 1 ? source.data(1) : 0;
}

void ConvertTo(const ::QVMat4f& source, qv::math::QVMat4f& destination) {
    // Elements are appended in column-major order. Without the clear, a reused message would grow
    // to 32 elements and the readers below would take the first 16, which are the old matrix.
    destination.clear_elements();
    destination.mutable_elements()->Reserve(kMatrixValues);
    for (float value : source.matrix_colmajor) {
        destination.add_elements(value);
    }
}

// Copies the elements in message order, so the array is column-major like the matrices written
// above.
bool ConvertToChecked(const qv::math::QVMat4f& source, float (&destination)[16]) {
    if (!CheckMatrixSize(source)) {
        return false;
    }
    for (int i = 0; i < kMatrixValues; ++i) {
        destination[i] = source.elements(i);
    }
    return true;
}

bool ConvertToChecked(const qv::math::QVMat4f& source, glm::mat4& destination) {
    if (!CheckMatrixSize(source)) {
        return false;
    }
    for (int i = 0; i < kMatrixValues; ++i) {
        // glm indexes the column first, so i / 4 is the column and i % 4 the row. Element 6 goes
        // to destination[1][2], and elements 12 to 15 fill the last column.
        destination[i / 4][i % 4] = source.elements(i);
    }
    return true;
}

// The result is dropped, so a caller sees a short matrix only through the log and an unchanged
// array. Use ConvertToChecked where the caller must react.
void ConvertTo(const qv::math::QVMat4f& source, float (&destination)[16]) { ConvertToChecked(source, destination); }

void ConvertTo(const qv::math::QVMat4f& source, glm::mat4& destination) { ConvertToChecked(source, destination); }

// A single number fills all three components, so 0.5 gives (0.5, 0.5, 0.5). A list needs at least
// three values, and any after the third are ignored.
void ConvertTo(const qv::cfg::Variant& source, glm::vec3& destination) {
    float scalar = 0.0f;
    std::vector<float> values;
    if (GetScalarValue(source, scalar)) {
        destination = glm::vec3(scalar);
    } else if (GetListValues(source, values) && values.size() >= 3) {
        destination = glm::vec3(values[0], values[1], values[2]);
    } else {
        LOG_WARNING("no matching vector 3 definition in configuration setting message");
    }
}

void ConvertTo(const qv::cfg::Variant& source, glm::vec4& destination) {
    float scalar = 0.0f;
    std::vector<float> values;
    if (GetScalarValue(source, scalar)) {
        destination = glm::vec4(scalar);
    } else if (GetListValues(source, values) && values.size() >= 3) {
        // A three-value list gets w = 1, so [1, 2, 3] becomes (1, 2, 3, 1). A scalar, by contrast,
        // is copied into w as well.
        destination = glm::vec4(values[0], values[1], values[2], values.size() == 3 ? 1.0f : values[3]);
    } else {
        LOG_WARNING("no matching vector 3 or 4 definition in configuration setting message");
    }
}

void ConvertTo(const qv::cfg::Variant& source, glm::quat& destination) {
    std::vector<float> values;
    // The list length decides the meaning, so it must be exactly 3 or 4; unlike the vector
    // overloads, longer lists are refused, and so is a single number.
    bool isList = GetListValues(source, values);
    if (isList && values.size() == 3) {
        // Euler angles in degrees, turned by glm's constructor from angles.
        destination = qv::QuatFromEulerDegrees(glm::vec3(values[0], values[1], values[2]));
    } else if (isList && values.size() == 4) {
        // The list is w, x, y, z, the order of glm's constructor.
        destination = glm::quat(values[0], values[1], values[2], values[3]);
    } else {
        LOG_WARNING("no matching quaternion definition in configuration setting message");
    }
}

bool ConvertToChecked(const QVSurfaceFormat& source, qv::sd::SurfaceFormat& destination) {
    // Tested before the general path, so this value maps to SURFACE_FORMAT_0 whatever its own
    // number is.
    if (source == QVSurfaceFormat_Ensure32Bits) {
        destination = qv::sd::SURFACE_FORMAT_0;
        return true;
    }
    if (!qv::sd::SurfaceFormat_IsValid(source)) {
        LOG_ERROR("Unhandled surface format");
        return false;
    }
    // The number is carried over unchanged, so a format added to one enum needs the same number in
    // the other.
    destination = static_cast<qv::sd::SurfaceFormat>(source);
    return true;
}

bool ConvertToChecked(const qv::sd::SurfaceFormat& source, QVSurfaceFormat& destination) {
    // An enum variable can hold a number the schema does not declare, so the value is checked
    // before the cast.
    if (!qv::sd::SurfaceFormat_IsValid(source)) {
        LOG_ERROR("Unhandled surface format");
        return false;
    }
    destination = static_cast<QVSurfaceFormat>(source);
    return true;
}

}  // namespace qv::ProtoUtilsDetail
