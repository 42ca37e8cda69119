// The generated tables behind MessageRegistry, MessageValues and
// MessageTexts: one entry per message type of the protocol files, one walker
// per type that carries number values and one per type that carries texts,
// each sorted by type name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include <google/protobuf/message_lite.h>

#include <messaging/messagetexts.h>
#include <messaging/messagevalues.h>

namespace qv::messageregistrydetail {

struct Entry {
    const char* typeName;
    // Returns the type's shared default instance, which lives until exit.
    const google::protobuf::MessageLite& (*prototype)();
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

struct ValueEntry {
    const char* typeName;
    // Walks a message of the type (the caller has checked it is one),
    // extending path while it visits a value; false as soon as a visit is.
    bool (*walk)(google::protobuf::MessageLite& message, MessageValueVisitor& visitor, std::string& path);
};

extern const ValueEntry kValueEntries[];
extern const std::size_t kValueEntryCount;

struct TextEntry {
    const char* typeName;
    // Walks the texts of a message of the type (the caller has checked it is
    // one), extending path while it visits one; false as soon as a visit is.
    bool (*walk)(const google::protobuf::MessageLite& message, MessageTextVisitor& visitor, std::string& path);
};

extern const TextEntry kTextEntries[];
extern const std::size_t kTextEntryCount;

// The entry of typeName in a table of count entries sorted by type name;
// null when the table has none.
template <typename TableEntry>
const TableEntry* FindInTable(const TableEntry* entries, std::size_t count, std::string_view typeName) {
    const TableEntry* end = entries + count;
    const TableEntry* found =
        std::lower_bound(entries, end, typeName, [](const TableEntry& entry, std::string_view name) {
            return std::string_view(entry.typeName) < name;
        });
    if (found == end || std::string_view(found->typeName) != typeName) {
        return nullptr;
    }
    return found;
}

}  // namespace qv::messageregistrydetail
