// Reading members of definition documents without letting jsoncpp throw:
// its conversions raise exceptions on members of the wrong kind.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

namespace qv::cfg {

// object[key], or null when object is not an object or lacks the key.
const Json::Value& Member(const Json::Value& object, const std::string& key);
bool HasMember(const Json::Value& object, const std::string& key);

// Each logs "<context>.<key> should be ..." and returns false when the member
// cannot be read that way.
// Text: a string as is, a number or boolean as jsoncpp writes it, null empty.
bool ReadMemberAsText(const std::string& context, const std::string& key, const Json::Value& value, std::string& out);
// Boolean: a boolean, a number (non-zero is true), null false.
bool ReadMemberAsBool(const std::string& context, const std::string& key, const Json::Value& value, bool& out);
// 32-bit integer: a number within range (reals truncated), a boolean, null 0.
bool ReadMemberAsInt(const std::string& context, const std::string& key, const Json::Value& value, int32_t& out);

}  // namespace qv::cfg
