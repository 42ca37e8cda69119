// The input device's state operations without a hub: refusals of bad
// controller ids, touch indexes and buttons, clamps, touches, gestures,
// controller names and the reset callbacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <inputsparsedevice/inputcommandhandler.h>
#include <inputsparsedevice/inputsparsedevice.h>

#include "logcapture.h"

namespace qv::sd::test {
namespace {

using Device = InputSparseDevice;

// Drives an input device directly, with no hub or client: a test calls an operation and reads the
// outcome back through the single-value getters or through the whole record that GetInputState
// returns. The fixture builds a new device for each test, so state set on a controller in one test
// can't reach the next. The LogCapture base collects log entries, which is how a test tells a
// refusal that was reported from one that was silent. Tests that count entries or look at the
// first one must call ClearLog before the operation in question.
class InputDeviceState : public LogCapture {
protected:
    InputSparseDevice device{std::make_unique<InputCommandHandler>()};
};

// A fresh record isn't all zeros: type 1, dof 2 and an orientation with w = 1. Code that clears a
// controller by zeroing its record would therefore not bring it back to this state.
TEST_F(InputDeviceState, StartsDisconnectedWithTheDefaultsOfTheControllerMessage) {
    for (uint32_t id = 0; id < Device::kControllerCount; ++id) {
        const InputControllerState state = device.GetInputState(id);
        EXPECT_FALSE(state.connected);
        EXPECT_EQ(state.controllerType, 1);
        EXPECT_EQ(state.dof, 2);
        // The index follows the slot, so it is 0 for controller 0 and 1 for controller 1, while
        // the other values checked here are the same for both.
        EXPECT_EQ(state.hardwareIndex, id);
        EXPECT_EQ(state.orientation.w, 1.0f);
        EXPECT_EQ(device.GetType(id), qv::sd::QVInputControllerType_1);
        EXPECT_EQ(device.GetDof(id), qv::sd::QVInputControllerDof_6Dof);
    }
    EXPECT_EQ(device.GetUpdateHertz(), Device::kDefaultUpdateHertz);
}

// Every operation refuses controller id 2 (and the largest id), logs it and
// changes nothing; the same operation on controller 1 succeeds.
TEST_F(InputDeviceState, EveryOperationRefusesAControllerIdOutOfRange) {
    const InputControllerTouchpadGesture gesture{{0.5f, 0.5f, 1.0f}, 3, 2, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    // Each row wraps one operation with arguments that are otherwise valid, so the controller id
    // is the one thing that can cause a refusal. The name serves twice: as the trace text on a
    // failure and as the end of the function name expected in the log.
    struct Case {
        const char* name;
        std::function<bool(Device&, uint32_t)> run;  // true when the operation acted
    } cases[] = {
        {"SetInputControllerConnected", [](Device& d, uint32_t id) { return d.SetInputControllerConnected(id, true); }},
        {"PressButton", [](Device& d, uint32_t id) { return d.PressButton(id, qv::sd::QVInputControllerButton_App); }},
        {"ReleaseButton",
         [](Device& d, uint32_t id) { return d.ReleaseButton(id, qv::sd::QVInputControllerButton_App); }},
        {"SetInputControllerTrigger", [](Device& d, uint32_t id) { return d.SetInputControllerTrigger(id, 0.5f); }},
        {"MoveTouch", [](Device& d, uint32_t id) { return d.MoveTouch(id, 1, 0.1f, 0.2f, 0.3f); }},
        {"EndTouch", [](Device& d, uint32_t id) { return d.EndTouch(id, 0); }},
        {"StartTouchpadGesture", [&](Device& d, uint32_t id) { return d.StartTouchpadGesture(id, gesture); }},
        {"ContinueTouchpadGesture", [&](Device& d, uint32_t id) { return d.ContinueTouchpadGesture(id, gesture); }},
        {"EndTouchpadGesture", [&](Device& d, uint32_t id) { return d.EndTouchpadGesture(id, gesture); }},
        {"SetType", [](Device& d, uint32_t id) { return d.SetType(id, qv::sd::QVInputControllerType_2); }},
        {"SetDof", [](Device& d, uint32_t id) { return d.SetDof(id, qv::sd::QVInputControllerDof_3Dof); }},
        {"SetInputState", [](Device& d, uint32_t id) { return d.SetInputState(InputControllerState(), id); }},
        {"ResetInputController", [](Device& d, uint32_t id) { return d.ResetInputController(id); }},
        {"AddResetAppliedCallback",
         [](Device& d, uint32_t id) { return d.AddResetAppliedCallback(id, [](uint32_t) {}); }},
        {"AddResetRequestedCallback",
         [](Device& d, uint32_t id) { return d.AddResetRequestedCallback(id, [](uint32_t) {}); }},
    };
    // 2 is the first id past the end and catches an off-by-one check. The largest id would become
    // -1 if converted to a signed int and would then pass a plain "less than count" test.
    for (const uint32_t badId : {2u, std::numeric_limits<uint32_t>::max()}) {
        for (const Case& test : cases) {
            SCOPED_TRACE(test.name);
            // Entries().front() below must belong to the refused call, and the accepted call at
            // the end of the previous round may have logged something too.
            ClearLog();
            EXPECT_FALSE(test.run(device, badId));
            EXPECT_TRUE(HasLogged("Invalid controller ID " + std::to_string(badId), kLogError));
            const std::string operation = std::string("InputSparseDevice::") + test.name;
            const std::string function = Entries().front().function;
            // Compares only the end of the logged function name, so a namespace or return type in
            // front doesn't matter. "InputSparseDevice::SetDof" has 25 characters: a logged name
            // of 40 is cut at 15. The min keeps a shorter name, say 10 characters, at offset 0,
            // where it simply compares unequal; a plain subtraction would wrap around and make
            // substr throw.
            EXPECT_EQ(function.substr(function.size() - std::min(function.size(), operation.size())), operation);
            // Proves that the row can succeed at all, so the refusal above is due to the id. Row
            // order matters here: the button is pressed before it is released, and the gesture is
            // started before it is continued and ended.
            EXPECT_TRUE(test.run(device, 1));
        }
    }
    // The readers answer false, 0 or zeros.
    EXPECT_FALSE(device.GetInputControllerConnected(2));
    EXPECT_FALSE(device.GetButtonPressed(2, qv::sd::QVInputControllerButton_App));
    EXPECT_EQ(device.GetInputControllerTrigger(2), 0.0f);
    EXPECT_EQ(device.GetInputControllerTouch(2, 1), glm::vec3(0.0f));
    EXPECT_EQ(device.GetTouchpadGesture(2).speed, 0.0f);
    EXPECT_EQ(device.GetInputControllerActiveTouchpadGestureType(2), qv::sd::QVInputControllerTouchpadGestureType_0);
    // Type 0 and no dof differ from the 1 and 2 of a fresh controller, so a caller can tell a
    // refused id from a controller still at its defaults.
    EXPECT_EQ(device.GetType(2), qv::sd::QVInputControllerType_0);
    EXPECT_EQ(device.GetDof(2), qv::sd::QVInputControllerDof_None);
    // No dispatcher exists for a bad id, so callers have to check for null before using the
    // result.
    EXPECT_EQ(device.GetTransformDispatcher(2), nullptr);
    // Controller 0 was never touched.
    const InputControllerState untouched = device.GetInputState(0);
    // Would fail if a bad id were mapped to controller 0 instead of refused: the table connects,
    // presses App and moves touch 1 with force 0.3.
    EXPECT_FALSE(untouched.connected);
    EXPECT_FALSE(untouched.buttons[qv::sd::QVInputControllerButton_App]);
    EXPECT_EQ(untouched.touches[1].z, 0.0f);
}

// Touch indexes and buttons come from clients unchecked: out of range they
// are refused, never used as an index.
TEST_F(InputDeviceState, TouchIndexesAndButtonsOutOfRangeAreRefused) {
    // Valid touch indexes are 0 and 1; as with controller ids, the first bad value and the largest
    // one are tried.
    for (const uint32_t touch : {2u, std::numeric_limits<uint32_t>::max()}) {
        ClearLog();
        EXPECT_FALSE(device.MoveTouch(0, touch, 0.5f, 0.5f, 0.5f));
        EXPECT_FALSE(device.EndTouch(0, touch));
        EXPECT_FALSE(device.GetInputControllerTouchActive(0, touch));
        EXPECT_EQ(device.GetInputControllerTouch(0, touch), glm::vec3(0.0f));
        // One entry from each of the four calls above, the two getters included. The exact count
        // works because the log is cleared at the start of each round.
        EXPECT_EQ(CountLogged("Invalid touch index " + std::to_string(touch), kLogError), 4);
    }
    // The enum type doesn't limit the value: a cast number gets through the compiler, so the range
    // has to be tested at run time before the buttons array is indexed.
    const auto badButton = static_cast<qv::sd::QVInputControllerButton>(5);
    EXPECT_FALSE(device.PressButton(0, badButton));
    EXPECT_FALSE(device.ReleaseButton(0, badButton));
    EXPECT_FALSE(device.GetButtonPressed(0, badButton));
    EXPECT_TRUE(HasLogged("Invalid button 5", kLogError));
    const InputControllerState state = device.GetInputState(0);
    // The refused moves carried force 0.5, so a non-zero z here would mean that one of them had
    // landed in a valid slot.
    for (const QVVec3f& touch : state.touches) {
        EXPECT_EQ(touch.z, 0.0f);
    }
}

// x and y are limited to -1..1 and force to 0..1. An excessive value is stored at the nearest
// limit and the call still returns true, unlike a bad index, which is refused.
TEST_F(InputDeviceState, TouchesAndTriggerAreClamped) {
    struct Case {
        float x, y, force;
        glm::vec3 stored;
    } cases[] = {
        {2.0f, -3.0f, 1.5f, {1.0f, -1.0f, 1.0f}},
        {-0.25f, 0.75f, -2.0f, {-0.25f, 0.75f, 0.0f}},
        {0.5f, 0.5f, 0.8f, {0.5f, 0.5f, 0.8f}},
    };
    for (const Case& test : cases) {
        EXPECT_TRUE(device.MoveTouch(1, 1, test.x, test.y, test.force));
        EXPECT_EQ(device.GetInputControllerTouch(1, 1), test.stored);
        // Being active follows from the stored force alone. The second row moves the touch, but
        // its force of -2 is stored as 0, so the touch counts as inactive.
        EXPECT_EQ(device.GetInputControllerTouchActive(1, 1), test.stored.z != 0.0f);
    }
    // Ending keeps the position.
    EXPECT_TRUE(device.EndTouch(1, 1));
    // The position is that of the last table row, (0.5, 0.5), with only the force of 0.8 set to 0.
    // Adding a row at the end of the table changes what is expected here.
    EXPECT_EQ(device.GetInputControllerTouch(1, 1), glm::vec3(0.5f, 0.5f, 0.0f));
    EXPECT_FALSE(device.GetInputControllerTouchActive(1, 1));

    // Pairs of value set and value stored, limited to 0..1. Neighbouring rows store different
    // values (1, 0, 0.25), so each call is a real change.
    const std::pair<float, float> triggers[] = {{3.0f, 1.0f}, {-1.0f, 0.0f}, {0.25f, 0.25f}};
    for (const auto& [set, stored] : triggers) {
        EXPECT_TRUE(device.SetInputControllerTrigger(0, set));
        EXPECT_EQ(device.GetInputControllerTrigger(0), stored);
        EXPECT_EQ(device.GetInputState(0).trigger, stored);
    }
    // A record copied in (a session load) is what the readers see, and
    // setting the trigger set before it is a change again.
    InputControllerState copied = device.GetInputState(0);
    copied.trigger = 0.75f;
    device.SetInputState(copied, 0);
    EXPECT_EQ(device.GetInputControllerTrigger(0), 0.75f);
    // 0.25 is also the last value the loop passed to this setter, while the record now holds 0.75.
    // A setter comparing with its own remembered value would see no change and leave 0.75 in
    // place; it has to compare with the record.
    EXPECT_TRUE(device.SetInputControllerTrigger(0, 0.25f));
    EXPECT_EQ(device.GetInputControllerTrigger(0), 0.25f);
    EXPECT_EQ(device.GetInputState(0).trigger, 0.25f);
}

TEST_F(InputDeviceState, AnEndedGestureIsNoLongerActiveButKeepsItsType) {
    const auto type = static_cast<qv::sd::QVInputControllerTouchpadGestureType>(4);
    InputControllerTouchpadGesture gesture;
    gesture.type = type;
    gesture.radius = 0.5f;
    ASSERT_TRUE(device.StartTouchpadGesture(0, gesture));
    // Start alone makes the type active; no continue is needed first.
    EXPECT_TRUE(device.GetTouchpadGestureTypeActive(0, type));
    EXPECT_EQ(device.GetInputState(0).gestureState, qv::sd::QVInputControllerTouchpadGestureState_Start);
    ASSERT_TRUE(device.ContinueTouchpadGesture(0, gesture));
    EXPECT_EQ(device.GetInputState(0).gestureState, qv::sd::QVInputControllerTouchpadGestureState_Continue);
    ASSERT_TRUE(device.EndTouchpadGesture(0, gesture));
    // The type is still 4 after the end, as the next check shows, so the answer has to depend on
    // the gesture state as well as on a matching type.
    EXPECT_FALSE(device.GetTouchpadGestureTypeActive(0, type));
    EXPECT_EQ(device.GetInputControllerActiveTouchpadGestureType(0), type);
    EXPECT_EQ(device.GetTouchpadGesture(0).radius, 0.5f);
}

// The record is copied whole except for hardwareIndex: 7 goes in, and controller 1 still reports
// 1. A record taken from one controller can thus be applied to another without giving both the
// same index.
TEST_F(InputDeviceState, SetInputStateKeepsTheHardwareIndex) {
    InputControllerState state;
    state.connected = true;
    state.buttons[qv::sd::QVInputControllerButton_Bumper] = true;
    state.hardwareIndex = 7;
    ASSERT_TRUE(device.SetInputState(state, 1));
    const InputControllerState stored = device.GetInputState(1);
    EXPECT_TRUE(stored.connected);
    EXPECT_TRUE(device.GetButtonPressed(1, qv::sd::QVInputControllerButton_Bumper));
    EXPECT_EQ(stored.hardwareIndex, 1);
}

// The id is the number in the name minus one, with trailing text ignored: "12abc" reads as 12 and
// gives 11. No number, zero or a negative one gives 0 instead of wrapping around. There is no
// upper limit, so 11 comes back although no such controller exists, and the id still needs a range
// check before use.
TEST(InputControllerNames, MapToControllerIds) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"Input Controller 1", 0}, {"Input Controller 2", 1}, {"Input Controller 0", 0}, {"Input Controller x", 0},
        {"Input Controller -4", 0}, {"Input Controller 12abc", 11}, {"Input Controller ", 0}, {"Input", 0}, {"", 0},
    };
    for (const auto& [name, id] : cases) {
        EXPECT_EQ(InputSparseDevice::GetControllerIdFromName(name), id) << name;
    }
}

// A received reset runs the controller's callbacks without holding the
// device's lock, so they may call back into the device.
TEST_F(InputDeviceState, ResetCallbacksMayCallBackIntoTheDevice) {
    std::vector<std::string> calls;
    // Both controllers get both callbacks, so a reset of controller 1 that also ran those of
    // controller 0 would show up in calls.
    for (uint32_t id = 0; id < Device::kControllerCount; ++id) {
        device.AddResetAppliedCallback(id, [&](uint32_t controllerId) {
            device.SetInputControllerConnected(controllerId, true);
            calls.push_back("first " + std::to_string(controllerId));
        });
        // Registers a further callback from inside a running one, which needs the device's
        // callback storage to be usable during the run.
        device.AddResetAppliedCallback(id, [&](uint32_t controllerId) {
            device.AddResetRequestedCallback(controllerId, [](uint32_t) {});
            calls.push_back("second " + std::to_string(controllerId));
        });
    }
    device.OnInputControllerReset(1, glm::vec3(1.0f, 2.0f, 3.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    // Callbacks run in the order they were added and receive the id of the controller that was
    // reset.
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "second 1"}));
    EXPECT_TRUE(device.GetInputControllerConnected(1));
    EXPECT_FALSE(device.GetInputControllerConnected(0));

    calls.clear();
    ClearLog();
    // A reset for an unknown controller is logged and dropped before any callback runs.
    device.OnInputControllerReset(5, glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(HasLogged("Invalid controller ID 5", kLogError));
}

}  // namespace
}  // namespace qv::sd::test
