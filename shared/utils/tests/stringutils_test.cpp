// Tests of the command-line tokenizer and the shared string functions.
#include <gtest/gtest.h>

#include <utils/stringutils.h>

namespace qv {
namespace {

using Tokens = std::vector<std::string>;

TEST(StringUtils, TokenizeCommandLine) {
    struct Case {
        std::string text;
        Tokens tokens;
    } cases[] = {
        {"", {}},
        {" \t\r\n ", {}},
        {"a  b", {"a", "b"}},
        {"a b ", {"a", "b"}},
        {"load \"my room.room\" 2", {"load", "my room.room", "2"}},
        {"open \"no closing quote", {"open", "no closing quote"}},
        {"a \"\" b c", {"a", " b c"}},             // an empty pair keeps quoted mode
        {"\"a\"\"b\"", {"a", "b"}},
        {"a\"b c\"", {"a\"b", "c\""}},             // quotes inside a parameter are ordinary
        {"a\\ b\\ c", {"a b c"}},
        {"a\\   b", {"a b"}},
        {"\\ b", {" b"}},
        {"a\\ \"b\"", {"a\\", "b"}},               // a quoted parameter is not joined
        {"\"x \t\" y", {"x ", "y"}},                // a trailing tab goes, a space stays
        {"\"x\\ y\"", {"x y"}},
        {"\"\t\t\"", {""}},                         // only tabs: an empty token
        {"a\tb c", {"a\tb", "c"}},                  // tabs do not separate
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TokenizeCommandLine(c.text), c.tokens) << "[" << c.text << "]";
    }
}

TEST(StringUtils, ReplaceAllToLowerRemovePrefix) {
    std::string text = "aaa";
    ReplaceAll(text, "a", "aa");  // inserted text is not searched again
    EXPECT_EQ(text, "aaaaaa");
    text = "a\\b\\c";
    ReplaceAll(text, "\\", "/");
    EXPECT_EQ(text, "a/b/c");
    ReplaceAll(text, "", "x");  // nothing to look for
    EXPECT_EQ(text, "a/b/c");

    EXPECT_EQ(ToLower("AbC-Z\xc3\x89"), "abc-z\xc3\x89");

    struct Case {
        const char* text;
        const char* prefix;
        bool removed;
        const char* after;
    } cases[] = {{"abc", "abc", false, "abc"}, {"abc", "ab", true, "c"}, {"abc", "b", false, "abc"}, {"abc", "", true, "abc"}};
    for (const auto& c : cases) {
        std::string t = c.text;
        EXPECT_EQ(RemovePrefix(t, c.prefix), c.removed) << c.text << " " << c.prefix;
        EXPECT_EQ(t, c.after);
    }
}

TEST(StringUtils, SplitAndSplitLines) {
    EXPECT_EQ(Split("a;;b;", ";", true), (Tokens{"a", "", "b", ""}));
    EXPECT_EQ(Split("a;;b;", ";", false), (Tokens{"a", "b"}));
    EXPECT_EQ(Split("", ";", true), Tokens{});
    EXPECT_EQ(Split("a::b", "::", true), (Tokens{"a", "b"}));
    EXPECT_EQ(Split(";a", ";", true), (Tokens{"", "a"}));
    EXPECT_EQ(Split("a;b", "", true), (Tokens{"a;b"}));

    EXPECT_EQ(SplitLines("x\r\ny", false), (Tokens{"x", "y"}));
    EXPECT_EQ(SplitLines("x\r\ny", true), (Tokens{"x\r\n", "y"}));
    EXPECT_EQ(SplitLines("x\n\ny\n", false), (Tokens{"x", "", "y"}));
    EXPECT_EQ(SplitLines("", false), Tokens{});
    EXPECT_EQ(SplitLines("\r\n", false), Tokens{""});
}

TEST(StringUtils, WrapText) {
    struct Case {
        const char* text;
        int width;
        Tokens lines;
    } cases[] = {
        {"aaaa bbbb", 4, {"aaaa", "bbbb"}},
        {"abcd", 4, {"abcd"}},
        {"abcdefgh ij", 4, {"abcdefgh ij"}},           // a long word is not broken
        {"ab cd ef", 5, {"ab cd", "ef"}},
        {"ab  cd", 2, {"ab", "", "cd"}},               // a window whose only space is first
        {"", 4, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(WrapText(c.text, c.width), c.lines) << c.text << " / " << c.width;
    }
}

}  // namespace
}  // namespace qv
