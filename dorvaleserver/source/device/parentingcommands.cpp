// DorvaleServerCommandHandler: moving nodes of the room scene graph under a
// parent or to its top level.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <string>
#include <vector>

#include "dorvale.pb.h"

#include <utils/uuid.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>

#include "commandsupport.h"

namespace qv {

// The checks run from cheap to costly: ids present, ids readable, graph alive, parent found,
// children found. Each failing stage answers its own Error, so a later stage can rely on the
// earlier ones. The moves then run one by one and are not rolled back, so an Error from the last
// stage can describe a request that was partly carried out.
bool DorvaleServerCommandHandler::OnParentNodes(ICommandHost& server, const sd::ParentNodes& request) {
    QV_TRACE_COMMAND();
    sd::ParentNodes::Reply reply;
    sd::ParentNodes::Error error;
    if (request.node_ids_size() == 0) {
        error.set_error_message("Invalid number of node ids - 0");
        return Answer(error);
    }

    // Up to the moves the request is all or nothing.
    std::vector<Uuid> childIds;
    // The loop goes on after a bad id so that one answer names them all: of three ids with two
    // unreadable, both land in failed_node_ids. Duplicates are kept, so an id listed twice is
    // moved twice.
    for (const sd::NodeID& entry : request.node_ids()) {
        Uuid id;
        if (Uuid::FromString(entry.uuid(), id)) {
            childIds.push_back(id);
        } else {
            error.set_error_message("Invalid node id");
            error.add_failed_node_ids()->set_uuid(entry.uuid());
        }
    }
    if (error.failed_node_ids_size() > 0) {
        return Answer(error);
    }
    Uuid parentId;
    // Without a parent_id, parentId keeps its default value, which tests false below and sends the
    // children to the top level.
    if (request.has_parent_id() && !Uuid::FromString(request.parent_id().uuid(), parentId)) {
        error.set_error_message("Invalid parent node id");
        error.add_failed_node_ids()->set_uuid(request.parent_id().uuid());
        return Answer(error);
    }
    // Released at shutdown; a request arriving after that finds no graph.
    std::shared_ptr<SceneGraph> room = server.GetScene().GetRoomSceneGraph();
    if (!room) {
        error.set_error_message("Room scene graph not available, Scene has been shutdown");
        return Answer(error);
    }
    std::shared_ptr<NodeBase> parent;
    if (parentId) {
        // The graph hands out weak pointers. Locking covers both an unknown id and a node already
        // gone, and the shared pointer keeps the parent alive through the moves.
        parent = room->GetNode(parentId).lock();
        if (!parent) {
            error.set_error_message("Parent node id not found in room scene graph");
            error.add_failed_node_ids()->set_uuid(parentId.ToString());
            return Answer(error);
        }
    }
    std::vector<std::shared_ptr<NodeBase>> children;
    for (const Uuid& id : childIds) {
        std::shared_ptr<NodeBase> child = room->GetNode(id).lock();
        if (!child) {
            error.set_error_message("Child node id not found in room scene graph");
            error.add_failed_node_ids()->set_uuid(id.ToString());
            // Go on collecting, so the Error lists every missing child; the check after the loop
            // stops the request before anything moves.
            continue;
        }
        children.push_back(child);
    }
    if (error.failed_node_ids_size() > 0) {
        return Answer(error);
    }

    // A refused child is skipped; the others still move.
    const bool keepWorldTransform = request.keep_world_transform();
    for (const std::shared_ptr<NodeBase>& child : children) {
        bool moved = false;
        if (parent) {
            moved = parent->AddChild(child, keepWorldTransform);
            if (!moved) {
                error.set_error_message("Failed to add child node to parent");
            }
        } else {
            moved = room->AddTopLevelNode(child);
            if (!moved) {
                error.set_error_message("Failed to add child as top level root node in room scene graph");
            }
        }
        if (!moved) {
            error.add_failed_node_ids()->set_uuid(child->GetID().ToString());
            continue;
        }
        // Filled after the move, so the entry shows the node as it is now. It goes into both
        // messages because it is not yet known which will be answered: with three children and one
        // refused, the Error carries two nodes and one failed id.
        FillNodeProto(child, *reply.add_nodes());
        *error.add_nodes() = reply.nodes(reply.nodes_size() - 1);
    }
    // Asked for before the failure check, since some children may have moved even when the answer
    // is an Error.
    server.RequestRefresh();
    if (error.failed_node_ids_size() > 0) {
        return Answer(error);
    }
    return Answer(reply);
}

}  // namespace qv
