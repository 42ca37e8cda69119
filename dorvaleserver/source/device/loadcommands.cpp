// DorvaleServerCommandHandler: loading rooms, models and sessions, saving
// sessions, clearing the scene and reporting the loads. The loads run on the
// loaders' threads; these handlers answer once a load has started or was
// refused. A save runs to its end on the server device's thread.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include "dorvale.pb.h"

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionfiltermask.h>
#include <logging/logger.h>

#include "commandsupport.h"

namespace qv {
namespace {

// One filter of a request applied to the mask: None empties it, All selects
// everything, the others add their part. An unknown value changes nothing.
void ConvertSessionFilterProto(int value, SessionFilterMask& mask) {
    switch (value) {
        case sd::SessionFilter_None:
            mask = kSessionFilterNone;
            break;
        case sd::SessionFilter_All:
            mask = kSessionFilterAll;
            break;
        case sd::SessionFilter_Cameras:
            mask |= FilterCameras;
            break;
        case sd::SessionFilter_Scene:
            mask |= FilterScene;
            break;
        case sd::SessionFilter_GizmoTransforms:
            mask |= FilterGizmoTransforms;
            break;
        case sd::SessionFilter_GizmoProperties:
            mask |= FilterGizmoStates;
            break;
        case sd::SessionFilter_PCFs:
            mask |= FilterPCFs;
            break;
        case sd::SessionFilter_ObservedGeometry:
            mask |= FilterObservedGeometry;
            break;
        default:
            LOG_WARNING("Invalid session filter value %d", value);
            break;
    }
}

// No filters listed: the whole session.
template <typename Request>
SessionFilterMask SessionFilterMaskOf(const Request& request) {
    if (request.filters_size() == 0) {
        return kSessionFilterAll;
    }
    SessionFilterMask mask = kSessionFilterNone;
    for (int value : request.filters()) {
        ConvertSessionFilterProto(value, mask);
    }
    return mask;
}

}  // namespace

bool DorvaleServerCommandHandler::OnLoadSession(ICommandHost& server, const sd::LoadSession& request) {
    QV_TRACE_COMMAND();
    if (!server.GetLoaderManager().GetSessionLoader().LoadSession(request.path(), &server, true, true, Uuid(),
                                                                     SessionFilterMaskOf(request), true)) {
        return AnswerError(request.GetTypeName(), "failed to load session data");
    }
    return Answer(sd::LoadSession::Reply());
}

bool DorvaleServerCommandHandler::OnSaveSession(ICommandHost& server, const sd::SaveSession& request) {
    QV_TRACE_COMMAND();
    if (!server.SaveSession(request.path(), SessionFilterMaskOf(request))) {
        return AnswerError(request.GetTypeName(), "failed to save session data");
    }
    return Answer(sd::SaveSession::Reply());
}

template <typename Request>
bool DorvaleServerCommandHandler::LoadRoomFamily(ICommandHost& server, const Request& request, bool clearScene) {
    const Uuid id = NodeBase::GetNewID();
    if (!server.GetLoaderManager().GetRoomLoader().LoadRoom(request.path(), &server, id, true, clearScene)) {
        return AnswerError(request.GetTypeName(), "failed to load room data");
    }
    typename Request::Reply reply;
    reply.mutable_node_id()->set_uuid(id.ToString());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnLoadRoom(ICommandHost& server, const sd::LoadRoom& request) {
    QV_TRACE_COMMAND();
    return LoadRoomFamily(server, request, true);
}

bool DorvaleServerCommandHandler::OnAddRoom(ICommandHost& server, const sd::AddRoom& request) {
    QV_TRACE_COMMAND();
    return LoadRoomFamily(server, request, false);
}

bool DorvaleServerCommandHandler::OnLoadModel(ICommandHost& server, const sd::LoadModel& request) {
    QV_TRACE_COMMAND();
    const Uuid id = NodeBase::GetNewID();
    if (!server.GetLoaderManager().GetNodeLoader().LoadNodeAsync(&server.GetScene(), request.path(), true, Uuid(),
                                                                    0, id, false, true)) {
        return AnswerError(request.GetTypeName(), "failed to create new mesh node");
    }
    sd::LoadModel::Reply reply;
    reply.mutable_node_id()->set_uuid(id.ToString());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnClearScene(ICommandHost& server, const sd::ClearScene&) {
    QV_TRACE_COMMAND();
    // At once, before the answer: a node made right after it stays, and the
    // loads running now are cancelled with what they would still attach.
    server.GetLoaderManager().ClearScene(server.GetScene());
    return Answer(sd::ClearScene::Reply());
}

bool DorvaleServerCommandHandler::OnIsLoading(ICommandHost& server, const sd::IsLoading&) {
    QV_TRACE_COMMAND();
    LoaderManager& loaders = server.GetLoaderManager();
    sd::IsLoading::Reply reply;
    reply.set_is_loading(loaders.IsLoading());
    reply.set_load_errors(loaders.TakeLoadErrors());
    return Answer(reply);
}

}  // namespace qv
