// DorvaleServerCommandHandler: keyboard and mouse input from clients, handed
// to the server's scene-view input as if typed into its window, whatever the
// window shows.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include "KeyMouseInput.pb.h"

#include <dorvaleserver/app/dorvaleserver.h>

#include "commandsupport.h"

namespace qv {

// Each hands the whole request to the server's input operation on this
// thread (the server guards its input state itself; the operation asks for
// the redraw) and answers the empty Reply.

bool DorvaleServerCommandHandler::OnKeyboardInput(AMessage* message) {
    QV_TRACE_COMMAND();
    sd::KeyInput request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    server->ProcessKeyInput(request);
    return Answer(sd::KeyInput::Reply());
}

bool DorvaleServerCommandHandler::OnMouseMoveInput(AMessage* message) {
    QV_TRACE_COMMAND();
    sd::MouseMoveInput request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    server->ProcessMouseMoveInput(request);
    return Answer(sd::MouseMoveInput::Reply());
}

bool DorvaleServerCommandHandler::OnMouseButtonInput(AMessage* message) {
    QV_TRACE_COMMAND();
    sd::MouseButtonInput request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    server->ProcessMouseButtonInput(request);
    return Answer(sd::MouseButtonInput::Reply());
}

bool DorvaleServerCommandHandler::OnMouseScrollInput(AMessage* message) {
    QV_TRACE_COMMAND();
    sd::MouseScrollInput request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    server->ProcessMouseScrollInput(request);
    return Answer(sd::MouseScrollInput::Reply());
}

}  // namespace qv
