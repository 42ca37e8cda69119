// CompassGizmo: the axes, their placement before the camera, and the
// compass's own projection and corner viewport.
#include <dorvalescene/nodes/gizmos/compassgizmo.h>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <logging/logger.h>

#include <dorvalescene/core/scenesettings.h>

namespace qv {
namespace {

// Draws three axes just ahead of the tracked camera, in the world's orientation, inside a square
// viewport in the top right corner. InitGizmo builds the chain gizmo, offset node, model root,
// axes, and Render then places the offset node from the camera's pose. Drawing needs
// MakeRenderContext first, as it saves the current viewport and works out the pixel size;
// PreRender uses both to set the corner viewport, and PostRender puts the saved one back. The
// enabled switch and screen size are atomics, set by the setters or by settings listeners.
constexpr const char* kCompassEnabledKey = "CompassGizmoEnabled";
constexpr const char* kScreenSizeKey = "CompassGizmoScreenSize";
constexpr const char* kAxisNames[3] = {"XAxis", "YAxis", "ZAxis"};
constexpr float kCompassDegreesToRadians = 0.017453292f;

}  // namespace

// Scales the wanted size by how much larger the viewport is than the camera image, so the compass
// keeps its share of the picture. A size of 128 with a viewport 1080 high and a camera height of
// 540 gives 256; fractions are cut off. A camera height of zero or less returns the size unscaled,
// which avoids the division.
int32_t CompassGizmo::ComputePixelSize(uint32_t screenSize, int32_t viewportHeight, int32_t cameraHeight) {
    if (cameraHeight <= 0) {
        return static_cast<int32_t>(screenSize);
    }
    return static_cast<int32_t>(static_cast<float>(screenSize) *
                                (static_cast<float>(viewportHeight) / static_cast<float>(cameraHeight)));
}

// OpenGL viewports start at the bottom left, so the far ends of x and y give the top right corner.
// A saved viewport (0, 0, 1920, 1080) and size 256 give (1664, 824, 256, 256).
glm::ivec4 CompassGizmo::ComputeViewport(const glm::ivec4& saved, int32_t pixelSize) {
    return glm::ivec4(saved.x + saved.z - pixelSize, saved.y + saved.w - pixelSize, pixelSize, pixelSize);
}

// These calls run after GizmoNode's constructor and replace what it set, such as the node type and
// selection flags of 1.
CompassGizmo::CompassGizmo(Scene* scene, const Uuid& id) : GizmoNode(scene, "CompassGizmo", id) {
    SetNodeType(NodeType::CompassGizmo);
    SetLateRender(true);
    SetSelectable(false);
    SetSelectionFlags(0);
    SetShowBoundingVolume(false);
}

CompassGizmo::~CompassGizmo() = default;

// Must run on a gizmo already owned by a shared_ptr, because shared_from_this throws otherwise. A
// failed axis ends it early with false and without setting m_subComponentsInitialized.
bool CompassGizmo::InitGizmo(std::shared_ptr<ITransform> tracker) {
    SetTracker(std::move(tracker));
    Scene* scene = GetScene();
    const std::string name = GetName();
    m_cameraOffset = std::make_shared<NodeBase>(scene, name + "CameraOffset", Uuid());
    AddChild(m_cameraOffset, false);
    // The model root, placed by the model settings, below the offset node.
    std::shared_ptr<NodeBase> root = MakeModelRoot();
    m_cameraOffset->AddChild(root, false);

    if (cfg::ConfigurationState* state = SettingsOf(scene)) {
        // The listeners hold the gizmo weakly, so the settings do not keep it alive and a late
        // notification for a destroyed gizmo does nothing.
        std::weak_ptr<CompassGizmo> weak = std::static_pointer_cast<CompassGizmo>(shared_from_this());
        state->AddSettingListener(kCompassEnabledKey, [weak, state] {
            if (auto gizmo = weak.lock()) {
                gizmo->m_gizmoEnabled.store(ReadBoolSetting(*state, kCompassEnabledKey));
            }
        });
        // A size that is no positive integer falls back to the default. The
        // listener stores it without writing the setting from inside its own
        // notification.
        state->AddSettingListener(kScreenSizeKey, [weak, state] {
            if (auto gizmo = weak.lock()) {
                const cfg::Variant value = state->GetValueOrDefault(kScreenSizeKey);
                // The upper bound guards the cast: 4294967296 would wrap to 0 in 32 bits, so it
                // takes the default, as do 0, -5 and a value that is not an integer.
                const bool usable = value.has_int_value() && value.int_value() > 0 &&
                                    value.int_value() <= static_cast<int64_t>(UINT32_MAX);
                gizmo->m_screenSize.store(usable ? static_cast<uint32_t>(value.int_value()) : kDefaultScreenSize);
            }
        });
    }

    for (int axis = 0; axis < 3; ++axis) {
        if (!GizmoUtils::LoadGizmoSubComponent(scene, name, kAxisNames[axis], root, NodeType::CompassGizmo,
                                               GizmoUtils::ShadingOf(*this, false), false, false)) {
            LOG_ERROR("Failed to load %s %s sub component", name.c_str(), kAxisNames[axis]);
            return false;
        }
        // Relies on the loader having just added this axis as the root's last child, so nothing
        // may be added to the root in between.
        std::shared_ptr<NodeBase> node = root->GetLastChild().lock();
        if (node) {
            node->SetSelectable(false);
        }
        m_axisNodes[static_cast<size_t>(axis)] = node;
    }
    m_subComponentsInitialized = true;
    return true;
}

void CompassGizmo::SetGizmoEnabled(bool enabled) {
    // Stored directly first, so the switch works even when the scene has no configuration state.
    m_gizmoEnabled.store(enabled);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetBool(kCompassEnabledKey, enabled);
    }
}

void CompassGizmo::SetScreenSize(uint32_t pixels) {
    m_screenSize.store(pixels);
    if (cfg::ConfigurationState* state = SettingsOf(GetScene())) {
        state->SetInt(kScreenSizeKey, pixels);
    }
}

bool CompassGizmo::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    // Stops a gizmo whose axes are incomplete from being drawn, whatever the enabled setting says.
    if (!m_subComponentsInitialized) {
        LOG_WARNING("Sub components are not initialized for CompassGizmo");
        return false;
    }
    return m_gizmoEnabled.load();
}

bool CompassGizmo::Render(const RenderContext& context) {
    if (!GizmoNode::Render(context)) {
        return false;
    }
    if (!m_cameraOffset) {
        return true;  // never initialised
    }
    // A tracker that is no Camera gives null here; the offset node then keeps its position and
    // only its rotation is updated.
    if (auto camera = std::dynamic_pointer_cast<Camera>(LockTracker())) {
        m_cameraOffset->SetWorldPosition(GetWorldPosition() + camera->GetForward());
    }
    // The offset node is a child of the gizmo, which is turned like the
    // camera: its inverse turn leaves the axes in the world's orientation.
    m_cameraOffset->SetLocalRotation(glm::inverse(GetWorldRotation()));
    return true;
}

RenderContext CompassGizmo::MakeRenderContext(const RenderContext& context) {
    glGetIntegerv(GL_VIEWPORT, &m_savedViewport[0]);
    RenderContext child = context;
    // Without a camera there is no projection to build, but m_pixelSize must still be set because
    // PreRender reads it.
    if (!context.camera) {
        m_pixelSize = static_cast<int32_t>(GetScreenSize());
        return child;
    }
    Camera& camera = *context.camera;
    m_pixelSize = ComputePixelSize(GetScreenSize(), m_savedViewport.w, camera.GetHeight());
    // The aspect ratio is 1 because the compass viewport is square; the camera's own ratio would
    // stretch the axes.
    const glm::mat4 projection = glm::perspectiveRH_NO(camera.GetFieldOfView() * kCompassDegreesToRadians, 1.0f,
                                                       camera.GetNearPlane(), camera.GetFarPlane());
    child.viewProjection = projection * camera.GetViewMatrix();
    return child;
}

void CompassGizmo::PreRender(const RenderContext& context) {
    if (context.camera) {
        // PostRender undoes this switch with RestoreDepthBuffer, so the two calls must stay paired
        // for the same camera.
        if (std::shared_ptr<RenderTarget> target = context.camera->GetRenderTarget()) {
            target->SwitchToOverlayDepthBuffer();
        }
    }
    const glm::ivec4 viewport = ComputeViewport(m_savedViewport, m_pixelSize);
    glViewport(viewport.x, viewport.y, viewport.z, viewport.w);
}

void CompassGizmo::PostRender(const RenderContext& context) {
    glViewport(m_savedViewport.x, m_savedViewport.y, m_savedViewport.z, m_savedViewport.w);
    if (context.camera) {
        if (std::shared_ptr<RenderTarget> target = context.camera->GetRenderTarget()) {
            target->RestoreDepthBuffer();
        }
    }
}

}  // namespace qv
