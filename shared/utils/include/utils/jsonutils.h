// Reading JSON files with their "Includes" merged, and typed field getters
// with uniform messages. Free functions; none throws. Reentrant.
#pragma once

#include <json/value.h>

#include <ostream>
#include <string>

namespace qv {

// The whole file; empty (logged) unless a regular file of kMaxJsonFileBytes.
std::string JsonFileToString(const std::string& path);

// Comments allowed and any value accepted at the root. On failure the
// reader's formatted messages go to errors.
bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors);

// Reads, parses and resolves the includes of a file. A file that cannot be
// read, or is empty, fails without writing to errors. On an include failure
// root keeps every merge that succeeded.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors);
// The same, logging the collected errors on failure.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root);

// Tries directory + name, the data directory + name, then the data directory
// + the bare file name. directory ends in a separator. Empty when none exists.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);

// Resolves every "Includes" member at any depth of value. Every include is
// tried; the result is false when any failed. context names value in messages.
bool ProcessJsonIncludes(const std::string& context, const std::string& directory, Json::Value& value,
                         std::ostream& errors);
// Resolves the "Includes" member of one object and removes it.
bool ResolveJsonIncludes(const std::string& context, const std::string& directory, Json::Value& object,
                         std::ostream& errors);
// Merges source into destination: destination's scalars win, arrays are
// joined (destination's elements first), objects merge member by member.
bool MergeJsonValues(const std::string& context, const Json::Value& source, Json::Value& destination,
                     std::ostream& errors);

// object[key] without the throw jsoncpp's own member access makes on a value
// that is no object: null when object is not an object or lacks key. Every
// reader of file content looks members up through this (or the readers
// below), never through operator[] or isMember on a value it has not checked.
const Json::Value* FindJsonMember(const Json::Value& object, const char* key);
// The same, the member itself or a null value.
const Json::Value& JsonMemberOrNull(const Json::Value& object, const char* key);

// Typed getters. field is the value the caller looked up (null when absent);
// name is used in messages only. out is never null.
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
