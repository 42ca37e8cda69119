// Tests of reading single and multi-device manifests and of the manifest
// writers.
#include <gtest/gtest.h>

#include <json/reader.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <utility>

#include <sparsedevice/manifestprocessor.h>
#include <utils/jsonutils.h>
#include <utilstestsupport/retypedjson.h>
#include <virtualdevicedatatypes/variantutils.h>

#include "logcapture.h"

namespace qv::sd::test {
namespace {

// Feeds manifest text to a ManifestProcessor and compares the entries it keeps, its return value
// and the errors it logs. Most tests are tables whose rows each clear the log and use a fresh
// processor, so that no row sees another's entries or messages. The last test turns entries back
// into text and reads that again. This helper parses the JSON and reports a text that does not
// parse as a test failure.
Json::Value ParseJson(const std::string& text) {
    Json::Value root;
    std::ostringstream errors;
    EXPECT_TRUE(ParseJsonString(text, root, errors)) << errors.str();
    return root;
}

// Names come in the order the processor stores its entries, so comparing them also checks sorting
// and appending.
std::vector<std::string> Names(const ManifestProcessor& processor) {
    std::vector<std::string> names;
    for (const ManifestProcessor::ManifestData& data : processor.Datas()) {
        names.push_back(data.deviceName);
    }
    return names;
}

class ManifestProcessorTest : public LogCapture {};

TEST_F(ManifestProcessorTest, UpdateHertzForms) {
    // Numbers are taken as they are and the three words are matched without regard to case, but
    // not trimmed: " realtime" with a leading space is refused. "unlimited" reads as 1001.
    struct Case {
        const char* json;
        bool ok;
        float hertz;
        const char* message;
    } cases[] = {
        {"20", true, 20.0f, ""},
        {"0.5", true, 0.5f, ""},
        {"\"standard\"", true, 10.0f, ""},
        {"\"realtime\"", true, 30.0f, ""},
        {"\"Realtime\"", true, 30.0f, ""},
        {"\"REALTIME\"", true, 30.0f, ""},
        {"\"unlimited\"", true, 1001.0f, ""},
        {"\"fast\"", false, -1.0f, "UpdateHertz should be standard, realtime, or unlimited"},
        {"\" realtime\"", false, -1.0f, "UpdateHertz should be standard, realtime, or unlimited"},
        {"true", false, -1.0f, "UpdateHertz should be a numeric or a string"},
        {"[10]", false, -1.0f, "UpdateHertz should be a numeric or a string"},
    };
    for (const Case& c : cases) {
        ClearLog();
        // The failing rows expect this -1 back, which shows that a refused value does not write to
        // the output.
        float hertz = -1.0f;
        EXPECT_EQ(ManifestProcessor::ParseUpdateHertz(ParseJson(c.json), hertz), c.ok) << c.json;
        EXPECT_FLOAT_EQ(hertz, c.hertz) << c.json;
        if (!c.ok) {
            // An ASSERT, because the checks below index the first entry. Exactly one record is
            // expected, so a refusal is not reported twice.
            ASSERT_EQ(Entries().size(), 1u) << c.json;
            EXPECT_EQ(Entries()[0].text, c.message);
            EXPECT_EQ(Entries()[0].level, kLogError);
            EXPECT_TRUE(Entries()[0].forced);
        }
    }
}

TEST_F(ManifestProcessorTest, MultiDeviceManifests) {
    // Entries end up sorted by the bytes of their names, so "B" comes before "a". Duplicates are
    // found whether or not they are neighbours, but an entry of the type Configuration may repeat
    // a name. A null element ends the list without an error: of b, null, a only b is kept.
    struct Case {
        const char* name;
        const char* manifests;  // the "Manifests" member
        bool ok;
        std::vector<std::string> devices;
        const char* message;
    } cases[] = {
        {"Empty", "[]", true, {}, ""},
        {"SortedByName", R"([{"DeviceName": "b", "DeviceType": "Input"}, {"DeviceName": "a", "DeviceType": "Input"}])",
         true, {"a", "b"}, ""},
        {"SortedBytewise",
         R"([{"DeviceName": "b", "DeviceType": "T"}, {"DeviceName": "B", "DeviceType": "T"},
             {"DeviceName": "a", "DeviceType": "T"}])",
         true, {"B", "a", "b"}, ""},
        {"DuplicateAdjacent", R"([{"DeviceName": "a", "DeviceType": "T"}, {"DeviceName": "a", "DeviceType": "T"}])",
         false, {}, "Found duplicate entry for device a in multi-manifest, which is forbidden"},
        {"DuplicateApart",
         R"([{"DeviceName": "a", "DeviceType": "T"}, {"DeviceName": "b", "DeviceType": "T"},
             {"DeviceName": "a", "DeviceType": "T"}])",
         false, {}, "Found duplicate entry for device a in multi-manifest, which is forbidden"},
        {"ConfigurationNotTestedForDuplicates",
         R"([{"DeviceName": "a", "DeviceType": "T"},
             {"DeviceName": "a", "DeviceType": "T", "ManifestType": "Configuration"}])",
         true, {"a", "a"}, ""},
        {"NullEndsTheList",
         R"([{"DeviceName": "b", "DeviceType": "T"}, null, {"DeviceName": "a", "DeviceType": "T"}])", true, {"b"},
         ""},
        {"NullFirst", R"([null, {"DeviceName": "a", "DeviceType": "T"}])", true, {}, ""},
        {"NoDeviceName", R"([{"DeviceType": "T"}])", false, {},
         "Manifest does not contain a DeviceName field which is required"},
        {"NotAnObject", R"(["a"])", false, {}, "Manifest does not contain a DeviceName field which is required"},
        {"EmptyDeviceName", R"([{"DeviceName": "", "DeviceType": "T"}])", false, {},
         "Manifest has an empty DeviceName, a device needs a name"},
        {"NoDeviceType", R"([{"DeviceName": "a"}])", false, {},
         "Manifest does not contain a DeviceType field which is required"},
        {"ProducersNotArray", R"([{"DeviceName": "a", "DeviceType": "T", "ProducerChannels": "pose"}])", false, {},
         "Producer Channels should be an array"},
        {"ObserversNotArray", R"([{"DeviceName": "a", "DeviceType": "T", "ObserverChannels": {}}])", false, {},
         "Observer Channels should be an array"},
        {"ChannelNameNotText", R"([{"DeviceName": "a", "DeviceType": "T", "ProducerChannels": [{}]}])", false, {},
         "Producer Channels element 0 should be text"},
        {"BadUpdateHertz", R"([{"DeviceName": "a", "DeviceType": "T", "UpdateHertz": "fast"}])", false, {},
         "UpdateHertz should be standard, realtime, or unlimited"},
        {"CustomChannelWithoutName",
         R"([{"DeviceName": "a", "DeviceType": "T", "CustomChannels": [{"ChannelType": "Integer"}]}])", false, {},
         "Custom Channel does not have a ChannelName field which is required"},
        {"CustomChannelWithoutType",
         R"([{"DeviceName": "a", "DeviceType": "T", "CustomChannels": [{"ChannelName": "c"}]}])", false, {},
         "Custom Channel does not have a ChannelType field which is required"},
        {"ResizableNotBool",
         R"([{"DeviceName": "a", "DeviceType": "T",
              "CustomChannels": [{"ChannelName": "c", "ChannelType": "Integer", "Resizable": "yes"}]}])",
         false, {}, "Custom Channel Resizable should be a boolean"},
        {"BadSetting",
         R"([{"DeviceName": "a", "DeviceType": "T", "ConfigurationProperties": {"Rate": {"Type": "integer"}},
              "ConfigurationSettings": {"Rate": "many"}}])",
         false, {}, "Rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        ManifestProcessor processor;
        // The application name stands outside the list, so it can be checked for every row,
        // whatever happens to the entries.
        const std::string text = std::string(R"({"ApplicationName": "app", "Manifests": )") + c.manifests + "}";
        EXPECT_EQ(processor.ProcessManifestString(text), c.ok);
        // Every failing row expects no names: one bad entry discards the good ones read with it,
        // as in the rows with a duplicate.
        EXPECT_EQ(Names(processor), c.devices);
        if (!c.ok) {
            EXPECT_TRUE(HasLogged(c.message, kLogError)) << ::testing::PrintToString(Entries().size());
        }
        EXPECT_EQ(processor.GetApplicationData().name, "app");
        // No row gives a label, so the default must appear.
        EXPECT_EQ(processor.GetApplicationData().label, "Unknown Application");
    }
}

TEST_F(ManifestProcessorTest, ManifestsThatIsNoArrayKeepsEarlierEntries) {
    ManifestProcessor processor;
    // An entry to lose: the next call fails on the shape of "Manifests" itself, and unlike a
    // failure inside an entry this must leave earlier entries in place.
    ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "SparseDevice", "DeviceName": "kept",
                                                    "DeviceType": "Input"})"));
    EXPECT_FALSE(processor.ProcessManifestString(R"({"Manifests": {"DeviceName": "x"}})"));
    EXPECT_TRUE(HasLogged("Found Manifests entry for multiple manifests, but not expected array type", kLogError));
    EXPECT_EQ(Names(processor), std::vector<std::string>{"kept"});
}

TEST_F(ManifestProcessorTest, SingleManifests) {
    // The type is matched with regard to case, so "sparsedevice" is refused. A Configuration needs
    // no DeviceType, but it does need a DeviceName. A row may list several messages, and each of
    // them must have been logged.
    struct Case {
        const char* json;
        bool ok;
        std::vector<const char*> messages;
    } cases[] = {
        {R"({"ManifestType": "SparseDevice", "DeviceName": "d", "DeviceType": "Input"})", true, {}},
        {R"({"ManifestType": "sparsedevice", "DeviceName": "d", "DeviceType": "Input"})", false,
         {"Invalid Manifest type"}},
        {R"({"DeviceName": "d", "DeviceType": "Input"})", false,
         {"Manifest does not contain a ManifestType field which is required", "Invalid Manifest type"}},
        {R"({"ManifestType": "Configuration", "DeviceName": "d"})", true, {}},
        {R"({"ManifestType": "Configuration"})", false,
         {"Manifest does not contain a DeviceName field which is required"}},
        {R"({"ManifestType": ["SparseDevice"], "DeviceName": "d"})", false, {"Manifest ManifestType should be text"}},
        {R"(["not", "an", "object"])", false, {"Manifest is not a JSON object"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        ClearLog();
        ManifestProcessor processor;
        // Loaded first so that the row's effect on existing entries shows: kept when the row
        // succeeds, gone when it fails.
        ASSERT_TRUE(processor.ProcessManifestString(R"({"ManifestType": "SparseDevice", "DeviceName": "earlier",
                                                        "DeviceType": "Input"})"));
        EXPECT_EQ(processor.ProcessManifestString(c.json), c.ok);
        // A single manifest is appended, not sorted; a failed one clears all.
        const std::vector<std::string> expected =
            c.ok ? std::vector<std::string>{"earlier", "d"} : std::vector<std::string>{};
        // Sorting would put "d" before "earlier", so this order proves that the entry was
        // appended.
        EXPECT_EQ(Names(processor), expected);
        for (const char* message : c.messages) {
            EXPECT_TRUE(HasLogged(message, kLogError)) << message;
        }
    }
}

TEST_F(ManifestProcessorTest, DeviceEntryDefaultsAndValues) {
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(R"({
        "ApplicationName": "app", "ApplicationLabel": "App",
        "Manifests": [
            {"DeviceName": "plain", "DeviceType": "Input",
             "CustomChannels": {"ChannelName": "ignored", "ChannelType": "Integer"},
             "AutomapProducerChannels": "false"},
            {"DeviceName": "full", "DeviceLabel": "Full Device", "DeviceType": "Headpose", "UpdateHertz": "realtime",
             "ProducerChannels": ["pose", "pose", "frame"], "ObserverChannels": ["input"],
             "AutomapProducerChannels": false,
             "CustomChannels": [
                 {"ChannelName": "bare", "ChannelType": "Integer"},
                 {"ChannelName": "rich", "ChannelLabel": "Rich", "ChannelType": "Vec3", "DefaultProducer": "full",
                  "Resizable": true, "UserVisible": false}],
             "ConfigurationProperties": {"Rate": {"Type": "integer", "Default": 3}},
             "ConfigurationSettings": {"Rate": 7, "Mode": "fast"}}
        ]})"));
    // The const overload returns null for an unknown name, whereas the other one would create an
    // empty entry and hide the failure.
    const ManifestProcessor::ManifestData* plain = std::as_const(processor).GetData("plain");
    ASSERT_NE(plain, nullptr);
    // Without a DeviceLabel the device's name serves as its label.
    EXPECT_EQ(plain->deviceLabel, "plain");
    // Zero stands for a manifest that gives no UpdateHertz.
    EXPECT_EQ(plain->updateHertz, 0.0f);
    // CustomChannels was an object here and not an array; it is ignored, and loading still
    // succeeds.
    EXPECT_TRUE(plain->customChannels.empty());
    // The text "false" is not a boolean, so the default of true stays in force.
    EXPECT_TRUE(plain->automapProducerChannels);

    const ManifestProcessor::ManifestData* full = std::as_const(processor).GetData("full");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->deviceLabel, "Full Device");
    EXPECT_EQ(full->deviceType, "Headpose");
    EXPECT_EQ(full->updateHertz, 30.0f);
    // Channel names keep the manifest's order, and a repeated name is not removed.
    EXPECT_EQ(full->producerChannelNames, (std::vector<std::string>{"pose", "pose", "frame"}));
    EXPECT_EQ(full->observerChannelNames, std::vector<std::string>{"input"});
    EXPECT_FALSE(full->automapProducerChannels);
    ASSERT_EQ(full->customChannels.size(), 2u);
    const ChannelDescriptor& bare = full->customChannels[0];
    EXPECT_EQ(bare.GetName(), "bare");
    // A custom channel with only a name and a type takes its name as label, has no real default
    // producer, cannot be resized and is visible to the user.
    EXPECT_EQ(bare.GetLabel(), "bare");
    EXPECT_EQ(bare.GetType(), "Integer");
    EXPECT_EQ(bare.GetDefaultProducer(), "undefined");
    EXPECT_FALSE(bare.IsResizable());
    EXPECT_TRUE(bare.IsUserVisible());
    const ChannelDescriptor& rich = full->customChannels[1];
    EXPECT_EQ(rich.GetLabel(), "Rich");
    EXPECT_EQ(rich.GetType(), "Vec3");
    EXPECT_EQ(rich.GetDefaultProducer(), "full");
    EXPECT_TRUE(rich.IsResizable());
    EXPECT_FALSE(rich.IsUserVisible());
    cfg::ConfigurationSetting rate;
    ASSERT_TRUE(full->configurationState.CopySetting("Rate", rate));
    // The setting's 7 wins over the property's default of 3.
    EXPECT_EQ(rate.value().int_value(), 7);
    // "Mode" has a setting but no declared property, and a property must exist for it all the
    // same.
    EXPECT_NE(full->configurationState.Properties().Get("Mode"), nullptr);

    // Copies own their descriptors: the original may go.
    ManifestProcessor::ManifestData copy = *full;
    processor.Clear();
    ASSERT_EQ(copy.customChannels.size(), 2u);
    EXPECT_EQ(copy.customChannels[1].GetName(), "rich");
}

// Every value of a multi-device manifest in turn given another type: the
// readers' own checks refuse what they cannot read, nothing is left to the
// last-resort catch. (Null stands for an absent member in these files, and
// some lists skip elements they cannot use, so the outcome varies.)
TEST_F(ManifestProcessorTest, EveryMemberOfAnotherTypeIsCheckedByItsReader) {
    // One manifest with as many kinds of member as possible, since only members present here are
    // given another type. A member added to the readers is covered once it also appears in this
    // text.
    const Json::Value manifest = ParseJson(R"({"ApplicationName": "app", "ApplicationLabel": "App", "Version": 2,
        "Manifests": [
            {"ManifestType": "SparseDevice", "DeviceName": "full", "DeviceLabel": "Full", "DeviceType": "Headpose",
             "UpdateHertz": "realtime", "ProducerChannels": ["pose"], "ObserverChannels": ["input"],
             "AutomapProducerChannels": false,
             "CustomChannels": [{"ChannelName": "rich", "ChannelLabel": "Rich", "ChannelType": "Vec3",
                                 "DefaultProducer": "full", "Resizable": true, "UserVisible": false}],
             "Constants": {"Limit": 5},
             "SimpleTypes": [{"Name": "Level", "BaseType": "integer", "LowerLimit": 0, "UpperLimit": 9,
                              "OutOfRangeHandling": "Clamp", "Default": 1}],
             "ArrayTypes": [{"Name": "Levels", "ElementType": "Level", "ElementCount": 2}],
             "PropertyCategories": [{"Path": "Main", "Label": "Main"}],
             "ConfigurationProperties": {"Rate": {"Type": "integer", "Default": 3, "Label": "Rate",
                                                  "UserVisible": true, "Priority": 1, "Category": "Main"}},
             "ConfigurationSettings": {"Rate": 7}},
            {"ManifestType": "Configuration", "DeviceName": "config", "DeviceLabel": "Config", "DeviceType": "Input",
             "ConfigurationSettings": {"Mode": "fast"}}]})");
    {
        // The unchanged manifest must load first. If it were already refused, the changed copies
        // might never reach the readers under test.
        ManifestProcessor processor;
        ASSERT_TRUE(processor.ProcessManifestString(::qv::test::JsonText(manifest)));
    }
    for (const ::qv::test::RetypedDocument& retyped : ::qv::test::RetypedDocuments(manifest)) {
        SCOPED_TRACE(retyped.label);
        ClearLog();
        ManifestProcessor processor;
        // The result is ignored on purpose, because some changes are accepted and others refused.
        // What counts is that the last-resort message does not appear.
        processor.ProcessManifestString(::qv::test::JsonText(retyped.document));
        EXPECT_FALSE(HasLogged("unexpected JSON value")) << retyped.label;
    }
}

TEST_F(ManifestProcessorTest, UndefinedArrayElementTypeWarnsAndLoads) {
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(R"({"Manifests": [{"DeviceName": "d", "DeviceType": "T",
        "ArrayTypes": [{"Name": "Points", "ElementType": "Point"}, {"Name": "Floats", "ElementType": "float"}]}]})"));
    // Exactly one warning: "float" is a known element type, and "Point" is defined nowhere in the
    // manifest. The load succeeds regardless.
    EXPECT_EQ(CountLogged("has undefined element type", kLogWarning), 1);
    EXPECT_TRUE(HasLogged("d.Points has undefined element type 'Point'", kLogWarning));
}

TEST_F(ManifestProcessorTest, EntryLookup) {
    ManifestProcessor processor;
    // Reading the list of an empty processor warns but creates nothing, while asking for the
    // single entry creates an empty one and returns a reference to it.
    EXPECT_TRUE(processor.GetDatas().empty());
    EXPECT_TRUE(HasLogged("Manifest datas empty", kLogWarning));
    ManifestProcessor::ManifestData& made = processor.GetData();
    EXPECT_TRUE(made.deviceName.empty());
    EXPECT_TRUE(HasLogged("No manifest data found, creating empty data...", kLogWarning));

    // Drops the empty entry made above, so that only "b" and "d" are present for the lookups
    // below.
    processor.Clear();
    ASSERT_TRUE(processor.ProcessManifestString(R"({"Manifests": [{"DeviceName": "b", "DeviceType": "T"},
                                                                   {"DeviceName": "d", "DeviceType": "T"}]})"));
    ClearLog();
    // With several entries the call without a name returns the first one and warns, which here is
    // "b" because the list is sorted.
    EXPECT_EQ(processor.GetData().deviceName, "b");
    EXPECT_TRUE(HasLogged("More than one manifest data entry found, returning first data entry", kLogWarning));
    // The const lookup reports a miss as null and adds nothing; the call after it, on the same
    // name, adds the entry.
    EXPECT_EQ(std::as_const(processor).GetData("c"), nullptr);
    ManifestProcessor::ManifestData* c = processor.GetData("c");
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(HasLogged("Unable to find manifest entry for c, creating empty data...", kLogWarning));
    // The new entry goes to its sorted place between "b" and "d" and not to the end, and "d" can
    // still be found by name afterwards.
    EXPECT_EQ(Names(processor), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(processor.GetData("d")->deviceType, "T");
}

TEST_F(ManifestProcessorTest, FilesAndApplicationData) {
    ManifestProcessor processor;
    // An empty path counts as success with a warning and leaves the processor without entries.
    EXPECT_TRUE(processor.ProcessManifest(""));
    EXPECT_TRUE(HasLogged("Empty path passed to ManifestProcessor::ProcessManifest", kLogWarning));
    EXPECT_TRUE(processor.Datas().empty());

    // The process id keeps test processes that run at the same time from writing to each other's
    // file.
    const std::string path = ::testing::TempDir() + "manifest_" + std::to_string(::getpid()) + ".json";
    // The stream is a temporary, so it is closed, and its text written out, at the end of this
    // statement and before the file is read.
    std::ofstream(path) << R"({"ApplicationLabel": "Label", "ManifestType": "SparseDevice",
                              "DeviceName": "d", "DeviceType": "Input"})";
    EXPECT_TRUE(processor.ProcessManifest(path));
    EXPECT_EQ(processor.GetApplicationData().label, "Label");
    // The manifest gives only a label, so the name takes its default, which unlike the default
    // label is written without a space.
    EXPECT_EQ(processor.GetApplicationData().name, "UnknownApplication");
    // Removed here and not at the end, because the same path serves below as a file that does not
    // exist.
    std::remove(path.c_str());

    // Application data set earlier survives a manifest that lacks it.
    processor.GetApplicationData().name = "cli";
    // Clear drops the entries but not the application data, so both the name set by hand and the
    // label read from the file must still be there after the next manifest.
    processor.Clear();
    EXPECT_TRUE(processor.ProcessManifestString(R"({"Manifests": []})"));
    EXPECT_EQ(processor.GetApplicationData().name, "cli");
    EXPECT_EQ(processor.GetApplicationData().label, "Label");

    EXPECT_FALSE(processor.ProcessManifest(path));
    EXPECT_TRUE(
        HasLogged("Failed to parse manifest JSON data from " + path + "\n" + path + " does not exist", kLogError));
    EXPECT_FALSE(processor.ProcessManifestString("{ not json"));
    // The reader's own message is passed on with its position: in "{ not json" the third character
    // is the n, where a member name or a closing brace was expected.
    EXPECT_TRUE(HasLogged("Failed to parse manifest JSON data\nLine 1, Column 3: Missing '}' or object member name",
                          kLogError));
}

TEST_F(ManifestProcessorTest, WrittenEntryReadsBackAsConfiguration) {
    ManifestProcessor processor;
    ASSERT_TRUE(processor.ProcessManifestString(R"({"Manifests": [{"DeviceName": "head", "DeviceLabel": "Head",
        "DeviceType": "Headpose", "UpdateHertz": 30, "ProducerChannels": ["pose"],
        "ConfigurationSettings": {"Rate": 7, "Mode": "fast", "Gains": [1.5, 2.5], "On": true}}]})"));
    ManifestProcessor::ManifestData& data = processor.GetData();
    // A setting without a value is left out of the text.
    data.configurationState.GetValue("Unset");

    const Json::Value written = ManifestDataToJson(data);
    EXPECT_EQ(written["ManifestType"].asString(), "Configuration");
    // Rate, Mode, Gains and On are written, and "Unset" is not.
    EXPECT_EQ(written["ConfigurationSettings"].size(), 4u);
    // What is written is a Configuration, which carries the settings but neither the update rate
    // nor the channels of the manifest it came from.
    EXPECT_FALSE(written.isMember("UpdateHertz"));
    EXPECT_FALSE(written.isMember("ProducerChannels"));

    ManifestProcessor reader;
    // The text holds a single manifest, so it is read without a "Manifests" list and gives one
    // entry.
    ASSERT_TRUE(reader.ProcessManifestString(ManifestDataToString(data)));
    const ManifestProcessor::ManifestData& read = reader.GetData();
    EXPECT_EQ(read.deviceName, "head");
    EXPECT_EQ(read.deviceLabel, "Head");
    EXPECT_EQ(read.deviceType, "Headpose");
    EXPECT_EQ(read.configurationState.CopySettings().size(), 4u);
    for (const char* name : {"Rate", "Mode", "Gains", "On"}) {
        cfg::ConfigurationSetting original;
        cfg::ConfigurationSetting copy;
        ASSERT_TRUE(data.configurationState.CopySetting(name, original));
        ASSERT_TRUE(read.configurationState.CopySetting(name, copy)) << name;
        // Values are compared as text, which lets one check cover the number, the string, the
        // array and the boolean.
        EXPECT_EQ(cfg::VariantToString(copy.value(), true), cfg::VariantToString(original.value(), true)) << name;
    }

    ManifestProcessor multi;
    // The same entry twice is accepted, because written entries are Configurations and those are
    // not tested for duplicate names.
    ASSERT_TRUE(multi.ProcessManifestString(ManifestDatasToString({data, data})));
    EXPECT_EQ(Names(multi), (std::vector<std::string>{"head", "head"}));

    Json::Value empty;
    std::ostringstream errors;
    // Writing no entries must still give a full document with its version and an empty array. A
    // missing "Manifests" would read as null and fail the array check.
    ASSERT_TRUE(ParseJsonString(ManifestDatasToString({}), empty, errors));
    EXPECT_EQ(empty["Version"].asInt(), 2);
    EXPECT_TRUE(empty["Manifests"].isArray());
    EXPECT_EQ(empty["Manifests"].size(), 0u);
}

}  // namespace
}  // namespace qv::sd::test
