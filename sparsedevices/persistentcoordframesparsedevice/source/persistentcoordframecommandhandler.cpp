// PersistentCoordFrameCommandHandler: registration and the default answer.
#include <persistentcoordframesparsedevice/persistentcoordframecommandhandler.h>

namespace qv::sd {

// Binds the frame request message to a virtual method, so a subclass's override receives the
// command while this class only reports an error.
bool PersistentCoordFrameCommandHandler::RegisterHandlers(CommandIndex& commandIndex) {
    RegisterKindCommand<QVPersistentCoordinateFrameRequestAll>(
        commandIndex, &PersistentCoordFrameCommandHandler::OnQVPersistentCoordinateFrameRequestAll);
    return true;
}

bool PersistentCoordFrameCommandHandler::OnQVPersistentCoordinateFrameRequestAll(
    const QVPersistentCoordinateFrameRequestAll&) {
    // The name passed here shows up in the error text the client gets.
    return NotImplemented("OnQVPersistentCoordinateFrameRequestAll");
}

}  // namespace qv::sd
