// Typed reads of JSON values whose failures name the field they are about:
// the one set of readers every file loader builds its messages on.
// Free functions; none throws, whatever the value holds. Reentrant.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv {

// Why a typed read failed.
enum class JsonFieldFault : uint8_t {
    kNone,
    // Absent, or null.
    kMissing,
    // Present, of another kind (an object where a number belongs).
    kWrongKind,
    // Text that holds no value of the kind read.
    kNotParsed,
    // A number that is no int (a fraction, or beyond 32 bits).
    kNotInteger,
    // An array of another length than the one read.
    kWrongCount,
    // A number that is no finite float.
    kNotFinite,
};

// "is missing", "is of the wrong kind", ...: the fault as the tail of a
// sentence that begins with the field's path.
const char* DescribeJsonFieldFault(JsonFieldFault fault);

// A read's failure: the field (its path, as the caller names fields:
// "Light 0:position:x", "Media[].RootID") and why. Empty on success.
struct JsonFieldError {
    std::string path;
    JsonFieldFault fault = JsonFieldFault::kNone;

    explicit operator bool() const { return fault != JsonFieldFault::kNone; }
    // "<path> <fault>".
    std::string Describe() const;
};

// object[key] without the throw jsoncpp's own member access makes on a value
// that is no object: null when object is not an object or lacks key. Every
// reader of file content looks members up through this (or the readers
// below), never through operator[] or isMember on a value it has not checked.
const Json::Value* FindJsonMember(const Json::Value& object, const char* key);
// The same, the member itself or a null value.
const Json::Value& JsonMemberOrNull(const Json::Value& object, const char* key);

// Value reads. out is written only on success. None logs.
// A boolean.
JsonFieldFault ReadJsonBool(const Json::Value& value, bool& out);
// A number (a boolean is none), or a text that begins with one.
JsonFieldFault ReadJsonNumber(const Json::Value& value, double& out);
// A number that is an int, or a text that begins with one.
JsonFieldFault ReadJsonInt(const Json::Value& value, int& out);
// Text.
JsonFieldFault ReadJsonText(const Json::Value& value, std::string& out);
// A number read as ReadJsonNumber whose value a float holds finitely.
JsonFieldFault ReadJsonFloat(const Json::Value& value, float& out);

// Conversions of a scalar (no array or object) as jsoncpp makes them, for
// documents that let one kind stand for another. Null converts too.
// Text: a string as is, a number or boolean as jsoncpp writes it, null empty.
JsonFieldFault ConvertJsonToText(const Json::Value& value, std::string& out);
// Boolean: a boolean, a number (non-zero is true), null false; text is none.
JsonFieldFault ConvertJsonToBool(const Json::Value& value, bool& out);
// 32-bit integer: a number within range (reals truncated), a boolean, null
// 0; text is none.
JsonFieldFault ConvertJsonToInt(const Json::Value& value, int32_t& out);

// The lenient number read the loaders share: absent (null) gives
// defaultValue silently, a value of another kind gives defaultValue and is
// logged under path (GetDoubleFieldOrDefault). kNotFinite, out unchanged,
// when what was read is no finite float: the field is then unusable.
JsonFieldFault ReadJsonFloatOr(const Json::Value& value, const std::string& path, double defaultValue, float& out);

// Three or four numbers, written as an array ([x, y, z]) or as an object's
// members ({"x": .., "y": .., "z": ..}); components names them in either
// form. Each number is read as ReadJsonFloatOr, under the path
// "<elementPrefix>:<component>" in its log. out is written only on success;
// the error's path is path (kWrongKind: no array or object; kWrongCount: an
// array of another length) or "<path>:<component>" (kNotFinite).
// An array's element that is no number reads as 0.
JsonFieldError ReadJsonFloatArray(const Json::Value& value, const std::string& path,
                                  const std::string& elementPrefix, const char* const* components, size_t count,
                                  float* out);
// A member absent or null reads as its entry in defaults.
JsonFieldError ReadJsonFloatMembers(const Json::Value& value, const std::string& path,
                                    const std::string& elementPrefix, const char* const* components,
                                    const double* defaults, size_t count, float* out);

// Typed getters that log their failures. field is the value the caller looked
// up (null when absent); name is used in messages only. out is never null.
bool GetBoolField(const Json::Value& field, const std::string& name, bool* out);
bool TryGetBoolField(const Json::Value& field, const std::string& name, bool* out);
bool GetBoolFieldOrDefault(const Json::Value& field, const std::string& name, bool defaultValue);
bool TryGetDoubleField(const Json::Value& field, const std::string& name, double* out);
bool GetDoubleField(const Json::Value& field, const std::string& name, double* out);
double GetDoubleFieldOrDefault(const Json::Value& field, const std::string& name, double defaultValue);
bool TryGetIntField(const Json::Value& field, const std::string& name, int* out);
bool GetIntField(const Json::Value& field, const std::string& name, int* out);
int GetIntFieldOrDefault(const Json::Value& field, const std::string& name, int defaultValue);

// Reads object[key] as a string into out, which holds defaultValue unless a
// string was read. A missing key is fine when optional. An object that is
// neither an object nor null has no readable key and always fails.
bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& key,
                       std::string& out, bool optional, const std::string& defaultValue);
bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out);

}  // namespace qv
