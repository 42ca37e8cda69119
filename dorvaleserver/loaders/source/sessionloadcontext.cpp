// The reading helpers shared by the sections of a session load.
#include <dorvaleloaders/sessionloadcontext.h>

#include <cstdarg>
#include <cstring>

#include <logging/logger.h>
#include <utils/jsonfields.h>
#include <utils/posevalues.h>

#include <dorvaleloaders/loaderstate.h>
#include <dorvaleloaders/sessionkeys.h>

namespace qv {

// Reads typed fields out of a session manifest for the section loaders and reports what is wrong
// with them. A reader looks its member up, lets allowMissing decide whether absence is an error,
// and leaves the default in its output where no usable value was read. Messages about a single
// field go to the log, while failures of a section go through LogLoadError, which prefers the
// load's own error sink when one is set. ReadSectionPose joins the vector and quaternion readers
// with the handedness conversions, so its callers get poses already in the right-handed form.
void SessionLoadContext::LogLoadError(const char* format, ...) const {
    va_list arguments;
    va_start(arguments, format);
    if (errors != nullptr) {
        errors->LogLoadErrorV(format, arguments);
    } else {
        std::string text;
        FormatLogTextInto(text, format, arguments);
        LOG_ERROR("%s", text.c_str());
    }
    va_end(arguments);
}

// A context with no load attached counts as not cancelled, so the readers also work outside a
// running load.
bool SessionLoadContext::IsCancelled() const {
    return load != nullptr && load->IsCancelled();
}

namespace session {
namespace {

// The member, or null when object is not an object or lacks it. Never
// throws, whatever object holds.
const Json::Value* FindMember(const Json::Value& object, const char* key) {
    return FindJsonMember(object, key);
}

// Shared absent-member rule of the readers.
bool AcceptMissing(const std::string& objectName, const char* key, bool allowMissing) {
    // The result becomes the reader's own result: an optional member that is absent succeeds with
    // the default already in place, a required one fails with a message.
    if (!allowMissing) {
        LOG_ERROR("expected a %s.%s field", objectName.c_str(), key);
    }
    return allowMissing;
}

// An array of N numbers into out: the layer's read, with this family's
// messages. Element names get the suffixes.
template <size_t N>
bool ReadNumbers(const std::string& objectName, const Json::Value& array, const char* key, const char* kind,
                 const char* const (&suffixes)[N], float (&out)[N]) {
    const JsonFieldError error = ReadJsonFloatArray(array, objectName + "." + key, objectName, suffixes, N, out);
    switch (error.fault) {
        case JsonFieldFault::kNone:
            return true;
        case JsonFieldFault::kWrongKind:
            LOG_ERROR("expected array for %s.%s %s field", objectName.c_str(), key, kind);
            return false;
        case JsonFieldFault::kWrongCount:
            LOG_ERROR("invalid array element count for %s.%s field, expected %zu", objectName.c_str(), key, N);
            return false;
        default:
            LOG_ERROR("%s.%s field holds a number out of range", objectName.c_str(), key);
            return false;
    }
}

}  // namespace

// True means the caller has to stop. The cancellation is then already reported as a load error, so
// the caller need not add a message.
bool StopIfCancelled(const SessionLoadContext& context) {
    if (!context.IsCancelled()) {
        return false;
    }
    context.LogLoadError("Loading was cancelled");
    return true;
}

// Success has two forms: an absent section gives true with outArray null, so callers must test the
// pointer before iterating. A member of another kind gives false, and the pointer is reset so that
// the wrong value cannot be walked as an array.
bool GetSectionArray(const SessionLoadContext& context, const char* key, const Json::Value*& outArray) {
    outArray = FindMember(context.manifestRoot, key);
    if (outArray == nullptr) {
        return true;
    }
    if (!outArray->isArray()) {
        context.LogLoadError("%s block is not an array", key);
        outArray = nullptr;
        return false;
    }
    return true;
}

// A member that is present yields true, so false means only that a required member is missing.
bool TryGetBoolField(const std::string& objectName, const Json::Value& object, const char* key, bool& out,
                     bool allowMissing, bool defaultValue) {
    out = defaultValue;
    const Json::Value* value = FindMember(object, key);
    if (value == nullptr) {
        return AcceptMissing(objectName, key, allowMissing);
    }
    ReadJsonBool(*value, out);
    return true;
}

bool TryGetIntField(const std::string& objectName, const Json::Value& object, const char* key, int& out,
                    bool allowMissing, int defaultValue) {
    out = defaultValue;
    const Json::Value* value = FindMember(object, key);
    if (value == nullptr) {
        return AcceptMissing(objectName, key, allowMissing);
    }
    // The fallback for a value that cannot be used is the same default as for an absent member, so
    // the two cases look alike to the caller.
    out = GetIntFieldOrDefault(*value, objectName, defaultValue);
    return true;
}

bool TryGetFloatField(const std::string& objectName, const Json::Value& object, const char* key, float& out,
                      bool allowMissing, float defaultValue) {
    out = defaultValue;
    const Json::Value* value = FindMember(object, key);
    if (value == nullptr) {
        return AcceptMissing(objectName, key, allowMissing);
    }
    // The number goes into a local first, so out still holds the default when the read reports a
    // fault.
    float read = defaultValue;
    if (ReadJsonFloatOr(*value, objectName, defaultValue, read) != JsonFieldFault::kNone) {
        LOG_ERROR("%s.%s field holds a number out of range", objectName.c_str(), key);
        return false;
    }
    out = read;
    return true;
}

// Checks only the shape and the number range of the three elements. TryGetVec3Field adds the check
// of the vector's value on top of this.
bool TryGetVec3Numbers(const std::string& objectName, const Json::Value& object, const char* key, glm::vec3& out,
                       bool allowMissing, const glm::vec3& defaultValue) {
    out = defaultValue;
    const Json::Value* value = FindMember(object, key);
    if (value == nullptr) {
        return AcceptMissing(objectName, key, allowMissing);
    }
    static const char* const kSuffixes[3] = {"x", "y", "z"};
    float numbers[3];
    if (!ReadNumbers(objectName, *value, key, "vec3", kSuffixes, numbers)) {
        return false;
    }
    out = glm::vec3(numbers[0], numbers[1], numbers[2]);
    return true;
}

// Reads into a local and hands it over only after CheckVectorValue accepts it. An absent optional
// member takes the same path, so the default is checked too.
bool TryGetVec3Field(const std::string& objectName, const Json::Value& object, const char* key, glm::vec3& out,
                     bool allowMissing, const glm::vec3& defaultValue) {
    glm::vec3 read = defaultValue;
    if (!TryGetVec3Numbers(objectName, object, key, read, allowMissing, defaultValue)) {
        out = defaultValue;
        return false;
    }
    const PoseValueFault fault = CheckVectorValue(read);
    if (fault != PoseValueFault::kNone) {
        LOG_ERROR("%s.%s field is %s", objectName.c_str(), key, DescribePoseValueFault(fault));
        out = defaultValue;
        return false;
    }
    out = read;
    return true;
}

bool TryGetQuatField(const std::string& objectName, const Json::Value& object, const char* key, glm::quat& out,
                     bool allowMissing, const glm::quat& defaultValue) {
    out = defaultValue;
    const Json::Value* value = FindMember(object, key);
    if (value == nullptr) {
        return AcceptMissing(objectName, key, allowMissing);
    }
    // The file stores w first, the order in which the glm::quat constructor below takes its
    // arguments. Thus [1, 0, 0, 0] is the identity.
    static const char* const kSuffixes[4] = {"w", "x", "y", "z"};
    float numbers[4];
    if (!ReadNumbers(objectName, *value, key, "quat", kSuffixes, numbers)) {
        return false;
    }
    glm::quat unit(1.0f, 0.0f, 0.0f, 0.0f);
    const PoseValueFault fault = CheckRotationValue(glm::quat(numbers[0], numbers[1], numbers[2], numbers[3]), &unit);
    if (fault != PoseValueFault::kNone) {
        LOG_ERROR("%s.%s field is %s", objectName.c_str(), key, DescribePoseValueFault(fault));
        return false;
    }
    // The output is the quaternion that CheckRotationValue wrote to unit, not the four numbers as
    // they stood in the file.
    out = unit;
    return true;
}

bool TryGetStringField(const std::string& objectName, const Json::Value& object, const char* key,
                       std::string& out, bool allowMissing, const std::string& defaultValue) {
    // The qv:: qualifier is needed: without it the name would resolve to this very function, which
    // has the same parameters, and the call would recurse without end.
    return qv::TryGetStringField(objectName, object, key, out, allowMissing, defaultValue);
}

// Both members are optional: a missing position means the origin and a missing rotation the
// identity. The outputs are written only after both have been read, so a failure leaves the
// caller's values as they were.
bool ReadSectionPose(const SessionLoadContext& context, const char* section, int index, const Json::Value& element,
                     glm::vec3& position, glm::quat& rotation) {
    // The field readers name the element without its index, as in "section[]". The load error
    // below adds the index that tells which element failed.
    const std::string objectName = std::string(section) + "[]";
    glm::vec3 readPosition(0.0f);
    if (!TryGetVec3Field(objectName, element, sessionkeys::kPos, readPosition, true, glm::vec3(0.0f))) {
        context.LogLoadError("%s[%d]:%s field is invalid", section, index, sessionkeys::kPos);
        return false;
    }
    glm::quat readRotation(1.0f, 0.0f, 0.0f, 0.0f);
    if (!TryGetQuatField(objectName, element, sessionkeys::kRot, readRotation, true,
                         glm::quat(1.0f, 0.0f, 0.0f, 0.0f))) {
        context.LogLoadError("%s[%d]:%s field is invalid", section, index, sessionkeys::kRot);
        return false;
    }
    ConvertPositionHandedness(context, readPosition, position);
    ConvertRotationHandedness(context, readRotation, rotation);
    return true;
}

// Right-handed input passes unchanged. Left-handed input is mirrored across x, so (1, 2, 3)
// becomes (-1, 2, 3).
void ConvertPositionHandedness(const SessionLoadContext& context, const glm::vec3& in, glm::vec3& out) {
    out = in;
    if (context.handedness == SessionLoadContext::kLeftHanded) {
        out.x = -in.x;
    }
}

// Must mirror the same axis as ConvertPositionHandedness, or positions and rotations would
// disagree. w and x stay: a turn about x is unchanged, while a quarter turn about y, (0.707, 0,
// 0.707, 0) in w, x, y, z order, becomes (0.707, 0, -0.707, 0), the opposite turn.
void ConvertRotationHandedness(const SessionLoadContext& context, const glm::quat& in, glm::quat& out) {
    out = in;
    if (context.handedness == SessionLoadContext::kLeftHanded) {
        // The mirror across x conjugating the rotation: M R M^-1 with
        // M = diag(-1, 1, 1).
        out.y = -in.y;
        out.z = -in.z;
    }
}

}  // namespace session
}  // namespace qv
