// LightNode: construction.
#include <dorvaleserver/scene/nodes/lightnode.h>

namespace qv {

// Builds a scene node tagged as a light; nothing else is set here.
LightNode::LightNode(Scene* scene, const std::string& name, const Uuid& id) : NodeBase(scene, name, id) {
    SetNodeType(NodeType::LightNode);
}

LightNode::~LightNode() = default;

}  // namespace qv
