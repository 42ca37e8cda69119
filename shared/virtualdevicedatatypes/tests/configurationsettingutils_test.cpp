// Tests of loading manifest settings into states and setting maps.
#include <gtest/gtest.h>

#include <sstream>

#include <utils/jsonutils.h>
#include <virtualdevicedatatypes/configurationsettingutils.h>
#include <virtualdevicedatatypes/configurationstate.h>
#include <virtualdevicedatatypes/propertyparser.h>
#include <virtualdevicedatatypes/typedefinitionparser.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "logcapture.h"

namespace qv::cfg {
namespace {

// Checks how a manifest's settings section is loaded into a ConfigurationState and how a JSON
// object becomes a plain map of settings. The fixture first parses types and properties into the
// state, and each load then fits the JSON values to those definitions. A load writes straight into
// the state's records, without clamping and without calling change listeners. When an entry fails,
// the entries handled before it stay loaded. Log messages are part of the expected result, so the
// fixture builds on LogCapture.
Json::Value ParseSettingJson(const std::string& text) {
    Json::Value value;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonString(text, value, errors)) << errors.str() << text;
    return value;
}

// Loads a manifest the way the manifest processor does.
class SettingsFiles : public LogCapture {
protected:
    // Order matters: the types go in first because "Tint" refers to "Color", and the properties
    // must be registered before a load can fit values to them.
    void SetUp() override {
        LogCapture::SetUp();
        const Json::Value manifest = ParseSettingJson(R"({
            "SimpleTypes": [{"Name": "Color", "BaseType": "rgb"}],
            "ConfigurationProperties": {
                "Count": {"Type": "integer"},
                "Scale": {"Type": "float"},
                "Tint": {"Type": "Color"},
                "Speed": {"Type": "float", "LowerLimit": 0, "UpperLimit": 1}
            }
        })");
        ASSERT_TRUE(ParseTypeDefinitions(manifest, m_state));
        ASSERT_TRUE(ParseProperties("ConfigurationProperties for 'Dev'", manifest, "ConfigurationProperties", m_state,
                                    [this](const Json::Value&, CommonProperty& property) {
                                        // The parser hands over a bare CommonProperty by
                                        // reference, while the state registers
                                        // ConfigurationProperty records, so the callback copies
                                        // the property into a new record.
                                        auto wrapped = std::make_shared<ConfigurationProperty>();
                                        *wrapped->mutable_property() = property;
                                        m_state.Properties().Register(property.name(), wrapped);
                                        return true;
                                    }));
        m_state.AddChangeListener([this](const std::string&) { ++m_notified; });
        // Drops whatever the setup logged, so that a test sees only the messages of its own loads.
        ClearLog();
    }
    bool Load(const std::string& settings) {
        return ParseConfigurationSettings(ParseSettingJson("{\"ConfigurationSettings\": " + settings + "}"),
                                          "ConfigurationSettings", m_state);
    }
    // Looks in the settings registry directly. GetValueOrDefault would create a missing record,
    // and "absent" could then never be told from an empty setting.
    std::string Stored(const std::string& name) {
        auto setting = m_state.Settings().Get(name);
        return setting ? VariantToString(setting->value(), true) : "absent";
    }

    ConfigurationState m_state;
    int m_notified = 0;
};

TEST_F(SettingsFiles, LoadsAndFitsValues) {
    // Values are converted to the defined type where they fit: the text "12" becomes an integer,
    // the integer 2 a float, and the three integers of "Tint" a float list.
    ASSERT_TRUE(Load(R"({"Count": "12", "Scale": 2, "Tint": [1, 0, 0], "Speed": 5, "Extra": [1, 2]})"))
        << ::testing::PrintToString(Logged());
    EXPECT_EQ(Stored("Count"), "12");
    EXPECT_TRUE(m_state.Settings().Get("Count")->value().has_int_value());
    EXPECT_TRUE(m_state.Settings().Get("Scale")->value().has_float_value());
    EXPECT_TRUE(m_state.Settings().Get("Tint")->value().has_float_list());
    EXPECT_EQ(Stored("Speed"), "5");  // loaded unclamped
    // Reading does not clamp either: 5 comes back although the upper limit of "Speed" is 1.
    EXPECT_EQ(VariantToString(m_state.GetValueOrDefault("Speed"), false), "5");

    // "Extra" has no definition in the manifest, so loading makes one: the type is derived from
    // the value, the value becomes the default, and the property is hidden from users.
    auto extra = m_state.Properties().Get("Extra");
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->property().type(), "integerList");
    EXPECT_EQ(VariantToString(extra->property().default_value(), false), "[1, 2]");
    EXPECT_FALSE(extra->property().user_visible());
    EXPECT_EQ(m_notified, 0);

    // A second load replaces the stored 12 with 3.
    ASSERT_TRUE(Load(R"({"Count": 3})"));
    EXPECT_EQ(Stored("Count"), "3");
}

TEST_F(SettingsFiles, Failures) {
    struct Case {
        const char* settings;
        const char* message;
    } cases[] = {
        {"5", "ConfigurationSettings is expected to be an object"},
        {"[1]", "ConfigurationSettings is expected to be an object"},
        {R"({"A": 1, "B": null, "C": 2})", "Configuration setting 'B' cannot contain null value"},
        {R"({"Count": 1.5})", "Configuration setting 'Count' has defined Type integer but value 1.5"},
        {R"({"Count": "twelve"})", "Configuration setting 'Count' has defined Type integer but value twelve"},
        {R"({"Mixed": [1, "a"]})", "Array in Configuration setting 'Mixed' must have homogenous elements"},
    };
    for (const Case& c : cases) {
        ClearLog();
        EXPECT_FALSE(Load(c.settings)) << c.settings;
        EXPECT_TRUE(HasLogged(c.message)) << c.settings << "\nlogged: " << ::testing::PrintToString(Logged());
    }
    // Entries are taken in key order and a failure does not roll back: "A" was stored before "B"
    // failed, and "C" was not reached. The two bad "Count" values left no record behind.
    EXPECT_EQ(Stored("A"), "1");
    EXPECT_EQ(Stored("C"), "absent");
    EXPECT_EQ(Stored("Count"), "absent");
    // An empty object, a missing section and a null section each count as nothing to load, which
    // is a success.
    EXPECT_TRUE(Load("{}"));
    EXPECT_TRUE(ParseConfigurationSettings(ParseSettingJson("{}"), "ConfigurationSettings", m_state));
    EXPECT_TRUE(Load("null"));
}

TEST_F(SettingsFiles, SettingMaps) {
    std::map<std::string, ConfigurationSetting> settings;
    ASSERT_TRUE(ConvertJsonObjectToConfigurationSettings("channel", ParseSettingJson(R"({"A": 1, "B": true})"), settings));
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings["A"].value().int_value(), 1);
    EXPECT_TRUE(settings["B"].value().bool_value());
    // The map key is the only place that carries the name; the setting's own name field stays
    // unset.
    EXPECT_FALSE(settings["A"].has_name());

    EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("channel", ParseSettingJson("[1]"), settings));
    // The first argument of the call ends up in this message as the word before "type".
    EXPECT_TRUE(HasLogged("setting contains unexpected channel type (expected object)"));
    EXPECT_FALSE(ConvertJsonObjectToConfigurationSettings("channel", ParseSettingJson(R"({"Z": null})"), settings));
    EXPECT_TRUE(HasLogged("Configuaration setting 'Z' cannot contain null value"));
}

}  // namespace
}  // namespace qv::cfg
