// Typed reads of JSON values and the logging field getters built on them.
#include <utils/jsonfields.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include <logging/logger.h>

namespace qv {
namespace {

// Reads JSON values into C++ types at three levels of strictness. The ReadJson functions accept a
// value of the right kind, and for numbers also text, and report a fault without logging; the
// ConvertJson functions take jsoncpp's wider conversions. The field getters call the readers and
// turn faults into log messages, zeros or defaults. The float array and member readers go through
// the double getter, so an unusable component falls back to its default while one too large for a
// float fails the whole read.
bool IsJsonScalar(const Json::Value& value) {
    return !value.isArray() && !value.isObject();
}

// A number (a boolean is none), as jsoncpp reads it.
bool IsJsonNumber(const Json::Value& value) {
    return value.isNumeric() && !value.isBool();
}

// The value of text's leading number of type T; false when it begins with
// none.
template <typename T>
bool ParseLeadingNumber(const std::string& text, T& out) {
    // Text after the number is ignored, so "12abc" gives 12 and, for an int, "3.7" gives 3. A
    // number out of range for T fails the extraction, and out keeps its value.
    std::istringstream stream(text);
    T number = 0;
    if (stream >> number) {
        out = number;
        return true;
    }
    return false;
}

}  // namespace

const char* DescribeJsonFieldFault(JsonFieldFault fault) {
    switch (fault) {
        case JsonFieldFault::kNone:
            return "is read";
        case JsonFieldFault::kMissing:
            return "is missing";
        case JsonFieldFault::kWrongKind:
            return "is of the wrong kind";
        case JsonFieldFault::kNotParsed:
            return "is text that holds no value of its kind";
        case JsonFieldFault::kNotInteger:
            return "is no 32-bit integer";
        case JsonFieldFault::kWrongCount:
            return "has the wrong number of elements";
        case JsonFieldFault::kNotFinite:
            return "is not a finite number";
    }
    // Reached when fault matches none of the cases, so a caller still gets printable text.
    return "is unreadable";
}

std::string JsonFieldError::Describe() const {
    return path + " " + DescribeJsonFieldFault(fault);
}

// The kind is tested first because jsoncpp's find accepts only an object or null. The result
// points into object, and a member holding JSON null is found, unlike an absent one.
const Json::Value* FindJsonMember(const Json::Value& object, const char* key) {
    return object.isObject() ? object.find(key, key + std::char_traits<char>::length(key)) : nullptr;
}

const Json::Value& JsonMemberOrNull(const Json::Value& object, const char* key) {
    // Static, so the reference returned for an absent member outlives the call. Readers then see
    // absent and null alike, as kMissing.
    static const Json::Value kNull;
    const Json::Value* member = FindJsonMember(object, key);
    return member != nullptr ? *member : kNull;
}

// out is written only on success; GetBoolFieldOrDefault relies on this to keep its default.
JsonFieldFault ReadJsonBool(const Json::Value& value, bool& out) {
    if (value.isBool()) {
        out = value.asBool();
        return JsonFieldFault::kNone;
    }
    return value.isNull() ? JsonFieldFault::kMissing : JsonFieldFault::kWrongKind;
}

JsonFieldFault ReadJsonNumber(const Json::Value& value, double& out) {
    if (value.isNull()) {
        return JsonFieldFault::kMissing;
    }
    if (IsJsonNumber(value)) {
        out = value.asDouble();
        return JsonFieldFault::kNone;
    }
    if (value.isString()) {
        return ParseLeadingNumber(value.asString(), out) ? JsonFieldFault::kNone : JsonFieldFault::kNotParsed;
    }
    return JsonFieldFault::kWrongKind;
}

JsonFieldFault ReadJsonInt(const Json::Value& value, int& out) {
    if (value.isNull()) {
        return JsonFieldFault::kMissing;
    }
    if (IsJsonNumber(value)) {
        // jsoncpp's isInt takes a real without a fraction that fits 32 bits: 3.0 is read as 3,
        // while 3.5 and 3000000000 are refused.
        if (!value.isInt()) {
            return JsonFieldFault::kNotInteger;
        }
        out = value.asInt();
        return JsonFieldFault::kNone;
    }
    if (value.isString()) {
        // Text is held to less than a number is: "3.7" is read as 3 here, though the number 3.7 is
        // refused above.
        return ParseLeadingNumber(value.asString(), out) ? JsonFieldFault::kNone : JsonFieldFault::kNotParsed;
    }
    return JsonFieldFault::kWrongKind;
}

JsonFieldFault ReadJsonText(const Json::Value& value, std::string& out) {
    if (value.isString()) {
        out = value.asString();
        return JsonFieldFault::kNone;
    }
    return value.isNull() ? JsonFieldFault::kMissing : JsonFieldFault::kWrongKind;
}

namespace {

// Whether number is one a float holds finitely (no rounding to infinity).
bool FitsFloat(double number) {
    return std::isfinite(number) && std::fabs(number) <= std::numeric_limits<float>::max();
}

}  // namespace

JsonFieldFault ReadJsonFloat(const Json::Value& value, float& out) {
    double number = 0;
    const JsonFieldFault fault = ReadJsonNumber(value, number);
    if (fault != JsonFieldFault::kNone) {
        return fault;
    }
    // A double can be finite and still too large for a float: 1e39 passes ReadJsonNumber and is
    // refused here, before the cast.
    if (!FitsFloat(number)) {
        return JsonFieldFault::kNotFinite;
    }
    out = static_cast<float>(number);
    return JsonFieldFault::kNone;
}

// Null becomes empty text, true becomes "true" and 5 becomes "5"; arrays and objects are of the
// wrong kind. A conversion that jsoncpp refuses by throwing falls through to the same fault.
JsonFieldFault ConvertJsonToText(const Json::Value& value, std::string& out) {
    if (IsJsonScalar(value)) {
        try {
            out = value.asString();
            return JsonFieldFault::kNone;
        } catch (const Json::Exception&) {
        }
    }
    return JsonFieldFault::kWrongKind;
}

// Null and 0 give false, other numbers true. Strings are turned away, so "false" is never taken
// for a truth value.
JsonFieldFault ConvertJsonToBool(const Json::Value& value, bool& out) {
    if (IsJsonScalar(value) && !value.isString()) {
        try {
            out = value.asBool();
            return JsonFieldFault::kNone;
        } catch (const Json::Exception&) {
        }
    }
    return JsonFieldFault::kWrongKind;
}

JsonFieldFault ConvertJsonToInt(const Json::Value& value, int32_t& out) {
    if (IsJsonScalar(value) && !value.isString()) {
        // Looser than ReadJsonInt: a real in range is truncated, so 3.7 gives 3, true gives 1 and
        // null gives 0. Only a number outside the 32-bit range stops here.
        if (!value.isConvertibleTo(Json::intValue)) {
            return JsonFieldFault::kNotInteger;
        }
        try {
            out = value.asInt();
            return JsonFieldFault::kNone;
        } catch (const Json::Exception&) {
        }
    }
    return JsonFieldFault::kWrongKind;
}

// A missing or unreadable value yields the default, the latter after a log message under path. So
// kNotFinite is the only fault returned, and the default has to fit a float as well.
JsonFieldFault ReadJsonFloatOr(const Json::Value& value, const std::string& path, double defaultValue, float& out) {
    const double number = GetDoubleFieldOrDefault(value, path, defaultValue);
    if (!FitsFloat(number)) {
        return JsonFieldFault::kNotFinite;
    }
    out = static_cast<float>(number);
    return JsonFieldFault::kNone;
}

JsonFieldError ReadJsonFloatArray(const Json::Value& value, const std::string& path,
                                  const std::string& elementPrefix, const char* const* components, size_t count,
                                  float* out) {
    if (!value.isArray()) {
        return {path, JsonFieldFault::kWrongKind};
    }
    // Components are gathered here first, so out stays untouched when a later one fails. The size
    // of this buffer also caps count at 4.
    float numbers[4] = {};
    if (value.size() != count || count > std::size(numbers)) {
        return {path, JsonFieldFault::kWrongCount};
    }
    for (Json::ArrayIndex i = 0; i < count; ++i) {
        const std::string component = std::string(":") + components[i];
        // elementPrefix names the component in log messages, path in the returned error. A null or
        // unreadable element counts as 0 and does not fail the array.
        if (ReadJsonFloatOr(value[i], elementPrefix + component, 0.0, numbers[i]) != JsonFieldFault::kNone) {
            return {path + component, JsonFieldFault::kNotFinite};
        }
    }
    std::copy(numbers, numbers + count, out);
    return {};
}

// Like ReadJsonFloatArray, but looks components up by name, so absent ones take their entry of
// defaults and members not listed in components are ignored.
JsonFieldError ReadJsonFloatMembers(const Json::Value& value, const std::string& path,
                                    const std::string& elementPrefix, const char* const* components,
                                    const double* defaults, size_t count, float* out) {
    if (!value.isObject()) {
        return {path, JsonFieldFault::kWrongKind};
    }
    float numbers[4] = {};
    if (count > std::size(numbers)) {
        return {path, JsonFieldFault::kWrongCount};
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string component = std::string(":") + components[i];
        if (ReadJsonFloatOr(JsonMemberOrNull(value, components[i]), elementPrefix + component, defaults[i],
                            numbers[i]) != JsonFieldFault::kNone) {
            return {path + component, JsonFieldFault::kNotFinite};
        }
    }
    std::copy(numbers, numbers + count, out);
    return {};
}

bool TryGetBoolField(const Json::Value& field, const std::string& name, bool* out) {
    *out = false;
    // The reader leaves out alone on a fault, so the false set above stands. An absent field is
    // not logged, which lets callers treat it as optional.
    switch (ReadJsonBool(field, *out)) {
        case JsonFieldFault::kNone:
            return true;
        case JsonFieldFault::kMissing:
            return false;
        default:
            LOG_ERROR("%s field is not a bool", name.c_str());
            return false;
    }
}

namespace {

// A field that must be there: tryGet's answer, and where it fails (it logged
// why already, for a field of the wrong kind) "does not exist" too, with out
// reset to its zero.
template <typename T>
bool GetRequiredField(bool (*tryGet)(const Json::Value&, const std::string&, T*), const Json::Value& field,
                      const std::string& name, T* out) {
    if (tryGet(field, name, out)) {
        return true;
    }
    LOG_ERROR("%s field does not exist", name.c_str());
    *out = T{};
    return false;
}

}  // namespace

bool GetBoolField(const Json::Value& field, const std::string& name, bool* out) {
    return GetRequiredField(&TryGetBoolField, field, name, out);
}

// Reads directly instead of through TryGetBoolField, so a field of the wrong kind gives the
// default without a log message.
bool GetBoolFieldOrDefault(const Json::Value& field, const std::string&, bool defaultValue) {
    bool value = defaultValue;
    ReadJsonBool(field, value);
    return value;
}

bool TryGetDoubleField(const Json::Value& field, const std::string& name, double* out) {
    *out = 0;
    switch (ReadJsonNumber(field, *out)) {
        case JsonFieldFault::kNone:
            return true;
        case JsonFieldFault::kMissing:
            return false;
        case JsonFieldFault::kNotParsed:
            LOG_ERROR("%s field string does not contain a double", name.c_str());
            return false;
        default:
            LOG_ERROR("%s field is not a double", name.c_str());
            return false;
    }
}

bool GetDoubleField(const Json::Value& field, const std::string& name, double* out) {
    return GetRequiredField(&TryGetDoubleField, field, name, out);
}

double GetDoubleFieldOrDefault(const Json::Value& field, const std::string& name, double defaultValue) {
    double value = 0;
    // A field that holds 0 returns 0, since the success flag and not the value decides. A field of
    // the wrong kind is logged and gives the default.
    return TryGetDoubleField(field, name, &value) ? value : defaultValue;
}

bool TryGetIntField(const Json::Value& field, const std::string& name, int* out) {
    *out = 0;
    switch (ReadJsonInt(field, *out)) {
        case JsonFieldFault::kNone:
            return true;
        case JsonFieldFault::kMissing:
            return false;
        // Only JSON numbers come here, either with a fraction or beyond 32 bits; the message is
        // the same for both.
        case JsonFieldFault::kNotInteger:
            LOG_ERROR("%s field contains a double instead of an int, value will not convert without truncation",
                      name.c_str());
            return false;
        case JsonFieldFault::kNotParsed:
            LOG_ERROR("%s field string does not contain an int", name.c_str());
            return false;
        default:
            LOG_ERROR("%s field is not an int", name.c_str());
            return false;
    }
}

bool GetIntField(const Json::Value& field, const std::string& name, int* out) {
    return GetRequiredField(&TryGetIntField, field, name, out);
}

int GetIntFieldOrDefault(const Json::Value& field, const std::string& name, int defaultValue) {
    int value = 0;
    return TryGetIntField(field, name, &value) ? value : defaultValue;
}

bool TryGetStringField(const std::string& objectName, const Json::Value& object, const std::string& key,
                       std::string& out, bool optional, const std::string& defaultValue) {
    // Set first, so out holds the default on each path that reads no string, failures included.
    out = defaultValue;
    // A null object counts as one without members, so an optional key may be absent from it; an
    // array or a scalar in its place is an error.
    const bool readable = object.isObject() || object.isNull();
    const Json::Value* value = FindJsonMember(object, key.c_str());
    if (value != nullptr && ReadJsonText(*value, out) == JsonFieldFault::kNone) {
        return true;
    }
    // Only an absent key is excused. One that is present but null or of another kind is logged,
    // even when optional.
    if (value == nullptr && optional && readable) {
        return true;
    }
    LOG_ERROR("expected string for %s.%s field", objectName.c_str(), key.c_str());
    return false;
}

bool TryGetStringField(const std::string& name, const Json::Value& value, std::string& out) {
    if (ReadJsonText(value, out) == JsonFieldFault::kNone) {
        return true;
    }
    LOG_ERROR("expected string for %s field", name.c_str());
    // Unlike the overload with a default, a failure here leaves out empty.
    out.clear();
    return false;
}

}  // namespace qv
