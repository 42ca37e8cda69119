// Hashing of MessageAddress values for hash maps keyed by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <utils/messageaddress.h>

namespace qv {

// 64-bit FNV-1a of the bytes.
uint64_t HashBytes(const std::string& bytes);

// (H(address) * 111 + kind) * 37 + H(name), H being HashBytes.
struct MessageAddressHash {
    size_t operator()(const MessageAddress& address) const;
};

}  // namespace qv
