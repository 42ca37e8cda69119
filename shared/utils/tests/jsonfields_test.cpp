// Tests of the typed reads of JSON values: what each accepts, the fault it
// gives otherwise and the field its error names.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <utils/jsonfields.h>
#include <utils/jsonutils.h>

namespace qv {
namespace {

class FieldLogRecorder : public LogHandler {
public:
    FieldLogRecorder() : LogHandler(nullptr, 7) {}
    void Log(const LogRecord& record) override {
        std::lock_guard lock(mutex);
        texts.push_back(record.text);
    }
    std::vector<std::string> texts;
    std::mutex mutex;
};

class JsonFields : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::Get().Reset(false);
        m_log = std::make_shared<FieldLogRecorder>();
        Logger::Get().AddHandler(m_log);
    }
    void TearDown() override { Logger::Get().Reset(true); }

    static Json::Value Value(const char* text) {
        Json::Value value;
        std::ostringstream errors;
        EXPECT_TRUE(ParseJsonString(text, value, errors)) << text << ": " << errors.str();
        return value;
    }

    std::shared_ptr<FieldLogRecorder> m_log;
};

// Every value read over the kinds a file may hold where one is expected.
// Each row: the JSON, then per read the fault and (on success) the text of
// the value read.
TEST_F(JsonFields, ValueReadTable) {
    using F = JsonFieldFault;
    struct Case {
        const char* json;
        F boolFault, numberFault, intFault, textFault, floatFault;
        const char* read;  // what the successful reads give, as text
    } cases[] = {
        {"true", F::kNone, F::kWrongKind, F::kWrongKind, F::kWrongKind, F::kWrongKind, "1"},
        {"null", F::kMissing, F::kMissing, F::kMissing, F::kMissing, F::kMissing, ""},
        {"3", F::kWrongKind, F::kNone, F::kNone, F::kWrongKind, F::kNone, "3"},
        {"-2.5", F::kWrongKind, F::kNone, F::kNotInteger, F::kWrongKind, F::kNone, "-2.5"},
        {"2147483648", F::kWrongKind, F::kNone, F::kNotInteger, F::kWrongKind, F::kNone, "2.14748e+09"},
        {"1e300", F::kWrongKind, F::kNone, F::kNotInteger, F::kWrongKind, F::kNotFinite, "1e+300"},
        {"\"7x\"", F::kWrongKind, F::kNone, F::kNone, F::kNone, F::kNone, "7x"},
        {"\"x\"", F::kWrongKind, F::kNotParsed, F::kNotParsed, F::kNone, F::kNotParsed, "x"},
        {"\"1e99\"", F::kWrongKind, F::kNone, F::kNone, F::kNone, F::kNotFinite, "1e99"},
        {"[1]", F::kWrongKind, F::kWrongKind, F::kWrongKind, F::kWrongKind, F::kWrongKind, ""},
        {"{\"a\": 1}", F::kWrongKind, F::kWrongKind, F::kWrongKind, F::kWrongKind, F::kWrongKind, ""},
    };
    for (const Case& c : cases) {
        const Json::Value value = Value(c.json);
        bool flag = false;
        double number = 0;
        int integer = 0;
        std::string text = "unchanged";
        float single = 0;
        EXPECT_EQ(ReadJsonBool(value, flag), c.boolFault) << c.json;
        EXPECT_EQ(ReadJsonNumber(value, number), c.numberFault) << c.json;
        EXPECT_EQ(ReadJsonInt(value, integer), c.intFault) << c.json;
        EXPECT_EQ(ReadJsonText(value, text), c.textFault) << c.json;
        EXPECT_EQ(ReadJsonFloat(value, single), c.floatFault) << c.json;
        std::ostringstream read;
        if (c.boolFault == F::kNone) {
            read << flag;
        } else if (c.textFault == F::kNone) {
            read << text;
        } else if (c.numberFault == F::kNone) {
            read << number;
        }
        EXPECT_EQ(read.str(), c.read) << c.json;
        if (c.textFault != F::kNone) {
            EXPECT_EQ(text, "unchanged") << c.json << ": a failed read writes nothing";
        }
    }
    // Reads that write nothing on failure leave a default in place.
    float single = 4.0f;
    EXPECT_EQ(ReadJsonFloat(Value("-1e39"), single), F::kNotFinite);
    EXPECT_EQ(single, 4.0f);
    EXPECT_TRUE(m_log->texts.empty()) << "value reads never log";
}

// The conversions documents that let one kind stand for another use.
TEST_F(JsonFields, ScalarConversionTable) {
    using F = JsonFieldFault;
    struct Case {
        const char* json;
        F textFault, boolFault, intFault;
        const char* text;
        bool flag;
        int32_t integer;
    } cases[] = {
        {"\"on\"", F::kNone, F::kWrongKind, F::kWrongKind, "on", false, 0},
        {"2.75", F::kNone, F::kNone, F::kNone, "2.75", true, 2},
        {"false", F::kNone, F::kNone, F::kNone, "false", false, 0},
        {"null", F::kNone, F::kNone, F::kNone, "", false, 0},
        {"4294967296", F::kNone, F::kNone, F::kNotInteger, "4294967296", true, 0},
        {"[]", F::kWrongKind, F::kWrongKind, F::kWrongKind, "", false, 0},
    };
    for (const Case& c : cases) {
        const Json::Value value = Value(c.json);
        std::string text;
        bool flag = false;
        int32_t integer = 0;
        EXPECT_EQ(ConvertJsonToText(value, text), c.textFault) << c.json;
        EXPECT_EQ(ConvertJsonToBool(value, flag), c.boolFault) << c.json;
        EXPECT_EQ(ConvertJsonToInt(value, integer), c.intFault) << c.json;
        EXPECT_EQ(text, c.text) << c.json;
        EXPECT_EQ(flag, c.flag) << c.json;
        EXPECT_EQ(integer, c.integer) << c.json;
    }
}

// Three numbers as an array and as an object's members: the error names the
// field that failed, and an element of the wrong kind reads as the default
// and is logged under its own path.
TEST_F(JsonFields, VectorReadsNameTheFailingField) {
    using F = JsonFieldFault;
    static const char* const kXyz[3] = {"x", "y", "z"};
    static const double kDefaults[3] = {1.0, 2.0, 3.0};
    struct Case {
        bool members;  // an object's members rather than an array
        const char* json;
        F fault;
        const char* path;    // the error's, on failure
        float read[3];       // on success
        const char* logged;  // the one message logged, if any
    } cases[] = {
        {false, "[1, 2.5, -3]", F::kNone, "", {1.0f, 2.5f, -3.0f}, nullptr},
        {false, "[1, \"a\", 3]", F::kNone, "", {1.0f, 0.0f, 3.0f}, "Pre:y field string does not contain a double"},
        {false, "[1, {}, 3]", F::kNone, "", {1.0f, 0.0f, 3.0f}, "Pre:y field is not a double"},
        {false, "[1, 2]", F::kWrongCount, "Obj.pos", {}, nullptr},
        {false, "{\"x\": 1}", F::kWrongKind, "Obj.pos", {}, nullptr},
        {false, "[1, 2, 1e39]", F::kNotFinite, "Obj.pos:z", {}, nullptr},
        {true, "{\"y\": 5}", F::kNone, "", {1.0f, 5.0f, 3.0f}, nullptr},
        {true, "{\"x\": null, \"z\": \"4\"}", F::kNone, "", {1.0f, 2.0f, 4.0f}, nullptr},
        {true, "{\"x\": true}", F::kNone, "", {1.0f, 2.0f, 3.0f}, "Pre:x field is not a double"},
        {true, "{\"x\": -1e300}", F::kNotFinite, "Obj.pos:x", {}, nullptr},
        {true, "[1, 2, 3]", F::kWrongKind, "Obj.pos", {}, nullptr},
    };
    for (const Case& c : cases) {
        m_log->texts.clear();
        float out[3] = {9.0f, 9.0f, 9.0f};
        const JsonFieldError error =
            c.members ? ReadJsonFloatMembers(Value(c.json), "Obj.pos", "Pre", kXyz, kDefaults, 3, out)
                      : ReadJsonFloatArray(Value(c.json), "Obj.pos", "Pre", kXyz, 3, out);
        EXPECT_EQ(error.fault, c.fault) << c.json;
        EXPECT_EQ(static_cast<bool>(error), c.fault != F::kNone) << c.json;
        if (c.fault == F::kNone) {
            EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(c.read, c.read + 3)) << c.json;
        } else {
            EXPECT_EQ(error.path, c.path) << c.json;
            EXPECT_EQ(std::vector<float>(out, out + 3), std::vector<float>(3, 9.0f)) << c.json << ": nothing written";
        }
        EXPECT_EQ(m_log->texts, c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{})
            << c.json;
    }
    EXPECT_EQ((JsonFieldError{"Light 0:position:x", F::kNotFinite}).Describe(),
              "Light 0:position:x is not a finite number");
}

}  // namespace
}  // namespace qv
