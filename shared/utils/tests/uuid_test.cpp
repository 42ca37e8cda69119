// Tests of qv::Uuid: text form, byte order, ordering and generation.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <unordered_set>
#include <vector>

#include <utils/uuid.h>
#include <utils/uuidengine.h>

namespace qv {
namespace {

// The sixteen values all differ, so a byte that is dropped, repeated or moved changes the id and
// shows in the comparisons below.
const uint8_t kCountingBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

// Every accepted spelling carries the same 32 hex digits and so must give one id. ToString then
// returns the lower-case dashed form, whatever case or separators were read.
TEST(Uuid, FromStringAccepts) {
    const Uuid expected(kCountingBytes);
    const char* accepted[] = {
        "00112233-4455-6677-8899-aabbccddeeff",
        "00112233-4455-6677-8899-AABBCCDDEEFF",
        "00112233445566778899aabbccddeeff",
        "0011 2233\t4455\n6677\r\n8899-aabb ccdd eeff",
        "--00112233445566778899aabbccddeeff--",
        "00112233445566778899aabbccddeeff\xc3\xa9",  // bytes from 128 up are skipped
    };
    for (const char* text : accepted) {
        Uuid id;
        EXPECT_TRUE(Uuid::FromString(text, id)) << text;
        EXPECT_EQ(id, expected) << text;
        EXPECT_EQ(id.ToString(), "00112233-4455-6677-8899-aabbccddeeff") << text;
    }
    // Parsing stops at the first NUL.
    std::string withNul = std::string("00112233445566778899aabbccddeeff") + '\0' + "zz";
    // The text goes on with "zz" after the NUL. As z is no hex digit, success here shows that
    // nothing behind the NUL was looked at.
    Uuid id;
    EXPECT_TRUE(Uuid::FromString(withNul, id));
    EXPECT_EQ(id, expected);
}

TEST(Uuid, FromStringRejectsAndLeavesOutUnchanged) {
    const char* rejected[] = {
        "00112233445566778899aabbccddeef",    // 31 digits
        "00112233445566778899aabbccddeeff0",  // 33 digits
        "00112233445566778899aabbccddeefg",
        "z0112233445566778899aabbccddeeff",
        "{00112233-4455-6677-8899-aabbccddeeff}",
        "0x00112233445566778899aabbccddeeff",
        "Null",
        "nULL",
        "----",
        "0",
    };
    // Both words are nonzero, so a failed parse that cleared or half filled its output would no
    // longer equal the sentinel.
    const Uuid sentinel(0x1234, 0x5678);
    for (const char* text : rejected) {
        Uuid id = sentinel;
        EXPECT_FALSE(Uuid::FromString(text, id)) << text;
        EXPECT_EQ(id, sentinel) << text;
    }
    Uuid id = sentinel;
    EXPECT_FALSE(Uuid::FromString(std::string(1, '\0'), id));
    EXPECT_EQ(id, sentinel);

    for (const char* nil : {"", "null", "NULL"}) {
        // Starting from the sentinel makes the check below prove that the parser wrote the nil id,
        // not that it left the output alone.
        id = sentinel;
        EXPECT_TRUE(Uuid::FromString(nil, id)) << nil;
        EXPECT_FALSE(id) << nil;
    }
}

TEST(Uuid, ByteOrderAndTextForm) {
    Uuid id(kCountingBytes);
    EXPECT_EQ(id.ToString(), "00112233-4455-6677-8899-aabbccddeeff");
    // Byte 0 is the lowest byte of the first word and byte 7 the highest, so 0x77 comes out on
    // top; bytes 8 to 15 fill the second word likewise.
    EXPECT_EQ(id.GetFirstWord(), 0x7766554433221100ull);
    EXPECT_EQ(id.GetSecondWord(), 0xffeeddccbbaa9988ull);
    EXPECT_EQ(std::memcmp(id.GetBytes(), kCountingBytes, 16), 0);
    EXPECT_EQ(Uuid(id.GetFirstWord(), id.GetSecondWord()), id);
    EXPECT_EQ(Uuid().ToString(), "00000000-0000-0000-0000-000000000000");
    // The shift keeps an id whose two words are equal from hashing to zero, as a plain exclusive
    // or would.
    EXPECT_EQ(std::hash<Uuid>()(id), (id.GetFirstWord() << 1) ^ id.GetSecondWord());
}

TEST(Uuid, OrderingFollowsBytesAndBoolTestsAnyBit) {
    // Comparing the words as numbers would give the opposite order: the first word of low is
    // 0xffffffffffffff01, that of high is 2. Only a comparison from byte 0 on puts low first.
    uint8_t low[16] = {0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                       0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    uint8_t high[16] = {0x02};
    EXPECT_TRUE(Uuid(low) < Uuid(high));
    EXPECT_FALSE(Uuid(high) < Uuid(low));
    EXPECT_LT(Uuid(low).ToString(), Uuid(high).ToString());
    // Bytes are compared unsigned: 0x80 sorts after 0x7f.
    uint8_t signedLow[16] = {0x7f};
    uint8_t signedHigh[16] = {0x80};
    EXPECT_TRUE(Uuid(signedLow) < Uuid(signedHigh));

    EXPECT_FALSE(Uuid());
    // Sets one bit at a time; bit 77, for instance, is 0x20 in byte 9. A test that looked at one
    // word only would fail for 64 of them.
    for (int bit = 0; bit < 128; ++bit) {
        uint8_t bytes[16] = {};
        bytes[bit / 8] = static_cast<uint8_t>(1u << (bit % 8));
        EXPECT_TRUE(Uuid(bytes)) << bit;
    }
}

TEST(Uuid, GenerateFromManyThreadsGivesNoDuplicates) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 5000;
    // The outer vector has its full size before any thread starts, and each thread appends only to
    // its own list, so no lock is needed.
    std::vector<std::vector<Uuid>> ids(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&ids, t] {
            for (int i = 0; i < kPerThread; ++i) {
                ids[t].push_back(Uuid::Generate());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // The set drops repeats, so it reaches 8 * 5000 = 40000 entries only if no id was given out
    // twice.
    std::unordered_set<Uuid> all;
    for (const auto& list : ids) {
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
    EXPECT_EQ(all.count(Uuid()), 0u);

    Uuid id = Uuid::Generate();
    Uuid before = id;
    id.Regenerate();
    EXPECT_NE(id, before);
}

// Two runs whose entropy agrees in its first 32 bits (one run in 2^32 with a
// 32-bit seed) must still hand out different ids; the same entropy throughout
// gives the same stream.
TEST(Uuid, EngineStreamDependsOnAllOfItsEntropy) {
    // Each call makes a source with its own first flag: it draws 0x5eed5eed once, then laterDraws
    // for ever.
    auto source = [](uint32_t laterDraws) {
        return [laterDraws, first = true]() mutable {
            const uint32_t value = first ? 0x5eed5eedu : laterDraws;
            first = false;
            return value;
        };
    };
    std::mt19937_64 one = SeedUuidEngine(source(1));
    std::mt19937_64 same = SeedUuidEngine(source(1));
    std::mt19937_64 other = SeedUuidEngine(source(2));
    EXPECT_EQ(one(), same());
    EXPECT_NE(one(), other());

    // The counter is captured by reference, so it counts even if the source is copied. Two 32-bit
    // draws are expected for each 64-bit word of the engine's state: 312 * 2 = 624.
    int draws = 0;
    SeedUuidEngine([&draws] { return static_cast<uint32_t>(++draws); });
    EXPECT_EQ(draws, int(std::mt19937_64::state_size * 2));
}

}  // namespace
}  // namespace qv
