// CacheRaycastView: an immutable, ray-ready copy of the observed-geometry
// cache's faces in world space, with one triangle hierarchy over the faces of
// every block.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <glm/vec3.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/core/aabb.h>

namespace qv {

class GeometryCacheBlock;
class SceneGraph;
class TriangleBvh;

// Built from blocks as RaycastCacheBlocks reads them: each record's faces
// placed by its source node's world transform at the build (records whose
// node or entry died are skipped, disabled blocks too). A face recorded in
// several blocks is stored once, with the list of blocks that hold it, so a
// ray tests it once and reports it for each of them, as RaycastCacheBlocks
// does. Cast gives the same hits as RaycastCacheBlocks over the same blocks
// while nothing has changed since the build (IsCurrent: the process-wide
// GeometryEpoch and the change counts of the graphs of the records' nodes):
// the same triangle test on the same corners.
//
// Threads: built on any thread; once built it never changes, so any number
// of threads cast through one view without a lock. It holds blocks, nodes and
// mesh entries only weakly.
class CacheRaycastView {
public:
    // epoch: GeometryEpoch::Current() read before the blocks were.
    static std::shared_ptr<const CacheRaycastView> Build(
        const std::vector<std::shared_ptr<GeometryCacheBlock>>& blocks, uint64_t epoch);

    // The hits nearest first, each naming its block.
    std::vector<RaycastHit> Cast(const Ray& ray, bool acceptBackFaces) const;
    // The first hit of Cast alone (among hits at one distance, the one of
    // the face stored first, naming the first block that holds it); false
    // when Cast gives none. What a caller that wants only the nearest face
    // uses: no list is made.
    bool CastNearest(const Ray& ray, bool acceptBackFaces, RaycastHit& nearest) const;

    // Whether nothing the view was built from has changed since. Lock-free.
    bool IsCurrent() const;
    uint64_t GetEpoch() const { return m_epoch; }
    // Distinct faces held.
    size_t GetTriangleCount() const { return m_triangles.size(); }
    size_t GetBlockCount() const { return m_blocks.size(); }

private:
    // The candidate faces of ray (in stored order when sorted), in the
    // calling thread's scratch list.
    const std::vector<uint32_t>& Candidates(const Ray& ray, bool sorted) const;
    // The triangle test of face k, and the entry-box test the cache raycasts
    // make first; distance -1 when either misses.
    RaycastHit TestFace(uint32_t k, const Ray& ray, const glm::vec3& inverse, bool acceptBackFaces) const;

    // One (source node, mesh entry) pair as the build found it.
    struct Pair {
        AABB worldBox;         // the entry's box placed by the node's world transform
        bool hasPositions = false;
    };
    struct Triangle {
        uint32_t pair = 0;
        uint32_t firstOwner = 0;  // into m_owners
        uint32_t ownerCount = 0;
    };

    uint64_t m_epoch = 0;
    // The change counters of the graphs of the records' nodes (without the
    // graphs: the scene owns them), with their counts taken before the nodes'
    // transforms were read.
    std::vector<std::pair<std::shared_ptr<const std::atomic<uint64_t>>, uint64_t>> m_graphs;
    std::vector<glm::vec3> m_corners;  // three per triangle, world space
    std::vector<Triangle> m_triangles;
    std::vector<uint32_t> m_owners;    // indices into m_blocks
    std::vector<std::weak_ptr<GeometryCacheBlock>> m_blocks;
    std::vector<Pair> m_pairs;
    std::shared_ptr<const TriangleBvh> m_bvh;
};

}  // namespace qv
