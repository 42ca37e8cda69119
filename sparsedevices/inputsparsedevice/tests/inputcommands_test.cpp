// The input device against the stand-in hub: what its update passes publish,
// its commands answered on its pipe, the reset event it sends, and changes
// made while a pass runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "channels.pb.h"
#include "hvxrequests.pb.h"
#include "input.pb.h"
#include "inputcommands.pb.h"
#include "sparsedeviceevents.pb.h"

#include <devicekind/kindtestsupport.h>
#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>

namespace qv::sd::test {
namespace {

namespace in = qv::sd::input;

// Full protobuf type names, which the watchers take together with a channel name.
constexpr const char* kStateEvent = "qv.ch.InputControllerDataEvent";
constexpr const char* kSystemStateEvent = "qv.ch.ControllerSystemStateDataEvent";

// Holds one device under test and the name it was started with. A test calls StartDevice itself,
// so it can set up watchers first.
class InputDeviceTest : public KindTest {
protected:
    void StartDevice() {
        // Kept in m_name because the tests open their KindClient with the same name.
        m_name = standin::test::UniqueName("input");
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("InputSparseDevice.json", m_name), std::make_unique<InputCommandHandler>()));
    }
    // The state last published on a controller's state channel.
    qv::sd::QVInputControllerState PublishedState(const std::string& channel) {
        // Reads the producer channel's latest sample through the runner. If nothing was published,
        // or the sample has another type, the cast gives null and a default state is returned, so
        // expectations on set fields then fail. "Input Controller 1" is controller 0.
        return m_runner.Run([channel](InputSparseDevice& device) {
            auto sample = std::dynamic_pointer_cast<ProtoMessageDataTemplate<qv::ch::InputControllerDataEvent>>(
                device.GetProducerChannel(channel)->GetLatestData());
            return sample ? sample->event.state() : qv::sd::QVInputControllerState();
        });
    }

    std::string m_name;
    KindRunner<InputSparseDevice> m_runner;
};

// Covers both ways of publishing: the controller states follow the dirty flag, the system state
// follows a comparison with the last one sent.
TEST_F(InputDeviceTest, TheFirstPassPublishesEachControllerAndTheSystemStateTheSecondNothing) {
    // The watchers exist before the device starts, so its first samples cannot go out before
    // anyone is listening.
    ChannelWatcher first(*m_client, m_hub->Addresses(), kStateEvent, "Input Controller 1");
    ChannelWatcher second(*m_client, m_hub->Addresses(), kStateEvent, "Input Controller 2");
    ChannelWatcher system(*m_client, m_hub->Addresses(), kSystemStateEvent, "Controller System State");
    ASSERT_TRUE(first.IsValid() && second.IsValid() && system.IsValid());
    StartDevice();

    ChannelWatcher* watchers[] = {&first, &second};
    for (uint32_t id = 0; id < 2; ++id) {
        qv::ch::InputControllerDataEvent sample;
        ASSERT_TRUE(watchers[id]->Next(sample)) << "controller " << id;
        const qv::sd::QVInputControllerState& state = sample.state();
        // State samples carry the id counting from 0; the system state below carries the same
        // controllers as 1 and 2.
        EXPECT_EQ(state.controller_id(), id);
        EXPECT_TRUE(state.controller().connected());
        EXPECT_EQ(state.controller().controller_type(), 1);
        EXPECT_EQ(state.controller().dof(), 2);
        EXPECT_EQ(state.controller().hardware_index(), id);
        EXPECT_EQ(state.controller().touch_active_size(), 2);
        // The pose travels on the transform channel, so the state sample must leave its position
        // unset.
        EXPECT_FALSE(state.controller().has_position());
    }
    qv::ch::ControllerSystemStateDataEvent systemSample;
    ASSERT_TRUE(system.Next(systemSample));
    ASSERT_EQ(systemSample.state().controller_state_size(), 2);
    EXPECT_EQ(systemSample.state().calib_accuracy(), 3);
    for (uint32_t id = 0; id < 2; ++id) {
        const qv::sd::QVControllerState& entry = systemSample.state().controller_state(id);
        EXPECT_EQ(entry.controller_id(), id + 1);
        EXPECT_EQ(entry.calib_accuracy(), 3);
        ASSERT_EQ(entry.stream_size(), 3);
        for (int mode = 0; mode < 3; ++mode) {
            EXPECT_TRUE(entry.stream(mode).enabled());
            EXPECT_EQ(entry.stream(mode).mode(), mode);
        }
    }
    // Nothing changed since: no pass publishes again.
    EXPECT_EQ(first.Count(400), 0);
    EXPECT_EQ(second.Count(0), 0);
    EXPECT_EQ(system.Count(0), 0);

    // A change of controller 0 alone publishes both controllers once.
    ASSERT_TRUE(m_runner.Run([](InputSparseDevice& device) {
        return device.PressButton(0, qv::sd::QVInputControllerButton_Bumper);
    }));
    qv::ch::InputControllerDataEvent pressed;
    ASSERT_TRUE(first.Next(pressed));
    EXPECT_TRUE(pressed.state().controller().bs_bumper());
    // Controller 1 did not change, but it shares the dirty flag with controller 0 and is published
    // with it. The watcher of controller 0 has already handed out its one sample through Next, so
    // its count is 0.
    EXPECT_EQ(second.Count(1500), 1);
    EXPECT_EQ(first.Count(0), 0);
}

// Sets succeed for controller 1 and answer false for controller 2; reads of
// controller 2 answer the defaults; values are clamped.
TEST_F(InputDeviceTest, CommandsServeValidControllersAndRefuseOthers) {
    StartDevice();
    KindClient client(*m_client, m_name);
    ASSERT_TRUE(client.IsValid());

    // Id 1 is the last valid controller and id 2 the first one past the end, so an off-by-one in
    // the range check shows up here.
    for (const uint32_t id : {1u, 2u}) {
        // Adds the id to the message of any failure in this round.
        SCOPED_TRACE(id);
        const bool valid = id < 2;
        in::SetConnected connected;
        connected.set_controller_id(id);
        // The controller is disconnected first, and the sets that follow must still succeed: being
        // disconnected does not block changes.
        connected.set_connected(false);
        in::SetConnected::Reply connectedReply;
        ASSERT_TRUE(client.Call(connected, connectedReply));
        EXPECT_EQ(connectedReply.success(), valid);

        in::SetButtonPressed press;
        press.set_controller_id(id);
        press.set_button(qv::sd::QVInputControllerButton_HomeTap);
        press.set_pressed(true);
        in::SetButtonPressed::Reply pressReply;
        ASSERT_TRUE(client.Call(press, pressReply));
        EXPECT_EQ(pressReply.success(), valid);
        in::GetButtonPressed readButton;
        readButton.set_controller_id(id);
        readButton.set_button(qv::sd::QVInputControllerButton_HomeTap);
        in::GetButtonPressed::Reply button;
        ASSERT_TRUE(client.Call(readButton, button));
        // The refused set for id 2 is followed by a read that still gets an answer, with the
        // default of not pressed.
        EXPECT_EQ(button.pressed(), valid);

        in::SetTrigger trigger;
        trigger.set_controller_id(id);
        // Above the range, so controller 1 must read back 1.0.
        trigger.set_trigger_value(3.0f);
        in::SetTrigger::Reply triggerReply;
        ASSERT_TRUE(client.Call(trigger, triggerReply));
        EXPECT_EQ(triggerReply.success(), valid);
        in::GetTrigger readTrigger;
        readTrigger.set_controller_id(id);
        in::GetTrigger::Reply triggerValue;
        ASSERT_TRUE(client.Call(readTrigger, triggerValue));
        EXPECT_EQ(triggerValue.trigger_value(), valid ? 1.0f : 0.0f);

        in::SetTouchPosAndForce touch;
        touch.set_controller_id(id);
        touch.set_touch_index(1);
        // Each component lies outside its range: x 2.0 becomes 1.0, y -3.0 becomes -1.0 and the
        // force 1.5 becomes 1.0. The read of id 2 gives zeros.
        touch.mutable_pos_and_force()->set_x(2.0f);
        touch.mutable_pos_and_force()->set_y(-3.0f);
        touch.mutable_pos_and_force()->set_z(1.5f);
        in::SetTouchPosAndForce::Reply touchReply;
        ASSERT_TRUE(client.Call(touch, touchReply));
        EXPECT_EQ(touchReply.success(), valid);
        in::GetTouchPosAndForce readTouch;
        readTouch.set_controller_id(id);
        readTouch.set_touch_index(1);
        in::GetTouchPosAndForce::Reply touchValue;
        ASSERT_TRUE(client.Call(readTouch, touchValue));
        EXPECT_EQ(touchValue.pos_and_force().x(), valid ? 1.0f : 0.0f);
        EXPECT_EQ(touchValue.pos_and_force().y(), valid ? -1.0f : 0.0f);
        EXPECT_EQ(touchValue.pos_and_force().z(), valid ? 1.0f : 0.0f);

        in::SetDof dof;
        dof.set_controller_id(id);
        dof.set_dof(qv::sd::QVInputControllerDof_3Dof);
        in::SetDof::Reply dofReply;
        ASSERT_TRUE(client.Call(dof, dofReply));
        EXPECT_EQ(dofReply.success(), valid);
        in::GetDof readDof;
        readDof.set_controller_id(id);
        in::GetDof::Reply dofValue;
        ASSERT_TRUE(client.Call(readDof, dofValue));
        // For the id that does not exist the answer is the None value, not an error.
        EXPECT_EQ(dofValue.dof(), valid ? qv::sd::QVInputControllerDof_3Dof : qv::sd::QVInputControllerDof_None);

        in::SetPosition position;
        position.set_controller_id(id);
        // Positions are not clamped like triggers and touches: z comes back as 3.0.
        position.mutable_position()->set_x(1.0f);
        position.mutable_position()->set_y(2.0f);
        position.mutable_position()->set_z(3.0f);
        in::SetPosition::Reply positionReply;
        ASSERT_TRUE(client.Call(position, positionReply));
        EXPECT_EQ(positionReply.success(), valid);
        in::GetPosition readPosition;
        readPosition.set_controller_id(id);
        in::GetPosition::Reply positionValue;
        ASSERT_TRUE(client.Call(readPosition, positionValue));
        EXPECT_EQ(positionValue.position().z(), valid ? 3.0f : 0.0f);

        in::GetOrientation readOrientation;
        readOrientation.set_controller_id(id);
        in::GetOrientation::Reply orientation;
        ASSERT_TRUE(client.Call(readOrientation, orientation));
        // No orientation was set, so controller 1 gives its initial rotation and id 2 the default;
        // w is 1 in both.
        EXPECT_EQ(orientation.orientation().w(), 1.0f);

        in::ResetInputController reset;
        reset.set_controller_id(id);
        in::ResetInputController::Reply resetReply;
        // Checks just that the call is answered, which holds for the id without a controller too.
        EXPECT_TRUE(client.Call(reset, resetReply));
    }

    // A position with a NaN is refused before it reaches the controller.
    in::SetPosition notANumber;
    // Controller 0 exists, so the refusal can come from the value alone. y and z are finite, which
    // shows that one bad component is enough.
    notANumber.set_controller_id(0);
    notANumber.mutable_position()->set_x(std::nanf(""));
    notANumber.mutable_position()->set_y(0.0f);
    notANumber.mutable_position()->set_z(0.0f);
    EXPECT_EQ(client.ErrorOf(notANumber), "Invalid position, not a finite number");
}

// Values that cannot be a pose or a number are refused and leave the
// controller as it was; a rotation of another length is normalised.
TEST_F(InputDeviceTest, ValuesThatAreNoNumbersAreRefusedAndChangeNothing) {
    StartDevice();
    KindClient client(*m_client, m_name);
    ASSERT_TRUE(client.IsValid());
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();

    in::SetTrigger trigger;
    trigger.set_controller_id(0);
    // A quarter is exact in binary and lies inside the range, so it can be compared with == after
    // the refused NaN.
    trigger.set_trigger_value(0.25f);
    in::SetTrigger::Reply triggerReply;
    ASSERT_TRUE(client.Call(trigger, triggerReply));
    ASSERT_TRUE(triggerReply.success());
    trigger.set_trigger_value(kNaN);
    EXPECT_EQ(client.ErrorOf(trigger), "Invalid trigger_value, not a finite number");
    in::GetTrigger readTrigger;
    readTrigger.set_controller_id(0);
    in::GetTrigger::Reply triggerValue;
    ASSERT_TRUE(client.Call(readTrigger, triggerValue));
    EXPECT_EQ(triggerValue.trigger_value(), 0.25f);

    in::SetPosition position;
    position.set_controller_id(1);
    position.mutable_position()->set_x(0.0f);
    // Infinity is refused with the same message as NaN, here in the y component and with a
    // negative sign.
    position.mutable_position()->set_y(-kInf);
    position.mutable_position()->set_z(0.0f);
    EXPECT_EQ(client.ErrorOf(position), "Invalid position, not a finite number");
    in::GetPosition readPosition;
    readPosition.set_controller_id(1);
    in::GetPosition::Reply positionValue;
    ASSERT_TRUE(client.Call(readPosition, positionValue));
    // The test set no position on this controller, so it checks that the value is finite rather
    // than a certain number.
    EXPECT_TRUE(std::isfinite(positionValue.position().y()));

    in::SetTouchPosAndForce touch;
    touch.set_controller_id(0);
    touch.set_touch_index(0);
    touch.mutable_pos_and_force()->set_x(kNaN);
    touch.mutable_pos_and_force()->set_y(0.5f);
    touch.mutable_pos_and_force()->set_z(0.5f);
    EXPECT_EQ(client.ErrorOf(touch), "Invalid pos_and_force, not a finite number");
    in::GetTouchPosAndForce readTouch;
    readTouch.set_controller_id(0);
    readTouch.set_touch_index(0);
    in::GetTouchPosAndForce::Reply touchValue;
    ASSERT_TRUE(client.Call(readTouch, touchValue));
    // y and z were valid at 0.5, but the whole touch is refused and x still has its starting
    // value.
    EXPECT_EQ(touchValue.pos_and_force().x(), 0.0f);

    // A gesture with a NaN angle would be kept and saved into every session.
    in::StartTouchpadGesture gesture;
    gesture.set_controller_id(0);
    qv::sd::QVInputControllerTouchpadGesture* g = gesture.mutable_gesture();
    // The other fields are filled with finite values, so the angle is the one thing left to refuse
    // and the error must name it.
    g->mutable_pos_and_force()->set_x(0.1f);
    g->mutable_pos_and_force()->set_y(0.1f);
    g->mutable_pos_and_force()->set_z(0.5f);
    g->set_type(qv::sd::QVInputControllerTouchpadGestureType_1);
    g->set_direction(static_cast<qv::sd::QVInputControllerTouchpadGestureDirection>(0));
    g->set_speed(1.0f);
    g->set_distance(0.0f);
    g->set_finger_gap(0.0f);
    g->set_radius(0.0f);
    g->set_angle(kNaN);
    EXPECT_EQ(client.ErrorOf(gesture), "Invalid gesture.angle, not a finite number");
    in::GetTouchpadGesture readGesture;
    readGesture.set_controller_id(0);
    in::GetTouchpadGesture::Reply gestureValue;
    ASSERT_TRUE(client.Call(readGesture, gestureValue));
    EXPECT_FALSE(std::isnan(gestureValue.gesture().angle()));

    // Orientations: w = 1e30 is the identity; zero and infinite are refused.
    in::SetOrientation orientation;
    orientation.set_controller_id(0);
    orientation.mutable_orientation()->set_x(0.0f);
    orientation.mutable_orientation()->set_y(0.0f);
    orientation.mutable_orientation()->set_z(0.0f);
    // The square of 1e30 is 1e60, beyond the largest float of about 3.4e38. A length computed in
    // plain float would be infinite and the division would give w = 0, so the expected 1.0 also
    // checks that normalising survives large values.
    orientation.mutable_orientation()->set_w(1e30f);
    in::SetOrientation::Reply orientationReply;
    ASSERT_TRUE(client.Call(orientation, orientationReply));
    EXPECT_TRUE(orientationReply.success());
    in::GetOrientation readOrientation;
    readOrientation.set_controller_id(0);
    in::GetOrientation::Reply orientationValue;
    ASSERT_TRUE(client.Call(readOrientation, orientationValue));
    EXPECT_EQ(orientationValue.orientation().w(), 1.0f);
    // The message is reused with x, y and z still 0, so w = 0 makes the length zero. It has no
    // direction to normalise and gets an error text of its own.
    orientation.mutable_orientation()->set_w(0.0f);
    EXPECT_EQ(client.ErrorOf(orientation), "Invalid orientation, a quaternion of zero length");
    orientation.mutable_orientation()->set_w(kInf);
    EXPECT_EQ(client.ErrorOf(orientation), "Invalid orientation, not a finite number");
    // After two refusals the identity set before must still be there.
    ASSERT_TRUE(client.Call(readOrientation, orientationValue));
    EXPECT_EQ(orientationValue.orientation().w(), 1.0f);
}

// Walks one touch through its life: pressed at (0.5, 0.5), released there, then a release reported
// at (0.2, 0.1). A force of 0 ends the touch but its position is still stored.
TEST_F(InputDeviceTest, TouchesMoveEndInPlaceAndEndElsewhere) {
    StartDevice();
    KindClient client(*m_client, m_name);
    struct Step {
        float x, y, force;
    } steps[] = {{0.5f, 0.5f, 0.8f}, {0.5f, 0.5f, 0.0f}, {0.2f, 0.1f, 0.0f}};
    for (const Step& step : steps) {
        in::SetTouchPosAndForce touch;
        touch.set_controller_id(0);
        touch.set_touch_index(0);
        touch.mutable_pos_and_force()->set_x(step.x);
        touch.mutable_pos_and_force()->set_y(step.y);
        touch.mutable_pos_and_force()->set_z(step.force);
        in::SetTouchPosAndForce::Reply reply;
        ASSERT_TRUE(client.Call(touch, reply));
        EXPECT_TRUE(reply.success());
        in::GetTouchPosAndForce read;
        read.set_controller_id(0);
        read.set_touch_index(0);
        in::GetTouchPosAndForce::Reply value;
        ASSERT_TRUE(client.Call(read, value));
        // Exact comparison works because the steps lie inside the ranges, so clamping leaves the
        // floats as they were sent.
        EXPECT_EQ(value.pos_and_force().x(), step.x);
        EXPECT_EQ(value.pos_and_force().y(), step.y);
        EXPECT_EQ(value.pos_and_force().z(), step.force);
    }
    // Touch indexes other than 0 and 1 name no touch.
    for (const uint32_t index : {2u, std::numeric_limits<uint32_t>::max()}) {
        // Index 2 is the first past the end. The largest uint32_t would turn into -1 if it were
        // converted to a signed int, and could then slip under a check for less than 2.
        in::SetTouchPosAndForce touch;
        touch.set_controller_id(0);
        touch.set_touch_index(index);
        // Both forces are tried, so that ending a touch is refused for these indexes as well as
        // starting one.
        for (const float force : {0.5f, 0.0f}) {
            touch.mutable_pos_and_force()->set_x(0.3f);
            touch.mutable_pos_and_force()->set_y(0.3f);
            touch.mutable_pos_and_force()->set_z(force);
            in::SetTouchPosAndForce::Reply reply;
            ASSERT_TRUE(client.Call(touch, reply));
            EXPECT_FALSE(reply.success()) << index;
        }
        in::GetTouchPosAndForce read;
        read.set_controller_id(0);
        read.set_touch_index(index);
        in::GetTouchPosAndForce::Reply value;
        ASSERT_TRUE(client.Call(read, value));
        // Reading an index without a touch still gets an answer, with zeros.
        EXPECT_EQ(value.pos_and_force().x(), 0.0f);
    }
    // Looks at the published sample too: after the last step the touch is inactive, yet it carries
    // the position of its release, x = 0.2.
    const qv::sd::QVInputControllerState published = PublishedState("Input Controller 1");
    EXPECT_FALSE(published.controller().touch_active(0));
    EXPECT_FLOAT_EQ(published.controller().touch_pos_and_force(0).x(), 0.2f);
}

// Feedback cannot be simulated; requests that do not decode whole are
// refused and change nothing.
TEST_F(InputDeviceTest, FeedbackAndUndecodableRequestsAreRefused) {
    StartDevice();
    KindClient client(*m_client, m_name);
    qv::sd::QVInputStartControllerFeedbackPatternLED led;
    led.set_controller_id(0);
    led.set_pattern(qv::sd::QVInputControllerFeedbackPatternLED_1);
    led.set_pattern_param(0);
    led.set_color(qv::sd::QVInputControllerFeedbackColorLED_2);
    EXPECT_EQ(client.ErrorOf(led), "Command [ OnStartHapticsLED ] is not implemented.");
    qv::sd::QVInputStartControllerFeedbackPatternEffectLED effect;
    effect.set_controller_id(0);
    effect.set_effect(qv::sd::QVInputControllerFeedbackEffectLED_0);
    effect.set_speed(qv::sd::QVInputControllerFeedbackEffectSpeedLED_0);
    effect.set_pattern(qv::sd::QVInputControllerFeedbackPatternLED_0);
    effect.set_color(qv::sd::QVInputControllerFeedbackColorLED_0);
    effect.set_effect_param(0);
    EXPECT_EQ(client.ErrorOf(effect), "Command [ OnStartHapticsEffectLED ] is not implemented.");
    qv::sd::QVInputStartControllerFeedbackPatternVibe vibe;
    vibe.set_controller_id(1);
    vibe.set_pattern(qv::sd::QVInputControllerFeedbackPatternVibe_3);
    vibe.set_intensity(qv::sd::QVInputControllerFeedbackIntensity_1);
    EXPECT_EQ(client.ErrorOf(vibe), "Command [ OnStartHapticsBody ] is not implemented.");

    // A trigger without its value.
    in::SetTrigger partial;
    // Just the id is set. The missing trigger value must fail the decoding instead of being read
    // as 0.
    partial.set_controller_id(0);
    EXPECT_NE(client.ErrorOf(partial).find("failed to decode message"), std::string::npos);
    // A button number outside the enumeration (9) on the wire.
    in::SetButtonPressed outOfRange;
    // The length is passed because the text contains a zero byte, at which a string built from the
    // bare literal would end. ParsePartialFromString accepts a message with required fields unset,
    // where ParseFromString would fail.
    ASSERT_TRUE(outOfRange.ParsePartialFromString(std::string("\x08\x00\x10\x09\x18\x01", 6)));
    EXPECT_NE(client.ErrorOf(outOfRange).find("failed to decode message"), std::string::npos);
    // Read from the device itself rather than through a command: the trigger is still 0 and no
    // button is down, so neither refused request left a trace.
    const InputControllerState state =
        m_runner.Run([](InputSparseDevice& device) { return device.GetInputState(0); });
    EXPECT_EQ(state.trigger, 0.0f);
    for (bool down : state.buttons) {
        EXPECT_FALSE(down);
    }
}

// Two resets asked for in one pass send one reset event with the pose the
// reset-requested callbacks left.
TEST_F(InputDeviceTest, ResetsAskedForInOnePassSendOneEvent) {
    StartDevice();
    m_runner.Run([](InputSparseDevice& device) {
        device.AddResetRequestedCallback(1, [&device](uint32_t id) {
            // The callback runs in OnUpdate before the pose is read, so this position has to
            // appear in the event.
            device.GetTransformDispatcher(id)->SetPosition(glm::vec3(0.5f, 1.0f, -0.5f));
        });
        // Both requests are made inside one Run call, so they are pending together.
        device.ResetInputController(1);
        return device.ResetInputController(1);
    });
    // Waits for a second pass, in which a request left over from the first would send another
    // event.
    m_runner.WaitPasses(2);
    int events = 0;
    for (const standin::RecordedRequest& request : m_hub->Hub().GetRecordedRequests()) {
        // The hub records other requests as well. The type name checked here is what makes the
        // static_cast below valid.
        if (request.typeName != "qv.hvx.SendSparseDeviceEvent" || !request.message) {
            continue;
        }
        const auto& sent = static_cast<const hvx::SendSparseDeviceEvent&>(*request.message);
        qv::sd::InputControllerResetEvent reset;
        ASSERT_TRUE(reset.ParseFromString(sent.payload()));
        EXPECT_EQ(reset.controller_id(), 1u);
        EXPECT_EQ(reset.position().x(), 0.5f);
        EXPECT_EQ(reset.position().z(), -0.5f);
        ++events;
    }
    EXPECT_EQ(events, 1);
}

// A reset relayed from another input device is applied only with values a
// pose command takes: a NaN reset leaves controller 0 where it was.
TEST_F(InputDeviceTest, AResetFromAnotherInputDeviceNeedsAFiniteUnitPose) {
    StartDevice();
    KindRunner<InputSparseDevice> other;
    ASSERT_TRUE(other.Start(LoadDataManifest("InputSparseDevice.json", standin::test::UniqueName("other")),
                            std::make_unique<InputCommandHandler>()));
    const int32_t sender = other.Run([](InputSparseDevice& device) { return device.GetDeviceId(); });
    // Sends the event through the client under the other device's id. The rotation has w as its
    // one nonzero part: w = 1 is the identity and w = 0 has no length.
    auto send = [&](float x, float w) {
        qv::sd::InputControllerResetEvent reset;
        reset.set_controller_id(0);
        reset.mutable_position()->set_x(x);
        reset.mutable_position()->set_y(0.0f);
        reset.mutable_position()->set_z(0.0f);
        reset.mutable_rotation()->set_x(0.0f);
        reset.mutable_rotation()->set_y(0.0f);
        reset.mutable_rotation()->set_z(0.0f);
        reset.mutable_rotation()->set_w(w);
        hvx::SendSparseDeviceEvent event;
        event.set_device_id(sender);
        event.set_type_name("qv.sd.InputControllerResetEvent");
        event.set_payload(reset.SerializeAsString());
        hvx::SendSparseDeviceEvent::Reply sent;
        return m_client->Call(event, sent);
    };
    // Reads the position from the dispatcher, where an applied reset would show.
    auto positionX = [&] {
        return m_runner.Run(
            [](InputSparseDevice& device) { return device.GetTransformDispatcher(0)->GetPosition().x; });
    };
    const float before = positionX();
    // NaN is not equal to itself, so the comparisons with this value below work only if it is
    // finite.
    ASSERT_TRUE(std::isfinite(before));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // One bad part per case: a NaN position with a good rotation, then a good position with a NaN
    // rotation, then with one of zero length.
    for (const auto& [x, w] : {std::pair{nan, 1.0f}, std::pair{5.0f, nan}, std::pair{5.0f, 0.0f}}) {
        // Without clearing, the warning of an earlier case would satisfy the wait and the position
        // could be read before this event was handled.
        ClearLog();
        ASSERT_TRUE(send(x, w));
        ASSERT_TRUE(WaitFor([&] { return HasLogged("its pose is not finite", kLogWarning); }));
        EXPECT_EQ(positionX(), before) << x << " " << w;
    }
    // The same route with a valid pose must move the controller, which shows that the cases above
    // were refused and not just lost on the way. The event arrives on its own time, so the
    // position is polled.
    ASSERT_TRUE(send(2.0f, 1.0f));
    EXPECT_TRUE(WaitFor([&] { return positionX() == 2.0f; }));
    other.Stop();
}

// A change made while a pass builds its samples (here by a reset callback of
// controller 1, after controller 0 was published) reaches the next pass.
TEST_F(InputDeviceTest, AChangeMadeDuringAPassIsPublishedByTheNext) {
    StartDevice();
    m_runner.Run([](InputSparseDevice& device) {
        device.AddResetRequestedCallback(1, [&device](uint32_t) {
            // Controller 1 comes second in the loop of OnUpdate, so the state of controller 0 has
            // already gone out without this button.
            device.PressButton(0, qv::sd::QVInputControllerButton_Move);
        });
        device.SetInputControllerTrigger(1, 0.5f);  // this pass publishes
        return device.ResetInputController(1);
    });
    // The first pass runs the callback, and the second publishes the press.
    m_runner.WaitPasses(2);
    EXPECT_TRUE(PublishedState("Input Controller 1").controller().bs_move());
}

// Another thread keeps changing the trigger while the passes run; once it
// stops, the last value is the one published.
TEST_F(InputDeviceTest, ChangesFromAnotherThreadAreNeverLost) {
    StartDevice();
    // The shared pointer keeps the device alive while the writer thread uses it.
    std::shared_ptr<InputSparseDevice> device = m_runner.Device();
    ASSERT_TRUE(device);
    constexpr int kRounds = 20;
    for (int round = 1; round <= kRounds; ++round) {
        // Changes for a few passes, then the last one.
        std::thread writer([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                // Runs through 0.000 to 0.399, for example i = 1234 gives 0.234, so no value from
                // this loop can pass for the final one, which is above 0.5.
                device->SetInputControllerTrigger(0, static_cast<float>(i % 400) / 1000.0f);
            }
            // Differs in each round, from 0.50001 to 0.5002, so a value left from the round before
            // fails the check. The steps of 1e-5 are far wider than the few float steps
            // EXPECT_FLOAT_EQ allows.
            device->SetInputControllerTrigger(0, 0.5f + round * 1e-5f);
        });
        // The last write is finished before the passes are counted.
        writer.join();
        // A pass already under way may have built its sample before the last write. That write
        // marks the device again, so the pass after it publishes the value.
        m_runner.WaitPasses(2);
        EXPECT_FLOAT_EQ(PublishedState("Input Controller 1").controller().trigger_normalized(),
                        0.5f + round * 1e-5f)
            << round;
    }
}

}  // namespace
}  // namespace qv::sd::test
