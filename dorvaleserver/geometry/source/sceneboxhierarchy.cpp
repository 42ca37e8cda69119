// SceneBoxHierarchy: the walk that takes the boxes, and the raycast that
// admits mesh nodes through the hierarchy.
#include <dorvalegeometry/sceneboxhierarchy.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <glm/common.hpp>

#include <dorvalegeometry/trianglebvh.h>
#include <dorvalescene/core/nodetype.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>

namespace qv {

namespace {

// The hierarchy's boxes grow by this fraction of the size of the coordinates
// involved, far above the rounding of the slab tests, so that it never leaves
// out a node the box test would admit.
constexpr float kPickBoxTolerance = 1e-4f;
// Boxes reaching past this (empty boxes span the float range) are tested for
// every ray rather than widening the hierarchy's tolerance.
constexpr float kPickBoxLargest = 1e30f;
// The most nodes an updated hierarchy reads from the nodes themselves
// (changed ones and their ancestors); past it a new build, whose picks read
// none, serves better. A few mutex locks per changed mesh node per pick.
constexpr size_t kMaxChangedNodes = 32;
// Mesh nodes per leaf of the tree: one, since a node the tree lets through
// costs its own box test, a few locks and its triangles, far more than the
// tree's box test that could have kept it out.
constexpr uint32_t kPickLeafNodes = 1;
// A walk's world data grows by the changed mesh nodes' records at each
// refit; past this many records per mesh node (plus a few) a new build
// starts them over, so a node moving every frame costs a build every few
// thousand moves and bounded memory.
constexpr size_t kMaxWorldsPerMeshNode = 8;
constexpr size_t kMaxWorldsSlack = 256;

float PickMagnitude(const glm::vec3& v) {
    return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
}

bool PickBoxUsable(const AABB& box) {
    return !box.IsEmpty() && PickMagnitude(box.min) < kPickBoxLargest && PickMagnitude(box.max) < kPickBoxLargest;
}

// PassesRaycastFilter with the enabled state given.
bool PickFilterTakes(NodeBase& node, bool enabled, uint32_t filter) {
    if (!enabled) {
        return false;
    }
    if (filter == 0) {
        return true;
    }
    return ((filter & kRaycastFilterSelectable) != 0 && node.IsSelectable()) || (filter & kRaycastFilterAll) != 0 ||
           ((filter & kRaycastFilterManipulators) != 0 && node.GetNodeType() == NodeType::ManipulationGizmo);
}

}  // namespace

std::shared_ptr<const SceneBoxHierarchy> SceneBoxHierarchy::Of(SceneGraph& graph) {
    // Only this function stores into the slot, so its value is a hierarchy.
    SceneGraphCacheSlot& slot = graph.GetPickingCacheSlot();
    auto hierarchy = std::static_pointer_cast<const SceneBoxHierarchy>(slot.Load());
    if (hierarchy && hierarchy->GetChangeCount() == graph.GetChangeCount()) {
        return hierarchy;
    }
    std::lock_guard lock(slot.GetRebuildMutex());
    hierarchy = std::static_pointer_cast<const SceneBoxHierarchy>(slot.Load());
    if (hierarchy) {
        if (hierarchy->GetChangeCount() == graph.GetChangeCount()) {
            return hierarchy;  // another caller brought it up to date
        }
        if (auto updated = hierarchy->Update(graph)) {
            slot.Store(updated);
            return updated;
        }
    }
    // Read before the walk: a change meanwhile leaves the new one stale.
    hierarchy = Build(graph, graph.GetChangeCount());
    slot.Store(hierarchy);
    return hierarchy;
}

std::shared_ptr<const SceneBoxHierarchy> SceneBoxHierarchy::Build(SceneGraph& graph, uint64_t changeCount) {
    std::shared_ptr<SceneBoxHierarchy> built(new SceneBoxHierarchy());
    built->m_changeCount = changeCount;
    auto walk = std::make_shared<Walk>();
    auto fit = std::make_shared<Fit>();
    struct Pending {
        std::weak_ptr<NodeBase> node;
        int32_t parent;
    };
    std::vector<Pending> stack;
    if (NodeListPtr roots = graph.GetTopLevelNodes()) {
        for (auto it = roots->rbegin(); it != roots->rend(); ++it) {
            stack.push_back(Pending{*it, -1});
        }
    }
    while (!stack.empty()) {
        const Pending pending = std::move(stack.back());
        stack.pop_back();
        std::shared_ptr<NodeBase> node = pending.node.lock();
        if (!node) {
            continue;
        }
        const auto index = static_cast<uint32_t>(walk->nodes.size());
        const bool mesh = dynamic_cast<MeshNode*>(node.get()) != nullptr;
        walk->nodes.push_back(Node{node, pending.parent, mesh});
        walk->indexOf.emplace_back(node.get(), index);
        fit->boxes.push_back(Boxes{node->GetAABB(), node->GetLocalAABB(), node->IsEnabled()});
        fit->worlds.push_back(nullptr);
        if (mesh) {
            (PickBoxUsable(fit->boxes.back().own) ? walk->meshNodes : walk->alwaysTested).push_back(index);
            walk->worlds.push_back(MakeMeshNodeWorld(static_cast<MeshNode&>(*node)));
            fit->worlds.back() = &walk->worlds.back();
            ++walk->meshNodeCount;
        }
        NodeListPtr children = node->GetChildren();
        for (auto it = children->rbegin(); it != children->rend(); ++it) {
            stack.push_back(Pending{*it, static_cast<int32_t>(index)});
        }
    }
    std::sort(walk->indexOf.begin(), walk->indexOf.end());
    walk->treeNumbers.assign(walk->nodes.size(), kNotInTree);
    fit->corners.reserve(2 * walk->meshNodes.size());
    walk->treeIndices.reserve(3 * walk->meshNodes.size());
    for (uint32_t k = 0; k < walk->meshNodes.size(); ++k) {
        const AABB& own = fit->boxes[walk->meshNodes[k]].own;
        walk->treeNumbers[walk->meshNodes[k]] = k;
        fit->corners.push_back(own.min);
        fit->corners.push_back(own.max);
        walk->treeIndices.insert(walk->treeIndices.end(), {2 * k, 2 * k + 1, 2 * k});
    }
    fit->bvh = TriangleBvh::Build(fit->corners, walk->treeIndices, kPickLeafNodes);
    built->m_walk = std::move(walk);
    built->m_fit = std::move(fit);
    return built;
}

std::shared_ptr<const SceneBoxHierarchy> SceneBoxHierarchy::Update(SceneGraph& graph) const {
    // Scratch of the updating thread (one at a time per graph).
    thread_local std::vector<const NodeBase*> changedNodes;
    changedNodes.clear();
    uint64_t now = 0;
    if (!graph.GetNodeChangesSince(m_changeCount, changedNodes, now)) {
        return nullptr;
    }
    std::shared_ptr<SceneBoxHierarchy> updated(new SceneBoxHierarchy());
    updated->m_changeCount = now;
    updated->m_walk = m_walk;
    updated->m_fit = m_fit;
    // Room for this update's nodes (most often one, without ancestors), so
    // that the copy is the only allocation.
    updated->m_changed.reserve(m_changed.size() + std::min<size_t>(changedNodes.size(), kMaxChangedNodes) + 1);
    updated->m_changed.assign(m_changed.begin(), m_changed.end());
    std::vector<Changed>& changed = updated->m_changed;
    const std::vector<Node>& nodes = m_walk->nodes;
    // Each node's boxes are read once per update, however often it changed.
    thread_local std::vector<uint32_t> readNow;
    readNow.clear();
    // Marks the node changed (self: itself, else as an ancestor) and reads
    // its boxes; false when it was read in this update already.
    const auto mark = [&](uint32_t index, bool self, NodeBase& node) {
        auto at = std::lower_bound(changed.begin(), changed.end(), index,
                                   [](const Changed& entry, uint32_t i) { return entry.index < i; });
        if (at == changed.end() || at->index != index) {
            at = changed.insert(at, Changed{index, self, m_fit->boxes[index]});
        } else if (std::find(readNow.begin(), readNow.end(), index) != readNow.end() && (at->self || !self)) {
            return false;
        }
        at->self = at->self || self;
        at->boxes.combined = node.GetAABB();
        at->boxes.enabled = node.IsEnabled();
        // A node changed itself (now or in an earlier update) has its own box read
        // whenever it is read: reached first as an ancestor here, it is
        // not read again when its own change comes.
        if (at->self) {
            at->boxes.own = node.GetLocalAABB();
        }
        readNow.push_back(index);
        return true;
    };
    const std::vector<std::pair<const NodeBase*, uint32_t>>& indexOf = m_walk->indexOf;
    for (const NodeBase* address : changedNodes) {
        auto found = std::lower_bound(indexOf.begin(), indexOf.end(), address,
                                      [](const std::pair<const NodeBase*, uint32_t>& entry, const NodeBase* key) {
                                          return entry.first < key;
                                      });
        if (found == indexOf.end() || found->first != address) {
            return nullptr;  // not walked: the walk tells what it is
        }
        // A node of the walk is alive while the graph holds it; one gone
        // since left with a change of the graph's shape.
        std::shared_ptr<NodeBase> node = nodes[found->second].node.lock();
        if (!node || !mark(found->second, true, *node)) {
            continue;
        }
        // Its ancestors' boxes with their subtrees.
        for (int32_t at = nodes[found->second].parent; at >= 0; at = nodes[at].parent) {
            std::shared_ptr<NodeBase> ancestor = nodes[at].node.lock();
            if (!ancestor || !mark(static_cast<uint32_t>(at), false, *ancestor)) {
                break;
            }
        }
    }
    if (changed.size() > kMaxChangedNodes) {
        return updated->Refitted();
    }
    for (const Changed& entry : changed) {
        updated->m_changedMask |= uint64_t{1} << (entry.index % 64);
    }
    return updated;
}

std::shared_ptr<const SceneBoxHierarchy> SceneBoxHierarchy::Refitted() const {
    std::deque<MeshNodeWorld>& worlds = m_walk->worlds;
    if (worlds.size() > kMaxWorldsPerMeshNode * m_walk->meshNodeCount + kMaxWorldsSlack) {
        return nullptr;  // a new walk takes every node's world data once
    }
    auto fit = std::make_shared<Fit>();
    fit->boxes = m_fit->boxes;
    fit->corners = m_fit->corners;
    fit->worlds = m_fit->worlds;
    // Scratch of the updating thread.
    thread_local std::vector<uint32_t> moved;
    moved.clear();
    for (const Changed& entry : m_changed) {
        fit->boxes[entry.index] = entry.boxes;
        if (entry.self && m_walk->nodes[entry.index].mesh) {
            // A node gone since leaves its old data, never read: its pick
            // stops at the weak reference.
            if (std::shared_ptr<NodeBase> node = m_walk->nodes[entry.index].node.lock()) {
                worlds.push_back(MakeMeshNodeWorld(static_cast<MeshNode&>(*node)));
                fit->worlds[entry.index] = &worlds.back();
            }
        }
        const uint32_t k = m_walk->treeNumbers[entry.index];
        if (entry.self && k != kNotInTree) {
            if (!PickBoxUsable(entry.boxes.own)) {
                return nullptr;  // a box the tree cannot hold: a new walk sorts it out
            }
            fit->corners[2 * k] = entry.boxes.own.min;
            fit->corners[2 * k + 1] = entry.boxes.own.max;
            moved.push_back(k);
        }
    }
    fit->bvh = m_fit->bvh->Refit(fit->corners, m_walk->treeIndices, moved);
    if (!fit->bvh) {
        return nullptr;
    }
    std::shared_ptr<SceneBoxHierarchy> refitted(new SceneBoxHierarchy());
    refitted->m_changeCount = m_changeCount;
    refitted->m_walk = m_walk;
    refitted->m_fit = std::move(fit);
    return refitted;
}

const SceneBoxHierarchy::Changed* SceneBoxHierarchy::FindChanged(uint32_t index) const {
    if (!MayBeChanged(index)) {
        return nullptr;
    }
    auto at = std::lower_bound(m_changed.begin(), m_changed.end(), index,
                               [](const Changed& entry, uint32_t i) { return entry.index < i; });
    return at != m_changed.end() && at->index == index ? &*at : nullptr;
}

const SceneBoxHierarchy::Boxes& SceneBoxHierarchy::BoxesOf(uint32_t index) const {
    const Changed* changed = FindChanged(index);
    return changed != nullptr ? changed->boxes : m_fit->boxes[index];
}

bool SceneBoxHierarchy::Reaches(uint32_t index, NodeBase& node, const Ray& ray, const glm::vec3& inverse,
                                uint32_t filter) const {
    std::shared_ptr<NodeBase> ancestor;
    NodeBase* at = &node;
    for (int32_t i = static_cast<int32_t>(index); i >= 0;) {
        const Boxes& boxes = BoxesOf(static_cast<uint32_t>(i));
        if (!AABBContainsPoint(boxes.combined, ray.origin) &&
            (!PickFilterTakes(*at, boxes.enabled, filter) ||
             // A node without children (or with disabled ones only) has
             // its own box for both, which the caller's test admitted.
             !((i == static_cast<int32_t>(index) && SameBoxBits(boxes.combined, boxes.own)) ||
               RayMeetsAABB(boxes.combined, ray, inverse)))) {
            return false;
        }
        i = m_walk->nodes[i].parent;
        if (i >= 0) {
            ancestor = m_walk->nodes[i].node.lock();
            if (!ancestor) {
                return false;
            }
            at = ancestor.get();
        }
    }
    return true;
}

std::vector<RaycastHit> SceneBoxHierarchy::Raycast(const Ray& ray, uint32_t filter, bool acceptBackFaces) const {
    std::vector<RaycastHit> hits;
    hits.reserve(8);
    const Walk& walk = *m_walk;
    // Reused by the raycasts of one thread.
    thread_local std::vector<uint32_t> candidates;
    candidates.clear();
    const float size = std::max(m_fit->bvh->GetMaxAbsCoordinate(), PickMagnitude(ray.origin));
    m_fit->bvh->CollectCandidates(ray.origin, ray.direction, kPickBoxTolerance * size, candidates);
    for (uint32_t& k : candidates) {
        k = walk.meshNodes[k];
    }
    candidates.insert(candidates.end(), walk.alwaysTested.begin(), walk.alwaysTested.end());
    const glm::vec3 inverse(1.0f / ray.direction.x, 1.0f / ray.direction.y, 1.0f / ray.direction.z);
    if (!m_changed.empty()) {
        // The tree holds the changed mesh nodes' old boxes: those nodes are
        // tested by their boxes now, whether the tree found them or not
        // (only those the ray meets go on, tested again below).
        std::erase_if(candidates, [this](uint32_t index) {
            if (!MayBeChanged(index)) {
                return false;
            }
            const Changed* changed = FindChanged(index);
            return changed != nullptr && changed->self;
        });
        for (const Changed& changed : m_changed) {
            // Changed itself and a mesh node: tested by its own box beside
            // the tree.
            if (changed.self && walk.nodes[changed.index].mesh && RayEntersAABB(changed.boxes.own, ray, inverse)) {
                candidates.push_back(changed.index);
            }
        }
    }
    std::sort(candidates.begin(), candidates.end());  // walk order
    for (uint32_t index : candidates) {
        const Boxes& boxes = BoxesOf(index);
        if (!RayEntersAABB(boxes.own, ray, inverse)) {
            continue;
        }
        std::shared_ptr<NodeBase> node = walk.nodes[index].node.lock();
        // Reaches tests the filter with the enabled state this hierarchy
        // stands for, as RaycastMeshNode would test it now.
        if (!node || !Reaches(index, *node, ray, inverse, filter) || !PickFilterTakes(*node, boxes.enabled, filter)) {
            continue;
        }
        // A node changed itself since the fit is read from the node, as the
        // fit's world data for it may be out of date.
        const Changed* changed = FindChanged(index);
        const MeshNodeWorld* world = m_fit->worlds[index];
        if (world != nullptr && (changed == nullptr || !changed->self)) {
            AppendMeshNodeHitsPlaced(std::static_pointer_cast<MeshNode>(std::move(node)), *world, ray,
                                     acceptBackFaces, hits, &boxes.own);
        } else {
            AppendMeshNodeHits(std::static_pointer_cast<MeshNode>(std::move(node)), ray, acceptBackFaces, hits);
        }
    }
    SortHits(hits);
    return hits;
}

}  // namespace qv
