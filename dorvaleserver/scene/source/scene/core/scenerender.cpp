// Scene: the render pass that draws the whole scene for one camera and view.
#include <dorvalescene/core/scene.h>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/core/scenecompanion.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/renderers/bvcube.h>
#include <logging/logger.h>

namespace qv {

bool Scene::RenderScene(const std::shared_ptr<Camera>& camera, const glm::mat4& viewProjection, int32_t frameScale,
                        const RenderFlags& flags) {
    if (!m_gfxInitialized.load()) {
        LOG_ERROR("Scene Gfx has not been initialized - will not render");
        return false;
    }
    // Shutdown clears the flag above; a graph released meanwhile is skipped.
    std::shared_ptr<SceneGraph> room = GetRoomSceneGraph();
    std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph();
    std::shared_ptr<SceneGraph> splash = GetSplashSceneGraph();

    RenderContext context;
    context.camera = camera;
    context.viewProjection = viewProjection;
    if (room) {
        context.lights = room->GetLightNodes();
    }
    if (context.lights.empty() && splash) {
        context.lights = splash->GetLightNodes();
    }
    context.globalAmbientColor = m_lightingSettings.GetGlobalAmbientColor();
    context.renderFlags = flags.GetValues();
    context.frameScale = frameScale;
    context.latePass = false;
    context.shaders = m_shaderManager.get();
    context.boundingBoxCube = m_boundingBoxCube.get();
    const RenderFlagValues& values = context.renderFlags;
    const bool deviceView = values[RenderFlag::DeviceViewPass];

    bool result = true;
    if (!room || room->IsEmpty()) {
        // The splash model shows whatever the switches say.
        if (splash && !splash->Render(context)) {
            LOG_WARNING("failed to render splash scene");
            result = false;
        }
    } else {
        if (!deviceView && values[RenderFlag::SceneAABB]) {
            m_boundingBoxCube->RenderAABB(context, m_sceneAabb);
        }
        if (values[RenderFlag::MeshNodes] && !room->Render(context)) {
            LOG_WARNING("failed to render room scene");
            result = false;
        }
    }

    if (!deviceView && m_companion && !m_companion->Render(context)) {
        result = false;
    }

    if (values[RenderFlag::GizmoNodes] && gizmos) {
        // Each gizmo takes part in exactly one of the two by its late-render
        // flag, so the manipulators end up over everything else.
        context.latePass = false;
        if (!gizmos->Render(context)) {
            LOG_WARNING("failed to render early render gizmos");
            result = false;
        }
        context.latePass = true;
        if (!gizmos->Render(context)) {
            LOG_WARNING("failed to render late render gizmos");
            result = false;
        }
    }
    return result;
}

}  // namespace qv
