// The channel directory: the channel file, ids by name, and mappings.
#include <gtest/gtest.h>

#include "channeldirectory.h"

namespace standin {
namespace {

// The producer, resizable and visibility values differ from the defaults of a file entry, so a
// test can tell which source a record took them from. No label is set.
qv::descriptors::data::ChannelDescription Describe(const std::string& name, const std::string& type) {
    qv::descriptors::data::ChannelDescription description;
    description.set_channel_name(name);
    description.set_channel_type(type);
    description.set_default_producer("maker");
    description.set_resizable(true);
    description.set_user_visible(false);
    description.set_role(qv::ch::ChannelRole_Producer);
    return description;
}

// A bare array and an object with a "Channels" array both load. An entry that lacks its name or
// type, or is no object, is skipped without failing the file: of the four entries in the third
// case only "c" remains. An empty array is a valid file, while a wrong top-level shape or broken
// JSON is refused.
TEST(ChannelDirectory, ReadsChannelFiles) {
    struct Case {
        const char* text;
        bool loads;
        std::vector<std::string> names;
    } cases[] = {
        {R"([{"ChannelName": "a", "ChannelType": "Transform"}])", true, {"a"}},
        {R"({"Channels": [{"ChannelName": "a", "ChannelType": "Transform"},
                          {"ChannelName": "b", "ChannelType": "Vec3"}]})",
         true,
         {"a", "b"}},
        {R"([{"ChannelName": "a"}, {"ChannelType": "Vec3"}, 7, {"ChannelName": "c", "ChannelType": "Quat"}])",
         true,
         {"c"}},
        {R"([])", true, {}},
        {R"({"Channels": 3})", false, {}},
        {R"("text")", false, {}},
        {R"([{"ChannelName": )", false, {}},
    };
    // Each case gets a fresh directory, so a refused text must leave it empty.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        ChannelDirectory directory;
        EXPECT_EQ(directory.LoadText(test.text, "test"), test.loads);
        std::vector<std::string> names;
        for (const ChannelRecord* channel : directory.GetChannels()) {
            names.push_back(channel->name);
        }
        EXPECT_EQ(names, test.names);
    }
}

// Entry "a" gives only the required fields and shows the defaults; "b" sets each optional field to
// something other than its default.
TEST(ChannelDirectory, FileEntriesTakeDefaultsAndKeepTheirValues) {
    ChannelDirectory directory;
    ASSERT_TRUE(directory.LoadText(R"([{"ChannelName": "a", "ChannelType": "Transform"},
        {"ChannelName": "b", "ChannelType": "Shared Buffer Data", "ChannelLabel": "Frames",
         "DefaultProducer": "render", "Resizable": true, "UserVisible": false}])",
                                   "test"));
    const ChannelRecord* a = directory.Find("a");
    ASSERT_NE(a, nullptr);
    // Without a ChannelLabel the channel's name serves as its label.
    EXPECT_EQ(a->label, "a");
    EXPECT_EQ(a->defaultProducer, "");
    EXPECT_FALSE(a->resizable);
    EXPECT_TRUE(a->userVisible);
    const ChannelRecord* b = directory.Find("b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->label, "Frames");
    EXPECT_EQ(b->defaultProducer, "render");
    EXPECT_TRUE(b->resizable);
    EXPECT_FALSE(b->userVisible);
    // A device registering a listed channel gets its id and keeps its values.
    EXPECT_EQ(directory.Register(Describe("b", "Shared Buffer Data")), b->id);
    EXPECT_EQ(directory.Find("b")->label, "Frames");
}

// Ids count up from 1 in order of first registration, and the name alone decides whether a channel
// is new.
TEST(ChannelDirectory, GivesOneIdPerNameForever) {
    ChannelDirectory directory;
    const int32_t head = directory.Register(Describe("head", "Transform"));
    const int32_t hand = directory.Register(Describe("hand", "Transform"));
    EXPECT_EQ(head, 1);
    EXPECT_EQ(hand, 2);
    // Another device, another type: the same id, the first description stays.
    EXPECT_EQ(directory.Register(Describe("head", "Vec3")), head);
    EXPECT_EQ(directory.Find(head)->type, "Transform");
    EXPECT_EQ(directory.Find("hand")->defaultProducer, "maker");
    // An id that was never given out yields null, not an empty record.
    EXPECT_EQ(directory.Find(99), nullptr);
}

// SetProducer returns the producer it displaced, or an empty string if the channel had none: "c2"
// goes from "d2" to "d1", so its second call returns "d2".
TEST(ChannelDirectory, KeepsOneProducerPerChannelInMappingOrder) {
    ChannelDirectory directory;
    EXPECT_EQ(directory.SetProducer("c1", "d1"), "");
    EXPECT_EQ(directory.SetProducer("c2", "d2"), "");
    EXPECT_EQ(directory.SetProducer("c3", "d1"), "");
    EXPECT_EQ(directory.SetProducer("c2", "d1"), "d2");
    ASSERT_NE(directory.GetProducer("c2"), nullptr);
    EXPECT_EQ(*directory.GetProducer("c2"), "d1");
    // "c" is only the beginning of mapped names; the lookup needs the whole name.
    EXPECT_EQ(directory.GetProducer("c"), nullptr);
    // Channel and device must both match, so a device cannot drop a mapping that another one
    // holds.
    EXPECT_FALSE(directory.RemoveMapping("c1", "d2"));
    EXPECT_TRUE(directory.RemoveMapping("c1", "d1"));
    // "c1" is already gone. "c2" stands before "c3" although "d1" took it over later: changing the
    // producer does not move a mapping to the end.
    EXPECT_EQ(directory.RemoveProducer("d1"), (std::vector<std::string>{"c2", "c3"}));
    EXPECT_TRUE(directory.GetMappings().empty());
    directory.SetProducer("c4", "d4");
    // The removed mappings are handed back, so the caller still knows which devices lost a
    // channel.
    const std::vector<ChannelMapping> cleared = directory.ClearMappings();
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(cleared[0].deviceName, "d4");
    EXPECT_TRUE(directory.GetMappings().empty());
}

}  // namespace
}  // namespace standin
