// Tests of the bounds on a document read with its includes: its elements
// (counted from each file's text, every merge again), its text, how deep
// merged content nests and how long an include chain may be. The files are
// made by rule: levels that include the next one several times, chains, fans.
#include <gtest/gtest.h>

#include <malloc.h>
#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <utils/regularfile.h>
#include <utils/workmemoryaccount.h>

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
        // What the parse costs is never more than the scan said.
        EXPECT_GE(scanned.values, parsed.values);
        EXPECT_GE(scanned.containers, parsed.containers);
        EXPECT_GE(scanned.textBytes, parsed.textBytes);
    }
    // Nesting past what the parser reads stops the scan, which never walks it.
    const std::string deep = std::string(100000, '[');
    EXPECT_LE(ScanJsonText(deep, kLists).depth, 2 * kMaxJsonDocumentDepth + 1);
}

// ---- What a document may cost --------------------------------------------------------

// Sets the process's document bounds for as long as it lives.
class ScopedDocumentLimits {
public:
    ScopedDocumentLimits(int64_t maxValues, int64_t maxMemoryBytes)
        : m_values(JsonDocumentLimits::GetMaxValues()), m_bytes(JsonDocumentLimits::GetMaxMemoryBytes()) {
        JsonDocumentLimits::SetMaxValues(maxValues);
        JsonDocumentLimits::SetMaxMemoryBytes(maxMemoryBytes);
    }
    ~ScopedDocumentLimits() {
        JsonDocumentLimits::SetMaxValues(m_values);
        JsonDocumentLimits::SetMaxMemoryBytes(m_bytes);
    }
    ScopedDocumentLimits(const ScopedDocumentLimits&) = delete;
    ScopedDocumentLimits& operator=(const ScopedDocumentLimits&) = delete;

private:
    int64_t m_values;
    int64_t m_bytes;
};

// n copies of value, comma-separated.
std::string Repeat(const std::string& value, int64_t n) {
    std::string text;
    for (int64_t i = 0; i < n; ++i) {
        text += (i > 0 ? "," : "") + value;
    }
    return text;
}

// Class of fault: values no list counts (a room of 62 MB holding one array
// of 31,000,000 zeros under a member nobody reads loaded, taking 3 GB).
// Documents made by rule, each holding exactly n values of one kind at one
// place: numbers, texts, empty arrays and objects, the members of one
// object, at the root, under a member nobody reads, deep inside, and merged
// from an include four times. At the bound each reads; one value past it,
// each is refused naming the bound, by a read with its includes (with an
// element bound or without) and by a parse of its text, before it is parsed
// (the refusal names no parse error).
TEST_F(JsonBounds, EveryValueCountsWhereverItStands) {
    constexpr int64_t kBound = 1000;
    ScopedDocumentLimits limits(kBound, JsonDocumentLimits::kDefaultMaxMemoryBytes);
    struct Shape {
        const char* label;
        // The text of exactly n values (n at least 20); files it includes are
        // written by it.
        std::function<std::string(int64_t n)> make;
    };
    const Shape shapes[] = {
        {"zeros at the root", [](int64_t n) { return "[" + Repeat("0", n - 1) + "]"; }},
        {"zeros under a member nobody reads",
         [](int64_t n) { return "{\"Padding\": [" + Repeat("0", n - 2) + "]}"; }},
        {"texts", [](int64_t n) { return "[" + Repeat("\"\"", n - 1) + "]"; }},
        {"empty arrays", [](int64_t n) { return "{\"x\": [" + Repeat("[]", n - 2) + "]}"; }},
        {"empty objects", [](int64_t n) { return "{\"x\": [" + Repeat("{}", n - 2) + "]}"; }},
        {"members of one object",
         [](int64_t n) {
             std::string text = "{";
             for (int64_t i = 0; i < n - 1; ++i) {
                 text += (i > 0 ? ",\"m" : "\"m") + std::to_string(i) + "\": null";
             }
             return text + "}";
         }},
        {"deep inside", [](int64_t n) { return "{\"a\": {\"b\": [[{\"c\": [" + Repeat("true", n - 6) + "]}]]}}"; }},
        {"merged from an include four times",
         [this](int64_t n) {
             // The top file holds 7 + t values, each merge of part 2 + k.
             const int64_t k = (n - 15) / 4;
             const int64_t t = (n - 15) % 4;
             Write("part.json", "{\"Padding\": [" + Repeat("1.5", k) + "]}");
             return "{" + Includes("part.json", 4) + ", \"Tail\": [" + Repeat("0", t) + "]}";
         }},
    };
    for (const Shape& shape : shapes) {
        for (const int64_t n : {kBound, kBound + 1}) {
            SCOPED_TRACE(testing::Message() << shape.label << ", " << n << " values");
            const std::string text = shape.make(n);
            const std::string path = Write("document.json", text);
            const bool past = n > kBound;
            for (const bool withElementBound : {false, true}) {
                JsonElementBound bound = Bound(kRoomBound);
                Json::Value root;
                std::ostringstream errors;
                const bool read = withElementBound ? GetJsonRootOfFile(path, root, errors, bound)
                                                   : GetJsonRootOfFile(path, root, errors);
                EXPECT_EQ(read, !past) << errors.str().substr(0, 2000);
                if (past) {
                    EXPECT_NE(errors.str().find("holds more than MaxDocumentValues (1000) values"),
                              std::string::npos)
                        << errors.str().substr(0, 2000);
                    EXPECT_EQ(bound.refusal, withElementBound ? "more than MaxDocumentValues (1000) values" : "");
                    EXPECT_FALSE(bound.exceeded);
                } else if (text.find("Includes") == std::string::npos) {
                    EXPECT_EQ(MeasureJsonValue(root, {}).values, n);
                } else {
                    // The merges joined their arrays into one.
                    EXPECT_LT(MeasureJsonValue(root, {}).values, n);
                }
            }
            if (text.find("Includes") == std::string::npos) {
                Json::Value root;
                std::ostringstream errors;
                EXPECT_EQ(ParseJsonString(text, root, errors), !past) << errors.str().substr(0, 2000);
                if (past) {
                    EXPECT_EQ(errors.str(), "The text holds more than MaxDocumentValues (1000) values\n");
                }
            }
        }
    }
}

// The memory a parse takes bounds a document too: texts and member names
// of any length, which are few values but many bytes. Within the bound they
// read; past it they are refused naming the bound and what the parse would
// have taken.
TEST_F(JsonBounds, WhatAParseTakesIsBounded) {
    constexpr int64_t kBytes = int64_t{1} << 20;
    ScopedDocumentLimits limits(JsonDocumentLimits::kDefaultMaxValues, kBytes);
    const std::string text(16 * 1024, 'x');
    struct Case {
        const char* label;
        std::string document;
        bool reads;
    };
    std::string members = "{";
    for (int i = 0; i < 64; ++i) {
        members += (i > 0 ? ",\"" : "\"") + std::to_string(i) + text + "\": 0";
    }
    members += "}";
    const Case cases[] = {
        {"32 texts of 16 KiB", "[" + Repeat("\"" + text + "\"", 32) + "]", true},
        {"64 texts of 16 KiB", "[" + Repeat("\"" + text + "\"", 64) + "]", false},
        {"64 member names of 16 KiB", members, false},
        {"64 texts of 16 KiB in two includes",
         "{" + Includes("half.json", 2) + "}", false},
    };
    Write("half.json", "{\"t\": [" + Repeat("\"" + text + "\"", 32) + "]}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Json::Value root;
        std::ostringstream errors;
        EXPECT_EQ(GetJsonRootOfFile(Write("document.json", c.document), root, errors), c.reads)
            << errors.str().substr(0, 2000);
        if (!c.reads) {
            EXPECT_NE(errors.str().find(", more than MaxDocumentMemoryBytes (1048576)"), std::string::npos)
                << errors.str().substr(0, 2000);
        }
    }
}

// What the bound charges a parse is what the parser allocates: for each
// kind of value, the heap grows by no more than the estimate, and by most
// of it (so the bound is not far looser than it says). The allocator's own
// figures are those of the C library, which a sanitizer replaces.
TEST_F(JsonBounds, TheEstimateIsWhatTheParseAllocates) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator keeps its own figures";
#else
    constexpr int64_t kCount = 200000;
    std::string members = "{";
    for (int64_t i = 0; i < kCount; ++i) {
        members += (i > 0 ? ",\"k" : "\"k") + std::to_string(i) + "\": 1";
    }
    members += "}";
    const std::pair<const char*, std::string> documents[] = {
        {"zeros", "[" + Repeat("0", kCount) + "]"},
        {"floats", "[" + Repeat("-1.25e3", kCount) + "]"},
        {"empty texts", "[" + Repeat("\"\"", kCount) + "]"},
        {"texts of 40 bytes", "[" + Repeat("\"" + std::string(40, 't') + "\"", kCount) + "]"},
        {"empty arrays", "[" + Repeat("[]", kCount) + "]"},
        {"objects of one member", "[" + Repeat("{\"a\": null}", kCount) + "]"},
        {"members", members},
    };
    const auto heapBytes = [] {
        const struct mallinfo2 info = mallinfo2();
        return static_cast<int64_t>(info.uordblks + info.hblkhd);
    };
    for (const auto& [label, text] : documents) {
        SCOPED_TRACE(label);
        const int64_t estimate = JsonDocumentLimits::EstimateParseBytes(ScanJsonText(text, {}));
        const int64_t before = heapBytes();
        Json::Value root;
        std::ostringstream errors;
        ASSERT_TRUE(ParseJsonString(text, root, errors)) << errors.str();
        const int64_t grown = heapBytes() - before;
        EXPECT_LE(grown, estimate);
        EXPECT_GE(grown, estimate * 8 / 10);
    }
#endif
}


// Class of fault: documents read at once multiply what one may hold. A read
// charges its text and its parse to the process's work-memory account
// before it takes them: under a limit below what the parse takes, or below
// the text and the parse together, it is refused at once as more than the
// limit, the error naming the file and the setting; in an account scope
// the parse stays charged to the scope's keeper until the keeper ends (the
// document is the scope's as long), and without one only while it reads.
TEST_F(JsonBounds, AReadIsChargedToTheWorkMemoryAccountBeforeItTakesTheMemory) {
    WorkMemoryAccount& account = WorkMemoryAccount::Process();
    const int64_t limitBefore = account.GetLimitBytes();
    const std::string lights = Write("lights.json", "{" + Lights(20000) + "}");
    // A limit that the text and the parse of a long text each fit, and not
    // both: the parse is charged in steps far below half the text.
    const std::string text = "{\"name\": \"" + std::string(int64_t{2} << 20, 'a') + "\"}";
    const std::string longText = Write("long.json", text);
    const int64_t textBytes = static_cast<int64_t>(text.size()) + 1;
    const int64_t parseBytes = JsonDocumentLimits::EstimateParseBytes(ScanJsonText(text, kLists));
    ASSERT_GE(parseBytes * 2, textBytes);
    struct Case {
        const char* label;
        const std::string& path;
        int64_t limitBytes;
        bool scoped;
        bool read;
    };
    for (const Case& c : {Case{"below the parse", lights, 1 << 20, false, false},
                          Case{"text and parse past it together", longText, parseBytes + textBytes / 2, true, false},
                          Case{"unscoped", lights, 64 << 20, false, true},
                          Case{"scoped", lights, 64 << 20, true, true}}) {
        SCOPED_TRACE(c.label);
        const std::string& path = c.path;
        account.SetLimitBytes(c.limitBytes);
        WorkMemoryAccount::Keeper keeper;
        std::optional<WorkMemoryAccount::Scope> scope;
        if (c.scoped) {
            scope.emplace(WorkMemoryAccount::NewParty(), &keeper, nullptr);
        }
        JsonElementBound bound = Bound(kRoomBound * 2);
        Json::Value root;
        std::ostringstream errors;
        account.ResetPeak();
        EXPECT_EQ(GetJsonRootOfFile(path, root, errors, bound), c.read) << errors.str();
        if (!c.read) {
            EXPECT_TRUE(bound.workMemoryRefused);
            EXPECT_NE(errors.str().find("the document " + path + " needs "), std::string::npos) << errors.str();
            EXPECT_NE(errors.str().find("bytes of work memory, more than MaxWorkMemoryBytes (" +
                                        std::to_string(c.limitBytes) + ")"),
                      std::string::npos)
                << errors.str();
            EXPECT_EQ(errors.str().find("waits for more itself"), std::string::npos) << errors.str();
            EXPECT_EQ(account.GetHeldBytes(), 0);
            continue;
        }
        // What the parse allocated was charged: at least what it measures.
        const int64_t parse = JsonDocumentLimits::EstimateParseBytes(MeasureJsonValue(root, kLists));
        EXPECT_GE(account.GetPeakHeldBytes(), parse);
        EXPECT_EQ(keeper.Bytes() >= parse, c.scoped);
        EXPECT_EQ(account.GetHeldBytes(), keeper.Bytes());
        scope.reset();
        keeper.ReleaseAll();
        EXPECT_EQ(account.GetHeldBytes(), 0);
    }
    account.SetLimitBytes(limitBefore);
}

}  // namespace
}  // namespace qv
