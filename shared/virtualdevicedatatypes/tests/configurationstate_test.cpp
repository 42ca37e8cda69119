// Tests of reading, setting, clamping and listening to settings.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include <virtualdevicedatatypes/configurationstate.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "logcapture.h"

namespace qv::cfg {
namespace {

// Checks how a ConfigurationState reads, clamps, stores, removes and shares settings, and when it
// calls listeners. The fixture registers limited types and properties that use them; a setter
// looks up those limits, stores the fitted value in the setting's record and then runs the
// setting's listeners before the change listeners. Copies of a state share the records that
// existed when the copy was made but keep their own registries and listener lists. The last test
// runs these operations from several threads on two such states.
class ConfigurationStateTest : public LogCapture {
protected:
    void SetUp() override {
        LogCapture::SetUp();
        AddLimitedType("Unit", "float", 0.0f, 1.0f);
        AddLimitedType("Angle", "float", 0.0f, 360.0f)->set_out_of_range_handling(OUT_OF_RANGE_WRAP);
        // Limits that are not whole numbers, so the table can show which way they are rounded for
        // integer values.
        AddLimitedType("Half", "float", 0.5f, 9.5f);
        auto count = std::make_shared<SimpleType>();
        count->set_name("Count");
        count->set_base_type("integer");
        count->mutable_lower_limit()->set_int_value(1);
        count->mutable_upper_limit()->set_int_value(10);
        m_state.SimpleTypes().Register("Count", count);
        Define("Opacity", "Unit");
        Define("Heading", "Angle");
        Define("Level", "Count");
        Define("Halves", "Half");
        Define("Pose", "quat");
        Define("Flag", "boolean")->mutable_default_value()->set_bool_value(true);
    }

    // Returns the registered object itself, so a caller can go on setting fields after
    // registration, as "Angle" does with its out-of-range handling.
    std::shared_ptr<SimpleType> AddLimitedType(const std::string& name, const std::string& base, float lower,
                                               float upper) {
        auto type = std::make_shared<SimpleType>();
        type->set_name(name);
        type->set_base_type(base);
        type->mutable_lower_limit()->set_float_value(lower);
        type->mutable_upper_limit()->set_float_value(upper);
        m_state.SimpleTypes().Register(name, type);
        return type;
    }
    // The returned pointer reaches into the registered record: "Flag" gets its default this way
    // after it was registered. It stays valid while the registry holds that record.
    CommonProperty* Define(const std::string& name, const std::string& type) {
        auto property = std::make_shared<ConfigurationProperty>();
        property->mutable_property()->set_name(name);
        property->mutable_property()->set_type(type);
        m_state.Properties().Register(name, property);
        return property->mutable_property();
    }
    // Reading has a side effect: when the setting has no record yet, GetValueOrDefault creates
    // one. RemoveSetting below depends on this.
    std::string Read(const std::string& name) { return VariantToString(m_state.GetValueOrDefault(name), true); }

    ConfigurationState m_state;
};

TEST_F(ConfigurationStateTest, ReadsCreateRecords) {
    Logger::Get().SetVerbosity(kLogInfo);
    // With neither a property nor a value the result is an unset variant, yet the read leaves a
    // record behind, as the next line shows.
    EXPECT_EQ(m_state.GetValueOrDefault("Unknown").value_case(), Variant::VALUE_NOT_SET);
    EXPECT_TRUE(m_state.Settings().Get("Unknown"));
    EXPECT_TRUE(Logged().empty());
    // The message about a created record is a verbose one: at info level the read of "Unknown"
    // logged nothing.
    Logger::Get().SetVerbosity(kLogVerbose);
    m_state.EnsureValue("Other");
    EXPECT_EQ(Logged(), std::vector<std::string>{"Configuration setting Other does not exist, creating empty setting"});
    EXPECT_TRUE(m_sink->forced.at(0));

    // "Pose" has no default of its own, so the type supplies it: a quat starts as the identity
    // rotation, with the 1 in first place.
    EXPECT_EQ(Read("Pose"), "[1, 0, 0, 0]");
    EXPECT_EQ(Read("Flag"), "true");
    EXPECT_EQ(m_state.EnsureValue("Flag")->name(), "Flag");
}

TEST_F(ConfigurationStateTest, ClampingTable) {
    // The rows run in order on one state, each overwriting the value before it. Limits are rounded
    // inwards for integers: 0.5 to 9.5 becomes 1 to 9, so 0 is stored as 1 and 10 as 9. The row
    // with 4000000000u guards the width of the argument: cut to 32 signed bits it would be
    // -294967296 and be clamped to 1 instead of 10. "Free" has no property, hence no limits.
    struct Case {
        const char* name;
        std::function<void(ConfigurationState&)> set;
        const char* stored;
    } cases[] = {
        {"Opacity", [](ConfigurationState& s) { s.SetFloat("Opacity", 1.5f); }, "1"},
        {"Opacity", [](ConfigurationState& s) { s.SetFloat("Opacity", -2.0f); }, "0"},
        {"Opacity", [](ConfigurationState& s) { s.SetFloat("Opacity", 0.25f); }, "0.25"},
        // Heading's type says "wrap": the state carries the handling for its
        // readers but every setter clamps, as the devices' settings expect
        // (a heading of 370 is stored as 360, not 10).
        {"Heading", [](ConfigurationState& s) { s.SetFloat("Heading", 370.0f); }, "360"},
        {"Level", [](ConfigurationState& s) { s.SetInt64("Level", 0); }, "1"},
        {"Level", [](ConfigurationState& s) { s.SetInt("Level", 11); }, "10"},
        {"Level", [](ConfigurationState& s) { s.SetInt("Level", 4000000000u); }, "10"},
        {"Level", [](ConfigurationState& s) { s.SetInt("Level", -5); }, "1"},
        // Integer limits hold for float values and float limits for integers.
        {"Level", [](ConfigurationState& s) { s.SetFloat("Level", 5.0f); }, "5"},
        {"Level", [](ConfigurationState& s) { s.SetFloat("Level", 11.5f); }, "10"},
        {"Level", [](ConfigurationState& s) { s.SetFloat("Level", 0.5f); }, "1"},
        {"Halves", [](ConfigurationState& s) { s.SetInt64("Halves", 0); }, "1"},
        {"Halves", [](ConfigurationState& s) { s.SetInt64("Halves", 10); }, "9"},
        {"Halves", [](ConfigurationState& s) { s.SetInt64("Halves", INT64_MIN); }, "1"},
        {"Free", [](ConfigurationState& s) { s.SetInt64("Free", 123); }, "123"},
    };
    for (const Case& c : cases) {
        c.set(m_state);
        EXPECT_EQ(Read(c.name), c.stored) << c.name << " " << c.stored;
    }
    // NaN compares false with both limits, so it is neither raised nor lowered and is stored as it
    // is.
    m_state.SetFloat("Opacity", NAN);
    EXPECT_TRUE(std::isnan(m_state.GetValueOrDefault("Opacity").float_value()));
}

TEST_F(ConfigurationStateTest, SetValueClampsOnlyMatchingKinds) {
    Variant value;
    for (float f : {1.5f, -2.0f, 0.25f}) {
        value.set_float_value(f);
        m_state.SetValue("Opacity", value);
        // The expected values are 1 for 1.5, 0 for -2 and 0.25 unchanged.
        EXPECT_EQ(m_state.GetValueOrDefault("Opacity").float_value(), std::clamp(f, 0.0f, 1.0f));
    }
    EXPECT_TRUE(Logged().empty());
    // SetValue does not convert between kinds as SetInt64 does. An integer against float limits is
    // stored unclamped, here 5 with an upper limit of 1, and each limit is reported in its own
    // message.
    value.set_int_value(5);
    m_state.SetValue("Opacity", value);
    EXPECT_EQ(Read("Opacity"), "5");
    EXPECT_EQ(Logged(), (std::vector<std::string>{"Lower limit type does not match property type for setting Opacity",
                                                  "Upper limit type does not match property type for setting Opacity"}));
    // Without a property there is no type to hold the value to, so text is stored and nothing is
    // clamped.
    value.set_string_value("text");
    m_state.SetValue("NoDefinition", value);
    EXPECT_EQ(Read("NoDefinition"), "\"text\"");
}

TEST_F(ConfigurationStateTest, ListenersRunInOrder) {
    std::vector<std::string> calls;
    // A setting listener is called once at registration, so that it can pick up the current value.
    // A change listener is not, which is why calls are cleared before the sets below.
    m_state.AddSettingListener("Flag", [&] { calls.push_back("first"); });
    EXPECT_EQ(calls, std::vector<std::string>{"first"});
    m_state.AddSettingListener("Flag", [&] { calls.push_back("second"); });
    m_state.AddChangeListener([&](const std::string& name) { calls.push_back("change " + name); });
    calls.clear();
    m_state.SetBool("Flag", false);
    // Setting the same value again still notifies: the value is not compared with the stored one.
    m_state.SetBool("Flag", false);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "change Flag", "first", "second", "change Flag"}));

    calls.clear();
    // Empty listeners are refused with one log message each. The set of "Names" further down shows
    // that the change listener registered earlier still works.
    m_state.AddSettingListener("Flag", nullptr);
    m_state.AddChangeListener(nullptr);
    EXPECT_EQ(Logged().size(), 2u);
    m_state.SetStringList("Names", {"a", "b"});
    EXPECT_EQ(calls, std::vector<std::string>{"change Names"});
    EXPECT_EQ(Read("Names"), "[a, b]");
}

TEST_F(ConfigurationStateTest, ListenersMayUseTheState) {
    int late = 0;
    int first = 0;
    m_state.AddSettingListener("Level", [&] {
        // Registration makes the first call, so the second one comes from SetInt("Level", 5).
        // Inside it the listener registers another listener, reads a value and sets another
        // setting, which would hang if the state held a plain mutex while calling listeners.
        if (++first == 2) {
            m_state.AddSettingListener("Level", [&] { ++late; });  // called once now, at registration
            m_state.SetBool("Flag", m_state.GetValueOrDefault("Level").int_value() > 3);
        }
    });
    m_state.SetInt("Level", 5);
    // The one call is the one made at registration: the round in progress does not pick up a
    // listener added during it.
    EXPECT_EQ(late, 1);
    EXPECT_EQ(Read("Flag"), "true");
    m_state.SetInt("Level", 6);
    // From the next set on, the added listener takes part like the others.
    EXPECT_EQ(late, 2);
}

TEST_F(ConfigurationStateTest, RemoveSetting) {
    int changes = 0;
    m_state.AddChangeListener([&](const std::string&) { ++changes; });
    m_state.SetBool("Flag", false);
    auto held = m_state.GetValue("Flag");
    EXPECT_TRUE(m_state.RemoveSetting("Flag"));
    // One change came from SetBool and one from the removal.
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(held->bool_value());  // the holder keeps the old record
    EXPECT_EQ(Read("Flag"), "true");
    // Removing a setting that has no record returns false and notifies nobody.
    EXPECT_FALSE(m_state.RemoveSetting("Absent"));
    EXPECT_EQ(changes, 2);

    ConfigurationSetting copied;
    EXPECT_TRUE(m_state.RemoveSetting("Flag"));  // Read made it again
    // CopySetting does not create a missing record, unlike the reading calls.
    EXPECT_FALSE(m_state.CopySetting("Flag", copied));
    m_state.SetInt("Level", 4);
    ASSERT_TRUE(m_state.CopySetting("Level", copied));
    EXPECT_EQ(copied.value().int_value(), 4);
    m_state.SetInt("Level", 5);
    EXPECT_EQ(copied.value().int_value(), 4);  // a copy, not the record
    const std::vector<ConfigurationSetting> all = m_state.CopySettings();
    // Only settings with a record are listed. The other defined properties have not been read or
    // set here, and "Flag" has just been removed.
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].name(), "Level");
}

TEST_F(ConfigurationStateTest, CopiesShareRecords) {
    // The record has to exist before the state is copied, because only existing records are
    // shared.
    m_state.SetBool("Flag", true);
    int originalCalls = 0;
    m_state.AddSettingListener("Flag", [&] { ++originalCalls; });
    ConfigurationState copy = m_state;
    int copyCalls = 0;
    copy.AddSettingListener("Flag", [&] { ++copyCalls; });
    // Registering called both listeners once, so the counts start again from zero.
    originalCalls = copyCalls = 0;

    copy.SetBool("Flag", false);
    EXPECT_EQ(Read("Flag"), "false");
    EXPECT_EQ(originalCalls, 1);  // registered before the copy: held by both
    EXPECT_EQ(copyCalls, 1);
    // The second listener was added to the copy alone, so a set through the original does not
    // reach it.
    m_state.SetBool("Flag", true);
    EXPECT_EQ(originalCalls, 2);
    EXPECT_EQ(copyCalls, 1);

    // A record made after the copy belongs only to the state that made it.
    copy.SetInt("OnlyInCopy", 1);
    EXPECT_FALSE(m_state.Settings().Get("OnlyInCopy"));

    ConfigurationState assigned;
    assigned = copy;
    // Assignment shares records and takes over listeners just as copying does: the third call to
    // the first listener comes from a set through the assigned state.
    assigned.SetBool("Flag", false);
    EXPECT_EQ(Read("Flag"), "false");
    EXPECT_EQ(originalCalls, 3);
}

TEST_F(ConfigurationStateTest, ConcurrentUse) {
    // Creates the record before the copy, so that the threads on both states compete for the same
    // "Level".
    m_state.SetInt("Level", 1);
    ConfigurationState copy = m_state;
    std::atomic<int> notified{0};
    // Added after the copy, so only sets through m_state are counted.
    m_state.AddChangeListener([&](const std::string&) { ++notified; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop goes on changing t while the
        // threads run.
        threads.emplace_back([&, t] {
            ConfigurationState& state = (t % 2) ? copy : m_state;
            for (int i = 0; i < 500; ++i) {
                // The values run from 0 to 19, past both limits of 1 and 10, so the range checks
                // below would catch a value that became visible before it was clamped.
                state.SetInt("Level", i % 20);
                state.SetFloat("Opacity", static_cast<float>(i) / 100.0f);
                state.SetStringList("Names" + std::to_string(i % 3), {"x"});
                const Variant level = state.GetValueOrDefault("Level");
                EXPECT_GE(level.int_value(), 1);
                EXPECT_LE(level.int_value(), 10);
                state.EnsureValue("Pose");
                for (const ConfigurationSetting& setting : state.CopySettings()) {
                    EXPECT_FALSE(setting.name().empty());
                }
                if (i % 50 == 0) {
                    // The result is ignored, since another thread may have removed the record
                    // first.
                    state.RemoveSetting("Names0");
                    state.AddSettingListener("Level", [] {});
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Two of the four threads use m_state, with three sets in each of 500 rounds, which gives 3000
    // calls. Removals notify as well, so this is a lower bound.
    EXPECT_GE(notified.load(), 2 * 500 * 3);
    EXPECT_EQ(Read("Pose"), "[1, 0, 0, 0]");
}

}  // namespace
}  // namespace qv::cfg
