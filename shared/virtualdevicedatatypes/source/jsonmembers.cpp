// Kind-checked reading of JSON members.
#include "jsonmembers.h"

#include <logging/logger.h>
#include <utils/jsonfields.h>

namespace qv::cfg {

// Gives the definition parsers access to JSON members without exceptions: lookups yield null or
// false, and a failed conversion becomes a logged error and a false result that the caller passes
// up.
const Json::Value& Member(const Json::Value& object, const std::string& key) {
    return JsonMemberOrNull(object, key.c_str());
}

// Lets callers skip an absent member before reading it; Member() would hand them a null, which the
// readers below convert without an error.
bool HasMember(const Json::Value& object, const std::string& key) {
    return FindJsonMember(object, key.c_str()) != nullptr;
}

bool ReadMemberAsText(const std::string& context, const std::string& key, const Json::Value& value, std::string& out) {
    // Every kind of fault ends in the same message; only success is told apart.
    if (ConvertJsonToText(value, out) == JsonFieldFault::kNone) {
        return true;
    }
    LOG_ERROR("%s.%s should be text", context.c_str(), key.c_str());
    return false;
}

bool ReadMemberAsBool(const std::string& context, const std::string& key, const Json::Value& value, bool& out) {
    if (ConvertJsonToBool(value, out) == JsonFieldFault::kNone) {
        return true;
    }
    LOG_ERROR("%s.%s should be a boolean", context.c_str(), key.c_str());
    return false;
}

bool ReadMemberAsInt(const std::string& context, const std::string& key, const Json::Value& value, int32_t& out) {
    if (ConvertJsonToInt(value, out) == JsonFieldFault::kNone) {
        return true;
    }
    LOG_ERROR("%s.%s should be a 32-bit integer", context.c_str(), key.c_str());
    return false;
}

}  // namespace qv::cfg
