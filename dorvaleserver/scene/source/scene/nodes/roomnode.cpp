// RoomNode: construction.
#include <dorvalescene/nodes/roomnode.h>

namespace qv {

// Hands scene, name and id to NodeBase, then types the node as a room.
RoomNode::RoomNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::RoomNode);
}

RoomNode::~RoomNode() = default;

}  // namespace qv
