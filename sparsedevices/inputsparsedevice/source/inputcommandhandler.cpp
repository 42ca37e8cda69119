// InputCommandHandler: registration and the command bodies.
#include <inputsparsedevice/inputcommandhandler.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <inputsparsedevice/inputsparsedevice.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

namespace qv::sd {
namespace {

// Answers remote commands for the input device's controllers. RegisterHandlers ties message types
// to member functions; a command body then reads its request, calls the InputSparseDevice or a
// controller's TransformDispatcher, and hands a filled reply to Answer. Pose commands go through
// the dispatcher, while buttons, trigger, touches, gestures, type and degrees of freedom go
// through the device's own methods. The bodies do no ID checks themselves: the device refuses a
// bad ID, and its false, null or default result shapes the reply. ToRecord converts a gesture
// message into the record that the three gesture setters pass on.
InputControllerTouchpadGesture ToRecord(const qv::sd::QVInputControllerTouchpadGesture& message) {
    InputControllerTouchpadGesture gesture;
    ProtoUtils::ConvertTo(message, &gesture);
    return gesture;
}

}  // namespace

bool InputCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    // The command bodies below dereference GetKindDevice() without a test of their own, so this
    // check is their precondition. It stands before the first registration, so a failed call
    // leaves the index untouched.
    if (GetKindDevice() == nullptr) {
        LOG_ERROR("InputCommandHandler needs an input device");
        return false;
    }
    using H = InputCommandHandler;
    // Each line pairs one request type with the member that takes it as its parameter. A new
    // command body needs its own line here, or this function will not connect it to the index.
    RegisterKindCommand<qv::sd::QVInputStartControllerFeedbackPatternLED>(commandIndex, &H::OnStartHapticsLED);
    RegisterKindCommand<qv::sd::QVInputStartControllerFeedbackPatternEffectLED>(commandIndex, &H::OnStartHapticsEffectLED);
    RegisterKindCommand<qv::sd::QVInputStartControllerFeedbackPatternVibe>(commandIndex, &H::OnStartHapticsBody);
    RegisterKindCommand<input::SetPosition>(commandIndex, &H::OnSetPosition);
    RegisterKindCommand<input::GetPosition>(commandIndex, &H::OnGetPosition);
    RegisterKindCommand<input::SetOrientation>(commandIndex, &H::OnSetOrientation);
    RegisterKindCommand<input::GetOrientation>(commandIndex, &H::OnGetOrientation);
    RegisterKindCommand<input::SetConnected>(commandIndex, &H::OnSetConnected);
    RegisterKindCommand<input::GetConnected>(commandIndex, &H::OnGetConnected);
    RegisterKindCommand<input::SetButtonPressed>(commandIndex, &H::OnSetButtonPressed);
    RegisterKindCommand<input::GetButtonPressed>(commandIndex, &H::OnGetButtonPressed);
    RegisterKindCommand<input::SetTrigger>(commandIndex, &H::OnSetTrigger);
    RegisterKindCommand<input::GetTrigger>(commandIndex, &H::OnGetTrigger);
    RegisterKindCommand<input::SetTouchPosAndForce>(commandIndex, &H::OnSetTouchPosAndForce);
    RegisterKindCommand<input::GetTouchPosAndForce>(commandIndex, &H::OnGetTouchPosAndForce);
    RegisterKindCommand<input::StartTouchpadGesture>(commandIndex, &H::OnStartTouchpadGesture);
    RegisterKindCommand<input::ContinueTouchpadGesture>(commandIndex, &H::OnContinueTouchpadGesture);
    RegisterKindCommand<input::EndTouchpadGesture>(commandIndex, &H::OnEndTouchpadGesture);
    RegisterKindCommand<input::GetTouchpadGestureTypeActive>(commandIndex, &H::OnGetTouchpadGestureTypeActive);
    RegisterKindCommand<input::GetTouchpadGesture>(commandIndex, &H::OnGetTouchpadGesture);
    RegisterKindCommand<input::GetActiveTouchpadGestureType>(commandIndex, &H::OnGetActiveTouchpadGestureType);
    RegisterKindCommand<input::SetType>(commandIndex, &H::OnSetType);
    RegisterKindCommand<input::GetType>(commandIndex, &H::OnGetType);
    RegisterKindCommand<input::SetDof>(commandIndex, &H::OnSetDof);
    RegisterKindCommand<input::GetDof>(commandIndex, &H::OnGetDof);
    RegisterKindCommand<input::ResetInputController>(commandIndex, &H::OnResetInputController);
    return true;
}

// ---- Feedback ---------------------------------------------------------------

bool InputCommandHandler::OnStartHapticsLED(const qv::sd::QVInputStartControllerFeedbackPatternLED&) {
    return NotImplemented("OnStartHapticsLED");
}

bool InputCommandHandler::OnStartHapticsEffectLED(const qv::sd::QVInputStartControllerFeedbackPatternEffectLED&) {
    return NotImplemented("OnStartHapticsEffectLED");
}

bool InputCommandHandler::OnStartHapticsBody(const qv::sd::QVInputStartControllerFeedbackPatternVibe&) {
    return NotImplemented("OnStartHapticsBody");
}

// ---- Pose -------------------------------------------------------------------

bool InputCommandHandler::OnSetPosition(const input::SetPosition& request) {
    input::SetPosition::Reply reply;
    // Stays false when there is no dispatcher, so a controller ID out of range is still answered,
    // with success unset, instead of ending without a reply.
    bool success = false;
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetKindDevice()->GetTransformDispatcher(request.controller_id())) {
        // The zero start value gives the conversion a defined vector to write into.
        glm::vec3 position(0.0f);
        ProtoUtils::ConvertTo(request.position(), &position);
        success = dispatcher->SetPosition(position);
    }
    reply.set_success(success);
    // The return value is the outcome of answering, not of the operation. Whether the position was
    // accepted travels only in the reply's success field; the other setters work the same way.
    return Answer(reply);
}

bool InputCommandHandler::OnGetPosition(const input::GetPosition& request) {
    // This is also the answer for an ID out of range: no dispatcher is found, the origin stays in
    // place and the reply carries (0, 0, 0).
    glm::vec3 position(0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetKindDevice()->GetTransformDispatcher(request.controller_id())) {
        position = dispatcher->GetPosition();
    }
    input::GetPosition::Reply reply;
    ProtoUtils::ConvertTo(position, reply.mutable_position());
    return Answer(reply);
}

bool InputCommandHandler::OnSetOrientation(const input::SetOrientation& request) {
    input::SetOrientation::Reply reply;
    bool success = false;
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetKindDevice()->GetTransformDispatcher(request.controller_id())) {
        // The glm constructor takes w first, so this is the identity rotation and not a turn about
        // x.
        glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
        ProtoUtils::ConvertTo(request.orientation(), &orientation);
        // Reached only with a dispatcher at hand; its own verdict becomes the success value, just
        // as for the position.
        success = dispatcher->SetOrientation(orientation);
    }
    reply.set_success(success);
    return Answer(reply);
}

bool InputCommandHandler::OnGetOrientation(const input::GetOrientation& request) {
    // Identity instead of an all-zero quaternion, so that the answer for an unknown controller is
    // still a valid rotation.
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = GetKindDevice()->GetTransformDispatcher(request.controller_id())) {
        orientation = dispatcher->GetOrientation();
    }
    input::GetOrientation::Reply reply;
    ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
    return Answer(reply);
}

// ---- Connection, buttons, trigger -------------------------------------------

bool InputCommandHandler::OnSetConnected(const input::SetConnected& request) {
    input::SetConnected::Reply reply;
    // Success means that the controller ID was accepted, not that anything changed: setting the
    // value it already has also reports true.
    reply.set_success(GetKindDevice()->SetInputControllerConnected(request.controller_id(), request.connected()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetConnected(const input::GetConnected& request) {
    input::GetConnected::Reply reply;
    // An ID out of range reads as not connected, because the device returns false for it.
    reply.set_connected(GetKindDevice()->GetInputControllerConnected(request.controller_id()));
    return Answer(reply);
}

bool InputCommandHandler::OnSetButtonPressed(const input::SetButtonPressed& request) {
    input::SetButtonPressed::Reply reply;
    // One command covers both directions. The device checks the controller and button ranges in
    // either branch, and pressing a button that is already down, or releasing one that is up,
    // still succeeds.
    reply.set_success(request.pressed() ? GetKindDevice()->PressButton(request.controller_id(), request.button())
                                        : GetKindDevice()->ReleaseButton(request.controller_id(), request.button()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetButtonPressed(const input::GetButtonPressed& request) {
    input::GetButtonPressed::Reply reply;
    // False stands for a released button as well as for a refused controller or button; a refusal
    // shows up in the log.
    reply.set_pressed(GetKindDevice()->GetButtonPressed(request.controller_id(), request.button()));
    return Answer(reply);
}

bool InputCommandHandler::OnSetTrigger(const input::SetTrigger& request) {
    input::SetTrigger::Reply reply;
    // The value is passed on raw, since the device limits it to 0 to 1. A request of 1.7 is stored
    // as 1.0 and still reports success.
    reply.set_success(GetKindDevice()->SetInputControllerTrigger(request.controller_id(), request.trigger_value()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetTrigger(const input::GetTrigger& request) {
    input::GetTrigger::Reply reply;
    // Returns the stored, already limited value, so it can differ from the one last sent. A bad ID
    // reads as 0.
    reply.set_trigger_value(GetKindDevice()->GetInputControllerTrigger(request.controller_id()));
    return Answer(reply);
}

// ---- Touches ------------------------------------------------------------------

bool InputCommandHandler::OnSetTouchPosAndForce(const input::SetTouchPosAndForce& request) {
    const uint32_t controllerId = request.controller_id();
    const uint32_t touchIndex = request.touch_index();
    // The message packs a touch into one vector: x and y are the position and z is the force.
    const qv::math::QVVec3f& wanted = request.pos_and_force();
    // A reference is enough here, as RegisterHandlers has refused to register without a device.
    InputSparseDevice& device = *GetKindDevice();
    bool success = true;
    // Any force other than zero is a move. A negative one comes here too and is limited to 0 by
    // MoveTouch, so it leaves the touch at the new position but inactive.
    if (wanted.z() != 0.0f) {  // a NaN force counts as a touch
        success = device.MoveTouch(controllerId, touchIndex, wanted.x(), wanted.y(), wanted.z());
    } else {
        // A force of zero means release. The stored position decides whether the touch ends where
        // it is or has to move first. With a bad controller or touch index this reads as zeros,
        // and the calls below then report the failure.
        const glm::vec3 current = device.GetInputControllerTouch(controllerId, touchIndex);
        // The stored position is already limited to -1 to 1. A release at x = 1.5 over a stored
        // 1.0 therefore does not match and takes the other branch, where the move limits it to 1.0
        // again.
        if (wanted.x() == current.x && wanted.y() == current.y) {
            success = device.EndTouch(controllerId, touchIndex);
        } else {
            // A touch that ends elsewhere first moves there, then ends.
            if (current.z == 0.0f) {
                success = device.MoveTouch(controllerId, touchIndex, wanted.x(), wanted.y(), 0.0f) && success;
            }
            // The call stands left of && so that it runs even after an earlier failure; with the
            // operands swapped, a false success would skip it.
            success = device.MoveTouch(controllerId, touchIndex, wanted.x(), wanted.y(), 0.0f) && success;
            // Ending only clears the force, so the position written by the move remains readable
            // afterwards.
            success = device.EndTouch(controllerId, touchIndex) && success;
        }
    }
    input::SetTouchPosAndForce::Reply reply;
    reply.set_success(success);
    return Answer(reply);
}

bool InputCommandHandler::OnGetTouchPosAndForce(const input::GetTouchPosAndForce& request) {
    // For a touch that has ended, this gives its last position with a force of 0. Bad indexes give
    // three zeros.
    const glm::vec3 touch = GetKindDevice()->GetInputControllerTouch(request.controller_id(), request.touch_index());
    input::GetTouchPosAndForce::Reply reply;
    ProtoUtils::ConvertTo(touch, reply.mutable_pos_and_force());
    return Answer(reply);
}

// ---- Touchpad gesture -----------------------------------------------------------

bool InputCommandHandler::OnStartTouchpadGesture(const input::StartTouchpadGesture& request) {
    input::StartTouchpadGesture::Reply reply;
    // The start, continue and end commands differ only in the phase the device stores. Each sends
    // a complete gesture, which replaces the previous record as a whole.
    reply.set_success(GetKindDevice()->StartTouchpadGesture(request.controller_id(), ToRecord(request.gesture())));
    return Answer(reply);
}

bool InputCommandHandler::OnContinueTouchpadGesture(const input::ContinueTouchpadGesture& request) {
    input::ContinueTouchpadGesture::Reply reply;
    reply.set_success(GetKindDevice()->ContinueTouchpadGesture(request.controller_id(), ToRecord(request.gesture())));
    return Answer(reply);
}

bool InputCommandHandler::OnEndTouchpadGesture(const input::EndTouchpadGesture& request) {
    input::EndTouchpadGesture::Reply reply;
    // The end command carries a gesture of its own, and that record is what later reads return.
    reply.set_success(GetKindDevice()->EndTouchpadGesture(request.controller_id(), ToRecord(request.gesture())));
    return Answer(reply);
}

bool InputCommandHandler::OnGetTouchpadGesture(const input::GetTouchpadGesture& request) {
    input::GetTouchpadGesture::Reply reply;
    // The record comes back whatever its phase, so a gesture that has ended can still be read
    // here.
    ProtoUtils::ConvertTo(GetKindDevice()->GetTouchpadGesture(request.controller_id()), reply.mutable_gesture());
    return Answer(reply);
}

bool InputCommandHandler::OnGetTouchpadGestureTypeActive(const input::GetTouchpadGestureTypeActive& request) {
    input::GetTouchpadGestureTypeActive::Reply reply;
    // Unlike the plain record read, this takes the phase into account: after an end it is false
    // even for the matching type.
    reply.set_active(GetKindDevice()->GetTouchpadGestureTypeActive(request.controller_id(), request.gesture_type()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetActiveTouchpadGestureType(const input::GetActiveTouchpadGestureType& request) {
    input::GetActiveTouchpadGestureType::Reply reply;
    // Reports the type in the stored record without looking at its phase. To learn whether that
    // gesture is still running, use the type-active command.
    reply.set_gesture_type(GetKindDevice()->GetInputControllerActiveTouchpadGestureType(request.controller_id()));
    return Answer(reply);
}

// ---- Type, degrees of freedom, reset ------------------------------------------

bool InputCommandHandler::OnSetType(const input::SetType& request) {
    input::SetType::Reply reply;
    // As with the connected flag, repeating the current type succeeds.
    reply.set_success(GetKindDevice()->SetType(request.controller_id(), request.type()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetType(const input::GetType& request) {
    input::GetType::Reply reply;
    // The device returns a declared enumeration value in every case, so the reply never carries a
    // raw number out of range.
    reply.set_type(GetKindDevice()->GetType(request.controller_id()));
    return Answer(reply);
}

bool InputCommandHandler::OnSetDof(const input::SetDof& request) {
    input::SetDof::Reply reply;
    reply.set_success(GetKindDevice()->SetDof(request.controller_id(), request.dof()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetDof(const input::GetDof& request) {
    input::GetDof::Reply reply;
    // A refused ID reads as the None value.
    reply.set_dof(GetKindDevice()->GetDof(request.controller_id()));
    return Answer(reply);
}

bool InputCommandHandler::OnResetInputController(const input::ResetInputController& request) {
    // This only raises a request flag in the device; the pose has not been reset when the reply
    // goes out. The reply is a default one and does not carry the device's result, so a bad ID
    // appears only in the log.
    GetKindDevice()->ResetInputController(request.controller_id());
    return Answer(input::ResetInputController::Reply());
}

}  // namespace qv::sd
