// Frustum culling: plane-set tests and the node query.
#include <dorvalegeometry/frustumculling.h>

#include <glm/geometric.hpp>

#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/frustum.h>

namespace qv {

namespace {

// Tests points and boxes against a set of planes and collects the scene nodes whose boxes pass. A
// plane's inner side is where dot(normal, point) is at least distance, so a point on the plane
// counts as inside. The overloads that take a Frustum or a SceneGraph fetch its planes or
// top-level nodes and hand on to the plane-set versions. The node query walks the child lists
// recursively, testing the subtree's box before it descends and the node's own box afterwards.
inline bool Outside(const Plane& plane, const glm::vec3& point) {
    return plane.distance > glm::dot(plane.normal, point);
}

void QueryNodes(const NodeList& nodes, const FrustumPlanes& planes, std::vector<std::weak_ptr<NodeBase>>& results) {
    for (const std::weak_ptr<NodeBase>& weak : nodes) {
        std::shared_ptr<NodeBase> node = weak.lock();
        // A failed test drops the whole subtree, so GetAABB has to enclose the descendants as well
        // as the node itself.
        if (!node || !AABBIntersectsFrustum(node->GetAABB(), planes)) {
            continue;
        }
        NodeListPtr children = node->GetChildren();
        if (children && !children->empty()) {
            QueryNodes(*children, planes, results);
        }
        // Comes after the recursion, so descendants precede their ancestors in results. A node
        // whose own box is outside can still have contributed children.
        if (AABBIntersectsFrustum(node->GetLocalAABB(), planes)) {
            results.push_back(node);
        }
    }
}

}  // namespace

bool AABBInFrustum(const AABB& box, const FrustumPlanes& planes) {
    // From the (max, max, max) corner down to (min, min, min).
    const std::array<glm::vec3, 8> corners = AABBCorners(box);
    for (auto corner = corners.rbegin(); corner != corners.rend(); ++corner) {
        for (const Plane& plane : planes) {
            if (Outside(plane, *corner)) {
                return false;
            }
        }
    }
    return true;
}

bool AABBInFrustum(const AABB& box, Frustum& frustum) {
    return AABBInFrustum(box, frustum.GetPlanes());
}

// A conservative test: false proves the box lies wholly beyond one plane, but a box near a frustum
// corner can be outside and still pass when no single plane excludes it.
bool AABBIntersectsFrustum(const AABB& box, const FrustumPlanes& planes) {
    for (const Plane& plane : planes) {
        const glm::vec3& n = plane.normal;
        // The corner farthest along the normal: outside means all are.
        const glm::vec3 farthest(n.x > 0.0f ? box.max.x : box.min.x, n.y > 0.0f ? box.max.y : box.min.y,
                                 n.z > 0.0f ? box.max.z : box.min.z);
        if (Outside(plane, farthest)) {
            return false;
        }
    }
    return true;
}

bool PointInFrustum(const glm::vec3& point, const FrustumPlanes& planes) {
    for (const Plane& plane : planes) {
        if (Outside(plane, point)) {
            return false;
        }
    }
    return true;
}

std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(const NodeList& nodes, const FrustumPlanes& planes) {
    std::vector<std::weak_ptr<NodeBase>> results;
    QueryNodes(nodes, planes, results);
    return results;
}

std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(const NodeList& nodes, Frustum& frustum) {
    return QueryNodesInFrustum(nodes, frustum.GetPlanes());
}

std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(SceneGraph& graph, const FrustumPlanes& planes) {
    NodeListPtr nodes = graph.GetTopLevelNodes();
    return nodes ? QueryNodesInFrustum(*nodes, planes) : std::vector<std::weak_ptr<NodeBase>>{};
}

std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(SceneGraph& graph, Frustum& frustum) {
    return QueryNodesInFrustum(graph, frustum.GetPlanes());
}

}  // namespace qv
