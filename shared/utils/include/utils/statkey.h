// StatKey: the name of a statistic and its 32-bit id, the CRC-32 of the name.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qv {

namespace statdetail {

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace statdetail

// The CRC-32 of zlib, PNG and Ethernet over the bytes of text (no terminator).
// Usable at compile time and at run time.
constexpr uint32_t Crc32(std::string_view text) {
    uint32_t crc = 0xFFFFFFFFu;
    for (char c : text) {
        crc = statdetail::kCrc32Table[(crc ^ static_cast<uint8_t>(c)) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// A statistic's name whose CRC-32 is computed by the compiler: it can only be
// made from a constant, so a key constant costs no hashing at run time.
struct StatName {
    consteval StatName(const char* name) : text(name), id(Crc32(name)) {}
    std::string_view text;
    uint32_t id;
};

// Keys order and compare by id alone; two names with the same CRC-32 share a
// statistic. Key constants are static objects:
//   static const StatKey kFrameTime("DorvaleServer_FrameDeltaTime");
struct StatKey {
    StatKey(StatName name) : id(name.id), name(name.text) {}
    // A key as it arrives in a statistics message; id is not checked.
    StatKey(uint32_t id, std::string name) : id(id), name(std::move(name)) {}

    bool operator<(const StatKey& other) const { return id < other.id; }

    uint32_t id;
    std::string name;
};

}  // namespace qv
