// LightNode: a scene node that lights the lit shaders.
#pragma once

#include <string>

#include <dorvaleserver/scene/core/nodebase.h>

namespace qv {

// Placed and aimed by its own transform: its position is the node's world
// position, its direction the node's world rotation. So far only the node
// itself; the light values follow.
class LightNode : public NodeBase {
public:
    // A nil id is replaced by a fresh one.
    LightNode(Scene* scene, const std::string& name, const Uuid& id);
    ~LightNode() override;
};

}  // namespace qv
