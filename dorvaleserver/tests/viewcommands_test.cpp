// The view commands of the server's handler: render switches, the two view
// cameras, and keyboard and mouse input reaching the viewport's input state.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"
#include "dorvaleperipheral.pb.h"
#include "KeyMouseInput.pb.h"
#include "sparsedevice.pb.h"
#include "sparsedeviceevents.pb.h"

#include <protoutils/protoutils.h>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/sceneviewcamera.h>

#include "commandtestsupport.h"

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

// Drives the server through a bench that hands it one request at a time and gives back its
// answers, then checks the effect on the server's own objects: render flags, cameras, key state
// and movement input. Boolean commands go through a helper that compares raw payload bytes; the
// others are sent as built messages and read back as replies or errors. The server's refresh
// request is a flag that reading clears, so tests consume it before the call they measure. Steps
// within a test build on the state left by earlier ones, so their order matters.
const std::string kDeprecated = "DEPRECATED - Use GetGizmoFilterProperties and configuration settings commands instead";
// The payload of a message whose only field is the boolean field 1.
const std::string kTrue("\x08\x01", 2);
// The explicit length keeps the second byte: built from the literal alone, the string would end at
// the zero and hold one byte. Since payloads are compared byte for byte, a reply that leaves the
// field out does not count as false.
const std::string kFalse("\x08\x00", 2);

// Fixture with the helpers shared by the tests: one for commands with a single boolean, one for
// building key messages.
class ViewCommandsTest : public test::CommandBenchTest {
protected:
    // The payload of the one answer to a boolean request, after checking the
    // answer's type.
    std::string Switch(const std::string& typeName, const std::string& payload) {
        // The payload goes out as ready bytes under a type name, so one helper serves many message
        // types; a Get passes an empty payload.
        std::vector<test::RecordedMessage> answers = m_bench.Dispatch(typeName, payload);
        if (answers.size() != 1) {
            // ADD_FAILURE instead of an ASSERT, because gtest's fatal assertions need a function
            // returning void. The empty string returned next equals neither kTrue nor kFalse, so a
            // caller that compares the result fails as well.
            ADD_FAILURE() << typeName << " got " << answers.size() << " answers";
            return "";
        }
        EXPECT_EQ(answers.front().GetTypeName(), typeName + ".Reply");
        return answers.front().GetPayload();
    }

    // Appends one key state to the message, so several calls build a sequence in call order. The
    // returned pointer belongs to input and must not be deleted or outlive it.
    sd::KeyInputState* AddKey(sd::KeyInput& input, sd::KeyCode key, bool pressed, bool shift = false) {
        sd::KeyInputState* state = input.add_state();
        state->set_key_code(key);
        state->set_pressed(pressed);
        // The modifiers are set even when false, so each state says outright which are held and
        // none is left to a default.
        sd::KeyModState* mods = state->mutable_key_mod();
        mods->set_mod_shift(shift);
        mods->set_mod_ctrl(false);
        mods->set_mod_alt(false);
        mods->set_mod_super(false);
        return state;
    }
};

TEST_F(ViewCommandsTest, RenderSwitchesStartAsTheServerBuiltThemAndFollowEachSet) {
    struct Case {
        const char* name;  // after "Set" and "Get"
        RenderFlag flag;
        bool initial;
    };
    const Case cases[] = {
        {"MeshNodeRenderingEnabled", RenderFlag::MeshNodes, true},
        {"GizmoNodeRenderingEnabled", RenderFlag::GizmoNodes, true},
        {"TexturingEnabled", RenderFlag::Texturing, true},
        {"LightingEnabled", RenderFlag::Lighting, true},
        {"SceneBoundingVolumeEnabled", RenderFlag::SceneAABB, false},
        {"AxisAlignedBoundingVolumesEnabled", RenderFlag::MeshNodeAABB, false},
        {"ObjectAlignedBoundingVolumesEnabled", RenderFlag::MeshBV, false},
        {"SubmeshBoundingVolumesEnabled", RenderFlag::MeshComponentBV, false},
    };
    // A reference to the server's live flags, so the reads in the loop see what each Set command
    // changed.
    RenderFlags& flags = m_bench.Server().GetRenderFlags();
    for (const Case& test : cases) {
        const std::string set = std::string("qv.sd.Set") + test.name;
        const std::string get = std::string("qv.sd.Get") + test.name;
        // Checked before the first Set of the case, while the flag still has its starting value.
        // Each case has its own flag, so the changed values left by earlier cases do not disturb
        // it.
        EXPECT_EQ(Switch(get, ""), test.initial ? kTrue : kFalse) << get;
        // Every Set asks for a redraw, also when the value stays.
        for (const std::string& value : {test.initial ? kFalse : kTrue, test.initial ? kFalse : kTrue}) {
            // Clears a request left from before, so the check after the Set sees only what that
            // Set asked for. Both passes send the same value: TexturingEnabled starts true, the
            // first pass turns it to false and the second sends false again, yet must ask for a
            // redraw too.
            m_bench.Server().ConsumeRefreshRequest();
            EXPECT_EQ(Switch(set, value), value) << set;
            EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest()) << set;
            // Compares the flag itself and not just the Get answer; a command that only remembered
            // the value it was sent would pass the Get check but fail here.
            EXPECT_EQ(flags.Get(test.flag), value == kTrue) << set;
            EXPECT_EQ(Switch(get, ""), value) << get;
        }
    }
}

TEST_F(ViewCommandsTest, DeprecatedSwitchesWarnOnEveryCall) {
    // Must exist before the first call, since the counts below are of what it has captured.
    test::LogCapture log;
    Switch("qv.sd.SetGizmoNodeRenderingEnabled", kFalse);
    Switch("qv.sd.GetGizmoNodeRenderingEnabled", "");
    Switch("qv.sd.GetViewGridRenderingEnabled", "");
    // One warning a call, for a Set and for Gets alike, and the same text is not merged. The count
    // then has to stay at 3 after a switch that is not deprecated.
    EXPECT_EQ(log.Count(kDeprecated), 3u);
    Switch("qv.sd.SetTexturingEnabled", kTrue);
    EXPECT_EQ(log.Count(kDeprecated), 3u);
}

TEST_F(ViewCommandsTest, FrustumSwitchesLiveInTheDeviceViewCamera) {
    // The frustum getters are on MeshingCamera, so the camera is cast down to it. The cast gives
    // null for another camera type, and the ASSERT stops the test before the pointer is used.
    auto camera = std::dynamic_pointer_cast<MeshingCamera>(m_bench.Server().GetDeviceViewCamera());
    ASSERT_TRUE(camera);
    // Each switch is set by command, read from the camera directly, then read by command, so the
    // two ways of reading must agree.
    EXPECT_EQ(Switch("qv.sd.SetHeadposeViewFrustumEnabled", kTrue), kTrue);
    EXPECT_TRUE(camera->GetShowViewFrustum());
    EXPECT_EQ(Switch("qv.sd.GetHeadposeViewFrustumEnabled", ""), kTrue);
    EXPECT_EQ(Switch("qv.sd.SetMeshingFrustumEnabled", kFalse), kFalse);
    EXPECT_FALSE(camera->GetShowMeshingFrustum());
    EXPECT_EQ(Switch("qv.sd.GetMeshingFrustumEnabled", ""), kFalse);
    // No view grid before the default gizmos are made.
    EXPECT_EQ(Switch("qv.sd.SetViewGridRenderingEnabled", kTrue), kFalse);
}

TEST_F(ViewCommandsTest, GizmoFilterPropertiesAreTheSixteenSettings) {
    sd::GetGizmoFilterProperties::Reply reply;
    ASSERT_TRUE(m_bench.Call(sd::GetGizmoFilterProperties(), reply));
    // Fatal on a mismatch, because the reads below go up to index 15 and need all sixteen entries.
    // Checking the first, the eighth and the last name pins the order as well as the count.
    ASSERT_EQ(reply.properties_size(), 16);
    EXPECT_EQ(reply.properties(0), "HeadposeGizmoEnabled");
    EXPECT_EQ(reply.properties(7), "DeviceViewCameraShowMeshingFrustum");
    EXPECT_EQ(reply.properties(15), "RenderLightMesh");
}

TEST_F(ViewCommandsTest, SceneViewPoseIsSetAndReadBackAsGiven) {
    sd::SetSceneViewCameraPosition setPosition;
    ProtoUtils::ConvertTo(glm::vec3(1.0f, 2.0f, 3.0f), setPosition.mutable_position());
    sd::SetSceneViewCameraPosition::Reply setReply;
    ASSERT_TRUE(m_bench.Call(setPosition, setReply));
    EXPECT_TRUE(setReply.success());
    sd::GetSceneViewCameraPosition::Reply position;
    ASSERT_TRUE(m_bench.Call(sd::GetSceneViewCameraPosition(), position));
    EXPECT_FLOAT_EQ(position.position().x(), 1.0f);
    EXPECT_FLOAT_EQ(position.position().y(), 2.0f);
    EXPECT_FLOAT_EQ(position.position().z(), 3.0f);

    // Not normalised: the same four numbers come back.
    sd::SetSceneViewCameraRotation setRotation;
    // The length of (0, 2, 0, 2) is the square root of 8, about 2.83. Had the server normalised
    // it, y and w would come back as about 0.707.
    setRotation.mutable_rotation()->set_x(0.0f);
    setRotation.mutable_rotation()->set_y(2.0f);
    setRotation.mutable_rotation()->set_z(0.0f);
    setRotation.mutable_rotation()->set_w(2.0f);
    sd::SetSceneViewCameraRotation::Reply rotationSet;
    ASSERT_TRUE(m_bench.Call(setRotation, rotationSet));
    sd::GetSceneViewCameraRotation::Reply rotation;
    ASSERT_TRUE(m_bench.Call(sd::GetSceneViewCameraRotation(), rotation));
    // Comparing the serialised bytes demands exactly the same floats, with no tolerance for
    // rounding.
    EXPECT_EQ(rotation.rotation().SerializeAsString(), setRotation.rotation().SerializeAsString());

    // A value that is not a number, or one so far out that the view maths
    // would overflow, leaves the camera where it is; refused as every
    // command's value is.
    const std::string notFinite = "Invalid position, not a finite number";
    const std::string outside = "Invalid position, outside the world extent of 100000 m";
    const struct {
        float y;
        std::string error;
    } refused[] = {
        {std::numeric_limits<float>::quiet_NaN(), notFinite},
        {std::numeric_limits<float>::infinity(), notFinite},
        {-std::numeric_limits<float>::infinity(), notFinite},
        {3.4e38f, outside},
        {-1.0e6f, outside},
    };
    // The request from the start of the test is reused with only y replaced, so x and z stay valid
    // and y alone causes the refusal. 3.4e38 is still a finite float, just under the type's
    // maximum, so it must get the extent message; -1.0e6 is ten times the limit on the negative
    // side.
    for (const auto& c : refused) {
        setPosition.mutable_position()->set_y(c.y);
        sd::SetSceneViewCameraPosition::Error error;
        ASSERT_TRUE(m_bench.Call(setPosition, error)) << c.y;
        EXPECT_EQ(error.error_message(), c.error) << c.y;
        ASSERT_TRUE(m_bench.Call(sd::GetSceneViewCameraPosition(), position));
        // y is still 2 from the one accepted request, so a refused value was not stored even in
        // part.
        EXPECT_FLOAT_EQ(position.position().y(), 2.0f) << c.y;
    }
}

TEST_F(ViewCommandsTest, SceneViewModeSwitchesOnlyOnChange) {
    const std::string modeChanged = sd::SceneViewCameraModeChangedEvent().GetTypeName();
    // Counts the mode events among the names sent so far. The total is never reset, so a further
    // event would show as 2.
    auto count = [&] {
        std::vector<std::string> names = m_sender->TypeNames();
        return std::count(names.begin(), names.end(), modeChanged);
    };
    sd::GetSceneViewCameraMode::Reply current;
    ASSERT_TRUE(m_bench.Call(sd::GetSceneViewCameraMode(), current));
    EXPECT_EQ(current.mode(), sd::SceneViewCameraMode_Fly);

    sd::SetSceneViewCameraMode set;
    set.set_mode(sd::SceneViewCameraMode_TopDown);
    sd::SetSceneViewCameraMode::Reply reply;
    ASSERT_TRUE(m_bench.Call(set, reply));
    EXPECT_EQ(reply.mode(), sd::SceneViewCameraMode_TopDown);
    EXPECT_EQ(count(), 1);
    // The same mode again is answered as a success but sends no second event.
    ASSERT_TRUE(m_bench.Call(set, reply));
    EXPECT_EQ(count(), 1);
    ASSERT_TRUE(m_bench.Call(sd::GetSceneViewCameraMode(), current));
    EXPECT_EQ(current.mode(), sd::SceneViewCameraMode_TopDown);
}

// Without a viewport renderer (graphics off, or before the window exists)
// the queued commands change nothing but still answer.
TEST_F(ViewCommandsTest, QueuedCameraCommandsWithoutViewportAnswerAtOnce) {
    std::shared_ptr<SceneViewCamera> camera = m_bench.Server().GetSceneViewCamera();
    ASSERT_TRUE(camera);
    sd::ResizeSceneViewCamera resize;
    resize.set_width(100);
    resize.set_height(50);
    sd::ResizeSceneViewCamera::Reply resized;
    m_bench.Server().ConsumeRefreshRequest();
    ASSERT_TRUE(m_bench.Call(resize, resized));
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());
    // The camera keeps its width of 512 and does not take the 100 asked for, although the command
    // was answered and a refresh requested.
    EXPECT_EQ(camera->GetWidth(), 512);

    sd::ConfigureDeviceViewCamera stereo;
    stereo.set_stereo(true);
    sd::ConfigureDeviceViewCamera::Reply configured;
    ASSERT_TRUE(m_bench.Call(stereo, configured));
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());

    // The reset waits for a frame that something else asks for.
    sd::ResetSceneViewCamera::Reply reset;
    ASSERT_TRUE(m_bench.Call(sd::ResetSceneViewCamera(), reset));
    // The previous check already consumed the stereo command's request, so a true here could only
    // come from the reset.
    EXPECT_FALSE(m_bench.Server().ConsumeRefreshRequest());
}

TEST_F(ViewCommandsTest, CameraSizesBeyondTheRenderTargetLimitAreRefused) {
    const uint32_t limit = static_cast<uint32_t>(m_bench.Server().GetMaxCameraSize());
    // With a limit of 0, the case meant to sit exactly on the limit would be a zero width and
    // prove nothing.
    ASSERT_GT(limit, 0u);
    struct Case {
        uint32_t width;
        uint32_t height;
        float scale;
        const char* expected;  // null: accepted
    };
    // A scale of 0 marks a request without monitor info. The sizes test both sides of the limit,
    // limit accepted and limit + 1 refused. 0x80000001 is 2147483649, which turns into a negative
    // number in a signed 32-bit int and would slip under a plain upper check there.
    const Case cases[] = {
        {0, 600, 0.0f, nullptr},
        {limit, 1, 2.0f, nullptr},
        {limit + 1, 1, 0.0f, "Invalid camera size"},
        {1, 0x80000001u, 0.0f, "Invalid camera size"},
        // Refused as every command's number is, before the handler.
        {1, 1, std::numeric_limits<float>::quiet_NaN(), "Invalid monitor_info.scale, not a finite number"},
        {1, 1, -1.0f, "Invalid display scale"},
    };
    for (const Case& test : cases) {
        sd::ResizeDeviceViewCamera request;
        request.set_width(test.width);
        request.set_height(test.height);
        // NaN compares unequal to 0, so the NaN case does get its monitor info.
        if (test.scale != 0.0f) {
            sd::MonitorInfo* monitor = request.mutable_monitor_info();
            monitor->set_int_1(0);
            monitor->set_int_2(0);
            monitor->set_int_3(0);
            monitor->set_int_4(0);
            monitor->set_scale(test.scale);
        }
        if (test.expected == nullptr) {
            sd::ResizeDeviceViewCamera::Reply reply;
            EXPECT_TRUE(m_bench.Call(request, reply)) << test.width << " x " << test.height;
        } else {
            // rfind from position 0 can only match at the start, so this is a prefix test: 0 when
            // the error begins with the expected text, npos otherwise. Text after the prefix is
            // left open.
            EXPECT_EQ(m_bench.CallForHubError(request).rfind(test.expected, 0), 0u)
                << test.width << " x " << test.height << " scale " << test.scale;
        }
    }
}

TEST_F(ViewCommandsTest, KeyInputReachesTheViewportInputState) {
    sd::KeyInput input;
    AddKey(input, sd::KeyCode_Up, true, true);
    sd::KeyInput::Reply reply;
    // Consumed right before the call, so the later check proves that the key message itself asks
    // for a redraw.
    m_bench.Server().ConsumeRefreshRequest();
    ASSERT_TRUE(m_bench.Call(input, reply));
    CameraMovementInput movement = m_bench.Server().GetCameraMovementInput();
    EXPECT_TRUE(movement.forward);
    EXPECT_TRUE(movement.shift);
    EXPECT_TRUE(m_bench.Server().IsKeyPressed(GLFW_KEY_UP));
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());

    // C switches the scene-view camera once per press.
    std::shared_ptr<SceneViewCamera> camera = m_bench.Server().GetSceneViewCamera();
    // The starting mode is the reference for the presses that follow: the first press leaves it, a
    // repeated press without a release must not switch back, and a release followed by a press
    // returns to it.
    const int mode = camera->GetSceneViewCameraMode();
    sd::KeyInput pressC;
    AddKey(pressC, static_cast<sd::KeyCode>(GLFW_KEY_C), true);
    ASSERT_TRUE(m_bench.Call(pressC, reply));
    EXPECT_NE(camera->GetSceneViewCameraMode(), mode);
    ASSERT_TRUE(m_bench.Call(pressC, reply));
    EXPECT_NE(camera->GetSceneViewCameraMode(), mode);
    // Both states travel in one message and have to be applied in order; looking only at the final
    // state, still pressed, would miss the new press.
    sd::KeyInput releaseAndPress;
    AddKey(releaseAndPress, static_cast<sd::KeyCode>(GLFW_KEY_C), false);
    AddKey(releaseAndPress, static_cast<sd::KeyCode>(GLFW_KEY_C), true);
    ASSERT_TRUE(m_bench.Call(releaseAndPress, reply));
    EXPECT_EQ(camera->GetSceneViewCameraMode(), mode);
}

TEST_F(ViewCommandsTest, MouseInputReachesTheViewportInputState) {
    sd::KeyModState noMods;
    noMods.set_mod_shift(false);
    noMods.set_mod_ctrl(false);
    noMods.set_mod_alt(false);
    noMods.set_mod_super(false);

    sd::MouseButtonInput buttons;
    sd::MouseButtonState* right = buttons.add_state();
    right->set_button(sd::MouseButton_Right);
    right->set_pressed(true);
    *right->mutable_key_mod() = noMods;
    sd::MouseButtonInput::Reply buttonReply;
    ASSERT_TRUE(m_bench.Call(buttons, buttonReply));
    EXPECT_TRUE(m_bench.Server().GetCameraMovementInput().flyMode);

    // A wide horizontal scroll counts as shift held.
    sd::MouseScrollInput scroll;
    scroll.set_delta_x(0.5f);
    scroll.set_delta_y(1.0f);
    *scroll.mutable_key_mod() = noMods;
    sd::MouseScrollInput::Reply scrollReply;
    ASSERT_TRUE(m_bench.Call(scroll, scrollReply));
    CameraMovementInput movement = m_bench.Server().GetCameraMovementInput();
    // The result is delta_x's 0.5, not delta_y's 1.0. Shift can only come from the scroll here, as
    // the messages so far say it is released and no key was sent.
    EXPECT_FLOAT_EQ(movement.scroll, 0.5f);
    EXPECT_TRUE(movement.shift);

    sd::MouseMoveInput move;
    move.set_pos_x(10.0f);
    move.set_pos_y(20.0f);
    *move.mutable_key_mod() = noMods;
    sd::MouseMoveInput::Reply moveReply;
    // Drops any request left by the button and scroll messages, so the move has to raise its own.
    m_bench.Server().ConsumeRefreshRequest();
    ASSERT_TRUE(m_bench.Call(move, moveReply));
    EXPECT_TRUE(m_bench.Server().ConsumeRefreshRequest());
}

// A key number the protocol does not know is refused whole.
TEST_F(ViewCommandsTest, AnUnknownKeyIsRefused) {
    // One state: key code 9999 (no KeyCode value), pressed, no modifiers.
    const std::string unknownKey("\x0a\x0f\x08\x8f\x4e\x10\x01\x1a\x08\x08\x00\x10\x00\x18\x00\x20\x00", 17);
    // Sent as raw bytes through Dispatch, so the number goes out without passing through the
    // KeyCode enum.
    std::vector<test::RecordedMessage> answers = m_bench.Dispatch("qv.sd.KeyInput", unknownKey);
    ASSERT_EQ(answers.size(), 1u);
    // The answer is the general error type, not one belonging to KeyInput.
    EXPECT_EQ(answers.front().GetTypeName(), "qv.hvx.Error");
    // The refusal must leave the input state alone: neither the unknown number nor a known key may
    // read as pressed.
    EXPECT_FALSE(m_bench.Server().IsKeyPressed(9999));
    EXPECT_FALSE(m_bench.Server().IsKeyPressed(GLFW_KEY_SPACE));
}

}  // namespace
}  // namespace qv
