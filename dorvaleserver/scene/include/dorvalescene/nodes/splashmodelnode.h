// SplashModelNode: the mesh node of the model the scene shows while no room
// is loaded.
#pragma once

#include <string>

#include <dorvalescene/nodes/meshnode.h>

namespace qv {

// Node type 2. It lives in the splash graph; its model comes from the node
// loader. Its placement follows the settings "SplashModelScale",
// "SplashModelPosition" and "SplashModelRotation" (Euler angles in degrees)
// of the scene's configuration state.
class SplashModelNode : public MeshNode {
public:
    SplashModelNode(Scene* scene, const std::string& name, const Uuid& id);
    ~SplashModelNode() override;

    // Adds the three setting listeners, each of which runs at once; nothing
    // without a configuration state. The node must be held by a
    // std::shared_ptr: the listeners hold it weakly and do nothing once it
    // is gone, since they stay registered for the state's life.
    void RegisterSettings();
};

}  // namespace qv
