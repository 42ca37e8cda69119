// SceneBoxHierarchy: the boxes of one scene graph's nodes as they were at one
// moment, with a hierarchy over the mesh nodes' own boxes, for picking.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <dorvalegeometry/entryraycast.h>
#include <dorvalegeometry/raycast.h>
#include <dorvalescene/core/aabb.h>

namespace qv {

class NodeBase;
class SceneGraph;
class TriangleBvh;

// Built by walking the graph as RaycastSceneGraph does: each node's combined
// and own world boxes, its enabled state and its parent. Raycast gives the
// hits RaycastSceneGraph gives for the graph while the graph's change count
// is the one the hierarchy stands for (every node change and root change
// counts): the hierarchy only picks which mesh nodes to look at; the box
// tests that admit a node and its ancestors, and the triangle test of each
// admitted node (RaycastMeshNode), are the same.
//
// After nodes only moved (or changed their boxes, meshes or enabled states:
// no node came, went or changed its parent), Update makes a new hierarchy
// that shares the old one's walk: it takes the changed nodes' boxes with
// their ancestors' beside the old ones (a ray tests those few directly), and
// once they are too many, refits the tree over the boxes as they are now, so
// a pick right after a move costs little more than any other.
//
// Each mesh node's world data (MeshNodeWorld: its transform, its entries'
// world boxes and small entries' world positions) is taken with its boxes,
// at the build and, for the nodes changed since, at a refit; a changed node
// not refitted yet is tested from the node itself. The mesh the node holds
// at a pick is checked against what was taken (entries and their
// generations), since changing it in place moves no change count.
//
// Threads: built on any thread; never changed afterwards, so any number of
// threads raycast through one without a lock. Update (and so Of's update)
// runs on one thread at a time per graph: Of holds the graph's rebuild
// mutex; it appends to the world data the hierarchies of one walk share,
// which no hierarchy reads but through the records it points to. Nodes are held weakly; the
// boxes are read without the nodes' locks, which are taken only for the
// few nodes a ray admits and for the changed ones.
class SceneBoxHierarchy {
public:
    // The graph's hierarchy, kept in its picking cache slot: the last one
    // made while the graph's change count stays, else one updated from it or
    // built anew. Never null. Any thread; lock-free while current, one
    // update or build at a time.
    static std::shared_ptr<const SceneBoxHierarchy> Of(SceneGraph& graph);
    // changeCount: SceneGraph::GetChangeCount() read before the walk.
    static std::shared_ptr<const SceneBoxHierarchy> Build(SceneGraph& graph, uint64_t changeCount);
    // This hierarchy brought to the graph's change count now; null when a
    // change since is one only a new build takes in (the graph's shape, a
    // node not walked, more changes than the graph remembers, or more
    // changed nodes than picks should read from the nodes).
    std::shared_ptr<const SceneBoxHierarchy> Update(SceneGraph& graph) const;

    // Sorted as RaycastSceneGraph sorts.
    std::vector<RaycastHit> Raycast(const Ray& ray, uint32_t filter, bool acceptBackFaces) const;

    uint64_t GetChangeCount() const { return m_changeCount; }
    size_t GetNodeCount() const { return m_walk->nodes.size(); }
    // How many changed nodes a ray tests beside the tree (0 right after a
    // build or a refit).
    size_t GetChangedNodeCount() const { return m_changed.size(); }
    // Whether both stand on one walk of the graph: one was updated from the
    // other, or both from a third.
    bool SharesWalkWith(const SceneBoxHierarchy& other) const { return m_walk == other.m_walk; }

private:
    // A node as the walk found it.
    struct Node {
        std::weak_ptr<NodeBase> node;
        int32_t parent = -1;  // index in nodes; -1 for a root
        bool mesh = false;    // a mesh node
    };
    // What the walk found, shared by every hierarchy updated from it.
    struct Walk {
        std::vector<Node> nodes;            // depth first, parents before children
        std::vector<uint32_t> meshNodes;    // indices of the mesh nodes in the tree, by their number there
        std::vector<uint32_t> alwaysTested; // the other mesh nodes (empty or vast own boxes)
        // Each node's number in the tree (kNotInTree for the others).
        std::vector<uint32_t> treeNumbers;
        // The tree takes each mesh node's own box as a "triangle" of its two
        // corners: number k is corners 2k, 2k + 1, 2k.
        std::vector<uint32_t> treeIndices;
        // Each node's address and index, by address, for Update.
        std::vector<std::pair<const NodeBase*, uint32_t>> indexOf;
        // The mesh nodes' world data as built and as each refit took it anew;
        // appended to by Update's thread only (see the class comment). A
        // deque: a record never moves once appended.
        mutable std::deque<MeshNodeWorld> worlds;
        size_t meshNodeCount = 0;
    };
    static constexpr uint32_t kNotInTree = UINT32_MAX;
    // A node's world boxes and enabled state, in the node's index order.
    struct Boxes {
        AABB combined;        // with its enabled subtree
        AABB own;
        bool enabled = false; // with every ancestor
    };
    // The boxes at a build or refit, and the tree over the mesh nodes' own
    // boxes (m_walk->meshNodes order).
    struct Fit {
        std::vector<Boxes> boxes;
        std::vector<glm::vec3> corners;  // the tree's input (see Walk::treeIndices)
        std::shared_ptr<const TriangleBvh> bvh;
        // Each node's world data in Walk::worlds; null for nodes other than
        // mesh nodes.
        std::vector<const MeshNodeWorld*> worlds;
    };
    // A node changed since the fit: itself (its own box too) or only as an
    // ancestor of one (its box with its subtree, its enabled state).
    struct Changed {
        uint32_t index = 0;
        bool self = false;
        Boxes boxes;  // read at the update
    };

    // The node's boxes as this hierarchy stands for them.
    const Boxes& BoxesOf(uint32_t index) const;
    // False when node index is surely not in m_changed.
    bool MayBeChanged(uint32_t index) const { return (m_changedMask >> (index % 64) & 1) != 0; }
    // The node's entry in m_changed, or null.
    const Changed* FindChanged(uint32_t index) const;
    // Whether the box walk reaches node index (node, locked by the caller)
    // and everything above it, for a node whose own box the ray enters
    // (RayEntersAABB).
    bool Reaches(uint32_t index, NodeBase& node, const Ray& ray, const glm::vec3& inverse, uint32_t filter) const;
    // A hierarchy of the same walk with m_changed's boxes in its fit and no
    // changed nodes; null when a changed mesh node's box no longer suits the
    // tree.
    std::shared_ptr<const SceneBoxHierarchy> Refitted() const;

    uint64_t m_changeCount = 0;
    std::shared_ptr<const Walk> m_walk;
    std::shared_ptr<const Fit> m_fit;
    std::vector<Changed> m_changed;  // sorted by index
    // Bit index % 64 set for each node index in m_changed: most nodes are
    // ruled out without a search.
    uint64_t m_changedMask = 0;
};

}  // namespace qv
