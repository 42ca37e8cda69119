// Reading JSON files with their "Includes" merged, and typed field getters
// with uniform messages. Free functions; none throws. Reentrant.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// The whole file; empty (logged) unless a regular file of kMaxJsonFileBytes.
std::string JsonFileToString(const std::string& path);

// Comments allowed and any value accepted at the root. On failure the
// reader's formatted messages go to errors.
bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors);

// A bound on the size of one document read with its includes: the elements
// of the arrays held under the listed member names, at any depth, and the
// entries of every "Includes" list, as each file writes them; a file counts
// again each time it is merged. Each file is counted from its text before it
// is parsed and merged, so a document past the bound is refused before it
// grows, and the count is made again on what was parsed. Duplicate members
// and merges in which the including value wins count all the same.
struct JsonElementBound {
    // The most elements; 0 or less bounds nothing.
    int64_t maxElements = 0;
    // Names the bound in messages (a setting's name).
    std::string name;
    // Member names whose arrays' elements count.
    std::vector<std::string> countedLists;
    // Out: the elements counted so far, and whether the bound refused the
    // document.
    int64_t counted = 0;
    bool exceeded = false;
};

// Reads, parses and resolves the includes of a file. A file that cannot be
// read, or is empty, fails without writing to errors. On an include failure
// root keeps every merge that succeeded. Whatever the includes, a document
// holds at most kMaxJsonFileBytes of text (a file counting again each time it
// is merged), nests at most kMaxJsonDocumentDepth containers deep once merged
// and includes through at most kMaxJsonIncludeNesting files in a chain; past
// any of these it fails at once, keeping what was merged before.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors);
// The same, logging the collected errors on failure.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root);
// The same under bound: past it, bound.exceeded is set and the read fails at
// once, keeping what was merged before.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors, JsonElementBound& bound);

// How deep a merged document may nest: as deep as the parser reads one file.
inline constexpr int kMaxJsonDocumentDepth = 1000;
// How many files an include chain may pass through (a file including one
// that includes another is a chain of three).
inline constexpr int kMaxJsonIncludeNesting = 64;

// The elements of text as JsonElementBound counts them, and the deepest
// nesting of its containers, from the text alone: a scan of its structure
// that builds nothing and accepts anything (the parser decides what is valid).
// A member name written with escapes counts as listed. Scanning stops deeper
// than the parser reads, where the parse fails anyway.
struct JsonTextShape {
    int64_t elements = 0;
    int depth = 0;
};
JsonTextShape ScanJsonText(std::string_view text, const std::vector<std::string>& countedLists);
// The same, counted on a parsed value.
JsonTextShape MeasureJsonValue(const Json::Value& value, const std::vector<std::string>& countedLists);

// Tries directory + name, the data directory + name, then the data directory
// + the bare file name. directory ends in a separator. Empty when none exists.
std::string FindJsonDataFile(const std::string& directory, const std::string& name);

// Resolves every "Includes" member at any depth of value, as a read of its
// own (value counted as the top of a document, the bounds of
// GetJsonRootOfFile but none on elements). Every include is tried; the
// result is false when any failed. context names value in messages.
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
