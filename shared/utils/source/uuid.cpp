// Generation, text form and ordering of qv::Uuid.
#include <utils/uuid.h>
#include <utils/uuidengine.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace qv {

namespace {

// One engine per process, its whole state seeded from the system's entropy;
// both draws of an identifier are taken under the lock.
struct UuidGenerator {
    std::mutex mutex;
    std::mt19937_64 engine = MakeEngine();

    static std::mt19937_64 MakeEngine() {
        std::random_device device;
        return SeedUuidEngine([&device] { return static_cast<uint32_t>(device()); });
    }
};

// The local static is built on the first call, and the language guarantees that concurrent first
// calls build it only once.
UuidGenerator& Generator() {
    static UuidGenerator generator;
    return generator;
}

// Knows only digits and upper-case letters, so callers convert to upper case first. Returns -1 for
// anything else.
int HexValue(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::mt19937_64 SeedUuidEngine(const std::function<uint32_t()>& entropy) {
    // The engine's state is 312 words of 64 bits.
    constexpr size_t kSeedWords = std::mt19937_64::state_size * 2;
    // Makes 624 words of 32 bits, enough to cover the whole state.
    std::vector<uint32_t> words(kSeedWords);
    for (uint32_t& word : words) {
        word = entropy();
    }
    std::seed_seq sequence(words.begin(), words.end());
    return std::mt19937_64(sequence);
}

// Reads as many bytes as m_words takes up, so the caller must supply that many.
Uuid::Uuid(const uint8_t* bytes) { std::memcpy(m_words, bytes, sizeof(m_words)); }

Uuid Uuid::Generate() {
    Uuid id;
    id.Regenerate();
    return id;
}

void Uuid::Regenerate() {
    auto& generator = Generator();
    std::lock_guard lock(generator.mutex);
    m_words[0] = generator.engine();
    m_words[1] = generator.engine();
}

// Orders by the bytes as they lie in memory, which on a little-endian machine is not the numeric
// order of the words.
bool Uuid::operator<(const Uuid& other) const { return std::memcmp(m_words, other.m_words, sizeof(m_words)) < 0; }

std::string Uuid::ToString() const {
    static constexpr char kDigits[] = "0123456789abcdef";
    const uint8_t* bytes = GetBytes();
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
        if (i == 3 || i == 5 || i == 7 || i == 9) {
            text += '-';
        }
    }
    return text;
}

// Accepts 32 hex digits in either case, with dashes anywhere. An empty text and "null" or "NULL"
// succeed with a default Uuid. On failure out keeps its old value.
bool Uuid::FromString(const std::string& text, Uuid& out) {
    if (text.empty() || text == "null" || text == "NULL") {
        out = Uuid();
        return true;
    }
    uint8_t bytes[16] = {};
    size_t digits = 0;
    for (char ch : text) {
        int c = static_cast<unsigned char>(ch);
        if (c == 0) {
            break;
        }
        // Dashes, blanks, control characters and bytes outside ASCII are skipped, while other
        // characters that aren't hex digits, such as braces, fail below.
        if (c == '-' || c <= 32 || c >= 128) {
            continue;
        }
        int value = HexValue(std::toupper(c));
        // A 33rd digit is refused here, before it could be written past the end of bytes.
        if (value < 0 || digits == 32) {
            return false;
        }
        // The first digit of a pair fills the high half: "3f" stores 0x30 and then makes it 0x3f.
        bytes[digits / 2] |= static_cast<uint8_t>(digits % 2 == 0 ? value << 4 : value);
        ++digits;
    }
    if (digits != 32) {
        return false;
    }
    out = Uuid(bytes);
    return true;
}

}  // namespace qv
