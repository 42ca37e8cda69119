// DorvaleServerCommandHandler: the render switches (what the server's views
// draw) and the names of the gizmo filter settings.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <memory>
#include <string>

#include "dorvale.pb.h"

#include <logging/logger.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalesensing/gizmofilterproperties.h>

#include "commandsupport.h"

namespace qv {

namespace {

// Logged once by every call of a deprecated switch; shown at the default
// verbosity.
void WarnDeprecated() {
    // Only logs: the calling handler carries on and still serves the switch, so clients using the
    // old commands keep getting real answers.
    LOG_WARNING("DEPRECATED - Use GetGizmoFilterProperties and configuration settings commands instead");
}

}  // namespace

// The request is passed only so that its type can be deduced, which selects the matching Reply;
// its content is not read. Any command used here needs a Reply with an enabled field. Callers pass
// the state now in force, which need not be the one asked for.
template <typename Request>
bool DorvaleServerCommandHandler::AnswerSwitch(const Request&, bool enabled) {
    typename Request::Reply reply;
    reply.set_enabled(enabled);
    return Answer(reply);
}

// The RenderFlags switches: each setter asks for a redraw and returns the
// value it stored.

bool DorvaleServerCommandHandler::OnSetMeshNodeRenderingEnabled(ICommandHost& server,
                                                                const sd::SetMeshNodeRenderingEnabled& request) {
    QV_TRACE_COMMAND();
    // Storing and answering are one step: the setter's return value becomes the reply, so no
    // second read can pick up a change made in between.
    return AnswerSwitch(request, server.GetRenderFlags().SetMeshNodes(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetMeshNodeRenderingEnabled(ICommandHost& server,
                                                                const sd::GetMeshNodeRenderingEnabled& request) {
    QV_TRACE_COMMAND();
    // Getters read the same RenderFlags object the setters write. Keep each pair on the same flag,
    // or a get will not reflect the set before it.
    return AnswerSwitch(request, server.GetRenderFlags().GetMeshNodes());
}

// Needs no server, because the names come from a free function and not from the state of a view.
// They are sent in the order that function gives them, and an empty list still answers a Reply,
// with no properties.
bool DorvaleServerCommandHandler::OnGetGizmoFilterProperties(const sd::GetGizmoFilterProperties&) {
    QV_TRACE_COMMAND();
    sd::GetGizmoFilterProperties::Reply reply;
    for (const std::string& name : GetGizmoFilterPropertyNames()) {
        reply.add_properties(name);
    }
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnSetGizmoNodeRenderingEnabled(ICommandHost& server,
                                                                 const sd::SetGizmoNodeRenderingEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    // Deprecated, yet it still writes the live flag; the warning does not replace the work.
    return AnswerSwitch(request, server.GetRenderFlags().SetGizmoNodes(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetGizmoNodeRenderingEnabled(ICommandHost& server,
                                                                 const sd::GetGizmoNodeRenderingEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    return AnswerSwitch(request, server.GetRenderFlags().GetGizmoNodes());
}

bool DorvaleServerCommandHandler::OnSetViewGridRenderingEnabled(ICommandHost& server,
                                                                const sd::SetViewGridRenderingEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    // The view grid is switched through the server itself, not through RenderFlags. The returned
    // value is used as the answer in the same way.
    return AnswerSwitch(request, server.SetViewGridRenderingEnabled(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetViewGridRenderingEnabled(ICommandHost& server,
                                                                const sd::GetViewGridRenderingEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    return AnswerSwitch(request, server.GetViewGridRenderingEnabled());
}

// The two frustum switches live in the device-view camera, which writes them
// to its settings; without a camera they stay off.

bool DorvaleServerCommandHandler::OnSetMeshingFrustumEnabled(ICommandHost& server,
                                                             const sd::SetMeshingFrustumEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    // The local shared pointer keeps the camera alive from the null check through the set and the
    // read-back.
    std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
    if (!camera) {
        // A missing camera is not an Error: a client that asks for true receives false, and can
        // tell only from this value that nothing was switched on.
        return AnswerSwitch(request, false);
    }
    camera->SetShowMeshingFrustum(request.enabled());
    // Unlike the RenderFlags setters, the camera's setter is not used for its result, so the state
    // is read back to answer what the camera really holds.
    return AnswerSwitch(request, camera->GetShowMeshingFrustum());
}

bool DorvaleServerCommandHandler::OnGetMeshingFrustumEnabled(ICommandHost& server,
                                                             const sd::GetMeshingFrustumEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
    // The && stops before the call when there is no camera. The client cannot tell a missing
    // camera from a frustum that is switched off.
    return AnswerSwitch(request, camera && camera->GetShowMeshingFrustum());
}

bool DorvaleServerCommandHandler::OnSetHeadposeViewFrustumEnabled(ICommandHost& server,
                                                                  const sd::SetHeadposeViewFrustumEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
    if (!camera) {
        return AnswerSwitch(request, false);
    }
    // The same camera as for the meshing frustum, but a different setting: this pair uses
    // ShowViewFrustum, the other ShowMeshingFrustum. The handlers are otherwise alike, so take
    // care not to cross them when copying.
    camera->SetShowViewFrustum(request.enabled());
    return AnswerSwitch(request, camera->GetShowViewFrustum());
}

bool DorvaleServerCommandHandler::OnGetHeadposeViewFrustumEnabled(ICommandHost& server,
                                                                  const sd::GetHeadposeViewFrustumEnabled& request) {
    QV_TRACE_COMMAND();
    WarnDeprecated();
    std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
    return AnswerSwitch(request, camera && camera->GetShowViewFrustum());
}

bool DorvaleServerCommandHandler::OnSetTexturingEnabled(ICommandHost& server, const sd::SetTexturingEnabled& request) {
    QV_TRACE_COMMAND();
    // From here on the switches are RenderFlags ones again and log no deprecation warning.
    return AnswerSwitch(request, server.GetRenderFlags().SetTexturing(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetTexturingEnabled(ICommandHost& server, const sd::GetTexturingEnabled& request) {
    QV_TRACE_COMMAND();
    return AnswerSwitch(request, server.GetRenderFlags().GetTexturing());
}

bool DorvaleServerCommandHandler::OnSetLightingEnabled(ICommandHost& server, const sd::SetLightingEnabled& request) {
    QV_TRACE_COMMAND();
    return AnswerSwitch(request, server.GetRenderFlags().SetLighting(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetLightingEnabled(ICommandHost& server, const sd::GetLightingEnabled& request) {
    QV_TRACE_COMMAND();
    return AnswerSwitch(request, server.GetRenderFlags().GetLighting());
}

bool DorvaleServerCommandHandler::OnSetSceneBoundingVolumeEnabled(ICommandHost& server,
                                                                  const sd::SetSceneBoundingVolumeEnabled& request) {
    QV_TRACE_COMMAND();
    // The command and flag names differ from here down: the scene bounding volume is the SceneAABB
    // flag.
    return AnswerSwitch(request, server.GetRenderFlags().SetSceneAABB(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetSceneBoundingVolumeEnabled(ICommandHost& server,
                                                                  const sd::GetSceneBoundingVolumeEnabled& request) {
    QV_TRACE_COMMAND();
    return AnswerSwitch(request, server.GetRenderFlags().GetSceneAABB());
}

bool DorvaleServerCommandHandler::OnSetAxisAlignedBoundingVolumesEnabled(
    ICommandHost& server, const sd::SetAxisAlignedBoundingVolumesEnabled& request) {
    QV_TRACE_COMMAND();
    // Axis-aligned volumes map to MeshNodeAABB, a flag separate from SceneAABB above.
    return AnswerSwitch(request, server.GetRenderFlags().SetMeshNodeAABB(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetAxisAlignedBoundingVolumesEnabled(
    ICommandHost& server, const sd::GetAxisAlignedBoundingVolumesEnabled& request) {
    QV_TRACE_COMMAND();
    return AnswerSwitch(request, server.GetRenderFlags().GetMeshNodeAABB());
}

bool DorvaleServerCommandHandler::OnSetObjectAlignedBoundingVolumesEnabled(
    ICommandHost& server, const sd::SetObjectAlignedBoundingVolumesEnabled& request) {
    QV_TRACE_COMMAND();
    // Object-aligned volumes map to MeshBV. It is easily confused with MeshNodeAABB, and since
    // both take a bool the compiler would not notice a swap.
    return AnswerSwitch(request, server.GetRenderFlags().SetMeshBV(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetObjectAlignedBoundingVolumesEnabled(
    ICommandHost& server, const sd::GetObjectAlignedBoundingVolumesEnabled& request) {
    QV_TRACE_COMMAND();
    return AnswerSwitch(request, server.GetRenderFlags().GetMeshBV());
}

bool DorvaleServerCommandHandler::OnSetSubmeshBoundingVolumesEnabled(
    ICommandHost& server, const sd::SetSubmeshBoundingVolumesEnabled& request) {
    QV_TRACE_COMMAND();
    // Submesh volumes map to MeshComponentBV, the setter for components rather than for the mesh
    // as a whole.
    return AnswerSwitch(request, server.GetRenderFlags().SetMeshComponentBV(request.enabled()));
}

bool DorvaleServerCommandHandler::OnGetSubmeshBoundingVolumesEnabled(
    ICommandHost& server, const sd::GetSubmeshBoundingVolumesEnabled& request) {
    QV_TRACE_COMMAND();
    // Must stay paired with SetMeshComponentBV above; reading MeshBV here would compile and answer
    // the wrong switch.
    return AnswerSwitch(request, server.GetRenderFlags().GetMeshComponentBV());
}

}  // namespace qv
