// EyeTrackingCommandHandler: registration and the command bodies.
#include <eyetrackingsparsedevice/eyetrackingcommandhandler.h>

#include <string>

#include <protoutils/protoutils.h>

namespace qv::sd {

namespace {

// "GetEyeFixationOrientation" of "qv.sd.GetEyeFixationOrientation".
template <typename Request>
std::string BareName() {
    // The const reference also keeps the name alive if GetTypeName returns a temporary string.
    const std::string& full = Request::default_instance().GetTypeName();
    // Searches from the end because the package itself contains dots: in "qv.sd.GetError" the last
    // dot is at index 5, so the name starts at 6.
    const size_t dot = full.rfind('.');
    return dot == std::string::npos ? full : full.substr(dot + 1);
}

}  // namespace

// Shared by the three poses. The getter is kept as a member pointer and called for each command,
// so registration needs no dispatcher to exist yet and a command sees the one the device holds at
// that moment.
template <typename Request>
void EyeTrackingCommandHandler::RegisterGetPosition(CommandIndex& commandIndex, DispatcherGetter dispatcher) {
    // The lambda captures this, so the registered command must not run after the handler is
    // destroyed. The same holds for the other Register helpers here.
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>([this, dispatcher](const Request&) {
                                 typename Request::Reply reply;
                                 // The local shared pointer keeps the dispatcher alive until the
                                 // answer is built.
                                 std::shared_ptr<TransformDispatcher> pose = (GetKindDevice()->*dispatcher)();
                                 // Before the device's Init there is no dispatcher and the answer
                                 // is (0, 0, 0), which a client cannot tell from a pose that
                                 // really is at the origin.
                                 ProtoUtils::ConvertTo(pose ? pose->GetPosition() : glm::vec3(0.0f),
                                                       reply.mutable_position());
                                 return Answer(reply);
                             }));
}

// The counterpart of RegisterGetPosition with the same getter type. Here a missing dispatcher is
// visible to the client, as success is false.
template <typename Request>
void EyeTrackingCommandHandler::RegisterSetPosition(CommandIndex& commandIndex, DispatcherGetter dispatcher) {
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>([this, dispatcher](const Request& request) {
                                 typename Request::Reply reply;
                                 std::shared_ptr<TransformDispatcher> pose = (GetKindDevice()->*dispatcher)();
                                 glm::vec3 position;
                                 ProtoUtils::ConvertTo(request.position(), &position);
                                 // The && stops at an empty pointer, so SetPosition is called only
                                 // on an existing dispatcher; either way the client gets a reply.
                                 reply.set_success(pose && pose->SetPosition(position));
                                 // The return value comes from sending the answer. A refused
                                 // position is reported in the reply's success field, not here.
                                 return Answer(reply);
                             }));
}

// Uses the request type only for its name and never reads the request, so a set command with valid
// values changes nothing.
template <typename Request>
void EyeTrackingCommandHandler::RegisterNotImplemented(CommandIndex& commandIndex) {
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>(
                                 [this](const Request&) { return NotImplemented(BareName<Request>()); }));
}

// One body for the three confidences; the getter decides which is read. Request::Reply must have a
// confidence field, or the instantiation does not compile.
template <typename Request>
void EyeTrackingCommandHandler::RegisterGetConfidence(CommandIndex& commandIndex, ConfidenceGetter getter) {
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>([this, getter](const Request&) {
                                 typename Request::Reply reply;
                                 reply.set_confidence((GetKindDevice()->*getter)());
                                 return Answer(reply);
                             }));
}

template <typename Request>
void EyeTrackingCommandHandler::RegisterSetConfidence(CommandIndex& commandIndex, ConfidenceSetter setter) {
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>([this, setter](const Request& request) {
                                 typename Request::Reply reply;
                                 // Success means that the device accepted the value, not that it
                                 // stored it unchanged: 1.5 is clamped to 1.0 and still succeeds,
                                 // while a NaN gives false.
                                 reply.set_success((GetKindDevice()->*setter)(request.confidence()));
                                 return Answer(reply);
                             }));
}

// Serves both eyes; the reply is true while the chosen eye is closed.
template <typename Request>
void EyeTrackingCommandHandler::RegisterGetBlink(CommandIndex& commandIndex, BlinkGetter getter) {
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>([this, getter](const Request&) {
                                 typename Request::Reply reply;
                                 reply.set_blink((GetKindDevice()->*getter)());
                                 return Answer(reply);
                             }));
}

// Writes through the device's setter and not to the state itself, so the locking and change
// marking stay in the device.
template <typename Request>
void EyeTrackingCommandHandler::RegisterSetBlink(CommandIndex& commandIndex, BlinkSetter setter) {
    RegisterCommand<Request>(commandIndex, kDeviceKindCommandHandlerIndex,
                             std::function<bool(const Request&)>([this, setter](const Request& request) {
                                 typename Request::Reply reply;
                                 reply.set_success((GetKindDevice()->*setter)(request.blink()));
                                 return Answer(reply);
                             }));
}

// Ties each request type to the device member that serves it. The getters of one group share a
// signature, so passing the left eye's getter with a right eye request would still compile: check
// each pair by hand when editing. The result is true in every case.
bool EyeTrackingCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using D = EyeTrackingSparseDevice;
    using H = EyeTrackingCommandHandler;
    // The get and set commands of a pose must name the same dispatcher getter, or a client would
    // read back a different pose than the one it set.
    RegisterGetPosition<GetEyeFixationPosition>(commandIndex, &D::GetFixationTransformDispatcher);
    RegisterSetPosition<SetEyeFixationPosition>(commandIndex, &D::GetFixationTransformDispatcher);
    RegisterGetPosition<GetEyeLeftCenterPosition>(commandIndex, &D::GetLeftCenterTransformDispatcher);
    RegisterSetPosition<SetEyeLeftCenterPosition>(commandIndex, &D::GetLeftCenterTransformDispatcher);
    RegisterGetPosition<GetEyeRightCenterPosition>(commandIndex, &D::GetRightCenterTransformDispatcher);
    RegisterSetPosition<SetEyeRightCenterPosition>(commandIndex, &D::GetRightCenterTransformDispatcher);
    // Registered although they do nothing, so that a client gets an answer naming the command as
    // not implemented.
    RegisterNotImplemented<GetEyeFixationOrientation>(commandIndex);
    RegisterNotImplemented<SetEyeFixationOrientation>(commandIndex);
    RegisterNotImplemented<GetEyeLeftCenterOrientation>(commandIndex);
    RegisterNotImplemented<SetEyeLeftCenterOrientation>(commandIndex);
    RegisterNotImplemented<GetEyeRightCenterOrientation>(commandIndex);
    RegisterNotImplemented<SetEyeRightCenterOrientation>(commandIndex);
    // The template argument is the request message and the D:: member is the device's method; they
    // share a name but are unrelated types.
    RegisterGetConfidence<GetFixationConfidence>(commandIndex, &D::GetFixationConfidence);
    RegisterSetConfidence<SetFixationConfidence>(commandIndex, &D::SetFixationConfidence);
    RegisterGetConfidence<GetLeftCenterConfidence>(commandIndex, &D::GetLeftCenterConfidence);
    RegisterSetConfidence<SetLeftCenterConfidence>(commandIndex, &D::SetLeftCenterConfidence);
    RegisterGetConfidence<GetRightCenterConfidence>(commandIndex, &D::GetRightCenterConfidence);
    RegisterSetConfidence<SetRightCenterConfidence>(commandIndex, &D::SetRightCenterConfidence);
    RegisterGetBlink<GetLeftBlink>(commandIndex, &D::GetLeftBlink);
    RegisterSetBlink<SetLeftBlink>(commandIndex, &D::SetLeftBlink);
    RegisterGetBlink<GetRightBlink>(commandIndex, &D::GetRightBlink);
    RegisterSetBlink<SetRightBlink>(commandIndex, &D::SetRightBlink);
    // Error and calibration status each have their own reply field and enumeration, so they use
    // member functions in place of the shared templates.
    RegisterKindCommand<GetError>(commandIndex, &H::OnGetError);
    RegisterKindCommand<SetError>(commandIndex, &H::OnSetError);
    RegisterKindCommand<GetCalibrationStatus>(commandIndex, &H::OnGetCalibrationStatus);
    RegisterKindCommand<SetCalibrationStatus>(commandIndex, &H::OnSetCalibrationStatus);
    return true;
}

bool EyeTrackingCommandHandler::OnGetError(const GetError& /*request*/) {
    GetError::Reply reply;
    // The cast yields a named enumerator because the device starts at 0 and its setters refuse or
    // ignore errors outside the enumeration.
    reply.set_error(static_cast<QVEyeTrackingError>(GetKindDevice()->GetError()));
    return Answer(reply);
}

bool EyeTrackingCommandHandler::OnSetError(const SetError& request) {
    SetError::Reply reply;
    // The enumerator converts to int on the way in, and the device does the range check; an
    // unknown value comes back as success false and leaves the stored error alone.
    reply.set_success(GetKindDevice()->SetError(request.error()));
    return Answer(reply);
}

bool EyeTrackingCommandHandler::OnGetCalibrationStatus(const GetCalibrationStatus& /*request*/) {
    GetCalibrationStatus::Reply reply;
    // Relies on the same rule as the error: the stored status stays within 0 to 2, so the cast
    // needs no check.
    reply.set_calibration_status(static_cast<QVEyeTrackingCalibrationStatus>(GetKindDevice()->GetCalibrationStatus()));
    return Answer(reply);
}

bool EyeTrackingCommandHandler::OnSetCalibrationStatus(const SetCalibrationStatus& request) {
    SetCalibrationStatus::Reply reply;
    // Success is also true for the status already stored, and the device marks its state changed
    // even then, so repeating the command causes another publish.
    reply.set_success(GetKindDevice()->SetCalibrationStatus(request.calibration_status()));
    return Answer(reply);
}

}  // namespace qv::sd
