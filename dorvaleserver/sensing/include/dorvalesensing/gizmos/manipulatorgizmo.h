// ManipulatorGizmo: what the move, rotation and scale manipulators share.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/plane.h>
#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class Camera;
class Material;
class MeshNode;
class SelectionManager;

// A manipulator follows the selection manager as its tracker: it stands at
// the selection's pivot, turned like the selection, and each of its
// transform setters goes to the selection manager, which applies it to the
// selected nodes. It never moves itself.
//
// Node tree: the gizmo (node type 8, not selectable, late pass), its model
// root "<name>ModelCorrection", below it "<name>ScreenScaling", whose local
// scale keeps the handles at a constant size on screen, and the handles
// (mesh nodes of type 8) loaded from the models that the settings
// "<name><handle>Model" name. Each handle has its own materials and a grey
// "not dragged" material that shows which handles take no part in a drag.
//
// The drag protocol: StartComponentDrag on a press on a handle, then
// UpdateComponentDrag for every mouse move, then EndComponentDrag. The
// selection manager makes these calls one at a time under its picking lock;
// the drag state needs no lock of its own. Render hooks run on the main
// thread.
class ManipulatorGizmo : public GizmoNode {
public:
    ~ManipulatorGizmo() override;

    // Attaches the tracker, makes the node tree, binds the model placement
    // settings and loads the handles. False, logged, at the first handle that
    // does not load; the gizmo then never draws and ignores drags.
    bool InitGizmo(std::shared_ptr<ITransform> tracker);
    bool AreSubComponentsInitialized() const { return m_subComponentsInitialized; }

    // x, y: the mouse position in window pixels of camera's view.
    virtual void StartComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const glm::vec3& hitPoint,
                                    const std::shared_ptr<Camera>& camera, int x, int y) = 0;
    virtual void UpdateComponentDrag(const std::shared_ptr<Camera>& camera, int x, int y) = 0;
    // Harmless when repeated.
    virtual void EndComponentDrag();

    // The handle mesh nodes, in the kind's handle order; empty entries until
    // loaded.
    const std::vector<std::shared_ptr<MeshNode>>& GetComponents() const { return m_components; }
    std::shared_ptr<NodeBase> GetDragComponent() const { return m_dragComponent.Load(); }
    const Plane& GetDragPlane() const { return m_dragPlane; }
    // The grey material a handle shows while it takes no part in a drag.
    static const glm::vec4 kNotDraggedColor;
    // value rounded to the nearest multiple of step, halves away from zero.
    // A step of 0 (a missing setting), below 0 or not finite means no
    // snapping: value comes back unchanged.
    static float Snap(float value, float step);

    bool CheckRender(const RenderContext& context) override;
    // The base's drawing, then the constant on-screen size.
    bool Render(const RenderContext& context) override;
    // The handles are drawn over the room: depth against each other only.
    void PreRender(const RenderContext& context) override;
    void PostRender(const RenderContext& context) override;

protected:
    // One handle: its name and whether it turns to face the camera.
    struct Handle {
        std::string name;
        bool billboarded = false;
    };

    // name is the gizmo's name ("MoveGizmo"); materialPrefix begins the
    // not-dragged materials' names ("Move Gizmo "); kind names it in log
    // lines ("move").
    ManipulatorGizmo(Scene* scene, const std::string& name, std::string materialPrefix, std::string kind,
                     std::vector<Handle> handles);

    // The parent of handle index; the screen-scaling node unless a kind says
    // otherwise. Called during InitGizmo.
    virtual std::shared_ptr<NodeBase> MakeHandleParent(size_t index);
    // Called at the end of a successful InitGizmo.
    virtual void OnSubComponentsLoaded() {}

    // The first step of StartComponentDrag: a gizmo that is enabled and
    // complete takes hitNode as its drag component. The handle index of
    // hitNode (-1 for a node that is none of them); kNoDrag when the gizmo
    // takes no drag or has no node or camera to drag with.
    static constexpr int kNoDrag = -2;
    int BeginComponentDrag(const std::shared_ptr<NodeBase>& hitNode, const std::shared_ptr<Camera>& camera);
    // The first step of UpdateComponentDrag: the handle index of the running
    // drag and the point where the mouse meets the drag plane. kNoDrag when
    // the gizmo is not enabled or complete, there is no drag (logged), its
    // node is no handle (logged) or the mouse misses the plane.
    int BeginComponentUpdate(const std::shared_ptr<Camera>& camera, int x, int y, glm::vec3& point);

    // The index of node among the handles; -1 when it is none of them.
    int ComponentIndex(const std::shared_ptr<NodeBase>& node) const;
    // Handle index shows its own materials when own, else its grey ones.
    void ShowOwnMaterials(size_t index, bool own);
    void ShowOwnMaterials(bool own);
    // Handle component shows its own materials, every other handle its grey
    // ones.
    void ShowOnlyOwnMaterials(int component);
    std::shared_ptr<NodeBase> GetScreenScalingNode() const { return m_screenScaling; }
    // The selection manager of the gizmo's scene; empty without one.
    std::shared_ptr<SelectionManager> GetSelection() const;

    // The mouse ray against the drag plane.
    bool CastToDragPlane(Camera& camera, int x, int y, glm::vec3& point) const;
    // The drag start point becomes where the mouse meets the drag plane;
    // unchanged when it misses.
    void StartDragAtMouse(Camera& camera, int x, int y);
    // vector with only its parts along the gizmo's axes (0 x, 1 y, 2 z) for
    // which axes is true kept, the others 0.
    glm::vec3 KeepGizmoAxes(const glm::vec3& vector, const bool (&axes)[3]);
    // The plane through the pivot spanned by the axes first and second of
    // rotation (0 x, 1 y, 2 z), in that order: the order sets the side of
    // the normal.
    static Plane AxesDragPlane(const glm::vec3& pivot, const glm::quat& rotation, int first, int second);
    // The plane through the pivot containing axis and, of the two others,
    // the one whose plane faces the camera best. axis: 0 x, 1 y, 2 z;
    // towardsCamera: camera position minus the grab point.
    static Plane AxisDragPlane(const glm::vec3& pivot, const glm::quat& rotation, int axis,
                               const glm::vec3& towardsCamera);
    // The plane through point spanned by the camera's right and up.
    static Plane ScreenDragPlane(const glm::vec3& point, Camera& camera);

    // Drag state; see the class comment for the thread that owns it. The
    // drag component is also read by the render on the main thread.
    GuardedPtr<std::shared_ptr<NodeBase>> m_dragComponent;
    glm::vec3 m_dragStartPoint{0.0f};
    Plane m_dragPlane;

private:
    bool LoadComponent(size_t index);

    std::string m_materialPrefix;
    std::string m_kind;
    std::vector<Handle> m_handles;
    bool m_subComponentsInitialized = false;
    std::vector<std::shared_ptr<MeshNode>> m_components;
    std::vector<std::vector<std::shared_ptr<Material>>> m_ownMaterials;
    std::vector<std::vector<std::shared_ptr<Material>>> m_notDraggedMaterials;
    std::shared_ptr<NodeBase> m_screenScaling;
};

}  // namespace qv
