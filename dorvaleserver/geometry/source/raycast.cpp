// Picking and raycasts: ray tests and the raycasts over nodes and meshes.
#include <dorvalegeometry/raycast.h>
#include <dorvalegeometry/entryraycast.h>
#include <dorvalegeometry/sceneboxhierarchy.h>
#include <dorvalegeometry/trianglebvh.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <utility>

#include <glm/common.hpp>
#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>
#include <glm/vec4.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/nodetype.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>

namespace qv {

namespace {

// The triangle test treats the ray as the segment to origin + kSegmentLength
// x direction, without testing the far end: hits beyond it still count.
constexpr float kSegmentLength = 100000.0f;
// Where a ray starting inside a node's own box reports that box.
constexpr float kInsideHitDistance = 0.0000001f;
// Below this |dot(normal, direction)| a ray counts as parallel to a plane.
constexpr float kParallelDot = 0.0001f;
// Entries with fewer triangles are tested one by one: for them the hierarchy
// saves less than it costs to reach.
constexpr size_t kHierarchyMinTriangles = 64;
// The hierarchy is walked with the ray in model space and grows its boxes by
// this fraction of the size of the coordinates involved, in model space and
// in world space (where the triangle test runs: far from the world origin
// its rounding can move a small mesh's corners by much of a triangle), far
// above the rounding of either, so that no triangle the test would hit is
// left out.
constexpr float kHierarchyTolerance = 1e-4f;

// IntersectRayTriangle's test: on a hit, its point, normal and distance (the
// distance may still be 0); nothing written on a miss. Inline, so that the
// loops over triangles build no record per miss.
inline bool MeetRayTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                            bool acceptBackFaces, glm::vec3& point, glm::vec3& normal, float& distance) {
    const glm::vec3 ab = b - a;
    const glm::vec3 ac = c - a;
    const glm::vec3 n = glm::cross(ab, ac);
    const glm::vec3 qp = -kSegmentLength * ray.direction;
    float d = glm::dot(qp, n);
    // d = 0: parallel to the plane, or no area. d < 0: the back face.
    if (d == 0.0f || (d < 0.0f && !acceptBackFaces)) {
        return false;
    }
    const glm::vec3 ap = ray.origin - a;
    float t = glm::dot(ap, n);
    const glm::vec3 e = glm::cross(qp, ap);
    float v = glm::dot(ac, e);
    float w = -glm::dot(ab, e);
    // A back face is the front face with every inequality reversed.
    if (d < 0.0f) {
        d = -d;
        t = -t;
        v = -v;
        w = -w;
    }
    if (t < 0.0f || v < 0.0f || v > d || w < 0.0f || v + w > d) {
        return false;
    }
    v /= d;
    w /= d;
    const float u = 1.0f - v - w;
    point = u * a + v * b + w * c;
    distance = glm::length(point - ray.origin);
    normal = glm::normalize(n);
    return true;
}

template <typename Hit>
void SortByHitOrder(std::vector<Hit>& hits) {
    for (Hit& hit : hits) {
        hit.nodeGone = hit.node.expired();
    }
    std::sort(hits.begin(), hits.end(), [](const Hit& left, const Hit& right) {
        if (left.nodeGone != right.nodeGone) {
            return left.nodeGone;
        }
        return left.distance < right.distance;
    });
}

void NodeBoxes(const NodeList& nodes, const Ray& ray, const glm::vec3& inverse, uint32_t filter,
               std::vector<BoxHit>& hits) {
    for (const std::weak_ptr<NodeBase>& weak : nodes) {
        std::shared_ptr<NodeBase> node = weak.lock();
        if (!node) {
            continue;
        }
        const AABB combined = node->GetAABB();
        if (!AABBContainsPoint(combined, ray.origin) &&
            (!PassesRaycastFilter(*node, filter) || !RayMeetsAABB(combined, ray, inverse))) {
            continue;
        }
        NodeListPtr children = node->GetChildren();
        if (children && !children->empty()) {
            std::vector<BoxHit> below;
            NodeBoxes(*children, ray, inverse, filter, below);
            SortByHitOrder(below);
            hits.insert(hits.end(), below.begin(), below.end());
        }
        const AABB own = node->GetLocalAABB();
        if (AABBContainsPoint(own, ray.origin)) {
            hits.push_back(BoxHit{node, ray.origin + kInsideHitDistance * ray.direction, kInsideHitDistance});
        }
        BoxHit exit = IntersectRayAABB(own, ray, inverse);
        if (exit.distance > 0.0f) {
            exit.node = node;
            hits.push_back(exit);
        }
    }
}

float MaxAbs(const glm::vec3& v) {
    return std::max(std::fabs(v.x), std::max(std::fabs(v.y), std::fabs(v.z)));
}

// Tests triangle k of indices, corners given by corner(index), and records a
// hit marked by tag. A triangle naming a position past vertexCount is skipped.
template <typename Corner, typename Tag>
void TestTriangle(size_t k, const std::vector<uint32_t>& indices, size_t vertexCount, const Corner& corner,
                  const Ray& ray, bool acceptBackFaces, const Tag& tag, std::vector<RaycastHit>& hits) {
    const uint32_t i0 = indices[3 * k];
    const uint32_t i1 = indices[3 * k + 1];
    const uint32_t i2 = indices[3 * k + 2];
    if (i0 >= vertexCount || i1 >= vertexCount || i2 >= vertexCount) {
        return;
    }
    glm::vec3 point;
    glm::vec3 normal;
    float distance = 0.0f;
    if (MeetRayTriangle(ray, corner(i0), corner(i1), corner(i2), acceptBackFaces, point, normal, distance) &&
        distance > 0.0f) {
        RaycastHit& hit = hits.emplace_back();
        hit.point = point;
        hit.normal = normal;
        hit.distance = distance;
        tag(hit);
    }
}

// Hits of every triangle of one entry, its positions transformed to world
// space first (once per vertex).
template <typename Tag>
void EntryTriangles(const MeshEntry& entry, const glm::mat4& world, const Ray& ray, bool acceptBackFaces,
                    const Tag& tag, std::vector<glm::vec3>& scratch, std::vector<RaycastHit>& hits) {
    const std::vector<glm::vec3>& source = entry.GetPositions();
    scratch.resize(source.size());
    for (size_t i = 0; i < source.size(); ++i) {
        scratch[i] = TransformPoint(world, source[i]);
    }
    const std::vector<uint32_t>& indices = entry.GetIndices();
    const size_t count = indices.size() / 3;  // a trailing partial triangle is ignored
    auto corner = [&](uint32_t i) -> const glm::vec3& { return scratch[i]; };
    for (size_t k = 0; k < count; ++k) {
        TestTriangle(k, indices, scratch.size(), corner, ray, acceptBackFaces, tag, hits);
    }
}

// The ray carried into a node's model space, for the entries' hierarchies.
// A transform without a usable inverse (a zero scale) is not usable: every
// entry then takes the triangle-by-triangle test.
struct ModelRay {
    glm::vec3 origin{0.0f};
    glm::vec3 direction{0.0f};
    // How much a world-space length can grow on the way to model space (the
    // largest absolute row sum of the inverse's linear part).
    float toModelGain = 0.0f;
    bool usable = false;

    ModelRay(const glm::mat4& world, const Ray& ray) : ModelRay(ray, glm::inverse(world)) {}

    // toModel: the inverse of the node's world transform.
    ModelRay(const Ray& ray, const glm::mat4& toModel) {
        origin = TransformPoint(toModel, ray.origin);
        direction = glm::mat3(toModel) * ray.direction;
        auto finite = [](const glm::vec3& v) {
            return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
        };
        usable = finite(origin) && finite(direction) && direction != glm::vec3(0.0f);
        for (int row = 0; row < 3; ++row) {
            toModelGain = std::max(toModelGain, std::fabs(toModel[0][row]) + std::fabs(toModel[1][row]) +
                                                    std::fabs(toModel[2][row]));
        }
    }
};

// The same hits in the same order, testing only the triangles whose boxes the
// ray meets in the entry's hierarchy: the candidates are tested in triangle
// order with the same world-space corners (TransformPoint of the same
// positions), so each test, and the list, is what EntryTriangles gives.
// worldTolerance: the world-space rounding allowance, in model units.
template <typename Tag>
void EntryTrianglesThroughHierarchy(MeshEntry& entry, const glm::mat4& world, const Ray& ray,
                                    const ModelRay& modelRay, float worldTolerance, bool acceptBackFaces,
                                    const Tag& tag, std::vector<uint32_t>& candidates, std::vector<RaycastHit>& hits) {
    const std::shared_ptr<const TriangleBvh> bvh = entry.GetOrBuildTriangleBvh(
        [](const MeshEntry& built) { return TriangleBvh::Build(built.GetPositions(), built.GetIndices()); });
    const float size = std::max(bvh->GetMaxAbsCoordinate(), MaxAbs(modelRay.origin));
    candidates.clear();
    bvh->CollectCandidates(modelRay.origin, modelRay.direction, kHierarchyTolerance * size + worldTolerance,
                           candidates);
    std::sort(candidates.begin(), candidates.end());
    const std::vector<glm::vec3>& source = entry.GetPositions();
    auto corner = [&](uint32_t i) { return TransformPoint(world, source[i]); };
    for (uint32_t k : candidates) {
        TestTriangle(k, entry.GetIndices(), source.size(), corner, ray, acceptBackFaces, tag, hits);
    }
}

// The hits of one entry, through its hierarchy when that is safe and worth
// it, else triangle by triangle.
// Whether WholeEntryHits walks the entry's hierarchy (given a usable model
// ray) rather than testing every triangle.
bool UsesHierarchy(const MeshEntry& entry) { return entry.GetIndices().size() / 3 >= kHierarchyMinTriangles; }

// modelRay: the ray in the entry's model space; may be null when the entry
// does not use its hierarchy (UsesHierarchy).
template <typename Tag>
void WholeEntryHits(MeshEntry& entry, const glm::mat4& world, const Ray& ray, const ModelRay* modelRay,
                    const AABB& worldBox, bool acceptBackFaces, const Tag& tag, std::vector<glm::vec3>& scratch,
                    std::vector<uint32_t>& candidates, std::vector<RaycastHit>& hits) {
    if (modelRay != nullptr && modelRay->usable && UsesHierarchy(entry)) {
        const float worldSize = std::max(MaxAbs(ray.origin), std::max(MaxAbs(worldBox.min), MaxAbs(worldBox.max)));
        const float worldTolerance = kHierarchyTolerance * worldSize * modelRay->toModelGain;
        if (std::isfinite(worldTolerance)) {
            EntryTrianglesThroughHierarchy(entry, world, ray, *modelRay, worldTolerance, acceptBackFaces, tag,
                                           candidates, hits);
            return;
        }
    }
    EntryTriangles(entry, world, ray, acceptBackFaces, tag, scratch, hits);
}

void AppendSceneGraph(const std::shared_ptr<SceneGraph>& graph, const Ray& ray, uint32_t filter,
                      bool acceptBackFaces, std::vector<RaycastHit>& hits) {
    // A graph without roots (the gizmos', most of the time) has nothing to
    // hit: no walk, no lists.
    if (!graph || graph->IsEmpty()) {
        return;
    }
    std::vector<RaycastHit> found = RaycastSceneGraph(*graph, ray, filter, acceptBackFaces);
    hits.insert(hits.end(), found.begin(), found.end());
}

}  // namespace

glm::vec3 InverseDirection(const Ray& ray) {
    return glm::vec3(1.0f / ray.direction.x, 1.0f / ray.direction.y, 1.0f / ray.direction.z);
}

bool RayMayMeetEntry(const MeshEntry& entry, const glm::mat4& world, const Ray& ray, const glm::vec3& inverse,
                     AABB& worldBox) {
    const AABB& local = entry.GetAABB();
    if (!(local.min.x <= local.max.x)) {
        return false;  // no positions
    }
    worldBox = TransformAABB(local, world);
    return RayEntersAABB(worldBox, ray, inverse);
}

void AppendEntryHits(MeshEntry& entry, const glm::mat4& world, const Ray& ray, const AABB& worldBox,
                     bool acceptBackFaces, EntryRayScratch& scratch, std::vector<RaycastHit>& hits) {
    const ModelRay modelRay(world, ray);
    WholeEntryHits(entry, world, ray, &modelRay, worldBox, acceptBackFaces, [](RaycastHit&) {}, scratch.positions,
                   scratch.candidates, hits);
}

void AppendEntryFaceHits(const MeshEntry& entry, const glm::mat4& world, const std::unordered_set<uint32_t>& faces,
                         const Ray& ray, bool acceptBackFaces, std::vector<RaycastHit>& hits) {
    const std::vector<uint32_t>& indices = entry.GetIndices();
    const size_t faceCount = indices.size() / 3;
    const std::vector<glm::vec3>& positions = entry.GetPositions();
    auto corner = [&](uint32_t i) { return TransformPoint(world, positions[i]); };
    auto untagged = [](RaycastHit&) {};
    for (uint32_t face : faces) {
        if (face < faceCount) {
            TestTriangle(face, indices, positions.size(), corner, ray, acceptBackFaces, untagged, hits);
        }
    }
}

void SortHits(std::vector<BoxHit>& hits) {
    SortByHitOrder(hits);
}

void SortHits(std::vector<RaycastHit>& hits) {
    SortByHitOrder(hits);
}

Ray ScreenPointToRay(int x, int y, Camera& camera) {
    const float width = static_cast<float>(camera.GetWidth());
    const float height = static_cast<float>(camera.GetHeight());
    const float nx = static_cast<float>(x) / (width * 0.5f) - 1.0f;
    const float ny = -(static_cast<float>(y) / (height * 0.5f) - 1.0f);
    const glm::vec4 eye = glm::inverse(camera.GetProjectionMatrix()) * glm::vec4(nx, ny, 1.0f, 1.0f);
    const glm::vec4 world = glm::inverse(camera.GetViewMatrix()) * glm::vec4(eye.x, eye.y, -1.0f, 0.0f);
    return Ray{camera.GetWorldPosition(), glm::normalize(glm::vec3(world))};
}

BoxHit IntersectRayAABB(const AABB& box, const Ray& ray, const glm::vec3& inverseDirection) {
    float t = 0.0f;
    if (!SlabParameter(box, ray, inverseDirection, t)) {
        return BoxHit{};
    }
    BoxHit hit;
    hit.point = ray.origin + t * ray.direction;
    hit.distance = glm::length(hit.point - ray.origin);
    return hit;
}

RaycastHit IntersectRayTriangle(const Ray& ray, const glm::vec3& a, const glm::vec3& b, const glm::vec3& c,
                                bool acceptBackFaces) {
    RaycastHit hit;
    if (!MeetRayTriangle(ray, a, b, c, acceptBackFaces, hit.point, hit.normal, hit.distance)) {
        return RaycastHit{};
    }
    return hit;
}

PlaneHit IntersectRayPlane(const Plane& plane, const Ray& ray) {
    const float denominator = glm::dot(plane.normal, ray.direction);
    if (std::fabs(denominator) <= kParallelDot) {
        return PlaneHit{};
    }
    const float t = glm::dot(plane.normal, plane.normal * plane.distance - ray.origin) / denominator;
    if (t < 0.0f) {
        return PlaneHit{};
    }
    return PlaneHit{true, ray.origin + t * ray.direction};
}

void IntersectScreenPointWithPlane(PlaneHit& hit, const Plane& plane, int x, int y, Camera& camera) {
    hit = IntersectRayPlane(plane, ScreenPointToRay(x, y, camera));
}

bool PassesRaycastFilter(NodeBase& node, uint32_t filter) {
    if (!node.IsEnabled()) {
        return false;
    }
    if (filter == 0) {
        return true;
    }
    return ((filter & kRaycastFilterSelectable) != 0 && node.IsSelectable()) || (filter & kRaycastFilterAll) != 0 ||
           ((filter & kRaycastFilterManipulators) != 0 && node.GetNodeType() == NodeType::ManipulationGizmo);
}

std::vector<BoxHit> RaycastNodeBoxes(const NodeList& nodes, const Ray& ray, uint32_t filter) {
    std::vector<BoxHit> hits;
    NodeBoxes(nodes, ray, InverseDirection(ray), filter, hits);
    SortByHitOrder(hits);
    return hits;
}

std::vector<BoxHit> RaycastSceneGraphBoxes(SceneGraph& graph, const Ray& ray, uint32_t filter) {
    NodeListPtr nodes = graph.GetTopLevelNodes();
    return nodes ? RaycastNodeBoxes(*nodes, ray, filter) : std::vector<BoxHit>{};
}

std::vector<BoxHit> RaycastSceneBoxes(Scene& scene, const Ray& ray, uint32_t filter) {
    std::vector<BoxHit> hits;
    for (const std::shared_ptr<SceneGraph>& graph : {scene.GetRoomSceneGraph(), scene.GetGizmoSceneGraph()}) {
        if (graph) {
            std::vector<BoxHit> found = RaycastSceneGraphBoxes(*graph, ray, filter);
            hits.insert(hits.end(), found.begin(), found.end());
        }
    }
    SortByHitOrder(hits);
    return hits;
}

std::vector<BoxHit> RaycastSceneBoxes(Scene& scene, int x, int y, Camera& camera, uint32_t filter) {
    return RaycastSceneBoxes(scene, ScreenPointToRay(x, y, camera), filter);
}

void AppendMeshNodeHits(const std::shared_ptr<MeshNode>& node, const Ray& ray, bool acceptBackFaces,
                        std::vector<RaycastHit>& hits) {
    if (!node) {
        return;
    }
    std::shared_ptr<Mesh> mesh = node->GetMesh();
    if (!mesh) {
        return;
    }
    const glm::mat4 world = node->GetWorldTransform();
    const glm::vec3 inverse = InverseDirection(ray);
    // Made for the first entry that walks its hierarchy: small entries (a
    // cube's) test their triangles without it.
    std::optional<ModelRay> modelRay;
    auto tag = [&node](RaycastHit& hit) { hit.node = node; };
    // World positions and triangle numbers, reused by the entries and by
    // the calls of one thread.
    thread_local std::vector<glm::vec3> scratch;
    thread_local std::vector<uint32_t> candidates;
    for (const std::shared_ptr<MeshEntry>& entry : mesh->GetMeshEntries()) {
        AABB worldBox;
        if (!RayMayMeetEntry(*entry, world, ray, inverse, worldBox)) {
            continue;
        }
        if (!modelRay && UsesHierarchy(*entry)) {
            modelRay.emplace(world, ray);
        }
        WholeEntryHits(*entry, world, ray, modelRay ? &*modelRay : nullptr, worldBox, acceptBackFaces, tag, scratch,
                       candidates, hits);
    }
}

MeshNodeWorld MakeMeshNodeWorld(MeshNode& node) {
    MeshNodeWorld made;
    made.world = node.GetWorldTransform();
    std::shared_ptr<Mesh> mesh = node.GetMesh();
    if (!mesh) {
        return made;
    }
    const std::shared_ptr<const Mesh::EntryList> list = mesh->GetMeshEntryList();
    made.entries.reserve(list->size());
    for (const std::shared_ptr<MeshEntry>& entry : *list) {
        MeshNodeWorld::Entry& placed = made.entries.emplace_back();
        placed.id = entry->GetID();
        placed.generation = entry->GetGeometryGeneration();
        const AABB& local = entry->GetAABB();
        placed.hasPositions = local.min.x <= local.max.x;
        if (!placed.hasPositions) {
            continue;
        }
        placed.box = TransformAABB(local, made.world);
        if (UsesHierarchy(*entry)) {
            if (!made.hasToModel) {
                made.toModel = glm::inverse(made.world);
                made.hasToModel = true;
            }
        } else {
            const std::vector<glm::vec3>& source = entry->GetPositions();
            placed.positions.resize(source.size());
            for (size_t i = 0; i < source.size(); ++i) {
                placed.positions[i] = TransformPoint(made.world, source[i]);
            }
        }
    }
    return made;
}

void AppendMeshNodeHitsPlaced(const std::shared_ptr<MeshNode>& node, const MeshNodeWorld& placed, const Ray& ray,
                              bool acceptBackFaces, std::vector<RaycastHit>& hits, const AABB* entered) {
    if (!node) {
        return;
    }
    std::shared_ptr<Mesh> mesh = node->GetMesh();
    if (!mesh) {
        return;
    }
    // The snapshot keeps the entries alive while their triangles are read.
    const std::shared_ptr<const Mesh::EntryList> list = mesh->GetMeshEntryList();
    bool same = list->size() == placed.entries.size();
    for (size_t i = 0; same && i < list->size(); ++i) {
        same = (*list)[i]->GetID() == placed.entries[i].id &&
               (*list)[i]->GetGeometryGeneration() == placed.entries[i].generation;
    }
    if (!same) {
        AppendMeshNodeHits(node, ray, acceptBackFaces, hits);
        return;
    }
    const glm::vec3 inverse = InverseDirection(ray);
    std::optional<ModelRay> modelRay;
    auto tag = [&node](RaycastHit& hit) { hit.node = node; };
    // As AppendMeshNodeHits keeps them.
    thread_local std::vector<glm::vec3> scratch;
    thread_local std::vector<uint32_t> candidates;
    for (size_t i = 0; i < list->size(); ++i) {
        MeshEntry& entry = *(*list)[i];
        const MeshNodeWorld::Entry& at = placed.entries[i];
        if (!at.hasPositions ||
            !((entered != nullptr && SameBoxBits(at.box, *entered)) || RayEntersAABB(at.box, ray, inverse))) {
            continue;
        }
        if (UsesHierarchy(entry)) {
            if (!modelRay) {
                // Made with the entries, unless a mesh of small entries only.
                if (placed.hasToModel) {
                    modelRay.emplace(ray, placed.toModel);
                } else {
                    modelRay.emplace(placed.world, ray);
                }
            }
            WholeEntryHits(entry, placed.world, ray, &*modelRay, at.box, acceptBackFaces, tag, scratch, candidates,
                           hits);
            continue;
        }
        const std::vector<uint32_t>& indices = entry.GetIndices();
        const size_t count = indices.size() / 3;  // a trailing partial triangle is ignored
        auto corner = [&at](uint32_t index) -> const glm::vec3& { return at.positions[index]; };
        for (size_t k = 0; k < count; ++k) {
            TestTriangle(k, indices, at.positions.size(), corner, ray, acceptBackFaces, tag, hits);
        }
    }
}

std::vector<RaycastHit> RaycastMeshNode(const std::weak_ptr<MeshNode>& weak, const Ray& ray, uint32_t filter,
                                        bool acceptBackFaces) {
    std::vector<RaycastHit> hits;
    std::shared_ptr<MeshNode> node = weak.lock();
    if (node && PassesRaycastFilter(*node, filter)) {  // the filter tests the enabled state
        AppendMeshNodeHits(node, ray, acceptBackFaces, hits);
        SortByHitOrder(hits);
    }
    return hits;
}

std::vector<RaycastHit> RaycastMeshNodes(const std::vector<std::weak_ptr<MeshNode>>& nodes, const Ray& ray,
                                         uint32_t filter, bool acceptBackFaces) {
    std::vector<RaycastHit> hits;
    for (const std::weak_ptr<MeshNode>& node : nodes) {
        std::vector<RaycastHit> found = RaycastMeshNode(node, ray, filter, acceptBackFaces);
        hits.insert(hits.end(), found.begin(), found.end());
    }
    return hits;
}

std::vector<RaycastHit> RaycastSceneGraph(const NodeList& nodes, const Ray& ray, uint32_t filter,
                                          bool acceptBackFaces) {
    const std::vector<BoxHit> boxHits = RaycastNodeBoxes(nodes, ray, filter);
    // A node whose own box holds the origin has two box hits; its triangles
    // are tested once.
    std::vector<std::weak_ptr<MeshNode>> meshNodes;
    std::unordered_set<const MeshNode*> seen;
    for (const BoxHit& boxHit : boxHits) {
        std::shared_ptr<MeshNode> mesh = std::dynamic_pointer_cast<MeshNode>(boxHit.node.lock());
        if (mesh && seen.insert(mesh.get()).second) {
            meshNodes.push_back(mesh);
        }
    }
    std::vector<RaycastHit> hits;
    if (!meshNodes.empty()) {
        hits = RaycastMeshNodes(meshNodes, ray, filter, acceptBackFaces);
    }
    SortByHitOrder(hits);
    return hits;
}

std::vector<RaycastHit> RaycastSceneGraph(SceneGraph& graph, const Ray& ray, uint32_t filter, bool acceptBackFaces) {
    NodeListPtr nodes = graph.GetTopLevelNodes();
    return nodes ? RaycastSceneGraph(*nodes, ray, filter, acceptBackFaces) : std::vector<RaycastHit>{};
}

std::vector<RaycastHit> RaycastScene(Scene& scene, const Ray& ray, uint32_t filter, bool acceptBackFaces) {
    std::vector<RaycastHit> hits;
    // The room's nodes through its box hierarchy; the gizmos, whose
    // transforms follow their trackers, by the walk.
    if (std::shared_ptr<SceneGraph> room = scene.GetRoomSceneGraph()) {
        hits = SceneBoxHierarchy::Of(*room)->Raycast(ray, filter, acceptBackFaces);
    }
    AppendSceneGraph(scene.GetGizmoSceneGraph(), ray, filter, acceptBackFaces, hits);
    SortByHitOrder(hits);
    return hits;
}

std::vector<RaycastHit> RaycastScreenPoint(Scene& scene, int x, int y, Camera& camera, uint32_t filter,
                                           bool acceptBackFaces) {
    return RaycastScene(scene, ScreenPointToRay(x, y, camera), filter, acceptBackFaces);
}

}  // namespace qv
