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

}  // namespace qv
