// Hashing of MessageAddress values.
#include <messaging/messageaddresshash.h>

namespace qv {

// Folds bytes into 64 bits by xor and then multiply, so their order counts, and mixes address,
// kind and name so that equal addresses hash alike; unsigned overflow wraps.
uint64_t HashBytes(const std::string& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

size_t MessageAddressHash::operator()(const MessageAddress& address) const {
    const uint64_t hash = (HashBytes(address.address) * 111u + static_cast<uint64_t>(address.kind)) * 37u +
                          HashBytes(address.name);
    return static_cast<size_t>(hash);
}

}  // namespace qv
