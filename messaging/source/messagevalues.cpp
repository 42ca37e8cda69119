// Lookup of a message type's generated value walker.
#include <messaging/messagevalues.h>

#include <algorithm>

#include <google/protobuf/message_lite.h>

#include "messageregistrytable.h"

namespace qv {

namespace {

using messageregistrydetail::kValueEntries;
using messageregistrydetail::kValueEntryCount;
using messageregistrydetail::ValueEntry;

// Finds a message type's generated walker by name in a table and runs it over a message's values.
// Both public methods go through this lookup, and a null result means the type has no entry.
const ValueEntry* FindValueEntry(std::string_view typeName) {
    return messageregistrydetail::FindInTable(kValueEntries, kValueEntryCount, typeName);
}

}  // namespace

bool MessageValues::Carries(std::string_view typeName) {
    return FindValueEntry(typeName) != nullptr;
}

// A type without an entry counts as accepted, and its visitor is not called.
bool MessageValues::Walk(google::protobuf::MessageLite& message, MessageValueVisitor& visitor,
                         std::string* failedPath) {
    const ValueEntry* entry = FindValueEntry(message.GetTypeName());
    if (entry == nullptr) {
        return true;
    }
    std::string path;
    const bool accepted = entry->walk(message, visitor, path);
    // The caller's string is written only on refusal and otherwise keeps its old content.
    if (!accepted && failedPath != nullptr) {
        *failedPath = path;
    }
    return accepted;
}

}  // namespace qv
