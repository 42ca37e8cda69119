// The four action factories: what each type and argument list makes, the
// refusals and their records, and the input records and context the actions
// share. No device is needed here.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <peripheralactions/eyetrackingactions.h>
#include <peripheralactions/handtrackingactions.h>
#include <peripheralactions/headposeactions.h>
#include <peripheralactions/inputactions.h>
#include <peripheralactions/peripheralactioncontext.h>

#include "logcapture.h"

namespace qv::sd::test {
namespace {

using Type = PeripheralActionType;
using Arguments = std::vector<std::string>;
using Check = std::function<bool(const PeripheralAction&)>;

// Checks the factories through tables of numeric types and arguments, comparing the class, members
// and input type of what is made, or the log record left by a refusal. The fixture owns one
// factory of each kind and reaches them through an array indexed by Kind, while the log capture it
// derives from supplies the records. Some tests change the logger's global verbosity, so the
// fixture saves it at construction and restores it at the end. The later tests run the actions
// against a context without devices and check the shared input records and touch flags.
enum Kind { kHead, kHand, kInput, kEye, kKindCount };

// Indexed by Kind, so the order must follow the enum. These are the function names that the
// factories pass to their argument reader and that show up in the records.
const char* const kFactoryFunctions[kKindCount] = {
    "qv::sd::HeadposeActionFactory::CreateAction",
    "qv::sd::HandTrackingActionFactory::CreateAction",
    "qv::sd::InputActionFactory::CreateAction",
    "qv::sd::EyeTrackingActionFactory::CreateAction",
};

// The action is of class T and, when given, its members pass members.
template <typename T>
Check Is(std::function<bool(const T&)> members = nullptr) {
    // Returns a closure so that checks for different classes fit in one table column. The members
    // are examined after the cast has succeeded, and an empty function means that the class alone
    // is checked.
    return [members](const PeripheralAction& action) {
        const T* typed = dynamic_cast<const T*>(&action);
        return typed != nullptr && (!members || members(*typed));
    };
}

// For the classes whose one interesting member is the direction; the sign shows whether a Neg type
// negated its axis.
template <typename T>
Check WithDirection(const glm::vec3& direction) {
    return Is<T>([direction](const T& action) { return action.direction == direction; });
}

// Compares both members, so a swapped hand fails even when the direction is right.
template <typename T>
Check WithDirectionAndHand(const glm::vec3& direction, uint8_t hand) {
    return Is<T>([direction, hand](const T& action) { return action.direction == direction && action.hand == hand; });
}

// Unit vectors written out here instead of obtained from AxisVectorFromName, so that an error in
// that function cannot hide itself.
constexpr glm::vec3 kX{1, 0, 0};
constexpr glm::vec3 kY{0, 1, 0};
constexpr glm::vec3 kZ{0, 0, 1};

// Gives the tests the four factories and undoes their changes to the logger, which outlives a
// single test.
class ActionFactoryTest : public LogCapture {
protected:
    void TearDown() override {
        // The verbosity goes back before the capture is taken down, and this happens even when an
        // assertion ended the test early.
        Logger::Get().SetVerbosity(m_verbosity);
        LogCapture::TearDown();
    }

    std::shared_ptr<PeripheralAction> Create(Kind kind, Type type, const Arguments& arguments) {
        return m_factories[kind]->CreateAction(type, arguments);
    }

    HeadposeActionFactory m_head;
    HandTrackingActionFactory m_hand;
    InputActionFactory m_input;
    EyeTrackingActionFactory m_eye;
    // Must stay in the order of Kind, since Create indexes it. The pointers refer to the members
    // above, which live as long as the fixture.
    PeripheralActionFactory* m_factories[kKindCount] = {&m_head, &m_hand, &m_input, &m_eye};
    // Initialized when the fixture is built, before the test body can change the verbosity.
    const int m_verbosity = Logger::Get().GetVerbosity();
};

TEST_F(ActionFactoryTest, EachTypeMakesItsActionFromItsArguments) {
    struct Case {
        Kind kind;
        // A plain number rather than an enum name, so the table also pins the numeric values:
        // reordering the enum makes these cases fail.
        int type;
        Arguments arguments;
        Check check;
        // Tells whether the action announces itself as fed by an axis or by a button.
        PeripheralActionInputType input;
    };
    using Input = PeripheralActionInputType;
    // The mixed-case names show that axes, hands and eyes are matched without regard to case.
    // Cases with superfluous arguments, such as type 24 with "ignored", show which types do not
    // count them. The types sharing a class are told apart by direction, button number or gesture
    // number.
    const Case cases[] = {
        {kHead, 0, {"Z"}, WithDirection<ActionMoveHeadpose>(kZ), Input::Axis},
        {kHead, 1, {"x"}, Is<ActionRotateHeadposeX>(), Input::Axis},
        {kHead, 1, {"Y"}, Is<ActionRotateHeadposeY>(), Input::Axis},
        {kHead, 1, {"z"}, Is<ActionRotateHeadposeZ>(), Input::Axis},
        {kHead, 2, {"Z"}, WithDirection<ActionButtonMoveHeadpose>(-kZ), Input::Button},
        {kHead, 3, {"x"}, WithDirection<ActionButtonMoveHeadpose>(kX), Input::Button},
        {kHead, 4, {"X"}, Is<ActionRotateHeadposeXNeg>(), Input::Button},
        {kHead, 4, {"y"}, Is<ActionRotateHeadposeYNeg>(), Input::Button},
        {kHead, 5, {"z"}, Is<ActionRotateHeadposeZPos>(), Input::Button},
        {kHead, 5, {"y"}, Is<ActionRotateHeadposeYPos>(), Input::Button},
        {kHead, 6, {}, Is<ActionToggleAbsoluteHeadposeMovement>([](auto& a) { return !a.latched; }), Input::Button},
        {kHead, 6, {"any", "thing"}, Is<ActionToggleAbsoluteHeadposeMovement>(), Input::Button},
        {kHand, 7, {"left"}, Is<ActionHandTracking>([](auto& a) { return a.keyPose == 0 && a.hand == 0; }),
         Input::Button},
        {kHand, 11, {"Right"}, Is<ActionHandTracking>([](auto& a) { return a.keyPose == 4 && a.hand == 1; }),
         Input::Button},
        {kHand, 14, {"LEFT"}, Is<ActionHandTracking>([](auto& a) { return a.keyPose == 7 && a.hand == 0; }),
         Input::Button},
        {kHand, 15, {"right"}, Is<ActionHandTracking>([](auto& a) { return a.keyPose == 9 && a.hand == 1; }),
         Input::Button},
        {kHand, 16, {"x", "left"}, WithDirectionAndHand<ActionMoveHandCenter>(kX, 0), Input::Axis},
        {kHand, 17, {"Y", "right"}, WithDirectionAndHand<ActionButtonMoveHandCenter>(-kY, 1), Input::Button},
        {kHand, 18, {"z", "left"}, WithDirectionAndHand<ActionButtonMoveHandCenter>(kZ, 0), Input::Button},
        {kHand, 19, {"y", "Right"}, WithDirectionAndHand<ActionRotateHandCenter>(kY, 1), Input::Axis},
        {kHand, 20, {"x", "left"}, WithDirectionAndHand<ActionButtonRotateHandCenter>(-kX, 0), Input::Button},
        {kHand, 21, {"z", "right"}, WithDirectionAndHand<ActionButtonRotateHandCenter>(kZ, 1), Input::Button},
        {kInput, 22, {"x"}, WithDirection<ActionMoveInputController>(kX), Input::Axis},
        {kInput, 23, {"Y"}, WithDirection<ActionRotateInputController>(kY), Input::Axis},
        {kInput, 24, {"ignored"}, Is<ActionResetInputControllerTransform>(), Input::Button},
        {kInput, 25, {"z"}, WithDirection<ActionButtonMoveInputController>(-kZ), Input::Button},
        {kInput, 26, {"z"}, WithDirection<ActionButtonMoveInputController>(kZ), Input::Button},
        {kInput, 27, {"x"}, WithDirection<ActionButtonRotateInputController>(-kX), Input::Button},
        {kInput, 28, {"y"}, WithDirection<ActionButtonRotateInputController>(kY), Input::Button},
        {kInput, 29, {}, Is<ActionInputControllerButton>([](auto& a) { return a.button == 3; }), Input::Button},
        {kInput, 30, {"a", "b", "c"}, Is<ActionInputControllerButton>([](auto& a) { return a.button == 4; }),
         Input::Button},
        {kInput, 31, {"x"}, Is<ActionInputControllerTrigger>(), Input::Axis},
        {kInput, 32, {}, Is<ActionInputControllerTriggerDown>(), Input::Button},
        {kInput, 33, {"Y", "1"}, Is<ActionInputControllerTouch>([](auto& a) { return a.axis == 1 && a.touch == 1; }),
         Input::Axis},
        {kInput, 33, {"x", "0"}, Is<ActionInputControllerTouch>([](auto& a) { return a.axis == 0 && a.touch == 0; }),
         Input::Axis},
        // "z" is accepted and sets neither coordinate.
        {kInput, 33, {"z", "1"}, Is<ActionInputControllerTouch>([](auto& a) { return a.axis == 2 && a.touch == 1; }),
         Input::Axis},
        {kInput, 34, {"1"}, Is<ActionInputControllerTouchPressure>([](auto& a) { return a.touch == 1; }), Input::Axis},
        {kInput, 35, {"0"}, Is<ActionInputControllerTouchPressureToggle>([](auto& a) { return a.touch == 0; }),
         Input::Button},
        {kInput, 36, {}, Is<ActionInputControllerGesture>([](auto& a) { return a.gestureType == 1; }), Input::Button},
        {kInput, 40, {"x"}, Is<ActionInputControllerGesture>([](auto& a) { return a.gestureType == 5; }),
         Input::Button},
        {kInput, 45, {}, Is<ActionInputControllerGesture>([](auto& a) { return a.gestureType == 10; }), Input::Button},
        {kInput, 46, {"y"}, Is<ActionToggleAbsoluteInputControllerMovement>([](auto& a) { return !a.latched; }),
         Input::Button},
        {kEye, 47, {"x"}, WithDirection<ActionMoveEyeFixation>(kX), Input::Axis},
        {kEye, 48, {"y"}, WithDirection<ActionButtonMoveEyeFixation>(-kY), Input::Button},
        {kEye, 49, {"Z"}, WithDirection<ActionButtonMoveEyeFixation>(kZ), Input::Button},
        {kEye, 50, {}, Is<ActionResetEyeFixation>(), Input::Button},
        {kEye, 51, {"LEFT"}, Is<ActionBlinkEye>([](auto& a) { return a.eye == 0; }), Input::Button},
        {kEye, 51, {"right"}, Is<ActionBlinkEye>([](auto& a) { return a.eye == 1; }), Input::Button},
    };
    for (const Case& c : cases) {
        // Names the failing case by type and first argument; the empty list is tested first
        // because it has no element 0.
        SCOPED_TRACE("type " + std::to_string(c.type) + " " + (c.arguments.empty() ? "" : c.arguments[0]));
        std::shared_ptr<PeripheralAction> action = Create(c.kind, static_cast<Type>(c.type), c.arguments);
        // Ends the test on a null action, since the lines below dereference it.
        ASSERT_TRUE(action);
        EXPECT_TRUE(c.check(*action));
        EXPECT_EQ(action->inputType, c.input);
    }
    // Checked once after the whole table: making an action successfully must not log, not even
    // where extra arguments were ignored.
    EXPECT_TRUE(Entries().empty());
}

TEST_F(ActionFactoryTest, WrongArgumentsAreRefusedWithTheirReason) {
    struct Case {
        Kind kind;
        int type;
        Arguments arguments;
        // The whole text is compared. It shows the argument as the factory read it, so "W" appears
        // as w and "XX" as xx.
        std::string message;
        // True for wrong counts, axes and touch indexes, false for a wrong hand or eye. The two
        // groups of messages differ in this flag, though both have the error level.
        bool forced;
    };
    // For types with two arguments the bad one is placed first in some cases and second in others:
    // {"y", "2"} fails on the touch index, {"v", "0"} on the axis. A lone "left" for type 16 is
    // refused for its count before its value is looked at.
    const Case cases[] = {
        {kHead, 0, {"w"}, "Invalid argument w for action type 0 - should be x, y, or z", true},
        {kHead, 0, {}, "Invalid number of arguments for action 0", true},
        {kHead, 0, {"x", "y"}, "Invalid number of arguments for action 0", true},
        // Compared whole: a trailing blank or an extra letter is refused.
        {kHead, 1, {"x "}, "Invalid argument x  for action type 1 - should be x, y, or z", true},
        {kHead, 5, {"XX"}, "Invalid argument xx for action type 5 - should be x, y, or z", true},
        {kHand, 11, {}, "Invalid number of arguments for action 11", true},
        {kHand, 11, {"Rightt"}, "Invalid argument rightt for hand, should be left or right", false},
        {kHand, 16, {"left"}, "Invalid number of arguments for action 16", true},
        {kHand, 16, {"x", "Up"}, "Invalid argument up for hand, should be left or right", false},
        {kHand, 19, {"q", "left"}, "Invalid argument q for action type 19 - should be x, y, or z", true},
        {kInput, 22, {"W"}, "Invalid argument w for action type 22 - should be x, y, or z", true},
        {kInput, 27, {}, "Invalid number of arguments for action 27", true},
        {kInput, 33, {"y"}, "Invalid number of arguments for action 33", true},
        {kInput, 33, {"y", "2"}, "Invalid argument 2 for action type 33 - should be 0 or 1", true},
        {kInput, 33, {"v", "0"}, "Invalid argument v for action type 33 - should be x, y, or z", true},
        // Touch indexes are compared as given.
        {kInput, 34, {" 0"}, "Invalid argument  0 for action type 34 - should be 0 or 1", true},
        {kInput, 35, {"0", "1"}, "Invalid number of arguments for action 35", true},
        {kEye, 47, {}, "Invalid number of arguments for action 47", true},
        {kEye, 50, {"x"}, "Invalid number of arguments for action 50", true},
        {kEye, 51, {"lef"}, "Invalid argument lef for eye, should be left or right", false},
        {kEye, 51, {"Middle"}, "Invalid argument middle for eye, should be left or right", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Drops the previous case's record, so that the count below covers this case alone.
        ClearLog();
        EXPECT_FALSE(Create(c.kind, static_cast<Type>(c.type), c.arguments));
        const std::vector<Entry> entries = Entries();
        // One refusal must leave exactly one record. The assertion also protects the access to
        // entry 0.
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, c.message);
        EXPECT_EQ(entries[0].level, kLogError);
        EXPECT_EQ(entries[0].forced, c.forced);
        // The record must name the factory that refused, not the argument reader they share.
        EXPECT_EQ(entries[0].function, kFactoryFunctions[c.kind]);
    }
}

// Each factory refuses every number of the others and those of no factory;
// the reason is a verbose record, written only at verbosity 4 and above.
TEST_F(ActionFactoryTest, TypesOfOtherFactoriesAreRefused) {
    // First and last type of each factory, both inclusive, in the order of Kind. Together they
    // cover 0 to 51 without gap or overlap: 7 head, 15 hand, 25 input and 5 eye types.
    const int ranges[kKindCount][2] = {{0, 6}, {7, 21}, {22, 46}, {47, 51}};
    for (int verbosity : {kLogInfo, kLogVerbose}) {
        Logger::Get().SetVerbosity(verbosity);
        for (int kind = 0; kind < kKindCount; ++kind) {
            // Runs one past each end, so -1 and 52 stand for numbers that belong to no factory. Of
            // these 54 numbers the head factory must refuse 47 and the input factory 29.
            for (int type = -1; type <= 52; ++type) {
                if (type >= ranges[kind][0] && type <= ranges[kind][1]) {
                    continue;
                }
                SCOPED_TRACE(std::string(kFactoryFunctions[kind]) + " type " + std::to_string(type));
                ClearLog();
                // The arguments would suit some types and not others, which must not matter: the
                // type is rejected before its arguments are examined, so no count or axis message
                // may appear instead.
                EXPECT_FALSE(Create(static_cast<Kind>(kind), static_cast<Type>(type), {"x", "left"}));
                const std::vector<Entry> entries = Entries();
                // At the lower verbosity the refusal is silent and null is the one sign of it, so
                // there is no record to examine further.
                if (verbosity < kLogVerbose) {
                    EXPECT_TRUE(entries.empty());
                    continue;
                }
                ASSERT_EQ(entries.size(), 1u);
                EXPECT_EQ(entries[0].text,
                          "PeripheralActionType " + std::to_string(type) + " not supported in this factory");
                EXPECT_EQ(entries[0].level, kLogVerbose);
                // Not forced, which agrees with the record's absence at the lower verbosity.
                EXPECT_FALSE(entries[0].forced);
            }
        }
    }
}

// Every action of every factory, with both callbacks, on a context that
// reaches no device: nothing happens and nothing is logged.
TEST_F(ActionFactoryTest, ActionsDoNothingWithoutTheirDevice) {
    PeripheralMovementSettings settings;
    PeripheralActionContext context(settings);
    // The press comes before the release, so an action that latches or holds something passes
    // through both of its branches.
    const PeripheralButtonInput inputs[] = {{.pressed = true}, {.pressed = false}};
    for (int type = 0; type <= 51; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        std::shared_ptr<PeripheralAction> action;
        // Stops at the first factory that makes the type; the factories before it refuse whatever
        // arguments they are given.
        for (int kind = 0; kind < kKindCount && !action; ++kind) {
            // One list for each shape in use: none, an axis, a side, a touch index, an axis with a
            // hand, an axis with a touch index. They are tried until one is accepted, so type 33
            // is refused five times and made from {"x", "0"}.
            for (const Arguments& arguments : {Arguments{}, Arguments{"x"}, Arguments{"left"}, Arguments{"0"},
                                               Arguments{"x", "left"}, Arguments{"x", "0"}}) {
                // The refusals met during the search are expected, so the verbosity is lowered for
                // the attempt and put back straight after it.
                Logger::Get().SetVerbosity(kLogFatal);
                action = Create(static_cast<Kind>(kind), static_cast<Type>(type), arguments);
                Logger::Get().SetVerbosity(m_verbosity);
                if (action) {
                    break;
                }
            }
        }
        // Fails if a type is added within this range for which none of the lists above fits.
        ASSERT_TRUE(action);
        // Discards records left by the search, so that the check below sees just what the
        // callbacks log.
        ClearLog();
        for (const PeripheralButtonInput& input : inputs) {
            // Both callbacks are called on each action whatever its input type; the one it does
            // not override falls to the base class, whose version is empty.
            action->OnButton(context, input);
            action->OnAxis(context, PeripheralAxisInput{.value = 1.0f});
        }
        EXPECT_TRUE(Entries().empty());
    }
    // The context is shared by the actions of the whole loop, so checking it once at the end shows
    // that none of them left a velocity, a request or a held touch behind.
    EXPECT_EQ(context.GetHeadposeVelocity(), glm::vec3(0.0f));
    EXPECT_FALSE(context.TakeToggleAbsoluteHeadposeMovementRequest());
    EXPECT_FALSE(context.TakeToggleAbsoluteInputControllerMovementRequest());
    EXPECT_FALSE(context.GetTouchPressureHeld(0, 0));
}

TEST_F(ActionFactoryTest, InputRecordsAxisNamesAndTouchFlags) {
    // Pins the defaults of an axis record. A caller that sets the value alone, as the test above
    // does, relies on a neutral scale and rate of 1.
    const PeripheralAxisInput axis;
    EXPECT_EQ(axis.value, 0.0f);
    EXPECT_EQ(axis.scale, 1.0f);
    EXPECT_EQ(axis.rate, 1.0f);
    EXPECT_EQ(axis.deadZone, 0.2f);
    EXPECT_EQ(axis.index, 0);

    // The two speeds differ so that a conversion taking the wrong one is noticed. The values are
    // exact in binary, which allows comparing without a tolerance.
    const PeripheralButtonInput button{.pressed = true, .rate = 0.5f, .moveSpeed = 2.0f, .rotateSpeed = 3.0f,
                                       .index = 1};
    const PeripheralAxisInput move = button.ToMoveAxisInput();
    EXPECT_EQ(move.value, 2.0f);
    EXPECT_EQ(move.rate, 0.5f);
    EXPECT_EQ(move.index, 1);
    const PeripheralAxisInput turn = button.ToRotateAxisInput(-1.0f);
    EXPECT_EQ(turn.value, 3.0f);
    // The sign lands in the rate: -1 times 0.5 gives -0.5, while the value keeps rotateSpeed
    // unchanged.
    EXPECT_EQ(turn.rate, -0.5f);
    EXPECT_EQ(turn.scale, 1.0f);
    EXPECT_EQ(turn.deadZone, 0.2f);

    // A known name gives its unit vector and an unknown one the zero vector, not an error.
    EXPECT_EQ(AxisVectorFromName("y"), kY);
    EXPECT_EQ(AxisVectorFromName("X"), glm::vec3(0.0f));  // callers lower-case first
    EXPECT_EQ(AxisVectorFromName(""), glm::vec3(0.0f));

    PeripheralMovementSettings settings;
    PeripheralActionContext context(settings);
    context.SetTouchPressureHeld(1, 1, true);
    EXPECT_TRUE(context.GetTouchPressureHeld(1, 1));
    // The flags are kept per touch: setting touch 1 of controller 1 leaves touch 0 alone.
    EXPECT_FALSE(context.GetTouchPressureHeld(1, 0));
    // Indexes just outside the range: a controller too high, a touch too high and a negative
    // controller. Setting them must be ignored and reading them must give false, without touching
    // the array.
    for (const auto& [controller, touch] : {std::pair{2, 0}, std::pair{0, 2}, std::pair{-1, 0}}) {
        context.SetTouchPressureHeld(controller, touch, true);
        EXPECT_FALSE(context.GetTouchPressureHeld(controller, touch));
    }
}

}  // namespace
}  // namespace qv::sd::test
