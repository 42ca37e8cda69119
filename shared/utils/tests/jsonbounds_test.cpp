// Tests of the bounds on a document read with its includes: its elements
// (counted from each file's text, every merge again), its text, how deep
// merged content nests and how long an include chain may be. The files are
// made by rule: levels that include the next one several times, chains, fans.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>

namespace qv {
namespace {

// The default of the server's room bound; the bound itself is the caller's.
constexpr int64_t kRoomBound = 20000;
const std::vector<std::string> kLists = {"lights", "Children"};

class JsonBounds : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/qvjsonboundsXXXXXX";
        m_dir = std::string(mkdtemp(name)) + "/";
        // Each refused read logs what it read; the tests look at the errors.
        Logger::Get().Reset(false);
    }
    void TearDown() override {
        Logger::Get().Reset(true);
        std::ostringstream errors;
        RemoveDirectoryRecursive(m_dir, errors);
    }
    std::string Write(const std::string& name, const std::string& text) {
        const std::string path = m_dir + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // "Includes": [name x count] as a JSON member.
    static std::string Includes(const std::string& name, int count) {
        std::string text = "\"Includes\": [";
        for (int i = 0; i < count; ++i) {
            text += (i > 0 ? ", \"" : "\"") + name + "\"";
        }
        return text + "]";
    }
    static std::string Lights(int count) {
        std::string text = "\"lights\": [";
        for (int i = 0; i < count; ++i) {
            text += i > 0 ? ", {\"n\": 1}" : "{\"n\": 1}";
        }
        return text + "]";
    }
    JsonElementBound Bound(int64_t max) const {
        JsonElementBound bound;
        bound.maxElements = max;
        bound.name = "MaxRoomElements";
        bound.countedLists = kLists;
        return bound;
    }

    std::string m_dir;
};

struct Bomb {
    const char* label;
    int fan;
    int depth;
    int leaf;    // lights in the last file
    bool cycle;  // the second level also includes the top file
};

const Bomb kBombs[] = {
    {"20^4", 20, 4, 1, false},
    {"50^3", 50, 3, 1, false},
    {"8^7", 8, 7, 1, false},
    {"2^24", 2, 24, 1, false},
    {"fan of 20000 includes of one file", 20000, 1, 3, false},
    {"300^2 through a cycle", 300, 2, 1, true},
    {"20^4 of files without lists", 20, 4, 0, false},
};

// Whatever multiplies, the read stops as soon as the count passes the bound:
// it never counted more than the bound and one file's worth, and what it
// had merged holds no more than the bound.
TEST_F(JsonBounds, MultiplyingIncludesAreRefusedByTheBoundBeforeTheDocumentGrows) {
    for (const Bomb& bomb : kBombs) {
        SCOPED_TRACE(bomb.label);
        const std::string prefix = std::to_string(&bomb - kBombs) + "_";
        int largestFile = bomb.leaf;
        for (int level = bomb.depth; level >= 0; --level) {
            const std::string name = prefix + std::to_string(level) + ".json";
            std::string members;
            if (level == bomb.depth) {
                members = Lights(bomb.leaf);
            } else {
                members = Includes(prefix + std::to_string(level + 1) + ".json", bomb.fan);
                largestFile = std::max(largestFile, bomb.fan + 1);
                if (bomb.cycle && level == 1) {
                    members += ", \"back\": {" + Includes(prefix + "0.json", 1) + "}";
                }
            }
            Write(name, "{" + members + "}");
        }
        JsonElementBound bound = Bound(kRoomBound);
        Json::Value root;
        std::ostringstream errors;
        EXPECT_FALSE(GetJsonRootOfFile(m_dir + prefix + "0.json", root, errors, bound));
        EXPECT_TRUE(bound.exceeded);
        EXPECT_NE(errors.str().find("more than MaxRoomElements (" + std::to_string(kRoomBound) + ") elements"),
                  std::string::npos)
            << errors.str().substr(0, 2000);
        EXPECT_GT(bound.counted, kRoomBound);
        EXPECT_LE(bound.counted, kRoomBound + largestFile);
        EXPECT_LE(MeasureJsonValue(root, kLists).elements, kRoomBound);
        if (bomb.cycle) {
            EXPECT_NE(errors.str().find("Include cycle"), std::string::npos);
        }
    }
}

// Below the bound every merge counts again, and the count is what the merged
// document holds plus the include entries it resolved.
TEST_F(JsonBounds, EachMergeOfAFileCountsAgain) {
    Write("room.json", "{" + Lights(3) + ", \"nodes\": {\"Children\": [{}, {\"Children\": [{}]}]}}");
    Write("twice.json", "{" + Includes("room.json", 2) + "}");
    const std::string top = Write("top.json", "{" + Includes("twice.json", 3) + ", " + Lights(1) + "}");
    JsonElementBound bound = Bound(kRoomBound);
    Json::Value root;
    std::ostringstream errors;
    ASSERT_TRUE(GetJsonRootOfFile(top, root, errors, bound)) << errors.str();
    // 6 merges of room.json (3 lights and 3 children), 3 of twice.json (2
    // entries), 3 entries and 1 light of its own.
    EXPECT_EQ(bound.counted, 6 * 6 + 3 * 2 + 3 + 1);
    EXPECT_EQ(MeasureJsonValue(root, kLists).elements, 6 * 6 + 1);
    EXPECT_EQ(root["lights"].size(), 6u * 3 + 1);

    // One less than that refuses the same document.
    JsonElementBound tight = Bound(bound.counted - 1);
    std::ostringstream tightErrors;
    EXPECT_FALSE(GetJsonRootOfFile(top, root, tightErrors, tight));
    EXPECT_TRUE(tight.exceeded);
}

// The text of a document, a file counted again with each merge, is held to
// what one file may hold, whatever its elements: an array no bound counts,
// merged until it would pass it.
TEST_F(JsonBounds, TheTextOfADocumentWithItsIncludesIsBounded) {
    constexpr size_t kTextBytes = 10000;
    const std::string element = "\"" + std::string(kTextBytes, 'x') + "\"";
    std::string padding = "{\"padding\": [" + element;
    while (padding.size() < kMaxJsonFileBytes / 40) {
        padding += "," + element;
    }
    Write("padding.json", padding + "]}");
    const std::string top = Write("top.json", "{" + Includes("padding.json", 60) + "}");
    JsonElementBound bound = Bound(kRoomBound);
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(top, root, errors, bound));
    EXPECT_FALSE(bound.exceeded);
    EXPECT_NE(errors.str().find("holds more than " + std::to_string(kMaxJsonFileBytes) + " bytes of text"),
              std::string::npos)
        << errors.str().substr(0, 2000);
    EXPECT_LE(root["padding"].size() * kTextBytes, kMaxJsonFileBytes);
}

// Content merged deeper and deeper, and include chains longer and longer,
// fail with a clear error instead of nesting without end (each file alone
// is within what the parser reads).
TEST_F(JsonBounds, MergedNestingAndIncludeChainsAreBounded) {
    struct Case {
        const char* label;
        int files;
        int depthOfInclude;  // containers around each file's include
        const char* error;
    };
    const Case cases[] = {
        {"files each including the next 600 deep", 10, 600, "would nest deeper than 1000 levels"},
        {"a chain of 100 files", 100, 0, "Includes nest deeper than 64 files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string prefix = std::string(c.label).substr(0, 6) + "_";
        for (int i = 0; i < c.files; ++i) {
            const std::string next = prefix + std::to_string(i + 1) + ".json";
            std::string text;
            for (int d = 0; d < c.depthOfInclude; ++d) {
                text += "{\"d\": ";
            }
            text += i + 1 < c.files ? "{" + Includes(next, 1) + "}" : "{" + Lights(1) + "}";
            text += std::string(static_cast<size_t>(c.depthOfInclude), '}');
            Write(prefix + std::to_string(i) + ".json", text);
        }
        JsonElementBound bound = Bound(kRoomBound);
        Json::Value root;
        std::ostringstream errors;
        EXPECT_FALSE(GetJsonRootOfFile(m_dir + prefix + "0.json", root, errors, bound));
        EXPECT_FALSE(bound.exceeded);
        EXPECT_NE(errors.str().find(c.error), std::string::npos) << errors.str().substr(0, 2000);
        EXPECT_LE(MeasureJsonValue(root, kLists).depth, kMaxJsonDocumentDepth);
    }
}

// The scan of the text counts what the parse holds, and never less: text in
// strings and comments is not structure, a member name with escapes may
// spell a listed one, and a duplicate member counts though the parse keeps
// one.
TEST_F(JsonBounds, TheScanOfTheTextCountsAtLeastWhatIsParsed) {
    struct Case {
        const char* text;
        int64_t scanned;
        int64_t parsed;
        int depth;
    };
    const Case cases[] = {
        {R"({"lights": [1, {}, [], "x"]})", 4, 4, 3},
        {R"({"lights": []})", 0, 0, 2},
        {R"({"other": [1, 2], "lights": [[1, 2], {"lights": [3]}]})", 3, 3, 4},
        {R"({"lights": ["a]\",[", "// not a comment", "b"]})", 3, 3, 2},
        {"// \"lights\": [1, 2]\n{ /* ], \"lights\": [1 */ \"lights\": [1, /* 2, */ 3] }", 2, 2, 2},
        {R"({"\u006cights": [1, 2], "lig\"hts": [1]})", 3, 2, 2},
        {R"({"lights": [1], "lights": [1, 2]})", 3, 2, 2},
        {"\xEF\xBB\xBF{\"lights\": [1, 2]}", 2, 2, 2},
        {R"({"Includes": ["a", "b"], "Children": [{"Children": [{}, {}]}]})", 5, 5, 5},
        {"[[[{\"lights\": [true, false, null, -1.5e3]}]]]", 4, 4, 5},
        {"7", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const JsonTextShape scanned = ScanJsonText(c.text, kLists);
        EXPECT_EQ(scanned.elements, c.scanned);
        EXPECT_EQ(scanned.depth, c.depth);
        Json::Value value;
        std::ostringstream errors;
        ASSERT_TRUE(ParseJsonString(c.text, value, errors)) << errors.str();
        const JsonTextShape parsed = MeasureJsonValue(value, kLists);
        EXPECT_EQ(parsed.elements, c.parsed);
        EXPECT_EQ(parsed.depth, c.depth);
    }
    // Nesting past what the parser reads stops the scan, which never walks it.
    const std::string deep = std::string(100000, '[');
    EXPECT_LE(ScanJsonText(deep, kLists).depth, 2 * kMaxJsonDocumentDepth + 1);
}

}  // namespace
}  // namespace qv
