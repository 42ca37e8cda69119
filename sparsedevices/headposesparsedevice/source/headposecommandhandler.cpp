// HeadposeCommandHandler: registration and the eleven head-pose commands.
#include <headposesparsedevice/headposecommandhandler.h>

#include <protoutils/protoutils.h>

namespace qv::sd {

// Ties each request type to one method of this class. A handler keeps no state between calls: it
// reads or changes the device through GetKindDevice, fills the Reply type of its request and
// returns what Answer makes of it.
bool HeadposeCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using H = HeadposeCommandHandler;
    RegisterKindCommand<HeadposeGetConfidence>(commandIndex, &H::OnHeadposeGetConfidence);
    RegisterKindCommand<HeadposeSetConfidence>(commandIndex, &H::OnHeadposeSetConfidence);
    RegisterKindCommand<HeadposeGetError>(commandIndex, &H::OnHeadposeGetError);
    RegisterKindCommand<HeadposeSetError>(commandIndex, &H::OnHeadposeSetError);
    RegisterKindCommand<HeadposeGetMode>(commandIndex, &H::OnHeadposeGetMode);
    RegisterKindCommand<HeadposeSetMode>(commandIndex, &H::OnHeadposeSetMode);
    RegisterKindCommand<HeadposeGetPosition>(commandIndex, &H::OnHeadposeGetPosition);
    RegisterKindCommand<HeadposeSetPosition>(commandIndex, &H::OnHeadposeSetPosition);
    RegisterKindCommand<HeadposeGetOrientation>(commandIndex, &H::OnHeadposeGetOrientation);
    RegisterKindCommand<HeadposeSetOrientation>(commandIndex, &H::OnHeadposeSetOrientation);
    RegisterKindCommand<ResetHeadpose>(commandIndex, &H::OnResetHeadpose);
    return true;
}

bool HeadposeCommandHandler::OnHeadposeGetConfidence(const HeadposeGetConfidence& /*request*/) {
    HeadposeGetConfidence::Reply reply;
    reply.set_confidence(GetKindDevice()->GetConfidence());
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetConfidence(const HeadposeSetConfidence& request) {
    HeadposeSetConfidence::Reply reply;
    // Success is the device's own verdict. SetConfidence clamps to 0..1 first, so a request of 1.5
    // is stored as 1.0 and still reports success.
    reply.set_success(GetKindDevice()->SetConfidence(request.confidence()));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetError(const HeadposeGetError& /*request*/) {
    HeadposeGetError::Reply reply;
    // The device hands the error out as a plain int. The cast holds because SetError stores a
    // number only after QVHeadTrackingError_IsValid has accepted it.
    reply.set_error(static_cast<QVHeadTrackingError>(GetKindDevice()->GetError()));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetError(const HeadposeSetError& request) {
    HeadposeSetError::Reply reply;
    // A number the device refuses comes back as success false inside a normal reply, not as a
    // failed handler.
    reply.set_success(GetKindDevice()->SetError(request.error()));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetMode(const HeadposeGetMode& /*request*/) {
    HeadposeGetMode::Reply reply;
    reply.set_mode(static_cast<QVHeadTrackingMode>(GetKindDevice()->GetMode()));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetMode(const HeadposeSetMode& request) {
    HeadposeSetMode::Reply reply;
    reply.set_success(GetKindDevice()->SetMode(request.mode()));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetPosition(const HeadposeGetPosition& /*request*/) {
    HeadposeGetPosition::Reply reply;
    std::shared_ptr<TransformDispatcher> head = GetKindDevice()->GetHeadTransformDispatcher();
    // Without a dispatcher the reply carries the origin, so the position field is filled either
    // way.
    ProtoUtils::ConvertTo(head ? head->GetPosition() : glm::vec3(0.0f), reply.mutable_position());
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetPosition(const HeadposeSetPosition& request) {
    HeadposeSetPosition::Reply reply;
    // The local shared_ptr keeps the dispatcher alive until the reply is built.
    std::shared_ptr<TransformDispatcher> head = GetKindDevice()->GetHeadTransformDispatcher();
    glm::vec3 position;
    ProtoUtils::ConvertTo(request.position(), &position);
    // The null test comes first and short-circuits, so a missing dispatcher and a refused position
    // both report success false.
    reply.set_success(head && head->SetPosition(position));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeGetOrientation(const HeadposeGetOrientation& /*request*/) {
    HeadposeGetOrientation::Reply reply;
    std::shared_ptr<TransformDispatcher> head = GetKindDevice()->GetHeadTransformDispatcher();
    // The glm constructor takes w first, so this fallback is the identity rotation, not a half
    // turn about x.
    ProtoUtils::ConvertTo(head ? head->GetOrientation() : glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
                          reply.mutable_orientation());
    return Answer(reply);
}

bool HeadposeCommandHandler::OnHeadposeSetOrientation(const HeadposeSetOrientation& request) {
    HeadposeSetOrientation::Reply reply;
    std::shared_ptr<TransformDispatcher> head = GetKindDevice()->GetHeadTransformDispatcher();
    glm::quat orientation;
    // glm leaves a default-constructed quaternion unset unless configured otherwise, so the
    // conversion has to come before the use below.
    ProtoUtils::ConvertTo(request.orientation(), &orientation);
    reply.set_success(head && head->SetOrientation(orientation));
    return Answer(reply);
}

bool HeadposeCommandHandler::OnResetHeadpose(const ResetHeadpose& /*request*/) {
    // This leaves the reset to the next OnUpdate pass. The reply therefore confirms the request,
    // not a finished reset.
    GetKindDevice()->RequestHeadposeReset();
    return Answer(ResetHeadpose::Reply());
}

}  // namespace qv::sd
