// GizmoPool: reuses gizmos of one kind for objects that come and go often
// (meshing requests, planes queries) instead of building one per object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qv {

class ITransform;
class PooledGizmoNode;
class Scene;

// Made and held by shared pointer (a command handler per gizmo kind). It
// holds its gizmos weakly: the scene's gizmo graph owns them, handed out or
// free, so a scene clear makes the pool's entries expire and later requests
// build new gizmos.
//
// A handed-out gizmo follows the tracker it was given; when that tracker
// dies the gizmo notices on the next scene update (main thread) and returns
// itself with ReturnGizmo. AcquireGizmo runs on the handler's device thread
// and ReleaseAllGizmos wherever the handler is reset or destroyed. m_mutex
// guards the free list and makes each hand-out and return one step,
// including the gizmo's tracker link, its attached note and its enabled flag
// (lock order: the scene's locks, then the pool, then the gizmo's own
// guards). The factory runs outside it.
class GizmoPool : public std::enable_shared_from_this<GizmoPool> {
public:
    // Makes a new gizmo: constructs the kind with the scene and the pool,
    // initialises it and adds it to the scene (or, when initialising fails,
    // logs and returns it not added).
    using Factory = std::function<std::shared_ptr<PooledGizmoNode>(Scene*, std::shared_ptr<GizmoPool>)>;

    // scene is not owned and outlives the pool.
    GizmoPool(Scene* scene, Factory factory);
    // ReleaseAllGizmos.
    ~GizmoPool();
    GizmoPool(const GizmoPool&) = delete;
    GizmoPool& operator=(const GizmoPool&) = delete;

    // A gizmo following tracker: the free gizmo returned last (enabled again),
    // else a new one from the factory. Empty when the factory made none.
    std::weak_ptr<PooledGizmoNode> AcquireGizmo(std::shared_ptr<ITransform> tracker);
    // Takes gizmo back: no tracker (and nothing to return again), disabled,
    // last in the free list.
    void ReturnGizmo(std::shared_ptr<PooledGizmoNode> gizmo);
    // Gives up every free gizmo (they leave the scene on the next frame) and
    // empties the list; handed-out gizmos are left alone.
    void ReleaseAllGizmos();

private:
    Scene* const m_scene;  // not owned
    const Factory m_factory;
    std::mutex m_mutex;  // guards m_freeGizmos
    std::vector<std::weak_ptr<PooledGizmoNode>> m_freeGizmos;  // newest last
};

}  // namespace qv
