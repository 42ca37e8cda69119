// PooledGizmoNode: the way back into the pool and the removal rule.
#include <dorvalescene/nodes/pooledgizmonode.h>

#include <utility>

#include <dorvalescene/nodes/gizmopool.h>
#include <logging/logger.h>

namespace qv {

PooledGizmoNode::PooledGizmoNode(Scene* scene, std::shared_ptr<GizmoPool> pool, const std::string& name,
                                 const Uuid& id)
    : GizmoNode(scene, name, id), m_pool(std::move(pool)) {}

PooledGizmoNode::~PooledGizmoNode() = default;

void PooledGizmoNode::ReleaseFromPool() {
    SetTracker(nullptr);
    m_releasedFromPool.store(true);
}

bool PooledGizmoNode::IsRequestingRemoval() {
    if (m_releasedFromPool.load()) {
        return true;
    }
    std::shared_ptr<GizmoPool> pool = m_pool.lock();
    if (!pool) {
        return GizmoNode::IsRequestingRemoval();
    }
    if (!LockTracker() && IsTrackerAttached()) {
        LOG_VERBOSE("Gizmo %s returning to gizmo pool", GetID().ToString().c_str());
        // Clears the attached note together with the link, under the pool's
        // lock, so a hand-out on another thread cannot lose its note.
        pool->ReturnGizmo(std::static_pointer_cast<PooledGizmoNode>(shared_from_this()));
    }
    return false;
}

}  // namespace qv
