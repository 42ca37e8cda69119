// Tests of property entries, their completion and relative path values.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <sstream>

#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <virtualdevicedatatypes/propertyparser.h>
#include <virtualdevicedatatypes/typedefinitionparser.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "logcapture.h"

namespace qv::cfg {
namespace {

// Checks how a section of property entries is turned into CommonProperty messages: types derived
// from defaults, defaults derived from types, and types made up for entries that carry their own
// limits. The fixture fills a registry with one type of several kinds, and ParseProperties then
// completes each entry against it and passes it to a callback. Errors are checked by their exact
// log text. The last test covers the resolving of relative path values, which depends on the
// process environment and so saves and restores variables.
Json::Value ParsePropertyJson(const std::string& text) {
    Json::Value value;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonString(text, value, errors)) << errors.str() << text;
    return value;
}

class PropertyEntries : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        ASSERT_TRUE(ParseTypeDefinitions(ParsePropertyJson(R"({
            "EnumerationTypes": {"Level": {"Values": ["Low", "High"]}},
            "SimpleTypes": [{"Name": "Key", "BaseType": "keyOrButton"}],
            "ArrayTypes": [{"Name": "Points", "ElementType": "vec3"}],
            "PropertyCategories": [{"Path": "view", "Label": "View"}]
        })"), m_registry));
    }

    // Parses {"P": <property>} and keeps what the callback received.
    bool Parse(const std::string& property) {
        // Emptied before parsing, so that after a failure the list shows whether the callback ran
        // for this entry and not for an earlier one.
        m_properties.clear();
        return ParseProperties("Props", ParsePropertyJson("{\"Section\": {\"P\": " + property + "}}"), "Section", m_registry,
                               [this](const Json::Value&, CommonProperty& p) {
                                   // Keeps a copy, because the callback receives the property only
                                   // by reference.
                                   m_properties.push_back(p);
                                   return true;
                               });
    }
    // The reference points into m_properties and goes stale at the next Parse. When the list is
    // empty, at() throws and ends the test.
    const CommonProperty& Only() {
        EXPECT_EQ(m_properties.size(), 1u);
        return m_properties.at(0);
    }

    PropertyTypeRegistry m_registry;
    std::vector<CommonProperty> m_properties;
};

TEST_F(PropertyEntries, TypesAndDefaults) {
    // A missing type is derived from the default and a missing default from the type, such as the
    // first value "Low" for an enumeration. A few types may go without a default, shown as "none".
    // An explicit empty text is kept for an enumeration although it is not one of its values, and
    // an undefined type passes as long as a default is given.
    struct Case {
        const char* json;
        const char* type;
        const char* defaultText;  // "none" when unset
    } cases[] = {
        {R"({"Default": 5})", "integer", "5"},
        {R"({"Default": [1.5, 2.5]})", "floatList", "[1.5, 2.5]"},
        {R"({"Type": "quat"})", "quat", "[1, 0, 0, 0]"},
        {R"({"Type": "keyOrButton"})", "keyOrButton", "none"},
        {R"({"Type": "Points"})", "Points", "none"},
        {R"({"Type": "Level"})", "Level", "\"Low\""},
        {R"({"Type": "Level", "Default": ""})", "Level", "\"\""},
        {R"({"Type": "float", "Default": 2})", "float", "2"},
        {R"({"Type": "Nothing", "Default": 5})", "Nothing", "5"},
        {R"({"Type": "boolean", "Default": "yes"})", "boolean", "true"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(Parse(c.json)) << c.json << ::testing::PrintToString(Logged());
        const CommonProperty& p = Only();
        EXPECT_EQ(p.type(), c.type) << c.json;
        EXPECT_EQ(p.has_default_value() ? VariantToString(p.default_value(), true) : "none", c.defaultText) << c.json;
    }
    ASSERT_TRUE(Parse(R"({"Type": "float", "Default": 2})"));
    // The text "2" looks the same for an integer and a float, so the kind is checked separately.
    EXPECT_TRUE(Only().default_value().has_float_value());
}

TEST_F(PropertyEntries, RejectedProperties) {
    // Some rows differ from accepted entries in one detail. "Key" is built on keyOrButton but,
    // unlike keyOrButton itself, needs a default. "high" is refused because enumeration values are
    // compared with their case. The priority 3000000000 is above 2147483647, the largest 32-bit
    // signed integer.
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({})", "Props 'P' should have a Type or Default"},
        {R"({"Type": "Key"})", "Props 'P' should have a Default (I can't guess for type Key)"},
        {R"({"Type": "Nothing"})", "Props 'P' should have a Default (I can't guess for type Nothing)"},
        {R"({"Type": "Level", "Default": 1})", "Props 'P' should have a string value for enumeration Level"},
        {R"({"Type": "Level", "Default": "high"})", "Props 'P' has unknown value 'high' for enumeration Level"},
        {R"({"Type": "integer", "Default": [1]})", "Props 'P' has mismatched Type integer and Default [1]"},
        {R"({"Default": null})", "Props 'P' cannot contain null value"},
        {R"({"Default": 1, "Metadata": [1]})", "Metadata is not an object"},
        // Members of the wrong JSON kind name the property.
        {R"({"Type": {"a": 1}})", "Props 'P'.Type should be text"},
        {R"({"Default": 1, "Label": [1]})", "Props 'P'.Label should be text"},
        {R"({"Default": 1, "UserVisible": "yes"})", "Props 'P'.UserVisible should be a boolean"},
        {R"({"Default": 1, "Priority": 3000000000})", "Props 'P'.Priority should be a 32-bit integer"},
        {R"({"Default": 1, "Priority": "5"})", "Props 'P'.Priority should be a 32-bit integer"},
        {R"({"Default": 1, "Category": {}})", "Props 'P'.Category should be text"},
        {R"(7)", "Props 'P' should be an object"},
    };
    for (const Case& c : cases) {
        // Without this, a message from an earlier row could satisfy a later one.
        ClearLog();
        EXPECT_FALSE(Parse(c.json)) << c.json;
        // A rejected entry must not reach the callback.
        EXPECT_TRUE(m_properties.empty()) << c.json;
        EXPECT_TRUE(HasLogged(c.message)) << c.json << "\nlogged: " << ::testing::PrintToString(Logged());
    }
}

TEST_F(PropertyEntries, DescriptiveFields) {
    // Some loose JSON values are accepted: 2.0 as the integer 2 and 0 as false. An empty label
    // that is written out stays empty and is not replaced by the name.
    ASSERT_TRUE(Parse(R"({"Type": "integer", "Label": "", "Priority": 2.0, "UserVisible": 0,
                          "Category": "view", "Metadata": {"z": 1, "a": "x"}})"));
    const CommonProperty& p = Only();
    EXPECT_TRUE(p.has_label());
    EXPECT_EQ(p.label(), "");
    // The description is set even though the entry has none.
    EXPECT_TRUE(p.has_description());
    EXPECT_EQ(p.priority(), 2);
    EXPECT_FALSE(p.user_visible());
    EXPECT_EQ(p.category(), "view");
    ASSERT_EQ(p.metadata().fields_size(), 2);
    // Metadata fields come out in key order, so "a" precedes "z" whatever their order in the text.
    EXPECT_EQ(p.metadata().fields(0).name(), "a");
    EXPECT_TRUE(Logged().empty()) << ::testing::PrintToString(Logged());

    // An undefined category is only logged and the entry still passes. A null Metadata gives an
    // empty message that is present, and the missing label falls back to the property name.
    ASSERT_TRUE(Parse(R"({"Type": "integer", "Category": "nowhere", "Metadata": null})"));
    EXPECT_EQ(Only().label(), "P");
    EXPECT_TRUE(Only().user_visible());
    EXPECT_TRUE(Only().has_metadata());
    EXPECT_TRUE(HasLogged("Props 'P' has undefined category 'nowhere'"));
}

TEST_F(PropertyEntries, SyntheticSimpleTypes) {
    const Json::Value root = ParsePropertyJson(R"({"Props": {
        "Speed": {"Type": "float", "LowerLimit": 0, "UpperLimit": 10, "Default": 3},
        "Rate": {"LowerLimit": 1}
    }})");
    std::vector<CommonProperty> received;
    auto keep = [&](const Json::Value&, CommonProperty& p) {
        received.push_back(p);
        return true;
    };
    // An entry with limits gets a simple type of its own, named after the property with
    // "SimpleType" added.
    EXPECT_FALSE(ParseProperties("Ctx", root, "Props", m_registry, keep));
    // "Rate" sorts first: its type has no base type, so no default can be guessed.
    EXPECT_TRUE(HasLogged("Ctx 'Rate' should have a Default (I can't guess for type RateSimpleType)"));
    // The made-up type was registered before the entry failed, and it stays registered.
    EXPECT_TRUE(m_registry.SimpleTypes().Get("RateSimpleType"));

    // Can use the same registry because the failure at "Rate" ended the first parse before "Speed"
    // was reached, so "SpeedSimpleType" is not taken yet.
    const Json::Value speedOnly = ParsePropertyJson(R"({"Props": {"Speed": {"Type": "float", "LowerLimit": 0, "Default": 3}}})");
    received.clear();
    ASSERT_TRUE(ParseProperties("Ctx", speedOnly, "Props", m_registry, keep));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].type(), "SpeedSimpleType");
    // The default 3 and the limit 0 are integers in the JSON, and both are converted to the base
    // type, float.
    EXPECT_TRUE(received[0].default_value().has_float_value());
    auto synthetic = m_registry.SimpleTypes().Get("SpeedSimpleType");
    ASSERT_TRUE(synthetic);
    EXPECT_EQ(synthetic->base_type(), "float");
    EXPECT_TRUE(synthetic->lower_limit().has_float_value());

    ClearLog();
    // Parsing the same section again meets the type made the first time. The clash is an error, so
    // one registry can take such a section only once.
    EXPECT_FALSE(ParseProperties("Ctx", speedOnly, "Props", m_registry, keep));
    EXPECT_TRUE(HasLogged("Ctx 'Speed' unexpectedly overlaps another simple type (SpeedSimpleType); make an explicit "
                          "type or fix this bug"));
}

TEST_F(PropertyEntries, SectionAndCallback) {
    // The message about a missing section is a verbose one and would otherwise not be recorded.
    Logger::Get().SetVerbosity(kLogVerbose);
    int calls = 0;
    // Accepts the first property and refuses the second.
    auto count = [&](const Json::Value&, CommonProperty&) { return ++calls < 2; };
    // A missing section is a success with no callback, while a section of the wrong kind fails.
    EXPECT_TRUE(ParseProperties("Ctx", ParsePropertyJson("{}"), "Props", m_registry, count));
    EXPECT_TRUE(HasLogged("Ctx: no Props found"));
    EXPECT_FALSE(ParseProperties("Ctx", ParsePropertyJson(R"({"Props": []})"), "Props", m_registry, count));
    EXPECT_TRUE(HasLogged("Ctx: Props is expected to be an object"));
    EXPECT_FALSE(ParseProperties("Ctx", ParsePropertyJson(R"({"Props": {"A": {"Default": 1}, "B": {"Default": 2}, "C": {"Default": 3}}})"),
                                 "Props", m_registry, count));
    // The callback's false at "B" stops the parse and makes it fail, so "C" is not handed over.
    EXPECT_EQ(calls, 2);
}

TEST_F(PropertyEntries, RelativePaths) {
    // The configuration directory is made under the home directory: keep it
    // in a directory of this test's own.
    char home[] = "/tmp/qvhomeXXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, so home must be a writable
    // array.
    ASSERT_NE(mkdtemp(home), nullptr);
    const char* previousHome = getenv("HOME");
    // The text is copied because a later setenv may invalidate what getenv returned. After that
    // the pointer serves only to tell an unset variable from an empty one.
    const std::string savedHome = previousHome ? previousHome : "";
    setenv("HOME", home, 1);
    unsetenv("USERPROFILE");
    const char* sdk = getenv("QVSDK");
    const std::string savedSdk = sdk ? sdk : "";
    unsetenv("QVSDK");
    // With the variable unset there is no root to put in front, so the value comes back unchanged.
    EXPECT_EQ(ResolveRelativePathPropertyValue("QVSDK", "a/b"), "a/b");
    setenv("QVSDK", "/opt/sdk", 1);
    // The joined path is also normalised: /opt/sdk/a/../b becomes /opt/sdk/b.
    EXPECT_EQ(ResolveRelativePathPropertyValue("QVSDK", "a/../b"), "/opt/sdk/b");
    EXPECT_EQ(ResolveRelativePathPropertyValue("NONE", "a/b"), "a/b");
    // An absolute value ignores the root.
    EXPECT_EQ(ResolveRelativePathPropertyValue("QV_HVX_DATA", "/abs/x"), "/abs/x");
    EXPECT_EQ(ResolveRelativePathPropertyValue("QV_HVX_DATA", "x"), GetFullPath(GetDataPath() + "x"));
    EXPECT_EQ(ResolveRelativePathPropertyValue("USER_HOME", "x"), GetFullPath(GetHomeDirectory() + "x"));
    // USER_TEMP resolves to a place under the user's configuration directory.
    EXPECT_EQ(ResolveRelativePathPropertyValue("USER_TEMP", "f.txt"), GetFullPath(GetUserConfigDirectory() + "f.txt"));
    // An unknown root is logged and the value is returned as given.
    EXPECT_EQ(ResolveRelativePathPropertyValue("Elsewhere", "x"), "x");
    EXPECT_TRUE(HasLogged("Unhandled RelativePathRoot 'Elsewhere'"));
    // A variable that was unset before is unset again, not left as an empty text.
    if (sdk) {
        setenv("QVSDK", savedSdk.c_str(), 1);
    } else {
        unsetenv("QVSDK");
    }
    if (previousHome) {
        setenv("HOME", savedHome.c_str(), 1);
    }
    std::ostringstream errors;
    RemoveDirectoryRecursive(std::string(home) + "/", errors);
}

}  // namespace
}  // namespace qv::cfg
