// Raycast steps on one mesh entry placed in the world, for raycasts over
// collections of entries other than the scene's nodes.
#pragma once

#include <cstdint>
#include <unordered_set>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/core/aabb.h>

namespace qv {

class MeshEntry;
class MeshNode;

// Lists reused from one entry to the next within a raycast; the caller owns
// them, one per thread.
struct EntryRayScratch {
    std::vector<glm::vec3> positions;   // world positions of an entry
    std::vector<uint32_t> candidates;   // triangle numbers from its hierarchy
};

// 1 / ray.direction per component, as IntersectRayAABB takes it.
glm::vec3 InverseDirection(const Ray& ray);

// Whether the ray can meet anything of entry placed by world: false when the
// entry has no positions or the ray misses its world box from outside.
// Gives the world box.
bool RayMayMeetEntry(const MeshEntry& entry, const glm::mat4& world, const Ray& ray,
                     const glm::vec3& inverseDirection, AABB& worldBox);

// The hits below append to hits, unsorted, naming neither node nor block:
// the caller tags them. Each is the triangle test RaycastMeshNode makes on
// the same corners (TransformPoint of the entry's positions by world).

// Every triangle of entry, through the entry's triangle hierarchy when that
// is safe and worth it, else one by one. worldBox as RayMayMeetEntry gave it.
void AppendEntryHits(MeshEntry& entry, const glm::mat4& world, const Ray& ray, const AABB& worldBox,
                     bool acceptBackFaces, EntryRayScratch& scratch, std::vector<RaycastHit>& hits);
// The triangles of entry numbered in faces; numbers past its triangle count,
// and triangles naming a position it lacks, are skipped.
void AppendEntryFaceHits(const MeshEntry& entry, const glm::mat4& world, const std::unordered_set<uint32_t>& faces,
                         const Ray& ray, bool acceptBackFaces, std::vector<RaycastHit>& hits);

// What the triangle test of one mesh node takes from the node's placement,
// worked out once for many rays: its world transform and inverse, and per
// mesh entry the world box and, for an entry tested triangle by triangle,
// its positions in world space. Each value is the one AppendMeshNodeHits
// computes from the same transform, so the hits through it are the same.
// Immutable once made; holds no entry, only what names it.
struct MeshNodeWorld {
    struct Entry {
        uint64_t id = 0;          // MeshEntry::GetID
        uint64_t generation = 0;  // MeshEntry::GetGeometryGeneration when made
        bool hasPositions = false;
        AABB box;                          // world box; unset without positions
        std::vector<glm::vec3> positions;  // world positions; empty for an entry walked through its hierarchy
    };
    glm::mat4 world{1.0f};
    // glm::inverse(world), worked out when an entry is walked through its
    // hierarchy (which takes the ray to model space).
    glm::mat4 toModel{1.0f};
    bool hasToModel = false;
    std::vector<Entry> entries;
};

// The node's world data now (its world transform and mesh as the node gives
// them). Any thread; the entries must not be rebuilt meanwhile, as for any
// raycast.
MeshNodeWorld MakeMeshNodeWorld(MeshNode& node);

// AppendMeshNodeHits for a node whose world transform is world.world: the
// entries the node's mesh holds now are checked against world's (same
// entries by id, same generation); where they all match, the boxes and
// positions come from world, else the node is tested as AppendMeshNodeHits
// tests it. entered: null, or a box the caller found the ray enters
// (RayEntersAABB); an entry whose world box is that box bit for bit (a
// node's only entry most often) is not tested again.
void AppendMeshNodeHitsPlaced(const std::shared_ptr<MeshNode>& node, const MeshNodeWorld& world, const Ray& ray,
                              bool acceptBackFaces, std::vector<RaycastHit>& hits, const AABB* entered = nullptr);

}  // namespace qv
