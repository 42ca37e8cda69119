// qv::Uuid: the 16-byte random identifier of nodes, resources, media and PCFs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace qv {

// Two 64-bit words in machine (little-endian) order: byte 0, the first byte of
// the text form, is the lowest byte of the first word. Plain data, no locks.
class Uuid {
public:
    Uuid() = default;  // nil
    // Copies 16 bytes in order.
    explicit Uuid(const uint8_t* bytes);
    Uuid(uint64_t firstWord, uint64_t secondWord) : m_words{firstWord, secondWord} {}

    // Random contents from the process-wide engine; safe from any thread. No
    // version or variant bits are set.
    static Uuid Generate();
    void Regenerate();

    const uint8_t* GetBytes() const { return reinterpret_cast<const uint8_t*>(m_words); }
    uint64_t GetFirstWord() const { return m_words[0]; }
    uint64_t GetSecondWord() const { return m_words[1]; }
    explicit operator bool() const { return m_words[0] != 0 || m_words[1] != 0; }

    bool operator==(const Uuid& other) const {
        return m_words[0] == other.m_words[0] && m_words[1] == other.m_words[1];
    }
    bool operator!=(const Uuid& other) const { return !(*this == other); }
    // Byte-wise in memory order, which is the order of the text forms.
    bool operator<(const Uuid& other) const;

    // 36 lower-case characters grouped 8-4-4-4-12.
    std::string ToString() const;
    // Accepts 32 hexadecimal digits in either case with '-', spaces and control
    // characters anywhere between them; "", "null" and "NULL" give nil. On
    // false, out is unchanged.
    static bool FromString(const std::string& text, Uuid& out);

private:
    uint64_t m_words[2] = {0, 0};
};

}  // namespace qv

template <>
struct std::hash<qv::Uuid> {
    size_t operator()(const qv::Uuid& id) const noexcept {
        return static_cast<size_t>((id.GetFirstWord() << 1) ^ id.GetSecondWord());
    }
};
