// SceneGraph: owner of the roots of a forest of nodes, with its traversals.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/core/scenegraphcacheslot.h>
#include <utils/guardedptr.h>
#include <utils/uuid.h>

namespace qv {

class LightNode;
class Scene;

// The scene holds three: room, gizmo and splash. The graph owns only its roots;
// nodes below them are owned by their parents. Every node of a tree whose root
// is here has this graph as its scene graph.
//
// Threads: the mutating operations may run on any thread; they hold the
// graph's mutex while they change the roots (the scene's mutex, when the scene
// calls them, is taken first). Walks and look-ups take no lock: they iterate
// copy-on-write snapshots of the roots and of each node's children, so a
// visitor may add or remove nodes while a walk is under way, and a node
// removed meanwhile is still visited by a walk that already holds it.
class SceneGraph : public std::enable_shared_from_this<SceneGraph> {
public:
    using Visitor = std::function<void(std::shared_ptr<NodeBase>&, int depth)>;
    using SearchVisitor = std::function<bool(std::shared_ptr<NodeBase>&, int depth)>;

    // scene is not owned and may be null.
    explicit SceneGraph(Scene* scene);
    SceneGraph(const SceneGraph&) = delete;
    SceneGraph& operator=(const SceneGraph&) = delete;

    // The scene the graph belongs to; null for a graph of no scene.
    Scene* GetScene() const { return m_scene; }

    // Makes node a root of this graph, taking it from its parent (keeping its
    // world pose) or from its former graph. Refuses a null node, a node that
    // already is a root here, and every node of a thread whose build a clear
    // cancelled (AttachFence).
    bool AddTopLevelNode(std::shared_ptr<NodeBase> node);
    // Detaches the first root with that id and sends its parent-changed event.
    bool RemoveTopLevelNode(const Uuid& id);
    // Detaches every root for which predicate is true; sends no events.
    void RemoveTopLevelNodesIf(std::function<bool(std::shared_ptr<NodeBase>&)> predicate);
    // Detaches every root; sends no events.
    void Clear();
    // Detaches the first node with that id anywhere in the graph, with its
    // subtree. onRemove, when set, sees the node before anything changes.
    bool RemoveNode(const Uuid& id, std::function<void(std::shared_ptr<NodeBase>&, int)> onRemove);

    NodeListPtr GetTopLevelNodes();
    bool IsEmpty() const { return m_topLevelCount.load() == 0; }
    // The first node with that id in visiting order; empty when none.
    std::weak_ptr<NodeBase> GetNode(const Uuid& id);
    std::vector<std::weak_ptr<LightNode>> GetLightNodes();

    // Depth-first, pre-order, roots at depth 1.
    void ForEachNode(Visitor visitor);
    // The same walk, ended by the first false the visitor returns; the
    // children of that node are not visited either.
    void FindNode(SearchVisitor visitor);

    // Render thread. Draws every root; false when any of them failed.
    bool Render(const RenderContext& context);
    // Draws node and its subtree; a node that does not take part in the pass
    // is skipped with its subtree and is no failure.
    bool RenderNode(std::shared_ptr<NodeBase> node, const RenderContext& context);

    // Tells the scene that something in it changed and counts the change: a
    // change of the graph's shape (its roots, a node's children), or one
    // that only a walk of the graph tells.
    void MarkSceneChanged();
    // The same for a change of node alone, its transform or boxes (or its
    // mesh, its enabled state); nodes call it from MarkDirty, after their own
    // flags are set. node is only noted, never read.
    void MarkNodeChanged(const NodeBase* node);
    // The changes counted so far: every node change and every change of the
    // roots. Any thread.
    uint64_t GetChangeCount() const { return m_changeCount->load(std::memory_order_acquire); }
    // The nodes changed from the count since (excluded) to the count now,
    // which it sets: appended to nodes in order, repeats included. False
    // when a change of the graph's shape came in between, or too many
    // changes for the graph to remember: only a walk of the graph tells then
    // what it holds. For a reader that keeps what it derived from the graph
    // up to date (picking's box hierarchy). Any thread.
    bool GetNodeChangesSince(uint64_t since, std::vector<const NodeBase*>& nodes, uint64_t& now) const;
    // The counter itself, for a reader that checks it often and must not
    // keep the graph alive; it outlives the graph while held.
    std::shared_ptr<const std::atomic<uint64_t>> GetChangeCounter() const { return m_changeCount; }
    // Where picking keeps the box hierarchy it derives from this graph; the
    // graph only holds it. Any thread (see SceneGraphCacheSlot).
    SceneGraphCacheSlot& GetPickingCacheSlot() { return m_pickingCache; }

private:
    bool Search(const std::shared_ptr<NodeBase>& node, int depth, const SearchVisitor& visitor);
    // Under m_mutex, after m_topLevelNodes changed.
    void PublishChange();

    Scene* m_scene;  // not owned
    std::mutex m_mutex;  // guards m_topLevelNodes and the snapshot rebuild
    std::atomic<bool> m_topLevelNodesChanged{false};
    std::vector<std::shared_ptr<NodeBase>> m_topLevelNodes;  // owned, insertion order
    std::atomic<std::size_t> m_topLevelCount{0};
    GuardedPtr<NodeListPtr> m_topLevelSnapshot;
    // Counts a change and notes it; node null: a change of the shape.
    void CountChange(const NodeBase* node);

    const std::shared_ptr<std::atomic<uint64_t>> m_changeCount = std::make_shared<std::atomic<uint64_t>>(0);
    // The last changes, the one counted n at n % kChangeLogSize; raised
    // together with m_changeCount under m_changeLogMutex (a leaf), so that
    // the log never lags the count.
    struct ChangeLogEntry {
        uint64_t count = 0;
        const NodeBase* node = nullptr;  // null: the shape changed
    };
    static constexpr size_t kChangeLogSize = 128;
    mutable std::mutex m_changeLogMutex;
    std::array<ChangeLogEntry, kChangeLogSize> m_changeLog{};
    SceneGraphCacheSlot m_pickingCache;
};

}  // namespace qv
