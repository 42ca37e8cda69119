// HandTrackingCommandHandler: registration and the hand-state commands.
#include <handtrackingsparsedevice/handtrackingcommandhandler.h>

#include <protoutils/protoutils.h>

namespace qv::sd {

// Turns hand-tracking command messages into calls on the HandTrackingSparseDevice and sends back
// one reply. RegisterHandlers ties each message type to its method. The state commands first fetch
// the device through DeviceFor, then convert between the message and a HandStateRecord, while
// range checks and locking are left to the device. The create, destroy and configuration commands
// go straight to NotImplemented.
bool HandTrackingCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using H = HandTrackingCommandHandler;
    RegisterKindCommand<QVHandTrackingCreate>(commandIndex, &H::OnQVHandTrackingCreate);
    RegisterKindCommand<QVHandTrackingDestroy>(commandIndex, &H::OnQVHandTrackingDestroy);
    RegisterKindCommand<QVHandTrackingSetConfiguration>(commandIndex, &H::OnQVHandTrackingSetConfiguration);
    RegisterKindCommand<SetHandTrackingState>(commandIndex, &H::OnSetHandTrackingState);
    RegisterKindCommand<GetHandTrackingState>(commandIndex, &H::OnGetHandTrackingState);
    return true;
}

bool HandTrackingCommandHandler::OnQVHandTrackingCreate(const QVHandTrackingCreate& /*request*/) {
    return NotImplemented("OnQVHandTrackingCreate");
}

bool HandTrackingCommandHandler::OnQVHandTrackingDestroy(const QVHandTrackingDestroy& /*request*/) {
    return NotImplemented("OnQVHandTrackingDestroy");
}

bool HandTrackingCommandHandler::OnQVHandTrackingSetConfiguration(const QVHandTrackingSetConfiguration& /*request*/) {
    return NotImplemented("OnQVHandTrackingSetConfiguration");
}

// A null result means the error reply has already been attempted and outAnswered holds its
// outcome. The caller then has to return outAnswered at once, or the command would be answered
// twice. With a device, outAnswered stays false and the caller owes the reply.
HandTrackingSparseDevice* HandTrackingCommandHandler::DeviceFor(const std::string& typeName, bool& outAnswered) {
    HandTrackingSparseDevice* device = GetKindDevice();
    outAnswered = false;
    if (device == nullptr) {
        outAnswered = AnswerError(typeName, "no hand-tracking device to handle command type: " + typeName);
    }
    return device;
}

bool HandTrackingCommandHandler::OnSetHandTrackingState(const SetHandTrackingState& request) {
    bool answered = false;
    HandTrackingSparseDevice* device = DeviceFor(request.GetTypeName(), answered);
    if (device == nullptr) {
        return answered;
    }
    HandStateRecord record;
    ProtoUtils::ConvertTo(request.state(), &record);
    SetHandTrackingState::Reply reply;
    // A refused hand index or key pose comes back as a normal reply with success false, not as an
    // error answer.
    reply.set_success(device->SetHandTrackingState(static_cast<uint8_t>(request.hand()), record));
    return Answer(reply);
}

bool HandTrackingCommandHandler::OnGetHandTrackingState(const GetHandTrackingState& request) {
    bool answered = false;
    HandTrackingSparseDevice* device = DeviceFor(request.GetTypeName(), answered);
    if (device == nullptr) {
        return answered;
    }
    HandStateRecord record;
    // The device fills record with a copy taken under its own mutex, so the conversion below runs
    // without a lock. On a refused index record holds no state, hence the error answer in place of
    // a reply.
    if (!device->GetHandTrackingState(static_cast<uint8_t>(request.hand()), record)) {
        return AnswerError(request.GetTypeName(), "Invalid hand index");
    }
    GetHandTrackingState::Reply reply;
    ProtoUtils::ConvertTo(record, reply.mutable_state());
    return Answer(reply);
}

}  // namespace qv::sd
