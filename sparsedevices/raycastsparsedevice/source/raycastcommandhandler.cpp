// RaycastCommandHandler: registration and the default answer.
#include <raycastsparsedevice/raycastcommandhandler.h>

namespace qv::sd {

// Registers the raycast request and answers it as not implemented without reading it, so no ray is
// cast and no result is added here.
bool RaycastCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    RegisterKindCommand<QVRaycastRequest>(commandIndex, &RaycastCommandHandler::OnQVRaycastRequest);
    return true;
}

bool RaycastCommandHandler::OnQVRaycastRequest(const QVRaycastRequest&) {
    return NotImplemented("OnQVRaycastRequest");
}

}  // namespace qv::sd
