// SceneBoxHierarchy: the boxes of one scene graph's nodes as they were at one
// moment, with a hierarchy over the mesh nodes' own boxes, for picking.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <dorvaleserver/physics/raycast.h>
#include <dorvaleserver/scene/core/aabb.h>

namespace qv {

class NodeBase;
class SceneGraph;
class TriangleBvh;

// Built by walking the graph as RaycastSceneGraph does: each node's combined
// and own world boxes, its enabled state and its parent. Raycast gives the
// hits RaycastSceneGraph gives for the graph while the graph's change count
// is the one the build read (every node change and root change counts): the
// hierarchy only picks which mesh nodes to look at; the box tests that admit
// a node and its ancestors, and the triangle test of each admitted node
// (RaycastMeshNode), are the same.
//
// Threads: built on any thread; never changed afterwards, so any number of
// threads raycast through one without a lock. Nodes are held weakly; the
// boxes are read without the nodes' locks, which are taken only for the
// few nodes a ray admits.
class SceneBoxHierarchy {
public:
    // The graph's hierarchy, kept in its picking cache slot: the last one
    // built while the graph's change count stays, else a new one. Never null.
    // Any thread; lock-free while current, one rebuild at a time.
    static std::shared_ptr<const SceneBoxHierarchy> Of(SceneGraph& graph);
    // changeCount: SceneGraph::GetChangeCount() read before the walk.
    static std::shared_ptr<const SceneBoxHierarchy> Build(SceneGraph& graph, uint64_t changeCount);

    // Sorted as RaycastSceneGraph sorts.
    std::vector<RaycastHit> Raycast(const Ray& ray, uint32_t filter, bool acceptBackFaces) const;

    uint64_t GetChangeCount() const { return m_changeCount; }
    size_t GetNodeCount() const { return m_nodes.size(); }

private:
    struct Node {
        std::weak_ptr<NodeBase> node;
        AABB combined;        // with its enabled subtree
        AABB own;
        int32_t parent = -1;  // index in m_nodes; -1 for a root
        bool enabled = false; // with every ancestor
    };

    // Whether the box walk reaches node index and everything above it.
    bool Reaches(uint32_t index, const Ray& ray, const glm::vec3& inverse, uint32_t filter) const;

    uint64_t m_changeCount = 0;
    std::vector<Node> m_nodes;            // depth first, parents before children
    std::vector<uint32_t> m_meshNodes;    // indices of the mesh nodes with usable own boxes
    std::vector<uint32_t> m_alwaysTested; // the other mesh nodes (empty or vast own boxes)
    std::shared_ptr<const TriangleBvh> m_bvh;  // over the mesh nodes' own boxes
};

}  // namespace qv
