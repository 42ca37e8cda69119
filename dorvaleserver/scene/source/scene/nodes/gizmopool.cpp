// GizmoPool: hand-out, return and release of pooled gizmos.
#include <dorvalescene/nodes/gizmopool.h>

#include <utility>

#include <dorvalescene/nodes/pooledgizmonode.h>

namespace qv {

GizmoPool::GizmoPool(Scene* scene, Factory factory) : m_scene(scene), m_factory(std::move(factory)) {}

GizmoPool::~GizmoPool() {
    ReleaseAllGizmos();
}

std::weak_ptr<PooledGizmoNode> GizmoPool::AcquireGizmo(std::shared_ptr<ITransform> tracker) {
    {
        std::lock_guard lock(m_mutex);
        while (!m_freeGizmos.empty()) {
            std::shared_ptr<PooledGizmoNode> gizmo = m_freeGizmos.back().lock();
            m_freeGizmos.pop_back();
            if (gizmo) {
                gizmo->SetTracker(std::move(tracker));
                gizmo->SetEnabled(true);
                return gizmo;
            }
        }
    }
    // Outside the lock: the factory adds the gizmo to the scene, and the
    // scene asks gizmos (which return themselves here) under its own lock.
    // Nobody else knows the new gizmo yet, and until it is given its tracker
    // it asks for nothing.
    std::shared_ptr<PooledGizmoNode> gizmo = m_factory ? m_factory(m_scene, shared_from_this()) : nullptr;
    if (gizmo) {
        gizmo->SetTracker(std::move(tracker));
    }
    return gizmo;
}

void GizmoPool::ReturnGizmo(std::shared_ptr<PooledGizmoNode> gizmo) {
    if (!gizmo) {
        return;
    }
    std::lock_guard lock(m_mutex);
    gizmo->ClearTracker();
    gizmo->SetEnabled(false);
    m_freeGizmos.push_back(gizmo);
}

void GizmoPool::ReleaseAllGizmos() {
    std::lock_guard lock(m_mutex);
    for (const std::weak_ptr<PooledGizmoNode>& entry : m_freeGizmos) {
        if (std::shared_ptr<PooledGizmoNode> gizmo = entry.lock()) {
            gizmo->ReleaseFromPool();
        }
    }
    m_freeGizmos.clear();
}

}  // namespace qv
