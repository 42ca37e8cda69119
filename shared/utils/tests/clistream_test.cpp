// Tests of CLIStream conversions, fail states and cursor operations.
#include <gtest/gtest.h>

#include <utils/clistream.h>

namespace qv {
namespace {

// One token and what reading it as T must give. The state is compared with the stream's failState:
// in the tables below 2 stands for a number out of range and 3 for a token that does not convert.
template <typename T>
struct ExtractionCase {
    const char* token;
    int32_t state;
    T value;  // expected when state is 0
};

// Each token alone in a stream: on success the value is stored and the
// position advances; on failure the target and the position are unchanged.
template <typename T>
void CheckExtraction(const std::vector<ExtractionCase<T>>& cases, T untouched) {
    for (const auto& c : cases) {
        // Built from a vector, the stream keeps the token whole, so a token with a space in it,
        // such as " 5", is not split.
        CLIStream stream(std::vector<std::string>{c.token});
        T value = untouched;
        stream >> value;
        EXPECT_EQ(stream.failState, c.state) << "[" << c.token << "]";
        if (c.state == CLIStream::kGood) {
            EXPECT_EQ(value, c.value) << "[" << c.token << "]";
            EXPECT_EQ(stream.position, 1u);
        } else {
            EXPECT_EQ(value, untouched) << "[" << c.token << "]";
            EXPECT_EQ(stream.position, 0u);
        }
    }
}

TEST(CLIStream, IntegerConversions) {
    // Integers are decimal: "0x10" stops at the x and gives 0, "1e5" stops at the e and gives 1. A
    // decimal point fails the token even when the fraction is zero.
    CheckExtraction<int>(
        {
            {"42", 0, 42}, {"+7", 0, 7}, {"-12", 0, -12}, {" 5", 0, 5}, {"12abc3", 0, 12}, {"0x10", 0, 0},
            {"1e5", 0, 1}, {"12a", 3, 0}, {"1.0", 3, 0}, {"", 3, 0}, {"abc", 3, 0}, {"-", 3, 0},
            {"2147483647", 0, 2147483647}, {"-2147483648", 0, INT32_MIN}, {"2147483648", 2, 0},
            {"99999999999999999999", 2, 0},
        },
        -99);
    // 40000 fits an int but not a short, and 3000000000 fits neither; both must report out of
    // range, not a truncated value.
    CheckExtraction<short>({{"-32768", 0, -32768}, {"32767", 0, 32767}, {"40000", 2, 0}, {"3000000000", 2, 0}},
                           short(-99));
    // The range is that of 32 bits even where the platform's long is wider, so 2147483648 is
    // refused.
    CheckExtraction<long>({{"-2147483648", 0, INT32_MIN}, {"2147483648", 2, 0}, {"5.", 3, 0}}, -99L);
    // A minus sign is accepted and the value wraps modulo 2^32: -1 gives 4294967295, and
    // -4294967295 gives 1.
    CheckExtraction<unsigned int>(
        {{"-1", 0, 4294967295u}, {"4294967295", 0, 4294967295u}, {"4294967296", 2, 0}, {"-4294967295", 0, 1u}},
        99u);
    // The 64-bit target still has the 32-bit range: -1 wraps to 4294967295, not to the largest
    // 64-bit value, and 4294967296 is out of range.
    CheckExtraction<uint64_t>({{"-1", 0, 4294967295ull}, {"4294967296", 2, 0}, {"1.5", 3, 0}}, 99ull);
}

TEST(CLIStream, FloatBoolAndStringConversions) {
    CheckExtraction<float>(
        {
            {".5", 0, 0.5f}, {"-2.25", 0, -2.25f}, {"1e-3", 0, 1e-3f}, {"3", 0, 3.0f}, {"2.5x1", 0, 2.5f},
            {"5.", 3, 0}, {"5f", 3, 0}, {"e5", 3, 0}, {"", 3, 0}, {"1e999", 2, 0},
            {"0x1p3", 0, 0.0f},  // decimal only: the x ends the number
        },
        -99.0f);
    // A number must come to 0 or 1, so "2" does not convert, while "99999999999" is reported as
    // out of range. Unlike the integer targets, bool takes "1.5", as true.
    CheckExtraction<bool>(
        {
            {"TRUE", 0, true}, {"True", 0, true}, {"FALSE", 0, false}, {"1", 0, true}, {"0", 0, false},
            {"01", 0, true}, {"1abc", 0, true}, {"1.5", 0, true}, {"2", 3, false}, {"yes", 3, false},
            {"", 3, false}, {"99999999999", 2, false},
        },
        false);
    CheckExtraction<std::string>({{"any thing", 0, "any thing"}, {"", 0, ""}}, std::string("untouched"));
}

TEST(CLIStream, FailStateIsStickyUntilClear) {
    CLIStream stream("name 3 x");
    std::string name;
    int number = 0;
    int bad = -1;
    stream >> name >> number;
    EXPECT_EQ(stream.failState, CLIStream::kGood);
    // The first read fails on "x". The second is skipped although "x" would do as a string, so
    // name keeps its old value.
    stream >> bad >> name;
    EXPECT_EQ(stream.failState, CLIStream::kNotConvertible);
    EXPECT_EQ(stream.position, 2u);  // on the failed token
    EXPECT_EQ(bad, -1);
    EXPECT_EQ(name, "name");
    // Resets the fail state only; the position stays on the token that failed.
    stream.clear();
    stream >> name;
    EXPECT_EQ(name, "x");  // the same token read again
    EXPECT_EQ(stream.failState, CLIStream::kGood);
    stream >> number;
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    EXPECT_EQ(number, 3);

    stream.clearTokens();
    EXPECT_EQ(stream.size(), 0u);
    EXPECT_EQ(stream.position, 3u);  // left as it was
    // This read fails too, but it brings the position back to the number of tokens, now 0.
    stream >> name;
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    EXPECT_EQ(stream.position, 0u);
}

TEST(CLIStream, CursorOperations) {
    std::vector<std::string> tokens = {"a", "b", "c"};
    CLIStream stream(tokens.begin() + 1, tokens.end());
    EXPECT_EQ(*stream, "b");
    EXPECT_EQ(stream.peek(1), "b");
    EXPECT_EQ(stream.failState, CLIStream::kGood);
    EXPECT_EQ(stream.peek(2), "");
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    stream.clear();

    ++stream;
    // Position 2 is just past the last token and still a good state; only reading there or moving
    // further on fails.
    ++stream;
    EXPECT_EQ(stream.position, 2u);
    EXPECT_EQ(stream.failState, CLIStream::kGood);
    EXPECT_EQ(*stream, "");
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    stream.clear();
    ++stream;
    EXPECT_EQ(stream.position, 2u);
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    stream.clear();

    --stream;
    EXPECT_EQ(stream.position, 1u);
    --stream;
    EXPECT_EQ(stream.position, 0u);
    EXPECT_EQ(stream.failState, CLIStream::kGood);
    --stream;  // before the first token: fails and moves to the end
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    EXPECT_EQ(stream.position, 2u);
    stream.clear();

    stream.seek(2);
    EXPECT_EQ(stream.failState, CLIStream::kGood);
    // Past the end the position is held at the token count, 2, and the stream fails, whereas
    // seek(2) itself is allowed.
    stream.seek(5);
    EXPECT_EQ(stream.failState, CLIStream::kEndOfTokens);
    EXPECT_EQ(stream.position, 2u);
    stream.clear();

    // The pushed line is split with its quotes respected, so it adds two tokens to the two there,
    // and the position does not move.
    stream.seek(0).push("d \"e f\"");
    EXPECT_EQ(stream.size(), 4u);
    EXPECT_EQ(stream.tokens.back(), "e f");
    EXPECT_EQ(stream.position, 0u);
}

}  // namespace
}  // namespace qv
