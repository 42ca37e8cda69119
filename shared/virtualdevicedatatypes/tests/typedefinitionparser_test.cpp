// Tests of the type sections of property definition documents.
#include <gtest/gtest.h>

#include <sstream>

#include <utils/jsonutils.h>
#include <virtualdevicedatatypes/typedefinitionparser.h>

#include "logcapture.h"

namespace qv::cfg {
namespace {

// Bad JSON marks the test as failed but does not stop it, since the fatal gtest assertions cannot
// be used in a function that returns a value. The text is printed with the errors to show which
// document was at fault.
Json::Value ParseTypeJson(const std::string& text) {
    Json::Value value;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonString(text, value, errors)) << errors.str() << text;
    return value;
}

// One document with the result and one message expected for it. The two are separate: a document
// can be accepted and still log a complaint, as with an undefined base type.
struct ManifestCase {
    const char* name;
    const char* document;
    bool ok;
    const char* message;        // logged exactly, among others
    bool forced;                // whether that record is forced
    const char* before = "{}";  // read into the same registry first
};

// Lets gtest print a case by its name. Without this operator it would fall back to dumping the
// bytes of the struct. It must stay in the namespace of ManifestCase to be found by argument
// lookup.
std::ostream& operator<<(std::ostream& out, const ManifestCase& c) {
    return out << c.name;
}

// WithParamInterface only adds GetParam, so it can be joined to a fixture that already derives
// from the gtest Test class.
class TypeDefinitionErrors : public LogCapture, public ::testing::WithParamInterface<ManifestCase> {};

TEST_P(TypeDefinitionErrors, ReportsTheEntry) {
    const ManifestCase& c = GetParam();
    PropertyTypeRegistry registry;
    // The first document has to be accepted, otherwise the outcome of the second would say nothing
    // about the rule being tested.
    ASSERT_TRUE(ParseTypeDefinitions(ParseTypeJson(c.before), registry));
    // Drops what the first document logged, so a match below can only come from the second.
    ClearLog();
    EXPECT_EQ(ParseTypeDefinitions(ParseTypeJson(c.document), registry), c.ok);
    bool found = false;
    // Other records may be logged around the expected one, so all are searched and the log is not
    // compared as a whole. The index is shared: the forced flag at i belongs to the text at i.
    for (size_t i = 0; i < Logged().size(); ++i) {
        if (Logged()[i] == c.message) {
            found = true;
            EXPECT_EQ(m_sink->forced[i], c.forced);
        }
    }
    EXPECT_TRUE(found) << "expected: " << c.message << "\nlogged: " << ::testing::PrintToString(Logged());
}

// Bad property categories and an undefined base type are logged but leave the result true, while
// the other rows return false. Positions inside messages count from zero, so the third enumerant
// without a name is reported as 2. In LabelReused the first holder of L is hidden and the second
// visible, and it is still refused.
const ManifestCase kErrorCases[] = {
    {"ConstantsNotObject", R"({"Constants": [1]})", false, "Constants is not an object", false},
    {"ConstantRedefined", R"({"Constants": {"N": 2}})", false, "Redefining Constants.N 'N'", false, R"({"Constants": {"N": 1}})"},
    {"EnumerationsNotObject", R"({"EnumerationTypes": []})", false, "EnumerationTypes should be an object", false},
    {"NeitherValuesNorEnums", R"({"EnumerationTypes": {"Mode": {}}})", false, "Enumeration 'Mode' defines neither Values nor Enums", false},
    {"DefaultNotString", R"({"EnumerationTypes": {"Mode": {"Values": ["a"], "Default": 1}}})", false, "Enumeration 'Mode' Default should be a string", false},
    {"ValuesNotList", R"({"EnumerationTypes": {"Mode": {"Values": "a"}}})", false, "Enumeration 'Mode' Values should be a list", true},
    {"ValueReused", R"({"EnumerationTypes": {"Mode": {"Values": ["a", "b", "a"]}}})", false, "Enumeration 'Mode' reused value a", true},
    {"EnumsNotList", R"({"EnumerationTypes": {"Mode": {"Enums": {}}}})", false, "Enumeration 'Mode' Enums should be a list", true},
    {"NameReused", R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "A"}, {"Name": "A", "Label": "Other"}]}}})", false, "Enumeration 'Mode' reused Name A", true},
    {"LabelReused", R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "A", "Label": "L", "UserVisible": false}, {"Name": "B", "Label": "L"}]}}})", false, "Enumeration 'Mode' reused Label L for B", true},
    {"EnumNameMissing", R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "A"}, {"Name": "B"}, {"Label": "C"}]}}})", false, "expected string for Enumeration 'Mode'.2.Name field", false},
    {"SimpleTypesNotArray", R"({"SimpleTypes": {}})", false, "SimpleTypes is not an array", false},
    {"SimpleTypeRedefined", R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer"}, {"Name": "T", "BaseType": "float"}]})", false, "Redefined SimpleTypes 'T'", false},
    {"BaseTypeMissing", R"({"SimpleTypes": [{"Name": "Speed"}]})", false, "expected string for SimpleTypes[Speed].BaseType field", false},
    {"UndefinedBaseType", R"({"SimpleTypes": [{"Name": "T", "BaseType": "Nope"}]})", true, "SimpleTypes[T] has undefined base type 'Nope'", true},
    {"HandlingWithOneLimit", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float", "LowerLimit": 0, "OutOfRangeHandling": "clamp"}]})", false, "SimpleTypes[T] cannot define OutOfRangeHandling unless both LowerLimit and UpperLimit are provided", false},
    {"UnknownHandling", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float", "LowerLimit": 0, "UpperLimit": 1, "OutOfRangeHandling": "Bounce"}]})", false, "SimpleTypes[T] has unknown OutOfRangeHandling value 'Bounce'", false},
    {"LowerLimitMismatch", R"({"SimpleTypes": [{"Name": "T", "BaseType": "float", "LowerLimit": "abc"}]})", false, "SimpleTypes[T] has mismatched Type float and Lower Limit abc", true},
    {"UpperLimitMismatch", R"({"SimpleTypes": [{"Name": "T", "BaseType": "integer", "LowerLimit": 0, "UpperLimit": true}]})", false, "SimpleTypes[T] has mismatched Type integer and Upper Limit true", true},
    {"ArrayTypesNotArray", R"({"ArrayTypes": {}})", false, "ArrayTypes is not an array", false},
    {"ArrayTypeRedefined", R"({"ArrayTypes": [{"Name": "A", "ElementType": "float"}, {"Name": "A", "ElementType": "float"}]})", false, "Redefined ArrayTypes A", false},
    {"CountNamesNoConstant", R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": "N"}]})", false, "expected integer or Constants name for ArrayTypes[A].Size, got N", false},
    {"CountNotInteger", R"({"ArrayTypes": [{"Name": "A", "ElementType": "float", "ElementCount": 2.5}]})", false, "expected integer or constant name for ArrayTypes[A].Size", false},
    {"CategoriesNotArray", R"({"PropertyCategories": {}})", false, "PropertyCategories should be an array", false},
    {"CategoryWithoutPath", R"({"PropertyCategories": [{"Label": "L"}]})", true, "PropertyCategories does not have a string Path field", false},
    {"CategoryWithoutLabel", R"({"PropertyCategories": [{"Path": "p"}]})", true, "PropertyCategories does not have a string Label field", false},
    // Members of the wrong JSON kind fail with the entry named.
    {"ValueNotText", R"({"EnumerationTypes": {"Mode": {"Values": ["a", {"b": 1}]}}})", false, "Enumeration 'Mode'.Values.1 should be text", false},
    {"UserVisibleNotBool", R"({"EnumerationTypes": {"Mode": {"Enums": [{"Name": "A", "UserVisible": "yes"}]}}})", false, "Enumeration 'Mode'.0.UserVisible should be a boolean", false},
    {"EnumerationNotObject", R"({"EnumerationTypes": {"Mode": ["a"]}})", false, "Enumeration 'Mode' should be an object", false},
    {"SimpleTypeNotObject", R"({"SimpleTypes": [5]})", false, "expected string for SimpleType.Name field", false},
    {"DocumentNotObject", R"([1])", false, "Property definitions should be an object", false},
};

// The lambda turns the row name into the test name, so row names must be unique and hold only
// characters that gtest accepts in a test name.
INSTANTIATE_TEST_SUITE_P(Manifests, TypeDefinitionErrors, ::testing::ValuesIn(kErrorCases),
                         [](const ::testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.name); });

class TypeDefinitions : public LogCapture {};

TEST_F(TypeDefinitions, ReadsEverySection) {
    // Sections refer to each other: Setting is based on the enumeration Power, and FixedList takes
    // its size from the constant Count. Both references have to resolve for the document to pass
    // without a complaint. Mode has Values next to an Enums member that is not even a list.
    const char* document = R"({
        "Constants": {"Count": 3},
        "EnumerationTypes": {
            "Mode": {"Values": [1, 2], "Enums": 7},
            "Power": {"Enums": [{"Name": "LowPower"}, {"Name": "Off", "Label": "", "UserVisible": false},
                                {"Name": "Hidden", "Label": "Low power", "UserVisible": false}],
                      "Default": "Off"},
            "Empty": {"Values": []}
        },
        "SimpleTypes": [
            {"Name": "Angle", "BaseType": "float", "Default": 5, "LowerLimit": 0, "UpperLimit": 360, "OutOfRangeHandling": "WRAP"},
            {"Name": "Setting", "BaseType": "Power"}
        ],
        "ArrayTypes": [
            {"Name": "FixedList", "ElementType": "float", "ElementCount": "Count"},
            {"Name": "Grow", "ElementType": "float", "ElementCount": "resizable", "Label": "G", "Description": "d"},
            {"Name": "Two", "ElementType": "float", "ElementCount": 2}
        ],
        "PropertyCategories": [{"Path": "a/b", "Label": "B"}, {"Path": "a/b", "Label": "B2"}]
    })";
    PropertyTypeRegistry registry;
    ASSERT_TRUE(ParseTypeDefinitions(ParseTypeJson(document), registry)) << ::testing::PrintToString(Logged());
    // A silent log shows that Enums is passed over when Values is present, since Enums that is not
    // a list is otherwise an error. It also shows that the repeated category path draws no
    // complaint.
    EXPECT_TRUE(Logged().empty()) << ::testing::PrintToString(Logged());

    auto mode = registry.Enumerations().Get("Mode");
    ASSERT_TRUE(mode);
    ASSERT_EQ(mode->enumerants_size(), 2);
    // Numbers in Values are turned into text. The same text serves as the label, as the next check
    // shows for 2.
    EXPECT_EQ(mode->enumerants(0).name(), "1");
    EXPECT_EQ(mode->enumerants(1).label(), "2");
    // The visibility flag is filled in even though a plain Values entry has no place to state it.
    EXPECT_TRUE(mode->enumerants(1).has_user_visible());

    auto power = registry.Enumerations().Get("Power");
    ASSERT_TRUE(power);
    ASSERT_EQ(power->enumerants_size(), 3);
    // LowPower has no label, so one is made from its name. Hidden then states the very same label
    // and is accepted, because a hidden enumerant may repeat one. A visible enumerant may not,
    // even when the earlier holder is hidden.
    EXPECT_EQ(power->enumerants(0).label(), "Low power");
    // An empty Label counts as absent, so the label is made from the name here too.
    EXPECT_EQ(power->enumerants(1).label(), "Off");
    EXPECT_FALSE(power->enumerants(1).user_visible());
    EXPECT_EQ(power->default_value(), "Off");
    EXPECT_EQ(registry.Enumerations().Get("Empty")->enumerants_size(), 0);

    auto angle = registry.SimpleTypes().Get("Angle");
    ASSERT_TRUE(angle);
    // The document spells this in capitals, which the parser accepts.
    EXPECT_EQ(angle->out_of_range_handling(), OUT_OF_RANGE_WRAP);
    EXPECT_TRUE(angle->lower_limit().has_float_value());  // coerced to the base type
    EXPECT_EQ(angle->upper_limit().float_value(), 360.0f);
    EXPECT_TRUE(angle->default_value().has_int_value());  // defaults are not coerced
    // A simple type may be based on an enumeration as well as on a built-in type.
    EXPECT_TRUE(registry.IsDefinedType("Setting"));

    // The count keeps the name of the constant and is not replaced by 3, so whoever uses the type
    // has to look the constant up.
    EXPECT_EQ(registry.ArrayTypes().Get("FixedList")->element_count().string_value(), "Count");
    EXPECT_EQ(registry.ArrayTypes().Get("FixedList")->label(), "Fixed list");
    // The word resizable is stored as a missing count. Code that reads array types must take
    // absence to mean a list that can grow, and not a length of zero.
    EXPECT_FALSE(registry.ArrayTypes().Get("Grow")->has_element_count());
    EXPECT_EQ(registry.ArrayTypes().Get("Grow")->description(), "d");
    EXPECT_EQ(registry.ArrayTypes().Get("Two")->element_count().int_value(), 2);
    // The second entry with the same path replaces the first and B2 wins. Simple types and array
    // types behave differently: a repeated name there makes parsing fail.
    EXPECT_EQ(registry.Categories().Get("a/b")->label(), "B2");

    // Everything the parser stored must fill the required fields of the message. A field left
    // unset by one of the sections would show up here.
    CommonPropertyInfo info;
    registry.FillCommonPropertyInfo(&info);
    EXPECT_TRUE(info.IsInitialized());
    EXPECT_EQ(info.simple_types_size(), 2);
}

// Enumerations may be replaced by a later document, with a true result and nothing logged, while a
// constant defined twice is an error. The last document also gives UserVisible as 0, which has to
// be read as false: a visible B would be refused for reusing label L.
TEST_F(TypeDefinitions, EmptyDocumentAndQuietReplacements) {
    PropertyTypeRegistry registry;
    EXPECT_TRUE(ParseTypeDefinitions(ParseTypeJson("{}"), registry));
    EXPECT_TRUE(ParseTypeDefinitions(ParseTypeJson(R"({"EnumerationTypes": {"M": {"Values": ["a"]}}})"), registry));
    EXPECT_TRUE(ParseTypeDefinitions(ParseTypeJson(R"({"EnumerationTypes": {"M": {"Values": ["b"]}}})"), registry));
    // The list is replaced as a whole. Had the new values been added to the old ones, the first
    // would still be a.
    EXPECT_EQ(registry.Enumerations().Get("M")->enumerants(0).name(), "b");
    EXPECT_TRUE(Logged().empty());
    // Two hidden enumerants may share a label.
    EXPECT_TRUE(ParseTypeDefinitions(
        ParseTypeJson(R"({"EnumerationTypes": {"H": {"Enums": [{"Name": "A", "Label": "L", "UserVisible": false},
                                                          {"Name": "B", "Label": "L", "UserVisible": 0}]}}})"),
        registry));
}

TEST(MakeLabelFromName, Table) {
    // A capital that follows a capitalized word starts a new word and is lowered, so FooBar splits
    // in two. A leading run of capitals stays together: PCFUpdateRateMs splits only before Rate
    // and Ms. A first word in small letters prevents the split, as in fooBar. Underscores and
    // hyphens become spaces, even at the start, and after one the B of barBaz is lowered without
    // gaining a space.
    struct Case {
        const char* name;
        const char* label;
    } cases[] = {
        {"FooBar", "Foo bar"}, {"PCFUpdateRateMs", "PCFUpdate rate ms"}, {"my_value", "my value"},
        {"fooBar", "fooBar"},  {"Foo_barBaz", "Foo barbaz"},             {"LowPower", "Low power"},
        {"ABCDef", "ABCDef"},  {"_Foo", " Foo"},                         {"a-b", "a b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MakeLabelFromName(c.name), c.label) << c.name;
    }
}

}  // namespace
}  // namespace qv::cfg
