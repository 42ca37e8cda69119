// ISceneCompanion: what the scene tells the object its owner keeps beside it
// (the sensing of the room), and the place in the scene's render it lets that
// object draw.
#pragma once

#include <cstdint>
#include <memory>

namespace qv {

class Camera;
class NodeBase;
class Scene;
struct RenderContext;

// The scene holds one companion for its whole life (Scene::SetCompanion) and
// calls it at fixed points of its own work, so what the companion keeps stays
// in step with the graphs without the scene knowing what that is.
//
// Threads: as the scene's operation that calls it. Calls made under the
// scene's mutex say so; the companion must not wait there for a thread that
// takes that mutex.
class ISceneCompanion {
public:
    virtual ~ISceneCompanion() = default;

    // End of Scene::InitGfx, after the resources and the shaders; false fails
    // it. GL thread.
    virtual bool InitGfx() = 0;
    // First in the scene's destructor, before it shuts down: work queues that
    // read the scene end here.
    virtual void OnSceneEnding() = 0;
    // Scene::Shutdown, under the scene's mutex, after the clear and before
    // the scene releases its own members. GL thread.
    virtual void OnShutdown() = 0;
    // Start of every clear, under the scene's mutex, before the graphs are
    // cleared.
    virtual void OnClear() = 0;

    // The root of a subtree taken out of the room graph, before anything
    // changes, under the scene's and the graph's mutexes.
    virtual void OnRoomNodeRemoved(const std::shared_ptr<NodeBase>& node) = 0;
    // A dirty room node in Scene::Update, before it is updated. Main thread.
    virtual void OnRoomNodeMoved(const std::shared_ptr<NodeBase>& node) = 0;
    // A root about to leave the gizmo graph, under the scene's mutex.
    virtual void OnGizmoRemoved(const std::shared_ptr<NodeBase>& gizmo) = 0;

    // First in Scene::UpdateSensing, before the registered sensors; main
    // thread, no scene lock held. deviceCamera may be null.
    virtual void Sense(Scene& scene, int64_t deltaMs, const std::shared_ptr<Camera>& deviceCamera) = 0;
    // Drawn by Scene::RenderScene after the room and before the gizmos,
    // except in the device view. False when a part failed (logged). Main
    // thread.
    virtual bool Render(const RenderContext& context) = 0;

    // Whether the user drags a manipulator gizmo now. Any thread.
    virtual bool IsGizmoDragRunning() const = 0;
};

}  // namespace qv
