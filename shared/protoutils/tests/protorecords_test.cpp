// Tests of the conversions of whole device records, including messages that
// hold or claim more entries than a record can take.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <protoutils/protoutils.h>

#include "channels.pb.h"
#include "graphics.pb.h"
#include "handtracking.pb.h"
#include "identity.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "raycast.pb.h"
#include "recordinglog.h"

namespace qv {
namespace {

using test::RecordingLog;

// The result is cut to whole milliseconds, so two reads close together are often equal. That is
// why the timestamp test compares with GE and LE instead of strict order.
uint64_t SteadyMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Most values differ from one another, so that a conversion which mixes up two members shows in
// the checks. The touchActive flags are not filled in here: the conversion into the event derives
// them from the touch force.
InputControllerState SampleController() {
    InputControllerState state;
    // The order is x, y, z, w. 0.70710677 is the sine and cosine of 45 degrees, so this is a
    // quarter turn about z.
    state.orientation = {0.0f, 0.0f, 0.70710677f, 0.70710677f};
    state.position = {1.0f, 2.0f, 3.0f};
    // The third component is the force. One touch has 0.5 and the other exactly 0, which gives one
    // active and one inactive touch.
    state.touches[0] = {0.25f, -0.5f, 0.5f};
    state.touches[1] = {0.75f, 0.125f, 0.0f};
    state.trigger = 0.625f;
    state.buttons[sd::QVInputControllerButton_App] = true;
    state.buttons[sd::QVInputControllerButton_HomeTap] = true;
    state.connected = true;
    // Initialised by position, so the order of the members matters: 5 is the direction, 3.0f the
    // finger gap and the closing 5.0f the angle. Reordering the struct would silently change what
    // the checks below compare.
    state.gesture = {{0.1f, 0.2f, 0.3f}, 4, 5, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    state.gestureState = 2;
    state.controllerType = 0;
    state.dof = 1;
    state.hardwareIndex = 7;
    return state;
}

// One record is split over two events: touches, buttons and gesture go into the controller event,
// the pose into the transform event. Reading it back therefore takes two conversions into the same
// record.
TEST(ProtoRecords, InputControllerIntoEvents) {
    ch::InputControllerDataEvent event;
    ch::TransformChannelDataEvent transformEvent;
    // The conversion stamps the event itself, so the exact time is unknown. Reading the clock
    // before and after gives the range in which the stamp must lie, provided both use the same
    // clock and unit.
    uint64_t before = SteadyMs();
    // The last argument is the controller index and comes out as controller_id.
    ProtoUtils::ConvertTo(SampleController(), &event, &transformEvent, 1);
    uint64_t after = SteadyMs();

    // IsInitialized is false while a required field is unset, and the error string names the
    // missing ones. ASSERT ends the test here, as the checks below would mean little on an
    // incomplete event.
    ASSERT_TRUE(event.IsInitialized()) << event.InitializationErrorString();
    const sd::QVInputControllerState& state = event.state();
    EXPECT_EQ(state.controller_id(), 1u);
    EXPECT_GE(state.timestamp(), before);
    EXPECT_LE(state.timestamp(), after);
    const sd::QVInputControllerState_Controller& controller = state.controller();
    // The size is asserted before the entries are read by index, because an index beyond a
    // repeated field is not a recoverable test failure.
    ASSERT_EQ(controller.touch_pos_and_force_size(), 2);
    EXPECT_EQ(controller.touch_pos_and_force(0).y(), -0.5f);
    EXPECT_EQ(controller.touch_pos_and_force(1).x(), 0.75f);
    // A touch counts as active when its force is above 0, so 0.5 gives true and 0 gives false.
    ASSERT_EQ(controller.touch_active_size(), 2);
    EXPECT_TRUE(controller.touch_active(0));   // force 0.5
    EXPECT_FALSE(controller.touch_active(1));  // force exactly 0
    EXPECT_EQ(controller.trigger_normalized(), 0.625f);
    // The sample presses App and HomeTap only. Checking the two unpressed buttons as well catches
    // a button written to its neighbour's field.
    EXPECT_FALSE(controller.bs_move());
    EXPECT_TRUE(controller.bs_app());
    EXPECT_FALSE(controller.bs_bumper());
    EXPECT_TRUE(controller.bs_home_tap());
    EXPECT_TRUE(controller.connected());
    EXPECT_EQ(controller.touchpad_gesture().direction(), 5);
    EXPECT_EQ(controller.touchpad_gesture().angle(), 5.0f);
    EXPECT_EQ(controller.touchpad_gesture_state(), 2);
    EXPECT_EQ(controller.controller_type(), 0);
    EXPECT_EQ(controller.dof(), 1);
    EXPECT_EQ(controller.hardware_index(), 7u);
    // The pose must be absent from this event, not merely zero, so presence is tested instead of
    // the value.
    EXPECT_FALSE(controller.has_position());
    EXPECT_FALSE(controller.has_orientation());

    ASSERT_TRUE(transformEvent.IsInitialized());
    EXPECT_EQ(transformEvent.transform().position().z(), 3.0f);
    EXPECT_EQ(transformEvent.transform().rotation().w(), 0.70710677f);

    // And back: everything but the pose from the controller event, the pose
    // from the transform event.
    InputControllerState back;
    // After this first step the position is still 0 although the sample has 1, 2, 3. This shows
    // that the controller event does not touch the pose and that the values checked below come
    // from the transform event.
    ProtoUtils::ConvertTo(event, &back);
    EXPECT_EQ(back.position.x, 0.0f);
    ProtoUtils::ConvertTo(transformEvent, &back);
    InputControllerState expected = SampleController();
    EXPECT_EQ(back.position.y, expected.position.y);
    EXPECT_EQ(back.orientation.z, expected.orientation.z);
    EXPECT_EQ(back.touches[0].z, 0.5f);
    // The sample did not set this flag. It is true here because the forward conversion derived it
    // from the force of 0.5 and the way back copied it.
    EXPECT_TRUE(back.touchActive[0]);
    EXPECT_FALSE(back.touchActive[1]);
    EXPECT_TRUE(back.buttons[sd::QVInputControllerButton_HomeTap]);
    EXPECT_EQ(back.gesture.fingerGap, 3.0f);
    EXPECT_EQ(back.hardwareIndex, 7);
}

// EXPECT_DEATH runs its statement in a child process and matches the text against what the child
// writes to stderr. The "threadsafe" style starts the test binary anew for that child instead of
// only forking, which matters once other threads are running.
TEST(ProtoRecordsDeathTest, InputControllerNeedsBothEvents) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ch::InputControllerDataEvent event;
    // One destination is null at a time, first the transform event and then the controller event,
    // so each null check has to abort by itself.
    EXPECT_DEATH(ProtoUtils::ConvertTo(SampleController(), &event, nullptr, 0), "CHECK FAILED");
    ch::TransformChannelDataEvent transformEvent;
    EXPECT_DEATH(ProtoUtils::ConvertTo(SampleController(), nullptr, &transformEvent, 0), "CHECK FAILED");
}

// The record has arrays of fixed size and no count, so the message gets 2 controllers with 3
// streams each, even for entries left at their defaults.
TEST(ProtoRecords, ControllerSystemStateHasTwoControllersOfThreeStreams) {
    QVControllerSystemState record;
    record.calib_accuracy = 3;
    record.controller_state[1].controller_id = 9;
    record.controller_state[1].calib_accuracy = 2;
    // Controller 1 and stream 2 are the last elements of their arrays. A loop that stopped one
    // short would lose exactly these values.
    record.controller_state[1].stream[2] = {true, 3};
    sd::QVControllerSystemState message;
    ProtoUtils::ConvertTo(record, &message);
    ASSERT_TRUE(message.IsInitialized());
    ASSERT_EQ(message.controller_state_size(), 2);
    EXPECT_EQ(message.controller_state(0).stream_size(), 3);
    EXPECT_EQ(message.controller_state(1).stream_size(), 3);

    QVControllerSystemState back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.calib_accuracy, 3);
    EXPECT_EQ(back.controller_state[1].controller_id, 9);
    EXPECT_EQ(back.controller_state[1].calib_accuracy, 2);
    EXPECT_TRUE(back.controller_state[1].stream[2].is_active);
    EXPECT_EQ(back.controller_state[1].stream[2].mode, 3);
}

// The lists of a converted hand have 24, 10 and 10 entries whatever the message held before, so
// readers may rely on those lengths.
TEST(ProtoRecords, HandStateListsHaveFixedLengths) {
    QVHandTrackingData record;
    record.left_hand_state.keypose = sd::QVHandTrackingKeyPose_Pinch;
    // Index 23 and index 9 are the last entries of their lists, which makes a copy that ends too
    // early visible.
    record.left_hand_state.keypoints_mask[23] = true;
    record.left_hand_state.keypose_confidence[9] = 0.75f;
    record.right_hand_state.keypose = sd::QVHandTrackingKeyPose_NoHand;
    record.right_hand_state.hand_center_normalized = {0.5f, 0.25f, 1.0f};

    // Whatever the message held before.
    sd::QVHandTrackingData message;
    // Thirty entries are more than either list should end up with. A conversion that appended
    // without clearing would leave 30 + 24 = 54 mask entries and 30 + 10 = 40 confidences.
    for (int i = 0; i < 30; ++i) {
        message.mutable_left_hand_state()->add_keypoints_mask(false);
        message.mutable_left_hand_state()->add_keypose_confidence(9.0f);
    }
    // This flag must still be true after the conversion. The lists are replaced, but what else the
    // message held is not wiped wholesale.
    message.mutable_left_hand_state()->set_not_tracked(true);
    ProtoUtils::ConvertTo(record, &message);
    ASSERT_TRUE(message.IsInitialized());
    // Both hands go through the same checks: the left one starts with overlong lists, the right
    // one with none.
    for (const sd::QVHandTrackingHandState* hand : {&message.left_hand_state(), &message.right_hand_state()}) {
        EXPECT_EQ(hand->keypoints_mask_size(), 24);
        EXPECT_EQ(hand->keypose_confidence_size(), 10);
        EXPECT_EQ(hand->keypose_confidence_filtered_size(), 10);
    }
    EXPECT_TRUE(message.left_hand_state().keypoints_mask(23));
    EXPECT_EQ(message.left_hand_state().keypose_confidence(9), 0.75f);
    EXPECT_TRUE(message.left_hand_state().not_tracked());
    EXPECT_EQ(message.right_hand_state().hand_center_normalized().y(), 0.25f);

    QVHandTrackingData back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.left_hand_state.keypose, sd::QVHandTrackingKeyPose_Pinch);
    EXPECT_TRUE(back.left_hand_state.keypoints_mask[23]);
    EXPECT_EQ(back.right_hand_state.hand_center_normalized.z, 1.0f);
}

// A long list is cut to the record's length and a short one is padded with 0, so every element of
// the array is written in both cases.
TEST(ProtoRecords, HandStateFromShortAndLongLists) {
    sd::QVHandTrackingHandState message;
    for (int i = 0; i < 30; ++i) {
        message.add_keypoints_mask(true);
    }
    // Five values for ten places. The last is 0.1f * 5, which rounds to exactly 0.5f, so the check
    // below can compare for equality.
    for (int i = 1; i <= 5; ++i) {
        message.add_keypose_confidence(0.1f * static_cast<float>(i));
    }
    QVHandTrackingHandState record;
    // The 7.0 is a marker. Without it, zeros at the end of the array could simply be what the
    // record held before.
    std::fill(std::begin(record.keypose_confidence), std::end(record.keypose_confidence), 7.0f);
    ProtoUtils::ConvertTo(message, &record);
    EXPECT_EQ(record.keypose, sd::QVHandTrackingKeyPose_NoHand);  // the message's default
    EXPECT_EQ(record.hand_confidence, 1.0f);
    for (bool flag : record.keypoints_mask) {
        EXPECT_TRUE(flag);
    }
    EXPECT_EQ(record.keypose_confidence[4], 0.5f);
    // Places 5 to 9 have no value in the message and must read 0, not the 7.0 filled in above.
    for (int i = 5; i < 10; ++i) {
        EXPECT_EQ(record.keypose_confidence[i], 0.0f) << i;
    }
}

// The kind of a KeyboardInputEvent decides whether the message carries key data or a character. On
// the way back, whichever of the two the message holds decides the kind.
TEST(ProtoRecords, KeyboardEvents) {
    ch::KeyboardDataEvent message;
    // The initialiser order is keyCode, character, pressed, modifiers, kind. The character 0 plays
    // no part for a key event.
    ProtoUtils::ConvertTo(KeyboardInputEvent{65, 0, true, 0x100000, kKeyboardInputKeyUpDown}, &message);
    ASSERT_TRUE(message.has_key_up_down());
    EXPECT_EQ(message.key_up_down().key_code(), 65);
    EXPECT_TRUE(message.key_up_down().pressed());
    EXPECT_EQ(message.key_up_down().modifiers(), 0x100000u);

    KeyboardInputEvent back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.kind, kKeyboardInputKeyUpDown);
    EXPECT_EQ(back.keyCode, 65);
    EXPECT_TRUE(back.pressed);

    // A character replaces the key data.
    ProtoUtils::ConvertTo(KeyboardInputEvent{0, 'x', false, 0, kKeyboardInputCharacter}, &message);
    EXPECT_FALSE(message.has_key_up_down());
    EXPECT_EQ(message.character(), static_cast<uint32_t>('x'));
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.kind, kKeyboardInputCharacter);
    EXPECT_EQ(back.character, static_cast<uint32_t>('x'));

    // Whole entry lists are compared, so a second message or another log level fails as well.
    const std::vector<RecordingLog::Entry> kWrongType = {{kLogError, "Encountered wrong event type"}};
    {
        RecordingLog log;
        // Kind 3 is neither of the two known kinds. The error is logged and the message is left
        // alone: it still holds the 'x' of the step before, not the 'y' of this record.
        ProtoUtils::ConvertTo(KeyboardInputEvent{1, 'y', true, 1, 3}, &message);
        EXPECT_EQ(message.character(), static_cast<uint32_t>('x'));
        EXPECT_EQ(log.Entries(), kWrongType);
    }
    {
        RecordingLog log;
        // The other direction of the same rule. An event with neither key data nor character
        // leaves the record as it was, including the kind 2 that no conversion would produce.
        KeyboardInputEvent unchanged{5, 6, true, 7, 2};
        ProtoUtils::ConvertTo(ch::KeyboardDataEvent(), &unchanged);
        EXPECT_EQ(unchanged.keyCode, 5);
        EXPECT_EQ(unchanged.kind, 2);
        EXPECT_EQ(log.Entries(), kWrongType);
    }
}

// Each block sends a record through its message and back, then checks selected members. The values
// within a vector mostly differ, so that swapped components do not go unnoticed.
TEST(ProtoRecords, QueriesResultsAndSettingsRoundTrip) {
    // The rotation is given as x, y, z, w, so {0, 0, 1, 0} is a half turn about z, and the check
    // below looks for the 1 in z.
    QVPlanesQuery planes{3, {1, 2, 3}, {0, 0, 1, 0}, {4, 5, 6}, 20, 0.5f, 0.25f};
    sd::QVPlanesQueryBegin planesMessage;
    ProtoUtils::ConvertTo(planes, &planesMessage);
    ASSERT_TRUE(planesMessage.IsInitialized());
    EXPECT_EQ(planesMessage.query().max_results(), 20u);
    QVPlanesQuery planesBack;
    ProtoUtils::ConvertTo(planesMessage, &planesBack);
    EXPECT_EQ(planesBack.flags, 3u);
    EXPECT_EQ(planesBack.bounds_rotation.z, 1.0f);
    EXPECT_EQ(planesBack.bounds_extents.y, 5.0f);
    EXPECT_EQ(planesBack.min_plane_area, 0.25f);

    QVRaycastQuery ray{{1, 1, 1}, {0, 0, -1}, {0, 1, 0}, 4, 3, 60.0f, true};
    sd::QVRaycastQuery rayMessage;
    ProtoUtils::ConvertTo(ray, &rayMessage);
    ASSERT_TRUE(rayMessage.IsInitialized());
    QVRaycastQuery rayBack;
    ProtoUtils::ConvertTo(rayMessage, &rayBack);
    EXPECT_EQ(rayBack.direction.z, -1.0f);
    EXPECT_EQ(rayBack.rows, 3u);
    EXPECT_TRUE(rayBack.reserved_flag);

    // The state is a plain integer in the record and an enum in the message. The -1 must arrive as
    // the Failed enumerator and return as -1, so negative values have to survive both casts.
    QVRaycastResult hit{{1, 2, 3}, {0, 1, 0}, 0.5f, -1};
    sd::QVRaycastResult hitMessage;
    ProtoUtils::ConvertTo(hit, &hitMessage);
    ASSERT_TRUE(hitMessage.IsInitialized());
    EXPECT_EQ(hitMessage.state(), sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Failed);
    QVRaycastResult hitBack;
    ProtoUtils::ConvertTo(hitMessage, &hitBack);
    EXPECT_EQ(hitBack.state, -1);
    EXPECT_EQ(hitBack.normal.y, 1.0f);

    QVMeshingExtents extents{{1, 2, 3}, {0, 1, 0, 0}, {2, 2, 2}};
    sd::QVMeshingExtents extentsMessage;
    ProtoUtils::ConvertTo(extents, &extentsMessage);
    QVMeshingExtents extentsBack;
    ProtoUtils::ConvertTo(extentsMessage, &extentsBack);
    EXPECT_EQ(extentsBack.rotation.y, 1.0f);
    EXPECT_EQ(extentsBack.extents.x, 2.0f);

    sd::QVImageTrackerSettings trackerMessage;
    ProtoUtils::ConvertTo(QVImageTrackerSettings{4, true}, &trackerMessage);
    QVImageTrackerSettings trackerBack;
    ProtoUtils::ConvertTo(trackerMessage, &trackerBack);
    EXPECT_EQ(trackerBack.option_1, 4u);
    EXPECT_TRUE(trackerBack.option_2);

    sd::QVImageTrackerTargetResult result;
    // Starts at -1 so that the value checked below can only have been written by the conversion,
    // which reads the enum's default from a message without a status.
    int32_t status = -1;
    ProtoUtils::ConvertTo(result, &status);
    EXPECT_EQ(status, sd::QVImageTrackerTargetStatus_Default);
    // The braces turn the enumerator into an int32_t, which selects the conversion from a plain
    // status number.
    ProtoUtils::ConvertTo(int32_t{sd::QVImageTrackerTargetStatus_NotTracked}, &result);
    EXPECT_EQ(result.status(), sd::QVImageTrackerTargetStatus_NotTracked);

    sd::QVIdentityAttribute attribute;
    // The numeric key 7 becomes the enumerator Key7, and the value string is copied into the
    // message.
    ProtoUtils::ConvertTo(QVIdentityAttribute{7, "given_name", "Ada", true, false}, &attribute);
    ASSERT_TRUE(attribute.IsInitialized());
    EXPECT_EQ(attribute.key(), sd::QVIdentityAttributeKey_Key7);
    EXPECT_EQ(attribute.value(), "Ada");

    sd::QVHandTrackingConfiguration configuration;
    configuration.set_tracking_enabled(true);
    configuration.set_pose_filter_level(sd::QVPoseFilterLevel_Level2);
    // The flags alternate and start with true, so even places are true and odd ones false.
    // Checking both 8 and 7 would reveal a shift by one.
    for (int i = 0; i < 20; ++i) {
        configuration.add_keypose_flags(i % 2 == 0);
    }
    QVHandTrackingConfiguration configurationRecord;
    ProtoUtils::ConvertTo(configuration, &configurationRecord);
    EXPECT_TRUE(configurationRecord.keypose_flags[8]);
    EXPECT_FALSE(configurationRecord.keypose_flags[7]);
    EXPECT_TRUE(configurationRecord.tracking_enabled);
    EXPECT_EQ(configurationRecord.pose_filter_level, 2);
}

TEST(ProtoRecords, FrameParamsTravelInTheirNumberedFields) {
    // The members do not stand in numeric order: the first is param7, followed by param1, and the
    // last is param4. The checks pair each value with its number, since matching the fields by
    // position would mix them up.
    QVFrameParams record{1, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, true, false, 9};
    sd::FrameParams message;
    ProtoUtils::ConvertTo(record, &message);
    EXPECT_EQ(message.param7(), 1);
    EXPECT_EQ(message.param1(), 2.0f);
    EXPECT_EQ(message.param3(), 4.0f);
    EXPECT_EQ(message.param8(), 5.0f);
    EXPECT_EQ(message.param5(), 6.0f);
    EXPECT_TRUE(message.param9());
    EXPECT_FALSE(message.param6());
    // An unset bool also reads false, so the line above cannot tell it from one that was written.
    // The presence check shows that false was really sent.
    EXPECT_TRUE(message.has_param6());
    EXPECT_EQ(message.param4(), 9);
    QVFrameParams back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.param7, 1);
    EXPECT_EQ(back.param8, 5.0f);
    EXPECT_TRUE(back.param9);
    EXPECT_EQ(back.param4, 9);
}

// Builds extents whose content tells where they came from. Matrix element i is name * 100 + i, so
// element 15 of Extents(3) is 315, and the x position equals the name. The rotation keeps its
// default.
QVClipExtentsInfo Extents(uint32_t name) {
    QVClipExtentsInfo info;
    info.camera_name = name;
    for (int i = 0; i < 16; ++i) {
        info.projection.matrix_colmajor[i] = static_cast<float>(name * 100 + static_cast<uint32_t>(i));
    }
    info.transform.position = {static_cast<float>(name), 0, 0};
    return info;
}

TEST(ProtoRecords, ClipExtentsRoundTrip) {
    QVClipExtentsInfoArray record;
    // Counts only the virtual cameras. The full extents travel in a field of their own and are not
    // part of this number.
    record.num_virtual_cameras = 2;
    record.full_extents = Extents(1);
    record.virtual_camera_extents[0] = Extents(2);
    record.virtual_camera_extents[1] = Extents(3);
    sd::ClipExtentsInfoArray message;
    ProtoUtils::ConvertTo(record, &message);
    ASSERT_TRUE(message.IsInitialized());
    EXPECT_EQ(message.num_camera_extents(), 2u);
    ASSERT_EQ(message.camera_extents_size(), 2);
    EXPECT_EQ(message.camera_extents(1).projection().elements_size(), 16);
    // Entry 1 of the list is Extents(3), and 3 * 100 + 15 = 315.
    EXPECT_EQ(message.camera_extents(1).projection().elements(15), 315.0f);

    QVClipExtentsInfoArray back;
    ProtoUtils::ConvertTo(message, &back);
    EXPECT_EQ(back.num_virtual_cameras, 2u);
    EXPECT_EQ(back.full_extents.camera_name, 1u);
    EXPECT_EQ(back.full_extents.projection.matrix_colmajor[3], 103.0f);
    EXPECT_EQ(back.virtual_camera_extents[1].camera_name, 3u);
    EXPECT_EQ(back.virtual_camera_extents[1].transform.position.x, 3.0f);
    EXPECT_EQ(back.virtual_camera_extents[1].transform.rotation.w, 1.0f);
}

// The target settings record owns its name: it outlives the message.
TEST(ProtoRecords, ImageTargetNameOutlivesTheMessage) {
    // Declared outside the block so that it is still alive when the message is destroyed at the
    // block's end.
    QVImageTrackerTargetSettings record;
    {
        auto message = std::make_unique<sd::QVImageTrackerTargetSettings>();
        // Sixty-four characters are too long for the internal buffer of the usual std::string
        // implementations, so the text lies on the heap. A record that only kept a pointer would
        // then refer to freed memory.
        message->set_name(std::string(64, 'p'));
        message->set_longer_dimension(0.3f);
        message->set_option_4(true);
        ProtoUtils::ConvertTo(*message, &record);
    }
    EXPECT_EQ(record.name, std::string(64, 'p'));
    EXPECT_EQ(record.longer_dimension, 0.3f);
    EXPECT_TRUE(record.option_4);
}

// Messages from peers that hold or claim more entries than the record takes:
// every copy stays within the record (checked by the sanitizer build too).
TEST(ProtoRecords, OverlongMessagesStayInBounds) {
    {
        SCOPED_TRACE("input controller with five touches and flags");
        ch::InputControllerDataEvent event;
        auto* controller = event.mutable_state()->mutable_controller();
        // Touch i has i in all three components, so the record's touches[1] must have x = 1.
        // Entries 2 to 4 have no place in the record and are dropped.
        for (int i = 0; i < 5; ++i) {
            ProtoUtils::ConvertTo(glm::vec3(static_cast<float>(i)), controller->add_touch_pos_and_force());
            controller->add_touch_active(true);
        }
        // The guard bytes lie directly behind the record and start at 0 through the empty braces.
        // A copy that ran past the end of the record would change them.
        struct {
            InputControllerState state;
            uint8_t guard[8];
        } guarded{};
        ProtoUtils::ConvertTo(event, &guarded.state);
        EXPECT_EQ(guarded.state.touches[1].x, 1.0f);
        EXPECT_TRUE(guarded.state.touchActive[1]);
        EXPECT_EQ(guarded.guard[0], 0);
    }
    {
        SCOPED_TRACE("input controller with one touch");
        ch::InputControllerDataEvent event;
        ProtoUtils::ConvertTo(glm::vec3(0.5f), event.mutable_state()->mutable_controller()->add_touch_pos_and_force());
        InputControllerState state;
        // Touches the message does not hold keep their old value, here 9. This differs from the
        // hand lists, where missing entries are set to 0.
        state.touches[1] = {9, 9, 9};
        ProtoUtils::ConvertTo(event, &state);
        EXPECT_EQ(state.touches[0].z, 0.5f);
        EXPECT_EQ(state.touches[1].z, 9.0f);
    }
    {
        SCOPED_TRACE("system state with four controllers of six streams");
        sd::QVControllerSystemState message;
        // The controllers have ids 10 to 13 and the record takes two, so its last one must have id
        // 11. The six streams of each are likewise cut to three.
        for (int i = 0; i < 4; ++i) {
            sd::QVControllerState* state = message.add_controller_state();
            state->set_controller_id(static_cast<uint32_t>(10 + i));
            for (int j = 0; j < 6; ++j) {
                state->add_stream()->set_enabled(true);
            }
        }
        QVControllerSystemState record;
        ProtoUtils::ConvertTo(message, &record);
        EXPECT_EQ(record.controller_state[1].controller_id, 11);
        EXPECT_TRUE(record.controller_state[1].stream[2].is_active);
    }
    // claimed is the count written into the message and held the number of entries really added.
    // The record must take the smallest of claimed, held and its own capacity of 2, with one log
    // entry when claimed is larger than that. The claim of 0xFFFFFFFF would turn into -1 if
    // compared as a signed int.
    struct Case {
        const char* name;
        uint32_t claimed;
        int held;
        uint32_t copied;
        bool warns;
    } cases[] = {
        {"claims as many as it holds", 2, 2, 2, false},
        {"claims fewer than it holds", 1, 2, 1, false},
        {"claims more than it holds", 10, 1, 1, true},
        {"claims and holds more than the record takes", 5, 5, 2, true},
        {"claims cameras it does not hold", 0xFFFFFFFFu, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sd::ClipExtentsInfoArray message;
        ProtoUtils::ConvertTo(Extents(1), message.mutable_extents());
        message.set_num_camera_extents(c.claimed);
        for (int i = 0; i < c.held; ++i) {
            ProtoUtils::ConvertTo(Extents(static_cast<uint32_t>(10 + i)), message.add_camera_extents());
        }
        RecordingLog log;
        QVClipExtentsInfoArray record;
        ProtoUtils::ConvertTo(message, &record);
        EXPECT_EQ(record.num_virtual_cameras, c.copied);
        // With nothing copied, c.copied - 1 would wrap around in unsigned arithmetic and index far
        // beyond the array. Otherwise the last copied camera is checked: two copied cameras are
        // named 10 and 11.
        if (c.copied > 0) {
            EXPECT_EQ(record.virtual_camera_extents[c.copied - 1].camera_name, 10 + c.copied - 1);
        }
        // One entry per message is expected, not one for each camera dropped.
        EXPECT_EQ(log.Entries().size(), c.warns ? 1u : 0u);
    }
    {
        SCOPED_TRACE("record claiming more cameras than it holds");
        QVClipExtentsInfoArray record;
        // The count is limited on the way out too. Both the number in the message and the length
        // of its list must be the capacity, so a receiver finds them in agreement.
        record.num_virtual_cameras = 50;
        sd::ClipExtentsInfoArray message;
        ProtoUtils::ConvertTo(record, &message);
        EXPECT_EQ(message.num_camera_extents(), QVGraphics_MaxVirtualCameras);
        EXPECT_EQ(message.camera_extents_size(), static_cast<int>(QVGraphics_MaxVirtualCameras));
    }
    {
        SCOPED_TRACE("projection of three values");
        sd::ClipExtentsInfo message;
        message.set_value1(4);
        for (int i = 0; i < 3; ++i) {
            message.mutable_projection()->add_elements(1.0f);
        }
        // Filled beforehand so that a refused matrix can be recognised: element 0 stays 2 * 100 +
        // 0 = 200. The camera name is still taken from the message, so a bad projection does not
        // stop the rest of the conversion.
        QVClipExtentsInfo record = Extents(2);
        RecordingLog log;
        ProtoUtils::ConvertTo(message, &record);
        EXPECT_EQ(record.camera_name, 4u);
        EXPECT_EQ(record.projection.matrix_colmajor[0], 200.0f);
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // commas inside the braces.
        EXPECT_EQ(log.Entries(), (std::vector<RecordingLog::Entry>{
                                     {kLogError, "ConvertTo failed, matrix holds 3 values instead of 16"}}));
    }
}

}  // namespace
}  // namespace qv
