// Lookup of a message type's generated text walker.
#include <messaging/messagetexts.h>

#include <algorithm>

#include <google/protobuf/message_lite.h>

#include "messageregistrytable.h"

namespace qv {

namespace {

using messageregistrydetail::kTextEntries;
using messageregistrydetail::kTextEntryCount;
using messageregistrydetail::TextEntry;

// Finds the generated text walker for a message's type and runs it with the caller's visitor. A
// type without an entry carries no texts, so Walk accepts it without a visit.
const TextEntry* FindTextEntry(std::string_view typeName) {
    return messageregistrydetail::FindInTable(kTextEntries, kTextEntryCount, typeName);
}

}  // namespace

bool MessageTexts::Carries(std::string_view typeName) {
    return FindTextEntry(typeName) != nullptr;
}

bool MessageTexts::Walk(const google::protobuf::MessageLite& message, MessageTextVisitor& visitor,
                        std::string* failedPath) {
    const TextEntry* entry = FindTextEntry(message.GetTypeName());
    if (entry == nullptr) {
        return true;
    }
    std::string path;
    const bool accepted = entry->walk(message, visitor, path);
    // The walker extends path while it visits a text, so path is copied out only after a refusal;
    // on success failedPath is left untouched.
    if (!accepted && failedPath != nullptr) {
        *failedPath = path;
    }
    return accepted;
}

}  // namespace qv
