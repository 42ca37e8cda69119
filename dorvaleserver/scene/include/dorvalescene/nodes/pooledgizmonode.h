// PooledGizmoNode: a gizmo that goes back to its GizmoPool, instead of
// leaving the scene, when the tracker it was handed out with goes away.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <dorvalescene/nodes/gizmonode.h>

namespace qv {

class GizmoPool;

// States: handed out (enabled, following a live tracker), free (disabled, no
// tracker, in the pool's free list, still in the scene) and released (the
// pool gave it up; it leaves the scene on the next frame). The scene's gizmo
// graph owns it in every state; the pool holds it weakly.
//
// Threads: IsRequestingRemoval runs on the main thread; the pool changes the
// tracker link and the enabled flag on device threads under its own mutex.
// releasedFromPool is atomic.
class PooledGizmoNode : public GizmoNode {
public:
    // pool is held weakly. A nil id is replaced by a fresh one.
    PooledGizmoNode(Scene* scene, std::shared_ptr<GizmoPool> pool, const std::string& name, const Uuid& id);
    ~PooledGizmoNode() override;

    // Clears the tracker link; from then on the gizmo asks for its removal.
    void ReleaseFromPool();
    bool IsReleasedFromPool() const { return m_releasedFromPool.load(); }

    // Released: true. While the pool lives: never true; a gizmo whose tracker
    // died goes back to the pool (once). Once the pool is gone: the gizmo
    // rule (true once its tracker died).
    bool IsRequestingRemoval() override;

private:
    std::weak_ptr<GizmoPool> m_pool;
    std::atomic<bool> m_releasedFromPool{false};
};

}  // namespace qv
