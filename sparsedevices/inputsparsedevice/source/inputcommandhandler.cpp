// InputCommandHandler: registration and the command bodies.
#include <inputsparsedevice/inputcommandhandler.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <inputsparsedevice/inputsparsedevice.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

namespace qv::sd {
namespace {

InputControllerTouchpadGesture ToRecord(const qv::sd::QVInputControllerTouchpadGesture& message) {
    InputControllerTouchpadGesture gesture;
    ProtoUtils::ConvertTo(message, &gesture);
    return gesture;
}

}  // namespace

void InputCommandHandler::SetDevice(SparseDevice* device) {
    m_inputDevice = dynamic_cast<InputSparseDevice*>(device);
    ASparseDeviceCommandHandler::SetDevice(device);
}

bool InputCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    if (m_inputDevice == nullptr) {
        LOG_ERROR("InputCommandHandler needs an input device");
        return false;
    }
    using H = InputCommandHandler;
    constexpr int32_t kIndex = kDeviceKindCommandHandlerIndex;
    RegisterCommand<qv::sd::QVInputStartControllerFeedbackPatternLED>(commandIndex, kIndex, &H::OnStartHapticsLED);
    RegisterCommand<qv::sd::QVInputStartControllerFeedbackPatternEffectLED>(commandIndex, kIndex,
                                                                            &H::OnStartHapticsEffectLED);
    RegisterCommand<qv::sd::QVInputStartControllerFeedbackPatternVibe>(commandIndex, kIndex, &H::OnStartHapticsBody);
    RegisterCommand<input::SetPosition>(commandIndex, kIndex, &H::OnSetPosition);
    RegisterCommand<input::GetPosition>(commandIndex, kIndex, &H::OnGetPosition);
    RegisterCommand<input::SetOrientation>(commandIndex, kIndex, &H::OnSetOrientation);
    RegisterCommand<input::GetOrientation>(commandIndex, kIndex, &H::OnGetOrientation);
    RegisterCommand<input::SetConnected>(commandIndex, kIndex, &H::OnSetConnected);
    RegisterCommand<input::GetConnected>(commandIndex, kIndex, &H::OnGetConnected);
    RegisterCommand<input::SetButtonPressed>(commandIndex, kIndex, &H::OnSetButtonPressed);
    RegisterCommand<input::GetButtonPressed>(commandIndex, kIndex, &H::OnGetButtonPressed);
    RegisterCommand<input::SetTrigger>(commandIndex, kIndex, &H::OnSetTrigger);
    RegisterCommand<input::GetTrigger>(commandIndex, kIndex, &H::OnGetTrigger);
    RegisterCommand<input::SetTouchPosAndForce>(commandIndex, kIndex, &H::OnSetTouchPosAndForce);
    RegisterCommand<input::GetTouchPosAndForce>(commandIndex, kIndex, &H::OnGetTouchPosAndForce);
    RegisterCommand<input::StartTouchpadGesture>(commandIndex, kIndex, &H::OnStartTouchpadGesture);
    RegisterCommand<input::ContinueTouchpadGesture>(commandIndex, kIndex, &H::OnContinueTouchpadGesture);
    RegisterCommand<input::EndTouchpadGesture>(commandIndex, kIndex, &H::OnEndTouchpadGesture);
    RegisterCommand<input::GetTouchpadGestureTypeActive>(commandIndex, kIndex, &H::OnGetTouchpadGestureTypeActive);
    RegisterCommand<input::GetTouchpadGesture>(commandIndex, kIndex, &H::OnGetTouchpadGesture);
    RegisterCommand<input::GetActiveTouchpadGestureType>(commandIndex, kIndex, &H::OnGetActiveTouchpadGestureType);
    RegisterCommand<input::SetType>(commandIndex, kIndex, &H::OnSetType);
    RegisterCommand<input::GetType>(commandIndex, kIndex, &H::OnGetType);
    RegisterCommand<input::SetDof>(commandIndex, kIndex, &H::OnSetDof);
    RegisterCommand<input::GetDof>(commandIndex, kIndex, &H::OnGetDof);
    RegisterCommand<input::ResetInputController>(commandIndex, kIndex, &H::OnResetInputController);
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
    bool success = false;
    if (std::shared_ptr<TransformDispatcher> dispatcher = m_inputDevice->GetTransformDispatcher(request.controller_id())) {
        glm::vec3 position(0.0f);
        ProtoUtils::ConvertTo(request.position(), &position);
        success = dispatcher->SetPosition(position);
    }
    reply.set_success(success);
    return Answer(reply);
}

bool InputCommandHandler::OnGetPosition(const input::GetPosition& request) {
    glm::vec3 position(0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = m_inputDevice->GetTransformDispatcher(request.controller_id())) {
        position = dispatcher->GetPosition();
    }
    input::GetPosition::Reply reply;
    ProtoUtils::ConvertTo(position, reply.mutable_position());
    return Answer(reply);
}

bool InputCommandHandler::OnSetOrientation(const input::SetOrientation& request) {
    input::SetOrientation::Reply reply;
    bool success = false;
    if (std::shared_ptr<TransformDispatcher> dispatcher = m_inputDevice->GetTransformDispatcher(request.controller_id())) {
        glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
        ProtoUtils::ConvertTo(request.orientation(), &orientation);
        success = dispatcher->SetOrientation(orientation);
    }
    reply.set_success(success);
    return Answer(reply);
}

bool InputCommandHandler::OnGetOrientation(const input::GetOrientation& request) {
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    if (std::shared_ptr<TransformDispatcher> dispatcher = m_inputDevice->GetTransformDispatcher(request.controller_id())) {
        orientation = dispatcher->GetOrientation();
    }
    input::GetOrientation::Reply reply;
    ProtoUtils::ConvertTo(orientation, reply.mutable_orientation());
    return Answer(reply);
}

// ---- Connection, buttons, trigger -------------------------------------------

bool InputCommandHandler::OnSetConnected(const input::SetConnected& request) {
    input::SetConnected::Reply reply;
    reply.set_success(m_inputDevice->SetInputControllerConnected(request.controller_id(), request.connected()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetConnected(const input::GetConnected& request) {
    input::GetConnected::Reply reply;
    reply.set_connected(m_inputDevice->GetInputControllerConnected(request.controller_id()));
    return Answer(reply);
}

bool InputCommandHandler::OnSetButtonPressed(const input::SetButtonPressed& request) {
    input::SetButtonPressed::Reply reply;
    reply.set_success(request.pressed() ? m_inputDevice->PressButton(request.controller_id(), request.button())
                                        : m_inputDevice->ReleaseButton(request.controller_id(), request.button()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetButtonPressed(const input::GetButtonPressed& request) {
    input::GetButtonPressed::Reply reply;
    reply.set_pressed(m_inputDevice->GetButtonPressed(request.controller_id(), request.button()));
    return Answer(reply);
}

bool InputCommandHandler::OnSetTrigger(const input::SetTrigger& request) {
    input::SetTrigger::Reply reply;
    reply.set_success(m_inputDevice->SetInputControllerTrigger(request.controller_id(), request.trigger_value()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetTrigger(const input::GetTrigger& request) {
    input::GetTrigger::Reply reply;
    reply.set_trigger_value(m_inputDevice->GetInputControllerTrigger(request.controller_id()));
    return Answer(reply);
}

// ---- Touches ------------------------------------------------------------------

bool InputCommandHandler::OnSetTouchPosAndForce(const input::SetTouchPosAndForce& request) {
    const uint32_t controllerId = request.controller_id();
    const uint32_t touchIndex = request.touch_index();
    const qv::math::QVVec3f& wanted = request.pos_and_force();
    InputSparseDevice& device = *m_inputDevice;
    bool success = true;
    if (wanted.z() != 0.0f) {  // a NaN force counts as a touch
        success = device.MoveTouch(controllerId, touchIndex, wanted.x(), wanted.y(), wanted.z());
    } else {
        const glm::vec3 current = device.GetInputControllerTouch(controllerId, touchIndex);
        if (wanted.x() == current.x && wanted.y() == current.y) {
            success = device.EndTouch(controllerId, touchIndex);
        } else {
            // A touch that ends elsewhere first moves there, then ends.
            if (current.z == 0.0f) {
                success = device.MoveTouch(controllerId, touchIndex, wanted.x(), wanted.y(), 0.0f) && success;
            }
            success = device.MoveTouch(controllerId, touchIndex, wanted.x(), wanted.y(), 0.0f) && success;
            success = device.EndTouch(controllerId, touchIndex) && success;
        }
    }
    input::SetTouchPosAndForce::Reply reply;
    reply.set_success(success);
    return Answer(reply);
}

bool InputCommandHandler::OnGetTouchPosAndForce(const input::GetTouchPosAndForce& request) {
    const glm::vec3 touch = m_inputDevice->GetInputControllerTouch(request.controller_id(), request.touch_index());
    input::GetTouchPosAndForce::Reply reply;
    ProtoUtils::ConvertTo(touch, reply.mutable_pos_and_force());
    return Answer(reply);
}

// ---- Touchpad gesture -----------------------------------------------------------

bool InputCommandHandler::OnStartTouchpadGesture(const input::StartTouchpadGesture& request) {
    input::StartTouchpadGesture::Reply reply;
    reply.set_success(m_inputDevice->StartTouchpadGesture(request.controller_id(), ToRecord(request.gesture())));
    return Answer(reply);
}

bool InputCommandHandler::OnContinueTouchpadGesture(const input::ContinueTouchpadGesture& request) {
    input::ContinueTouchpadGesture::Reply reply;
    reply.set_success(m_inputDevice->ContinueTouchpadGesture(request.controller_id(), ToRecord(request.gesture())));
    return Answer(reply);
}

bool InputCommandHandler::OnEndTouchpadGesture(const input::EndTouchpadGesture& request) {
    input::EndTouchpadGesture::Reply reply;
    reply.set_success(m_inputDevice->EndTouchpadGesture(request.controller_id(), ToRecord(request.gesture())));
    return Answer(reply);
}

bool InputCommandHandler::OnGetTouchpadGesture(const input::GetTouchpadGesture& request) {
    input::GetTouchpadGesture::Reply reply;
    ProtoUtils::ConvertTo(m_inputDevice->GetTouchpadGesture(request.controller_id()), reply.mutable_gesture());
    return Answer(reply);
}

bool InputCommandHandler::OnGetTouchpadGestureTypeActive(const input::GetTouchpadGestureTypeActive& request) {
    input::GetTouchpadGestureTypeActive::Reply reply;
    reply.set_active(m_inputDevice->GetTouchpadGestureTypeActive(request.controller_id(), request.gesture_type()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetActiveTouchpadGestureType(const input::GetActiveTouchpadGestureType& request) {
    input::GetActiveTouchpadGestureType::Reply reply;
    reply.set_gesture_type(m_inputDevice->GetInputControllerActiveTouchpadGestureType(request.controller_id()));
    return Answer(reply);
}

// ---- Type, degrees of freedom, reset ------------------------------------------

bool InputCommandHandler::OnSetType(const input::SetType& request) {
    input::SetType::Reply reply;
    reply.set_success(m_inputDevice->SetType(request.controller_id(), request.type()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetType(const input::GetType& request) {
    input::GetType::Reply reply;
    reply.set_type(m_inputDevice->GetType(request.controller_id()));
    return Answer(reply);
}

bool InputCommandHandler::OnSetDof(const input::SetDof& request) {
    input::SetDof::Reply reply;
    reply.set_success(m_inputDevice->SetDof(request.controller_id(), request.dof()));
    return Answer(reply);
}

bool InputCommandHandler::OnGetDof(const input::GetDof& request) {
    input::GetDof::Reply reply;
    reply.set_dof(m_inputDevice->GetDof(request.controller_id()));
    return Answer(reply);
}

bool InputCommandHandler::OnResetInputController(const input::ResetInputController& request) {
    m_inputDevice->ResetInputController(request.controller_id());
    return Answer(input::ResetInputController::Reply());
}

}  // namespace qv::sd
