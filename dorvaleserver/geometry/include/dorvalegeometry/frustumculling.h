// Frustum culling: boxes and points against the six planes of a view
// frustum, and the scene nodes inside one.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/plane.h>

namespace qv {

class Frustum;
class SceneGraph;

// Six planes whose normals point into the volume, as Frustum::GetPlanes
// returns them. A point p is inside a plane when dot(n, p) >= d.
using FrustumPlanes = std::array<Plane, 6>;

// No state: every function runs on the caller's thread. The overloads taking
// a Frustum update its planes first (Frustum::GetPlanes); callers on worker
// threads pass planes they copied instead.

// All eight corners inside every plane.
bool AABBInFrustum(const AABB& box, const FrustumPlanes& planes);
bool AABBInFrustum(const AABB& box, Frustum& frustum);
// False only when the box lies wholly outside one plane. Conservative: a box
// outside the volume near one of its edges or corners, but on the inner side
// of each plane taken alone, also counts as intersecting.
bool AABBIntersectsFrustum(const AABB& box, const FrustumPlanes& planes);
bool PointInFrustum(const glm::vec3& point, const FrustumPlanes& planes);

// The nodes whose own box intersects the volume, depth first, every node after
// its descendants, siblings in list order. A node's combined box prunes its
// subtree. Nodes are not filtered by enabled state or type.
std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(const NodeList& nodes, const FrustumPlanes& planes);
std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(const NodeList& nodes, Frustum& frustum);
std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(SceneGraph& graph, const FrustumPlanes& planes);
std::vector<std::weak_ptr<NodeBase>> QueryNodesInFrustum(SceneGraph& graph, Frustum& frustum);

}  // namespace qv
