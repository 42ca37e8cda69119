// CoPlanarFeature: boundary fragments, their loops and hulls, and the inner
// planes cut from the hulls.
#include <algorithm>
#include <cmath>

#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <logging/logger.h>

#include <dorvalegeometry/plane/coplanarsupport.h>

namespace qv {

// BoundaryData.

BoundaryEdgeSet BoundaryData::GetOuterLoop() const {
    // FinalizeBoundaries writes the loops and the hull under this same mutex, perhaps on another
    // thread, so the set is copied out while the lock is held and the caller gets a snapshot.
    std::lock_guard lock(m_mutex);
    return m_outerLoop;
}

std::vector<BoundaryEdgeSet> BoundaryData::GetHoles() const {
    std::lock_guard lock(m_mutex);
    return m_holes;
}

std::shared_ptr<const ConvexHull> BoundaryData::GetHull() const {
    // The pointer stays null until FinalizeBoundaries has built a hull. The caller shares
    // ownership, so a hull in use outlives the record it came from.
    std::lock_guard lock(m_mutex);
    return m_hull;
}

// Fragments.

BoundaryList CoPlanarFeature::GetBoundaries() const {
    // Fragments are rebuilt lazily here. The records returned may still lack loops and a hull,
    // because this path does not run FinalizeBoundaries.
    std::lock_guard lock(m_mutex);
    UpdateBoundariesLocked();
    return m_boundaries;
}

// Expects m_mutex to be held. Works per source node: records of live nodes in m_dirtySources are
// dropped and made again from m_faces, while those of unchanged nodes stay, together with the
// hulls already computed for them.
void CoPlanarFeature::UpdateBoundariesLocked() const {
    if (!m_boundariesDirty.load()) {
        return;
    }
    // The records of live sources whose faces changed are made again.
    std::erase_if(m_boundaries, [this](const std::shared_ptr<BoundaryData>& record) {
        // A record whose node has expired yields a null pointer here and is kept, since there is
        // no ID left to look up.
        std::shared_ptr<NodeBase> node = record->sourceNode.lock();
        return node && m_dirtySources.count(node->GetID()) != 0;
    });
    // The conjugate divided by the squared length is the true inverse even if the quaternion has
    // drifted from unit length.
    const glm::quat inverseFrame = glm::conjugate(m_frameRotation) / glm::dot(m_frameRotation, m_frameRotation);
    const float minSize = GetSettings().GetMinInnerPlaneSize();
    const float minArea = GetSettings().GetMinInnerPlaneArea();
    for (const auto& [nodeId, entries] : m_faces) {
        if (m_dirtySources.count(nodeId) == 0) {
            continue;
        }
        auto [node, mesh] = plane::FindMeshNode(m_scene, nodeId);
        // A node that is not found keeps its ID in m_dirtySources and is tried again on a later
        // rebuild; a found one is taken off the list before its faces are walked.
        if (!node) {
            continue;
        }
        m_dirtySources.erase(nodeId);
        for (const auto& [entryId, faces] : entries) {
            std::shared_ptr<MeshEntry> entry = mesh->GetMeshEntryByID(entryId);
            if (!entry) {
                continue;
            }
            const std::shared_ptr<const MeshAdjacency> adjacency = entry->GetAdjacency();
            FaceSet visited;
            // A face not yet visited seeds a new connected fragment. The walk marks what it
            // reaches in visited, so two separate patches of one mesh entry give two records and
            // no face lands in both.
            for (uint32_t face : faces) {
                if (!visited.insert(face).second) {
                    continue;
                }
                auto record = std::make_shared<BoundaryData>();
                record->sourceNode = node;
                record->meshEntry = entry;
                m_boundaries.push_back(record);
                if (!AddFaceToBoundary(face, faces, *adjacency, *record, visited)) {
                    continue;
                }
                // Measured in the feature's frame; a fragment without a rim
                // (a closed surface) measures nothing.
                float width = 0.0f;
                float height = 0.0f;
                if (record->bounds.max.x >= record->bounds.min.x) {
                    AABB turned;
                    // Turning the corners of a world-aligned box can overstate the fragment but
                    // not understate it. A 1 x 1 square lying at 45 degrees in the XY plane has a
                    // world box about 1.41 wide, which measures 2 x 2 once turned back.
                    for (const glm::vec3& corner : AABBCorners(record->bounds)) {
                        turned.AddPoint(inverseFrame * corner);
                    }
                    width = turned.max.x - turned.min.x;
                    height = turned.max.y - turned.min.y;
                }
                // Both sides and the area have to pass: with limits of 0.5 and 1.0, a 0.6 x 0.6
                // fragment passes on its sides but goes for its area of 0.36. pop_back removes the
                // right record because it was the last one pushed.
                if (width < minSize || height < minSize || width * height < minArea) {
                    m_boundaries.pop_back();
                }
            }
        }
    }
    m_boundariesDirty.store(false);
}

// Flood fill over the feature's faces joined to seed by shared edges, with an explicit stack so
// that large meshes need no deep recursion. The caller has already put seed in visited. Returns
// false if the source is gone or a face has no edges; the record then holds what was gathered so
// far.
bool CoPlanarFeature::AddFaceToBoundary(uint32_t seed, const FaceSet& featureFaces, const MeshAdjacency& adjacency,
                                        BoundaryData& record, FaceSet& visited) const {
    std::shared_ptr<NodeBase> node = record.sourceNode.lock();
    if (!node) {
        LOG_ERROR("Failed to add face to boundary, invalid source object");
        return false;
    }
    const glm::mat4 world = node->GetWorldTransform();
    std::shared_ptr<MeshEntry> entry = record.meshEntry.lock();
    if (!entry) {
        LOG_ERROR("Failed to add face to boundary, invalid mesh entry");
        return false;
    }
    const std::vector<glm::vec3>& positions = entry->GetPositions();
    auto addRimEdge = [&](const BoundaryEdge& edge) {
        // Mesh positions are local and go through the world matrix, which makes record.bounds a
        // world box of the rim vertices. An index outside the positions is left out of the box,
        // though its edge is still stored.
        if (record.edges.insert(edge).second) {
            for (uint32_t index : {edge.first, edge.second}) {
                if (index < positions.size()) {
                    record.bounds.AddPoint(TransformPoint(world, positions[index]));
                }
            }
        }
    };
    std::vector<uint32_t> stack{seed};
    while (!stack.empty()) {
        const uint32_t face = stack.back();
        stack.pop_back();
        record.faces.insert(face);
        const std::vector<MeshEdge>* edges = adjacency.EdgesOf(face);
        if (edges == nullptr || edges->empty()) {
            return false;
        }
        for (const BoundaryEdge& edge : *edges) {
            const std::vector<uint32_t>* users = adjacency.FacesOf(edge);
            if (users == nullptr || users->size() == 1) {
                LOG_TRACE("Edge [%d, %d] is a solo edge", edge.first, edge.second);
                addRimEdge(edge);
                continue;
            }
            // One other face of the feature on the edge is enough to make it interior. With
            // triangles (0,1,2) and (2,1,3) the edge between 1 and 2 is interior and the other
            // four form the rim; if the second triangle is not in featureFaces, edge 1-2 becomes
            // rim too.
            bool interior = false;
            for (uint32_t other : *users) {
                if (other == face || featureFaces.count(other) == 0) {
                    continue;
                }
                interior = true;
                // Faces are marked when pushed, not when popped, so a neighbour reached over two
                // edges goes on the stack once.
                if (visited.insert(other).second) {
                    stack.push_back(other);
                }
            }
            if (!interior) {
                LOG_TRACE("Edge [%d, %d] is a border edge", edge.first, edge.second);
                addRimEdge(edge);
            }
        }
    }
    return true;
}

// Loops and hulls.

void CoPlanarFeature::FinalizeBoundaries() const {
    // The lock order is the feature's mutex first, then a record's. The inner plane code keeps to
    // it as well when it calls GetHull with m_mutex held; the reverse order could deadlock.
    std::lock_guard lock(m_mutex);
    UpdateBoundariesLocked();
    bool hullAdded = false;
    for (const std::shared_ptr<BoundaryData>& record : m_boundaries) {
        // The record may be shared with copies on other threads: one of them
        // sorts and hulls it, the others find the hull there.
        std::lock_guard recordLock(record->m_mutex);
        // A hull marks the record as done. It does not go stale, because changed faces lead to a
        // new record and not to edits of this one. A record without a hull is tried again on the
        // next call.
        if (record->m_hull) {
            continue;
        }
        if (record->edges.size() < 3 && record->m_outerLoop.size() < 3) {
            LOG_ERROR("Failed to finalize boundary, invalid boundary length");
            continue;
        }
        if (!SortBoundaryEdgesLocked(*record)) {
            continue;
        }
        record->m_hull =
            ConvexHull::Create(*record, record->m_outerLoop, record->m_holes, m_frameRotation, m_plane, GetSettings());
        hullAdded = hullAdded || record->m_hull != nullptr;
    }
    // Inner planes made before the hulls existed would otherwise stay empty
    // until the faces change.
    if (hullAdded) {
        m_innerPlanesDirty.store(true);
    }
}

// Expects the record's mutex to be held. Chains the unordered rim edges into loops by matching end
// vertices, then stores the loop with the largest box as the outer one and the rest as holes. True
// means that the edges could be walked; the outer loop may still be empty.
bool CoPlanarFeature::SortBoundaryEdgesLocked(BoundaryData& record) const {
    if (record.edges.size() < 3) {
        LOG_WARNING("Failed to sort boundary edges, not enough edges");
        return false;
    }
    std::shared_ptr<NodeBase> node = record.sourceNode.lock();
    if (!node) {
        LOG_ERROR("Failed to sort boundary edges, invalid source object");
        return false;
    }
    const glm::mat4 world = node->GetWorldTransform();
    std::shared_ptr<MeshEntry> entry = record.meshEntry.lock();
    if (!entry) {
        LOG_ERROR("Failed to sort boundary edges, invalid mesh entry");
        return false;
    }
    using Loop = std::vector<BoundaryEdge>;
    const Loop order(record.edges.begin(), record.edges.end());
    BoundaryEdgeSet used;
    std::vector<Loop> loops;
    std::vector<Loop> splitOff;

    // The closed part of the walk since x becomes a loop of its own.
    auto split = [&](Loop& loop, std::vector<uint32_t>& vertices, uint32_t x) {
        // With edges 0-1, 1-2, 2-3, 3-1 and x = 1, the second edge touching 1 is at index 1. The
        // three edges from there on move to splitOff, and loop and vertices both shrink from 4
        // entries to 1.
        int seen = 0;
        for (size_t i = 0; i < loop.size(); ++i) {
            if (loop[i].first == x || loop[i].second == x) {
                if (++seen == 2) {
                    const size_t moved = loop.size() - i;
                    splitOff.emplace_back(loop.begin() + static_cast<std::ptrdiff_t>(i), loop.end());
                    loop.resize(i);
                    vertices.resize(vertices.size() >= moved ? vertices.size() - moved : 0);
                    return;
                }
            }
        }
    };

    for (size_t i = 0; i < order.size(); ++i) {
        const BoundaryEdge& s = order[i];
        if (!used.insert(s).second) {
            continue;
        }
        LOG_TRACE("New Edge List for [(%d), (%d)]", s.first, s.second);
        loops.push_back({s});
        Loop& loop = loops.back();
        // vertices[i] is the vertex at which the walk entered loop[i], so both lists have the same
        // length until the closing edge, and split has to shorten them by the same amount.
        std::vector<uint32_t> vertices{s.first};
        BoundaryEdge current = s;
        uint32_t open = s.second;
        bool walking = true;
        while (walking) {
            LOG_TRACE("Edge to Test [(%d), (%d)]", current.first, current.second);
            walking = false;
            // Edges before i are in used by now, so the search can start after i.
            for (size_t j = i + 1; j < order.size(); ++j) {
                const BoundaryEdge& t = order[j];
                if (t == current || used.count(t) != 0) {
                    continue;
                }
                uint32_t near = 0;
                uint32_t far = 0;
                // An edge may be stored in either direction, so both ends are compared with the
                // open vertex.
                if (t.first == open) {
                    near = t.first;
                    far = t.second;
                } else if (t.second == open) {
                    near = t.second;
                    far = t.first;
                } else {
                    continue;
                }
                used.insert(t);
                // Back at the first vertex, the loop is closed. walking is still false here, so
                // the break ends the walk as well.
                if (!vertices.empty() && far == vertices.front()) {
                    LOG_TRACE("Found end of the loop [(%d), (%d)]", t.first, t.second);
                    loop.push_back(t);
                    break;
                }
                // The walk is about to leave a vertex it has left before, as where two loops touch
                // in a point. After 0-1, 1-2, 2-3, 3-1 the next edge 1-4 comes here: 1-2-3 is
                // split off and the walk goes on as 0-1-4.
                if (std::find(vertices.begin(), vertices.end(), near) != vertices.end()) {
                    LOG_TRACE("Found visitedVertexList entry - inner loop");
                    split(loop, vertices, near);
                }
                LOG_TRACE("Found next step of the loop [(%d), (%d)]", t.first, t.second);
                vertices.push_back(near);
                loop.push_back(t);
                current = t;
                open = far;
                walking = true;
                break;
            }
        }
        // Loops that are too short are reported but stay in the list; the code below passes over
        // them by the same limit of three.
        if (loop.size() < 3) {
            LOG_ERROR("errors found in source object %s, mesh entry %d", node->GetID().ToString().c_str(),
                      static_cast<int>(entry->GetID()));
            LOG_ERROR("Sorted edge list has less than 3 edges. Sorted edge list %d size = %d, original edge set size = %d",
                      static_cast<int>(loops.size()), static_cast<int>(loop.size()),
                      static_cast<int>(record.edges.size()));
            for (size_t k = 0; k < order.size(); ++k) {
                LOG_ERROR("original edge %d - [%d, %d]", static_cast<int>(k), order[k].first, order[k].second);
            }
            for (size_t l = 0; l < loops.size(); ++l) {
                for (size_t k = 0; k < loops[l].size(); ++k) {
                    LOG_ERROR("sorted edge list %d edge %d - [%d, %d]", static_cast<int>(l), static_cast<int>(k),
                              loops[l][k].first, loops[l][k].second);
                }
            }
        }
    }
    // Added after the walks, because loop is a reference into loops and growing that vector during
    // a walk could invalidate it.
    loops.insert(loops.end(), splitOff.begin(), splitOff.end());

    record.m_outerLoop.clear();
    record.m_holes.clear();
    if (loops.size() == 1) {
        if (loops.front().size() >= 3) {
            record.m_outerLoop.insert(loops.front().begin(), loops.front().end());
        }
        return true;
    }
    const std::vector<glm::vec3>& positions = entry->GetPositions();
    int outer = -1;
    float bestScore = 0.0f;
    for (size_t l = 0; l < loops.size(); ++l) {
        if (loops[l].size() < 3) {
            LOG_ERROR("Invalid edge list, it only has %d edges", static_cast<int>(loops[l].size()));
            continue;
        }
        AABB box;
        for (const BoundaryEdge& edge : loops[l]) {
            for (uint32_t index : {edge.first, edge.second}) {
                if (index < positions.size()) {
                    box.AddPoint(TransformPoint(world, positions[index]));
                }
            }
        }
        const glm::vec3 size = box.max - box.min;
        // The loop may face in any direction, so the largest of the box's three side areas stands
        // for its size. A 4 x 3 wall outline with no depth scores 12, a 1 x 2 window in it scores
        // 2.
        const float score = std::max({size.y * size.z, size.z * size.x, size.y * size.x});
        // A loop without area cannot win against the starting score of 0. If none has area, outer
        // stays -1 and both results stay empty.
        if (score > bestScore) {
            bestScore = score;
            outer = static_cast<int>(l);
        }
    }
    if (outer < 0) {
        return true;
    }
    record.m_outerLoop.insert(loops[outer].begin(), loops[outer].end());
    for (size_t l = 0; l < loops.size(); ++l) {
        if (static_cast<int>(l) != outer && loops[l].size() >= 3) {
            record.m_holes.emplace_back(loops[l].begin(), loops[l].end());
        }
    }
    return true;
}

// Inner planes.

std::vector<CoPlanarFeature::PlanarData> CoPlanarFeature::GetInnerPlanes(bool gravityAligned) const {
    // Records without a hull contribute nothing, so FinalizeBoundaries has to run before planes
    // can be expected here.
    std::lock_guard lock(m_mutex);
    UpdateInnerPlanesLocked();
    return gravityAligned ? m_gravityInnerPlanes : m_innerPlanes;
}

void CoPlanarFeature::UpdateInnerPlanesLocked() const {
    if (!m_innerPlanesDirty.load()) {
        return;
    }
    m_innerPlanes.clear();
    m_gravityInnerPlanes.clear();
    UpdateBoundariesLocked();
    for (const std::shared_ptr<BoundaryData>& record : m_boundaries) {
        CreateInnerPlaneFromBoundary(record, m_innerPlanes);
        CreateGravityInnerPlaneFromBoundary(record, m_gravityInnerPlanes);
    }
    auto largerFirst = [](const PlanarData& a, const PlanarData& b) {
        // The comparison has to be strict: std::sort requires that two planes of equal area do not
        // order before each other.
        return a.width * a.height > b.width * b.height;
    };
    std::sort(m_innerPlanes.begin(), m_innerPlanes.end(), largerFirst);
    std::sort(m_gravityInnerPlanes.begin(), m_gravityInnerPlanes.end(), largerFirst);
    m_innerPlanesDirty.store(false);
}

namespace {

bool IsValidBox(const AABB& box) {
    return box.max.x >= box.min.x;
}

float RectArea(const AABB& box) {
    return (box.max.x - box.min.x) * (box.max.y - box.min.y);
}

}  // namespace

// Adds at most one plane per record, made from the larger of the hull's two rectangles. Both
// rectangles have to be valid, or nothing is added.
void CoPlanarFeature::CreateInnerPlaneFromBoundary(const std::shared_ptr<BoundaryData>& record,
                                                   std::vector<PlanarData>& list) const {
    std::shared_ptr<const ConvexHull> hull = record ? record->GetHull() : nullptr;
    if (!hull) {
        LOG_ERROR("Failed to generate inner plane from boundary, boundaries have not been finalized");
        return;
    }
    const AABB& best = hull->GetInnerRect();
    if (!IsValidBox(best)) {
        LOG_ERROR("Invalid inner rectangle bounding box for boundary");
        return;
    }
    const AABB& gravity = hull->GetGravityAlignedInnerRect();
    if (!IsValidBox(gravity)) {
        LOG_ERROR("Invalid gravity aligned inner rectangle bounding box for boundary");
        return;
    }
    // On equal areas the unrestricted rectangle is kept. The rotation has to come from the same
    // rectangle as the box, whose coordinates have no meaning in the other frame.
    const bool takeGravity = RectArea(gravity) > RectArea(best);
    PlanarData plane = takeGravity ? MakeInnerPlane(record, gravity, hull->GetGravityAlignedInnerRectRotation())
                                   : MakeInnerPlane(record, best, hull->GetInnerRectRotation());
    const float minSize = GetSettings().GetMinInnerPlaneSize();
    // valid covers the area alone, so the sides are tested here: a strip of 0.1 x 20 has an area
    // of 2 but fails a minimum side of 0.5.
    if (plane.valid && plane.width >= minSize && plane.height >= minSize) {
        list.push_back(std::move(plane));
    }
}

void CoPlanarFeature::CreateGravityInnerPlaneFromBoundary(const std::shared_ptr<BoundaryData>& record,
                                                          std::vector<PlanarData>& list) const {
    std::shared_ptr<const ConvexHull> hull = record ? record->GetHull() : nullptr;
    if (!hull) {
        LOG_ERROR("Failed to create gravity aligned inner plane, invalid boundary");
        return;
    }
    // Gravity runs along the normal of a horizontal plane and gives no upright direction within
    // it, so the unrestricted rectangle serves there.
    const bool horizontal = m_orientation == kPlaneHorizontal;
    const AABB& box = horizontal ? hull->GetInnerRect() : hull->GetGravityAlignedInnerRect();
    const glm::quat& rotation =
        horizontal ? hull->GetInnerRectRotation() : hull->GetGravityAlignedInnerRectRotation();
    if (!IsValidBox(box)) {
        LOG_ERROR("Failed to create gravity aligned inner plane, invalid bounding box");
        return;
    }
    PlanarData plane = MakeInnerPlane(record, box, rotation);
    const float minSize = GetSettings().GetMinInnerPlaneSize();
    if (plane.valid && plane.width >= minSize && plane.height >= minSize) {
        list.push_back(std::move(plane));
    }
}

// The record must not be null; both callers have already obtained a hull from it.
CoPlanarFeature::PlanarData CoPlanarFeature::MakeInnerPlane(const std::shared_ptr<BoundaryData>& record,
                                                            const AABB& box, const glm::quat& rectRotation) const {
    PlanarData plane;
    plane.id = m_id;
    plane.type = m_orientation;
    std::shared_ptr<MeshEntry> entry = record->meshEntry.lock();
    plane.flags = entry ? FilterSemanticFlags(m_orientation, static_cast<uint32_t>(entry->GetSemanticFlags())) : 0;
    plane.rotation = m_frameRotation * rectRotation;
    plane.width = box.max.x - box.min.x;
    plane.height = box.max.y - box.min.y;
    // The box is measured from the world origin along turned axes, so rotating its centre gives
    // the world position with no offset to add. A box from (1,2,3) to (3,6,3) has width 2, height
    // 4 and centre (2,4,3) before the rotation.
    plane.position = plane.rotation * ((box.min + box.max) * 0.5f);
    const glm::vec3 half = 0.5f * (plane.rotation * glm::vec3(plane.width, plane.height, box.max.z - box.min.z));
    plane.bounds.SetFromCorners(plane.position - half, plane.position + half);
    plane.valid = plane.width * plane.height >= GetSettings().GetMinInnerPlaneArea();
    plane.boundaries = {record};
    return plane;
}

}  // namespace qv
