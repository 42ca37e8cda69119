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
// reader's messages go to errors, one line ("Line 1, Column 29: Missing '}'
// or object member name"; several joined by "; "). A text past JsonDocumentLimits
// is refused, the bound named in errors, before anything is parsed; the
// parse is charged to the work-memory account while it runs.
bool ParseJsonString(const std::string& text, Json::Value& root, std::ostream& errors);
// The lines a read wrote to its errors as one line, "; " between them: what a
// caller says to the user.
std::string JoinJsonErrors(const std::string& errors);

// The elements of text as JsonElementBound counts them, the deepest nesting
// of its containers, and what its parse costs, from the text alone: a scan
// of its structure that builds nothing and accepts anything (the parser
// decides what is valid). A member name written with escapes counts as
// listed. Scanning stops deeper than the parser reads, where the parse fails
// anyway.
struct JsonTextShape {
    int64_t elements = 0;
    int depth = 0;
    // Every value at any depth (the root, every member's value, every
    // element), and of them the arrays and objects.
    int64_t values = 0;
    int64_t containers = 0;
    // What the parse allocates for texts (string values and member names),
    // each at least one allocation.
    int64_t textBytes = 0;
};

// The bound on what one JSON document read from outside may cost (a room, a
// session, their includes, a manifest a client sends or names): every value
// it holds once its includes are merged, whatever member it stands under,
// and the memory its parse takes, worked out from the text before it is
// parsed (each value's node, each array's or object's table, each text). A
// document past either is refused before it is parsed or merged; a parsed
// value is about 100 bytes, so a document of text within kMaxJsonFileBytes
// could otherwise take gigabytes. Process-wide, as every reader of the
// process reads under one policy: a server sets both from its settings
// ("MaxDocumentValues", "MaxDocumentMemoryBytes"). Any thread; the values
// are atomics.
class JsonDocumentLimits {
public:
    static constexpr const char* kMaxValuesKey = "MaxDocumentValues";
    // A room at MaxRoomElements (20,000 nodes, each with its pose, names and
    // flags) holds well under a million values.
    static constexpr int64_t kDefaultMaxValues = 2000000;
    static constexpr const char* kMaxMemoryBytesKey = "MaxDocumentMemoryBytes";
    static constexpr int64_t kDefaultMaxMemoryBytes = int64_t{256} << 20;
    // What the parser allocates, as measured: a node for each value, a table
    // for each array or object, each text in an allocation of its own, and
    // what one parse keeps besides.
    static constexpr int64_t kBytesPerValue = 96;
    static constexpr int64_t kBytesPerContainer = 64;
    static constexpr int64_t kBytesPerDocument = 64 * 1024;

    // A value that is not positive restores the default.
    static void SetMaxValues(int64_t maxValues);
    static int64_t GetMaxValues();
    static void SetMaxMemoryBytes(int64_t maxBytes);
    static int64_t GetMaxMemoryBytes();
    // The bytes a parse of a text of shape allocates.
    static int64_t EstimateParseBytes(const JsonTextShape& shape);
    // Empty when a document of shape is within both bounds; else the
    // reason, naming the bound: "more than MaxDocumentValues (2000000)
    // values".
    static std::string Check(const JsonTextShape& shape);
};

// A bound on the size of one document read with its includes: the elements
// of the arrays held under the listed member names, at any depth, and the
// entries of every "Includes" list, as each file writes them; a file counts
// again each time it is merged. Each file is counted from its text before it
// is parsed and merged, so a document past the bound is refused before it
// grows, and the count is made again on what was parsed. Duplicate members
// and merges in which the including value wins count all the same. Every
// read is bounded by JsonDocumentLimits too, with or without this bound.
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
    // Out: why a bound refused the document (this one, or JsonDocumentLimits):
    // "more than MaxRoomElements (20000) elements"; empty when none did.
    std::string refusal;
    // Out: the refusal was the work-memory account's (WorkMemoryAccount):
    // refusal is its error, which names the document and the setting.
    bool workMemoryRefused = false;
};

// Reads, parses and resolves the includes of a file. Each failure is one
// line of errors, naming the file it is about ("/a/b.json does not exist",
// "/a/b.json is empty", "/a/b.json is not valid JSON: Line 1, Column 29:
// Missing '}' or object member name"); a failure logs nothing. The file's text and
// what the document's parse takes are charged to the process's work-memory
// account before they are taken (WorkMemoryAccount::Process: a read may wait
// there for its turn, and is refused when the account refuses it); the text
// for its parse, the parse to the calling thread's account scope, whose
// keeper holds it, or else for the read alone. On an include failure
// root keeps every merge that succeeded. Whatever the includes, a document
// holds at most kMaxJsonFileBytes of text (a file counting again each time it
// is merged), nests at most kMaxJsonDocumentDepth containers deep once merged
// and includes through at most kMaxJsonIncludeNesting files in a chain; past
// any of these it fails at once, keeping what was merged before.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors);
// The same, logging the collected errors on failure (in one line, below the
// line that names the file).
bool GetJsonRootOfFile(const std::string& path, Json::Value& root);
// The same under bound: past it, bound.exceeded is set and the read fails at
// once, keeping what was merged before.
bool GetJsonRootOfFile(const std::string& path, Json::Value& root, std::ostream& errors, JsonElementBound& bound);

// How deep a merged document may nest: as deep as the parser reads one file.
inline constexpr int kMaxJsonDocumentDepth = 1000;
// How many files an include chain may pass through (a file including one
// that includes another is a chain of three).
inline constexpr int kMaxJsonIncludeNesting = 64;

// The shape of a text (see JsonTextShape).
JsonTextShape ScanJsonText(std::string_view text, const std::vector<std::string>& countedLists);
// The same, counted on a parsed value (texts at their parsed lengths).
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
