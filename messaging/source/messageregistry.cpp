// Lookup, creation and decoding of protocol messages by type name over the
// generated, sorted type table.
#include <messaging/messageregistry.h>

#include <algorithm>
#include <climits>
#include <string>

#include <logging/logger.h>

#include "messageregistrytable.h"

namespace qv {

namespace {

using messageregistrydetail::Entry;
using messageregistrydetail::kEntries;
using messageregistrydetail::kEntryCount;

// Turns a protocol type name into a message object by binary search in the generated table. Create
// makes an empty message from the entry's shared default instance, and Decode fills such a message
// from bytes and then checks its required fields. The search relies on the table being sorted by
// type name; an entry out of order could be missed.
const Entry* FindEntry(std::string_view typeName)
{
    return messageregistrydetail::FindInTable(kEntries, kEntryCount, typeName);
}

}  // namespace

// The views point at the table's own strings, not at copies, and come in table order.
std::vector<std::string_view> MessageRegistry::GetTypeNames()
{
    std::vector<std::string_view> names;
    names.reserve(kEntryCount);
    for (std::size_t i = 0; i < kEntryCount; ++i) {
        names.emplace_back(kEntries[i].typeName);
    }
    return names;
}

bool MessageRegistry::IsKnown(std::string_view typeName)
{
    return FindEntry(typeName) != nullptr;
}

const google::protobuf::MessageLite* MessageRegistry::FindPrototype(std::string_view typeName)
{
    const Entry* entry = FindEntry(typeName);
    // The result refers to the type's shared default instance, so the caller must not delete it.
    return entry != nullptr ? &entry->prototype() : nullptr;
}

std::unique_ptr<google::protobuf::MessageLite> MessageRegistry::Create(std::string_view typeName)
{
    const google::protobuf::MessageLite* prototype = FindPrototype(typeName);
    if (prototype == nullptr) {
        return nullptr;
    }
    return std::unique_ptr<google::protobuf::MessageLite>(prototype->New());
}

std::unique_ptr<google::protobuf::MessageLite> MessageRegistry::Decode(std::string_view typeName, const void* data,
                                                                       std::size_t size)
{
    // The name is printed only on failure: a decode copies nothing for it.
    const int nameLength = static_cast<int>(typeName.size());
    // A string_view need not end in a zero byte, which is why the logs print the name with an
    // explicit length.
    const char* name = typeName.data();
    std::unique_ptr<google::protobuf::MessageLite> message = Create(typeName);
    if (!message) {
        LOG_WARNING("MessageRegistry::Decode failed, unknown message type '%.*s'", nameLength, name);
        return nullptr;
    }
    // The parser takes its size as an int, so a size above INT_MAX has to be refused before the
    // cast. Null data passes only with size 0, which parses as a message with no field set.
    if (size > static_cast<std::size_t>(INT_MAX) || (data == nullptr && size != 0)) {
        LOG_WARNING("MessageRegistry::Decode failed, %.*s payload of %zu bytes cannot be read", nameLength, name,
                    size);
        return nullptr;
    }
    // Parsing partially first tells malformed bytes apart from a missing
    // required field, which lite messages cannot name.
    if (!message->ParsePartialFromArray(data, static_cast<int>(size))) {
        LOG_WARNING("MessageRegistry::Decode failed, %.*s payload of %zu bytes is malformed", nameLength, name, size);
        return nullptr;
    }
    if (!message->IsInitialized()) {
        LOG_WARNING("MessageRegistry::Decode failed, %.*s payload lacks a required field", nameLength, name);
        return nullptr;
    }
    return message;
}

}  // namespace qv
