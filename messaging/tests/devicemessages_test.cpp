// Wire tests of the messages every sparse device speaks: maths values,
// platform value types, key codes and keyboard/mouse input, audio and
// head-tracking enums, device events, device requests and identity.
#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.h>

#include "KeyCodes.pb.h"
#include "KeyMouseInput.pb.h"
#include "audio.pb.h"
#include "headtracking.pb.h"
#include "identity.pb.h"
#include "math.pb.h"
#include "qvkeycodes.pb.h"
#include "qvsdktypes.pb.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"

#include "wiretestsupport.h"

namespace qv {
namespace {

using namespace wiretest;

// Pins the protobuf wire format of the messages with literal bytes. One table of hex strings is
// decoded and checked for its outcome, a second is compared with the encoding of freshly built
// messages, and the other tests cover default values, enum ranges, the KeyCode descriptor and enum
// numbers out of range. Floats are little endian on the wire, so 1.0 (0x3f800000) appears as
// 0000803f. The tests share no mutable state and need no order among themselves.
constexpr const char* kOne = "0000803f";

// Builds the hex of a 4x4 identity matrix in either encoding of a repeated float field. Packed is
// one tag and one length followed by 16 bare values, 66 bytes in all; unpacked puts a tag before
// each value, 16 * 5 = 80 bytes.
std::string IdentityMatrixHex(bool packed)
{
    // 0a is field 1 with wire type 2 (length-delimited) and 40 is the length in hex: 16 floats of
    // 4 bytes make 64.
    std::string hex = packed ? "0a 40" : "";
    for (int i = 0; i < 16; ++i) {
        // In a flat 4x4 array the diagonal sits at indexes 0, 5, 10 and 15, the multiples of 5.
        const char* value = (i % 5 == 0) ? kOne : "00000000";
        // 0d is field 1 with wire type 5 (fixed 32 bits), repeated for each element when the field
        // is not packed.
        hex += packed ? std::string(" ") + value : std::string(" 0d ") + value;
    }
    return hex;
}

// Complete means that the bytes parse and no required field is missing, Incomplete that they parse
// but a required field is absent at some depth, Malformed that they do not parse.
TEST(DeviceMessages, GoldenBytesDecode)
{
    // These strings must outlive the table, which holds only the pointers from c_str().
    const std::string packedIdentity = IdentityMatrixHex(true);
    const std::string unpackedIdentity = IdentityMatrixHex(false);
    // The last column is false for the malformed row and where protobuf would write the parsed
    // message back as different bytes, as when a packed field arrives unpacked or an unknown enum
    // number moves behind the known fields. ManipulationModeChangedEvent 08 04 stays true because
    // the unknown field is the only one. In KeyInputState, a1 01 is the varint 33 + 128 = 161,
    // which is no KeyCode. In QVVec3f, the tag 15 lacks its four bytes, hence Malformed.
    const DecodeCase cases[] = {
        // Maths values.
        {"qv.math.QVMat4f", packedIdentity.c_str(), Wire::Complete, true},
        {"qv.math.QVMat4f", unpackedIdentity.c_str(), Wire::Complete, false},
        {"qv.math.QVMat4f", "", Wire::Complete, true},
        {"qv.math.QVQuaternionf", "0d 00000000 15 00000000 1d 00000000", Wire::Incomplete, true},
        {"qv.math.QVTransform", "0a 14 0d 00000000 15 00000000 1d 00000000 25 0000803f", Wire::Incomplete, true},
        {"qv.math.QVTransform",
         "0a 14 0d 00000000 15 00000000 1d 00000000 25 0000803f 12 0a 0d 00000000 15 00000000", Wire::Incomplete, true},
        {"qv.math.QVRecti", "08 01 10 02 18 03 20 04", Wire::Complete, true},
        {"qv.math.QVVec3f", "0d 00000000 15", Wire::Malformed, false},
        // Platform value types.
        {"qv.sd.QVHandle", "08 00", Wire::Complete, true},
        {"qv.sd.QVHandle", "", Wire::Incomplete, true},
        {"qv.sd.QVCoordinateFrameUID", "0a 02 01 02", Wire::Complete, true},
        {"qv.sd.QVCoordinateFrameUID", "08 01 08 02", Wire::Complete, false},
        {"qv.sd.QVSnapshotTransformPair", "0a 00", Wire::Incomplete, true},
        // Keyboard and mouse input: button 8 is no MouseButton, so the
        // required button counts as missing and the 8 is kept.
        {"qv.sd.MouseButtonState", "08 08 10 00 1a 08 08 00 10 00 18 00 20 00", Wire::Incomplete, false},
        {"qv.sd.MouseButtonState", "08 07 10 01 1a 08 08 00 10 00 18 00 20 00", Wire::Complete, true},
        {"qv.sd.KeyInputState", "08 a1 01 10 01 1a 08 08 00 10 00 18 00 20 00", Wire::Incomplete, false},
        {"qv.sd.KeyInput", "", Wire::Complete, true},
        {"qv.sd.KeyInput", "0a 0f 08 80 02 10 01 1a 08 08 00 10 00 18 00 20 00", Wire::Complete, true},
        {"qv.sd.MouseMoveInput", "0d 0000803f 15 0000803f 1a 06 08 00 10 00 18 00", Wire::Incomplete, true},
        // Audio.
        {"qv.sd.QVAudioInitializeContext.Reply", "08 04", Wire::Incomplete, true},
        {"qv.sd.QVAudioInitializeContext.Reply", "08 00 15 00000000", Wire::Complete, true},
        // Device events.
        {"qv.sd.UserMessageEvent", "0a 01 61 10 03 18 01 20 02", Wire::Complete, true},
        {"qv.sd.UserMessageEvent", "0a 01 61 10 04 18 01 20 02", Wire::Incomplete, false},
        {"qv.sd.RecordingSessionStoppedEvent", "0a 01 73", Wire::Incomplete, true},
        {"qv.sd.PlaybackArchiveLoadedEvent", "0a 01 70 12 00", Wire::Incomplete, true},
        {"qv.sd.PlaybackArchiveLoadedEvent", "0a 01 70 12 02 08 05", Wire::Complete, true},
        {"qv.sd.AddRecordingsEvent", "0a 01 73", Wire::Complete, true},
        {"qv.sd.AddRecordingsEvent", "12 01 72", Wire::Incomplete, true},
        {"qv.sd.ConfigurationChangedEvent", "", Wire::Complete, true},
        {"qv.sd.ConfigurationChangedEvent", "12 03 0a 01 61", Wire::Incomplete, true},
        {"qv.sd.AddChannelsEvent", "0a 03 0a 01 61", Wire::Incomplete, true},
        {"qv.sd.AddChannelsEvent", "0a 04 0a 00 12 00", Wire::Complete, true},
        {"qv.sd.ManipulationModeChangedEvent", "08 03", Wire::Complete, true},
        {"qv.sd.ManipulationModeChangedEvent", "08 04", Wire::Incomplete, true},
        {"qv.sd.ReferenceModeChangedEvent", "08 02", Wire::Incomplete, true},
        {"qv.sd.AnchorModeChangedEvent", "08 02", Wire::Incomplete, true},
        {"qv.sd.SceneViewCameraModeChangedEvent", "08 02", Wire::Incomplete, true},
        {"qv.sd.SelectedNodesChangedEvent", "", Wire::Complete, true},
        {"qv.sd.SelectedNodesChangedEvent", "0a 00", Wire::Incomplete, true},
        {"qv.sd.SceneClearedEvent", "", Wire::Complete, true},
        {"qv.sd.PcfsClearedEvent", "", Wire::Complete, true},
        {"qv.sd.HeadposeResetEvent", "0a 0f 0d 00000000 15 00000000 1d 00000000", Wire::Incomplete, true},
        // Device requests.
        {"qv.sd.DeserializeDeviceConfiguration.Reply", "0a 01 64", Wire::Incomplete, true},
        {"qv.sd.DeserializeDeviceConfiguration.Reply", "0a 01 64 1a 01 6c", Wire::Complete, true},
        {"qv.sd.QuitDevice.Error", "", Wire::Incomplete, true},
        {"qv.sd.RefreshDevice", "08 01 12 01 78", Wire::Complete, true},
        {"qv.sd.NotifyServerStopping", "", Wire::Complete, true},
        {"qv.sd.SetDeviceMaximumUpdateRate", "", Wire::Incomplete, true},
        {"qv.sd.StartPlayback", "0a 01 61", Wire::Incomplete, true},
        {"qv.sd.RequestStats", "18 07", Wire::Complete, true},
        {"qv.sd.RequestStats.Reply", "0a 00", Wire::Complete, true},
        {"qv.sd.RequestStats.Reply", "", Wire::Incomplete, true},
        {"qv.sd.ResetDeviceConfiguration", "0a 01 61", Wire::Complete, true},
        // Identity.
        {"qv.sd.QVIdentityGetAttributeNames", "", Wire::Complete, true},
        {"qv.sd.QVIdentityGetAttributeNamesAsync", "", Wire::Complete, true},
        {"qv.sd.QVIdentityReleaseUserProfile", "", Wire::Complete, true},
        {"qv.sd.QVIdentityReleaseUserProfile.Reply", "", Wire::Incomplete, true},
        {"qv.sd.QVIdentityGetAttributeNamesWait.Reply", "08 00", Wire::Complete, true},
        {"qv.sd.QVIdentityGetAttributeNames.Reply", "08 00", Wire::Incomplete, true},
        {"qv.sd.QVIdentityGetKnownAttributeNames", "0a 03 01 02 03", Wire::Complete, false},
        {"qv.sd.QVIdentityAttribute", "08 01 12 00 1a 00 20 00 28 00", Wire::Complete, true},
        {"qv.sd.QVIdentityAttribute", "08 08 12 00 1a 00 20 00 28 00", Wire::Incomplete, false},
        // attribute_count need not match the list.
        {"qv.sd.QVIdentityProfile", "08 05 12 0a 08 01 12 00 1a 00 20 00 28 00 12 0a 08 02 12 00 1a 00 20 01 28 01",
         Wire::Complete, true},
        {"qv.sd.QVIdentityProfile", "12 0a 08 01 12 00 1a 00 20 00 28 00", Wire::Incomplete, true},
    };
    // The table covers many message types in one test, so a new message needs only a row here,
    // provided its header is included above.
    for (const DecodeCase& c : cases) {
        ExpectDecode(c);
    }
}

// Covers the opposite direction: fields are set through the generated API and the output must
// equal the golden bytes. Protobuf writes known fields by ascending field number whatever the
// order of the setter calls, so these rows pin the field numbers too.
TEST(DeviceMessages, BuiltMessagesEncodeAsGolden)
{
    const std::string packedIdentity = IdentityMatrixHex(true);
    // A varint carries 7 bits a byte, so the 64 bits of the all-ones handle need nine full bytes
    // (63 bits) and a tenth holding the last bit, hence nine ff and a final 01.
    const EncodeCase cases[] = {
        {"identity matrix packs", Build<math::QVMat4f>([](math::QVMat4f& m) {
             for (int i = 0; i < 16; ++i) {
                 // The same multiples-of-5 rule as in IdentityMatrixHex, so that both describe one
                 // matrix.
                 m.add_elements(i % 5 == 0 ? 1.0f : 0.0f);
             }
         }),
         packedIdentity.c_str()},
        {"explicit w = 1 is written", Build<math::QVQuaternionf>([](math::QVQuaternionf& q) {
             // The zeros are set explicitly because field presence is tracked: a field that was
             // never set would be left out of the bytes, even though it reads as 0.
             q.set_x(0);
             q.set_y(0);
             q.set_z(0);
             // This equals the default of w, yet it is written as 25 0000803f, since being set
             // decides and not the value.
             q.set_w(1.0f);
         }),
         "0d 00000000 15 00000000 1d 00000000 25 0000803f"},
        {"handle 0", Build<sd::QVHandle>([](sd::QVHandle& h) { h.set_handle(0); }), "08 00"},
        {"all-ones handle takes ten bytes", Build<sd::QVHandle>([](sd::QVHandle& h) { h.set_handle(~0ULL); }),
         "08 ff ff ff ff ff ff ff ff ff 01"},
        {"frame id words first to second", Build<sd::QVCoordinateFrameUID>([](sd::QVCoordinateFrameUID& u) {
             // Two values share one tag and length: 0a 02, then 01 02. The order of the add calls
             // is the order on the wire.
             u.add_data(1);
             u.add_data(2);
         }),
         "0a 02 01 02"},
        {"names before settings, written 1 then 3", Build<sd::SerializeDeviceConfiguration>([](auto& m) {
             // The name is field 1 (tag 0a) and the label field 3 (tag 1a = 3 * 8 + 2); number 2
             // is skipped in the output.
             m.set_device_name("a");
             m.set_device_label("b");
         }),
         "0a 01 61 1a 01 62"},
        {"names async: handle first", Build<sd::QVIdentityGetAttributeNamesAsync_Reply>([](auto& m) {
             // In this reply the handle is field 1 and the result field 2. The next row has them
             // the other way round, so code for one reply cannot be copied to the other by field
             // number.
             m.mutable_request_handle()->set_handle(1);
             m.set_result(0);
         }),
         "0a 02 08 01 10 00"},
        {"values async: result first", Build<sd::QVIdentityRequestAttributeValuesAsync_Reply>([](auto& m) {
             // Here the result is field 1 and the handle field 2, giving 08 00 before the nested
             // 12 02 08 01.
             m.set_result(0);
             m.mutable_request_handle()->set_handle(1);
         }),
         "08 00 12 02 08 01"},
        {"keys are not packed", Build<sd::QVIdentityGetKnownAttributeNames>([](auto& m) {
             // Unlike the frame id's data, this repeated field is written with the tag 08 before
             // each key. The decode table shows that the packed form 0a 03 01 02 03 is still
             // accepted on input.
             m.add_keys(sd::QVIdentityAttributeKey_Key1);
             m.add_keys(sd::QVIdentityAttributeKey_Key2);
             m.add_keys(sd::QVIdentityAttributeKey_Key3);
         }),
         "08 01 08 02 08 03"},
        {"one pressed key", Build<sd::KeyInput>([](sd::KeyInput& m) {
             sd::KeyInputState* state = m.add_state();
             // Escape is 256, which as a varint is 80 02: low seven bits 0 with the continuation
             // bit set, then 2 * 128.
             state->set_key_code(sd::KeyCode_Escape);
             state->set_pressed(true);
             sd::KeyModState* mods = state->mutable_key_mod();
             // The modifiers are set to false explicitly so that they are present on the wire:
             // four fields of two bytes give the nested length 08, and the whole state takes 3 + 2
             // + 2 + 8 = 15 bytes, the 0f in the expected text.
             mods->set_mod_shift(false);
             mods->set_mod_ctrl(false);
             mods->set_mod_alt(false);
             mods->set_mod_super(false);
         }),
         "0a 0f 08 80 02 10 01 1a 08 08 00 10 00 18 00 20 00"},
    };
    for (const EncodeCase& c : cases) {
        ExpectEncode(c);
    }
}

// Getters of unset fields return the schema's defaults, which are not all zero here. Reading a
// default does not make a required field present, so IsInitialized() stays false.
TEST(DeviceMessages, DefaultsAndClearing)
{
    math::QVQuaternionf q;
    EXPECT_FALSE(q.IsInitialized());
    EXPECT_EQ(q.x(), 0.0f);
    EXPECT_EQ(q.w(), 1.0f);
    // All four values move away from their defaults first, so that Clear() is seen to bring w back
    // to 1 and not to 0.
    q.set_x(0.5f);
    q.set_y(0.5f);
    q.set_z(0.5f);
    q.set_w(0.5f);
    q.Clear();
    EXPECT_EQ(q.x(), 0.0f);
    EXPECT_EQ(q.y(), 0.0f);
    EXPECT_EQ(q.z(), 0.0f);
    EXPECT_EQ(q.w(), 1.0f);

    sd::QVHandle handle;
    // The default is all ones, which leaves 0 usable as an ordinary handle that has to be set
    // explicitly.
    EXPECT_EQ(handle.handle(), 0xFFFFFFFFFFFFFFFFULL);
    EXPECT_FALSE(handle.IsInitialized());
    handle.set_handle(42);
    handle.Clear();
    EXPECT_EQ(handle.handle(), 0xFFFFFFFFFFFFFFFFULL);

    // An absent handle field reads as the invalid handle.
    EXPECT_EQ(sd::QVIdentityGetAttributeNamesWait().request_handle().handle(), 0xFFFFFFFFFFFFFFFFULL);

    sd::KeyInputState key;
    // An unset key code reads as 32, the lowest valid KeyCode, so a reader must check presence to
    // tell it from a real key 32.
    EXPECT_EQ(key.key_code(), 32);
    EXPECT_FALSE(key.pressed());
    EXPECT_FALSE(key.IsInitialized());

    sd::QVAudioInitializeContext_Reply audio;
    // An unset result reads as 4 and not as 0, so a reply without its result cannot be mistaken
    // for one that carries 0.
    EXPECT_EQ(audio.result(), 4);
    EXPECT_EQ(audio.value(), 0.0f);
    EXPECT_EQ(sd::QVIdentityGetAttributeNames_Reply().result(), 4);
    EXPECT_EQ(sd::QVIdentityProfile().attribute_count(), 0u);
}

// One probe of a generated validity function. The name serves only the failure text.
struct ValidityCase {
    const char* name;
    // Generated _IsValid functions share the signature bool(int), so a plain function pointer lets
    // one table serve all the enums.
    bool (*isValid)(int);
    int value;
    bool valid;
};

TEST(DeviceMessages, EnumerationRanges)
{
    // Values sit on both sides of the range edges. KeyCode has gaps, its bands being 32-96,
    // 256-269, 280-284, 290-314, 320-336 and 340-348, so a simple minimum and maximum check would
    // wrongly accept 97 or 270. QVKeyModifier accepts only its declared numbers, so neither 0 nor
    // 3 passes.
    const ValidityCase cases[] = {
        {"QVResult", &sd::QVResult_IsValid, -1, false},
        {"QVResult", &sd::QVResult_IsValid, 0, true},
        {"QVResult", &sd::QVResult_IsValid, 7, true},
        {"QVResult", &sd::QVResult_IsValid, 8, false},
        {"KeyCode", &sd::KeyCode_IsValid, 31, false},
        {"KeyCode", &sd::KeyCode_IsValid, 32, true},
        {"KeyCode", &sd::KeyCode_IsValid, 65, true},
        {"KeyCode", &sd::KeyCode_IsValid, 96, true},
        {"KeyCode", &sd::KeyCode_IsValid, 97, false},
        {"KeyCode", &sd::KeyCode_IsValid, 255, false},
        {"KeyCode", &sd::KeyCode_IsValid, 256, true},
        {"KeyCode", &sd::KeyCode_IsValid, 269, true},
        {"KeyCode", &sd::KeyCode_IsValid, 270, false},
        {"KeyCode", &sd::KeyCode_IsValid, 279, false},
        {"KeyCode", &sd::KeyCode_IsValid, 280, true},
        {"KeyCode", &sd::KeyCode_IsValid, 284, true},
        {"KeyCode", &sd::KeyCode_IsValid, 285, false},
        {"KeyCode", &sd::KeyCode_IsValid, 289, false},
        {"KeyCode", &sd::KeyCode_IsValid, 290, true},
        {"KeyCode", &sd::KeyCode_IsValid, 314, true},
        {"KeyCode", &sd::KeyCode_IsValid, 315, false},
        {"KeyCode", &sd::KeyCode_IsValid, 319, false},
        {"KeyCode", &sd::KeyCode_IsValid, 320, true},
        {"KeyCode", &sd::KeyCode_IsValid, 336, true},
        {"KeyCode", &sd::KeyCode_IsValid, 337, false},
        {"KeyCode", &sd::KeyCode_IsValid, 339, false},
        {"KeyCode", &sd::KeyCode_IsValid, 340, true},
        {"KeyCode", &sd::KeyCode_IsValid, 348, true},
        {"KeyCode", &sd::KeyCode_IsValid, 349, false},
        {"KeyCode", &sd::KeyCode_IsValid, -1, false},
        {"MouseButton", &sd::MouseButton_IsValid, 7, true},
        {"MouseButton", &sd::MouseButton_IsValid, 8, false},
        {"PeripheralInputSource", &sd::PeripheralInputSource_IsValid, 2, true},
        {"PeripheralInputSource", &sd::PeripheralInputSource_IsValid, 3, false},
        {"QVAudioEvent", &sd::QVAudioEvent_IsValid, 6, true},
        {"QVAudioEvent", &sd::QVAudioEvent_IsValid, 7, false},
        {"QVAudioEvent", &sd::QVAudioEvent_IsValid, -1, false},
        {"QVAudioOutputDevice", &sd::QVAudioOutputDevice_IsValid, 2, false},
        {"QVHeadTrackingError", &sd::QVHeadTrackingError_IsValid, 3, true},
        {"QVHeadTrackingError", &sd::QVHeadTrackingError_IsValid, 4, false},
        {"QVHeadTrackingMode", &sd::QVHeadTrackingMode_IsValid, 2, false},
        {"QVKeyCode", &sd::QVKeyCode_IsValid, 0, true},
        {"QVKeyCode", &sd::QVKeyCode_IsValid, 280, true},
        {"QVKeyCode", &sd::QVKeyCode_IsValid, 281, false},
        {"QVKeyCode", &sd::QVKeyCode_IsValid, -1, false},
        {"QVKeyModifier", &sd::QVKeyModifier_IsValid, 0, false},
        {"QVKeyModifier", &sd::QVKeyModifier_IsValid, 3, false},
        {"QVKeyModifier", &sd::QVKeyModifier_IsValid, 0x100, false},
        {"QVKeyModifier", &sd::QVKeyModifier_IsValid, 0x800000, false},
        {"QVKeyModifier", &sd::QVKeyModifier_IsValid, 0x1000, true},
        {"QVKeyModifier", &sd::QVKeyModifier_IsValid, 0x400000, true},
        {"UserMessageCategory", &sd::UserMessageCategory_IsValid, 3, true},
        {"UserMessageCategory", &sd::UserMessageCategory_IsValid, 4, false},
        {"QVIdentityAttributeKey", &sd::QVIdentityAttributeKey_IsValid, 7, true},
        {"QVIdentityAttributeKey", &sd::QVIdentityAttributeKey_IsValid, 8, false},
    };
    for (const ValidityCase& c : cases) {
        EXPECT_EQ(c.isValid(c.value), c.valid) << c.name << " " << c.value;
    }
    // These are aliases, two names for one number, so a switch over the enum cannot have a case
    // for both names.
    EXPECT_EQ(sd::KeyCode_ASCII_Start, sd::KeyCode_ASCII_32);
    EXPECT_EQ(sd::KeyCode_ASCII_End, sd::KeyCode_ASCII_96);
    // The two numbers are the upper ends of the bands 290-314 and 320-336 probed above.
    EXPECT_EQ(sd::KeyCode_F25, 314);
    EXPECT_EQ(sd::KeyCode_KP_Equal, 336);
    EXPECT_EQ(sd::MouseButton_Left, sd::MouseButton_1);
    EXPECT_EQ(sd::MouseButton_Right, sd::MouseButton_2);
    EXPECT_EQ(sd::MouseButton_Middle, sd::MouseButton_3);
}

// The key callback walks the KeyCode descriptor; every number it finds
// there must agree with the generated validity test.
TEST(DeviceMessages, KeyCodeDescriptorMatchesValidity)
{
    // The lookup needs the file name exactly as protoc registered it, without a directory;
    // generating from another root would change the name and yield null here.
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName("KeyCodes.proto");
    // Fatal assertions, because the lines below dereference the file and index its first enum.
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(file->enum_type_count(), 1);
    const google::protobuf::EnumDescriptor* keyCode = file->enum_type(0);
    EXPECT_EQ(keyCode->name(), "KeyCode");
    // The count is of names, not numbers: the six bands span 65 + 14 + 5 + 25 + 17 + 9 = 135
    // numbers, and the aliases ASCII_Start and ASCII_End make it 137.
    EXPECT_EQ(keyCode->value_count(), 137);
    // Runs from below zero to well past 348, the highest key code, and so crosses all the gaps
    // between the bands.
    for (int number = -2; number < 400; ++number) {
        EXPECT_EQ(keyCode->FindValueByNumber(number) != nullptr, sd::KeyCode_IsValid(number)) << number;
    }
    EXPECT_EQ(sd::KeyInput::descriptor()->file()->name(), "KeyMouseInput.proto");
}

// A value outside an enum's range is kept among the unknown fields and
// written back, while the required field counts as missing.
TEST(DeviceMessages, OutOfRangeEnumIsKeptAsUnknown)
{
    sd::MouseButtonState state;
    // The partial parse is needed because button ends up missing; ParseFromString would return
    // false for that reason alone.
    ASSERT_TRUE(state.ParsePartialFromString(FromHex("08 08 10 01 1a 08 08 00 10 00 18 00 20 00")));
    EXPECT_FALSE(state.has_button());
    EXPECT_FALSE(state.IsInitialized());
    // Known fields are written first and unknown ones after them, so 08 08 moves from the front to
    // the back. Passing the expected text through FromHex and ToHex gives both sides the same
    // spacing.
    EXPECT_EQ(ToHex(state.SerializePartialAsString()), ToHex(FromHex("10 01 1a 08 08 00 10 00 18 00 20 00 08 08")));

    sd::QVIdentityGetKnownAttributeNames keys;
    // The 9 in the middle is no valid key. It leaves no hole in the list, so the third value on
    // the wire, 2, becomes element 1.
    ASSERT_TRUE(keys.ParsePartialFromString(FromHex("08 01 08 09 08 02")));
    ASSERT_EQ(keys.keys_size(), 2);
    EXPECT_EQ(keys.keys(1), sd::QVIdentityAttributeKey_Key2);
}

}  // namespace
}  // namespace qv
