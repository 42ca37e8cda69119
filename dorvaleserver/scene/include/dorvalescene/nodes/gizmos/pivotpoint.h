// PivotPoint: the camera-facing marker of a camera's pivot point.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class Camera;
class MeshNode;

// Node type 19, not selectable, drawn in the late gizmo pass over the room
// (against the overlay depth buffer of the camera being drawn). Its camera
// is its tracker, not its parent: every frame UpdateGizmo places it at the
// camera's position plus the pivot offset along the camera's forward
// direction, scaled by the "PivotPointSize" setting of its scene's
// PivotPointSettings (0 without a scene). Nothing else may move,
// turn or scale it: the transform setters refuse with an error. Its rotation
// is always the identity; the quad below it turns to face the camera.
//
// Threads: UpdateGizmo and the render hooks run on the main thread.
class PivotPoint : public GizmoNode {
public:
    PivotPoint(Scene* scene, const std::string& name);
    ~PivotPoint() override;

    // Follows camera, sets its pivot offset to the initial offset and builds
    // the textured quad (texture "Pivot Point Texture" and material "Pivot
    // Point Material", shared by every pivot point). False without a scene.
    bool InitGizmo(std::shared_ptr<Camera> camera);

    // The transform setters change nothing and log an error.
    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    void SetLocalPosition(const glm::vec3& position) override;
    void SetWorldPosition(const glm::vec3& position) override;
    void SetLocalRotation(const glm::quat& rotation) override;
    void SetWorldRotation(const glm::quat& rotation) override;
    void SetLocalScale(const glm::vec3& scale) override;
    void SetWorldScale(const glm::vec3& scale) override;
    // The getters read the pivot point's own transform, never the camera's.
    glm::mat4 GetLocalTransform() override;
    glm::mat4 GetWorldTransform() override;
    glm::vec3 GetLocalPosition() override;
    glm::vec3 GetWorldPosition() override;
    glm::quat GetLocalRotation() override;
    glm::quat GetWorldRotation() override;
    glm::vec3 GetLocalScale() override;
    glm::vec3 GetWorldScale() override;

    // The gizmo rule; then not before InitGizmo (with a warning); then, for
    // the scene-view camera, only while its pivot point is enabled.
    bool CheckRender(const RenderContext& context) override;
    // Switch the drawing camera's target to its overlay depth buffer around
    // the quad, and back.
    void PreRender(const RenderContext& context) override;
    void PostRender(const RenderContext& context) override;
    // Follows the size setting and the camera; true when either moved it.
    bool UpdateGizmo(int64_t frameTimeMs) override;

    bool AreSubComponentsInitialized() const { return m_subComponentsInitialized.load(); }

private:
    std::atomic<bool> m_subComponentsInitialized{false};
    std::array<std::shared_ptr<MeshNode>, 1> m_subComponents;  // [0] the quad
};

}  // namespace qv
