// Volume tests: oriented-box overlap tests and the node and face queries.
#include <dorvalegeometry/volumetests.h>

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>

namespace qv {

namespace {

// Added to every absolute rotation term of the box-box test, so that the
// cross product of two nearly parallel edges (a near-zero axis) cannot
// separate boxes through rounding.
constexpr float kParallelEpsilon = 0.0001f;

// The largest and smallest of the three projections p0, p1, p2 against r:
// separated when the interval [min, max] misses [-r, r].
inline bool Separated(float p0, float p1, float p2, float r) {
    const float lo = std::min(p0, std::min(p1, p2));
    const float hi = std::max(p0, std::max(p1, p2));
    // Both comparisons are strict, so a triangle that only touches the box is not separated:
    // projections 1, 2, 3 against r = 1 give lo = 1, which still counts as contact.
    return lo > r || hi < -r;
}

// Half-length of the box's projection onto the axis. The axis need not be unit length, because the
// vertex projections it is compared with scale by the same factor. Half extents (1, 2, 3) on axis
// (0, -2, 1) give 0 + 4 + 3 = 7.
inline float Radius(const glm::vec3& half, const glm::vec3& axis) {
    return half.x * std::fabs(axis.x) + half.y * std::fabs(axis.y) + half.z * std::fabs(axis.z);
}

// Walks the tree depth first and appends to one shared list, so matching descendants come before
// their parent.
void QueryNodes(const NodeList& nodes, const OBB& box, uint32_t filter, std::vector<VolumeQueryResult>& results) {
    for (const std::weak_ptr<NodeBase>& weak : nodes) {
        std::shared_ptr<NodeBase> node = weak.lock();
        if (!node) {
            continue;
        }
        // A node that fails the filter, even a disabled one, is still descended into when it has
        // children; only its own entry in the results depends on this flag.
        const bool passes = PassesVolumeFilter(*node, filter);
        NodeListPtr children = node->GetChildren();
        const bool hasChildren = children && !children->empty();
        // Prunes the whole subtree, so GetAABB must enclose the children: a child reaching outside
        // it would be missed here.
        if (!(passes || hasChildren) || !AABBOverlapsOBB(node->GetAABB(), box)) {
            continue;
        }
        if (hasChildren) {
            QueryNodes(*children, box, filter, results);
        }
        // The first test may have passed only because of the children's extent, so the node's own
        // box must overlap too before it is reported.
        if (passes && AABBOverlapsOBB(node->GetLocalAABB(), box)) {
            results.push_back(VolumeQueryResult{node, {}});
        }
    }
}

// The face set is allocated up front, so callers insert through record.faces without a null check.
OverlapRecord EmptyRecord() {
    OverlapRecord record;
    record.faces = std::make_shared<std::unordered_set<uint32_t>>();
    return record;
}

}  // namespace

// Takes full edge lengths and stores halves: size (2, 4, 6) becomes (1, 2, 3). The inverse is kept
// beside the rotation for the tests that move points into the box frame, so code changing one must
// change the other.
OBB OBB::FromPose(const glm::vec3& position, const glm::vec3& size, const glm::quat& orientation) {
    OBB box;
    box.center = position;
    box.halfExtents = size * 0.5f;
    box.rotation = orientation;
    box.inverseRotation = glm::inverse(orientation);
    return box;
}

// The references are weak, so a result that was filled can become empty later, once its node or
// block is destroyed.
bool VolumeQueryResult::IsEmpty() const {
    return !node.lock() && !block.lock();
}

// One live reference is enough to make a record non-empty, even when its face set has nothing in
// it.
bool OverlapRecord::IsEmpty() const {
    return sourceNode.expired() && meshEntry.expired() && (!faces || faces->empty());
}

// Turns the offset from the centre into the box frame, where each axis is a plain range check.
// Points exactly on a face count as inside.
bool PointInOBB(const glm::vec3& point, const OBB& box) {
    const glm::vec3 local = box.inverseRotation * (point - box.center);
    return std::fabs(local.x) <= box.halfExtents.x && std::fabs(local.y) <= box.halfExtents.y &&
           std::fabs(local.z) <= box.halfExtents.z;
}

bool AABBInOBB(const AABB& aabb, const OBB& box) {
    // Testing corners is enough because the oriented box is convex: if all corners are inside, so
    // is everything between them.
    for (const glm::vec3& corner : AABBCorners(aabb)) {
        if (!PointInOBB(corner, box)) {
            return false;
        }
    }
    return true;
}

// Separating axis test over 15 axes: three from each box and nine cross products. One axis with a
// gap proves the boxes apart; touching boxes overlap. The half size comes from min and max but the
// position from the stored centre, so the three must agree.
bool AABBOverlapsOBB(const AABB& aabb, const OBB& box) {
    const glm::vec3 a = (aabb.max - aabb.min) * 0.5f;
    const glm::vec3& b = box.halfExtents;
    // The box's axes in world coordinates are the columns of its rotation,
    // so R[i][j] = dot(world axis i, u_j) is the matrix element (row i,
    // column j).
    const glm::mat3 rotation = glm::mat3_cast(box.rotation);
    float R[3][3];
    float AbsR[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // glm indexes the column first, hence the swapped subscripts.
            R[i][j] = rotation[j][i];
            AbsR[i][j] = std::fabs(R[i][j]) + kParallelEpsilon;
        }
    }
    const glm::vec3 t = box.center - aabb.center;

    // Face axes of the AABB.
    for (int i = 0; i < 3; ++i) {
        // Reach of the oriented box along world axis i. With half extents of 1 and a 45 degree
        // turn about z, the reach along x is about 1.4145 including the epsilon, so an AABB of
        // half size 1 is separated once the centres are more than about 2.4145 apart in x.
        const float rb = b[0] * AbsR[i][0] + b[1] * AbsR[i][1] + b[2] * AbsR[i][2];
        if (std::fabs(t[i]) > a[i] + rb) {
            return false;
        }
    }
    // Face axes of the OBB.
    for (int j = 0; j < 3; ++j) {
        const float ra = a[0] * AbsR[0][j] + a[1] * AbsR[1][j] + a[2] * AbsR[2][j];
        const float distance = t[0] * R[0][j] + t[1] * R[1][j] + t[2] * R[2][j];
        if (std::fabs(distance) > ra + b[j]) {
            return false;
        }
    }
    // The nine cross axes A_i x B_j.
    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3;
        const int i2 = (i + 2) % 3;
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3;
            const int j2 = (j + 2) % 3;
            // The cross axis is perpendicular to A_i and B_j, so those two extents contribute
            // nothing and only the other two of each box remain.
            const float ra = a[i1] * AbsR[i2][j] + a[i2] * AbsR[i1][j];
            const float rb = b[j1] * AbsR[i][j2] + b[j2] * AbsR[i][j1];
            const float distance = t[i2] * R[i1][j] - t[i1] * R[i2][j];
            if (std::fabs(distance) > ra + rb) {
                return false;
            }
        }
    }
    return true;
}

// Compares the box's reach along the normal with the centre's signed offset from the plane. For
// half extents of 1, normal (0, 1, 0), distance 2 and a centre at y = 3, both are 1: the box
// touches the plane and overlaps.
bool PlaneOverlapsOBB(const Plane& plane, const OBB& box) {
    const glm::vec3 u0 = box.rotation * glm::vec3(1.0f, 0.0f, 0.0f);
    const glm::vec3 u1 = box.rotation * glm::vec3(0.0f, 1.0f, 0.0f);
    const glm::vec3 u2 = box.rotation * glm::vec3(0.0f, 0.0f, 1.0f);
    const glm::vec3& n = plane.normal;
    const float r = box.halfExtents.x * std::fabs(glm::dot(n, u0)) + box.halfExtents.y * std::fabs(glm::dot(n, u1)) +
                    box.halfExtents.z * std::fabs(glm::dot(n, u2));
    const float s = glm::dot(n, box.center) - plane.distance;
    return r >= std::fabs(s);
}

// Separating axis test over 13 axes. The vertices are first moved into the box frame, so the box
// becomes axis-aligned around the origin and its half extents can be used directly.
bool TriangleOverlapsOBB(const glm::vec3& a, const glm::vec3& b, const glm::vec3& c, const OBB& box) {
    const glm::vec3& h = box.halfExtents;
    const glm::vec3 v0 = box.inverseRotation * (a - box.center);
    const glm::vec3 v1 = box.inverseRotation * (b - box.center);
    const glm::vec3 v2 = box.inverseRotation * (c - box.center);
    const glm::vec3 edges[3] = {v1 - v0, v2 - v1, v0 - v2};

    // The nine cross products of the box axes with the edges: for axis
    // e_k x edge, each component is a difference of two edge components.
    for (const glm::vec3& e : edges) {
        // An edge parallel to a box axis gives a zero vector: edge (2, 0, 0) makes the first axis
        // (0, 0, 0). All projections and the radius are then 0, and the strict comparisons in
        // Separated let it pass without rejecting the triangle.
        const glm::vec3 axes[3] = {{0.0f, -e.z, e.y}, {e.z, 0.0f, -e.x}, {-e.y, e.x, 0.0f}};
        for (const glm::vec3& axis : axes) {
            if (Separated(glm::dot(v0, axis), glm::dot(v1, axis), glm::dot(v2, axis), Radius(h, axis))) {
                return false;
            }
        }
    }
    // The box's own axes.
    for (int k = 0; k < 3; ++k) {
        if (std::max(v0[k], std::max(v1[k], v2[k])) < -h[k] || std::min(v0[k], std::min(v1[k], v2[k])) > h[k]) {
            return false;
        }
    }
    // The triangle's plane against the box at the origin. A zero-area
    // triangle has a NaN normal, fails the comparison and never overlaps.
    const glm::vec3 normal = glm::normalize(glm::cross(v1 - v0, v2 - v0));
    const float distance = glm::dot(normal, v0);
    return Radius(h, normal) >= std::fabs(distance);
}

bool PassesVolumeFilter(NodeBase& node, uint32_t filter) {
    if (!node.IsEnabled()) {
        return false;
    }
    // Compared as a whole value, before any bit is tested: this filter accepts every enabled node,
    // whatever its type.
    if (filter == kVolumeFilterAll) {
        return true;
    }
    if ((filter & kVolumeFilterObservableMeshes) == 0) {
        return false;
    }
    const auto* mesh = dynamic_cast<const MeshNode*>(&node);
    return mesh != nullptr && mesh->IsPartOfObservedGeometry();
}

std::vector<VolumeQueryResult> QueryNodesInOBB(const NodeList& nodes, const OBB& box, uint32_t filter) {
    std::vector<VolumeQueryResult> results;
    QueryNodes(nodes, box, filter, results);
    return results;
}

std::vector<VolumeQueryResult> QuerySceneGraphInOBB(SceneGraph& graph, const OBB& box, uint32_t filter) {
    NodeListPtr nodes = graph.GetTopLevelNodes();
    return nodes ? QueryNodesInOBB(*nodes, box, filter) : std::vector<VolumeQueryResult>{};
}

std::vector<VolumeQueryResult> QuerySceneInOBB(Scene& scene, const OBB& box, uint32_t filter) {
    std::vector<VolumeQueryResult> results;
    // Room results come before gizmo results. The list holds copies of the shared pointers, which
    // keeps both graphs alive during the loop.
    for (const std::shared_ptr<SceneGraph>& graph : {scene.GetRoomSceneGraph(), scene.GetGizmoSceneGraph()}) {
        if (graph) {
            std::vector<VolumeQueryResult> found = QuerySceneGraphInOBB(*graph, box, filter);
            results.insert(results.end(), found.begin(), found.end());
        }
    }
    return results;
}

OverlapRecord GetAllEntryFaces(const std::shared_ptr<MeshEntry>& entry) {
    OverlapRecord record = EmptyRecord();
    // Integer division drops an incomplete last triangle: 7 indices give 2 faces. A null entry
    // gives 0 and leaves the record empty.
    const uint32_t count = entry ? static_cast<uint32_t>(entry->GetIndices().size() / 3) : 0;
    if (count > 0) {
        record.meshEntry = entry;
        record.faces->reserve(count);
        for (uint32_t face = 0; face < count; ++face) {
            record.faces->insert(face);
        }
    }
    return record;
}

// The box is in world space, so each vertex goes through the world matrix before the triangle
// test. A null face set means every face; otherwise only the listed ones are tested. Reported
// numbers are the entry's own triangle numbers.
OverlapRecord GetEntryFacesInOBB(const std::shared_ptr<MeshEntry>& entry, const glm::mat4& world, const OBB& box,
                                 const std::unordered_set<uint32_t>* faces) {
    OverlapRecord record = EmptyRecord();
    if (!entry) {
        return record;
    }
    const std::vector<glm::vec3>& positions = entry->GetPositions();
    const std::vector<uint32_t>& indices = entry->GetIndices();
    const uint32_t count = static_cast<uint32_t>(indices.size() / 3);
    const size_t vertexCount = positions.size();
    for (uint32_t face = 0; face < count; ++face) {
        if (faces != nullptr && faces->count(face) == 0) {
            continue;
        }
        const uint32_t i0 = indices[3 * face];
        const uint32_t i1 = indices[3 * face + 1];
        const uint32_t i2 = indices[3 * face + 2];
        // The builders check indices; an entry filled otherwise is not read
        // past its positions.
        if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) {
            continue;
        }
        if (TriangleOverlapsOBB(TransformPoint(world, positions[i0]), TransformPoint(world, positions[i1]),
                                TransformPoint(world, positions[i2]), box)) {
            record.faces->insert(face);
        }
    }
    // The entry is attached only after a hit, so that IsEmpty holds for a record without faces.
    if (!record.faces->empty()) {
        record.meshEntry = entry;
        record.worldTransform = world;
    }
    return record;
}

std::vector<NodeOverlap> QueryMeshNodeFacesInOBB(const std::vector<std::weak_ptr<MeshNode>>& nodes, const OBB& box,
                                                 uint32_t filter) {
    std::vector<NodeOverlap> results;
    if ((filter & kVolumeFilterObservableMeshes) == 0) {
        return results;
    }
    for (const std::weak_ptr<MeshNode>& weak : nodes) {
        std::shared_ptr<MeshNode> node = weak.lock();
        if (!node || !node->IsPartOfObservedGeometry()) {
            continue;
        }
        std::shared_ptr<Mesh> mesh = node->GetMesh();
        if (!mesh) {
            continue;
        }
        const glm::mat4 world = node->GetWorldTransform();
        NodeOverlap overlap;
        for (const std::shared_ptr<MeshEntry>& entry : mesh->GetMeshEntries()) {
            const AABB& local = entry->GetAABB();
            // An empty box has min above max. Written as a negation, the check also skips a NaN
            // bound, for which the comparison is false.
            if (!(local.min.x <= local.max.x)) {
                continue;  // no positions
            }
            const AABB worldBox = TransformAABB(local, world);
            if (!AABBOverlapsOBB(worldBox, box)) {
                continue;
            }
            // When the entry's world box lies wholly inside the query box, every triangle does
            // too, and the per-triangle tests are skipped.
            OverlapRecord record = AABBInOBB(worldBox, box) ? GetAllEntryFaces(entry)
                                                            : GetEntryFacesInOBB(entry, world, box, nullptr);
            // Must come before sourceNode is set: with a live source node IsEmpty would be false,
            // and records without faces would be kept.
            if (record.IsEmpty()) {
                continue;
            }
            record.sourceNode = node;
            // GetAllEntryFaces is not given the transform, so it is filled in here for both paths.
            record.worldTransform = world;
            overlap.records.push_back(std::move(record));
        }
        if (!overlap.records.empty()) {
            overlap.node = node;
            results.push_back(std::move(overlap));
        }
    }
    return results;
}

}  // namespace qv
