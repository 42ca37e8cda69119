// LightUtils: making light nodes and the default lights.
#pragma once

#include <memory>
#include <string>

namespace qv {

class LightNode;
class SceneGraph;

class LightUtils {
public:
    // A new top-level light with default values in graph, named name. Outside
    // the scene's splash graph the light also gets a light gizmo in the
    // scene's gizmos. Empty (logged) for an empty graph.
    static std::shared_ptr<LightNode> CreateLight(const std::string& name, const std::shared_ptr<SceneGraph>& graph);
    // The three directional lights that light the scene while the room has
    // none: "Default Light Left", "Default Light Right" and
    // "Default Light Bottom". The server puts them in the splash graph.
    static void CreateDefaultLights(const std::shared_ptr<SceneGraph>& graph);
};

}  // namespace qv
