// The registry of every protocol message type, keyed by the full type name
// that travels on the wire ("qv.sd.SetNodeScale", "qv.hvx.Error",
// "qv.sd.SetNodeScale.Reply"), so a receiver can make and decode a message
// of a type it only knows by name.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace qv {

// Stateless and thread-safe: the table is built at compile time from the
// protocol files and never changes.
class MessageRegistry {
public:
    // Every registered type name, nested replies and errors included, in
    // ascending byte order.
    static std::vector<std::string_view> GetTypeNames();

    static bool IsKnown(std::string_view typeName);

    // The type's shared default instance, or null for an unknown name. It
    // lives until the process ends and must not be modified.
    static const google::protobuf::MessageLite* FindPrototype(std::string_view typeName);

    // A new, empty message of the type, owned by the caller; null for an
    // unknown name.
    static std::unique_ptr<google::protobuf::MessageLite> Create(std::string_view typeName);

    // Parses a whole payload into a new message of the named type. Null, with
    // a warning naming the type, when the name is unknown, the bytes are
    // malformed or a required field is missing (at any depth).
    static std::unique_ptr<google::protobuf::MessageLite> Decode(std::string_view typeName, const void* data,
                                                                 std::size_t size);
};

}  // namespace qv
