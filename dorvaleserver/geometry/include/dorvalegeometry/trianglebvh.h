// A bounding-volume hierarchy over the triangles of one mesh entry, in the
// entry's own (model) space, so it stays valid however the node moves.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

// Immutable once built: any number of threads may walk one at a time. The
// raycasts keep one per mesh entry (MeshEntry::GetOrBuildTriangleBvh) and use
// it only to choose which triangles to test; the tests themselves are the
// same as without it, so the hits are too.
class TriangleBvh {
public:
    // A mesh entry's triangles: a few per leaf, as testing them costs about
    // what testing a box does.
    static constexpr uint32_t kDefaultLeafTriangles = 4;

    // Over the triangles of indices (three per triangle, a trailing partial
    // one ignored); a triangle naming a position past positions is left out,
    // as the raycasts skip it. leafTriangles: the most triangles a leaf
    // holds (at least 1); fewer suit primitives that cost more to test than
    // a box of the tree.
    static std::shared_ptr<const TriangleBvh> Build(const std::vector<glm::vec3>& positions,
                                                    const std::vector<uint32_t>& indices,
                                                    uint32_t leafTriangles = kDefaultLeafTriangles);

    // The same tree over the same triangles after some of them moved: the
    // boxes of the triangles numbered in moved, and of the nodes above
    // them, made anew from positions (the indices built with, or the same
    // count of them; the other triangles' corners as built). Null when the
    // indices do not fit. The tree's shape stays, so its picks slow as the
    // triangles stray far from where they were built; they stay exact.
    std::shared_ptr<const TriangleBvh> Refit(const std::vector<glm::vec3>& positions,
                                             const std::vector<uint32_t>& indices,
                                             const std::vector<uint32_t>& moved) const;

    // Appends to triangles (unsorted) the number of every triangle whose box,
    // grown by tolerance on every side, the ray origin + s x direction meets
    // for some s >= 0. direction need not be unit length; a zero component
    // is handled. The caller picks tolerance to cover its rounding: a
    // triangle its own test would hit must not be left out.
    void CollectCandidates(const glm::vec3& origin, const glm::vec3& direction, float tolerance,
                           std::vector<uint32_t>& triangles) const;

    size_t GetTriangleCount() const { return m_triangles.size(); }
    // The largest |coordinate| of the box around every triangle; 0 when empty.
    float GetMaxAbsCoordinate() const { return m_maxAbsCoordinate; }

private:
    // Four children's boxes side by side, so that one pass of the slab test
    // takes all four. Nodes come in depth-first order: every child follows
    // its parent. Slot c is an inner child (count[c] 0, node first[c]), a
    // leaf (m_triangles[first[c], first[c] + count[c])) or unused
    // (kUnusedSlot); the used slots come first.
    static constexpr int kWidth = 4;
    static constexpr uint32_t kUnusedSlot = UINT32_MAX;
    struct alignas(16) Node {
        float minX[kWidth];
        float minY[kWidth];
        float minZ[kWidth];
        float maxX[kWidth];
        float maxY[kWidth];
        float maxZ[kWidth];
        uint32_t first[kWidth];
        uint32_t count[kWidth];
    };

    std::vector<Node> m_nodes;  // empty without triangles; else the root first
    std::vector<uint32_t> m_triangles;
    // For Refit, made by the first one and shared by the trees refitted
    // from it (the shape stays): each node's parent (none for the root) and
    // its slot there, and the node and slot holding each triangle number
    // (none for one left out).
    static constexpr uint32_t kNone = UINT32_MAX;
    struct Links {
        std::vector<uint32_t> parents;
        std::vector<uint8_t> parentSlots;
        std::vector<uint32_t> leafOf;
        std::vector<uint8_t> leafSlots;
    };
    std::shared_ptr<const Links> m_links;
    float m_maxAbsCoordinate = 0.0f;
};

}  // namespace qv
