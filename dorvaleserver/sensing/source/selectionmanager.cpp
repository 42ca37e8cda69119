// SelectionManager: selecting, deselecting, clearing and deleting, the
// selection as a transform, the modes, the snap values and the selection
// events.
#include <dorvalesensing/selectionmanager.h>

#include <cfloat>
#include <cmath>
#include <utility>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <sparsedeviceevents.pb.h>
#include <logging/logger.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalesensing/gizmos/rotationgizmo.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {

namespace {

// Mesh and room nodes are selected by themselves, so one part of a model can
// be; everything else as its whole tree.
std::shared_ptr<NodeBase> SelectionRoot(const std::shared_ptr<NodeBase>& node) {
    const NodeType type = node->GetNodeType();
    if (type == NodeType::MeshNode || type == NodeType::RoomNode) {
        return node;
    }
    // Null when the root is already gone, so SelectNode, DeselectNode and DeleteSelectedNodes all
    // test the result.
    return node->GetRoot().lock();
}

// Bit 0 of the flags marks a group: flags of 3 give true, flags of 2 give false.
bool IsGizmoGroup(const std::shared_ptr<NodeBase>& node) {
    return (node->GetSelectionFlags() & 1) != 0;
}

// The inverse of a rotation that need not be unit length.
glm::quat Inverse(const glm::quat& q) {
    return glm::inverse(q);
}

std::shared_ptr<sd::IEventSender> SenderOf(Scene* scene) {
    return scene != nullptr ? scene->GetEventSender() : nullptr;
}

}  // namespace

SelectionManager::SelectionManager(Scene* scene) : m_scene(scene), m_selectedNodes(std::make_shared<NodeList>()) {}

SelectionManager::~SelectionManager() = default;

// ---- The selection ------------------------------------------------------------

std::shared_ptr<const SelectionManager::NodeList> SelectionManager::GetSelectedNodes() const {
    // A list is not changed once it is published: the methods here build a new one and swap the
    // pointer. So the mutex is needed only for the copy, and callers may walk their snapshot
    // without it.
    std::lock_guard lock(m_selectionMutex);
    return m_selectedNodes;
}

void SelectionManager::UpdateSelectedNodesData() {
    if (!SenderOf(m_scene)) {
        return;
    }
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    std::vector<std::shared_ptr<NodeBase>> nodes;
    for (const std::weak_ptr<NodeBase>& weakNode : *snapshot) {
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            nodes.push_back(std::move(node));
        }
    }
    SendSelectedNodesDataChangedEvent(nodes);
}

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
    // A gizmo group is selected alone: it is refused while the list has entries, and while it is
    // the only entry nothing can join it.
    if (IsGizmoGroup(node) && !snapshot->empty()) {
        return false;
    }
    if (snapshot->size() == 1) {
        if (std::shared_ptr<NodeBase> only = snapshot->front().lock(); only && IsGizmoGroup(only)) {
            return false;
        }
    }
    // Keeps a node and its descendant from being selected together, since a group move could then
    // reach the descendant twice. A new ancestor replaces its selected descendants; a new
    // descendant is refused. This runs before the lock below, because DeselectNode takes that
    // mutex itself.
    for (const std::weak_ptr<NodeBase>& weakEntry : *snapshot) {
        std::shared_ptr<NodeBase> entry = weakEntry.lock();
        if (!entry) {
            continue;
        }
        if (entry->IsDescendantOf(node)) {
            DeselectNode(entry);
        } else if (node->IsDescendantOf(entry)) {
            return false;
        }
    }
    std::lock_guard lock(m_selectionMutex);
    // Another thread may have selected the node since the test above.
    for (const std::weak_ptr<NodeBase>& weakEntry : *m_selectedNodes) {
        if (weakEntry.lock() == node) {
            return true;
        }
    }
    // Flag, list and event change under one lock, here as in DeselectNode and ClearSelectedNodes,
    // so events go out in the order in which the lists were published.
    auto next = std::make_shared<NodeList>(*m_selectedNodes);
    next->push_back(node);
    node->SetSelected(true);
    m_selectedNodes = next;
    SendSelectedNodesChangedEvent(*next);
    return true;
}

bool SelectionManager::DeselectNode(std::shared_ptr<NodeBase> node) {
    if (!node) {
        return false;
    }
    node = SelectionRoot(node);
    if (!node) {
        return false;
    }
    // Built from the list current under the lock: a selection published by
    // another thread meanwhile is kept.
    std::lock_guard lock(m_selectionMutex);
    const NodeList& current = *m_selectedNodes;
    if (current.empty()) {
        return false;
    }
    auto next = std::make_shared<NodeList>();
    for (const std::weak_ptr<NodeBase>& weakEntry : current) {
        std::shared_ptr<NodeBase> entry = weakEntry.lock();
        // Expired entries are dropped on the way, so the list can also shrink, and an event go
        // out, when the node was not in it.
        if (!entry) {
            continue;
        }
        if (entry == node) {
            entry->SetSelected(false);
            continue;
        }
        next->push_back(entry);
    }
    if (next->size() == current.size()) {
        return false;
    }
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
    m_selectedNodes = std::make_shared<NodeList>();
    SendSelectedNodesChangedEvent(*m_selectedNodes);
}

bool SelectionManager::DeleteSelectedNodes() {
    std::shared_ptr<const NodeList> snapshot = GetSelectedNodes();
    if (snapshot->empty()) {
        LOG_WARNING("No nodes selected for deletion");
        return false;
    }
    // Cleared while the nodes still exist, so their flags are lowered and the selection event
    // precedes the deletion event. The snapshot taken above stays intact, because clearing puts a
    // new list in place.
    ClearSelectedNodes();
    if (m_scene == nullptr) {
        return false;
    }
    sd::NodesDeletedEvent event;
    bool result = true;
    for (const std::weak_ptr<NodeBase>& weakEntry : *snapshot) {
        // An entry may have gone since the snapshot, for instance together with one removed
        // earlier in this loop.
        std::shared_ptr<NodeBase> entry = weakEntry.lock();
        std::shared_ptr<NodeBase> root = entry ? SelectionRoot(entry) : nullptr;
        if (!root) {
            continue;
        }
        const Uuid id = root->GetID();
        if (root->GetNodeType() == NodeType::MeshNode) {
            if (m_scene->RemoveNode(id, false)) {
                event.add_deleted_nodes()->set_uuid(id.ToString());
            } else {
                LOG_ERROR("Failed to delete node %s", id.ToString().c_str());
                result = false;
            }
        } else if (auto gizmo = std::dynamic_pointer_cast<GizmoNode>(root); gizmo && gizmo->IsDeletable()) {
            if (m_scene->RemoveGizmo(id)) {
                event.add_deleted_nodes()->set_uuid(id.ToString());
            } else {
                LOG_ERROR("Failed to delete gizmo %s", id.ToString().c_str());
                result = false;
            }
        }
        // Room nodes, lights, primitives and gizmos that may not be deleted
        // stay in the scene, unselected.
    }
    if (event.deleted_nodes_size() > 0) {
        if (std::shared_ptr<sd::IEventSender> sender = SenderOf(m_scene)) {
            sender->Send(event);
        }
    }
    return result;
}

// ---- The selection as a transform -----------------------------------------------

glm::vec3 SelectionManager::AnchorOf(NodeBase& node) const {
    const NodeType type = node.GetNodeType();
    // An anchor mode other than 0 takes the centre of the bounding box: corners (0,0,0) and
    // (2,4,6) give (1,2,3). Other node types use their own position in either mode.
    if (m_anchorMode.load() != 0 && (type == NodeType::MeshNode || type == NodeType::RoomNode)) {
        const AABB box = node.GetAABB();
        return (box.min + box.max) * 0.5f;
    }
    return node.GetWorldPosition();
}

bool SelectionManager::IsRotateDragRunning() const {
    // Mode 2 is the one that goes with the rotation gizmo. The gizmo pointer is read last, after
    // the flag that says the gizmos are set up, and callers dereference it on a true result.
    return m_manipulationMode.load() == 2 && m_dragActive.load() && !m_dragCancelled.load() &&
           m_gizmosInitialized.load() && m_rotationGizmo;
}

glm::vec3 SelectionManager::GetWorldPosition() {
    std::lock_guard lock(m_selectionMutex);
    const NodeList& nodes = *m_selectedNodes;
    if (nodes.empty()) {
        m_cachedPosition = glm::vec3(0.0f);
        return m_cachedPosition;
    }
    if (IsRotateDragRunning()) {
        // The pivot stays where it was at the press while the drag turns the
        // nodes about it.
        return m_rotationGizmo->GetDragStartPosition();
    }
    // Reference mode 1 takes the middle of the box around the anchors, not their mean: anchors at
    // x 0, 1 and 5 give 2.5, not 2. Otherwise the node selected last decides.
    if (m_referenceMode.load() == 1) {
        glm::vec3 low(FLT_MAX);
        glm::vec3 high(-FLT_MAX);
        for (const std::weak_ptr<NodeBase>& weakEntry : nodes) {
            if (std::shared_ptr<NodeBase> entry = weakEntry.lock()) {
                const glm::vec3 anchor = AnchorOf(*entry);
                low = glm::min(low, anchor);
                high = glm::max(high, anchor);
            }
        }
        // With no live entry the limits keep their start values, low above high, and the last
        // known position is returned.
        if (low.x <= high.x) {
            m_cachedPosition = (low + high) * 0.5f;
        }
        return m_cachedPosition;
    }
    if (std::shared_ptr<NodeBase> last = nodes.back().lock()) {
        m_cachedPosition = AnchorOf(*last);
    }
    return m_cachedPosition;
}

glm::quat SelectionManager::GetWorldRotation() {
    std::lock_guard lock(m_selectionMutex);
    const NodeList& nodes = *m_selectedNodes;
    if (nodes.empty()) {
        m_cachedRotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
        return m_cachedRotation;
    }
    if (IsRotateDragRunning()) {
        return m_rotationGizmo->GetDragRotation();
    }
    if (m_referenceMode.load() == 1) {
        m_cachedRotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    } else if (std::shared_ptr<NodeBase> last = nodes.back().lock()) {
        m_cachedRotation = last->GetWorldRotation();
    }
    return m_cachedRotation;
}

// Unlike position and rotation, the scale comes from the last node in both reference modes, and it
// is that node's local scale.
glm::vec3 SelectionManager::GetWorldScale() {
    std::lock_guard lock(m_selectionMutex);
    const NodeList& nodes = *m_selectedNodes;
    if (nodes.empty()) {
        m_cachedScale = glm::vec3(1.0f);
    } else if (std::shared_ptr<NodeBase> last = nodes.back().lock()) {
        m_cachedScale = last->GetLocalScale();
    }
    return m_cachedScale;
}

glm::mat4 SelectionManager::GetWorldTransform() {
    const glm::vec3 position = GetWorldPosition();
    const glm::quat rotation = GetWorldRotation();
    const glm::mat4 transform = glm::translate(glm::mat4(1.0f), position) * glm::mat4_cast(rotation);
    bool changed;
    {
        // The event is sent after the lock is released, and only when the transform differs from
        // the last one computed, so polling an unmoved selection stays silent.
        std::lock_guard lock(m_selectionMutex);
        changed = transform != m_cachedTransform;
        m_cachedTransform = transform;
    }
    if (changed) {
        UpdateSelectedNodesData();
    }
    return transform;
}

// Enabled simply means that something is selected, which is why SetEnabled has nothing to store.
bool SelectionManager::IsEnabled() {
    return !GetSelectedNodes()->empty();
}

void SelectionManager::SetEnabled(bool) {}

// Runs apply on each live selected node under the selection lock, so the list cannot change
// midway. A false return leaves the node out of the event. Values taken from the selection as a
// whole, such as the pivot, must be read before the call, because nodes moved in the loop would
// shift them.
template <typename Apply>
void SelectionManager::ApplyToSelection(Apply apply) {
    std::lock_guard lock(m_selectionMutex);
    if (m_selectedNodes->empty()) {
        return;
    }
    std::vector<std::shared_ptr<NodeBase>> changed;
    for (const std::weak_ptr<NodeBase>& weakEntry : *m_selectedNodes) {
        std::shared_ptr<NodeBase> node = weakEntry.lock();
        if (!node) {
            continue;
        }
        // While the flags are up, a gizmo that shows a device's pose moves
        // the device instead of itself.
        node->SetManipulated(true);
        const bool wasUserEdit = node->ExchangeUserEdit(true);
        const bool applied = apply(*node);
        // The former value is put back rather than false, so a user edit already under way is not
        // cut short.
        node->ExchangeUserEdit(wasUserEdit);
        node->SetManipulated(false);
        if (applied) {
            changed.push_back(std::move(node));
        }
    }
    SendSelectedNodesDataChangedEvent(changed);
}

void SelectionManager::SetWorldPosition(const glm::vec3& position) {
    // One offset for all keeps the nodes' spacing: with the pivot at x 2 and a target of 5, each
    // moves by 3.
    const glm::vec3 offset = position - GetWorldPosition();
    ApplyToSelection([&](NodeBase& node) {
        node.SetWorldPosition(node.GetWorldPosition() + offset);
        return true;
    });
}

void SelectionManager::SetWorldRotation(const glm::quat& rotation) {
    const glm::vec3 pivot = GetWorldPosition();
    SetLocalTransform(pivot, rotation);
}

void SelectionManager::SetLocalTransform(const glm::vec3& position, const glm::quat& rotation) {
    const glm::vec3 pivot = GetWorldPosition();
    const glm::quat current = GetWorldRotation();
    // The turn that leads from the current rotation to the wanted one: from 30 to 90 degrees about
    // Y it is 60. It is applied to each node's offset from the pivot as well as to its rotation,
    // so the group turns as a rigid body.
    glm::quat turn = rotation * Inverse(current);
    const float length = glm::length(turn);
    // Normalised so that the turn cannot stretch the offsets. A length of zero or NaN fails the
    // comparison and leaves the nodes unturned.
    turn = length > 0.0f ? turn / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    ApplyToSelection([&](NodeBase& node) {
        const glm::vec3 p = node.GetWorldPosition();
        const glm::quat r = node.GetWorldRotation();
        node.SetWorldPosition(position + turn * (p - pivot));
        node.SetWorldRotation(turn * r);
        return true;
    });
}

void SelectionManager::SetWorldScale(const glm::vec3& scale) {
    const glm::vec3 pivot = GetWorldPosition();
    std::shared_ptr<NodeBase> last;
    {
        std::shared_ptr<const NodeList> nodes = GetSelectedNodes();
        if (nodes->empty()) {
            return;
        }
        last = nodes->back().lock();
    }
    if (!last) {
        LOG_ERROR("Invalid last node");
        return;
    }
    const glm::quat lastRotation = last->GetWorldRotation();
    // Old and new scale are turned by the last node's rotation into world vectors, so that nodes
    // with other rotations can read them in their own axes.
    const glm::vec3 oldScale = lastRotation * last->GetLocalScale();
    const glm::vec3 newScale = lastRotation * scale;
    ApplyToSelection([&](NodeBase& node) {
        const glm::quat r = node.GetWorldRotation();
        const glm::vec3 t = node.GetLocalScale();
        const glm::vec3 p = node.GetWorldPosition();
        const glm::quat inverse = Inverse(r);
        // Takes both vectors into this node's axes; their ratio is the factor per axis. Say an
        // unrotated last node goes from (1,1,1) to (2,1,1): for a node turned 90 degrees about Y,
        // a is (-1,1,1), b is (-1,1,2) and k is (1,1,2), so it grows along its own z, which lies
        // along world x.
        const glm::vec3 a = inverse * oldScale;
        const glm::vec3 b = inverse * newScale;
        glm::vec3 k(1.0f);
        for (int axis = 0; axis < 3; ++axis) {
            // An axis too small to divide by keeps the factor 1.
            if (std::fabs(a[axis]) > 0.0001f) {
                k[axis] = b[axis] / a[axis];
            }
        }
        // Only the size is made positive; k keeps its sign for the position below, so a negative
        // factor still mirrors the offset from the pivot.
        const glm::vec3 scaled = glm::abs(k * t);
        node.SetWorldPosition(pivot);
        node.SetLocalScale(scaled);
        // A refusal is seen by reading the scale back. The comparison is exact, so a node that
        // rounds or clamps the value also returns to its old place. Otherwise the offset grows
        // with the node: pivot 0, x 3 and factor 2 give 6.
        if (node.GetLocalScale() == scaled) {
            node.SetWorldPosition(pivot + r * (k * (inverse * (p - pivot))));
        } else {
            node.SetWorldPosition(p);  // the node refused the scale
        }
        return true;
    });
}

void SelectionManager::SetSelectionPosition(const glm::vec3& value, bool x, bool y, bool z) {
    ApplyToSelection([&](NodeBase& node) {
        glm::vec3 position = node.GetLocalPosition();
        // Gives the flagged axes the same value in each node instead of shifting them: with x 5
        // and only x flagged, (1,2,3) becomes (5,2,3). Positions are local, not world.
        position = glm::vec3(x ? value.x : position.x, y ? value.y : position.y, z ? value.z : position.z);
        node.SetLocalPosition(position);
        return true;
    });
}

void SelectionManager::SetSelectionRotation(const glm::vec3& degrees, bool x, bool y, bool z) {
    ApplyToSelection([&](NodeBase& node) {
        node.SetLocalEulerRotation(degrees, x, y, z);
        return true;
    });
}

void SelectionManager::SetSelectionScale(const glm::vec3& value, bool x, bool y, bool z) {
    ApplyToSelection([&](NodeBase& node) {
        // Returning false keeps a node that cannot be scaled out of the data-changed event.
        if (!node.IsScalable()) {
            return false;
        }
        glm::vec3 scale = node.GetLocalScale();
        scale = glm::vec3(x ? value.x : scale.x, y ? value.y : scale.y, z ? value.z : scale.z);
        node.SetLocalScale(scale);
        return true;
    });
}

// ---- Modes and snapping -----------------------------------------------------------

bool SelectionManager::SetManipulationMode(int mode) {
    if (mode < 0 || mode > 3) {
        return false;
    }
    // A running drag ends even if the mode turns out to be unchanged.
    if (m_dragActive.load()) {
        CancelDrag();
    }
    // The exchange tells whether this call made the change, so of several threads setting the same
    // mode just one sends the event.
    if (m_manipulationMode.exchange(mode) == mode) {
        return true;
    }
    if (std::shared_ptr<sd::IEventSender> sender = SenderOf(m_scene)) {
        sd::ManipulationModeChangedEvent event;
        event.set_manipulation_mode(static_cast<sd::ManipulationMode>(mode));
        sender->Send(event);
    }
    UpdateManipulationGizmoVisibility();
    return true;
}

bool SelectionManager::SetReferenceMode(int mode) {
    if (mode < 0 || mode > 1) {
        return false;
    }
    // The drag has to end first, because this mode changes the pivot that GetWorldPosition
    // returns. The same holds for the anchor mode below.
    if (m_dragActive.load()) {
        CancelDrag();
    }
    if (m_referenceMode.exchange(mode) == mode) {
        return true;
    }
    if (std::shared_ptr<sd::IEventSender> sender = SenderOf(m_scene)) {
        sd::ReferenceModeChangedEvent event;
        event.set_reference_mode(static_cast<sd::ReferenceMode>(mode));
        sender->Send(event);
    }
    return true;
}

bool SelectionManager::SetAnchorMode(int mode) {
    if (mode < 0 || mode > 1) {
        return false;
    }
    if (m_dragActive.load()) {
        CancelDrag();
    }
    if (m_anchorMode.exchange(mode) == mode) {
        return true;
    }
    if (std::shared_ptr<sd::IEventSender> sender = SenderOf(m_scene)) {
        sd::AnchorModeChangedEvent event;
        event.set_anchor_mode(static_cast<sd::AnchorMode>(mode));
        sender->Send(event);
    }
    return true;
}

// The member is set even without a configuration state; with one, the value is also written to the
// key that BindSnapSettings listens to. The other two snap setters work alike.
void SelectionManager::SetMoveSnapSize(float value) {
    m_moveSnapSize.store(value);
    if (cfg::ConfigurationState* state = m_scene != nullptr ? m_scene->GetConfigurationState() : nullptr) {
        state->SetFloat("MoveSnapSize", value);
    }
}

void SelectionManager::SetRotateSnapAngle(int value) {
    m_rotateSnapAngle.store(value);
    if (cfg::ConfigurationState* state = m_scene != nullptr ? m_scene->GetConfigurationState() : nullptr) {
        state->SetInt("RotateSnapAngle", static_cast<int32_t>(value));
    }
}

void SelectionManager::SetScaleSnapSize(float value) {
    m_scaleSnapSize.store(value);
    if (cfg::ConfigurationState* state = m_scene != nullptr ? m_scene->GetConfigurationState() : nullptr) {
        state->SetFloat("ScaleSnapSize", value);
    }
}

void SelectionManager::BindSnapSettings() {
    cfg::ConfigurationState* state = m_scene != nullptr ? m_scene->GetConfigurationState() : nullptr;
    if (state == nullptr) {
        return;
    }
    // Listeners hold the manager weakly, so they do not keep it alive and do nothing once it is
    // gone. The manager must already be owned by a shared pointer: called from the constructor,
    // weak would be empty and no listener would take effect.
    std::weak_ptr<SelectionManager> weak = weak_from_this();
    state->AddSettingListener("MoveSnapSize", [weak, state] {
        if (std::shared_ptr<SelectionManager> self = weak.lock()) {
            const cfg::Variant value = state->GetValueOrDefault("MoveSnapSize");
            // A value of another type, or none, counts as 0.
            self->m_moveSnapSize.store(value.has_float_value() ? value.float_value() : 0.0f);
        }
    });
    state->AddSettingListener("RotateSnapAngle", [weak, state] {
        if (std::shared_ptr<SelectionManager> self = weak.lock()) {
            const cfg::Variant value = state->GetValueOrDefault("RotateSnapAngle");
            self->m_rotateSnapAngle.store(value.has_int_value() ? static_cast<int32_t>(value.int_value()) : 0);
        }
    });
    state->AddSettingListener("ScaleSnapSize", [weak, state] {
        if (std::shared_ptr<SelectionManager> self = weak.lock()) {
            const cfg::Variant value = state->GetValueOrDefault("ScaleSnapSize");
            self->m_scaleSnapSize.store(value.has_float_value() ? value.float_value() : 0.0f);
        }
    });
}

// ---- Events ------------------------------------------------------------------------

void SelectionManager::SendSelectedNodesChangedEvent(const NodeList& nodes) {
    std::shared_ptr<sd::IEventSender> sender = SenderOf(m_scene);
    if (!sender) {
        return;
    }
    sd::SelectedNodesChangedEvent event;
    for (const std::weak_ptr<NodeBase>& weakNode : nodes) {
        // Nodes that have gone are left out, so the event can name fewer nodes than the list has
        // entries.
        if (std::shared_ptr<NodeBase> node = weakNode.lock()) {
            event.add_selected_nodes()->set_uuid(node->GetID().ToString());
        }
    }
    sender->Send(event);
}

void SelectionManager::SendSelectedNodesDataChangedEvent(const std::vector<std::shared_ptr<NodeBase>>& nodes) {
    std::shared_ptr<sd::IEventSender> sender = SenderOf(m_scene);
    if (!sender) {
        return;
    }
    sd::SelectedNodesDataChangedEvent event;
    for (const std::shared_ptr<NodeBase>& node : nodes) {
        event.add_changed_nodes()->set_uuid(node->GetID().ToString());
    }
    sender->Send(event);
}

}  // namespace qv
