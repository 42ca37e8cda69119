// Kind-checked reading of JSON members.
#include "jsonmembers.h"

#include <logging/logger.h>
#include <utils/jsonutils.h>

namespace qv::cfg {
namespace {

bool IsScalar(const Json::Value& value) {
    return !value.isArray() && !value.isObject();
}

}  // namespace

const Json::Value& Member(const Json::Value& object, const std::string& key) {
    return JsonMemberOrNull(object, key.c_str());
}

bool HasMember(const Json::Value& object, const std::string& key) {
    return FindJsonMember(object, key.c_str()) != nullptr;
}

bool ReadMemberAsText(const std::string& context, const std::string& key, const Json::Value& value, std::string& out) {
    if (IsScalar(value)) {
        try {
            out = value.asString();
            return true;
        } catch (const Json::Exception&) {
        }
    }
    LOG_ERROR("%s.%s should be text", context.c_str(), key.c_str());
    return false;
}

bool ReadMemberAsBool(const std::string& context, const std::string& key, const Json::Value& value, bool& out) {
    if (IsScalar(value) && !value.isString()) {
        try {
            out = value.asBool();
            return true;
        } catch (const Json::Exception&) {
        }
    }
    LOG_ERROR("%s.%s should be a boolean", context.c_str(), key.c_str());
    return false;
}

bool ReadMemberAsInt(const std::string& context, const std::string& key, const Json::Value& value, int32_t& out) {
    if (IsScalar(value) && !value.isString() && value.isConvertibleTo(Json::intValue)) {
        try {
            out = value.asInt();
            return true;
        } catch (const Json::Exception&) {
        }
    }
    LOG_ERROR("%s.%s should be a 32-bit integer", context.c_str(), key.c_str());
    return false;
}

}  // namespace qv::cfg
