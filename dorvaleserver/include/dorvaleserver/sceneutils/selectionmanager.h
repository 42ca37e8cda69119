// SelectionManager: the scene's selection of nodes.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

namespace qv {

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

private:
    // Under m_selectionMutex.
    void SendSelectedNodesChangedEvent(const NodeList& nodes);

    Scene* m_scene;  // not owned
    mutable std::mutex m_selectionMutex;  // guards m_selectedNodes
    std::shared_ptr<const NodeList> m_selectedNodes;
};

}  // namespace qv
