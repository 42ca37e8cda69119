// RoomNode: the root node of a loaded or created room.
#pragma once

#include <string>

#include <dorvalescene/core/nodebase.h>

namespace qv {

// Node type 15: a plain node without geometry to which the room's models are
// parented.
class RoomNode : public NodeBase {
public:
    // A nil id is replaced by a fresh one.
    RoomNode(Scene* scene, const std::string& name, const Uuid& id);
    ~RoomNode() override;
};

}  // namespace qv
