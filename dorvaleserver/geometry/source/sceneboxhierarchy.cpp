// SceneBoxHierarchy: the walk that takes the boxes, and the raycast that
// admits mesh nodes through the hierarchy.
#include <dorvaleserver/physics/sceneboxhierarchy.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <dorvaleserver/physics/trianglebvh.h>
#include <dorvaleserver/scene/core/nodetype.h>
#include <dorvaleserver/scene/core/scenegraph.h>
#include <dorvaleserver/scene/nodes/meshnode.h>

namespace qv {

namespace {

// The hierarchy's boxes grow by this fraction of the size of the coordinates
// involved, far above the rounding of the slab tests, so that it never leaves
// out a node the box test would admit.
constexpr float kPickBoxTolerance = 1e-4f;
// Boxes reaching past this (empty boxes span the float range) are tested for
// every ray rather than widening the hierarchy's tolerance.
constexpr float kPickBoxLargest = 1e30f;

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
    // Read before the walk: a change meanwhile leaves the new one stale.
    const uint64_t count = graph.GetChangeCount();
    hierarchy = std::static_pointer_cast<const SceneBoxHierarchy>(slot.Load());
    if (hierarchy && hierarchy->GetChangeCount() == count) {
        return hierarchy;  // another caller rebuilt it
    }
    hierarchy = Build(graph, count);
    slot.Store(hierarchy);
    return hierarchy;
}

std::shared_ptr<const SceneBoxHierarchy> SceneBoxHierarchy::Build(SceneGraph& graph, uint64_t changeCount) {
    std::shared_ptr<SceneBoxHierarchy> built(new SceneBoxHierarchy());
    built->m_changeCount = changeCount;
    std::vector<uint32_t> always;  // mesh nodes tested for every ray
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
        const auto index = static_cast<uint32_t>(built->m_nodes.size());
        Node entry;
        entry.node = node;
        entry.combined = node->GetAABB();
        entry.own = node->GetLocalAABB();
        entry.parent = pending.parent;
        entry.enabled = node->IsEnabled();
        built->m_nodes.push_back(entry);
        if (std::dynamic_pointer_cast<MeshNode>(node)) {
            (PickBoxUsable(entry.own) ? built->m_meshNodes : always).push_back(index);
        }
        NodeListPtr children = node->GetChildren();
        for (auto it = children->rbegin(); it != children->rend(); ++it) {
            stack.push_back(Pending{*it, static_cast<int32_t>(index)});
        }
    }
    // The hierarchy takes each box as a "triangle" of its two corners.
    std::vector<glm::vec3> corners;
    std::vector<uint32_t> indices;
    for (uint32_t k = 0; k < built->m_meshNodes.size(); ++k) {
        const AABB& own = built->m_nodes[built->m_meshNodes[k]].own;
        corners.push_back(own.min);
        corners.push_back(own.max);
        indices.insert(indices.end(), {2 * k, 2 * k + 1, 2 * k});
    }
    built->m_bvh = TriangleBvh::Build(corners, indices);
    built->m_alwaysTested = std::move(always);
    return built;
}

bool SceneBoxHierarchy::Reaches(uint32_t index, const Ray& ray, const glm::vec3& inverse, uint32_t filter) const {
    for (int32_t at = static_cast<int32_t>(index); at >= 0; at = m_nodes[at].parent) {
        const Node& entry = m_nodes[at];
        std::shared_ptr<NodeBase> node = entry.node.lock();
        if (!node) {
            return false;
        }
        if (AABBContainsPoint(entry.combined, ray.origin)) {
            continue;
        }
        if (!PickFilterTakes(*node, entry.enabled, filter) ||
            !(IntersectRayAABB(entry.combined, ray, inverse).distance > 0.0f)) {
            return false;
        }
    }
    return true;
}

std::vector<RaycastHit> SceneBoxHierarchy::Raycast(const Ray& ray, uint32_t filter, bool acceptBackFaces) const {
    std::vector<RaycastHit> hits;
    // Reused by the raycasts of one thread.
    thread_local std::vector<uint32_t> candidates;
    candidates.clear();
    const float size = std::max(m_bvh->GetMaxAbsCoordinate(), PickMagnitude(ray.origin));
    m_bvh->CollectCandidates(ray.origin, ray.direction, kPickBoxTolerance * size, candidates);
    for (uint32_t& k : candidates) {
        k = m_meshNodes[k];
    }
    candidates.insert(candidates.end(), m_alwaysTested.begin(), m_alwaysTested.end());
    std::sort(candidates.begin(), candidates.end());  // walk order
    const glm::vec3 inverse(1.0f / ray.direction.x, 1.0f / ray.direction.y, 1.0f / ray.direction.z);
    for (uint32_t index : candidates) {
        const AABB& own = m_nodes[index].own;
        if (!AABBContainsPoint(own, ray.origin) && !(IntersectRayAABB(own, ray, inverse).distance > 0.0f)) {
            continue;
        }
        if (!Reaches(index, ray, inverse, filter)) {
            continue;
        }
        std::weak_ptr<MeshNode> mesh = std::static_pointer_cast<MeshNode>(m_nodes[index].node.lock());
        std::vector<RaycastHit> found = RaycastMeshNode(mesh, ray, filter, acceptBackFaces);
        hits.insert(hits.end(), found.begin(), found.end());
    }
    SortHits(hits);
    return hits;
}

}  // namespace qv
