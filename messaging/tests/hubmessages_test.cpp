// Wire tests of the hub protocol: common records, events, property mappings,
// statistics, descriptors, shared-memory records, recorder entry, timestamp
// and the hub's requests.
#include <gtest/gtest.h>

#include <string>

#include "deviceproperties.pb.h"
#include "descriptors.pb.h"
#include "hvx.pb.h"
#include "hvxevents.pb.h"
#include "hvxrequests.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "recorder.pb.h"
#include "sharedmemorymanager.pb.h"
#include "sparsedevice.pb.h"
#include "stats.pb.h"
#include "timestamp.pb.h"

#include "wiretestsupport.h"

namespace qv {
namespace {

using namespace wiretest;

// A complete DeviceInfo: fields 1 to 8, 11 and 12.
constexpr const char* kDeviceInfo = "08 01 12 01 64 1a 01 6c 22 01 74 38 00 40 00 58 00 60 00";

// Each row gives a type name, the bytes in hex and the state they must decode to. A tag byte is
// the field number times 8 plus the wire type: 08 is field 1 as a varint, 12 is field 2 with a
// length, and 2d is field 5 as four fixed bytes. Complete means that the required fields are all
// there, Incomplete that the bytes can be read but a required field is missing, and Malformed that
// they cannot be read, as with 08 ff ff, whose varint has no last byte.
TEST(HubMessages, GoldenBytesDecode)
{
    // 48 and 50 are the tags of fields 9 and 10, which DeviceInfo does not have; the row must
    // still decode as Complete. The string is a named local because its row takes a pointer to its
    // characters, which has to stay valid while the table is used.
    const std::string deviceInfoWithForeign = std::string(kDeviceInfo) + " 48 05 50 06";
    // Many rows come in pairs that differ in one field, which shows that this field is required:
    // ChannelInfo is Incomplete until 40 00, its field 8, is added. The check reaches into nested
    // messages. The statistics entry of 13 bytes lacks its field 7 and makes the whole update
    // Incomplete; with 38 01 it has 15 bytes and the enclosing lengths grow from 0f to 11. When
    // adding a field inside a nested message, adjust each length around it in the same way.
    const DecodeCase cases[] = {
        // Common records.
        {"qv.hvx.Empty", "", Wire::Complete, true},
        {"qv.hvx.Empty", "08 01", Wire::Complete, true},
        {"qv.hvx.Error", "", Wire::Incomplete, true},
        {"qv.hvx.Error", "0a 00", Wire::Complete, true},
        {"qv.hvx.DeviceInfo", kDeviceInfo, Wire::Complete, true},
        {"qv.hvx.DeviceInfo", deviceInfoWithForeign.c_str(), Wire::Complete, true},
        {"qv.hvx.DeviceInfo", "08 01 12 01 64 1a 01 6c 22 01 74 40 00 58 00 60 00", Wire::Incomplete, true},
        {"qv.hvx.ChannelInfo", "08 01 12 01 63 1a 01 6c 22 01 74 2a 00 30 00 38 01", Wire::Incomplete, true},
        {"qv.hvx.ChannelInfo", "08 01 12 01 63 1a 01 6c 22 01 74 2a 00 30 00 38 01 40 00", Wire::Complete, true},
        // Statistics.
        {"qv.st.StatsCollection", "", Wire::Complete, true},
        {"qv.hvx.SparseDeviceStatsUpdate", "08 01 12 01 64 1a 0f 12 0d 0a 01 74 10 01 18 01 20 01 28 01 30 01",
         Wire::Incomplete, true},
        {"qv.hvx.SparseDeviceStatsUpdate",
         "08 01 12 01 64 1a 11 12 0f 0a 01 74 10 01 18 01 20 01 28 01 30 01 38 01", Wire::Complete, true},
        {"qv.hvx.SparseDeviceStatsUpdate", "08 01 12 01 64", Wire::Incomplete, true},
        {"qv.hvx.SparseDeviceStatsUpdate", "08 01 12 01 64 1a 00", Wire::Complete, true},
        // Descriptors: a role of 2 is no ChannelRole.
        {"qv.descriptors.data.ChannelDescription", "0a 01 63 12 01 74 1a 00 20 00 28 01 30 01", Wire::Complete, true},
        {"qv.descriptors.data.ChannelDescription", "0a 01 63 12 01 74 1a 00 20 00 28 01 30 02", Wire::Incomplete,
         true},
        {"qv.descriptors.data.DeviceApplicationDescription", "0a 01 61 12 01 6c 20 00 28 00 30 00 38 07 40 00 4a 00",
         Wire::Complete, true},
        // Events.
        {"qv.hvx.ChannelRegisteredEvent", "0a 01 64 12 01 63 18 02", Wire::Incomplete, true},
        {"qv.hvx.ChannelRegisteredEvent", "0a 01 64 12 01 63 18 01", Wire::Complete, true},
        {"qv.hvx.DeviceEvent", "0a 01 64 12 01 74 1a 00", Wire::Complete, true},
        {"qv.hvx.DeviceEvent", "0a 01 64 12 01 74", Wire::Incomplete, true},
        {"qv.hvx.ServerSharedMemoryChangedEvent", "0a 01 6d 10 00 18 00 20 01", Wire::Complete, true},
        {"qv.hvx.ServerSharedMemoryChangedEvent", "0a 01 6d 10 00 18 00 2a 00", Wire::Incomplete, true},
        {"qv.hvx.ChannelMappingChangedEvent", "0a 01 63", Wire::Complete, true},
        // Property mappings.
        {"qv.cfg.PropertyFieldMapping", "12 01 70 1a 01 66", Wire::Complete, true},
        {"qv.cfg.DevicePropertyGroup", "0a 01 6e 12 01 6c", Wire::Complete, true},
        {"qv.cfg.DevicePropertyGroup", "0a 01 6e 12 01 6c 22 05 0a 01 6b 12 00", Wire::Incomplete, true},
        // Sparse-device records.
        {"qv.sd.MonitorInfo", "08 00 10 00 18 00 20 00 2d 00000040", Wire::Complete, true},
        {"qv.sd.MonitorInfo", "08 00 10 00 18 00 20 00", Wire::Incomplete, true},
        // Shared-memory records.
        {"qv.hvx.TransmissionMethodFlat", "", Wire::Complete, true},
        {"qv.hvx.TransmissionMethodDelta", "08 02", Wire::Complete, true},
        {"qv.hvx.TransmissionMethodDelta", "08 04", Wire::Incomplete, true},
        {"qv.hvx.TransmissionSettings", "08 05 10 01 52 00", Wire::Complete, true},
        {"qv.hvx.TransmissionSettings", "08 05 10 01", Wire::Complete, true},
        {"qv.hvx.TransmissionSettings", "08 05 10 01 5a 00", Wire::Incomplete, true},
        {"qv.hvx.PortableSharedMemoryConfiguration", "08 01 12 06 08 05 10 01 5a 00", Wire::Incomplete, true},
        {"qv.hvx.SetPortableSharedMemoryConfiguration", "0a 01 6e 12 08 08 01 12 04 08 05 10 01",
         Wire::Complete, true},
        {"qv.hvx.SetPortableSharedMemoryConfiguration", "0a 01 6e 12 0c 08 01 12 08 08 05 10 01 5a 02 08 04",
         Wire::Incomplete, false},
        {"qv.hvx.SharedMemoryModifiedEvent", "0a 01 6e 10 02 18 00 20 80 20", Wire::Complete, true},
        // Recorder entry and timestamp.
        {"qv.sd.RecorderChannelEntry", "0a 00 12 00", Wire::Complete, true},
        {"qv.sd.RecorderChannelEntry", "0a 00", Wire::Incomplete, true},
        {"qv.time.timestamp", "08 00", Wire::Complete, true},
        {"qv.time.timestamp", "", Wire::Incomplete, true},
        {"qv.time.timestamp", "08 ff ff ff ff ff ff ff ff ff 01", Wire::Complete, true},
        {"qv.time.timestamp", "08 ff ff", Wire::Malformed, false},
        // A field of the wrong wire type is foreign, so the value is missing.
        {"qv.time.timestamp", "0d 01000000", Wire::Incomplete, true},
        // Server requests.
        {"qv.hvx.Ping", "", Wire::Complete, true},
        {"qv.hvx.Ping.Reply", "", Wire::Complete, true},
        {"qv.hvx.KillServer", "", Wire::Complete, true},
        {"qv.hvx.GetServerEventAddress.Reply", "", Wire::Incomplete, true},
        {"qv.hvx.CreateServerDataEventListenerAddress", "", Wire::Complete, true},
        {"qv.hvx.GetVersion.Reply", "08 01", Wire::Complete, true},
        {"qv.hvx.GetVersion.Reply", "08 01 10 02 18 03 20 04 48 09", Wire::Complete, true},
        {"qv.hvx.GetProtocolVersion.Reply", "08 01", Wire::Incomplete, true},
        // Registration and device queries.
        {"qv.hvx.RegisterSparseDevice.Reply", "08 05 10 01", Wire::Complete, true},
        {"qv.hvx.RegisterSparseDevice.Reply", "08 05", Wire::Incomplete, true},
        {"qv.hvx.GetDevicesOfType.Reply", "", Wire::Complete, true},
        // Channel registration and mappings.
        {"qv.hvx.RegisterSparseDeviceChannels.Reply", "08 07 08 09", Wire::Complete, true},
        {"qv.hvx.RegisterSparseDeviceChannels.Reply", "0a 02 07 09", Wire::Complete, false},
        {"qv.hvx.RegisterSparseDeviceChannels", "18 00", Wire::Incomplete, true},
        {"qv.hvx.AddChannelMappings.Error", "", Wire::Complete, true},
        {"qv.hvx.GetChannelInfos.Reply", "0a 02 08 01", Wire::Incomplete, true},
        {"qv.hvx.GetAbsoluteChannelData.Reply", "", Wire::Incomplete, true},
        // Applications.
        {"qv.hvx.RegisterDeviceApplication.Reply", "", Wire::Incomplete, true},
        {"qv.hvx.DeviceApplicationInfo",
         "08 01 12 12 0a 01 61 12 01 6c 20 00 28 00 30 00 38 07 40 00 4a 00 18 01 22 02 05 06", Wire::Complete, false},
        {"qv.hvx.SetQVSDKCompatibilityVersion", "", Wire::Complete, true},
        {"qv.hvx.RegisterQVSDKApplication", "0a 01 61", Wire::Incomplete, true},
        // Shared memory.
        {"qv.hvx.FindServerSharedMemory.Reply", "08 00 12 00 1a 00 22 00 28 00 30 00", Wire::Complete, true},
        {"qv.hvx.FindServerSharedMemory.Reply", "08 00 12 00 1a 00 22 00 28 00", Wire::Incomplete, true},
        {"qv.hvx.GetPortableSharedMemoryConfiguration.NotPortable", "", Wire::Complete, true},
        // Recording and playback.
        {"qv.hvx.StartRecording", "12 01 72", Wire::Incomplete, true},
        {"qv.hvx.StartRecording.Reply", "", Wire::Complete, true},
        {"qv.hvx.GetRecordingStatus.Reply", "10 01 10 05", Wire::Complete, true},
        {"qv.hvx.GetRecordingStatus.Reply", "12 02 01 05", Wire::Complete, false},
        {"qv.hvx.GetPlaybackStatus.Reply", "10 07", Wire::Complete, true},
        {"qv.hvx.LoadPlaybackArchive.Reply", "0a 00 12 00 1a 00 20 00", Wire::Incomplete, true},
        {"qv.hvx.StartPlayback.Reply", "0a 00 12 00 1a 02 08 01 20 00", Wire::Complete, true},
        // Remote devices, logging and statistics.
        {"qv.hvx.MapRemotePort", "08 50", Wire::Incomplete, true},
        {"qv.hvx.ConnectRemoteDevice.Reply", "", Wire::Complete, true},
        {"qv.hvx.EnableAutomaticStatsCollection", "", Wire::Incomplete, true},
        {"qv.hvx.EnableAutomaticStatsCollection", "08 00", Wire::Complete, true},
        {"qv.hvx.GetDeviceStats.Reply", "", Wire::Complete, true},
    };
    // The rows do not depend on each other, so a new one can go under whichever heading fits.
    for (const DecodeCase& c : cases) {
        ExpectDecode(c);
    }
}

// The opposite direction of the decode table: each message is built through its setters and must
// give exactly the listed bytes. The hub protocol has fields with presence, so a value that was
// set is written even when it is zero, false or empty, and a field that was not set leaves no
// trace. The rows pin down both halves of that rule, along with field numbers and the unpacked
// form of lists.
TEST(HubMessages, BuiltMessagesEncodeAsGolden)
{
    // Build names the message type once, and the generic lambda receives that message to fill in.
    // The text in front describes the row, and the hex at its end is the expected encoding.
    const EncodeCase cases[] = {
        {"listener address for device 7", Build<hvx::CreateServerDataEventListenerAddress>([](auto& m) {
             m.set_device_id(7);
         }),
         "08 07"},
        {"negative device id takes ten bytes", Build<hvx::CreateServerDataEventListenerAddress>([](auto& m) {
             // A negative value is extended to 64 bits before it is written. At seven bits a byte,
             // nine bytes of ff carry 63 bits and the last byte, 01, carries the remaining one.
             m.set_device_id(-1);
         }),
         "08 ff ff ff ff ff ff ff ff ff 01"},
        {"registration reply, statistics on", Build<hvx::RegisterSparseDevice_Reply>([](auto& m) {
             m.set_device_id(5);
             m.set_automatic_stats_collection(true);
         }),
         "08 05 10 01"},
        {"registration reply, statistics off", Build<hvx::RegisterSparseDevice_Reply>([](auto& m) {
             m.set_device_id(5);
             // Setting false is not the same as leaving the field out: it is written as 10 00, and
             // the decode table shows that a reply with only 08 05 is Incomplete.
             m.set_automatic_stats_collection(false);
         }),
         "08 05 10 00"},
        {"empty event keeps its payload field", Build<hvx::SendSparseDeviceEvent>([](auto& m) {
             m.set_device_id(1);
             m.set_type_name("t");
             // The call marks the field as present, which gives the tag 1a and the length 00.
             // Without it the message would end after the type name.
             m.set_payload("");
         }),
         "08 01 12 01 74 1a 00"},
        {"channel ids unpacked", Build<hvx::RegisterSparseDeviceChannels_Reply>([](auto& m) {
             // Each id gets its own tag, so 7 and 9 become 08 07 08 09. The packed form, 0a 02 07
             // 09, is accepted when decoding but must not be produced here.
             m.add_channel_ids(7);
             m.add_channel_ids(9);
         }),
         "08 07 08 09"},
        {"unregister one channel", Build<hvx::UnregisterSparseDeviceChannels>([](auto& m) {
             m.set_device_id(3);
             m.add_channel_ids(5);
         }),
         "08 03 10 05"},
        {"register no channels", Build<hvx::RegisterSparseDeviceChannels>([](auto& m) {
             // Zero is written as 08 00 because it was set. The channel list has no such presence:
             // with nothing added it leaves no bytes, and the next field follows directly.
             m.set_device_id(0);
             m.set_automap_producer_channels(false);
         }),
         "08 00 18 00"},
        {"channels of a type", Build<hvx::GetChannelsOfType>([](auto& m) {
             // The text has 16 characters, hence the length byte 10, which is hexadecimal. The 10
             // near the end of the row is a tag instead, that of field 2.
             m.set_channel_type("Input Controller");
             m.set_flag(true);
         }),
         "0a 10 49 6e 70 75 74 20 43 6f 6e 74 72 6f 6c 6c 65 72 10 01"},
        {"absolute data flag is field 4", Build<hvx::SetAbsoluteChannelData>([](auto& m) {
             // mutable_data creates the nested message on first use. Its three bytes, 0a 01 63,
             // are wrapped as field 1 with the length 03.
             m.mutable_data()->set_name("c");
             m.set_flag(true);
         }),
         "0a 03 0a 01 63 20 01"},
        {"create a block", Build<hvx::CreateServerSharedMemory>([](auto& m) {
             m.set_name("frames");
             // 4096 does not fit in seven bits. The low seven bits are zero and give 80, where the
             // high bit says that more follows; the rest is 4096 / 128 = 32, which gives 20.
             m.set_size(4096);
             m.set_resizable(true);
         }),
         "0a 06 66 72 61 6d 65 73 10 80 20 18 01"},
        {"delta method 2", Build<hvx::TransmissionMethodDelta>([](auto& m) {
             // Enum values travel as plain varints, so the number behind the name is part of the
             // protocol and must not change.
             m.set_method(hvx::TransmissionMethodDelta_Method_METHOD_2);
         }),
         "08 02"},
        {"flat settings", Build<hvx::TransmissionSettings>([](auto& m) {
             m.set_parameter(5);
             m.set_option(true);
             // Calling mutable_flat is enough to choose this member of the oneof, although nothing
             // is set inside it. It shows up as 52 00, field 10 with length zero; without the call
             // the bytes would end at 10 01.
             m.mutable_flat();
         }),
         "08 05 10 01 52 00"},
        {"empty recorder entry", Build<sd::RecorderChannelEntry>([](auto& m) {
             // Both fields are required, as the decode table shows by calling 0a 00 alone
             // Incomplete, so even empty names have to be set and written.
             m.set_channel_name("");
             m.set_channel_type("");
         }),
         "0a 00 12 00"},
        {"timestamp 0", Build<time::timestamp>([](auto& m) { m.set_value(0); }), "08 00"},
        {"application ids unpacked", Build<hvx::DeviceApplicationInfo>([](auto& m) {
             m.set_application_id(1);
             // The description's own bytes come to 18, the 12 that follows its tag 12. Its flags
             // are set to false explicitly so that they appear as two bytes each; skipping one
             // would change that length.
             auto* d = m.mutable_description();
             d->set_application_name("a");
             d->set_application_label("l");
             d->set_flag_4(false);
             d->set_flag_5(false);
             d->set_flag_6(false);
             d->set_process_id(7);
             d->set_flag_8(false);
             d->set_text_9("");
             m.set_initialized(true);
             // The three ids are written as 20 05 20 06 20 07, one tag each. The decode table
             // feeds the same field in packed form, as 22 02 05 06, so a reader has to accept
             // both.
             m.add_device_ids(5);
             m.add_device_ids(6);
             m.add_device_ids(7);
         }),
         "08 01 12 12 0a 01 61 12 01 6c 20 00 28 00 30 00 38 07 40 00 4a 00 18 01 20 05 20 06 20 07"},
        {"major and patch only", Build<hvx::SetQVSDKCompatibilityVersion>([](auto& m) {
             // Field 2 is left unset and the output jumps from tag 08 to tag 18. A receiver can
             // therefore tell a version part that was not given from one that is zero.
             m.set_major(1);
             m.set_patch(3);
         }),
         "08 01 18 03"},
        {"recording statuses unpacked", Build<hvx::GetRecordingStatus_Reply>([](auto& m) {
             // Repeated enum values follow the same unpacked form as the ids, with the tag 10 in
             // front of each.
             m.add_statuses(hvx::GetRecordingStatus_RecordingStatus_RECORDING_STATUS_1);
             m.add_statuses(hvx::GetRecordingStatus_RecordingStatus_RECORDING_STATUS_5);
         }),
         "10 01 10 05"},
        {"empty playback name is written", Build<hvx::StopPlayback>([](auto& m) { m.set_playback_name(""); }),
         "0a 00"},
        {"map a port", Build<hvx::MapRemotePort>([](auto& m) {
             // 80 is hexadecimal 50 and below 128, so a single byte is enough.
             m.set_port(80);
             m.set_device_is_host(true);
         }),
         "08 50 10 01"},
    };
    for (const EncodeCase& c : cases) {
        ExpectEncode(c);
    }
}

// Covers what a single pass of encoding or decoding does not show: what getters return for unset
// fields, and what becomes of fields and enum values that the definitions do not know. Those must
// survive a decode and a new encode, so that data from a peer with other definitions is passed on
// without loss.
TEST(HubMessages, DefaultsAndForeignFields)
{
    // An unset mapping type reads "simple" and is not written.
    cfg::PropertyFieldMapping mapping;
    // The default comes from the message definition, not from the bytes, so reading it does not
    // mark the field as present.
    EXPECT_EQ(mapping.mapping_type(), "simple");
    mapping.set_property_name("p");
    mapping.set_field_name("f");
    // Both sides pass through ToHex, so a mismatch is printed as readable bytes and the spacing of
    // the literal plays no part.
    EXPECT_EQ(ToHex(mapping.SerializeAsString()), ToHex(FromHex("12 01 70 1a 01 66")));
    // The value equals the default, yet setting it makes the field present, and its eight bytes,
    // 0a 06 and six letters, now come first.
    mapping.set_mapping_type("simple");
    EXPECT_EQ(ToHex(mapping.SerializeAsString()), ToHex(FromHex("0a 06 73 69 6d 70 6c 65 12 01 70 1a 01 66")));
    // Clear goes back to the declared default, not to an empty string.
    mapping.Clear();
    EXPECT_EQ(mapping.mapping_type(), "simple");

    hvx::TransmissionMethodDelta delta;
    // The getter returns a usable method although none was set. Code that needs to know whether
    // the peer sent one must ask has_method.
    EXPECT_EQ(delta.method(), hvx::TransmissionMethodDelta_Method_METHOD_1);
    EXPECT_FALSE(delta.has_method());
    EXPECT_FALSE(delta.IsInitialized());

    // Fields 9 and 10 are not part of DeviceInfo: kept and written after 12.
    hvx::DeviceInfo info;
    // ParseFromString also fails when a required field is missing, so the assertion covers
    // completeness too. The foreign fields stand in front here to show that the order of arrival
    // is not kept.
    ASSERT_TRUE(info.ParseFromString(FromHex(std::string("48 05 50 06 ") + kDeviceInfo)));
    EXPECT_EQ(ToHex(info.SerializeAsString()), ToHex(FromHex(std::string(kDeviceInfo) + " 48 05 50 06")));

    // A role of 2 stays among the foreign fields and is written back.
    descriptors::data::ChannelDescription channel;
    // The role is required, and a value outside the enum does not count as one, so ParseFromString
    // would return false here. The partial variants read and write the message without asking for
    // required fields.
    ASSERT_TRUE(channel.ParsePartialFromString(FromHex("30 02 0a 01 63 12 01 74 1a 00 20 00 28 01")));
    EXPECT_FALSE(channel.has_role());
    // The role arrived first and leaves last, because fields that are not understood are written
    // after the known ones.
    EXPECT_EQ(ToHex(channel.SerializePartialAsString()), ToHex(FromHex("0a 01 63 12 01 74 1a 00 20 00 28 01 30 02")));

    // A playback status of 7 is not in the list but survives re-encoding.
    hvx::GetPlaybackStatus_Reply status;
    ASSERT_TRUE(status.ParseFromString(FromHex("0a 01 70 10 07")));
    // The list looks empty to a reader of the typed field; the 7 is only held with the unknown
    // fields. An empty list therefore does not prove that the peer sent no status.
    EXPECT_EQ(status.statuses_size(), 0);
    EXPECT_EQ(ToHex(status.SerializeAsString()), ToHex(FromHex("0a 01 70 10 07")));

    // The field that arrives last in a oneof wins.
    hvx::TransmissionSettings settings;
    // 5a 02 08 02 selects delta with method 2, then 52 00 selects flat. Members of a oneof exclude
    // each other, so the delta settings are dropped.
    ASSERT_TRUE(settings.ParseFromString(FromHex("08 05 10 01 5a 02 08 02 52 00")));
    EXPECT_EQ(settings.method_case(), hvx::TransmissionSettings::kFlat);

    hvx::GetVersion_Reply version;
    ASSERT_TRUE(version.ParseFromString(FromHex("08 01")));
    // Only field 1 was sent. The getter for the build number still returns 0, so a has_ call is
    // needed to tell "not sent" from zero.
    EXPECT_FALSE(version.has_minor());
    EXPECT_EQ(version.build(), 0);

    // These checks fix the borders of the enums: 1 is a hand index and 2 is not, 0 is no recording
    // status, and 6 is still a playback status while the 7 used above is not. Adding a value to an
    // enum moves such a border and changes which numbers end up among the foreign fields.
    EXPECT_FALSE(sd::HandIndex_IsValid(2));
    EXPECT_TRUE(sd::HandIndex_IsValid(1));
    EXPECT_FALSE(hvx::GetRecordingStatus_RecordingStatus_IsValid(0));
    EXPECT_TRUE(hvx::GetPlaybackStatus_PlaybackStatus_IsValid(6));
}

}  // namespace
}  // namespace qv
