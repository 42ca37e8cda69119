// Tests of the text of maths messages and channel samples.
#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <sstream>

#include <protoutils/protoprint.h>
#include <protoutils/protoutils.h>

#include "channels.pb.h"
#include "math.pb.h"

namespace qv {
namespace {

// Checks the exact text produced for channel messages. The main test builds messages with small
// helpers, serializes them, hands type name and bytes to ChannelDataToString and compares the
// result with a literal, spaces included. Further tests cover refused type names, payloads that
// cannot be decoded to the end, and the stream operators used directly.
void SetVector(math::QVVec3f* vector, float x, float y, float z) { ProtoUtils::ConvertTo(glm::vec3(x, y, z), vector); }

// glm's constructor takes w first, so (1, 0, 0, 0) is the rotation that turns nothing.
void SetIdentity(math::QVQuaternionf* rotation) { ProtoUtils::ConvertTo(glm::quat(1, 0, 0, 0), rotation); }

// Lets the callback fill a fresh message and returns its wire bytes. The partial form of
// serialization skips the check for required fields, so a case may set just the fields it wants to
// see. Event cannot be deduced from a lambda, so each call names it.
template <typename Event>
std::string Payload(std::function<void(Event&)> fill) {
    Event event;
    fill(event);
    return event.SerializePartialAsString();
}

TEST(ProtoPrint, ChannelSamples) {
    // The payload is a std::string because wire bytes may contain zeros, which would end a C
    // string early.
    struct Case {
        const char* type;
        std::string payload;
        const char* text;
    } cases[] = {
        {"qv.ch.Vec3ChannelDataEvent", Payload<ch::Vec3ChannelDataEvent>([](auto& e) {
             e.set_x(1);
             e.set_y(2);
             e.set_z(3);
         }),
         "(1, 2, 3)"},
        // The identity's Y angle is atan2 of a negated zero: -0.
        {"qv.ch.QuatChannelDataEvent", Payload<ch::QuatChannelDataEvent>([](auto& e) { e.set_w(1); }),
         "[1, 0, 0, 0]=(0, -0, 0)"},
        {"qv.ch.QuatChannelDataEvent", Payload<ch::QuatChannelDataEvent>([](auto& e) {
             // 0.70710677 is the sine and cosine of 45 degrees, half the turn, so the expected
             // angle about X is 90. The text lists w first and shows six significant digits.
             e.set_x(0.70710677f);
             e.set_w(0.70710677f);
         }),
         "[0.707107, 0.707107, 0, 0]=(90, -0, 0)"},
        {"qv.ch.TransformChannelDataEvent", Payload<ch::TransformChannelDataEvent>([](auto& e) {
             // Only the position is set, so the rotation appears as "(no rot)", and of the flags
             // just the one set here is printed, followed by a space that belongs to the expected
             // text.
             SetVector(e.mutable_transform()->mutable_position(), 0, 1.5f, 0);
             e.set_absolute_position(true);
         }),
         "pos=(0, 1.5, 0),(no rot) absolute_position=1 "},
        {"qv.ch.TransformChannelDataEvent", "", "(no pos),(no rot) "},
        {"qv.ch.TransformChannelDataEvent", Payload<ch::TransformChannelDataEvent>([](auto& e) {
             SetIdentity(e.mutable_transform()->mutable_rotation());
             // Presence decides what is printed, not the value: flags set to false appear as 0,
             // while the unset absolute_position is left out.
             e.set_absolute_orientation(false);
             e.set_translate_relative(true);
             e.set_rotate_relative(false);
         }),
         "(no pos),rot=[1, 0, 0, 0]~(0, -0, 0) absolute_orientation=0 translate_relative=1 rotate_relative=0 "},
        {"qv.ch.IndexedTransformChannelDataEvent", Payload<ch::IndexedTransformChannelDataEvent>([](auto& e) {
             // The indexed event wraps a transform inside another message, hence the doubled
             // accessor.
             SetVector(e.mutable_transform()->mutable_transform()->mutable_position(), 1, 2, 3);
             SetIdentity(e.mutable_transform()->mutable_transform()->mutable_rotation());
             ProtoUtils::ConvertTo(QVCoordinateFrameUID{{4, 5}}, e.mutable_cfuid());
         }),
         "pos=(1, 2, 3),rot=[1, 0, 0, 0]~(0, -0, 0), cfuid=[4, 5]"},
        {"qv.ch.IndexedTransformChannelDataEvent", Payload<ch::IndexedTransformChannelDataEvent>([](auto& e) {
             // One identifier entry is given and the second is printed as 0. With no transform at
             // all the text starts directly with the comma, without the "(no pos)" placeholder.
             e.mutable_cfuid()->add_data(6);
         }),
         ", cfuid=[6, 0]"},
        {"qv.ch.IntegerChannelDataEvent", "", ""},
        {"qv.ch.IntegerChannelDataEvent", Payload<ch::IntegerChannelDataEvent>([](auto& e) { e.set_value(-42); }),
         "-42"},
        {"qv.ch.TimestampChannelDataEvent", "", "0"},
        {"qv.ch.TimestampChannelDataEvent", Payload<ch::TimestampChannelDataEvent>([](auto& e) {
             // The largest unsigned 64-bit value, 2^64 - 1; printed as a signed number it would
             // come out as -1.
             e.mutable_timestamp()->set_value(18446744073709551615ull);
         }),
         "18446744073709551615"},
        {"qv.ch.HeadTrackingStateDataEvent", Payload<ch::HeadTrackingStateDataEvent>([](auto& e) {
             // Enum values are expected as their numbers, not their names.
             e.set_mode(sd::QVHeadTrackingMode_Mode0);
             e.set_confidence(0.5f);
             e.set_error(sd::QVHeadTrackingError_Error2);
             e.set_map_events(7);
         }),
         "mode=0 confidence=0.5 error=2 map_events=7 "},
        {"qv.ch.GraphicsContractChannelDataEvent", Payload<ch::GraphicsContractChannelDataEvent>([](auto& e) {
             e.set_contract_id(9);
             auto* cameras = e.mutable_virtual_camera_info();
             cameras->set_num_virtual_cameras(2);
             auto* viewport = cameras->mutable_viewport();
             // The viewport is written as "(x, y x width, height)", so the lone x in the expected
             // text is a separator.
             viewport->set_x(0);
             viewport->set_y(0.5f);
             viewport->set_width(640);
             viewport->set_height(480);
             auto* left = cameras->add_virtual_cameras();
             left->set_left_half_angle(1);
             left->set_right_half_angle(2);
             left->set_top_half_angle(3);
             left->set_bottom_half_angle(4);
             // A second camera with nothing set still gets its braces. The dots in the expected
             // text are literal output, printed for both cameras whether or not angles were set.
             cameras->add_virtual_cameras();
         }),
         "contract_id=9 num_virtual_cameras=2 viewport=(0, 0.5 x 640, 480) virtual_cameras=[{left_half_angle=1 "
         "right_half_angle=2 top_half_angle=3 bottom_half_angle=4  ... }{ ... }]"},
        {"qv.ch.GraphicsContractChannelDataEvent",
         Payload<ch::GraphicsContractChannelDataEvent>([](auto& e) { e.set_contract_id(3); }), "contract_id=3 "},
        // The first hand's confidence values set the precision to 3 for the
        // rest of the text, so the second hand's confidence has 3 digits.
        {"qv.ch.HandTrackingDataEvent", Payload<ch::HandTrackingDataEvent>([](auto& e) {
             auto* left = e.mutable_data()->mutable_left_hand_state();
             left->set_keypose(sd::QVHandTrackingKeyPose_Pinch);
             // This is printed ahead of the confidence list, so it still shows all six digits.
             left->set_hand_confidence(0.876543f);
             SetVector(left->mutable_hand_center_normalized(), 0.5f, 0.25f, 0.125f);
             // Rounded to three significant digits, 0.123456 becomes 0.123.
             left->add_keypose_confidence(0.123456f);
             left->add_keypose_confidence(0.5f);
             left->add_keypoints_mask(true);
             left->add_keypoints_mask(false);
             // The second hand sets only this field. Its unset keypose and centre are omitted, but
             // its empty lists still appear as "[]"; 0.987654 is rounded to 0.988.
             e.mutable_data()->mutable_right_hand_state()->set_hand_confidence(0.987654f);
         }),
         "{ keypose=2 hand_confidence=0.876543 hand_center_normalized=(0.5, 0.25, 0.125) keypose_confidence=[0.123, "
         "0.5] keypoints_mask=[1, 0] },{ hand_confidence=0.988 keypose_confidence=[] keypoints_mask=[] }"},
        {"qv.ch.HandTrackingDataEvent", "", "{ keypose_confidence=[] keypoints_mask=[] },{ keypose_confidence=[] "
                                            "keypoints_mask=[] }"},
        {"qv.ch.HandTrackingKeypoint", Payload<ch::HandTrackingKeypoint>([](auto& e) { e.set_index(5); }),
         "(index=5, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0))"},
        {"qv.ch.HandTrackingKeypointDataEvent", Payload<ch::HandTrackingKeypointDataEvent>([](auto& e) {
             // A keypoint without a transform is still printed in full, with position (0, 0, 0)
             // and the identity rotation.
             e.add_keypoints()->set_index(1);
             auto* second = e.add_keypoints();
             second->set_index(2);
             // Setting the position creates the transform but no rotation in it, and the identity
             // is expected for the missing part.
             SetVector(second->mutable_transform()->mutable_position(), 1, 2, 3);
         }),
         "keypoints=[(index=1, position=(0, 0, 0), rotation=[1, 0, 0, 0]=(0, -0, 0)), (index=2, position=(1, 2, 3), "
         "rotation=[1, 0, 0, 0]=(0, -0, 0))]"},
        {"qv.ch.HandTrackingKeypointDataEvent", "", "keypoints=[]"},
        {"qv.ch.ImageTargetResultDataEvent", Payload<ch::ImageTargetResultDataEvent>([](auto& e) {
             e.mutable_result()->set_status(sd::QVImageTrackerTargetStatus_NotTracked);
         }),
         "status=2 "},
        {"qv.ch.ImageTargetResultDataEvent", "", ""},
        {"qv.ch.SharedBufferChannelDataUpdatedEvent", Payload<ch::SharedBufferChannelDataUpdatedEvent>([](auto& e) {
             e.set_server_memory_id("frames");
             e.set_generation(3);
             e.set_updated_offset(16);
             e.set_updated_size(32);
             e.mutable_descriptor()->set_buffersize(64);
             // Called only for its side effect: creating the empty submessage selects it, which
             // shows as case=3.
             e.mutable_descriptor()->mutable_raw_buffer_descriptor();
         }),
         "generation=3 server_memory_id=frames updated_offset=16 updated_size=32 descriptor={buffersize=64 case=3}"},
        {"qv.ch.SharedBufferChannelDataUpdatedEvent", Payload<ch::SharedBufferChannelDataUpdatedEvent>([](auto& e) {
             // An empty descriptor is present but has nothing selected, so case=0 is expected and
             // buffersize is left out.
             e.mutable_descriptor();
         }),
         "descriptor={case=0}"},
        {"qv.ch.EyeTrackingStateDataEvent", Payload<ch::EyeTrackingStateDataEvent>([](auto& e) {
             auto* state = e.mutable_state();
             state->set_fixation_confidence(0.25f);
             state->set_left_center_confidence(0.5f);
             state->set_right_center_confidence(0.75f);
             state->set_left_blink(true);
             state->set_right_blink(false);
             state->set_error(sd::QVEyeTrackingError_Failure);
             state->set_calibration_status(sd::QVEyeTrackingCalibrationStatus_Accurate);
         }),
         "fixation_confidence=0.25 left_center_confidence=0.5 right_center_confidence=0.75 left_blink=1 "
         "right_blink=0 error=1 calibration_status=2 "},
        {"qv.ch.InputControllerDataEvent", Payload<ch::InputControllerDataEvent>([](auto& e) {
             auto* state = e.mutable_state();
             state->set_controller_id(1);
             auto* controller = state->mutable_controller();
             SetVector(controller->add_touch_pos_and_force(), 0.25f, 0.5f, 1);
             // An all-zero entry still counts as a list element and must be printed.
             SetVector(controller->add_touch_pos_and_force(), 0, 0, 0);
             controller->set_trigger_normalized(0.75f);
             // The expected labels differ from the field names: bs_move appears as
             // button_state_move, touch_active as is_touch_active and controller_type as type.
             // Renaming a field therefore need not change the text.
             controller->set_bs_move(true);
             controller->set_bs_app(false);
             controller->set_bs_bumper(true);
             controller->set_bs_home_tap(false);
             controller->add_touch_active(true);
             controller->add_touch_active(false);
             controller->set_connected(true);
             // The gesture is printed inside its own braces, and the space after its last field
             // stays before the closing one.
             auto* gesture = controller->mutable_touchpad_gesture();
             SetVector(gesture->mutable_pos_and_force(), 1, 2, 3);
             gesture->set_type(sd::QVInputControllerTouchpadGestureType_4);
             gesture->set_direction(sd::QVInputControllerTouchpadGestureDirection_5);
             gesture->set_speed(6);
             gesture->set_distance(7);
             gesture->set_finger_gap(8);
             gesture->set_radius(9);
             gesture->set_angle(10);
             controller->set_touchpad_gesture_state(sd::QVInputControllerTouchpadGestureState_Start);
             controller->set_controller_type(sd::QVInputControllerType_1);
             controller->set_dof(sd::QVInputControllerDof_6Dof);
             controller->set_hardware_index(3);
         }),
         "controller_id=1 touch_pos_and_force=[(0.25, 0.5, 1), (0, 0, 0)] trigger_normalized=0.75 "
         "button_state_move=1 button_state_app=0 button_state_bumper=1 button_state_home_tap=0 is_touch_active=[1, "
         "0] is_connected=1 touchpad_gesture={pos_and_force=(1, 2, 3) type=4 direction=5 speed=6 distance=7 "
         "finger_gap=8 radius=9 angle=10 } touchpad_gesture_state=2 type=1 dof=2 hardware_index=3 "},
        {"qv.ch.InputControllerDataEvent", "", "touch_pos_and_force=[] is_touch_active=[] "},
        {"qv.ch.PcfDataEvent", Payload<ch::PcfDataEvent>([](auto& e) {
             auto* first = e.mutable_pcf()->add_frames();
             ProtoUtils::ConvertTo(QVCoordinateFrameUID{{1, 2}}, first->mutable_coordinate_frame_uid());
             SetVector(first->mutable_transform()->mutable_position(), 1, 2, 3);
             SetIdentity(first->mutable_transform()->mutable_rotation());
             // The second frame has one identifier entry and no transform, so it ends after
             // "cfuid={7-0} ". Here the two numbers are joined by a dash, unlike the bracketed
             // form of the indexed transform.
             e.mutable_pcf()->add_frames()->mutable_coordinate_frame_uid()->add_data(7);
         }),
         "cfuid={1-2} position=(1, 2, 3) rotation=[1, 0, 0, 0]=(0, -0, 0) cfuid={7-0} "},
        {"qv.ch.ControllerSystemStateDataEvent", Payload<ch::ControllerSystemStateDataEvent>([](auto& e) {
             auto* first = e.mutable_state()->add_controller_state();
             first->set_controller_id(1);
             first->set_calib_accuracy(sd::QVControllerCalibAccuracy_2);
             auto* stream = first->add_stream();
             // Printed as is_active and after the mode, although it is set first; the order of the
             // text does not follow the order of the calls.
             stream->set_enabled(true);
             stream->set_mode(sd::QVControllerMode_3);
             // A mode of 0 is printed because it was set, while the unset enabled flag is missing
             // from the text.
             first->add_stream()->set_mode(sd::QVControllerMode_0);
             // A controller without streams or accuracy gives only its id. The index before each
             // brace counts from 0 and is separate from controller_id.
             e.mutable_state()->add_controller_state()->set_controller_id(2);
         }),
         "Controller state 0: {controller_id=1 accuracy=2 Stream 0: {mode=3 is_active=1 }Stream 1: {mode=0 }}"
         "Controller state 1: {controller_id=2 }"},
    };
    for (const Case& c : cases) {
        // All rows share the same assertion lines, so the trace adds type and expected text to a
        // failure to identify the row.
        SCOPED_TRACE(std::string(c.type) + " -> " + c.text);
        // Starting from other text shows that the result replaces the string and is not appended,
        // which matters for the rows that expect an empty text.
        std::string text = "previous";
        EXPECT_TRUE(ChannelDataToString(c.type, c.payload, text));
        EXPECT_EQ(text, c.text);
    }
}

TEST(ProtoPrint, TypesWithoutTextAreRefused) {
    // Covers channel names that have no text, a message outside the channel package, an empty name
    // and a name without its package.
    for (const char* type : {"qv.ch.KeyboardDataEvent", "qv.ch.HelloDataEvent", "qv.math.QVVec3f", "", "Vec3"}) {
        std::string text = "previous";
        EXPECT_FALSE(ChannelDataToString(type, "", text)) << type;
        // A refusal must leave the caller's string untouched.
        EXPECT_EQ(text, "previous") << type;
    }
}

// A payload that breaks off gives the text of what was decoded before.
TEST(ProtoPrint, TruncatedPayloadGivesWhatWasDecoded) {
    ch::Vec3ChannelDataEvent event;
    event.set_x(1.25f);
    event.set_y(2);
    event.set_z(3);
    std::string payload = event.SerializeAsString();
    std::string text;
    // Each float takes five bytes, one for the tag and four for the value. Seven bytes hold all of
    // x, then y's tag and one byte of its value, so y and z stay 0. The call still returns true.
    EXPECT_TRUE(ChannelDataToString("qv.ch.Vec3ChannelDataEvent", payload.substr(0, 7), text));
    EXPECT_EQ(text, "(1.25, 0, 0)");
    // Every byte has its continuation bit set, so the first tag never ends and no field is
    // decoded. The result replaces the text of the previous call with zeros.
    EXPECT_TRUE(ChannelDataToString("qv.ch.Vec3ChannelDataEvent", std::string("\xff\xff\xff", 3), text));
    EXPECT_EQ(text, "(0, 0, 0)");
}

TEST(ProtoPrint, OperatorsUseTheStreamFormat) {
    math::QVRectf rect;
    rect.set_x(1.5f);
    rect.set_y(2);
    // A third has no finite decimal form, so it makes the stream's precision visible: 0.333333
    // with the default of six digits.
    rect.set_width(1.0f / 3.0f);
    rect.set_height(4);
    math::QVVec3f vector;
    SetVector(&vector, 1.0f / 3.0f, 0, -2);
    std::ostringstream os;
    os << rect << " " << vector;
    // The precision set here reaches the vector's operator and shortens the same value to 0.33,
    // which shows that the operator takes its format from the stream.
    os << std::setprecision(2) << " " << vector;
    EXPECT_EQ(os.str(), "(1.5, 2 x 0.333333, 4) (0.333333, 0, -2) (0.33, 0, -2)");

    ch::TransformChannelDataEvent empty;
    sd::QVCoordinateFrameUID cfuid;
    std::ostringstream os2;
    // Written through the operator, the empty transform has no trailing space, whereas
    // ChannelDataToString gives the same message with one. An identifier without entries prints as
    // two zeros.
    os2 << empty << "|" << cfuid;
    EXPECT_EQ(os2.str(), "(no pos),(no rot)|cfuid=[0, 0]");
}

}  // namespace
}  // namespace qv
