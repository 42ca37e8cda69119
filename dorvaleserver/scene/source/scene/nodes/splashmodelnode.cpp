// SplashModelNode: construction and the placement settings.
#include <dorvalescene/nodes/splashmodelnode.h>

#include <dorvalescene/core/scene.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {

// Types a mesh node as the splash model; its placement is bound to the settings in a separate
// call.
SplashModelNode::SplashModelNode(Scene* scene, const std::string& name, const Uuid& id)
    : MeshNode(scene, name, id) {
    SetNodeType(NodeType::SplashModelNode);
}

SplashModelNode::~SplashModelNode() = default;

void SplashModelNode::RegisterSettings() {
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        // weak_from_this() is empty until a shared_ptr owns the node, so the constructor cannot do
        // this.
        BindPlacementSettings(*state, weak_from_this(), "SplashModel");
    }
}

}  // namespace qv
