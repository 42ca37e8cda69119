// The key of a (source node, mesh entry) pair of the observed-geometry cache's
// records, as the cache raycasts and their view tell pairs apart.
#pragma once

#include <memory>
#include <utility>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/resources/meshentry.h>

namespace qv {

// Records name their node and entry weakly: pairs are told apart by the
// identity of those references (their control blocks). Whoever keys a map by
// them holds the node and entry alive while the map lives, so an identity
// cannot be reused meanwhile.
using CachePairKey = std::pair<std::weak_ptr<NodeBase>, std::weak_ptr<MeshEntry>>;

struct CachePairLess {
    bool operator()(const CachePairKey& a, const CachePairKey& b) const {
        if (a.first.owner_before(b.first)) {
            return true;
        }
        if (b.first.owner_before(a.first)) {
            return false;
        }
        return a.second.owner_before(b.second);
    }
};

}  // namespace qv
