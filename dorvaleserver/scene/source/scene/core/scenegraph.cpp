// SceneGraph: roots, their snapshot, removal, walks and drawing.
#include <dorvalescene/core/scenegraph.h>

#include <algorithm>
#include <utility>

#include <dorvalescene/core/attachfence.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/lightnode.h>
#include <logging/logger.h>

namespace qv {

// Starts with an empty list, so readers get a list they can walk and not null before the first
// root is added.
SceneGraph::SceneGraph(Scene* scene) : m_scene(scene), m_topLevelSnapshot(std::make_shared<const NodeList>()) {}

// Moves the node here from wherever it hangs. False means null, already a root, or refused because
// of a cancelled load.
bool SceneGraph::AddTopLevelNode(std::shared_ptr<NodeBase> node) {
    if (!node) {
        LOG_ERROR("AddTopLevelNode failed, node is null");
        return false;
    }
    // A root here has this graph and no parent; any other node is none, so
    // adding one costs no walk over the roots (a room of many lights adds
    // one after another).
    if (node->GetSceneGraph().get() == this && !node->GetParent().lock()) {
        std::lock_guard lock(m_mutex);
        if (std::find(m_topLevelNodes.begin(), m_topLevelNodes.end(), node) != m_topLevelNodes.end()) {
            LOG_ERROR("Top level node (uuid): %s already added to the scene!", node->GetID().ToString().c_str());
            return false;
        }
    }
    // The node leaves its former place first, so that it never hangs in two. A later refusal does
    // not put it back.
    if (std::shared_ptr<NodeBase> parent = node->GetParent().lock()) {
        parent->RemoveChild(node, true, true);
    } else if (std::shared_ptr<SceneGraph> graph = node->GetSceneGraph()) {
        graph->RemoveTopLevelNode(node->GetID());
    }
    // Needs the graph to be owned by a shared_ptr, as shared_from_this requires.
    node->SetSceneGraph(shared_from_this());
    {
        std::lock_guard lock(m_mutex);
        // Under the lock that a clear empties the graph with: a clear that
        // cancelled this thread's build either removes the node or is seen.
        if (!AttachFence::IsRaised()) {
            m_topLevelNodes.push_back(std::move(node));
            PublishChange();
            return true;
        }
    }
    // The node is moved from only on success, so it is still valid here and gives up its link to
    // this graph.
    node->SetSceneGraph(nullptr);
    LOG_VERBOSE("AddTopLevelNode refused %s, its load was cancelled by a clear", node->GetID().ToString().c_str());
    return false;
}

bool SceneGraph::RemoveTopLevelNode(const Uuid& id) {
    std::shared_ptr<NodeBase> root;  // released after the lock, which may destroy the tree
    std::lock_guard lock(m_mutex);
    for (auto it = m_topLevelNodes.begin(); it != m_topLevelNodes.end(); ++it) {
        if ((*it)->GetID() == id) {
            root = *it;
            root->SetSceneGraph(nullptr);
            // Its place in the world may change without the graph, so whatever takes the node next
            // finds it dirty.
            root->MarkDirty();
            NodeBase::SendParentChangedEvent(root, nullptr, nullptr);
            m_topLevelNodes.erase(it);
            PublishChange();
            return true;
        }
    }
    return false;
}

// The predicate runs under the graph's lock and in the middle of the iteration, so it must not add
// or remove roots itself.
void SceneGraph::RemoveTopLevelNodesIf(std::function<bool(std::shared_ptr<NodeBase>&)> predicate) {
    std::vector<std::shared_ptr<NodeBase>> removed;  // released after the lock
    std::lock_guard lock(m_mutex);
    for (auto it = m_topLevelNodes.begin(); it != m_topLevelNodes.end();) {
        if (predicate(*it)) {
            (*it)->SetSceneGraph(nullptr);
            (*it)->MarkDirty();
            removed.push_back(std::move(*it));
            it = m_topLevelNodes.erase(it);
        } else {
            ++it;
        }
    }
    if (!removed.empty()) {
        PublishChange();
    }
}

void SceneGraph::Clear() {
    std::vector<std::shared_ptr<NodeBase>> removed;  // released after the lock
    std::lock_guard lock(m_mutex);
    for (std::shared_ptr<NodeBase>& root : m_topLevelNodes) {
        root->SetSceneGraph(nullptr);
        root->MarkDirty();
    }
    // Leaves the list empty in one step and keeps the nodes alive past the lock. Only the roots
    // are detached; their children go with them once nobody else holds them.
    removed.swap(m_topLevelNodes);
    PublishChange();
}

// Works at any depth. The walk runs over a snapshot and holds no lock, so the removal inside it
// can take the lock itself.
bool SceneGraph::RemoveNode(const Uuid& id, std::function<void(std::shared_ptr<NodeBase>&, int)> onRemove) {
    bool removed = false;
    FindNode([&](std::shared_ptr<NodeBase>& node, int depth) {
        if (node->GetID() != id) {
            return true;
        }
        if (onRemove) {
            // Called before detaching, so the callback still sees the node in its place.
            onRemove(node, depth);
        }
        std::shared_ptr<NodeBase> parent = node->GetParent().lock();
        if (!parent) {
            RemoveTopLevelNode(id);
        } else {
            // The node's own link to the graph is cleared as well, which RemoveTopLevelNode does
            // for a root.
            parent->RemoveChild(node, false, true);
            node->SetSceneGraph(nullptr);
        }
        removed = true;
        MarkSceneChanged();
        return false;
    });
    return removed;
}

// The caller holds m_mutex, since the list's size is read here. Has to follow every change to the
// roots, or GetTopLevelNodes goes on handing out the old snapshot.
void SceneGraph::PublishChange() {
    m_topLevelCount.store(m_topLevelNodes.size());
    m_topLevelNodesChanged.store(true);
    MarkSceneChanged();
}

// Rebuilds the snapshot only after a change. Callers share a constant list of weak references: it
// keeps no node alive, so each entry has to be locked and tested.
NodeListPtr SceneGraph::GetTopLevelNodes() {
    if (m_topLevelNodesChanged.load()) {
        std::lock_guard lock(m_mutex);
        // Asked again under the lock, as another thread may have rebuilt it while this one waited.
        if (m_topLevelNodesChanged.load()) {
            m_topLevelSnapshot.Store(std::make_shared<const NodeList>(m_topLevelNodes.begin(), m_topLevelNodes.end()));
            // Reset after the new list is stored, so a reader that skips the lock finds the new
            // list and not the old one.
            m_topLevelNodesChanged.store(false);
        }
    }
    return m_topLevelSnapshot.Load();
}

std::weak_ptr<NodeBase> SceneGraph::GetNode(const Uuid& id) {
    std::weak_ptr<NodeBase> found;
    FindNode([&](std::shared_ptr<NodeBase>& node, int) {
        if (node->GetID() == id) {
            found = node;
            return false;
        }
        return true;
    });
    return found;
}

std::vector<std::weak_ptr<LightNode>> SceneGraph::GetLightNodes() {
    std::vector<std::weak_ptr<LightNode>> lights;
    ForEachNode([&](std::shared_ptr<NodeBase>& node, int) {
        if (auto light = std::dynamic_pointer_cast<LightNode>(node)) {
            lights.push_back(light);
        }
    });
    return lights;
}

void SceneGraph::ForEachNode(Visitor visitor) {
    FindNode([&visitor](std::shared_ptr<NodeBase>& node, int depth) {
        if (visitor) {
            visitor(node, depth);
        }
        return true;
    });
}

void SceneGraph::FindNode(SearchVisitor visitor) {
    NodeListPtr roots = GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
        std::shared_ptr<NodeBase> root = weakRoot.lock();
        // Search returns false when the visitor wants to stop, which ends the walk over the other
        // roots too.
        if (root && !Search(root, 1, visitor)) {
            return;
        }
    }
}

// Goes parent first, with depth 1 for a root, 2 for its children and so on. False travels up
// through all levels.
bool SceneGraph::Search(const std::shared_ptr<NodeBase>& node, int depth, const SearchVisitor& visitor) {
    if (visitor) {
        // The visitor gets a copy it may reassign; the walk goes on with the children of the
        // original node. The copy also holds the node if the visitor removes it.
        std::shared_ptr<NodeBase> visited = node;
        if (!visitor(visited, depth)) {
            return false;
        }
    }
    // Fetched after the visit, so changes the visitor made to the children count.
    NodeListPtr children = node->GetChildren();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        std::shared_ptr<NodeBase> child = weakChild.lock();
        if (child && !Search(child, depth + 1, visitor)) {
            return false;
        }
    }
    return true;
}

bool SceneGraph::Render(const RenderContext& context) {
    bool result = true;
    NodeListPtr roots = GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
        if (std::shared_ptr<NodeBase> root = weakRoot.lock()) {
            // The call stands before "&& result", so one failing root does not keep the others
            // from being drawn.
            result = RenderNode(std::move(root), context) && result;
        }
    }
    return result;
}

bool SceneGraph::RenderNode(std::shared_ptr<NodeBase> node, const RenderContext& context) {
    // A node that does not take part in this pass is no failure, but its whole subtree is skipped
    // with it.
    if (!node->CheckRender(context)) {
        return true;
    }
    // A node that fails takes its children along, and neither PreRender nor PostRender runs.
    if (!node->Render(context)) {
        return false;
    }
    RenderContext childContext = node->MakeRenderContext(context);
    node->PreRender(childContext);
    bool result = true;
    NodeListPtr children = node->GetChildren();
    for (const std::weak_ptr<NodeBase>& weakChild : *children) {
        if (std::shared_ptr<NodeBase> child = weakChild.lock()) {
            result = RenderNode(std::move(child), childContext) && result;
        }
    }
    node->PostRender(childContext);
    return result;
}

void SceneGraph::MarkSceneChanged() { CountChange(nullptr); }

void SceneGraph::MarkNodeChanged(const NodeBase* node) { CountChange(node); }

// The log is a ring indexed by the change number. With a size of 4, change 5 would land in slot 1
// and overwrite change 1. A null node records a change that cannot be pinned to one node.
void SceneGraph::CountChange(const NodeBase* node) {
    {
        std::lock_guard lock(m_changeLogMutex);
        const uint64_t count = m_changeCount->load(std::memory_order_relaxed) + 1;
        m_changeLog[count % kChangeLogSize] = ChangeLogEntry{count, node};
        m_changeCount->store(count, std::memory_order_release);
    }
    // Done after the log's lock is released, so the scene is not called under it.
    if (m_scene) {
        m_scene->SetSceneChanged();
    }
}

// True means that nodes holds every change after since, possibly with repeats. False means the log
// cannot tell and everything has to count as changed; nodes may then be partly filled. now is set
// in both cases.
bool SceneGraph::GetNodeChangesSince(uint64_t since, std::vector<const NodeBase*>& nodes, uint64_t& now) const {
    std::lock_guard lock(m_changeLogMutex);
    now = m_changeCount->load(std::memory_order_relaxed);
    // With a size of 4 and now at 5, since 1 still works, as changes 2 to 5 are in the ring; since
    // 0 would need the overwritten change 1.
    if (since > now || now - since > kChangeLogSize) {
        return false;
    }
    for (uint64_t count = since + 1; count <= now; ++count) {
        const ChangeLogEntry& entry = m_changeLog[count % kChangeLogSize];
        // A slot with another number was not written for this change, and one without a node names
        // nothing to update alone.
        if (entry.count != count || entry.node == nullptr) {
            return false;
        }
        nodes.push_back(entry.node);
    }
    return true;
}

}  // namespace qv
