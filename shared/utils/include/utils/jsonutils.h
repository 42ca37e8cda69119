// Reading JSON files with their "Includes" merged; the typed reads of their
// values are in jsonfields.h, included here. Free functions; none throws.
// Reentrant.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <utils/jsonfields.h>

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

}  // namespace qv
