// Raycasts over the observed-geometry cache's blocks, hits sorted nearest
// first.
#pragma once

#include <memory>
#include <vector>

#include <dorvalegeometry/raycast.h>

namespace qv {

class GeometryCacheBlock;

// The faces a cache block holds, each record's faces placed by its source
// node's current world transform (records whose node or entry died are
// skipped); hits name the block, never a node. Nothing for an expired or
// disabled block. The block's record list and face sets are immutable
// snapshots, so this runs on any thread while capture goes on.
std::vector<RaycastHit> RaycastCacheBlock(const std::weak_ptr<GeometryCacheBlock>& block, const Ray& ray,
                                          bool acceptBackFaces);
// Every block's hits, merged and sorted nearest first. The same node and
// entry recorded in many blocks is placed and box-tested once per call, and
// its whole-entry triangles tested once; each block still reports its hits.
std::vector<RaycastHit> RaycastCacheBlocks(const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks,
                                           const Ray& ray, bool acceptBackFaces);

}  // namespace qv
