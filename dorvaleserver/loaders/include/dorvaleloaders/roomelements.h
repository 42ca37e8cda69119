// The bounds on the size of a room or session (MaxRoomElements, and the
// document bounds every JSON read is held to): what counts as one of its
// elements, and reading a manifest under those bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace qv {

class InputLimits;

// The lists of the older room format.
namespace roomkeys {
inline constexpr const char* kLights = "lights";
inline constexpr const char* kModels = "models";
inline constexpr const char* kObjects = "objects";
}  // namespace roomkeys

// The lists whose entries are a room's elements, wherever they stand in its
// manifest: every list of a session (its sections, a node's children, a
// block's map entries) and of the older format (lights, models, objects).
// The entries of "Includes" count too, once for every merge of their file.
// The numbers inside an entry (a pose, a block's face indices) do not.
const std::vector<std::string>& RoomElementLists();

enum class ManifestRead {
    kRead,
    kUnreadable,  // no file, not JSON, an include failed (outRefusal says which)
    kPastBound,   // past MaxRoomElements or a document bound, refused before it was built
    kNoWorkMemory,  // the work-memory account refused what its text or parse takes
};

// Reads the manifest at path with its includes into root, counting its
// elements as RoomElementLists says against limits' MaxRoomElements, and
// every value and what its parse takes against the document bounds
// (JsonDocumentLimits); a manifest past a bound is refused while its files
// are read, before the document grows, and outRefusal (when given) says
// which: "more than MaxRoomElements (20000) elements once its includes are
// merged". The elements read count against the calling thread's load
// (LoadImportAccount), whose models count theirs on top. The text and the
// parse are charged to the work-memory account first (the read waits there
// for its turn); a refusal there is kNoWorkMemory, outRefusal the account's
// error, which names the file and the setting. A manifest that cannot be
// read or parsed is kUnreadable, outRefusal the read's errors in one line,
// naming the file ("/a/RoomInfo.json is not valid JSON: Line 1, Column 29:
// Missing '}' or object member name"). The read's own lines are detail for
// the log file (LOG_DETAIL): the caller says the refusal to the user once.
// Any thread; called on the load's.
ManifestRead ReadRoomManifest(const std::string& path, const InputLimits& limits, Json::Value& root,
                              std::string* outRefusal = nullptr);

}  // namespace qv
