// DorvaleServerCommandHandler: keyboard and mouse input from clients, handed
// to the server's scene-view input as if typed into its window, whatever the
// window shows.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include "KeyMouseInput.pb.h"

#include <dorvaleserver/host/commandhost.h>

#include "commandsupport.h"

namespace qv {

// Each hands the whole request to the server's input operation on this
// thread (the server guards its input state itself; the operation asks for
// the redraw) and answers the empty Reply.

bool DorvaleServerCommandHandler::OnKeyboardInput(ICommandHost& server, const sd::KeyInput& request) {
    QV_TRACE_COMMAND();
    server.ProcessKeyInput(request);
    return Answer(sd::KeyInput::Reply());
}

bool DorvaleServerCommandHandler::OnMouseMoveInput(ICommandHost& server, const sd::MouseMoveInput& request) {
    QV_TRACE_COMMAND();
    server.ProcessMouseMoveInput(request);
    return Answer(sd::MouseMoveInput::Reply());
}

bool DorvaleServerCommandHandler::OnMouseButtonInput(ICommandHost& server, const sd::MouseButtonInput& request) {
    QV_TRACE_COMMAND();
    server.ProcessMouseButtonInput(request);
    return Answer(sd::MouseButtonInput::Reply());
}

bool DorvaleServerCommandHandler::OnMouseScrollInput(ICommandHost& server, const sd::MouseScrollInput& request) {
    QV_TRACE_COMMAND();
    server.ProcessMouseScrollInput(request);
    return Answer(sd::MouseScrollInput::Reply());
}

}  // namespace qv
