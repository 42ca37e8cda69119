// The hand-tracking actions: a key pose while a control is held, and moves
// and turns of a hand's centre.
#pragma once

#include <cstdint>
#include <memory>

#include <glm/vec3.hpp>

#include <peripheralactions/peripheralaction.h>
#include <peripheralactions/peripheralactionfactory.h>

namespace qv::sd {

// Every callback acts on the hand given when the action was made (0 left,
// 1 right; the input's index is not read) of the context's hand-tracking
// device, and does nothing when the device is missing.

// The hand's key pose (a qv::sd::QVHandTrackingKeyPose value) while pressed,
// no hand (9) when released.
struct ActionHandTracking : PeripheralButtonAction {
    ActionHandTracking(int32_t pose, uint8_t handIndex) : keyPose(pose), hand(handIndex) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    int32_t keyPose;
    uint8_t hand;
};

// Moves the hand centre by direction × value × rate along world axes.
struct ActionMoveHandCenter : PeripheralAxisAction {
    ActionMoveHandCenter(const glm::vec3& axis, uint8_t handIndex) : direction(axis), hand(handIndex) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    glm::vec3 direction;
    uint8_t hand;
};

// Turns the hand centre about its own axes by the Euler angles, in radians,
// direction × value × rate.
struct ActionRotateHandCenter : PeripheralAxisAction {
    ActionRotateHandCenter(const glm::vec3& axis, uint8_t handIndex) : direction(axis), hand(handIndex) {}
    void OnAxis(PeripheralActionContext& context, const PeripheralAxisInput& input) override;

    glm::vec3 direction;
    uint8_t hand;
};

// On every report, pressed or released, moves the hand centre by
// direction × rate² (the speeds of the input are not read).
struct ActionButtonMoveHandCenter : PeripheralButtonAction {
    ActionButtonMoveHandCenter(const glm::vec3& axis, uint8_t handIndex) : direction(axis), hand(handIndex) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    glm::vec3 direction;
    uint8_t hand;
};

// On every report, pressed or released, turns the hand centre about its own
// axes by direction × rate² radians (the speeds of the input are not read).
struct ActionButtonRotateHandCenter : PeripheralButtonAction {
    ActionButtonRotateHandCenter(const glm::vec3& axis, uint8_t handIndex) : direction(axis), hand(handIndex) {}
    void OnButton(PeripheralActionContext& context, const PeripheralButtonInput& input) override;

    glm::vec3 direction;
    uint8_t hand;
};

// Types 7 to 21.
class HandTrackingActionFactory : public PeripheralActionFactory {
public:
    std::shared_ptr<PeripheralAction> CreateAction(const PeripheralActionType& type,
                                                   const std::vector<std::string>& arguments) override;
};

}  // namespace qv::sd
