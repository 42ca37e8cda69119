// DorvaleServerCommandHandler: the node edits (local position, rotation and
// scale, name) and the deletion of nodes.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <string>
#include <vector>

#include "dorvale.pb.h"

#include <protoutils/protoutils.h>
#include <utils/uuid.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/scenesensing.h>

#include "commandsupport.h"

namespace qv {

// Node edits follow one path: find the node by its id, refuse with an error if it cannot be
// edited, change it, then answer with what the node now holds. The transform handlers share
// SetNodeTransform and hand it three functions, which read the value from the request, set it on
// the node and read it back into the reply. Renaming goes its own way, without the user-edit flag
// or the selection update. Deletion works on a list of ids and can succeed in part, so it builds a
// reply and an error side by side.
template <typename Request, typename Value>
bool DorvaleServerCommandHandler::SetNodeTransform(
    ICommandHost& server, const Request& request, bool needsScalable,
    const std::function<Value(const Request&)>& value, const std::function<void(NodeBase&, const Value&)>& set,
    const std::function<void(NodeBase&, typename Request::Reply&)>& readBack) {
    typename Request::Error error;
    std::shared_ptr<NodeBase> node = FindNode(server.GetScene(), request.node_id().uuid());
    if (!node) {
        error.set_error_message("Invalid node ID");
        return Answer(error);
    }
    // Tested before the value is read or the flag raised, so a refused node is left untouched.
    if (needsScalable && !node->IsScalable()) {
        error.set_error_message("Node is not scalable");
        return Answer(error);
    }
    // Not finite, outside the world extent or a zero rotation was refused
    // before the handler (AdmitRequest): a client learns that nothing was
    // set.
    const Value newValue = value(request);
    // While the flag is up, a gizmo that shows a device's pose moves the
    // device instead of itself.
    node->ExchangeUserEdit(true);
    set(*node, newValue);
    // Lowered right after the setter, so that later moves of a gizmo made elsewhere are not taken
    // for this edit and passed on to its device.
    node->ExchangeUserEdit(false);
    // Must follow the setter, as the selection's data is to be updated from the changed node.
    // Without a selection manager the edit still succeeds.
    if (node->IsSelected()) {
        if (std::shared_ptr<SelectionManager> selection = server.GetSensing().GetSelectionManager()) {
            selection->UpdateSelectedNodesData();
        }
    }
    // Read from the node, not copied from the request, so the client sees the value in force even
    // if the setter adjusted it.
    typename Request::Reply reply;
    readBack(*node, reply);
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnSetNodePosition(ICommandHost& server, const sd::SetNodePosition& request) {
    QV_TRACE_COMMAND();
    // Both template arguments are spelled out because Value occurs only inside the std::function
    // parameters, and it cannot be deduced from a lambda.
    return SetNodeTransform<sd::SetNodePosition, glm::vec3>(
        server, request, false,
        [](const sd::SetNodePosition& request) {
            glm::vec3 position;
            ProtoUtils::ConvertTo(request.position(), &position);
            return position;
        },
        [](NodeBase& node, const glm::vec3& position) { node.SetLocalPosition(position); },
        [](NodeBase& node, sd::SetNodePosition::Reply& reply) {
            ProtoUtils::ConvertTo(node.GetLocalPosition(), reply.mutable_position());
        });
}

bool DorvaleServerCommandHandler::OnSetNodeRotation(ICommandHost& server, const sd::SetNodeRotation& request) {
    QV_TRACE_COMMAND();
    return SetNodeTransform<sd::SetNodeRotation, glm::quat>(
        server, request, false,
        [](const sd::SetNodeRotation& request) {
            glm::quat rotation;
            ProtoUtils::ConvertTo(request.rotation(), &rotation);
            return rotation;
        },
        [](NodeBase& node, const glm::quat& rotation) { node.SetLocalRotation(rotation); },
        [](NodeBase& node, sd::SetNodeRotation::Reply& reply) {
            ProtoUtils::ConvertTo(node.GetLocalRotation(), reply.mutable_rotation());
        });
}

bool DorvaleServerCommandHandler::OnSetNodeScale(ICommandHost& server, const sd::SetNodeScale& request) {
    QV_TRACE_COMMAND();
    // The one transform edit that passes true: a node that reports itself as not scalable is
    // answered with an error instead of being scaled.
    return SetNodeTransform<sd::SetNodeScale, glm::vec3>(
        server, request, true,
        [](const sd::SetNodeScale& request) {
            glm::vec3 scale;
            ProtoUtils::ConvertTo(request.scale(), &scale);
            return scale;
        },
        [](NodeBase& node, const glm::vec3& scale) { node.SetLocalScale(scale); },
        [](NodeBase& node, sd::SetNodeScale::Reply& reply) {
            ProtoUtils::ConvertTo(node.GetLocalScale(), reply.mutable_scale());
        });
}

bool DorvaleServerCommandHandler::OnSetNodeName(ICommandHost& server, const sd::SetNodeName& request) {
    QV_TRACE_COMMAND();
    std::shared_ptr<NodeBase> node = FindNode(server.GetScene(), request.node_id().uuid());
    if (!node) {
        sd::SetNodeName::Error error;
        error.set_error_message("Invalid node ID");
        return Answer(error);
    }
    node->SetName(request.name());
    sd::SetNodeName::Reply reply;
    // The name is taken back from the node, so the reply shows what SetName made of the request.
    reply.set_name(node->GetName());
    return Answer(reply);
}

// Deletes what it can and reports the rest. For a request of A, A and X, where X names no node,
// distinctIds holds A and X and foundIds ends up with A alone. One is not two, so the error is
// sent, and it still lists A as deleted.
bool DorvaleServerCommandHandler::OnDeleteNodes(ICommandHost& server, const sd::DeleteNodes& request) {
    QV_TRACE_COMMAND();
    Scene& scene = server.GetScene();
    sd::DeleteNodes::Reply reply;
    sd::DeleteNodes::Error error;
    // As in the node query, an id listed twice names one node.
    std::vector<Uuid> ids;
    std::vector<Uuid> distinctIds;
    ReadNodeIds(request.node_ids(), error, ids, distinctIds);
    std::vector<Uuid> foundIds;
    for (const std::weak_ptr<NodeBase>& weakNode : scene.GetNodes(distinctIds)) {
        // The shared pointer keeps the node alive through its own removal.
        std::shared_ptr<NodeBase> node = weakNode.lock();
        if (!node) {
            continue;
        }
        const Uuid id = node->GetID();
        // Noted before the removal is tried: a node that stays in the scene still counts as found.
        // It is then absent from the deleted ids but does not turn the answer into an error.
        foundIds.push_back(id);
        // A node below a node removed before it has left the graph with it;
        // the splash model and the parts of a gizmo are found but stay.
        if (scene.RemoveNode(id, true) || scene.RemoveGizmo(id)) {
            // Written to both messages, since which of them is sent is known only after the loop.
            reply.add_deleted_node_ids()->set_uuid(id.ToString());
            error.add_deleted_node_ids()->set_uuid(id.ToString());
        }
    }
    // Requested even when nothing was removed.
    server.RequestRefresh();
    // Both tests are needed: the first catches ids that ReadNodeIds recorded as invalid, the
    // second ids for which no live node was found.
    if (error.invalid_node_ids_size() == 0 && foundIds.size() == distinctIds.size()) {
        return Answer(reply);
    }
    AddMissingNodeIds(ids, foundIds, error);
    return Answer(error);
}

}  // namespace qv
