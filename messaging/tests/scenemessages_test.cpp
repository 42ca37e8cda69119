// Wire tests of the scene-control messages and of the perception and body
// device API messages.
#include <gtest/gtest.h>

#include <string>

#include "dorvale.pb.h"
#include "dorvaleperipheral.pb.h"
#include "eyetracking.pb.h"
#include "eyetrackingcommands.pb.h"
#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "headposecommands.pb.h"
#include "imagetracking.pb.h"
#include "input.pb.h"
#include "inputcommands.pb.h"
#include "raycast.pb.h"

#include "wiretestsupport.h"

namespace qv {
namespace {

using namespace wiretest;

// The text is 36 characters long, 32 zeros and four hyphens. The encode table below depends on
// that length: two header bytes plus 36 give the 38 bytes its first row names.
constexpr const char* kNilUuid = "00000000-0000-0000-0000-000000000000";

// Each row gives a message type by name, its bytes in hex, whether every required field is then
// present, and a flag. The flag is false in the rows whose bytes would change when written again.
// LoadSession with packed filters "12 02 01 02" comes back as one tag per value, and a bool sent
// as 2 comes back as 1.
TEST(SceneMessages, GoldenBytesDecode)
{
    // A value outside a proto2 enum goes to the unknown fields, so a required enum counts as
    // missing: CreatePrimitive is Incomplete with type 7 but Complete with type 6. Unknown fields
    // are written after the known ones. That keeps "08 07" byte for byte, but in SetButtonPressed
    // "08 00 10 05 18 01" the refused 5 moves behind field 3, so that row has false. A wrong wire
    // type acts the same way: SetLightingEnabled with "0d 01000000" leaves the bool unset.
    const DecodeCase cases[] = {
        // Scene control.
        {"qv.sd.LoadModel", "", Wire::Incomplete, true},
        {"qv.sd.LoadSession", "0a 01 70 12 02 01 02", Wire::Complete, false},
        {"qv.sd.LoadSession", "0a 01 70 10 08", Wire::Complete, true},
        {"qv.sd.IsLoading.Reply", "08 00", Wire::Incomplete, true},
        {"qv.sd.IsLoading.Reply", "08 00 12 00", Wire::Complete, true},
        {"qv.sd.ClearScene", "", Wire::Complete, true},
        {"qv.sd.SaveSession.Reply", "", Wire::Complete, true},
        {"qv.sd.SetLightingEnabled", "08 00", Wire::Complete, true},
        {"qv.sd.SetLightingEnabled", "08 02", Wire::Complete, false},
        {"qv.sd.SetLightingEnabled", "0d 01000000", Wire::Incomplete, true},
        {"qv.sd.GetSceneBoundingVolumeEnabled", "", Wire::Complete, true},
        {"qv.sd.GetSceneBoundingVolumeEnabled", "10 01", Wire::Complete, true},
        {"qv.sd.SetSceneBoundingVolumeEnabled", "", Wire::Incomplete, true},
        {"qv.sd.GetSceneBoundingVolumeEnabled.Reply", "", Wire::Incomplete, true},
        {"qv.sd.GetGizmoFilterProperties.Reply", "", Wire::Complete, true},
        {"qv.sd.CreatePrimitive", "08 07", Wire::Incomplete, true},
        {"qv.sd.CreatePrimitive", "08 06 12 00", Wire::Complete, true},
        {"qv.sd.NodeData", "08 14", Wire::Incomplete, true},
        {"qv.sd.GetNodesOfType", "08 01 10 01 10 03 10 02", Wire::Complete, false},
        {"qv.sd.GetNodesOfType", "10 01", Wire::Incomplete, true},
        {"qv.sd.GetNodes", "", Wire::Complete, true},
        {"qv.sd.GetNodePosition", "", Wire::Incomplete, true},
        {"qv.sd.SetNodePosition", "0a 02 0a 00 12 0f 0d 00000000 15 00000000 1d 00000000", Wire::Incomplete, true},
        {"qv.sd.SetNodePosition", "0a 02 0a 00 1a 0f 0d 00000000 15 00000000 1d 00000000", Wire::Complete, true},
        {"qv.sd.SetNodeName", "0a 02 0a 00 12 00", Wire::Complete, true},
        {"qv.sd.SetNodeName", "0a 02 0a 00", Wire::Incomplete, true},
        {"qv.sd.DeleteNodes", "", Wire::Complete, true},
        {"qv.sd.DeleteNodes.Reply", "", Wire::Complete, true},
        {"qv.sd.DeleteNodes.Error", "", Wire::Complete, true},
        {"qv.sd.DeleteNodes", "0a 00", Wire::Incomplete, true},
        {"qv.sd.SelectNodes", "", Wire::Incomplete, true},
        {"qv.sd.SelectNodes", "18 01", Wire::Complete, true},
        {"qv.sd.ParentNodes", "", Wire::Complete, true},
        {"qv.sd.ParentNodes", "12 00", Wire::Incomplete, true},
        {"qv.sd.ParentNodes.Error", "12 02 0a 00", Wire::Incomplete, true},
        {"qv.sd.SetAnchorMode", "08 02", Wire::Incomplete, true},
        {"qv.sd.GetManipulationMode.Reply", "08 03", Wire::Complete, true},
        {"qv.sd.ResizeDeviceViewCamera", "08 00 10 00", Wire::Complete, true},
        {"qv.sd.ResizeDeviceViewCamera", "08 00 10 00 1a 02 08 00", Wire::Incomplete, true},
        {"qv.sd.SetSceneViewCameraMode", "08 02", Wire::Incomplete, true},
        {"qv.sd.SetSceneViewCameraMode", "08 01", Wire::Complete, true},
        {"qv.sd.GetAllImageTargets.Reply", "0a 02 01 02", Wire::Complete, false},
        {"qv.sd.RemoveImageTarget", "", Wire::Incomplete, true},
        {"qv.sd.AddImageTarget.Error", "0a 00", Wire::Complete, true},
        // Image tracking, raycast, PCF, meshing, planes.
        {"qv.sd.QVImageTrackerTargetResult", "", Wire::Incomplete, true},
        {"qv.sd.QVImageTrackerTargetResult", "08 03", Wire::Incomplete, true},
        {"qv.sd.QVImageTrackerAddTargetFromArray",
         "0a 02 08 08 12 0b 0a 00 15 0000803f 18 00 20 00 18 02 20 01 28 02", Wire::Complete, true},
        {"qv.sd.QVRaycastResult", "20 ff ff ff ff ff ff ff ff ff 01", Wire::Incomplete, true},
        {"qv.sd.QVPersistentCoordinateFrameRequestAll", "", Wire::Complete, true},
        {"qv.sd.PcfData", "0a 00 12 27 0a 14 0d 00000000 15 00000000 1d 00000000 25 0000803f 12 0f 0d 00000000 15 "
                          "00000000 1d 00000000 1a 00",
         Wire::Incomplete, true},
        {"qv.sd.QVMeshingRequestMesh", "0a 02 08 01 12 02 0a 00", Wire::Incomplete, true},
        {"qv.sd.QVMeshingRequestMesh", "0a 02 08 01 12 04 0a 00 10 05", Wire::Complete, true},
        {"qv.sd.QVPlanesQueryBegin.Reply", "08 00 12 02 08 01", Wire::Complete, true},
        // Body and controller devices.
        {"qv.sd.HeadposeSetError", "08 07", Wire::Incomplete, true},
        {"qv.sd.HeadposeSetMode", "08 02", Wire::Incomplete, true},
        {"qv.sd.HeadposeSetOrientation", "12 0f 0d 00000000 15 00000000 1d 00000000", Wire::Incomplete, true},
        {"qv.sd.ResetHeadpose", "", Wire::Complete, true},
        {"qv.sd.ResetHeadpose.Reply", "", Wire::Complete, true},
        {"qv.sd.QVInputControllerTouchpadGesture",
         "0a 0f 0d 00000000 15 00000000 1d 00000000 10 0c 18 00 25 00000000 2d 00000000 35 00000000 3d "
         "00000000 45 00000000",
         Wire::Incomplete, false},
        {"qv.sd.QVInputControllerState", "08 00 12 00", Wire::Incomplete, true},
        {"qv.sd.input.SetButtonPressed", "08 00 10 05 18 01", Wire::Incomplete, false},
        {"qv.sd.input.SetButtonPressed", "08 00 10 04 18 01", Wire::Complete, true},
        {"qv.sd.input.SetTouchPosAndForce", "08 00 10 00 1a 0a 0d 00000000 15 00000000", Wire::Incomplete, true},
        {"qv.sd.input.ResetInputController.Reply", "", Wire::Complete, true},
        {"qv.sd.input.ResetInputController", "08 01", Wire::Complete, true},
        {"qv.sd.QVHandTrackingDestroy.Reply", "", Wire::Incomplete, true},
        {"qv.sd.SetHandTrackingState", "08 02", Wire::Incomplete, true},
        {"qv.sd.QVEyeTrackingCreate.Reply", "08 00", Wire::Incomplete, true},
        {"qv.sd.QVEyeTrackingState", "0d 0000803f 15 0000803f 1d 0000803f 20 00 28 00 30 02 38 00", Wire::Incomplete,
         false},
        {"qv.sd.GetFixationConfidence", "", Wire::Complete, true},
        {"qv.sd.SetFixationConfidence", "", Wire::Incomplete, true},
        {"qv.sd.SetFixationConfidence.Reply", "", Wire::Incomplete, true},
        {"qv.sd.SetEyeFixationOrientation",
         "0a 14 0d 00000000 15 00000000 1d 00000000 25 0000803f", Wire::Incomplete, true},
        {"qv.sd.SetError", "08 02", Wire::Incomplete, true},
        {"qv.sd.SetCalibrationStatus", "08 02", Wire::Complete, true},
        {"qv.sd.SetFixationConfidence", "08 00", Wire::Incomplete, true},
    };
    for (const DecodeCase& c : cases) {
        // The row is passed whole, so a new case needs just a table entry. Work out its last value
        // from the order in which the fields would be written again, not from whether the parse
        // succeeds.
        ExpectDecode(c);
    }
}

// This is the opposite direction to the decode table: messages are filled through their setters
// and compared with exact bytes. It pins field numbers, wire types and the choice between packed
// and unpacked lists, which a round trip through the same classes would not reveal.
TEST(SceneMessages, BuiltMessagesEncodeAsGolden)
{
    // 0a is field 1 with a length, and 24 is 36 in hex. Each 30 is the character 0 and each 2d a
    // hyphen, in groups of 8, 4, 4, 4 and 12. The first row takes a pointer into this string, so
    // it is built before the table and must stay unchanged while the table is in use.
    const std::string canonical = "0a 24" + std::string(" 30 30 30 30 30 30 30 30 2d 30 30 30 30 2d 30 30 30 30 2d") +
                                  " 30 30 30 30 2d 30 30 30 30 30 30 30 30 30 30 30 30";
    // Each row holds a label, a message filled by the lambda given to Build, and the expected hex.
    // Fields appear in the hex in order of field number, whatever order the lambda sets them in.
    const EncodeCase cases[] = {
        {"a canonical node id is 38 bytes", Build<sd::NodeID>([](auto& m) { m.set_uuid(kNilUuid); }),
         canonical.c_str()},
        {"texturing on", Build<sd::SetTexturingEnabled>([](auto& m) { m.set_enabled(true); }), "08 01"},
        {"filters one entry per value", Build<sd::SaveSession>([](auto& m) {
             m.set_path("p");
             // Cameras is written as 2 and PCFs as 6, each behind its own tag 10, which is field 2
             // as a varint. A packed list would have been written as "12 02 02 06".
             m.add_filters(sd::SessionFilter_Cameras);
             m.add_filters(sd::SessionFilter_PCFs);
         }),
         "0a 01 70 10 02 10 06"},
        {"empty load errors are written", Build<sd::IsLoading_Reply>([](auto& m) {
             m.set_is_loading(false);
             // Setting an empty string still marks the field as present, so "12 00" is written.
             // Leaving the call out would end the message after "08 00".
             m.set_load_errors("");
         }),
         "08 00 12 00"},
        {"position follows the id as field 3", Build<sd::SetNodePosition>([](auto& m) {
             // The empty id gives the inner bytes "0a 00", and the enclosing field wraps them as
             // "0a 02 0a 00". The shorter id keeps the expected hex readable while the field stays
             // present.
             m.mutable_node_id()->set_uuid("");
             // Zero coordinates are written because they were set explicitly. Three floats of one
             // tag byte and four value bytes make 15, hence the length 0f after tag 1a.
             m.mutable_position()->set_x(0);
             m.mutable_position()->set_y(0);
             m.mutable_position()->set_z(0);
         }),
         "0a 02 0a 00 1a 0f 0d 00000000 15 00000000 1d 00000000"},
        {"parent nodes tags", Build<sd::ParentNodes>([](auto& m) {
             m.add_node_ids()->set_uuid("");
             m.mutable_parent_id()->set_uuid("");
             // The three fields have the numbers 1, 2 and 3, seen as tags 0a, 12 and 18. Swapping
             // the two id fields would give a message that still parses, so the tags are what this
             // row protects.
             m.set_keep_world_transform(true);
         }),
         "0a 02 0a 00 12 02 0a 00 18 01"},
        {"image target handles unpacked", Build<sd::GetAllImageTargets_Reply>([](auto& m) {
             m.add_handles(1);
             // Two handles give two tags, "08 01 08 02". The decode table feeds the same reply the
             // packed form "0a 02 01 02", so both forms can be read but the unpacked one is
             // written.
             m.add_handles(2);
         }),
         "08 01 08 02"},
        {"fixation confidence 0.5", Build<sd::SetFixationConfidence>([](auto& m) { m.set_confidence(0.5f); }),
         "0d 0000003f"},
        {"left blink", Build<sd::SetLeftBlink>([](auto& m) { m.set_blink(true); }), "08 01"},
        {"left blink refused", Build<sd::SetLeftBlink_Reply>([](auto& m) { m.set_success(false); }), "08 00"},
        {"left eye centre position", Build<sd::GetEyeLeftCenterPosition_Reply>([](auto& m) {
             m.mutable_position()->set_x(1.0f);
             m.mutable_position()->set_y(2.0f);
             // Floats are stored with the low byte first: -0.5 is bf000000 as a number and
             // "000000bf" on the wire, and 2.0 is 40000000 and so "00000040".
             m.mutable_position()->set_z(-0.5f);
         }),
         "0a 0f 0d 0000803f 15 00000040 1d 000000bf"},
        {"identity fixation orientation is field 2", Build<sd::SetEyeFixationOrientation>([](auto& m) {
             auto* q = m.mutable_orientation();
             q->set_x(0);
             q->set_y(0);
             q->set_z(0);
             // The fourth component brings the length to 20 bytes, 14 in hex, against 15 for a
             // position. Tag 12 shows field 2; the decode table has the same quaternion under
             // field 1 and expects the message to be incomplete.
             q->set_w(1.0f);
         }),
         "12 14 0d 00000000 15 00000000 1d 00000000 25 0000803f"},
        {"eye state at defaults, every field set", Build<sd::QVEyeTrackingState>([](auto& m) {
             m.set_fixation_confidence(1.0f);
             m.set_left_center_confidence(1.0f);
             m.set_right_center_confidence(1.0f);
             m.set_left_blink(false);
             m.set_right_blink(false);
             m.set_error(sd::QVEyeTrackingError_NoError);
             // All seven values equal what the fields would read as if unset, yet each one is
             // written, since presence counts and not the value. A receiver can therefore tell a
             // reported default from a missing field.
             m.set_calibration_status(sd::QVEyeTrackingCalibrationStatus_Unknown);
         }),
         "0d 0000803f 15 0000803f 1d 0000803f 20 00 28 00 30 00 38 00"},
        {"head position", Build<sd::HeadposeGetPosition_Reply>([](auto& m) {
             m.mutable_position()->set_x(1.0f);
             m.mutable_position()->set_y(2.0f);
             m.mutable_position()->set_z(3.0f);
         }),
         "0a 0f 0d 0000803f 15 00000040 1d 00004040"},
        {"hand state refused", Build<sd::SetHandTrackingState_Reply>([](auto& m) { m.set_success(false); }),
         "08 00"},
        {"touches packed", Build<sd::QVInputControllerState_Controller>([](auto& m) {
             m.set_trigger_normalized(0);
             m.set_bs_move(false);
             m.set_bs_app(false);
             m.set_bs_bumper(false);
             m.set_bs_home_tap(false);
             // Tag 52 is field 10 with a length, followed by 02 and the values 01 and 00. This
             // list is packed, unlike the filters and handles above, so the two styles must not be
             // made uniform in the schema.
             m.add_touch_active(true);
             m.add_touch_active(false);
             m.set_connected(true);
             // The gesture takes 46 bytes, 2e in hex: 17 for the nested position and force, 4 for
             // type and direction, and 25 for five floats of five bytes each.
             auto* g = m.mutable_touchpad_gesture();
             g->mutable_pos_and_force()->set_x(0);
             g->mutable_pos_and_force()->set_y(0);
             g->mutable_pos_and_force()->set_z(0);
             g->set_type(sd::QVInputControllerTouchpadGestureType_0);
             g->set_direction(sd::QVInputControllerTouchpadGestureDirection_0);
             g->set_speed(0);
             g->set_distance(0);
             g->set_finger_gap(0);
             g->set_radius(0);
             g->set_angle(0);
             m.set_touchpad_gesture_state(sd::QVInputControllerTouchpadGestureState_End);
             m.set_controller_type(sd::QVInputControllerType_1);
             m.set_dof(sd::QVInputControllerDof_6Dof);
             // Field 16 is the first whose tag needs two bytes: 16 shifted left by 3 is 128, which
             // is written as "80 01". The zero value follows as 00.
             m.set_hardware_index(0);
         }),
         "25 00000000 30 00 38 00 40 00 48 00 52 02 01 00 58 01 62 2e 0a 0f 0d 00000000 15 00000000 1d 00000000 10 00 "
         "18 00 25 00000000 2d 00000000 35 00000000 3d 00000000 45 00000000 68 00 70 01 78 02 80 01 00"},
    };
    for (const EncodeCase& c : cases) {
        ExpectEncode(c);
    }
}

// These checks cover what a reader gets from fields that were not sent or held a value the enum
// lacks. Callers see the schema's defaults in both cases and need the has_ methods to tell the
// difference.
TEST(SceneMessages, DefaultsAndUnknownValues)
{
    // An unset parent reads as a NodeID whose text is empty: the nil id.
    sd::ParentNodes parent;
    // Reading parent_id() below does not create the field; the getter hands out a shared default
    // instance while has_parent_id() stays false.
    EXPECT_FALSE(parent.has_parent_id());
    EXPECT_EQ(parent.parent_id().uuid(), "");
    EXPECT_FALSE(parent.keep_world_transform());

    // A primitive type of 7 is kept among the unknown fields.
    sd::CreatePrimitive primitive;
    // The partial parse is needed because the required type is missing once 7 has been set aside;
    // ParseFromString would return false for these bytes.
    ASSERT_TRUE(primitive.ParsePartialFromString(FromHex("08 07")));
    EXPECT_FALSE(primitive.has_type());
    // The getter falls back to the default, so a caller who skips has_type() would take an unknown
    // primitive for a Room.
    EXPECT_EQ(primitive.type(), sd::PrimitiveType_Room);
    // The unknown value is written back unchanged, so passing the message on loses nothing. The
    // partial form is used again because the required field is still unset.
    EXPECT_EQ(ToHex(primitive.SerializePartialAsString()), "08 07");

    // Filters 1, 3, 2 unpacked: 3 is no NodeFilter.
    sd::GetNodesOfType query;
    ASSERT_TRUE(query.ParseFromString(FromHex("08 01 10 01 10 03 10 02")));
    // The refused 3 leaves no gap: the list holds 1 and 2, and the value sent third is found at
    // index 1.
    ASSERT_EQ(query.include_filters_size(), 2);
    EXPECT_EQ(query.include_filters(0), sd::NodeFilter_Selectable);
    EXPECT_EQ(query.include_filters(1), sd::NodeFilter_Scalable);
    // The same three filters, now packed behind one tag 12 with length 3. ParseFromString clears
    // the message first, so the count is 2 again and not 4.
    ASSERT_TRUE(query.ParseFromString(FromHex("08 01 12 03 01 03 02")));
    EXPECT_EQ(query.include_filters_size(), 2);

    sd::QVImageTrackerTargetResult target;
    EXPECT_EQ(target.status(), sd::QVImageTrackerTargetStatus_Default);
    // A default that is merely read is not written, so the untouched message encodes to nothing.
    EXPECT_EQ(target.SerializePartialAsString(), "");

    EXPECT_EQ(sd::QVRaycastResult().state(), sd::QVRaycastResult_QVRaycastResultState_QVRaycastResultState_Failed);
    // The enum has a negative value, which as a varint takes ten bytes; the QVRaycastResult row of
    // the decode table carries one after tag 20.
    EXPECT_TRUE(sd::QVRaycastResult_QVRaycastResultState_IsValid(-1));
    EXPECT_FALSE(sd::QVRaycastResult_QVRaycastResultState_IsValid(3));

    sd::QVInputControllerState_Controller controller;
    // These defaults are not zero: the controller row above shows them on the wire as 1 and 2.
    EXPECT_EQ(controller.controller_type(), sd::QVInputControllerType_1);
    EXPECT_EQ(controller.dof(), sd::QVInputControllerDof_6Dof);

    sd::QVHandTrackingHandState hand;
    EXPECT_EQ(hand.keypose(), sd::QVHandTrackingKeyPose_NoHand);
    EXPECT_EQ(hand.hand_confidence(), 1.0f);
    // Having defaults does not satisfy required fields. The message stays uninitialized until they
    // are set.
    EXPECT_FALSE(hand.IsInitialized());
    EXPECT_EQ(sd::QVHandTrackingDestroy_Reply().result(), 8);

    sd::QVEyeTrackingState eyes;
    eyes.set_fixation_confidence(0.25f);
    // Clear() restores the default declared in the schema, so 0.25 becomes 1.0 and not 0. The
    // reply checked next has a confidence field of its own whose default is 0.
    eyes.Clear();
    EXPECT_EQ(eyes.fixation_confidence(), 1.0f);
    EXPECT_EQ(sd::GetFixationConfidence_Reply().confidence(), 0.0f);
    EXPECT_EQ(sd::QVImageTrackerCreate_Reply().result(), 4);
    // The handle is read through a submessage that was not set, so the value comes from the
    // default instance: all 64 bits set, not 0.
    EXPECT_EQ(sd::QVImageTrackerCreate_Reply().tracker_handle().handle(), 0xFFFFFFFFFFFFFFFFULL);
}

}  // namespace
}  // namespace qv
