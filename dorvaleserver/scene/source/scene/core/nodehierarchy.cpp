// NodeBase: parenting, the children snapshot, tree queries and render hooks.
#include <dorvalescene/core/nodebase.h>

#include <glm/geometric.hpp>

#include <sparsedeviceevents.pb.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/renderers/bvcube.h>
#include <logging/logger.h>
#include <sparsedevice/ieventsender.h>
#include <utils/constants.h>
#include <utils/testpoint.h>

namespace qv {

// Moves child, with its subtree, under this node and returns false, with nothing changed, for null
// or a cycle. Adding a node that is already a child takes it out first, so it appears once and
// ends up last.
bool NodeBase::AddChild(std::shared_ptr<NodeBase> child, bool keepWorldTransform) {
    if (!child) {
        LOG_ERROR("Attempting to add nullptr as a child of node (uuid): %s", m_id.ToString().c_str());
        return false;
    }
    // Refuse this node itself and any node that has this node below it.
    std::vector<std::shared_ptr<NodeBase>> stack{child};
    // Walks down from child before anything is modified. With A over B over C, calling
    // C.AddChild(A) visits A, then B, then C, which is this node, and refuses. Adding a node to
    // itself stops at the first step.
    while (!stack.empty()) {
        std::shared_ptr<NodeBase> node = std::move(stack.back());
        stack.pop_back();
        if (node.get() == this) {
            LOG_ERROR("Adding node (uuid): %s as a child of node (uuid): %s would create a cycle",
                      child->GetID().ToString().c_str(), m_id.ToString().c_str());
            return false;
        }
        NodeListPtr children = node->GetChildren();
        for (const std::weak_ptr<NodeBase>& weakChild : *children) {
            if (std::shared_ptr<NodeBase> grandchild = weakChild.lock()) {
                stack.push_back(std::move(grandchild));
            }
        }
    }

    // Read while the old parent is still in place; once the child is detached these would no
    // longer be the values to keep.
    glm::vec3 worldPosition = child->GetWorldPosition();
    glm::quat worldRotation = child->GetWorldRotation();
    glm::vec3 worldScale = child->GetWorldScale();

    std::shared_ptr<NodeBase> oldParent = child->GetLiveParent();
    if (oldParent) {
        // The event is held back here so that the move is reported once, by the call further down,
        // with both the old and the new parent.
        oldParent->RemoveChild(child, keepWorldTransform, false);
    } else if (std::shared_ptr<SceneGraph> graph = child->GetSceneGraph()) {
        graph->RemoveTopLevelNode(child->GetID());
    }

    child->SetSceneGraph(GetSceneGraph());
    std::shared_ptr<NodeBase> self = shared_from_this();
    child->m_parent.Store(self);
    // The setters convert through the child's parent, so they need the new one stored first.
    // Without the flag the local values stay and the child shifts with its new parent.
    if (keepWorldTransform) {
        child->SetWorldPosition(worldPosition);
        child->SetWorldRotation(worldRotation);
        child->SetWorldScale(worldScale);
    }
    {
        std::lock_guard lock(m_childrenMutex);
        // The list holds owning pointers, while the child's link back to its parent is weak, so
        // the two do not keep each other alive.
        m_children.push_back(child);
        m_childrenChanged.store(true);
    }
    // The graph's shape changed, which no node change says; counted at
    // once, so that no count reached after the change stands for the shape
    // before it.
    if (std::shared_ptr<SceneGraph> graph = GetSceneGraph()) {
        graph->MarkSceneChanged();
    }
    SendParentChangedEvent(child, self, oldParent);
    // The child now moves with this node, whose own transform is unchanged:
    // marking the child marks this node's bounds and its ancestors'.
    // Marking this node instead would walk all its children again for each
    // one added (a room of many nodes).
    child->MarkDirty();
    return true;
}

// Detaches child and leaves it without parent or graph; returns false for null or for a node that
// is not a direct child. Because child is passed by value, it stays alive after the list gives up
// its reference.
bool NodeBase::RemoveChild(std::shared_ptr<NodeBase> child, bool keepWorldTransform, bool sendEvent) {
    if (!child) {
        LOG_ERROR("Attempting to remove nullptr as a child from node (uuid): %s", m_id.ToString().c_str());
        return false;
    }
    {
        std::lock_guard lock(m_childrenMutex);
        size_t before = m_children.size();
        std::erase(m_children, child);
        if (m_children.size() == before) {
            LOG_ERROR("Attempting to remove node (uuid): %s that is not a child of node (uuid): %s",
                      child->GetID().ToString().c_str(), m_id.ToString().c_str());
            return false;
        }
        m_childrenChanged.store(true);
    }
    // As in AddChild.
    if (std::shared_ptr<SceneGraph> graph = GetSceneGraph()) {
        graph->MarkSceneChanged();
    }

    // The world values must be read before the parent link is cleared and the local ones
    // rewritten.
    glm::vec3 worldPosition = child->GetWorldPosition();
    glm::quat worldRotation = child->GetWorldRotation();
    glm::vec3 worldScale = child->GetWorldScale();
    child->m_parent.Store(std::weak_ptr<NodeBase>());
    child->SetSceneGraph(nullptr);
    if (keepWorldTransform) {
        child->SetWorldPosition(worldPosition);
        child->SetWorldRotation(worldRotation);
        child->SetWorldScale(worldScale);
    }
    // Needed even after the setters, which return without marking when the new local value equals
    // the old, and which do not run at all without keepWorldTransform.
    child->MarkDirty();
    // The child no longer has a parent, so its own MarkDirty cannot reach this node, whose box may
    // have shrunk.
    MarkDirty();
    if (sendEvent) {
        SendParentChangedEvent(child, nullptr, shared_from_this());
    }
    return true;
}

// Sends the ids of the node and both parents, with the nil id standing for no parent. A node
// without a scene, or a scene without a sender, is passed over silently.
void NodeBase::SendParentChangedEvent(std::shared_ptr<NodeBase> node, std::shared_ptr<NodeBase> newParent,
                                      std::shared_ptr<NodeBase> oldParent) {
    if (!node) {
        LOG_ERROR("Attempting to send ParentChangedEvent for a null node");
        return;
    }
    if (!node->m_scene) {
        return;
    }
    std::shared_ptr<sd::IEventSender> sender = node->m_scene->GetEventSender();
    if (!sender) {
        return;
    }
    static const std::string kNoNode = NilUuid.ToString();
    sd::NodeParentChangedEvent event;
    event.mutable_node()->set_uuid(node->GetID().ToString());
    event.mutable_new_parent()->set_uuid(newParent ? newParent->GetID().ToString() : kNoNode);
    event.mutable_old_parent()->set_uuid(oldParent ? oldParent->GetID().ToString() : kNoNode);
    sender->Send(event);
}

// Returns an unchanging list of weak pointers, rebuilt when the children have changed. Callers can
// walk it without a lock while nodes are added or removed, but must lock each entry, as a child
// may be gone by then.
NodeListPtr NodeBase::GetChildren() {
    if (m_childrenChanged.load()) {
        std::lock_guard lock(m_childrenMutex);
        if (m_childrenChanged.load()) {
            auto snapshot = std::make_shared<NodeList>(m_children.begin(), m_children.end());
            // Under the children's lock: a child added meanwhile waits for
            // it, and the flag it sets then is not lost.
            ReachTestPoint("node.children-listed", this);
            // Published before the flag is cleared: in the other order a reader could see the flag
            // clear and still load the old list.
            m_childrenSnapshot.Store(std::move(snapshot));
            m_childrenChanged.store(false);
        }
    }
    return m_childrenSnapshot.Load();
}

// The last child is the one added most recently; with no children the result is an empty pointer.
std::weak_ptr<NodeBase> NodeBase::GetLastChild() {
    NodeListPtr children = GetChildren();
    if (children->empty()) {
        return {};
    }
    return children->back();
}

std::weak_ptr<NodeBase> NodeBase::GetRoot() {
    // The node must be owned by a shared_ptr, or shared_from_this throws. A node without a parent
    // is its own root.
    std::shared_ptr<NodeBase> root = shared_from_this();
    while (std::shared_ptr<NodeBase> parent = root->GetLiveParent()) {
        root = std::move(parent);
    }
    return root;
}

// Climbs the parent chain, so the cost grows with depth and not with the size of the tree. A node
// is not its own descendant.
bool NodeBase::IsDescendantOf(const std::shared_ptr<NodeBase>& node) const {
    if (!node) {
        return false;
    }
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    return parent && (parent == node || parent->IsDescendantOf(node));
}

bool NodeBase::IsAncestorOf(const std::shared_ptr<NodeBase>& node) const {
    if (!node) {
        return false;
    }
    return node->IsDescendantOf(std::const_pointer_cast<NodeBase>(shared_from_this()));
}

// Hands the graph to the whole subtree, so that a change deep inside it is counted in the right
// graph. Null detaches the subtree, after which MarkDirty counts in the process-wide epoch.
void NodeBase::SetSceneGraph(std::shared_ptr<SceneGraph> graph) {
    m_sceneGraph.Store(graph);
    NodeListPtr children = GetChildren();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        if (std::shared_ptr<NodeBase> child = weakChild.lock()) {
            child->SetSceneGraph(graph);
        }
    }
}

// A late flag on an ancestor makes its whole subtree late.
bool NodeBase::IsLateRender() const {
    if (m_lateRender) {
        return true;
    }
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    return parent && parent->IsLateRender();
}

// Render hooks.

bool NodeBase::CheckRender(const RenderContext& context) {
    if (!IsEnabled()) {
        return false;
    }
    if (IsLateRender() != context.latePass) {
        return false;
    }
    std::shared_ptr<NodeBase> parent = GetLiveParent();
    return !parent || parent->CheckRender(context);
}

bool NodeBase::Render(const RenderContext& context) {
    // Turned before the selection box is drawn, so GetAABB below already reflects the new
    // rotation.
    if (m_billboarded) {
        FaceCamera(context);
    }
    if (context.renderFlags[RenderFlag::DeviceViewPass] || !m_selected) {
        return true;
    }
    if (BVCube* cube = context.boundingBoxCube) {
        // The cube comes from the context and may be used again after this node, so its colour is
        // put back.
        glm::vec4 previousColor = cube->GetColor();
        cube->SetColor(m_selectionColor);
        cube->RenderAABB(context, GetAABB());
        cube->SetColor(previousColor);
    }
    return true;
}

RenderContext NodeBase::MakeRenderContext(const RenderContext& context) {
    return context;
}

void NodeBase::PreRender(const RenderContext&) {}

void NodeBase::PostRender(const RenderContext&) {}

void NodeBase::FaceCamera(const RenderContext& context) {
    if (!context.camera) {
        return;
    }
    // Uses the camera's own up axis, so the node stays upright on screen when the camera rolls.
    glm::vec3 up = context.camera->GetWorldRotation() * glm::vec3(0.0f, 1.0f, 0.0f);
    glm::mat4 lookAt = MakeLookAtRotation(GetWorldPosition(), context.camera->GetWorldPosition(), up);
    // Goes through the world setter, so a parent's rotation is cancelled out. When the node sits
    // exactly at the camera, MakeLookAtRotation gives the identity and the node takes the world
    // axes.
    SetWorldRotation(glm::normalize(glm::quat_cast(lookAt)));
}

}  // namespace qv
