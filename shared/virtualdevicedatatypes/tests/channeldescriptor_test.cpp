// Channel descriptors from values, descriptions and the hub's directory.
#include <gtest/gtest.h>

#include "descriptors.pb.h"
#include "hvx.pb.h"

#include <virtualdevicedatatypes/channeldescriptor.h>

namespace qv {
namespace {

// Checks that a ChannelDescriptor can be filled from plain arguments, from a ChannelDescription
// message and from the hub's ChannelInfo message, and which of its members decide equality. Each
// test builds its own source object, constructs a descriptor from it and reads the result back
// through the getters. The tests share no state, so they can run in any order.
TEST(ChannelDescriptor, FromValues) {
    ChannelDescriptor descriptor("HeadposeChannel", "Head pose", "Transform", "Headpose", true, false);
    EXPECT_EQ(descriptor.GetName(), "HeadposeChannel");
    EXPECT_EQ(descriptor.GetLabel(), "Head pose");
    EXPECT_EQ(descriptor.GetType(), "Transform");
    EXPECT_EQ(descriptor.GetDefaultProducer(), "Headpose");
    EXPECT_TRUE(descriptor.IsResizable());
    EXPECT_FALSE(descriptor.IsUserVisible());
    // Extra text and settings have no constructor argument here, so a descriptor made from plain
    // values starts with both empty.
    EXPECT_TRUE(descriptor.GetExtraText().empty());
    EXPECT_TRUE(descriptor.GetSettings().empty());
}

TEST(ChannelDescriptor, FromADescriptionTheLabelIsTheName) {
    qv::descriptors::data::ChannelDescription description;
    description.set_channel_name("Foo");
    description.set_channel_type("Mesh");
    description.set_default_producer("Meshing");
    description.set_resizable(true);
    description.set_user_visible(false);
    description.set_role(qv::ch::ChannelRole_Observer);
    ChannelDescriptor descriptor(description);
    EXPECT_EQ(descriptor.GetName(), "Foo");
    // The description is given no label, so the channel name has to serve for both getters.
    EXPECT_EQ(descriptor.GetLabel(), "Foo");
    EXPECT_EQ(descriptor.GetType(), "Mesh");
    EXPECT_EQ(descriptor.GetDefaultProducer(), "Meshing");
    EXPECT_TRUE(descriptor.IsResizable());
    EXPECT_FALSE(descriptor.IsUserVisible());
}

TEST(ChannelDescriptor, FromTheHubsChannelInfoTheNameIsField2) {
    qv::hvx::ChannelInfo info;
    info.set_channel_id(42);
    // Name and label are given different texts, so a constructor that took one for the other would
    // fail the first two expectations.
    info.set_channel_name("DeviceViewChannel");
    info.set_channel_label("Device view");
    info.set_channel_type("Shared Buffer Data");
    info.set_default_producer("DorvaleServer");
    info.set_resizable(true);
    info.set_user_visible(true);
    info.set_flag_8(false);
    ChannelDescriptor descriptor(info);
    EXPECT_EQ(descriptor.GetName(), "DeviceViewChannel");
    EXPECT_EQ(descriptor.GetLabel(), "Device view");
    EXPECT_EQ(descriptor.GetType(), "Shared Buffer Data");
    EXPECT_EQ(descriptor.GetDefaultProducer(), "DorvaleServer");
    EXPECT_TRUE(descriptor.IsResizable());
    EXPECT_TRUE(descriptor.IsUserVisible());
}

TEST(ChannelDescriptor, EqualityByNameAndType) {
    struct Case {
        ChannelDescriptor other;
        bool equal;
    };
    const ChannelDescriptor base("Pose", "Label", "Transform", "A", false, true);
    // The first row changes label, producer and both flags and still compares equal. The other
    // rows change only the type or only the name: "pose" against "Pose" shows that case counts,
    // and "Transform " with its trailing space shows that nothing is trimmed.
    const Case cases[] = {
        {ChannelDescriptor("Pose", "Other label", "Transform", "B", true, false), true},
        {ChannelDescriptor("Pose", "Label", "Vec3", "A", false, true), false},
        {ChannelDescriptor("pose", "Label", "Transform", "A", false, true), false},
        {ChannelDescriptor("Pose", "Label", "Transform ", "A", false, true), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base == c.other, c.equal) << c.other.GetName() << "/" << c.other.GetType();
        // Both operators are checked on each pair, so that they cannot drift apart.
        EXPECT_EQ(base != c.other, !c.equal);
    }
}

}  // namespace
}  // namespace qv
