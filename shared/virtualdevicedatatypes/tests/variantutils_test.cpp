// Tests of the variant conversions and coercion.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <sstream>

#include <utils/jsonutils.h>
#include <virtualdevicedatatypes/propertytyperegistry.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "logcapture.h"

namespace qv::cfg {
namespace {

// A parse error is recorded as a failure, but the test carries on with whatever value was left.
Json::Value ParseJson(const std::string& text) {
    Json::Value value;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonString(text, value, errors)) << errors.str();
    return value;
}

// Runs the real JSON conversion, so tests that only need a value also depend on it. The name ctx
// is the context that appears at the front of its error messages.
Variant FromJson(const std::string& text) {
    Variant value;
    EXPECT_TRUE(ConvertJsonToVariant("ctx", ParseJson(text), value)) << text;
    return value;
}

// Sets the string directly. Text such as [1, 2] stays a string this way, which the coercion cases
// need in order to have something to parse.
Variant Text(const std::string& text) {
    Variant value;
    value.set_string_value(text);
    return value;
}

class VariantUtils : public LogCapture {
protected:
    void SetUp() override {
        // The override hides the base version, so it has to be called here for the log capture to
        // be set up.
        LogCapture::SetUp();
        auto levels = std::make_shared<Enumeration>();
        levels->set_name("Level");
        levels->add_enumerants()->set_name("Low");
        levels->add_enumerants()->set_name("High");
        m_registry.Enumerations().Register("Level", levels);
        // Based on rgb, so that coercion has to go through a simple type to reach the list type
        // beneath it.
        auto color = std::make_shared<SimpleType>();
        color->set_name("Tint");
        color->set_base_type("rgb");
        m_registry.SimpleTypes().Register("Tint", color);
    }
    PropertyTypeRegistry m_registry;
};

TEST_F(VariantUtils, JsonToVariantKinds) {
    // One fractional element makes the whole list floats, wherever it stands. An empty list has no
    // element to judge by and becomes a string list. Map keys come out sorted because JsonCpp
    // keeps object members in key order, so b before a is read back as a before b. Strings inside
    // lists are printed without quotes even when quotes are asked for.
    struct Case {
        const char* json;
        const char* type;
        const char* text;
    } cases[] = {
        {"5", "integer", "5"},
        {"4294967296", "integer", "4294967296"},
        {"9223372036854775807", "integer", "9223372036854775807"},
        {"0.1", "float", "0.1"},
        {"\"s\"", "string", "\"s\""},
        {"true", "boolean", "true"},
        {"[1, 2.5]", "floatList", "[1, 2.5]"},
        {"[2.5, 1]", "floatList", "[2.5, 1]"},
        {"[1, 2]", "integerList", "[1, 2]"},
        {"[\"a\", \"b\"]", "stringList", "[a, b]"},
        {"[true, false]", "booleanList", "[true, false]"},
        {"[]", "stringList", "[]"},
        {"{\"b\": 1, \"a\": true}", "namedMap", "{\"a\": true, \"b\": 1}"},
        {"{}", "namedMap", "{}"},
        {"[{\"x\": [1]}, {}]", "namedMapList", "[{\"x\": [1]}, {}]"},
        {"{\"n\": {\"m\": [\"q\"]}}", "namedMap", "{\"n\": {\"m\": [q]}}"},
    };
    for (const Case& c : cases) {
        Variant value = FromJson(c.json);
        EXPECT_EQ(VariantTypeName(value.value_case()), c.type) << c.json;
        EXPECT_EQ(VariantToString(value, true), c.text) << c.json;
    }
    EXPECT_EQ(FromJson("0.1").float_value(), 0.1f);
}

TEST_F(VariantUtils, JsonToVariantFailures) {
    // The context grows with the depth: the null at index 1 of member k is reported as ctx.k.1.
    // The number 9223372036854775808 is one more than the largest signed 64-bit value, so it is
    // the first to be refused.
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {"null", "ctx cannot contain null value"},
        {"[1, \"a\"]", "Array in ctx must have homogenous elements"},
        {"[[1], [2]]", "Array in ctx must consist of scalar elements (not lists)"},
        {"[[{\"a\": 1}], [{\"b\": 2}]]", "Unexpected value in ctx"},
        {"{\"k\": [1, null]}", "ctx.k.1 cannot contain null value"},
        // Past the signed range: not read as another number.
        {"18446744073709551615", "ctx holds 18446744073709551615, more than a 64-bit integer holds"},
        {"9223372036854775808", "ctx holds 9223372036854775808, more than a 64-bit integer holds"},
        {"[1, 18446744073709551615]", "ctx.1 holds 18446744073709551615, more than a 64-bit integer holds"},
    };
    for (const Case& c : cases) {
        // The whole log is compared below, so records of the previous case must be gone. This also
        // proves that one failure logs one message and not one for each level.
        ClearLog();
        Variant value;
        EXPECT_FALSE(ConvertJsonToVariant("ctx", ParseJson(c.json), value)) << c.json;
        EXPECT_EQ(Logged(), std::vector<std::string>{c.message}) << c.json;
    }
}

TEST_F(VariantUtils, VariantToJsonRoundTrips) {
    // Both sides are compared as JSON values, so spacing and number format do not matter. The
    // fractions 0.5 and 1.5 are exact in a float, which keeps rounding out of the comparison.
    for (const char* text : {"5", "\"s\"", "true", "[1, 2]", "[0.5, 1.5]", "[\"a\"]", "[true]",
                             "{\"a\": {\"b\": [1]}, \"c\": \"d\"}", "[{\"a\": 1}, {\"b\": 2}]", "[]", "{}"}) {
        Json::Value out;
        ASSERT_TRUE(ConvertVariantToJson(FromJson(text), out)) << text;
        EXPECT_EQ(out, ParseJson(text)) << text;
    }
    Variant empty;
    Json::Value out;
    EXPECT_FALSE(ConvertVariantToJson(empty, out));
    EXPECT_EQ(Logged(), std::vector<std::string>{"Unexpected variant type 0 not processed"});

    Variant nested;
    NamedMapFieldEntry* entry = nested.mutable_named_map()->add_fields();
    entry->set_name("hole");
    // Creates the value without choosing a kind for it. The failure then arises one level down and
    // has to be passed up to the outer call.
    entry->mutable_value();
    EXPECT_FALSE(ConvertVariantToJson(nested, out));
}

TEST_F(VariantUtils, CoercionTable) {
    // The result is the value after the call, also when coercion fails. A false return does not
    // promise an untouched value: 42 with a trailing space is refused, yet the variant already
    // holds the integer. A leading space is accepted. An enumerant matches in any case and is
    // rewritten in its registered spelling, HIGH to High. An empty list given for rgba or Tint
    // takes the default of that type, and a type nobody defined accepts the value as it is.
    struct Case {
        Variant value;
        const char* type;
        bool ok;
        const char* result;  // VariantToString with quotes
        const char* message;  // the one error logged, or null
    } cases[] = {
        {Text("yes"), "boolean", true, "true", nullptr},
        {Text("t"), "boolean", true, "true", nullptr},
        {Text("n"), "boolean", true, "false", nullptr},
        {Text("Yes"), "boolean", false, "\"Yes\"", "Unexpected value for boolean: Yes"},
        {Text(" 42"), "integer", true, "42", nullptr},
        {Text("42 "), "integer", false, "42", "Unexpected value for integer: 42 "},
        {Text("abc"), "integer", false, "\"abc\"", "Unexpected value for integer: abc"},
        {Text("12345678901234567890"), "integer", false, "\"12345678901234567890\"",
         "Unexpected value for integer: 12345678901234567890"},
        {Text("2.5"), "float", true, "2.5", nullptr},
        {Text("1e-50"), "float", false, "\"1e-50\"", "Unexpected value for float: 1e-50"},
        {Text("1e50"), "float", false, "\"1e50\"", "Unexpected value for float: 1e50"},
        {Text("whatever"), "any", true, "\"whatever\"", nullptr},
        {Text("HIGH"), "Level", true, "\"High\"", nullptr},
        {Text("Medium"), "Level", false, "\"Medium\"", "Unrecognized enumerant 'Medium' for 'Level'"},
        {Text("[1, 2]"), "floatList", true, "[1, 2]", nullptr},
        {Text("[1, 2, 3]"), "Tint", true, "[1, 2, 3]", nullptr},
        {FromJson("[1, 2]"), "floatList", true, "[1, 2]", nullptr},
        {FromJson("5"), "string", false, "5", nullptr},
        {FromJson("true"), "integer", false, "true", nullptr},
        {FromJson("5"), "keyOrButton", true, "5", nullptr},
        {FromJson("5"), "float", true, "5", nullptr},
        {FromJson("[]"), "rgba", true, "[0, 0, 0, 1]", nullptr},
        {FromJson("[]"), "Tint", true, "[0, 0, 0]", nullptr},
        {FromJson("[]"), "stringList", true, "[]", nullptr},
        {FromJson("[\"a\"]"), "vec3", false, "[a]", nullptr},
        {FromJson("{\"a\": 1}"), "namedMap", true, "{\"a\": 1}", nullptr},
        {FromJson("7"), "NoSuchType", true, "7", nullptr},
    };
    // The loop variable is not const because coercion rewrites the value in place.
    for (Case& c : cases) {
        ClearLog();
        EXPECT_EQ(CoerceVariantToType(c.value, c.type, m_registry), c.ok) << c.type << " " << c.result;
        EXPECT_EQ(VariantToString(c.value, true), c.result) << c.type;
        if (c.message) {
            EXPECT_EQ(Logged(), std::vector<std::string>{c.message});
            ASSERT_EQ(m_sink->forced.size(), 1u);
            EXPECT_TRUE(m_sink->forced[0]);
        } else {
            // A row without a message must be silent even when it fails: an integer given for a
            // string is refused without a log record, so the caller has to report it.
            EXPECT_TRUE(Logged().empty()) << c.type << " " << c.result;
        }
    }
    // Integer and float lists print alike, so the table cannot tell whether the kind really
    // changed. These checks look at the kind itself.
    Variant floats = FromJson("[1, 2]");
    ASSERT_TRUE(CoerceVariantToType(floats, "floatList", m_registry));
    EXPECT_TRUE(floats.has_float_list());
    Variant five = FromJson("5");
    ASSERT_TRUE(CoerceVariantToType(five, "float", m_registry));
    EXPECT_TRUE(five.has_float_value());

    ClearLog();
    Variant broken;
    // The list is cut off in the middle, so the text is not valid JSON and no vec3 can be made
    // from it.
    EXPECT_FALSE(ConvertStringToVariant("vec3", "[1, ", m_registry, broken));
    EXPECT_TRUE(HasLoggedPart("Failed to convert from string: "));
}

TEST_F(VariantUtils, TextForms) {
    Variant map;
    NamedMapFieldEntry* s = map.mutable_named_map()->add_fields();
    s->set_name("s");
    s->mutable_value()->set_string_value("x");
    NamedMapFieldEntry* n = map.mutable_named_map()->add_fields();
    n->set_name("n");
    n->mutable_value()->set_int_value(2);
    // Fields print in the order they were added, s before n, with no sorting. The quotes around x
    // remain although none were asked for: the flag affects only a string at the top level, as the
    // next check shows.
    EXPECT_EQ(VariantToString(map, false), "{\"s\": \"x\", \"n\": 2}");
    EXPECT_EQ(VariantToString(Text("x"), false), "x");
    EXPECT_EQ(VariantToString(Variant(), true), "(not set)");
    Variant small;
    small.set_float_value(1e-7f);
    EXPECT_EQ(VariantToString(small, true), "1e-07");
    // Zero is the case number of a variant that is not set. It and 11 name no kind, and both give
    // an empty name instead of an error.
    EXPECT_EQ(VariantTypeName(0), "");
    EXPECT_EQ(VariantTypeName(11), "");
}

TEST_F(VariantUtils, FloatReading) {
    // An integer is accepted where a float is wanted. The fallback 9 differs from both inputs, so
    // using it by mistake would be noticed.
    EXPECT_EQ(GetVariantFloat("Rate", FromJson("3"), 9.0f), 3.0f);
    EXPECT_EQ(GetVariantFloat("Rate", FromJson("0.5"), 9.0f), 0.5f);
    EXPECT_TRUE(Logged().empty());
    // A string is not parsed as a number here. The fallback is returned, and the log names the
    // setting and the case number of the kind it got.
    EXPECT_EQ(GetVariantFloat("Rate", Text("x"), 9.0f), 9.0f);
    EXPECT_EQ(Logged(), std::vector<std::string>{"Expected float or integer for 'Rate', got type 1"});
}

}  // namespace
}  // namespace qv::cfg
