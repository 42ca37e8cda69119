// SceneSensing: the sensing of one scene (observed-geometry cache, PCFs,
// selection, trackers, the sensing renderers and their settings), kept beside
// the scene as its companion.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scenecompanion.h>
#include <utils/guardedptr.h>
#include <utils/uuid.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class CoPlanarRenderer;
class CoPlanarSettings;
class ImageTargetGizmo;
class ObservedGeometryCache;
class ObservedGeometryCacheRenderer;
class ObservedGeometrySettings;
class PCFManager;
class Scene;
class SelectionManager;
class Shader;
class TrackerManager;

// Made by the scene's owner with Attach, which hands it to the scene; the
// scene keeps it for its whole life and drives it each frame, at its clears,
// its shutdown and in its render. Code that holds only the scene (nodes,
// trackers) finds it with Of.
//
// Life follows the scene's: Shutdown releases the selection, the cache and
// the PCF manager (their accessors return empty pointers afterwards, and the
// image-target look-ups refuse with an error); settings, renderers and the
// tracker manager stay until the scene goes.
//
// Threads: the scene's calls come on the threads the scene names
// (ISceneCompanion); the accessors on any thread.
class SceneSensing final : public ISceneCompanion {
public:
    using ImageTargetList = std::vector<std::weak_ptr<ImageTargetGizmo>>;

    // Makes the sensing of scene and hands it to the scene; null (logged)
    // when the scene already has a companion. The scene must not be in use
    // on other threads yet.
    static std::shared_ptr<SceneSensing> Attach(Scene& scene);
    // The sensing attached to scene; null for a null scene, one without
    // sensing, or one being destroyed.
    static SceneSensing* Of(const Scene* scene);
    static SceneSensing* Of(const Scene& scene) { return Of(&scene); }
    // The members of Of(scene); empty without it. The settings are the
    // defaults without it.
    static std::shared_ptr<ObservedGeometryCache> CacheOf(const Scene* scene);
    static std::shared_ptr<PCFManager> PCFManagerOf(const Scene* scene);
    static std::shared_ptr<SelectionManager> SelectionOf(const Scene* scene);
    static const CoPlanarSettings& CoPlanarSettingsOf(const Scene* scene);
    // The sensing's tracker manager; without sensing a new one, the caller's
    // own.
    static std::shared_ptr<TrackerManager> TrackerManagerOf(const Scene* scene);

    explicit SceneSensing(Scene& scene);
    ~SceneSensing() override;
    SceneSensing(const SceneSensing&) = delete;
    SceneSensing& operator=(const SceneSensing&) = delete;

    Scene& GetScene() const { return m_scene; }

    // Settings and renderers of the sensing and viewing aids, for the
    // sensing's whole life (Shutdown keeps them). Any thread.
    CoPlanarSettings& GetCoPlanarSettings() const { return *m_coPlanarSettings; }
    ObservedGeometrySettings& GetObservedGeometrySettings() const { return *m_observedGeometrySettings; }
    CoPlanarRenderer& GetCoPlanarRenderer() const { return *m_coPlanarRenderer; }
    ObservedGeometryCacheRenderer& GetObservedGeometryCacheRenderer() const { return *m_observedGeometryCacheRenderer; }
    // Binds every settings object above, and the PCF manager's while there
    // is one, to state (not owned; null unbinds).
    void BindSettings(cfg::ConfigurationState* state);

    // Copies; empty after the scene's Shutdown.
    std::shared_ptr<ObservedGeometryCache> GetObservedGeometryCache() const { return m_observedGeometryCache.Load(); }
    std::shared_ptr<PCFManager> GetPCFManager() const { return m_pcfManager.Load(); }
    std::shared_ptr<SelectionManager> GetSelectionManager() const { return m_selectionManager.Load(); }
    // Never empty; handlers and providers keep a copy, so it may outlive the
    // sensing (its work queues are stopped when the scene goes).
    const std::shared_ptr<TrackerManager>& GetTrackerManager() const { return m_trackerManager; }

    // Weak references to the image-target gizmos among the scene's gizmo
    // roots; the list never changes once handed out. Null (logged) after the
    // scene's Shutdown.
    std::shared_ptr<ImageTargetList> GetImageTargetGizmoNodes();
    std::weak_ptr<ImageTargetGizmo> GetImageTargetGizmoNode(const Uuid& id);

    // The "LitColor" shader of the scene's manager that the cache blocks
    // share; taken by InitGfx, dropped by OnShutdown, empty otherwise. Any
    // thread.
    std::shared_ptr<Shader> GetCacheBlockShader() const { return m_cacheBlockShader.Load(); }

    // ISceneCompanion. InitGfx fails (logged) when the scene's shader
    // manager has no "LitColor" shader.
    bool InitGfx() override;
    void OnSceneEnding() override;
    void OnShutdown() override;
    void OnClear() override;
    void OnRoomNodeRemoved(const std::shared_ptr<NodeBase>& node) override;
    void OnRoomNodeMoved(const std::shared_ptr<NodeBase>& node) override;
    void OnGizmoRemoved(const std::shared_ptr<NodeBase>& gizmo) override;
    void Sense(Scene& scene, int64_t deltaMs, const std::shared_ptr<Camera>& deviceCamera) override;
    bool Render(const RenderContext& context) override;
    bool IsGizmoDragRunning() const override;

private:
    // The image-target list and the gizmo roots it was built from; rebuilt
    // when the graph hands out another snapshot of its roots.
    struct ImageTargets {
        NodeListPtr roots;
        std::shared_ptr<ImageTargetList> list;
    };

    Scene& m_scene;
    // Settings and renderers first, so they go last, after every member whose
    // jobs read them.
    const std::unique_ptr<CoPlanarSettings> m_coPlanarSettings;
    const std::unique_ptr<ObservedGeometrySettings> m_observedGeometrySettings;
    const std::unique_ptr<CoPlanarRenderer> m_coPlanarRenderer;
    const std::unique_ptr<ObservedGeometryCacheRenderer> m_observedGeometryCacheRenderer;
    // m_imageTargetMutex serialises rebuilds of the list.
    std::mutex m_imageTargetMutex;
    GuardedPtr<std::shared_ptr<const ImageTargets>> m_imageTargets;
    GuardedPtr<std::shared_ptr<SelectionManager>> m_selectionManager;
    GuardedPtr<std::shared_ptr<ObservedGeometryCache>> m_observedGeometryCache;
    GuardedPtr<std::shared_ptr<PCFManager>> m_pcfManager;
    const std::shared_ptr<TrackerManager> m_trackerManager;
    GuardedPtr<std::shared_ptr<Shader>> m_cacheBlockShader;
};

}  // namespace qv
