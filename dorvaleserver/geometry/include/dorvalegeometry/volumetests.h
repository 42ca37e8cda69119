// Volume tests: the oriented box, its exact overlap tests against points,
// boxes, planes and triangles, and the queries of scene nodes and mesh faces
// inside a box.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/plane.h>

namespace qv {

class GeometryCacheBlock;
class MeshEntry;
class MeshNode;
class Scene;
class SceneGraph;

// An oriented box in world space. inverseRotation is the inverse of rotation
// and travels with it so that the tests never invert: whoever sets rotation
// sets both (FromPose does).
struct OBB {
    glm::vec3 center{0.0f};
    glm::vec3 halfExtents{0.0f};                        // along the box's local x, y, z
    glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};         // box-local to world directions
    glm::quat inverseRotation{1.0f, 0.0f, 0.0f, 0.0f};  // world to box-local

    // The box of full edge lengths size at position, turned by orientation.
    static OBB FromPose(const glm::vec3& position, const glm::vec3& size, const glm::quat& orientation);
};

// One result of a node or block query: the node queries set node, the
// cache's block queries set block.
struct VolumeQueryResult {
    std::weak_ptr<NodeBase> node;
    std::weak_ptr<GeometryCacheBlock> block;

    // Neither reference can be locked.
    bool IsEmpty() const;
};

// The faces of one mesh entry of one mesh node that lie in a box. Face f is
// made of the entry's indices 3f, 3f + 1 and 3f + 2. Every record the queries
// return has its face set allocated, possibly empty.
struct OverlapRecord {
    std::weak_ptr<NodeBase> sourceNode;  // the MeshNode
    std::weak_ptr<MeshEntry> meshEntry;
    std::shared_ptr<std::unordered_set<uint32_t>> faces;
    glm::mat4 worldTransform{1.0f};  // the node's world transform the faces were tested with

    // Both references empty or expired, and no face.
    bool IsEmpty() const;
};

// The records of one node.
struct NodeOverlap {
    std::weak_ptr<NodeBase> node;
    std::vector<OverlapRecord> records;
};

// Node filter of the volume queries: 0 takes every enabled node; a value with
// bit 0 set takes enabled mesh nodes that are part of the observed geometry;
// any other value takes none.
constexpr uint32_t kVolumeFilterAll = 0;
constexpr uint32_t kVolumeFilterObservableMeshes = 1;

// Exact tests; touching counts as inside or overlapping.
bool PointInOBB(const glm::vec3& point, const OBB& box);
// All eight corners of aabb inside box.
bool AABBInOBB(const AABB& aabb, const OBB& box);
// Separating axes over the fifteen axes of the two boxes. Reads aabb's center
// member as it is.
bool AABBOverlapsOBB(const AABB& aabb, const OBB& box);
bool PlaneOverlapsOBB(const Plane& plane, const OBB& box);
// Corners in world space. A triangle of zero area never overlaps.
bool TriangleOverlapsOBB(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const OBB& box);
bool PassesVolumeFilter(NodeBase& node, uint32_t filter);

// The nodes whose own box overlaps box and which pass the filter, searched
// depth first, every node after its descendants, siblings in list order. A
// node's combined box (with its enabled children) prunes its whole subtree.
// Any thread: only weak references are locked and snapshots walked.
std::vector<VolumeQueryResult> QueryNodesInOBB(const NodeList& nodes, const OBB& box, uint32_t filter);
std::vector<VolumeQueryResult> QuerySceneGraphInOBB(SceneGraph& graph, const OBB& box, uint32_t filter);
// The room graph's results, then the gizmo graph's.
std::vector<VolumeQueryResult> QuerySceneInOBB(Scene& scene, const OBB& box, uint32_t filter);

// Per mesh node (filter bit 0 required, observable nodes only; the enabled
// state is not tested) the faces of its entries inside box. An entry whose
// world box lies inside box is taken whole without per-face tests.
std::vector<NodeOverlap> QueryMeshNodeFacesInOBB(const std::vector<std::weak_ptr<MeshNode>>& nodes, const OBB& box,
                                                 uint32_t filter);
// The faces of entry (limited to the members of faces when given) whose
// corners, transformed by world, overlap box.
OverlapRecord GetEntryFacesInOBB(const std::shared_ptr<MeshEntry>& entry, const glm::mat4& world, const OBB& box,
                                 const std::unordered_set<uint32_t>* faces);
// Every complete face of entry.
OverlapRecord GetAllEntryFaces(const std::shared_ptr<MeshEntry>& entry);

}  // namespace qv
