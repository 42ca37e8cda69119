// DorvaleServerCommandHandler: loading rooms and models, clearing the scene
// and reporting the loads. The loads run on the loaders' threads; these
// handlers answer once a load has started or was refused.
#include <dorvaleserver/commandhandlers/dorvaleservercommandhandler.h>

#include "dorvale.pb.h"

#include <dorvaleserver/dorvaleserver.h>
#include <dorvaleserver/scene/core/nodebase.h>
#include <dorvaleserver/scene/core/scene.h>
#include <dorvaleserver/sceneutils/loaders/loadermanager.h>

#include "commandsupport.h"

namespace qv {

// Decodes the load and clear requests, passes the work to the loaders or the scene and answers
// without waiting for it to finish. Room and model loads follow one order: decode, find the
// server, make a node id, start the load and reply with that id. The client thus knows the id
// early and asks OnIsLoading whether loading goes on and which errors came up. Both room commands
// run through LoadRoomFamily and differ in the request type and the clearScene flag.
template <typename Request>
bool DorvaleServerCommandHandler::LoadRoomFamily(AMessage* message, bool clearScene) {
    Request request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    // The id is made here and handed to the loader, because the reply has to carry it while the
    // load may still be running.
    const Uuid id = NodeBase::GetNewID();
    if (!LoaderManager::GetInstance().GetRoomLoader().LoadRoom(request.path(), server, id, true, clearScene)) {
        return AnswerError(request.GetTypeName(), "failed to load room data");
    }
    typename Request::Reply reply;
    reply.mutable_node_id()->set_uuid(id.ToString());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnLoadRoom(AMessage* message) {
    QV_TRACE_COMMAND();
    // True asks for the scene to be cleared for the new room; OnAddRoom passes false and keeps
    // what is there.
    return LoadRoomFamily<sd::LoadRoom>(message, true);
}

bool DorvaleServerCommandHandler::OnAddRoom(AMessage* message) {
    QV_TRACE_COMMAND();
    return LoadRoomFamily<sd::AddRoom>(message, false);
}

bool DorvaleServerCommandHandler::OnLoadModel(AMessage* message) {
    QV_TRACE_COMMAND();
    sd::LoadModel request;
    if (!DecodeRequest(message, request)) {
        return AnswerUndecodableRequest(request.GetTypeName());
    }
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(request.GetTypeName());
    }
    const Uuid id = NodeBase::GetNewID();
    if (!LoaderManager::GetInstance().GetNodeLoader().LoadNodeAsync(&server->GetScene(), request.path(), true, Uuid(),
                                                                    0, id, false, true)) {
        return AnswerError(request.GetTypeName(), "failed to create new mesh node");
    }
    sd::LoadModel::Reply reply;
    reply.mutable_node_id()->set_uuid(id.ToString());
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnClearScene(AMessage*) {
    QV_TRACE_COMMAND();
    DorvaleServer* server = GetServer();
    if (server == nullptr) {
        return AnswerNoServer(sd::ClearScene().GetTypeName());
    }
    // Deferred to the scene's next update; a load started before then
    // carries it out first.
    server->GetScene().ClearScene(false, true, true);
    // Success means that the clearing was requested, so nodes may still be present when the client
    // reads this.
    return Answer(sd::ClearScene::Reply());
}

bool DorvaleServerCommandHandler::OnIsLoading(AMessage*) {
    QV_TRACE_COMMAND();
    LoaderManager& loaders = LoaderManager::GetInstance();
    sd::IsLoading::Reply reply;
    // The flag is read before the errors. In the reverse order a load could fail between the two
    // calls, and the reply would say that loading is over without naming its error.
    reply.set_is_loading(loaders.IsLoading());
    reply.set_load_errors(loaders.TakeLoadErrors());
    return Answer(reply);
}

}  // namespace qv
