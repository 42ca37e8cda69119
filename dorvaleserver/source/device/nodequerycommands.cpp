// DorvaleServerCommandHandler: the node queries (nodes of a type, nodes by id,
// one node's local position, rotation and scale) and the node records they
// answer with.
#include <dorvaleserver/device/dorvaleservercommandhandler.h>

#include <vector>

#include "dorvale.pb.h"

#include <protoutils/protoutils.h>
#include <utils/uuid.h>

#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>

#include "commandsupport.h"

namespace qv {

namespace {

// Scene nodes are looked up and copied into protocol records, without changing the scene.
// FillNodeProto writes one node, and FillNodeProtoRecursive builds on it to nest a whole subtree.
// Nodes come from the scene as weak pointers and are locked before use, so one that has gone is
// skipped. The list queries answer with full records, while the single-value queries share
// GetNodeTransform, which finds the node and lets a small function fill the reply.
const std::string kInvalidNodeId = "Invalid node ID";

}  // namespace

// Fills each field in either case, so a client can read a record without checking for gaps. A null
// node gives an unselectable placeholder of unknown type with a nil id and an identity transform.
// Children are not touched here.
void DorvaleServerCommandHandler::FillNodeProto(const std::shared_ptr<NodeBase>& node, sd::NodeData& record) {
    const std::string nilText = Uuid().ToString();
    if (!node) {
        record.set_type(sd::NodeType_Unknown);
        record.mutable_id()->set_uuid(nilText);
        ProtoUtils::ConvertTo(glm::vec3(0.0f), record.mutable_position());
        // The glm constructor takes w first, so this is the identity rotation.
        ProtoUtils::ConvertTo(glm::quat(1.0f, 0.0f, 0.0f, 0.0f), record.mutable_rotation());
        ProtoUtils::ConvertTo(glm::vec3(1.0f), record.mutable_scale());
        ProtoUtils::ConvertTo(glm::vec3(0.0f), record.mutable_euler_rotation());
        record.set_selectable(false);
        record.set_scalable(false);
        record.set_name("Unassigned");
        record.mutable_parent_id()->set_uuid(nilText);
        return;
    }
    // The node kinds are numbered as the protocol numbers them.
    const auto type = static_cast<sd::NodeType>(node->GetNodeType());
    // The cast accepts any number, so a kind the protocol does not define is reported as unknown
    // instead of being sent as is.
    record.set_type(sd::NodeType_IsValid(type) ? type : sd::NodeType_Unknown);
    record.mutable_id()->set_uuid(node->GetID().ToString());
    ProtoUtils::ConvertTo(node->GetLocalPosition(), record.mutable_position());
    ProtoUtils::ConvertTo(node->GetLocalRotation(), record.mutable_rotation());
    ProtoUtils::ConvertTo(node->GetLocalScale(), record.mutable_scale());
    ProtoUtils::ConvertTo(node->GetLocalEulerDegrees(), record.mutable_euler_rotation());
    record.set_selectable(node->IsSelectable());
    record.set_scalable(node->IsScalable());
    record.set_name(node->GetName());
    // A node without a living parent gets the nil id, which is how a client recognises the top of
    // a tree.
    std::shared_ptr<NodeBase> parent = node->GetParent().lock();
    record.mutable_parent_id()->set_uuid(parent ? parent->GetID().ToString() : nilText);
}

// Writes the node first and then each child into a record nested in its parent's. If A has the
// children B and C, and B has D, the result is A holding B and C, with D inside B. The node must
// not be null: FillNodeProto would accept that, but GetChildren is called on it next. The
// recursion goes as deep as the tree.
void DorvaleServerCommandHandler::FillNodeProtoRecursive(const std::shared_ptr<NodeBase>& node, sd::NodeData& record) {
    FillNodeProto(node, record);
    NodeListPtr children = node->GetChildren();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        if (std::shared_ptr<NodeBase> child = weakChild.lock()) {
            FillNodeProtoRecursive(child, *record.add_children());
        }
    }
}

bool DorvaleServerCommandHandler::OnGetNodesOfType(ICommandHost& server, const sd::GetNodesOfType& request) {
    QV_TRACE_COMMAND();
    std::vector<NodeFilter> required;
    std::vector<NodeFilter> excluded;
    // Filters, like the type below, are cast by number without a check, so the scene's enums have
    // to keep the protocol's numbering.
    for (int filter : request.include_filters()) {
        required.push_back(static_cast<NodeFilter>(filter));
    }
    for (int filter : request.exclude_filters()) {
        excluded.push_back(static_cast<NodeFilter>(filter));
    }
    sd::GetNodesOfType::Reply reply;
    for (const std::weak_ptr<NodeBase>& weakNode :
         server.GetScene().GetNodesOfType(static_cast<NodeType>(request.type()), required, excluded)) {
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            // The records form a flat list: children are not nested, and parent_id is the only
            // link between nodes.
            FillNodeProto(node, *reply.add_nodes());
        }
    }
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnGetNodes(ICommandHost& server, const sd::GetNodes& request) {
    QV_TRACE_COMMAND();
    Scene& scene = server.GetScene();
    sd::GetNodes::Reply reply;
    // An empty id list asks for the whole room, answered as nested trees. With ids given, the
    // records are flat. If there is no room graph, the reply is empty but still a success.
    if (request.node_ids_size() == 0) {
        std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph();
        if (room) {
            NodeListPtr roots = room->GetTopLevelNodes();
            for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
                if (std::shared_ptr<NodeBase> root = weakRoot.lock()) {
                    FillNodeProtoRecursive(root, *reply.add_nodes());
                }
            }
        }
        return Answer(reply);
    }

    sd::GetNodes::Error error;
    // Every id once, in request order: an id listed twice names one node and
    // counts as found when that node is.
    std::vector<Uuid> ids;
    std::vector<Uuid> distinctIds;
    ReadNodeIds(request.node_ids(), error, ids, distinctIds);
    // Holds shared pointers, so the nodes counted here are still alive when their records are
    // written below.
    std::vector<std::shared_ptr<NodeBase>> found;
    for (const std::weak_ptr<NodeBase>& weakNode : scene.GetNodes(distinctIds)) {
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            found.push_back(node);
        }
    }
    // The full reply is sent only if no id was invalid and each distinct id has a node. For A, B,
    // A with both present, two found equals two distinct, so it succeeds with two records.
    if (error.invalid_node_ids_size() == 0 && found.size() == distinctIds.size()) {
        for (const std::shared_ptr<NodeBase>& node : found) {
            FillNodeProto(node, *reply.add_nodes());
        }
        return Answer(reply);
    }
    // A partial result goes out as an error that still carries the records of the nodes found. For
    // A and X with X unknown, it holds A's record, and X is left for AddMissingNodeIds to report.
    std::vector<Uuid> foundIds;
    for (const std::shared_ptr<NodeBase>& node : found) {
        FillNodeProto(node, *error.add_nodes());
        foundIds.push_back(node->GetID());
    }
    AddMissingNodeIds(ids, foundIds, error);
    return Answer(error);
}

// Request is deduced from the request argument alone. The function parameter names it only through
// Request::Reply, which takes no part in deduction, so callers can pass a plain lambda.
template <typename Request>
bool DorvaleServerCommandHandler::GetNodeTransform(
    ICommandHost& server, const Request& request,
    const std::function<void(NodeBase&, typename Request::Reply&)>& read) {
    std::shared_ptr<NodeBase> node = FindNode(server.GetScene(), request.node_id().uuid());
    if (!node) {
        typename Request::Error error;
        error.set_error_message(kInvalidNodeId);
        return Answer(error);
    }
    typename Request::Reply reply;
    read(*node, reply);
    return Answer(reply);
}

bool DorvaleServerCommandHandler::OnGetNodePosition(ICommandHost& server, const sd::GetNodePosition& request) {
    QV_TRACE_COMMAND();
    // The value is local, that is, relative to the parent node, the same one the node records
    // carry.
    return GetNodeTransform(server, request, [](NodeBase& node, sd::GetNodePosition::Reply& reply) {
        ProtoUtils::ConvertTo(node.GetLocalPosition(), reply.mutable_position());
    });
}

bool DorvaleServerCommandHandler::OnGetNodeRotation(ICommandHost& server, const sd::GetNodeRotation& request) {
    QV_TRACE_COMMAND();
    return GetNodeTransform(server, request, [](NodeBase& node, sd::GetNodeRotation::Reply& reply) {
        // Sent as a quaternion; Euler angles are found only in the node records.
        ProtoUtils::ConvertTo(node.GetLocalRotation(), reply.mutable_rotation());
    });
}

bool DorvaleServerCommandHandler::OnGetNodeScale(ICommandHost& server, const sd::GetNodeScale& request) {
    QV_TRACE_COMMAND();
    // There is no IsScalable test here: the scale of a node that refuses scaling can still be
    // read.
    return GetNodeTransform(server, request, [](NodeBase& node, sd::GetNodeScale::Reply& reply) {
        ProtoUtils::ConvertTo(node.GetLocalScale(), reply.mutable_scale());
    });
}

}  // namespace qv
