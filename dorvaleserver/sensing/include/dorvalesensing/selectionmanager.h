// SelectionManager: the scene's selection of nodes, the selection as one pose,
// and picking and manipulation with the mouse.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/rigidtransform.h>

namespace qv {

class Camera;
class ManipulatorGizmo;
class MeshNode;
class MoveGizmo;
class NodeBase;
class RotationGizmo;
class ScaleGizmo;
class Scene;

// The selection is a copy-on-write list of weak node references, in the order
// the nodes were selected; a deleted node drops out of every reading. Each
// change sends SelectedNodesChangedEvent through the scene's event sender.
//
// As a transform the selection has one pose: its position is the anchor of
// the last selected node (reference mode local) or the centre of every
// node's anchor (world); its rotation that of the last node (local) or the
// identity (world); its scale the last node's local scale. Setting the pose
// moves, turns or scales every selected node about that pivot; the three
// manipulators follow the selection as their tracker, so a drag on one of
// them changes the selected nodes.
//
// Threads. The selection is changed from the main thread (window input, the
// per-frame gizmo update through the manipulators' tracker link), the server
// device's thread (commands), the console thread and loader threads.
// - m_selectionMutex guards the list pointer and the cached pose; select,
//   deselect, clear and the transform setters send their events under it.
//   It is not recursive: the pose getters take it before a setter does,
//   never under it.
// - m_pickingMutex serialises the picking and drag operations (RaycastPress,
//   RaycastDrag, RaycastHover, RaycastRelease, CancelDrag, EndDrag) and with
//   them the press state and the manipulators' drag state. It is taken
//   before m_selectionMutex.
// - The modes, the snap values and the drag flags are atomics.
// Lock order: the scene's mutex, m_pickingMutex, m_selectionMutex, node
// mutexes.
class SelectionManager : public RigidTransform, public std::enable_shared_from_this<SelectionManager> {
public:
    using NodeList = std::vector<std::weak_ptr<NodeBase>>;

    // scene is not owned and may be null (no events, no settings then).
    explicit SelectionManager(Scene* scene);
    ~SelectionManager() override;
    SelectionManager(const SelectionManager&) = delete;
    SelectionManager& operator=(const SelectionManager&) = delete;

    // ---- The selection -------------------------------------------------------
    // The current list; it never changes once handed out.
    std::shared_ptr<const NodeList> GetSelectedNodes() const;
    // Announces that selected nodes changed their data (transform, name):
    // SelectedNodesDataChangedEvent with the ids of the live selected nodes.
    void UpdateSelectedNodesData();
    // Adds the node's selection root (the node itself for mesh and room
    // nodes, else its top-level ancestor). False for an unselectable node, a
    // gizmo joining others or others joining a gizmo, and a node below one
    // already selected; selected descendants are deselected first. True,
    // without an event, for a node already selected.
    bool SelectNode(std::shared_ptr<NodeBase> node);
    // Removes the node's selection root and drops expired entries; true when
    // the list got shorter.
    bool DeselectNode(std::shared_ptr<NodeBase> node);
    // Empties the selection; sends the event even when it was empty.
    void ClearSelectedNodes();
    // Removes the selected mesh nodes from the room graph and the selected
    // deletable gizmos from the gizmo graph (one NodesDeletedEvent for all);
    // other nodes stay, unselected. False, logged, when nothing was selected
    // or a removal failed.
    bool DeleteSelectedNodes();

    // ---- The selection as a transform (RigidTransform) ----------------------
    // The local forms are the world forms: the selection has no parent.
    void SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) override;
    // Translation by the position times the rotation (no scale). A change
    // from the previous call announces the selected nodes' data.
    glm::mat4 GetWorldTransform() override;
    // Moves every node by the same offset.
    void SetWorldPosition(const glm::vec3& position) override;
    glm::vec3 GetWorldPosition() override;
    // Turns every node rigidly about the pivot.
    void SetWorldRotation(const glm::quat& rotation) override;
    glm::quat GetWorldRotation() override;
    // Scales every node, and its offset from the pivot, along its own axes by
    // the factors that take the last node's scale to scale.
    void SetWorldScale(const glm::vec3& scale) override;
    glm::vec3 GetWorldScale() override;
    // True while something is selected.
    bool IsEnabled() override;
    // Nothing: the selection is enabled by what it holds.
    void SetEnabled(bool enabled) override;

    // Per-node assignment of the flagged components: every selected node gets
    // the same local position, Euler rotation (degrees) or, when scalable,
    // local scale. One SelectedNodesDataChangedEvent names the changed nodes.
    void SetSelectionPosition(const glm::vec3& value, bool x, bool y, bool z);
    void SetSelectionRotation(const glm::vec3& degrees, bool x, bool y, bool z);
    void SetSelectionScale(const glm::vec3& value, bool x, bool y, bool z);

    // ---- Modes and snapping ---------------------------------------------------
    // Each cancels a running drag first; a new value is stored and announced
    // (ManipulationModeChangedEvent...). Values outside the mode's range
    // (manipulation 0 to 3, reference and anchor 0 or 1) are refused: false,
    // nothing changes.
    bool SetManipulationMode(int mode);
    int GetManipulationMode() const { return m_manipulationMode.load(); }
    bool SetReferenceMode(int mode);
    int GetReferenceMode() const { return m_referenceMode.load(); }
    bool SetAnchorMode(int mode);
    int GetAnchorMode() const { return m_anchorMode.load(); }
    // Store the value and write the setting ("MoveSnapSize", "RotateSnapAngle",
    // "ScaleSnapSize") when the scene has settings.
    void SetMoveSnapSize(float value);
    void SetRotateSnapAngle(int value);
    void SetScaleSnapSize(float value);
    // 0 means no snapping.
    float GetMoveSnapSize() const { return m_moveSnapSize.load(); }
    int GetRotateSnapAngle() const { return m_rotateSnapAngle.load(); }
    float GetScaleSnapSize() const { return m_scaleSnapSize.load(); }
    // Whether the last mouse move held Shift: the manipulators snap then.
    void SetSnapping(bool snapping) { m_snapping.store(snapping); }
    bool IsSnapping() const { return m_snapping.load(); }

    // ---- Manipulators, picking and dragging ------------------------------------
    // Makes the move, scale and rotation manipulators, follows them as their
    // tracker, adds them to the scene and binds the snap settings. Main
    // thread, once. False, logged, at the first failure.
    bool InitManipulationGizmos();
    // Shows the manipulator of the manipulation mode, hides the others.
    void UpdateManipulationGizmoVisibility();
    std::shared_ptr<MoveGizmo> GetMoveGizmo() const;
    std::shared_ptr<RotationGizmo> GetRotationGizmo() const;
    std::shared_ptr<ScaleGizmo> GetScaleGizmo() const;

    // Pointer positions in window pixels of camera's view.
    // Saves the selection's pose and starts a drag when a manipulator handle
    // is under the pointer; a press elsewhere only prepares the release.
    void RaycastPress(const std::shared_ptr<Camera>& camera, int x, int y);
    // One drag step of the running drag; after a cancel, a hover.
    void RaycastDrag(const std::shared_ptr<Camera>& camera, int x, int y);
    // Highlights the nearest handle, else the nearest selectable node; true
    // when the highlight changed or stays on a node.
    bool RaycastHover(const std::shared_ptr<Camera>& camera, int x, int y);
    // Ends a drag; a click that was no drag selects the node under the
    // pointer (clearSelection: alone, else toggled in the selection).
    void RaycastRelease(const std::shared_ptr<Camera>& camera, int x, int y, bool clearSelection);
    // Puts the selection back to its pose at the press and ends the drag;
    // later moves only hover until the release.
    void CancelDrag();
    // Ends the manipulator's drag of the pressed handle.
    void EndDrag();
    // True while a drag that started on a manipulator runs: the scene-view
    // camera then leaves the left button alone.
    bool IsDragging() const { return m_dragActive.load(); }

private:
    // The anchor of a node: its box centre (anchor mode 1, mesh and room
    // nodes) or its world position.
    glm::vec3 AnchorOf(NodeBase& node) const;
    // True while a rotate drag runs: the pivot and rotation are then the
    // rotation manipulator's.
    bool IsRotateDragRunning() const;
    // The transform setters' frame: the live nodes under the lock, each set
    // under its manipulation flag, then one data-changed event.
    template <typename Apply>
    void ApplyToSelection(Apply apply);
    // Under m_selectionMutex.
    void SendSelectedNodesChangedEvent(const NodeList& nodes);
    void SendSelectedNodesDataChangedEvent(const std::vector<std::shared_ptr<NodeBase>>& nodes);
    // Under m_pickingMutex.
    void CancelDragLocked();
    void EndDragLocked();
    bool HoverLocked(const std::shared_ptr<Camera>& camera, int x, int y);
    // The manipulator below which node lies (move, rotation, scale order).
    std::shared_ptr<ManipulatorGizmo> ManipulatorOf(const std::shared_ptr<NodeBase>& node) const;
    // Binds the snap settings to their members.
    void BindSnapSettings();

    std::atomic<float> m_moveSnapSize{0.0f};
    std::atomic<int> m_rotateSnapAngle{0};
    std::atomic<float> m_scaleSnapSize{0.0f};
    Scene* m_scene;  // not owned

    // Guarded by m_selectionMutex.
    mutable std::mutex m_selectionMutex;
    std::shared_ptr<const NodeList> m_selectedNodes;
    glm::vec3 m_cachedPosition{0.0f};
    glm::quat m_cachedRotation{1.0f, 0.0f, 0.0f, 0.0f};
    glm::vec3 m_cachedScale{1.0f};
    glm::mat4 m_cachedTransform{1.0f};

    std::atomic<bool> m_gizmosInitialized{false};
    std::atomic<int> m_anchorMode{1};
    std::atomic<int> m_referenceMode{0};
    std::atomic<int> m_manipulationMode{1};
    // Set once by InitManipulationGizmos before m_gizmosInitialized; read
    // only after it.
    std::shared_ptr<MoveGizmo> m_moveGizmo;
    std::shared_ptr<ScaleGizmo> m_scaleGizmo;
    std::shared_ptr<RotationGizmo> m_rotationGizmo;

    std::atomic<bool> m_dragActive{false};
    std::atomic<bool> m_pressReceived{false};
    std::atomic<bool> m_dragCancelled{false};
    std::atomic<bool> m_snapping{false};

    // Guarded by m_pickingMutex.
    std::mutex m_pickingMutex;
    std::weak_ptr<MeshNode> m_hoveredNode;
    std::weak_ptr<MeshNode> m_pressedNode;
    float m_pressX = 0.0f;
    float m_pressY = 0.0f;
    glm::vec3 m_dragStartPosition{0.0f};
    glm::vec3 m_dragStartScale{1.0f};
    glm::quat m_dragStartRotation{1.0f, 0.0f, 0.0f, 0.0f};
};

}  // namespace qv
