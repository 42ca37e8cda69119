// Tests of JSON reading, include merging and the typed field getters.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <utilstestsupport/scopedenvironment.h>

namespace qv {
namespace {

// Checks how JSON texts and files are read, how included files are merged in, and what the typed
// getters return and report. The fixture gives each test a new temporary directory and a new
// recorder added to the process-wide logger. Getters and the read without an error stream are
// judged by the recorded texts, the other functions by the stream a test hands them. Recorded
// texts pile up during a test, so the table loops clear them before each case that compares them.
class JsonLogRecorder : public LogHandler {
public:
    JsonLogRecorder() : LogHandler(nullptr, 7) {}
    void Log(const LogRecord& record) override {
        // Appends take the lock, so records from several threads cannot damage the vector. The
        // tests read texts without it, which is sound only while nothing is logging at that
        // moment.
        std::lock_guard lock(mutex);
        // Only the text is kept: a test can check what was logged and in which order, but nothing
        // else about a record.
        texts.push_back(record.text);
    }
    std::vector<std::string> texts;
    std::mutex mutex;
};

class JsonFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char name[] = "/tmp/qvjsonXXXXXX";
        // The path is kept with its trailing slash, so the tests build file paths by plain
        // concatenation.
        m_dir = std::string(mkdtemp(name)) + "/";
        Logger::Get().Reset(false);
        // The fixture keeps its own reference to the recorder because the tests read and clear its
        // texts while the logger is using it.
        m_log = std::make_shared<JsonLogRecorder>();
        Logger::Get().AddHandler(m_log);
    }
    void TearDown() override {
        Logger::Get().Reset(true);
        // What the removal reports is dropped, so a directory that cannot be cleaned up does not
        // fail the test.
        std::ostringstream errors;
        RemoveDirectoryRecursive(m_dir, errors);
    }
    // Creates the file's directory first, so "sub/a.json" works without further setup, and returns
    // the full path for use in reads and expected messages.
    std::string Write(const std::string& relative, const std::string& text) {
        const std::string path = m_dir + relative;
        MakeDirectory(GetDirectoryName(path));
        // The stream is a temporary and closes at the end of this statement, so the text is in the
        // file before the path is returned. An existing file is replaced, which lets a loop write
        // main.json again for each case.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Meant for texts that must parse. ASSERT_TRUE cannot be used in a function that returns a
    // value, so a bad text marks the test as failed and the value is still returned.
    Json::Value Parse(const std::string& text) {
        Json::Value value;
        std::ostringstream errors;
        EXPECT_TRUE(ParseJsonString(text, value, errors)) << errors.str();
        return value;
    }
    // Compares whole records, not parts of them, so the expected text must include the headline,
    // the line break and the reason.
    bool Logged(const std::string& text) {
        for (const std::string& t : m_log->texts) {
            if (t == text) {
                return true;
            }
        }
        return false;
    }

    std::string m_dir;
    std::shared_ptr<JsonLogRecorder> m_log;
};

TEST_F(JsonFiles, ParsesCommentsAndScalarRoots) {
    Json::Value value = Parse("// line\n{ /* block */ \"a\": 1 }");
    EXPECT_EQ(value["a"].asInt(), 1);
    // A document may be a bare number or string; the root need not be an object or an array.
    EXPECT_EQ(Parse("42").asInt(), 42);
    EXPECT_EQ(Parse("\"text\"").asString(), "text");

    std::ostringstream errors;
    EXPECT_FALSE(ParseJsonString("{ \"a\": }", value, errors));
    // Columns count from 1: in { "a": } the closing brace, found where a value should be, is the
    // eighth character.
    EXPECT_EQ(errors.str(), "Line 1, Column 8: Syntax error: value, object or array expected.\n");
}

TEST_F(JsonFiles, DeepNestingFailsWithoutThrowing) {
    Json::Value value;
    std::ostringstream errors;
    // JsonCpp's reader throws when nesting goes beyond its stack limit. ParseJsonString has to
    // turn that into false and a message, as an exception leaving it would fail the test.
    EXPECT_FALSE(ParseJsonString(std::string(100000, '['), value, errors));
    EXPECT_FALSE(errors.str().empty());
}

// Each failure of a read is one line of errors naming the file it is about,
// and the read logs nothing: its caller says it once, to the user's words.
// The form that logs says the whole in one line below the file's name.
TEST_F(JsonFiles, ReadFailuresSayWhyInOneLineNamingTheFile) {
    const std::string missing = m_dir + "missing.json";
    const std::string included = m_dir + "inc.json";
    // The errors text serves twice: it is compared with the stream as it stands, and the expected
    // log record is built from it with JoinJsonErrors.
    struct Case {
        const char* label;
        std::string path;
        std::string errors;  // exactly
    };
    // The Write calls run while the table is built, so these files exist before the loop starts.
    // In the broken file the second line is a space, "b", a space and the brace, which puts the
    // missing colon at column 6.
    const Case cases[] = {
        {"empty", Write("empty.json", ""), m_dir + "empty.json is empty\n"},
        {"missing", missing, missing + " does not exist\n"},
        {"broken", Write("broken.json", "{\"a\": 1,\n \"b\" }"),
         m_dir + "broken.json is not valid JSON: Line 2, Column 6: Missing ':' after object member name\n"},
        {"broken include", Write("main.json", R"({"Includes": ["inc.json"]})"),
         included + " is not valid JSON: Line 1, Column 2: Missing '}' or object member name\nFailed to load '" +
             included + "'\n"},
    };
    // Written after main.json, which is fine because an include is looked up only when the
    // including file is read. The single brace ends the text after column 1, hence the error at
    // column 2.
    Write("inc.json", "{");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        m_log->texts.clear();
        Json::Value value;
        std::ostringstream errors;
        EXPECT_FALSE(GetJsonRootOfFile(c.path, value, errors));
        EXPECT_EQ(errors.str(), c.errors);
        // The streamed operand is evaluated only when the check fails, so front() is never called
        // on an empty vector.
        EXPECT_TRUE(m_log->texts.empty()) << m_log->texts.front();
        // The broken include yields two lines, the parse error and the failed load; joined, they
        // become one line with "; " between them.
        const std::string joined = JoinJsonErrors(c.errors);
        EXPECT_EQ(joined.find('\n'), std::string::npos) << joined;
        EXPECT_FALSE(GetJsonRootOfFile(c.path, value));
        // Comparing the whole vector also proves that the read logged one record and not one for
        // each error line.
        EXPECT_EQ(m_log->texts, std::vector<std::string>{"Failed to parse JSON file '" + c.path + "'\n" + joined});
    }
    // Empty lines and the final line break leave no stray separators behind.
    EXPECT_EQ(JoinJsonErrors("a\n\nb\n"), "a; b");
}

// A file or an include that is a FIFO nobody writes, a device or a directory
// fails at once instead of blocking or reading without end.
TEST_F(JsonFiles, FilesAndIncludesThatAreNotRegularFilesFail) {
    const std::string fifo = m_dir + "fifo.json";
    // Opening a FIFO for reading normally blocks until a writer opens it, so a reader that simply
    // opened the file would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Reading these devices never reaches an end of file. Symbolic links give them names inside
    // m_dir without the privileges that creating device nodes would need.
    ASSERT_EQ(symlink("/dev/zero", (m_dir + "zero.json").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", (m_dir + "random.json").c_str()), 0);
    MakeDirectory(m_dir + "dir.json");
    for (const char* name : {"fifo.json", "zero.json", "random.json", "dir.json"}) {
        SCOPED_TRACE(name);
        Json::Value root;
        EXPECT_FALSE(GetJsonRootOfFile(m_dir + name, root));
        EXPECT_TRUE(
            Logged("Failed to parse JSON file '" + m_dir + name + "'\n" + m_dir + name + " is not a regular file"));
        const std::string main = Write("main.json", std::string(R"({"Includes": [")") + name + R"("], "v": 1})");
        EXPECT_FALSE(GetJsonRootOfFile(main, root));
        // A failed include makes the read return false, but the values of the including file are
        // still delivered, without the "Includes" key.
        EXPECT_EQ(root, Parse(R"({"v": 1})"));
    }
}

TEST_F(JsonFiles, IncludesMergeWithIncludingValuesFirst) {
    Write("a.json", R"({"x": 2, "y": 3, "list": [2]})");
    Write("b.json", R"({"y": 4, "z": 5, "list": [3]})");
    const std::string main = Write("main.json", R"({"Includes": ["a.json", "b.json"], "x": 1, "list": [1]})");
    Json::Value root;
    ASSERT_TRUE(GetJsonRootOfFile(main, root));
    // The including file wins, so x is 1 and not 2; among the includes the earlier one wins, so y
    // is 3 from a.json and not 4. Arrays are joined instead, in the order main, a.json, b.json,
    // which gives [1, 2, 3].
    EXPECT_EQ(root, Parse(R"({"list": [1, 2, 3], "x": 1, "y": 3, "z": 5})"));
}

TEST_F(JsonFiles, NestedIncludesResolveFromTheIncludingFile) {
    Write("b.json", R"({"from": "top"})");  // must not be picked
    Write("sub/b.json", R"({"from": "sub"})");
    Write("sub/a.json", R"({"Includes": ["b.json"], "a": true})");
    // Both b.json files end up being used. The one named by sub/a.json is looked up beside that
    // file and gives "sub", while the one named inside items belongs to main.json and gives "top".
    // Includes are thus resolved in nested objects and array elements as well.
    const std::string main = Write("main.json", R"({"inner": {"Includes": ["sub/a.json"]}, "items": [{"Includes": ["b.json"]}]})");
    Json::Value root;
    ASSERT_TRUE(GetJsonRootOfFile(main, root));
    EXPECT_EQ(root, Parse(R"({"inner": {"a": true, "from": "sub"}, "items": [{"from": "top"}]})"));
}

TEST_F(JsonFiles, IncludeCyclesFailNamingTheFiles) {
    const std::string self = Write("self.json", R"({"Includes": ["self.json"], "v": 1})");
    const std::string a = Write("a.json", R"({"Includes": ["b.json"], "a": 1})");
    Write("b.json", R"({"Includes": ["a.json"], "b": 1})");

    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(self, root, errors));
    EXPECT_NE(errors.str().find("Include cycle"), std::string::npos) << errors.str();
    // The message shows the chain of files with " -> " between them, so the reader can see which
    // include closes the loop.
    EXPECT_NE(errors.str().find("self.json -> "), std::string::npos) << errors.str();
    EXPECT_EQ(root, Parse(R"({"v": 1})"));

    // Cleared so that the check of root["a"] below can only see what the second read delivers.
    root = Json::Value();
    EXPECT_FALSE(GetJsonRootOfFile(a, root));
    bool named = false;
    for (const std::string& text : m_log->texts) {
        // All three parts must stand in the same record; finding them spread over several records
        // would not count.
        named = named || (text.find("Include cycle") != std::string::npos &&
                          text.find("a.json -> ") != std::string::npos && text.find("b.json") != std::string::npos);
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(root["a"].asInt(), 1);
}

TEST_F(JsonFiles, IncludeFailuresKeepWalking) {
    Write("shapes.json", R"({"m": [], "n": 1})");
    // Two separate failures in one read: m is an object here but an array in shapes.json, and
    // absent.json does not exist. Both must be reported, so the first must not end the walk.
    const std::string main = Write("main.json", R"({"Includes": ["shapes.json", "absent.json"], "m": {}})");
    Json::Value root;
    std::ostringstream errors;
    EXPECT_FALSE(GetJsonRootOfFile(main, root, errors));
    // The context in front of the message is the file followed by the path of the field, here
    // ".m".
    EXPECT_NE(errors.str().find(main + ".m: mismatched content (including '"), std::string::npos) << errors.str();
    EXPECT_NE(errors.str().find("Could not locate 'absent.json' for \"Includes\" key in " + main), std::string::npos);
    // The including file keeps its own m, and n still arrives from shapes.json although m could
    // not be merged.
    EXPECT_EQ(root, Parse(R"({"m": {}, "n": 1})"));

    const std::string single = Write("single.json", R"({"Includes": "a.json", "k": 1})");
    std::ostringstream singleErrors;
    EXPECT_FALSE(GetJsonRootOfFile(single, root, singleErrors));
    // No a.json exists in this test, and the exact text has no complaint about that: a plain
    // string is refused before any file is looked for.
    EXPECT_EQ(singleErrors.str(), "Expected string array for \"Includes\" key in " + single + "\n");
    // The key is removed even when its content is of the wrong kind, so callers do not find it
    // among their data.
    EXPECT_FALSE(root.isMember("Includes"));

    const std::string notText = Write("nottext.json", R"({"Includes": [3]})");
    std::ostringstream notTextErrors;
    EXPECT_FALSE(GetJsonRootOfFile(notText, root, notTextErrors));
    EXPECT_EQ(notTextErrors.str(), "Expected string for \"Includes\" key in " + notText + ", got 3\n");
}

TEST_F(JsonFiles, ScalarIncludeReplacesTheObject) {
    Write("five.json", "5");
    const std::string main = Write("main.json", R"({"Includes": ["five.json"], "later": {"x": 1}})");
    Json::Value root;
    EXPECT_TRUE(GetJsonRootOfFile(main, root));
    // Merging a scalar into the object replaces it whole, so "later" disappears too. This counts
    // as success.
    EXPECT_EQ(root, Json::Value(5));
}

TEST_F(JsonFiles, FindsIncludesInTheDataDirectory) {
    test::ScopedEnvironmentVariable data("QV_HVX_DATA", (m_dir + "data").c_str());
    Write("data/a.json", R"({"found": true})");
    // Neither base/sub/a.json nor data/sub/a.json exists. The include is found as data/a.json, so
    // the data directory is also searched for the bare file name without its folder.
    const std::string main = Write("base/main.json", R"({"Includes": ["sub/a.json"]})");
    Json::Value root;
    EXPECT_TRUE(GetJsonRootOfFile(main, root));
    EXPECT_TRUE(root["found"].asBool());
    // An empty string is the answer for a file that is in neither place.
    EXPECT_EQ(FindJsonDataFile(m_dir + "base/", "nothing.json"), "");
}

TEST_F(JsonFiles, MergeRules) {
    // A scalar source replaces an array, while an array merged into a scalar leaves the scalar;
    // both succeed. A null destination takes the source as it is. An object meeting an array is
    // the failing pair: the destination keeps its value, and other members such as j are still
    // merged.
    struct Case {
        const char* destination;
        const char* source;
        const char* expected;
        bool ok;
    } cases[] = {
        {"[1, 2]", "5", "5", true},
        {"5", "[1]", "5", true},
        {"null", "{\"a\": 1}", "{\"a\": 1}", true},
        {"{\"a\": [1]}", "{\"a\": [2], \"b\": null}", "{\"a\": [1, 2], \"b\": null}", true},
        {"{\"m\": {}, \"k\": 1}", "{\"m\": [], \"j\": 2}", "{\"m\": {}, \"k\": 1, \"j\": 2}", false},
        {"[]", "{}", "[]", false},
    };
    for (const Case& c : cases) {
        Json::Value destination = Parse(c.destination);
        std::ostringstream errors;
        EXPECT_EQ(MergeJsonValues("ctx", Parse(c.source), destination, errors), c.ok) << c.destination;
        EXPECT_EQ(destination, Parse(c.expected)) << c.destination << " + " << c.source;
    }
}

TEST_F(JsonFiles, IntFieldTable) {
    // The value is what out must hold afterwards, also on failure, and a null message means that
    // nothing may be logged.
    struct Case {
        const char* json;
        bool ok;
        int value;
        const char* message;
    } cases[] = {
        {"3.0", true, 3, nullptr},
        {"-7", true, -7, nullptr},
        {"3.5", false, 0, "f field contains a double instead of an int, value will not convert without truncation"},
        {"2147483648", false, 0, "f field contains a double instead of an int, value will not convert without truncation"},
        {"\"42\"", true, 42, nullptr},
        {"\" 42x\"", true, 42, nullptr},
        {"\"abc\"", false, 0, "f field string does not contain an int"},
        {"\"99999999999\"", false, 0, "f field string does not contain an int"},
        {"true", false, 0, "f field is not an int"},
        {"null", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        m_log->texts.clear();
        // Starts at a value no case expects, so a getter that fails without writing 0 is caught.
        int out = 99;
        // A whole number written as 3.0 is accepted. 2147483648 is one more than the largest
        // 32-bit int and gets the same message as 3.5. Strings are read up to the first character
        // that does not fit, so " 42x" gives 42.
        EXPECT_EQ(TryGetIntField(Parse(c.json), "f", &out), c.ok) << c.json;
        EXPECT_EQ(out, c.value) << c.json;
        if (c.message) {
            EXPECT_EQ(m_log->texts, std::vector<std::string>{c.message}) << c.json;
        } else {
            EXPECT_TRUE(m_log->texts.empty()) << c.json;
        }
    }
    m_log->texts.clear();
    int out = 1;
    EXPECT_FALSE(GetIntField(Parse("true"), "f", &out));
    // The required form adds its own message to that of the Try form, so a field of the wrong kind
    // is also said not to exist.
    EXPECT_EQ(m_log->texts, (std::vector<std::string>{"f field is not an int", "f field does not exist"}));
    // A default-constructed Json::Value is null, which the getters treat as a missing field.
    EXPECT_EQ(GetIntFieldOrDefault(Json::Value(), "f", 8), 8);
}

TEST_F(JsonFiles, DoubleAndBoolFieldTable) {
    struct Case {
        const char* json;
        bool ok;
        double value;
        const char* message;
    } cases[] = {
        {"7", true, 7.0, nullptr},
        {"\"2.5x\"", true, 2.5, nullptr},
        {"\"x\"", false, 0, "f field string does not contain a double"},
        {"[1]", false, 0, "f field is not a double"},
        {"null", false, 0, nullptr},
    };
    for (const Case& c : cases) {
        m_log->texts.clear();
        double out = 99;
        EXPECT_EQ(TryGetDoubleField(Parse(c.json), "f", &out), c.ok) << c.json;
        // Exact comparison is fine here, as 7.0, 2.5 and 0 have exact binary forms.
        EXPECT_EQ(out, c.value) << c.json;
        EXPECT_EQ(m_log->texts.size(), c.message ? 1u : 0u) << c.json;
        // The size check above does not stop the test when it fails, so the vector is tested again
        // before its first element is used.
        if (c.message && !m_log->texts.empty()) {
            EXPECT_EQ(m_log->texts[0], c.message);
        }
    }
    EXPECT_DOUBLE_EQ(GetDoubleFieldOrDefault(Json::Value(), "f", 1.5), 1.5);

    // A bool is read from a bool only; every other kind is said to be of the
    // wrong kind, as the number getters say it, and a missing one is silent.
    struct BoolCase {
        const char* json;
        bool ok;
        bool value;
    } boolCases[] = {
        {"true", true, true},   {"false", true, false}, {"null", false, false}, {"1", false, false},
        {"0.5", false, false},  {"\"true\"", false, false}, {"[true]", false, false}, {"{\"b\": true}", false, false},
    };
    for (const BoolCase& c : boolCases) {
        m_log->texts.clear();
        // Starts as the opposite of the expected value, so each case proves that the getter wrote
        // to flag, also when it fails and must leave false.
        bool flag = !c.value;
        EXPECT_EQ(TryGetBoolField(Parse(c.json), "b", &flag), c.ok) << c.json;
        EXPECT_EQ(flag, c.value) << c.json;
        const bool silent = c.ok || std::string(c.json) == "null";
        EXPECT_EQ(m_log->texts, silent ? std::vector<std::string>{} : std::vector<std::string>{"b field is not a bool"})
            << c.json;
    }
    m_log->texts.clear();
    bool flag = true;
    EXPECT_FALSE(GetBoolField(Json::Value(), "b", &flag));
    // A missing field gives this one message; a field of the wrong kind, checked next, gives two.
    EXPECT_EQ(m_log->texts, std::vector<std::string>{"b field does not exist"});
    m_log->texts.clear();
    EXPECT_FALSE(GetBoolField(Parse("1"), "b", &flag));
    EXPECT_EQ(m_log->texts, (std::vector<std::string>{"b field is not a bool", "b field does not exist"}));
    EXPECT_TRUE(GetBoolField(Parse("true"), "b", &flag));
    EXPECT_TRUE(flag);
    // The default is used for a value of the wrong kind too: the string "no" is not read as false.
    EXPECT_TRUE(GetBoolFieldOrDefault(Parse("\"no\""), "b", true));
}

TEST_F(JsonFiles, StringFieldTable) {
    const Json::Value object = Parse(R"({"s": "text", "n": 5, "z": null})");
    // An optional field may be absent without a failure or a message. A field that is present but
    // null is still of the wrong kind, unlike in the number and bool getters, where null passes
    // silently.
    struct Case {
        const char* key;
        bool optional;
        bool ok;
        const char* value;
        bool logs;
    } cases[] = {
        {"s", false, true, "text", false},
        {"absent", true, true, "dflt", false},
        {"absent", false, false, "dflt", true},
        {"n", true, false, "dflt", true},
        {"z", true, false, "dflt", true},
    };
    for (const Case& c : cases) {
        m_log->texts.clear();
        std::string out;
        EXPECT_EQ(TryGetStringField("Obj", object, c.key, out, c.optional, "dflt"), c.ok) << c.key;
        // Whenever no string was read, out receives the default, even if the call returned false.
        EXPECT_EQ(out, c.value) << c.key;
        if (c.logs) {
            EXPECT_EQ(m_log->texts, std::vector<std::string>{std::string("expected string for Obj.") + c.key + " field"});
        } else {
            EXPECT_TRUE(m_log->texts.empty()) << c.key;
        }
    }
    std::string out = "x";
    // Being optional excuses an absent field but not a container that is no object.
    EXPECT_FALSE(TryGetStringField("Obj", Parse("[1]"), "s", out, true, ""));
    // This form takes no key: it reads the given value itself, and its first argument is just the
    // name.
    EXPECT_FALSE(TryGetStringField("name", Parse("5"), out));
    EXPECT_EQ(out, "");
    EXPECT_TRUE(TryGetStringField("name", Parse("\"v\""), out));
    EXPECT_EQ(out, "v");
}

}  // namespace
}  // namespace qv
