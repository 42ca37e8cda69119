// PivotPoint: the quad and following the camera.
#include <dorvalescene/nodes/gizmos/pivotpoint.h>

#include <utility>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/camera/rendertarget.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/primitives/quad.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv {

namespace {

// Keeps a textured, camera-facing quad at the tracked camera's pivot offset along its view
// direction. InitGizmo must run first: it stores the tracker, builds the quad from shared scene
// resources and raises the flag that CheckRender waits for. From then on UpdateGizmo writes scale
// and position through NodeBase, because the public transform setters here only log an error.
// PreRender and PostRender bracket the draw with a switch of the render target's depth buffer.
constexpr const char* kTextureName = "Pivot Point Texture";
constexpr const char* kMaterialName = "Pivot Point Material";

// glm's four-float quaternion constructor takes w first, so this is w = 1 with a zero vector part.
const glm::quat kIdentityRotation(1.0f, 0.0f, 0.0f, 0.0f);

}  // namespace

PivotPoint::PivotPoint(Scene* scene, const std::string& name) : GizmoNode(scene, name, Uuid()) {
    SetNodeType(NodeType::PivotPoint);
    SetSelectable(false);
    SetLateRender(true);
}

PivotPoint::~PivotPoint() = default;

// Building.

bool PivotPoint::InitGizmo(std::shared_ptr<Camera> camera) {
    // The tracker and the camera's offset are set before the scene check, so they stay set even
    // when the call then returns false. Without a scene the offset becomes 0, which puts the pivot
    // at the camera itself.
    SetTracker(camera);
    Scene* scene = GetScene();
    if (camera) {
        camera->SetPivotOffset(scene != nullptr ? scene->GetPivotPointSettings().GetInitialPivotPointOffset() : 0.0f);
    }
    if (scene == nullptr) {
        LOG_ERROR("PivotPoint::InitGizmo failed, %s belongs to no scene", GetName().c_str());
        return false;
    }
    std::shared_ptr<ResourceManager> resources = scene->GetResourceManager();

    // The texture is looked up by its fixed name first. While one is registered under that name,
    // the path setting is not read, so a changed setting has no effect here.
    std::shared_ptr<Texture> texture = resources->GetTextureByName(kTextureName);
    if (!texture) {
        Uuid textureId;
        const std::string path = GetDataPath() + "/" + scene->GetPivotPointSettings().GetPivotPointTexture();
        if (scene->LoadTexture(kTextureName, path, textureId)) {
            texture = resources->GetTextureByID(textureId);
        } else {
            // A failed load is not fatal: texture stays null and the material is still created
            // with it.
            LOG_WARNING("Failed to load texture for pivot point");
        }
    }

    std::shared_ptr<Material> material = resources->GetMaterialByName(kMaterialName);
    // Only a fresh material receives the texture; one already registered is used with whatever it
    // holds. AddMaterial's return value replaces the local pointer, so the quad uses the object
    // the manager handed back.
    if (!material) {
        material = std::make_shared<Material>(kMaterialName);
        material->SetDiffuseTexture(texture);
        material = resources->AddMaterial(material);
    }

    std::shared_ptr<Shader> shader = ShaderManager::GetSceneShader(scene, "UnlitTexture");
    if (!shader && ShaderManager::IsMissingShaderAFault(scene)) {
        LOG_WARNING("Failed to retrieve shader for pivot point");
    }

    auto quad = std::make_shared<MeshNode>(scene, "Pivot", Quad::GetMesh(scene),
                                           std::vector<std::shared_ptr<Material>>{material},
                                           std::vector<std::shared_ptr<Shader>>{shader}, Uuid());
    m_subComponents[0] = quad;
    AddChild(quad, false);
    // Replaces the constructor's plain "Pivot" by a name derived from this gizmo: a gizmo called
    // "Main" gets a child called "MainPivot".
    quad->SetName(GetName() + "Pivot");
    quad->SetNodeType(NodeType::PivotPoint);
    quad->SetBillboarded(true);
    quad->SetUseVertexColors(GetUseVertexColors());
    quad->SetUseLighting(GetUseLighting());
    quad->SetUseReplacementShaders(GetUseReplacementShaders());
    quad->SetUseTintOverride(GetUseTintOverride());
    quad->SetTransparencyOverride(GetTransparencyOverride());

    // Raised last, so a thread that reads true in CheckRender also sees the finished quad.
    m_subComponentsInitialized.store(true);
    return true;
}

// Transform: the pivot point's own, refused from outside.

void PivotPoint::SetLocalTransform(const glm::vec3&, const glm::quat&) {
    // Nothing is changed here or in the setters below. UpdateGizmo gets past these overrides by
    // naming NodeBase:: in its calls; an unqualified call there would end in this error.
    LOG_ERROR("Pivot Point is controlled by the camera");
}

void PivotPoint::SetLocalPosition(const glm::vec3&) {
    LOG_ERROR("Pivot Point is controlled by the camera");
}

void PivotPoint::SetWorldPosition(const glm::vec3&) {
    LOG_ERROR("Pivot Point is controlled by the camera");
}

void PivotPoint::SetLocalRotation(const glm::quat&) {
    LOG_ERROR("Pivot Point is controlled by the camera");
}

void PivotPoint::SetWorldRotation(const glm::quat&) {
    LOG_ERROR("Pivot Point is controlled by the camera");
}

void PivotPoint::SetLocalScale(const glm::vec3&) {
    LOG_ERROR("Pivot Point is controlled by the camera");
}

void PivotPoint::SetWorldScale(const glm::vec3&) {
    LOG_ERROR("Pivot Point is controlled by the camera");
}

// Its rotation is never set, so the node's own matrix is translation x scale.
glm::mat4 PivotPoint::GetLocalTransform() {
    return NodeBase::GetLocalTransform();
}

glm::mat4 PivotPoint::GetWorldTransform() {
    return NodeBase::GetWorldTransform();
}

glm::vec3 PivotPoint::GetLocalPosition() {
    return NodeBase::GetLocalPosition();
}

glm::vec3 PivotPoint::GetWorldPosition() {
    return NodeBase::GetWorldPosition();
}

glm::quat PivotPoint::GetLocalRotation() {
    return kIdentityRotation;
}

glm::quat PivotPoint::GetWorldRotation() {
    // Identity is returned whatever rotation a parent node has.
    return kIdentityRotation;
}

glm::vec3 PivotPoint::GetLocalScale() {
    return NodeBase::GetLocalScale();
}

glm::vec3 PivotPoint::GetWorldScale() {
    return NodeBase::GetWorldScale();
}

// Per frame.

bool PivotPoint::UpdateGizmo(int64_t frameTimeMs) {
    bool changed = false;
    Scene* scene = GetScene();
    // The size is read anew on each update, so a changed setting shows without another InitGizmo.
    const float size = scene != nullptr ? scene->GetPivotPointSettings().GetPivotPointSize() : 0.0f;
    const glm::vec3 scale = NodeBase::GetLocalScale();
    // The setters mark the node dirty when they change it.
    if (scale.x != size) {
        NodeBase::SetLocalScale(glm::vec3(size));
        changed = true;
    }
    // A tracker that is gone or is no Camera gives null, and the gizmo then keeps its last
    // position.
    if (auto camera = std::dynamic_pointer_cast<Camera>(LockTracker())) {
        // With the camera at (0, 1, 5), forward (0, 0, -1) and an offset of 3, the target is (0,
        // 1, 2).
        const glm::vec3 target = camera->GetWorldPosition() + camera->GetPivotOffset() * camera->GetForward();
        if (NodeBase::GetLocalPosition() != target) {
            NodeBase::SetLocalPosition(target);
            changed = true;
        }
    }
    // The base update stands left of the ||, so it runs even when changed is already true.
    return GizmoNode::UpdateGizmo(frameTimeMs) || changed;
}

// Drawing.

bool PivotPoint::CheckRender(const RenderContext& context) {
    if (!GizmoNode::CheckRender(context)) {
        return false;
    }
    if (!m_subComponentsInitialized.load()) {
        LOG_WARNING("Sub components are not initialized for PivotPoint");
        return false;
    }
    // Only a SceneViewCamera can switch the pivot point off. The tracker is asked, not the camera
    // in the context; with another kind of tracker, or none, the gizmo is drawn.
    if (auto sceneView = std::dynamic_pointer_cast<SceneViewCamera>(LockTracker())) {
        return sceneView->IsPivotPointEnabled();
    }
    return true;
}

void PivotPoint::PreRender(const RenderContext& context) {
    // PostRender skips under the same conditions, so each switch is matched by a restore as long
    // as the camera keeps its render target in between.
    if (!context.camera) {
        return;
    }
    if (std::shared_ptr<RenderTarget> target = context.camera->GetRenderTarget()) {
        target->SwitchToOverlayDepthBuffer();
    }
}

void PivotPoint::PostRender(const RenderContext& context) {
    if (!context.camera) {
        return;
    }
    if (std::shared_ptr<RenderTarget> target = context.camera->GetRenderTarget()) {
        target->RestoreDepthBuffer();
    }
}

}  // namespace qv
