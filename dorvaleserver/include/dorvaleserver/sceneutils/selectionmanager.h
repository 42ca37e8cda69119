// SelectionManager: the scene's selection of nodes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

class Camera;
class NodeBase;
class Scene;

// The selection is a copy-on-write list of weak node references, in the order
// the nodes were selected; a deleted node drops out of every reading. Each
// change sends SelectedNodesChangedEvent through the scene's event sender.
//
// So far the selection list; the selection as a transform, its modes and the
// manipulators come with the gizmos.
//
// Threads: any thread; the list is replaced whole under its lock.
class SelectionManager : public std::enable_shared_from_this<SelectionManager> {
public:
    using NodeList = std::vector<std::weak_ptr<NodeBase>>;

    // scene is not owned and may be null (no events then).
    explicit SelectionManager(Scene* scene);
    ~SelectionManager();
    SelectionManager(const SelectionManager&) = delete;
    SelectionManager& operator=(const SelectionManager&) = delete;

    // The current list; it never changes once handed out.
    std::shared_ptr<const NodeList> GetSelectedNodes() const;
    // Announces that selected nodes changed their data (transform, name):
    // SelectedNodesDataChangedEvent with the ids of the live selected nodes.
    void UpdateSelectedNodesData();
    // Adds the node's selection root (the node itself for mesh and room
    // nodes, else its top-level ancestor). False for an unselectable node, a
    // gizmo joining others or others joining a gizmo, and a node below one
    // already selected; selected descendants are deselected first.
    bool SelectNode(std::shared_ptr<NodeBase> node);
    // Removes the node's selection root and drops expired entries; true when
    // the list got shorter.
    bool DeselectNode(std::shared_ptr<NodeBase> node);
    // Empties the selection; sends the event even when it was empty.
    void ClearSelectedNodes();
    // True while a drag that started on a manipulation gizmo runs: the
    // scene-view camera then leaves the left button alone. No drag exists
    // yet, so false.
    bool IsDragging() const { return false; }
    // Removes every selected node from the scene; logs when there is none.
    void DeleteSelectedNodes();
    // The mean world position of the selected nodes; the origin when none is
    // selected.
    glm::vec3 GetWorldPosition() const;

    // Manipulation. So far the modes are kept and the pointer operations do
    // nothing: the manipulation gizmos, picking and dragging come with the
    // gizmos, and no drag ever runs meanwhile.
    // Makes the move, scale and rotation gizmos; true.
    bool InitManipulationGizmos();
    // Ends a running drag, restoring the selection's transform.
    void CancelDrag();
    // 0 none, 1 move, 2 rotate, 3 scale.
    void SetManipulationMode(int mode) { m_manipulationMode.store(mode); }
    int GetManipulationMode() const { return m_manipulationMode.load(); }
    void SetReferenceMode(int mode) { m_referenceMode.store(mode); }
    int GetReferenceMode() const { return m_referenceMode.load(); }
    void SetAnchorMode(int mode) { m_anchorMode.store(mode); }
    int GetAnchorMode() const { return m_anchorMode.load(); }
    // Dragged objects snap while set.
    void SetSnapping(bool snapping) { m_snapping.store(snapping); }
    bool GetSnapping() const { return m_snapping.load(); }
    // Pointer positions in window pixels.
    void RaycastPress(const std::shared_ptr<Camera>& camera, int x, int y);
    void RaycastDrag(const std::shared_ptr<Camera>& camera, int x, int y);
    void RaycastHover(const std::shared_ptr<Camera>& camera, int x, int y);
    void RaycastRelease(const std::shared_ptr<Camera>& camera, int x, int y, bool replace);

private:
    // Under m_selectionMutex.
    void SendSelectedNodesChangedEvent(const NodeList& nodes);

    Scene* m_scene;  // not owned
    mutable std::mutex m_selectionMutex;  // guards m_selectedNodes
    std::shared_ptr<const NodeList> m_selectedNodes;
    std::atomic<int> m_manipulationMode{0};
    std::atomic<int> m_referenceMode{0};
    std::atomic<int> m_anchorMode{0};
    std::atomic<bool> m_snapping{false};
};

}  // namespace qv
