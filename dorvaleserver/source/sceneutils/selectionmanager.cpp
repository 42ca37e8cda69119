// SelectionManager: selecting, deselecting and clearing, and the selection
// events.
#include <dorvaleserver/sceneutils/selectionmanager.h>

#include <utility>

#include <sparsedeviceevents.pb.h>
#include <logging/logger.h>
#include <dorvaleserver/scene/core/nodebase.h>
#include <dorvaleserver/scene/core/scene.h>

namespace qv {

namespace {

// Mesh and room nodes are selected by themselves, so one part of a model can
// be; everything else as its whole tree.
std::shared_ptr<NodeBase> SelectionRoot(const std::shared_ptr<NodeBase>& node) {
    const NodeType type = node->GetNodeType();
    if (type == NodeType::MeshNode || type == NodeType::RoomNode) {
        return node;
    }
    // Null when the root no longer exists; SelectNode tests for that.
    return node->GetRoot().lock();
}

bool IsGizmoGroup(const std::shared_ptr<NodeBase>& node) {
    // Looks at the lowest bit alone, so other flags make no difference.
    return (node->GetSelectionFlags() & 1) != 0;
}

}  // namespace

// The list starts empty rather than null, so snapshots can be dereferenced without a test.
SelectionManager::SelectionManager(Scene* scene) : m_scene(scene), m_selectedNodes(std::make_shared<NodeList>()) {}

SelectionManager::~SelectionManager() = default;

std::shared_ptr<const SelectionManager::NodeList> SelectionManager::GetSelectedNodes() const {
    std::lock_guard lock(m_selectionMutex);
    // A published list is never changed in place; writers swap in a new one. The caller can
    // therefore walk its snapshot without the lock, but must lock each weak entry, since nodes may
    // be gone by then.
    return m_selectedNodes;
}

void SelectionManager::UpdateSelectedNodesData() {
    std::shared_ptr<sd::IEventSender> sender = m_scene != nullptr ? m_scene->GetEventSender() : nullptr;
    if (!sender) {
        return;
    }
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    sd::SelectedNodesDataChangedEvent event;
    for (const std::weak_ptr<NodeBase>& weakNode : *snapshot) {
        // Nodes that no longer exist are left out of the event.
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            event.add_changed_nodes()->set_uuid(node->GetID().ToString());
        }
    }
    sender->Send(event);
}

// Keeps two rules: a gizmo group is selected only by itself, and no selected node lies below
// another. Returns true without a new event when the node is already selected, and false when a
// rule refuses it.
bool SelectionManager::SelectNode(std::shared_ptr<NodeBase> node) {
    if (!node || !node->IsSelectable()) {
        return false;
    }
    node = SelectionRoot(node);
    if (!node) {
        return false;
    }
    if (node->IsSelected()) {
        return true;
    }
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    if (IsGizmoGroup(node) && !snapshot->empty()) {
        return false;
    }
    // A gizmo group can only be the sole entry, so a list of any other length needs no such check.
    if (snapshot->size() == 1) {
        if (std::shared_ptr<NodeBase> only = snapshot->front().lock(); only && IsGizmoGroup(only)) {
            return false;
        }
    }
    for (const std::weak_ptr<NodeBase>& weakEntry : *snapshot) {
        std::shared_ptr<NodeBase> entry = weakEntry.lock();
        if (!entry) {
            continue;
        }
        // A selected descendant gives way to the new node, while a selected ancestor refuses it.
        // The loop runs before the lock is taken because DeselectNode locks m_selectionMutex
        // itself; the snapshot stays valid while DeselectNode replaces the list.
        if (entry->IsDescendantOf(node)) {
            DeselectNode(entry);
        } else if (node->IsDescendantOf(entry)) {
            return false;
        }
    }
    std::lock_guard lock(m_selectionMutex);
    // Copies the current list, not the snapshot, which may still hold the entries deselected
    // above.
    auto next = std::make_shared<NodeList>(*m_selectedNodes);
    next->push_back(node);
    node->SetSelected(true);
    m_selectedNodes = next;
    // Sent with the lock held, so the list is passed in; calling GetSelectedNodes from the sending
    // method would lock the same mutex again.
    SendSelectedNodesChangedEvent(*next);
    return true;
}

bool SelectionManager::DeselectNode(std::shared_ptr<NodeBase> node) {
    if (!node) {
        return false;
    }
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    if (snapshot->empty()) {
        return false;
    }
    node = SelectionRoot(node);
    // Rebuilds the list without the node and without entries that have expired: deselecting B in
    // [A, expired, B] leaves [A].
    auto next = std::make_shared<NodeList>();
    for (const std::weak_ptr<NodeBase>& weakEntry : *snapshot) {
        std::shared_ptr<NodeBase> entry = weakEntry.lock();
        if (!entry) {
            continue;
        }
        if (entry == node) {
            entry->SetSelected(false);
            continue;
        }
        next->push_back(entry);
    }
    // Equal lengths mean that nothing was left out, so the old list stays and no event goes out.
    if (next->size() == snapshot->size()) {
        return false;
    }
    std::lock_guard lock(m_selectionMutex);
    m_selectedNodes = next;
    SendSelectedNodesChangedEvent(*next);
    return true;
}

void SelectionManager::ClearSelectedNodes() {
    std::lock_guard lock(m_selectionMutex);
    for (const std::weak_ptr<NodeBase>& weakEntry : *m_selectedNodes) {
        if (std::shared_ptr<NodeBase> entry = weakEntry.lock()) {
            entry->SetSelected(false);
        }
    }
    // A new list replaces the old one instead of emptying it, as snapshots may still be in use.
    // The event goes out even if nothing was selected.
    m_selectedNodes = std::make_shared<NodeList>();
    SendSelectedNodesChangedEvent(*m_selectedNodes);
}

void SelectionManager::DeleteSelectedNodes() {
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    std::vector<Uuid> ids;
    for (const std::weak_ptr<NodeBase>& weakEntry : *snapshot) {
        if (std::shared_ptr<NodeBase> entry = weakEntry.lock()) {
            // The ids are collected first because clearing drops the list. Clearing before removal
            // means that the nodes lose their selected flag and the event goes out while they are
            // still in the scene.
            ids.push_back(entry->GetID());
        }
    }
    if (ids.empty()) {
        LOG_WARNING("No nodes selected for deletion");
        return;
    }
    ClearSelectedNodes();
    if (m_scene == nullptr) {
        return;
    }
    for (const Uuid& id : ids) {
        // Room nodes leave the room graph; a selected gizmo is a root of the
        // gizmo graph.
        if (!m_scene->RemoveNode(id, true)) {
            m_scene->RemoveGizmo(id);
        }
    }
}

glm::vec3 SelectionManager::GetWorldPosition() const {
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    glm::vec3 sum(0.0f);
    int count = 0;
    for (const std::weak_ptr<NodeBase>& weakEntry : *snapshot) {
        if (std::shared_ptr<NodeBase> entry = weakEntry.lock()) {
            sum += entry->GetWorldPosition();
            ++count;
        }
    }
    // The mean of the living nodes' positions: (0,0,0) and (4,2,0) give (2,1,0). With none, the
    // zero vector is returned and the division by zero avoided.
    return count > 0 ? sum / static_cast<float>(count) : sum;
}

bool SelectionManager::InitManipulationGizmos() {
    return true;
}

void SelectionManager::CancelDrag() {}

void SelectionManager::RaycastPress(const std::shared_ptr<Camera>&, int, int) {}

void SelectionManager::RaycastDrag(const std::shared_ptr<Camera>&, int, int) {}

void SelectionManager::RaycastHover(const std::shared_ptr<Camera>&, int, int) {}

void SelectionManager::RaycastRelease(const std::shared_ptr<Camera>&, int, int, bool) {}

void SelectionManager::SendSelectedNodesChangedEvent(const NodeList& nodes) {
    std::shared_ptr<sd::IEventSender> sender = m_scene != nullptr ? m_scene->GetEventSender() : nullptr;
    if (!sender) {
        return;
    }
    // An empty list still sends an event, without ids, which tells receivers that nothing is
    // selected any more.
    sd::SelectedNodesChangedEvent event;
    for (const std::weak_ptr<NodeBase>& weakNode : nodes) {
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            event.add_selected_nodes()->set_uuid(node->GetID().ToString());
        }
    }
    sender->Send(event);
}

}  // namespace qv
