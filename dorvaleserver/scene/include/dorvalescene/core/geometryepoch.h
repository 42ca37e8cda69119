// GeometryEpoch: one counter that every change of what the scene's raycasts
// see moves on, so that a structure derived from that geometry can tell in
// one load whether it is still current.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv {

// Bumped after the change is visible: a node outside every scene graph made
// dirty (transform, enabled state, parent, children; a node of a graph counts
// in SceneGraph::GetChangeCount instead), a node destroyed, a mesh entry
// rebuilt, a cache block's records replaced, the cache's blocks dropped. A
// reader takes Current() (and the change counts of the graphs it reads)
// before it reads the geometry and keeps them with what it built; the
// structure is current while they stay. A change that lands during the build
// leaves it stale, never wrong. Any thread, no lock.
//
// Process-wide on purpose, not one per scene: nodes outside every scene and
// mesh entries (which the resource managers of several scenes may share, and
// which know no scene) bump it too, and a bump that missed the scene whose
// cache read that geometry would leave its raycasts answering from geometry
// that is gone. A change in one scene only costs the others a rebuild.
class GeometryEpoch {
public:
    static uint64_t Current() { return Counter().load(std::memory_order_acquire); }
    static void Bump() { Counter().fetch_add(1, std::memory_order_acq_rel); }

private:
    static std::atomic<uint64_t>& Counter() {
        static std::atomic<uint64_t> counter{1};
        return counter;
    }
};

}  // namespace qv
