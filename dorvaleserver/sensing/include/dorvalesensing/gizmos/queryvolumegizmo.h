// QueryVolumeGizmo: the wire box of one outstanding sensing request (a
// mesh-info request, a planes query) whose frame update drives the request's
// tracker. One template; each kind gives its names and tracker type.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <dorvalescene/nodes/pooledgizmonode.h>

namespace qv {

class MeshNode;
class Scene;

// Traits of a kind:
//   using Tracker = ...;                  the tracker type it expects
//   static constexpr const char* kNodeName, kMaterialName, kKindName;
//                                         (kKindName as in "meshing volume")
//   static void Drive(Tracker&, Scene*, int64_t elapsedMs);
//
// Pooled: the kind's command handler owns a GizmoPool whose factory makes a
// volume and adds it to the scene (on the handler's device thread); the pool
// hands it to each request's tracker and takes it back when the tracker
// ends.
//
// The volume drives its tracker whether or not it can be drawn: a server
// without graphics (no "UnlitColor" shader) still answers its requests. What
// it draws (the shared material and the "Extents" child) is built by
// InitGizmo on the main thread, the thread that owns the GL context, on the
// volume's first frame update; never on the device thread that made it.
//
// Threads: UpdateGizmo, InitGizmo and CheckRender on the main thread; the
// pool changes the tracker link and the enabled flag on the device thread
// (GizmoNode guards them).
template <typename Traits>
class QueryVolumeGizmo : public PooledGizmoNode {
public:
    using Tracker = typename Traits::Tracker;

    QueryVolumeGizmo(Scene* scene, std::shared_ptr<GizmoPool> pool);
    ~QueryVolumeGizmo() override;

    // A GizmoPool factory: a volume added to scene at once; when it cannot
    // be added, logged ("Failed to initialize <kind> gizmo") and returned
    // outside the scene. Any thread.
    static std::shared_ptr<PooledGizmoNode> MakePooled(Scene* scene, std::shared_ptr<GizmoPool> pool);

    // The material (blue, shared by every volume of the kind) and the wire
    // box child; false (logged) without the "UnlitColor" shader, and the
    // volume is then never drawn. Main thread.
    bool InitGizmo();
    bool IsInitialized() const { return m_initialized.load(); }

    // The node's rule, and false until the sub components are built.
    bool CheckRender(const RenderContext& context) override;
    // Builds the sub components on the first call; then, unless a load runs,
    // drives the tracker when the volume or its tracker is enabled; then the
    // gizmo's own update.
    bool UpdateGizmo(int64_t frameTimeMs) override;

private:
    std::atomic<bool> m_initialized{false};
    // Main thread.
    bool m_initAttempted = false;
    bool m_warnedUninitialized = false;
    bool m_warnedWrongTracker = false;
    std::shared_ptr<MeshNode> m_extents;
};

}  // namespace qv
