// DorvaleServerCommandHandler: loading rooms and models, clearing the scene
// and reporting the loads. The loads run on the loaders' threads; these
// handlers answer once a load has started or was refused.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include "dorvale.pb.h"

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvaleserver/scene/core/nodebase.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/sceneutils/loaders/loadermanager.h>

#include "commandsupport.h"

namespace qv {

template <typename Request>
bool DorvaleServerCommandHandler::LoadRoomFamily(DorvaleServer& server, const Request& request, bool clearScene) {
    const Uuid id = NodeBase::GetNewID();
    if (!LoaderManager::GetInstance().GetRoomLoader().LoadRoom(request.path(), &server, id, true, clearScene)) {
        return AnswerError(request.GetTypeName(), "failed to load room data");
    }
    typename Request::Reply reply;
    reply.mutable_node_id()->set_uuid(id.ToString());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnLoadRoom(DorvaleServer& server, const sd::LoadRoom& request) {
    QV_TRACE_COMMAND();
    return LoadRoomFamily(server, request, true);
}

bool DorvaleServerCommandHandler::OnAddRoom(DorvaleServer& server, const sd::AddRoom& request) {
    QV_TRACE_COMMAND();
    return LoadRoomFamily(server, request, false);
}

bool DorvaleServerCommandHandler::OnLoadModel(DorvaleServer& server, const sd::LoadModel& request) {
    QV_TRACE_COMMAND();
    const Uuid id = NodeBase::GetNewID();
    if (!LoaderManager::GetInstance().GetNodeLoader().LoadNodeAsync(&server.GetScene(), request.path(), true, Uuid(),
                                                                    0, id, false, true)) {
        return AnswerError(request.GetTypeName(), "failed to create new mesh node");
    }
    sd::LoadModel::Reply reply;
    reply.mutable_node_id()->set_uuid(id.ToString());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnClearScene(DorvaleServer& server, const sd::ClearScene&) {
    QV_TRACE_COMMAND();
    // Deferred to the scene's next update; a load started before then
    // carries it out first.
    server.GetScene().ClearScene(false, true, true);
    return Answer(sd::ClearScene::Reply());
}

bool DorvaleServerCommandHandler::OnIsLoading(const sd::IsLoading&) {
    QV_TRACE_COMMAND();
    LoaderManager& loaders = LoaderManager::GetInstance();
    sd::IsLoading::Reply reply;
    reply.set_is_loading(loaders.IsLoading());
    reply.set_load_errors(loaders.TakeLoadErrors());
    return Answer(reply);
}

}  // namespace qv
