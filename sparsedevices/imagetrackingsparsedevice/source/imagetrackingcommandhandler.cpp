// ImageTrackingCommandHandler: registration, the API commands' default
// answers and the simulation commands.
#include <imagetrackingsparsedevice/imagetrackingcommandhandler.h>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <logging/logger.h>
#include <protoutils/protoutils.h>

namespace qv::sd {

// Binds every command type to a member function and answers it. The API commands are answered with
// a not-implemented error, while the simulation commands read or change one target of the device,
// chosen by its handle. A simulation command goes through the same path each time: fetch the
// device, convert between message and glm types, call the device method, and send the outcome with
// Answer. A missing device and an unknown handle are ordinary outcomes here: setters reply success
// false and getters reply not_found with a default value. The handler keeps no target data of its
// own, so the device's locking covers all access to it.
bool ImageTrackingCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using H = ImageTrackingCommandHandler;
    RegisterKindCommand<QVImageTrackerInitSettings>(commandIndex, &H::OnQVImageTrackerInitSettings);
    RegisterKindCommand<QVImageTrackerCreate>(commandIndex, &H::OnQVImageTrackerCreate);
    RegisterKindCommand<QVImageTrackerDestroy>(commandIndex, &H::OnQVImageTrackerDestroy);
    RegisterKindCommand<QVImageTrackerAddTargetFromImageFile>(commandIndex, &H::OnQVImageTrackerAddTargetFromImageFile);
    RegisterKindCommand<QVImageTrackerAddTargetFromArray>(commandIndex, &H::OnQVImageTrackerAddTargetFromArray);
    RegisterKindCommand<QVImageTrackerRemoveTarget>(commandIndex, &H::OnQVImageTrackerRemoveTarget);
    RegisterKindCommand<QVImageTrackerUpdateTargetSettings>(commandIndex, &H::OnQVImageTrackerUpdateTargetSettings);
    RegisterKindCommand<QVImageTrackerGetTargetStaticData>(commandIndex, &H::OnQVImageTrackerGetTargetStaticData);
    RegisterKindCommand<QVImageTrackerUpdateSettings>(commandIndex, &H::OnQVImageTrackerUpdateSettings);
    RegisterKindCommand<SetTargetPosition>(commandIndex, &H::OnSetTargetPosition);
    RegisterKindCommand<SetTargetOrientation>(commandIndex, &H::OnSetTargetOrientation);
    RegisterKindCommand<SetTargetResult>(commandIndex, &H::OnSetTargetResult);
    RegisterKindCommand<GetTargetPosition>(commandIndex, &H::OnGetTargetPosition);
    RegisterKindCommand<GetTargetOrientation>(commandIndex, &H::OnGetTargetOrientation);
    RegisterKindCommand<GetTargetResult>(commandIndex, &H::OnGetTargetResult);
    return true;
}

bool ImageTrackingCommandHandler::OnQVImageTrackerInitSettings(const QVImageTrackerInitSettings&) {
    // The string becomes part of what the client receives: "Command [ OnQVImageTrackerInitSettings
    // ] is not implemented.". Changing it changes the reply, and the device test compares the
    // whole text.
    return NotImplemented("OnQVImageTrackerInitSettings");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerCreate(const QVImageTrackerCreate&) {
    return NotImplemented("OnQVImageTrackerCreate");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerDestroy(const QVImageTrackerDestroy&) {
    return NotImplemented("OnQVImageTrackerDestroy");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromImageFile(const QVImageTrackerAddTargetFromImageFile&) {
    return NotImplemented("OnQVImageTrackerAddTargetFromImageFile");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerAddTargetFromArray(const QVImageTrackerAddTargetFromArray&) {
    return NotImplemented("OnQVImageTrackerAddTargetFromArray");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerRemoveTarget(const QVImageTrackerRemoveTarget&) {
    return NotImplemented("OnQVImageTrackerRemoveTarget");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerUpdateTargetSettings(const QVImageTrackerUpdateTargetSettings&) {
    return NotImplemented("OnQVImageTrackerUpdateTargetSettings");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerGetTargetStaticData(const QVImageTrackerGetTargetStaticData&) {
    return NotImplemented("OnQVImageTrackerGetTargetStaticData");
}
bool ImageTrackingCommandHandler::OnQVImageTrackerUpdateSettings(const QVImageTrackerUpdateSettings&) {
    return NotImplemented("OnQVImageTrackerUpdateSettings");
}

// Success is false for a missing device, an unknown handle or a position the target's dispatcher
// refuses; the reply does not tell these cases apart.
bool ImageTrackingCommandHandler::OnSetTargetPosition(const SetTargetPosition& request) {
    LOG_VERBOSE("ImageTrackingCommandHandler::OnSetTargetPosition");
    glm::vec3 position(0.0f);
    ProtoUtils::ConvertTo(request.position(), &position);
    ImageTrackingSparseDevice* device = GetKindDevice();
    SetTargetPosition::Reply reply;
    // The null test has to stay on the left, because && then skips the device call when there is
    // no device.
    reply.set_success(device != nullptr && device->SetTargetPosition(request.target_handle(), position));
    return Answer(reply);
}

bool ImageTrackingCommandHandler::OnSetTargetOrientation(const SetTargetOrientation& request) {
    LOG_VERBOSE("ImageTrackingCommandHandler::OnSetTargetOrientation");
    // This glm constructor takes w first, so 1, 0, 0, 0 is the identity rotation and not a half
    // turn about x.
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    ProtoUtils::ConvertTo(request.orientation(), &orientation);
    ImageTrackingSparseDevice* device = GetKindDevice();
    SetTargetOrientation::Reply reply;
    reply.set_success(device != nullptr && device->SetTargetOrientationQuat(request.target_handle(), orientation));
    return Answer(reply);
}

// Only the status inside target_result is used. Setting the status a target already has also
// replies success true, although the device then publishes no new result sample.
bool ImageTrackingCommandHandler::OnSetTargetResult(const SetTargetResult& request) {
    LOG_VERBOSE("ImageTrackingCommandHandler::OnSetTargetResult");
    ImageTrackingSparseDevice* device = GetKindDevice();
    SetTargetResult::Reply reply;
    reply.set_success(device != nullptr &&
                      device->SetTargetState(request.target_handle(), request.target_result().status()));
    return Answer(reply);
}

// The reply always carries a position, so a client has to look at not_found to tell a target at
// the origin from an unknown handle.
bool ImageTrackingCommandHandler::OnGetTargetPosition(const GetTargetPosition& request) {
    LOG_VERBOSE("ImageTrackingCommandHandler::OnGetTargetPosition");
    ImageTrackingSparseDevice* device = GetKindDevice();
    glm::vec3 position(0.0f);
    // The device writes the position only when it returns true.
    const bool found = device != nullptr && device->GetTargetPosition(request.target_handle(), &position);
    GetTargetPosition::Reply reply;
    reply.set_not_found(!found);
    // mutable_position() makes the field present in the reply even when nothing was found; the
    // value is then 0, 0, 0.
    ProtoUtils::ConvertTo(found ? position : glm::vec3(0.0f), reply.mutable_position());
    return Answer(reply);
}

// Works like OnGetTargetPosition, but its default is a rotation: all four components at zero would
// not describe one.
bool ImageTrackingCommandHandler::OnGetTargetOrientation(const GetTargetOrientation& request) {
    LOG_VERBOSE("ImageTrackingCommandHandler::OnGetTargetOrientation");
    ImageTrackingSparseDevice* device = GetKindDevice();
    glm::quat orientation(1.0f, 0.0f, 0.0f, 0.0f);
    const bool found = device != nullptr && device->GetTargetOrientationQuat(request.target_handle(), &orientation);
    GetTargetOrientation::Reply reply;
    reply.set_not_found(!found);
    // An unknown handle is answered with w 1 and x, y, z 0, which a client can still use as a
    // rotation.
    ProtoUtils::ConvertTo(found ? orientation : glm::quat(1.0f, 0.0f, 0.0f, 0.0f), reply.mutable_orientation());
    return Answer(reply);
}

bool ImageTrackingCommandHandler::OnGetTargetResult(const GetTargetResult& request) {
    LOG_VERBOSE("ImageTrackingCommandHandler::OnGetTargetResult");
    ImageTrackingSparseDevice* device = GetKindDevice();
    // The device hands the state out as a plain int, so it is read into an int here and turned
    // into the enumeration only after the validity check below.
    int state = QVImageTrackerTargetStatus_Default;
    const bool found = device != nullptr && device->GetTargetState(request.target_handle(), &state);
    GetTargetResult::Reply reply;
    // not_found reports the lookup alone. A stored state outside the enumeration still counts as
    // found, and only its status falls back to the default.
    reply.set_not_found(!found);
    // Every writer of a state passes a status of the enumeration; anything
    // else reads as the default.
    reply.mutable_target_result()->set_status(found && QVImageTrackerTargetStatus_IsValid(state)
                                                  ? static_cast<QVImageTrackerTargetStatus>(state)
                                                  : QVImageTrackerTargetStatus_Default);
    return Answer(reply);
}

}  // namespace qv::sd
