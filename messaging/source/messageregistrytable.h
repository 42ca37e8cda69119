// The generated table behind MessageRegistry: one entry per message type of
// the protocol files, sorted by type name.
#pragma once

#include <cstddef>

#include <google/protobuf/message_lite.h>

namespace qv::messageregistrydetail {

struct Entry {
    const char* typeName;
    // Returns the type's shared default instance, which lives until exit.
    const google::protobuf::MessageLite& (*prototype)();
};

extern const Entry kEntries[];
extern const std::size_t kEntryCount;

}  // namespace qv::messageregistrydetail
