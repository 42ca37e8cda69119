// Plane finding over the observed-geometry cache: the block features merged
// across blocks into whole planes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <dorvalegeometry/plane/coplanarfeature.h>

namespace qv {

class GeometryCacheBlock;
class Scene;

// Whether a running plane-finding pass should give up: a load is running or
// a scene clear is pending. Any thread.
bool IsPlaneFindingInterrupted(Scene* scene);

// The features of blocks merged into one list of the caller's own copies
// (the blocks' features are never changed): each block feature is offered to
// the working features in order and the first that merges it takes it,
// else a copy is appended; then the working features are merged with one
// another. With finalize, every feature's boundaries are finalised and its
// outer and inner planes (gravity aligned) computed, so the result can be
// read at once. The thread yields after each feature. Empty when stop
// returned true at one of the checks (between features): the pass was
// abandoned.
//
// With accept, only the block features it returns true for are offered (a
// planes query keeps those inside its box).
//
// Any thread; blocks are read through their published lists. This is the
// planes queries' and the coplanar renderer's common pass: a planes query
// passes the blocks in its box.
using BlockFeatureFilter = std::function<bool(const GeometryCacheBlock& block, const CoPlanarFeature& feature)>;
std::optional<std::vector<CoPlanarFeaturePtr>> FindCoPlanarFeatures(
    const std::vector<std::weak_ptr<GeometryCacheBlock>>& blocks, bool finalize,
    const std::function<bool()>& stop = {}, const BlockFeatureFilter& accept = {});

}  // namespace qv
