// DorvaleServerCommandHandler: the two view cameras: the device view's stereo
// mode and size and the scene view's size and reset (applied by the main
// thread), and the scene view's pose and navigation mode (set here).
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "dorvale.pb.h"
#include "dorvaleperipheral.pb.h"
#include "sparsedevice.pb.h"

#include <protoutils/protoutils.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/camera/sceneviewcamera.h>

#include "commandsupport.h"

namespace qv {

bool DorvaleServerCommandHandler::OnConfigureDeviceViewCamera(ICommandHost& server,
                                                              const sd::ConfigureDeviceViewCamera& request) {
    QV_TRACE_COMMAND();
    // The redraw makes the main loop render, and so run the task, even when
    // it redraws on demand only.
    // Modes asked faster than the main thread draws give way to the last.
    server.RequestRefresh();
    server.RequestDeviceViewCameraMode(request.stereo() ? 1 : 0);
    return Answer(sd::ConfigureDeviceViewCamera::Reply());
}

template <typename Request>
bool DorvaleServerCommandHandler::ResizeCamera(ICommandHost& server, const Request& request, bool deviceView) {
    // A size the GL cannot render would fail on the main thread, after the
    // client was told it was taken; 0 stands for the default size.
    const uint32_t limit = static_cast<uint32_t>(server.GetMaxCameraSize());
    if (request.width() > limit || request.height() > limit) {
        const std::string text = "Invalid camera size " + std::to_string(request.width()) + " x " +
                                 std::to_string(request.height()) + ", the largest is " + std::to_string(limit);
        LOG_ERROR("%s", text.c_str());
        return AnswerError(request.GetTypeName(), text);
    }
    // The display scale multiplies the camera's rectangles in the window: 0
    // keeps the current one, anything negative or not finite is refused.
    const float scale = request.has_monitor_info() ? request.monitor_info().scale() : 0.0f;
    if (!std::isfinite(scale) || scale < 0.0f) {
        const std::string text = "Invalid display scale " + std::to_string(scale);
        LOG_ERROR("%s", text.c_str());
        return AnswerError(request.GetTypeName(), text);
    }
    // Both fit an int: they are at most the limit. Answered at once: the
    // size is checked against what the views may hold and against sizes the
    // GL could not build before, and the main thread applies the view's
    // latest size before it next draws; a request does not wait for a draw,
    // so that the device's other requests are answered meanwhile.
    const int width = static_cast<int>(request.width());
    const int height = static_cast<int>(request.height());
    const ICommandHost::ViewSizeAnswer answer = server.RequestViewSize(deviceView, width, height, scale);
    if (!answer.taken) {
        LOG_ERROR("%s", answer.refusal.c_str());
        return AnswerError(request.GetTypeName(), answer.refusal);
    }
    return Answer(typename Request::Reply());
}

bool DorvaleServerCommandHandler::OnResizeDeviceViewCamera(ICommandHost& server,
                                                           const sd::ResizeDeviceViewCamera& request) {
    QV_TRACE_COMMAND();
    return ResizeCamera(server, request, true);
}

bool DorvaleServerCommandHandler::OnResizeSceneViewCamera(ICommandHost& server,
                                                          const sd::ResizeSceneViewCamera& request) {
    QV_TRACE_COMMAND();
    return ResizeCamera(server, request, false);
}

bool DorvaleServerCommandHandler::OnResetSceneViewCamera(ICommandHost& server, const sd::ResetSceneViewCamera&) {
    QV_TRACE_COMMAND();
    // No fields, so nothing to decode. No redraw either: the reset waits for
    // the next frame that something else asks for, then asks for one itself;
    // resets asked meanwhile are that one.
    server.RequestSceneViewCameraReset();
    return Answer(sd::ResetSceneViewCamera::Reply());
}

bool DorvaleServerCommandHandler::OnSetSceneViewCameraMode(ICommandHost& server,
                                                           const sd::SetSceneViewCameraMode& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        return AnswerError(request.GetTypeName(), "No minimap camera to set the mode of");
    }
    camera->SetSceneViewCameraMode(request.mode());
    server.RequestRefresh();
    sd::SetSceneViewCameraMode::Reply reply;
    reply.set_mode(static_cast<sd::SceneViewCameraMode>(camera->GetSceneViewCameraMode()));
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnGetSceneViewCameraMode(ICommandHost& server,
                                                           const sd::GetSceneViewCameraMode& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        return AnswerError(request.GetTypeName(), "No minimap camera to get the mode of");
    }
    sd::GetSceneViewCameraMode::Reply reply;
    reply.set_mode(static_cast<sd::SceneViewCameraMode>(camera->GetSceneViewCameraMode()));
    return Answer(reply);
}

// The pose commands act on the camera here; the camera guards its pose, and
// the main loop announces the changed transform on its next pass.

bool DorvaleServerCommandHandler::OnSetSceneViewCameraPosition(ICommandHost& server,
                                                               const sd::SetSceneViewCameraPosition& request) {
    QV_TRACE_COMMAND();
    sd::SetSceneViewCameraPosition::Error error;
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        error.set_error_message("No minimap camera to set the position of");
        return Answer(error);
    }
    // A position that is not finite, or so far out (3.4e38) that the view
    // maths would overflow into NaN, was refused before the handler
    // (AdmitRequest).
    glm::vec3 position;
    ProtoUtils::ConvertTo(request.position(), &position);
    camera->SetWorldPosition(position);
    sd::SetSceneViewCameraPosition::Reply reply;
    reply.set_success(true);
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnGetSceneViewCameraPosition(ICommandHost& server,
                                                               const sd::GetSceneViewCameraPosition&) {
    QV_TRACE_COMMAND();
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        sd::GetSceneViewCameraPosition::Error error;
        error.set_error_message("No minimap camera to get the position of");
        return Answer(error);
    }
    sd::GetSceneViewCameraPosition::Reply reply;
    ProtoUtils::ConvertTo(camera->GetWorldPosition(), reply.mutable_position());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnSetSceneViewCameraRotation(ICommandHost& server,
                                                               const sd::SetSceneViewCameraRotation& request) {
    QV_TRACE_COMMAND();
    sd::SetSceneViewCameraRotation::Error error;
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        error.set_error_message("No minimap camera to set the rotation of");
        return Answer(error);
    }
    // Not finite or all zero was refused before the handler (AdmitRequest).
    glm::quat rotation;
    ProtoUtils::ConvertTo(request.rotation(), &rotation);
    // Taken as given, not normalised: a following get answers the same
    // four numbers.
    camera->SetWorldRotation(rotation);
    sd::SetSceneViewCameraRotation::Reply reply;
    reply.set_success(true);
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnGetSceneViewCameraRotation(ICommandHost& server,
                                                               const sd::GetSceneViewCameraRotation&) {
    QV_TRACE_COMMAND();
    std::shared_ptr<SceneViewCamera> camera = server.GetSceneViewCamera();
    if (!camera) {
        sd::GetSceneViewCameraRotation::Error error;
        error.set_error_message("No minimap camera to get the rotation of");
        return Answer(error);
    }
    sd::GetSceneViewCameraRotation::Reply reply;
    ProtoUtils::ConvertTo(camera->GetWorldRotation(), reply.mutable_rotation());
    return Answer(reply);
}

}  // namespace qv
