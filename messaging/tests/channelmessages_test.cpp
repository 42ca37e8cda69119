// Wire tests of the channel payloads, the buffer descriptors, the resource
// sharing records and the graphics client protocol.
#include <gtest/gtest.h>

#include <string>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"
#include "graphics.pb.h"
#include "resourcesharingservice.pb.h"

#include "wiretestsupport.h"

namespace qv {
namespace {

using namespace wiretest;

// The 39 bytes of a complete QVTransform: identity rotation, zero position.
#define QV_TRANSFORM_BODY                                                        \
    "0a 14 0d 00000000 15 00000000 1d 00000000 25 0000803f 12 0f 0d 00000000 15 " \
    "00000000 1d 00000000"

// A row gives a message type, its wire bytes in hex, whether a required field is missing at any
// depth, and a flag that is false where writing the parsed message again would not return the
// input bytes. A new row needs both outcomes worked out by hand: a closed enum's unknown value
// goes to the unknown fields, so a required enum then counts as missing, and the value is written
// after the known fields.
TEST(ChannelMessages, GoldenBytesDecode)
{
    // Worked rows: 08 06 in DataArrayStream holds an unknown enum value, so the message is
    // incomplete, and its bytes would move behind the other fields, so the flag is false. In
    // KeyboardDataEvent 98 02 is 0x18 + 2 * 128 = 280, the accepted key code, and 99 02 is 281,
    // refused. The packed run 32 03 00 01 02 of MeshDataEvent.Block parses, but is written back
    // unpacked, so that row is complete with a false flag.
    const DecodeCase cases[] = {
        // Buffer descriptors.
        {"qv.bd.BufferDescriptor", "30 10", Wire::Complete, true},
        {"qv.bd.BufferDescriptor", "1a 00", Wire::Incomplete, true},
        {"qv.bd.BufferDescriptor", "1a 00 30 10", Wire::Complete, true},
        {"qv.bd.BufferDescriptor", "30 10 a2 06 00", Wire::Incomplete, true},
        {"qv.bd.DataArrayStream", "08 06 10 00 18 00 20 00", Wire::Incomplete, false},
        {"qv.bd.DataArrayStream", "08 05 10 00 18 00 20 00", Wire::Complete, true},
        {"qv.bd.FrameBufferDescriptor", "08 10 12 00", Wire::Incomplete, true},
        {"qv.bd.FrameBufferDescriptor", "08 10 12 02 08 07", Wire::Complete, true},
        // Values and control.
        {"qv.ch.FeatureChannelDataEvent", "", Wire::Complete, true},
        {"qv.ch.LifecycleDataEvent", "08 00", Wire::Incomplete, true},
        {"qv.ch.LifecycleDataEvent", "08 0a", Wire::Incomplete, true},
        {"qv.ch.LifecycleDataEvent", "08 09", Wire::Complete, true},
        {"qv.ch.SharedBufferChannelDataUpdatedEvent", "0a 01 6d 12 02 30 10 18 01 20 00", Wire::Incomplete, true},
        {"qv.ch.SharedBufferChannelDataUpdatedEvent", "0a 01 6d 12 02 30 10 18 01 20 00 28 10", Wire::Complete,
         true},
        {"qv.ch.HelloDataEvent", "0a 01 68 10 07", Wire::Complete, true},
        {"qv.ch.TransformChannelDataEvent", "0a 27 " QV_TRANSFORM_BODY, Wire::Complete, true},
        {"qv.ch.NamedChannelData", "12 01 74", Wire::Incomplete, true},
        {"qv.ch.AudioOutputStatusChannelDataEvent", "08 07", Wire::Complete, true},
        // Tracking and input.
        {"qv.ch.HeadTrackingStateDataEvent", "08 01 15 0000803f 18 00", Wire::Complete, true},
        {"qv.ch.HeadTrackingStateDataEvent", "08 02 15 0000803f 18 00", Wire::Incomplete, false},
        {"qv.ch.HeadTrackingStateDataEvent", "08 01 15 0000803f 18 04", Wire::Incomplete, true},
        {"qv.ch.HandTrackingKeypointDataEvent", "", Wire::Complete, true},
        {"qv.ch.HandTrackingKeypointDataEvent", "1a 02 08 01", Wire::Incomplete, true},
        {"qv.ch.KeyboardDataEvent", "", Wire::Complete, true},
        {"qv.ch.KeyboardDataEvent", "12 04 08 01 10 01", Wire::Incomplete, true},
        {"qv.ch.KeyboardDataEvent", "12 07 08 99 02 10 01 18 00", Wire::Incomplete, false},
        {"qv.ch.KeyboardDataEvent", "12 07 08 98 02 10 01 18 00", Wire::Complete, true},
        // Perception and graphics.
        {"qv.ch.MeshDataEvent", "08 04 12 02 08 07 18 01 20 00", Wire::Complete, true},
        {"qv.ch.MeshDataEvent", "08 04 12 02 08 07 18 01", Wire::Incomplete, true},
        {"qv.ch.MeshDataEvent.Block", "08 00 12 00 18 00 20 00 32 03 00 01 02", Wire::Complete, false},
        {"qv.ch.MeshInfoDataEvent", "12 02 08 07 18 00", Wire::Incomplete, true},
        {"qv.ch.PlaneDataEvent", "08 00 12 02 08 07", Wire::Complete, true},
        {"qv.ch.PcfDataEvent", "1a 00", Wire::Complete, true},
        {"qv.ch.PcfDataEvent", "", Wire::Incomplete, true},
        {"qv.ch.GraphicsContractChannelDataEvent", "08 01 12 00", Wire::Incomplete, true},
        // Resource sharing.
        {"qv.rss.Codec", "", Wire::Incomplete, true},
        {"qv.rss.Codec", "08 02", Wire::Incomplete, true},
        {"qv.rss.Codec", "08 01", Wire::Complete, true},
        {"qv.rss.SurfaceInformation", "08 05 10 01 18 01", Wire::Incomplete, false},
        {"qv.rss.SurfaceInformation", "08 04 10 01 18 01", Wire::Complete, true},
        {"qv.rss.SerializationResult", "08 f4 03 10 01 18 02", Wire::Complete, true},
        {"qv.rss.SerializationResult", "08 02 10 01 18 02", Wire::Incomplete, false},
        {"qv.rss.SerializationResult", "08 f3 03 10 01 18 02", Wire::Incomplete, false},
        {"qv.rss.ContractInfo", "08 01 10 05", Wire::Complete, true},
        {"qv.rss.SharedResource", "08 01 10 02 22 00", Wire::Incomplete, true},
        {"qv.rss.ResourcePackage", "08 07 12 02 08 01", Wire::Incomplete, true},
        // Graphics client protocol.
        {"qv.sd.FrameParams", "0d 00000000 15 00000000 1d 00000000 20 00 2d 00000000 30 00", Wire::Complete, true},
        {"qv.sd.Options", "08 00 18 08 20 00", Wire::Incomplete, false},
        {"qv.sd.CreateClient.Reply", "08 00 18 00 18 03 18 02", Wire::Complete, false},
        {"qv.sd.CreateClient.Reply", "08 00 1a 03 00 01 02", Wire::Complete, false},
        {"qv.sd.VirtualCameraInfoArray",
         "08 02 12 14 0d 00000000 15 00000000 1d 00000000 25 00000000 1a 41 08 00 12 00 1a 27 " QV_TRANSFORM_BODY
         " 2d 00000000 35 00000000 3d 00000000 45 00000000",
         Wire::Complete, true},
        {"qv.sd.VirtualCameraInfo",
         "08 00 12 00 1a 27 " QV_TRANSFORM_BODY " 2d 00000000 35 00000000 3d 00000000", Wire::Incomplete, true},
        {"qv.sd.DestroyClient", "", Wire::Complete, true},
        {"qv.sd.GetRenderTargets", "", Wire::Complete, true},
        {"qv.sd.GetClipExtents", "", Wire::Complete, true},
    };
    for (const DecodeCase& c : cases) {
        ExpectDecode(c);
    }
}

// The opposite direction: messages filled through the generated setters must give exactly these
// bytes. Together with the decode rows this pins field numbers, wire types and presence, so
// renumbering a field or changing its packing in a .proto file fails here even though both ends of
// a rebuilt program would still agree with each other.
TEST(ChannelMessages, BuiltMessagesEncodeAsGolden)
{
    const EncodeCase cases[] = {
        {"manual-sync member has a two-byte tag", Build<bd::BufferDescriptor>([](auto& m) {
             // Field 100 with wire type 2 gives the tag 100 * 8 + 2 = 802, which as a varint takes
             // the two bytes a2 06. The length 0c is 12: six fields of two bytes each, written
             // although they hold zero, false or an empty string, because an explicitly set field
             // is present whatever its value.
             auto* manual = m.mutable_manual_shared_memory_sync_buffer_descriptor();
             manual->set_text_1("");
             manual->set_number_2(0);
             manual->set_number_3(0);
             manual->set_number_4(0);
             manual->set_number_5(0);
             manual->set_flag_6(false);
             // Set last but written first: the encoder goes by field number, not by the order of
             // the setter calls, so field 6 (30 01) precedes field 100.
             m.set_buffersize(1);
         }),
         "30 01 a2 06 0c 0a 00 10 00 18 00 20 00 28 00 30 00"},
        {"hello with and without device id", Build<ch::HelloDataEvent>([](auto& m) {
             m.set_text("h");
             m.set_device_id(7);
         }),
         "0a 01 68 10 07"},
        {"head tracking map events 0 is written", Build<ch::HeadTrackingStateDataEvent>([](auto& m) {
             m.set_mode(sd::QVHeadTrackingMode_Mode1);
             // A float is four little-endian bytes: 1.0f is 0x3f800000 and goes out as 00 00 80 3f
             // after its tag 15.
             m.set_confidence(1.0f);
             m.set_error(sd::QVHeadTrackingError_None);
             // Zero is also what the getter returns for an unset field, but the setter marks it
             // present, hence the trailing 20 00. Leaving this call out would drop those two
             // bytes.
             m.set_map_events(0);
         }),
         "08 01 15 0000803f 18 00 20 00"},
        {"mesh indices unpacked", Build<ch::MeshDataEvent_Block>([](auto& m) {
             m.set_result(sd::QVMeshingResult_Success);
             // Asking for the mutable submessage is enough to make it present; with nothing set in
             // it, it is written as 12 00, a tag and a zero length.
             m.mutable_cfuid();
             m.set_level(0);
             m.set_flags(0);
             // Every index carries its own tag 30 (field 6, varint). A packed field would write 32
             // 03 00 01 02 instead, a form the decode table shows is still accepted on input.
             m.add_indices(0);
             m.add_indices(1);
             m.add_indices(2);
         }),
         "08 00 12 00 18 00 20 00 30 00 30 01 30 02"},
        {"unknown mesh request", Build<ch::MeshDataEvent>([](auto& m) {
             m.set_result_code(4);
             m.mutable_request_handle()->set_handle(7);
             m.set_result(sd::QVMeshingResult_Failed);
             m.set_timestamp(0);
         }),
         "08 04 12 02 08 07 18 01 20 00"},
        {"setting value drops event", Build<ch::AudioOutputStatusChannelDataEvent>([](auto& m) {
             m.set_event(sd::QVAudioEvent_Event2);
             // Both fields share a oneof, so this call clears the event set just before, and only
             // field 2 remains: tag 15 and the float.
             m.set_value(1.0f);
         }),
         "15 0000803f"},
        {"character drops key transition", Build<ch::KeyboardDataEvent>([](auto& m) {
             m.mutable_key_up_down()->set_pressed(true);
             // Selecting the character discards the whole key transition submessage, including its
             // pressed flag. What is left is 08 41, as 65 is 0x41.
             m.set_character(65);
         }),
         "08 41"},
        {"serializer types unpacked", Build<sd::CreateClient_Reply>([](auto& m) {
             m.set_result(sd::QVResult_Ok);
             // The three types have the values 0, 1 and 2, each written behind its own tag 18. In
             // the decode table the value 3 in this field leaves the reply complete, since a
             // repeated field is not required to hold anything, but it would be written back after
             // the known elements.
             m.add_serializer_types(rss::RESOURCE_SERIALIZER_DEFAULT);
             m.add_serializer_types(rss::RESOURCE_SERIALIZER_CODEC);
             m.add_serializer_types(rss::RESOURCE_SERIALIZER_GPU);
         }),
         "08 00 18 00 18 01 18 02"},
    };
    for (const EncodeCase& c : cases) {
        ExpectEncode(c);
    }
}

// Covers what a reader gets from fields nobody set. A default seen through a getter is not
// presence: it neither satisfies a required field nor gets written, so the checks on values and on
// IsInitialized are made side by side.
TEST(ChannelMessages, DefaultsAndOneofs)
{
    ch::TransformChannelDataEvent transform;
    EXPECT_TRUE(transform.absolute_position());
    EXPECT_TRUE(transform.absolute_orientation());
    EXPECT_FALSE(transform.translate_relative());
    EXPECT_FALSE(transform.rotate_relative());

    EXPECT_TRUE(ch::Vec3ChannelDataEvent().absolute());
    ch::QuatChannelDataEvent quat;
    quat.set_x(0);
    quat.set_y(0);
    quat.set_z(0);
    EXPECT_TRUE(quat.absolute());
    EXPECT_EQ(quat.w(), 1.0f);
    // The getter above already reports w as 1, yet with only x, y and z set the message still
    // lacks a required field and a normal parse of its bytes would fail.
    EXPECT_FALSE(quat.IsInitialized());

    ch::HeadTrackingStateDataEvent head;
    EXPECT_EQ(head.mode(), sd::QVHeadTrackingMode_Mode1);
    EXPECT_EQ(head.confidence(), 1.0f);
    EXPECT_EQ(head.error(), sd::QVHeadTrackingError_None);
    EXPECT_EQ(head.map_events(), 0u);
    EXPECT_FALSE(head.IsInitialized());

    // An out-of-range lifecycle type reads as the default and is re-encoded
    // from the unknown fields.
    ch::LifecycleDataEvent lifecycle;
    // The partial calls are needed because the unknown value 10 leaves the required type unset,
    // and the ordinary parse returns false for a message that is not initialized. The highest
    // value the decode table accepts is 9.
    ASSERT_TRUE(lifecycle.ParsePartialFromString(FromHex("08 0a")));
    EXPECT_EQ(lifecycle.type(), ch::LifecycleDataEvent_Type_LIFECYCLE_EVENT_1);
    EXPECT_EQ(ToHex(lifecycle.SerializePartialAsString()), "08 0a");

    EXPECT_FALSE(ch::GraphicsContractChannelDataEvent().override_far_plane());

    bd::BufferDescriptor descriptor;
    descriptor.mutable_frame_buffer_descriptor();
    // Merely obtaining the second member switches the oneof and deletes the first, without any
    // field being set in it.
    descriptor.mutable_planes_buffer_descriptor();
    EXPECT_EQ(descriptor.kind_case(), bd::BufferDescriptor::kPlanesBufferDescriptor);

    rss::ResourceSerializer serializer;
    serializer.mutable_default_info();
    serializer.mutable_codec_info();
    // The case value of a oneof is the field number of the member that is set, so this also pins
    // codec_info to field 4.
    EXPECT_EQ(serializer.info_case(), 4);
    EXPECT_EQ(rss::Codec().type(), rss::Codec_CodecType_H264);

    sd::FrameParams params;
    EXPECT_EQ(params.param7(), 1);
    EXPECT_EQ(params.param8(), 1000.0f);
    params.set_param7(5);
    // Clear returns a field to its declared default, here 1, and not to zero, so a reused message
    // reads like a new one.
    params.Clear();
    EXPECT_EQ(params.param7(), 1);

    // The result codes have gaps, so a range check could not replace this one. The decode table
    // holds the same three values on the wire: f4 03 is 0x74 + 3 * 128 = 500, f3 03 is 499, and 02
    // is refused as well.
    EXPECT_TRUE(rss::Result_IsValid(500));
    EXPECT_FALSE(rss::Result_IsValid(499));
    EXPECT_FALSE(rss::Result_IsValid(2));
}

}  // namespace
}  // namespace qv
