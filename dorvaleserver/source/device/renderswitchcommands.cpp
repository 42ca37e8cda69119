// DorvaleServerCommandHandler: the render switches (what the server's views
// draw) and the names of the gizmo filter settings.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <memory>
#include <string>

#include "dorvale.pb.h"

#include <logging/logger.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/app/renderflags.h>
#include <dorvaleserver/scene/camera/meshingcamera.h>
#include <dorvaleserver/sceneutils/gizmofilterproperties.h>

#include "commandsupport.h"

namespace qv {

namespace {

// Logged once by every call of a deprecated switch; shown at the default
// verbosity.
void WarnDeprecated() {
    LOG_WARNING("DEPRECATED - Use GetGizmoFilterProperties and configuration settings commands instead");
}

}  // namespace

template <typename Request>
bool DorvaleServerCommandHandler::SetRenderSwitch(AMessage* message, bool deprecated,
                                                  const std::function<bool(DorvaleServer&, bool)>& set) {
    Request request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    if (deprecated) {
        WarnDeprecated();
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    typename Request::Reply reply;
    reply.set_enabled(set(*server, request.enabled()));
    return Answer(reply);
}

template <typename Request>
bool DorvaleServerCommandHandler::GetRenderSwitch(bool deprecated, const std::function<bool(DorvaleServer&)>& get) {
    const std::string& typeName = Request::default_instance().GetTypeName();
    if (deprecated) {
        WarnDeprecated();
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(typeName);
    }
    typename Request::Reply reply;
    reply.set_enabled(get(*server));
    return Answer(reply);
}

// The RenderFlags switches: each setter asks for a redraw and returns the
// value it stored.

bool DorvaleServerCommandHandler::OnSetMeshNodeRenderingEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetMeshNodeRenderingEnabled>(message, false, [](DorvaleServer& server, bool enabled) {
        return server.GetRenderFlags().SetMeshNodes(enabled);
    });
}

bool DorvaleServerCommandHandler::OnGetMeshNodeRenderingEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetMeshNodeRenderingEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetMeshNodes(); });
}

bool DorvaleServerCommandHandler::OnGetGizmoFilterProperties(AMessage*) {
    QV_TRACE_COMMAND();
    sd::GetGizmoFilterProperties::Reply reply;
    for (const std::string& name : GetGizmoFilterPropertyNames()) {
        reply.add_properties(name);
    }
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnSetGizmoNodeRenderingEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetGizmoNodeRenderingEnabled>(message, true, [](DorvaleServer& server, bool enabled) {
        return server.GetRenderFlags().SetGizmoNodes(enabled);
    });
}

bool DorvaleServerCommandHandler::OnGetGizmoNodeRenderingEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetGizmoNodeRenderingEnabled>(
        true, [](DorvaleServer& server) { return server.GetRenderFlags().GetGizmoNodes(); });
}

bool DorvaleServerCommandHandler::OnSetViewGridRenderingEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetViewGridRenderingEnabled>(
        message, true, [](DorvaleServer& server, bool enabled) { return server.SetViewGridRenderingEnabled(enabled); });
}

bool DorvaleServerCommandHandler::OnGetViewGridRenderingEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetViewGridRenderingEnabled>(
        true, [](DorvaleServer& server) { return server.GetViewGridRenderingEnabled(); });
}

// The two frustum switches live in the device-view camera, which writes them
// to its settings; without a camera they stay off.

bool DorvaleServerCommandHandler::OnSetMeshingFrustumEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetMeshingFrustumEnabled>(message, true, [](DorvaleServer& server, bool enabled) {
        std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
        if (!camera) {
            return false;
        }
        camera->SetShowMeshingFrustum(enabled);
        return camera->GetShowMeshingFrustum();
    });
}

bool DorvaleServerCommandHandler::OnGetMeshingFrustumEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetMeshingFrustumEnabled>(true, [](DorvaleServer& server) {
        std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
        return camera && camera->GetShowMeshingFrustum();
    });
}

bool DorvaleServerCommandHandler::OnSetHeadposeViewFrustumEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetHeadposeViewFrustumEnabled>(message, true, [](DorvaleServer& server, bool enabled) {
        std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
        if (!camera) {
            return false;
        }
        camera->SetShowViewFrustum(enabled);
        return camera->GetShowViewFrustum();
    });
}

bool DorvaleServerCommandHandler::OnGetHeadposeViewFrustumEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetHeadposeViewFrustumEnabled>(true, [](DorvaleServer& server) {
        std::shared_ptr<MeshingCamera> camera = server.GetMeshingCamera();
        return camera && camera->GetShowViewFrustum();
    });
}

bool DorvaleServerCommandHandler::OnSetTexturingEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetTexturingEnabled>(message, false, [](DorvaleServer& server, bool enabled) {
        return server.GetRenderFlags().SetTexturing(enabled);
    });
}

bool DorvaleServerCommandHandler::OnGetTexturingEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetTexturingEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetTexturing(); });
}

bool DorvaleServerCommandHandler::OnSetLightingEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetLightingEnabled>(message, false, [](DorvaleServer& server, bool enabled) {
        return server.GetRenderFlags().SetLighting(enabled);
    });
}

bool DorvaleServerCommandHandler::OnGetLightingEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetLightingEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetLighting(); });
}

bool DorvaleServerCommandHandler::OnSetSceneBoundingVolumeEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetSceneBoundingVolumeEnabled>(message, false, [](DorvaleServer& server, bool enabled) {
        return server.GetRenderFlags().SetSceneAABB(enabled);
    });
}

bool DorvaleServerCommandHandler::OnGetSceneBoundingVolumeEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetSceneBoundingVolumeEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetSceneAABB(); });
}

bool DorvaleServerCommandHandler::OnSetAxisAlignedBoundingVolumesEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetAxisAlignedBoundingVolumesEnabled>(
        message, false,
        [](DorvaleServer& server, bool enabled) { return server.GetRenderFlags().SetMeshNodeAABB(enabled); });
}

bool DorvaleServerCommandHandler::OnGetAxisAlignedBoundingVolumesEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetAxisAlignedBoundingVolumesEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetMeshNodeAABB(); });
}

bool DorvaleServerCommandHandler::OnSetObjectAlignedBoundingVolumesEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetObjectAlignedBoundingVolumesEnabled>(
        message, false, [](DorvaleServer& server, bool enabled) { return server.GetRenderFlags().SetMeshBV(enabled); });
}

bool DorvaleServerCommandHandler::OnGetObjectAlignedBoundingVolumesEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetObjectAlignedBoundingVolumesEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetMeshBV(); });
}

bool DorvaleServerCommandHandler::OnSetSubmeshBoundingVolumesEnabled(AMessage* message) {
    QV_TRACE_COMMAND();
    return SetRenderSwitch<sd::SetSubmeshBoundingVolumesEnabled>(
        message, false,
        [](DorvaleServer& server, bool enabled) { return server.GetRenderFlags().SetMeshComponentBV(enabled); });
}

bool DorvaleServerCommandHandler::OnGetSubmeshBoundingVolumesEnabled(AMessage*) {
    QV_TRACE_COMMAND();
    return GetRenderSwitch<sd::GetSubmeshBoundingVolumesEnabled>(
        false, [](DorvaleServer& server) { return server.GetRenderFlags().GetMeshComponentBV(); });
}

}  // namespace qv
