// Picking and raycasts: screen points as rays, ray tests against boxes,
// triangles and planes, and raycasts over nodes, mesh nodes, scene graphs and
// the scene, with their hit records sorted nearest first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include <glm/geometric.hpp>
#include <glm/vec3.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/plane.h>

namespace qv {

class Camera;
class GeometryCacheBlock;
class MeshNode;
class Scene;
class SceneGraph;

// direction is unit length: distances are measured along it from origin and
// nothing normalises it.
struct Ray {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f, 0.0f, -1.0f};
};

// A hit on a bounding box. distance 0 means no hit.
struct BoxHit {
    std::weak_ptr<NodeBase> node;  // empty from the bare box test
    glm::vec3 point{0.0f};
    float distance = 0.0f;
    // Whether node was empty or expired when the list was last sorted; the
    // sort reads this, never the weak reference, so a node that dies during
    // a sort cannot change the order halfway.
    bool nodeGone = false;
};

// A hit on a triangle. distance -1 means no hit (point and normal zero).
struct RaycastHit {
    std::weak_ptr<NodeBase> node;              // the mesh node hit (scene raycasts)
    std::weak_ptr<GeometryCacheBlock> block;   // the cache block hit (cache raycasts)
    glm::vec3 point{0.0f};
    // Unit normal of the triangle, (b - a) x (c - a) for its corners in index
    // order; on a back face it points away from the ray origin.
    glm::vec3 normal{0.0f};
    float distance = -1.0f;
    bool nodeGone = false;  // as BoxHit::nodeGone
};

struct PlaneHit {
    bool hit = false;
    glm::vec3 point{0.0f};  // zero without a hit
};

// Node filter of scene raycasts, a bit set; a node must be enabled in every
// case and is taken when any set bit takes it. 0 takes every enabled node.
constexpr uint32_t kRaycastFilterSelectable = 1;     // selectable nodes
constexpr uint32_t kRaycastFilterAll = 2;            // every enabled node
constexpr uint32_t kRaycastFilterManipulators = 4;   // node type ManipulationGizmo

// Hit order: hits whose node is empty or gone first, then by distance. Not
// stable. Takes each hit's node state into nodeGone first.
void SortHits(std::vector<BoxHit>& hits);
void SortHits(std::vector<RaycastHit>& hits);

// The ray from the camera's world position through the window pixel (x, y),
// rows counted downwards from the top. Reads only the camera's guarded state:
// any thread.
Ray ScreenPointToRay(int x, int y, Camera& camera);

// Slab test; inverseDirection = 1 / ray.direction per component. The entry
// point, or the exit point for a ray starting inside.
BoxHit IntersectRayAABB(const AABB& box, const Ray& ray, const glm::vec3& inverseDirection);
// Bounds inclusive on all axes.
inline bool AABBContainsPoint(const AABB& box, const glm::vec3& point) {
    return point.x >= box.min.x && point.x <= box.max.x && point.y >= box.min.y && point.y <= box.max.y &&
           point.z >= box.min.z && point.z <= box.max.z;
}

// IntersectRayAABB's slab test: the parameter along the ray of the point it
// reports, or false without a hit. Inline (as the two below), since picks run
// it for every node they look at.
inline bool SlabParameter(const AABB& box, const Ray& ray, const glm::vec3& inverseDirection, float& t) {
    const glm::vec3& o = ray.origin;
    float tmin = (box.min.x - o.x) * inverseDirection.x;
    float tmax = (box.max.x - o.x) * inverseDirection.x;
    if (tmin > tmax) {
        std::swap(tmin, tmax);
    }
    for (int axis = 1; axis < 3; ++axis) {
        float near = (box.min[axis] - o[axis]) * inverseDirection[axis];
        float far = (box.max[axis] - o[axis]) * inverseDirection[axis];
        if (near > far) {
            std::swap(near, far);
        }
        if (tmin > far || near > tmax) {
            return false;
        }
        tmin = std::max(tmin, near);
        tmax = std::min(tmax, far);
    }
    if (tmin < 0.0f && tmax < 0.0f) {
        return false;
    }
    t = tmin >= 0.0f ? tmin : tmax;
    return true;
}

// IntersectRayAABB(box, ray, inverseDirection).distance > 0 without making
// the hit: that distance is the square root of the dot product below, so it
// is positive exactly when the dot product is.
inline bool RayMeetsAABB(const AABB& box, const Ray& ray, const glm::vec3& inverseDirection) {
    float t = 0.0f;
    if (!SlabParameter(box, ray, inverseDirection, t)) {
        return false;
    }
    const glm::vec3 offset = (ray.origin + t * ray.direction) - ray.origin;
    return glm::dot(offset, offset) > 0.0f;
}

// Bit for bit: boxes that are the same give the same answer to every test.
inline bool SameBoxBits(const AABB& a, const AABB& b) {
    return std::memcmp(&a.min, &b.min, sizeof(glm::vec3)) == 0 && std::memcmp(&a.max, &b.max, sizeof(glm::vec3)) == 0;
}

// Whether a raycast looks into the box: it holds the ray origin, or the ray
// meets it as RayMeetsAABB tells.
inline bool RayEntersAABB(const AABB& box, const Ray& ray, const glm::vec3& inverseDirection) {
    return AABBContainsPoint(box, ray.origin) || RayMeetsAABB(box, ray, inverseDirection);
}
// Edges and corners count; a zero-area triangle is never hit. A triangle is
// front-facing when a, b, c run counter-clockwise seen from the ray origin;
// back faces are hit only when acceptBackFaces.
RaycastHit IntersectRayTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                                bool acceptBackFaces);
// A ray parallel within |dot(n, direction)| <= 0.0001 misses, as does a plane
// behind the origin.
PlaneHit IntersectRayPlane(const Plane& plane, const Ray& ray);
void IntersectScreenPointWithPlane(PlaneHit& hit, const Plane& plane, int x, int y, Camera& camera);

bool PassesRaycastFilter(NodeBase& node, uint32_t filter);

// The raycasts lock weak references and walk snapshots (children lists, mesh
// entry lists); none needs GL, and each runs on the caller's thread, the main
// thread or a device thread alike.

// Hits on the nodes' own boxes, searched depth first; a node's combined box
// prunes its subtree unless it holds the origin.
std::vector<BoxHit> RaycastNodeBoxes(const NodeList& nodes, const Ray& ray, uint32_t filter);
std::vector<BoxHit> RaycastSceneGraphBoxes(SceneGraph& graph, const Ray& ray, uint32_t filter);
// The room graph's box hits and the gizmo graph's, merged.
std::vector<BoxHit> RaycastSceneBoxes(Scene& scene, const Ray& ray, uint32_t filter);
std::vector<BoxHit> RaycastSceneBoxes(Scene& scene, int x, int y, Camera& camera, uint32_t filter);

// The node's triangles; each mesh entry's world box prunes its triangles.
// RaycastMeshNode's hits appended to hits, unsorted, for a node the caller
// found passing the filter (its enabled state included); nothing for null.
void AppendMeshNodeHits(const std::shared_ptr<MeshNode>& node, const Ray& ray, bool acceptBackFaces,
                        std::vector<RaycastHit>& hits);
std::vector<RaycastHit> RaycastMeshNode(const std::weak_ptr<MeshNode>& node, const Ray& ray, uint32_t filter,
                                        bool acceptBackFaces);
// Each node's sorted hits, concatenated in list order (not sorted again).
std::vector<RaycastHit> RaycastMeshNodes(const std::vector<std::weak_ptr<MeshNode>>& nodes, const Ray& ray,
                                         uint32_t filter, bool acceptBackFaces);
// The box stage over the nodes, then the triangles of each mesh node whose box
// was hit (once per node).
std::vector<RaycastHit> RaycastSceneGraph(const NodeList& nodes, const Ray& ray, uint32_t filter,
                                          bool acceptBackFaces);
std::vector<RaycastHit> RaycastSceneGraph(SceneGraph& graph, const Ray& ray, uint32_t filter, bool acceptBackFaces);
// The room graph, then the gizmo graph, merged.
std::vector<RaycastHit> RaycastScene(Scene& scene, const Ray& ray, uint32_t filter, bool acceptBackFaces);
// What the viewport asks for a mouse position: RaycastScene along the ray
// through pixel (x, y) of camera. The first hit is the nearest.
std::vector<RaycastHit> RaycastScreenPoint(Scene& scene, int x, int y, Camera& camera, uint32_t filter,
                                           bool acceptBackFaces);

}  // namespace qv
