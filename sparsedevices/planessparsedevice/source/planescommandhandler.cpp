// PlanesCommandHandler: registration and the default answers.
#include <planessparsedevice/planescommandhandler.h>

namespace qv::sd {

// Enters the three planes requests into the command index and answers each one with the
// not-implemented error that carries the handler's name. The handlers ignore the request's
// content, so no query becomes active through this code. Registration has to run before dispatch
// can find them.
bool PlanesCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    using H = PlanesCommandHandler;
    RegisterKindCommand<QVPlanesCreate>(commandIndex, &H::OnQVPlanesCreate);
    RegisterKindCommand<QVPlanesQueryBegin>(commandIndex, &H::OnQVPlanesQueryBegin);
    RegisterKindCommand<QVPlanesDestroy>(commandIndex, &H::OnQVPlanesDestroy);
    return true;
}

bool PlanesCommandHandler::OnQVPlanesCreate(const QVPlanesCreate&) {
    return NotImplemented("OnQVPlanesCreate");
}

bool PlanesCommandHandler::OnQVPlanesQueryBegin(const QVPlanesQueryBegin&) {
    return NotImplemented("OnQVPlanesQueryBegin");
}

bool PlanesCommandHandler::OnQVPlanesDestroy(const QVPlanesDestroy&) {
    return NotImplemented("OnQVPlanesDestroy");
}

}  // namespace qv::sd
