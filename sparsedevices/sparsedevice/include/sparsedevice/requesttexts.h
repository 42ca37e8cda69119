// The bound on the length of every text a request carries (a node's name, a
// path, a label, a setting's value), checked where every request of every
// device of the process is dispatched, before any handler sees it.
#pragma once

#include <cstdint>
#include <string>

namespace google::protobuf {
class MessageLite;
}

namespace qv::sd {

// Process-wide: one value for every device of the process, since a device
// application answers its clients with one policy. A server sets it from its
// "MaxClientTextBytes" setting (InputLimits); other device applications keep
// the default. Any thread; the value is an atomic.
class RequestTextBound {
public:
    // The setting a refusal names, so that a user knows which bound to raise.
    static constexpr const char* kSettingKey = "MaxClientTextBytes";
    // Bytes. Room for any path the system accepts (PATH_MAX) and any name a
    // person types; a saved session of 50,000 such names stays far below the
    // size a session load reads.
    static constexpr int64_t kDefaultMaxBytes = 4096;

    // A value that is not positive restores the default.
    static void SetMaxBytes(int64_t maxBytes);
    static int64_t GetMaxBytes();
};

// "" when every text of request (every string field at any depth, found
// through MessageTexts) has at most RequestTextBound::GetMaxBytes() bytes;
// else the refusal, naming the first text too long by its field path, its
// length and the setting: "Invalid name, a text of 41943040 bytes, more than
// MaxClientTextBytes (4096)". The text itself is never quoted. Fields that
// carry a whole document rather than a text to keep (a manifest a client
// asks to be read) are left to their handlers, which bound them by size.
// Any thread.
std::string AdmitRequestTexts(const google::protobuf::MessageLite& request);

}  // namespace qv::sd
