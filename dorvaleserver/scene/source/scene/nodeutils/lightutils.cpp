// LightUtils: light creation and the default lights.
#include <dorvalescene/nodeutils/lightutils.h>

#include <glm/gtc/quaternion.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/lightgizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <logging/logger.h>

namespace qv {

namespace {

struct DefaultLight {
    const char* name;
    glm::vec3 eulerRadians;  // x, y, z
    float intensity;
};

// Two lights from above, left and right, and a weaker one from below.
const DefaultLight kDefaultLights[] = {
    {"Default Light Left", glm::vec3(1.9198622f, -0.7853982f, 0.0f), 0.7f},    // (110, -45, 0) degrees
    {"Default Light Right", glm::vec3(1.9198622f, 0.7853982f, 0.0f), 0.7f},    // (110, 45, 0) degrees
    {"Default Light Bottom", glm::vec3(-2.7925267f, 0.0f, 0.0f), 0.5f},        // (-160, 0, 0) degrees
};

}  // namespace

std::shared_ptr<LightNode> LightUtils::CreateLight(const std::string& name, const std::shared_ptr<SceneGraph>& graph) {
    if (!graph) {
        LOG_ERROR("Invalid scene graph for light %s creation", name.c_str());
        return nullptr;
    }
    Scene* scene = graph->GetScene();
    auto light = std::make_shared<LightNode>(scene, name, Uuid());
    // A graph of no scene has no gizmos to add the marker to.
    if (scene != nullptr && graph != scene->GetSplashSceneGraph()) {
        auto gizmo = std::make_shared<LightGizmo>(scene, name);
        gizmo->InitGizmo(light);
        scene->AddGizmo(gizmo);
    }
    graph->AddTopLevelNode(light);
    return light;
}

void LightUtils::CreateDefaultLights(const std::shared_ptr<SceneGraph>& graph) {
    if (!graph) {
        LOG_ERROR("Invalid scene graph");
        return;
    }
    for (const DefaultLight& preset : kDefaultLights) {
        if (std::shared_ptr<LightNode> light = CreateLight(preset.name, graph)) {
            light->SetLocalRotation(glm::quat(preset.eulerRadians));
            light->SetIntensity(preset.intensity);
        }
    }
}

}  // namespace qv
