// Devices and channels: registration order and ids, address lookup, channel
// ids and mappings, device events and statistics.
#include <gtest/gtest.h>

#include <fstream>

#include "testhelpers.h"

namespace standin::test {
namespace {

using namespace qv::hvx;

class DevicesAndChannels : public HubTest {};

// Registers three devices, then checks each way of looking them up, and last what happens when a
// name is registered again.
TEST_F(DevicesAndChannels, RegistersDevicesInOrderAndHandsOutTheirAddresses) {
    StartHub();
    // Listening starts before the first registration, so that no registration event is missed.
    qv::AMessagePipeEventListener* events = ListenToEvents();
    const uint32_t application = RegisterApplication("app");
    struct Case {
        const char* name;
        const char* type;
        const char* address;
        int32_t id;
    } cases[] = {
        {"headpose", "Headpose", "SOCKET:127.0.0.1:40001", 1},
        {"eyes", "EyeTracking", "LOOPBACK:hub.sparseDevice.eyes", 2},
        {"hands", "HandTracking", "SOCKET:localhost:40003", 3},
    };
    for (const Case& test : cases) {
        // Ids are given in order from 1. The event is awaited inside the loop, which ties each one
        // to the registration just made.
        EXPECT_EQ(RegisterDevice(test.name, test.type, application, test.address), test.id);
        DeviceRegisteredEvent registered;
        ASSERT_TRUE(client->WaitForEvent(events, registered));
        EXPECT_EQ(registered.device_name(), test.name);
        EXPECT_EQ(registered.device_type(), test.type);
        EXPECT_EQ(registered.device_id(), static_cast<uint32_t>(test.id));
    }
    // The address comes back exactly as registered, whether it is a SOCKET or a LOOPBACK one.
    for (const Case& test : cases) {
        GetDeviceRequestReplyAddress request;
        request.set_device_name(test.name);
        request.set_flag(false);
        GetDeviceRequestReplyAddress_Reply reply;
        ASSERT_TRUE(client->Call(request, reply));
        EXPECT_EQ(reply.address(), test.address);
    }
    GetDeviceRequestReplyAddress unknown;
    unknown.set_device_name("nobody");
    unknown.set_flag(false);
    GetDeviceRequestReplyAddress_Reply address;
    // A failed call leaves the reply unfilled; the reason is read from the client's last answer.
    EXPECT_FALSE(client->Call(unknown, address));
    EXPECT_EQ(client->LastErrorText(), "unknown device nobody");

    GetDeviceInfos_Reply infos;
    ASSERT_TRUE(client->Call(GetDeviceInfos(), infos));
    ASSERT_EQ(infos.device_infos_size(), 3);
    // Entries follow registration order, so index 1 is the second device, "eyes".
    EXPECT_EQ(infos.device_infos(1).device_name(), "eyes");
    EXPECT_EQ(infos.device_infos(1).application_id(), application);
    GetDevicesOfType ofType;
    ofType.set_device_type("HandTracking");
    GetDevicesOfType_Reply names;
    ASSERT_TRUE(client->Call(ofType, names));
    ASSERT_EQ(names.device_names_size(), 1);
    EXPECT_EQ(names.device_names(0), "hands");

    // The same name again replaces the record under a new id; the old id is
    // gone.
    EXPECT_EQ(RegisterDevice("eyes", "EyeTracking", application, "SOCKET:127.0.0.1:40009"), 4);
    // The request names a device that exists, but under its former id 2. It has to fail, or a late
    // unregistration by the old device would remove its successor.
    UnregisterSparseDevice old;
    old.set_device_id(2);
    old.set_device_name("eyes");
    UnregisterSparseDevice_Reply unregistered;
    EXPECT_FALSE(client->Call(old, unregistered));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.Error");
    GetDeviceInfo info;
    info.set_device_name("eyes");
    GetDeviceInfo_Reply found;
    ASSERT_TRUE(client->Call(info, found));
    // The refused request left the new record in place. Its id is 4, not the freed 2.
    EXPECT_EQ(found.device_info().device_id(), 4);
}

// The channel file is set in the options before StartHub, so its channel gets id 1 ahead of any
// device. The ids in this test all follow from that.
TEST_F(DevicesAndChannels, GivesOneIdPerDescriptionInOrderAndOnePerName) {
    const std::string file = UsePrivateHome() + "channels.json";
    std::ofstream(file) << R"([{"ChannelName": "listed", "ChannelType": "Vec3", "ChannelLabel": "Listed"}])";
    options.channelFile = file;
    StartHub();
    const int32_t head = RegisterDevice("head");
    const int32_t server = RegisterDevice("server", "DorvaleServer");
    // "listed" holds id 1, so the three new names get 2, 3 and 4. In each entry true marks a
    // producer channel and false an observer channel; the final false asks for no mappings.
    EXPECT_EQ(RegisterChannels(head, {{"pose", "Transform", true}, {"frame", "Shared Buffer Data", true},
                                      {"controller", "Input Controller", false}},
                               false),
              (std::vector<int32_t>{2, 3, 4}));
    // The ids come back in the order of the request, not sorted: "controller" and "pose" were
    // registered by "head" as 4 and 2, and "listed" came from the file as 1. No new id is given
    // out.
    EXPECT_EQ(RegisterChannels(server, {{"controller", "Input Controller", true}, {"listed", "Vec3", false},
                                        {"pose", "Transform", false}},
                               false),
              (std::vector<int32_t>{4, 1, 2}));

    GetChannelInfos_Reply infos;
    ASSERT_TRUE(client->Call(GetChannelInfos(), infos));
    // Six registrations and one file entry make four distinct names, listed in id order.
    ASSERT_EQ(infos.channel_infos_size(), 4);
    EXPECT_EQ(infos.channel_infos(0).channel_name(), "listed");
    EXPECT_EQ(infos.channel_infos(0).channel_label(), "Listed");
    EXPECT_EQ(infos.channel_infos(1).channel_name(), "pose");
    EXPECT_EQ(infos.channel_infos(1).channel_type(), "Transform");

    GetDeviceInfo request;
    request.set_device_name("head");
    GetDeviceInfo_Reply info;
    ASSERT_TRUE(client->Call(request, info));
    // "pose" and "frame" are produced by "head", "controller" only observed. That "server"
    // registered the same names in other roles does not change this.
    EXPECT_EQ(info.device_info().producer_channels_size(), 2);
    ASSERT_EQ(info.device_info().observer_channels_size(), 1);
    EXPECT_EQ(info.device_info().observer_channels(0), "controller");

    // Without a mapping only flag true lists the channel.
    GetChannelsOfType ofType;
    // "controller" has a producer registered, but neither device asked for mappings, so nothing is
    // mapped at this point.
    ofType.set_channel_type("Input Controller");
    ofType.set_flag(true);
    GetChannelsOfType_Reply names;
    ASSERT_TRUE(client->Call(ofType, names));
    EXPECT_EQ(names.channel_names_size(), 1);
    ofType.set_flag(false);
    ASSERT_TRUE(client->Call(ofType, names));
    EXPECT_EQ(names.channel_names_size(), 0);

    // Only ids 1 and 2 were given to devices. The error names the id that was sent.
    RegisterSparseDeviceChannels stranger;
    stranger.set_device_id(99);
    RegisterSparseDeviceChannels_Reply ids;
    EXPECT_FALSE(client->Call(stranger, ids));
    EXPECT_EQ(client->LastErrorText(), "unknown device id 99");
}

// Follows mappings from automatic creation through a manual change to the device's departure, with
// the events that each step publishes.
TEST_F(DevicesAndChannels, MapsProducersAndDropsTheMappingsOfADeviceThatLeaves) {
    StartHub();
    qv::AMessagePipeEventListener* events = ListenToEvents();
    const int32_t input = RegisterDevice("input", "Input");
    const int32_t other = RegisterDevice("other", "Input");
    // The final true maps the producer channels that have no producer yet. "other" registers first
    // and so gets "left".
    RegisterChannels(other, {{"left", "Input Controller", true}}, true);
    // Only unmapped producer channels are mapped: "left" stays with "other".
    RegisterChannels(input, {{"left", "Input Controller", true}, {"right", "Input Controller", true},
                             {"view", "Transform", false}},
                     true);

    GetChannelMappings_Reply mappings;
    ASSERT_TRUE(client->Call(GetChannelMappings(), mappings));
    // "view" is missing because "input" only observes it.
    ASSERT_EQ(mappings.mappings_size(), 2);
    EXPECT_EQ(mappings.mappings(0).channel_name(), "left");
    EXPECT_EQ(mappings.mappings(0).device_name(), "other");
    EXPECT_EQ(mappings.mappings(1).channel_name(), "right");
    EXPECT_EQ(mappings.mappings(1).device_name(), "input");
    EXPECT_EQ(mappings.additional_mappings_size(), 0);
    ChannelMappingChangedEvent changed;
    // One event per mapping made, in the order they were made. "input" asking for "left" in vain
    // adds no event between the two.
    ASSERT_TRUE(client->WaitForEvent(events, changed));
    EXPECT_EQ(changed.channel_name(), "left");
    ASSERT_TRUE(client->WaitForEvent(events, changed));
    EXPECT_EQ(changed.channel_name(), "right");
    // Nobody produced "right" before, so the list of old producers is empty.
    EXPECT_EQ(changed.old_producers_size(), 0);
    ASSERT_EQ(changed.new_producers_size(), 1);
    EXPECT_EQ(changed.new_producers(0), "input");

    // One good and one bad mapping in a single request: the call as a whole fails, yet the good
    // one takes effect and "left" moves from "other" to "input". The departure below depends on
    // this.
    AddChannelMappings add;
    auto* valid = add.add_mappings();
    valid->set_device_name("input");
    valid->set_channel_name("left");
    auto* invalid = add.add_mappings();
    invalid->set_device_name("nobody");
    invalid->set_channel_name("left");
    AddChannelMappings_Reply added;
    EXPECT_FALSE(client->Call(add, added));
    AddChannelMappings_Error failed;
    // The type is checked before parsing, since the bytes of another message type might parse
    // without complaint.
    ASSERT_EQ(client->LastAnswer().typeName, failed.GetTypeName());
    ASSERT_TRUE(failed.ParseFromString(client->LastAnswer().payload));
    // Only the mapping that failed is listed, so the caller can tell that the other one was made.
    ASSERT_EQ(failed.failed_mappings_size(), 1);
    EXPECT_EQ(failed.failed_mappings(0).device_name(), "nobody");

    // Leaving: one mapping change per mapped channel, then the unregistration.
    UnregisterSparseDevice leave;
    leave.set_device_id(input);
    leave.set_device_name("input");
    UnregisterSparseDevice_Reply left;
    ASSERT_TRUE(client->Call(leave, left));
    std::vector<std::string> order;
    HubClient::RawEvent event;
    // Ends after three matching events or when no further event comes, so a missing event shows up
    // as a short list instead of an endless loop.
    while (order.size() < 3 && client->NextEvent(events, event)) {
        // The move of "left" to "input" is still waiting in the listener. It names a new producer,
        // while the changes caused by leaving name none, so the last condition filters it out.
        if (event.typeName == changed.GetTypeName() && changed.ParseFromString(event.payload) &&
            changed.new_producers_size() == 0) {
            order.push_back(changed.channel_name());
        } else if (event.typeName == DeviceUnregisteredEvent().GetTypeName()) {
            order.push_back("unregistered");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"left", "right", "unregistered"}));
    ASSERT_TRUE(client->Call(GetChannelMappings(), mappings));
    // "left" does not go back to "other", although that device is still registered and had
    // produced it before.
    EXPECT_EQ(mappings.mappings_size(), 0);
}

// The sender gives a device id, and listeners get the device's name with the type name and payload
// unchanged.
TEST_F(DevicesAndChannels, RepublishesDeviceEventsAfterTheReply) {
    StartHub();
    qv::AMessagePipeEventListener* events = ListenToEvents();
    const int32_t head = RegisterDevice("head");
    SendSparseDeviceEvent send;
    send.set_device_id(head);
    send.set_type_name("qv.sd.HeadposeResetEvent");
    // The length is passed because the payload holds a NUL; built from the literal alone, the
    // string would stop after its first byte.
    send.set_payload(std::string("\x0a\x00", 2));
    SendSparseDeviceEvent_Reply sent;
    ASSERT_TRUE(client->Call(send, sent));
    DeviceEvent event;
    ASSERT_TRUE(client->WaitForEvent(events, event));
    EXPECT_EQ(event.device_name(), "head");
    EXPECT_EQ(event.type_name(), "qv.sd.HeadposeResetEvent");
    EXPECT_EQ(event.event_data(), std::string("\x0a\x00", 2));

    // "head" is the only device, so the next id belongs to nobody. The answer is this request's
    // own error type, not the general qv.hvx.Error seen for a stale unregistration.
    send.set_device_id(head + 1);
    EXPECT_FALSE(client->Call(send, sent));
    EXPECT_EQ(client->LastAnswer().typeName, "qv.hvx.SendSparseDeviceEvent.Error");
}

// Automatic collection is switched off before the hub starts, so that the later request to enable
// it makes a visible difference.
TEST_F(DevicesAndChannels, KeepsTheLastStatisticsOfEachDevice) {
    options.automaticStats = false;
    StartHub();
    const int32_t head = RegisterDevice("head");
    // The same counter is sent with 3 and then 8. The update replaces the stored statistics: the
    // hub reports 8, not the sum 11 and not two entries.
    for (int64_t value : {3, 8}) {
        SparseDeviceStatsUpdate update;
        update.set_device_id(head);
        update.set_device_name("head");
        auto* counter = update.mutable_stats()->add_counters();
        counter->set_name("SparseDevice_UpdateCalls");
        counter->set_id(1);
        counter->set_value(value);
        counter->set_count(1);
        counter->set_min(1);
        counter->set_max(1);
        counter->set_last(1);
        SparseDeviceStatsUpdate_Reply reply;
        ASSERT_TRUE(client->Call(update, reply));
    }
    GetDeviceStats request;
    GetDeviceStats_Reply stats;
    ASSERT_TRUE(client->Call(request, stats));
    // Must hold before the first entry is read below.
    ASSERT_EQ(stats.device_stats_size(), 1);
    EXPECT_EQ(stats.device_stats(0).device_name(), "head");
    EXPECT_EQ(stats.device_stats(0).stats().counters(0).value(), 8);

    // The switch applies to the next registration.
    RegisterSparseDevice_Reply registered;
    EnableAutomaticStatsCollection enable;
    enable.set_enable(true);
    EnableAutomaticStatsCollection_Reply enabled;
    ASSERT_TRUE(client->Call(enable, enabled));
    // Built by hand because the test needs the reply's automatic_stats_collection field, while the
    // RegisterDevice helper returns only the id.
    RegisterSparseDevice again;
    again.mutable_description()->set_device_name("eyes");
    again.mutable_description()->set_device_label("eyes");
    again.mutable_description()->set_device_type("EyeTracking");
    again.mutable_description()->set_application_id(0);
    again.mutable_description()->set_shim_application_id(0);
    again.set_address("SOCKET:127.0.0.1:1");
    ASSERT_TRUE(client->Call(again, registered));
    // Tells the newly registered device to collect statistics, although the hub was started with
    // the option off.
    EXPECT_TRUE(registered.automatic_stats_collection());
}

}  // namespace
}  // namespace standin::test
