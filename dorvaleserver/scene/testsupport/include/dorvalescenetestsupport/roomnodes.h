// Test helpers for the room graph: its nodes' names.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>

namespace qv::test {

// The names of the room graph's nodes, depth first.
inline std::vector<std::string> RoomNodeNames(Scene& scene) {
    std::vector<std::string> names;
    scene.GetRoomSceneGraph()->ForEachNode(
        [&](std::shared_ptr<NodeBase>& node, int) { names.push_back(node->GetName()); });
    return names;
}

// Whether a node of the room graph is named name.
inline bool HasNodeNamed(Scene& scene, const std::string& name) {
    const std::vector<std::string> names = RoomNodeNames(scene);
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace qv::test
