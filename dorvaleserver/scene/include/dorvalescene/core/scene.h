// Scene: the simulated room and everything placed in it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <glm/mat4x4.hpp>

#include <dorvalescene/core/aabb.h>
#include <dorvalescene/core/nodefilter.h>
#include <dorvalescene/core/nodetype.h>
#include <dorvalescene/nodes/gizmos/pivotpointsettings.h>
#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/nodes/lightingsettings.h>
#include <sparsedevice/ieventsender.h>
#include <utils/guardedptr.h>
#include <utils/uuid.h>

struct aiTexture;

namespace qv {

namespace modelstream {
struct Image;
}

namespace cfg {
class ConfigurationState;
}

class BVCube;
class Camera;
class AHeadposeGizmo;
class ILoadActivity;
class ISceneCompanion;
class ISceneSensor;
class MediaRecord;
class ModelImportPool;
class NodeBase;
class RenderFlags;
class ResourceManager;
class SceneGraph;
class ShaderManager;

// Owns three scene graphs (room, gizmo, splash), the resource manager, the
// media record, and the shader manager and box renderer of the GL context
// that draws it; keeps the sender through which scene events reach
// clients, and the companion its owner hands it (the room's sensing), which
// it tells of its changes and lets draw.
//
// Life: created (no graphics) -> InitGfx -> running -> Shutdown -> destroyed.
// Shutdown releases the graphs and the event sender and tells the companion;
// from then on every operation that would reach them
// refuses with an error ("... failed, Scene has been shutdown") and an empty
// or false result, and the accessors of released members return empty
// pointers. Without graphics (InitGfx never ran) Shutdown does nothing and
// the destructor releases everything.
//
// Threads. The main thread runs InitGfx, Update, UpdateSensing and drawing;
// command handlers, the console, loaders, gizmos and trackers call the rest
// from their threads. m_mutex (recursive) serialises gizmo addition and
// removal, node removal, clearing and shutdown. Look-ups take no scene lock: they walk the graphs'
// snapshots, holding the graph they walk. Lock order: the scene's mutex, a
// graph's mutex, a node's mutexes.
class Scene {
public:
    Scene();
    // Shutdown(true), then everything is released.
    virtual ~Scene();
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // The server device's settings (not owned); set at initialisation and
    // cleared at shutdown by the server.
    void SetConfigurationState(cfg::ConfigurationState* state) { m_configurationState.store(state); }
    cfg::ConfigurationState* GetConfigurationState() const { return m_configurationState.load(); }
    void ClearConfigurationState() { m_configurationState.store(nullptr); }
    // The settings of this scene's cameras and pivot points; the server binds
    // them to its configuration state. Any thread.
    PivotPointSettings& GetPivotPointSettings() { return m_pivotPointSettings; }
    // This scene's ambient colour and light-gizmo switch, which its render
    // pass, light gizmos and picking read; the server binds them to its
    // configuration state. Any thread.
    LightingSettings& GetLightingSettings() { return m_lightingSettings; }
    const LightingSettings& GetLightingSettings() const { return m_lightingSettings; }
    // The bounds on what files and clients hand this scene's server; the
    // server binds them to its configuration state. Any thread.
    InputLimits& GetInputLimits() { return m_inputLimits; }
    const InputLimits& GetInputLimits() const { return m_inputLimits; }
    // The helpers that import this scene's model files, under its
    // InputLimits; shut down (every import ended) when the scene goes. Any
    // thread.
    ModelImportPool& GetModelImports() const { return *m_modelImports; }

    // Keeps companion for the scene's whole life; refuses an empty one and a
    // second one. Set by the owner before the scene is used (it is not
    // guarded against a reader at the same time).
    bool SetCompanion(std::shared_ptr<ISceneCompanion> companion);
    // Null without a companion and while the scene is being destroyed. Any
    // thread.
    ISceneCompanion* GetCompanion() const { return m_companion.get(); }

    // Stores the sender once; refuses an empty one, a second one and any
    // after Shutdown. Any thread.
    bool InitEventSender(std::shared_ptr<sd::IEventSender> sender);
    // Empty until a sender was stored and after Shutdown; scene events are
    // then not sent. Any thread.
    std::shared_ptr<sd::IEventSender> GetEventSender() const { return m_eventSender.Load(); }

    // This scene's shaders and box renderer, for the scene's whole life. The
    // owner initialises both on the GL thread before InitGfx and releases
    // them there at its graphics shutdown (ShaderManager::ClearGfx,
    // BVCube::ReleaseGfx), while the context is current; destroying the
    // scene then makes no GL call. Look-ups from any thread as the shader
    // manager allows; the cube on the render thread only.
    ShaderManager& GetShaderManager() const { return *m_shaderManager; }
    BVCube& GetBoundingBoxCube() const { return *m_boundingBoxCube; }

    // Graphics set-up: resources, the shaders of existing mesh nodes and the
    // companion's graphics. GL thread; this scene's shader manager must be
    // initialised first.
    bool InitGfx();
    // Clears and releases everything; with markShutDown the scene refuses
    // further work. Nothing happens when InitGfx never succeeded. GL thread.
    void Shutdown(bool markShutDown);

    // Copies; empty after Shutdown for the members it released.
    std::shared_ptr<SceneGraph> GetRoomSceneGraph() const { return m_roomGraph.Load(); }
    std::shared_ptr<SceneGraph> GetGizmoSceneGraph() const { return m_gizmoGraph.Load(); }
    std::shared_ptr<SceneGraph> GetSplashSceneGraph() const { return m_splashGraph.Load(); }
    std::shared_ptr<ResourceManager> GetResourceManager() const { return m_resourceManager; }
    std::shared_ptr<MediaRecord> GetMediaRecord() const { return m_mediaRecord; }
    // Box of every room-graph root with its subtree, as of the last Update.
    // Main thread.
    const AABB& GetSceneAABB() const { return m_sceneAabb; }
    bool IsGfxInitialized() const { return m_gfxInitialized.load(); }
    bool IsShutDown() const { return m_shutDown.load(); }
    // A node of the room changed; the scene graphs call it from any thread.
    void SetSceneChanged() { m_sceneChanged.store(true); }
    // From now on the loaders refuse every new load into this scene; the
    // server closes it when it shuts down, before it stops and waits for the
    // loads that run. A loader counts its load before it asks (both
    // sequentially consistent), so a load either sees the scene closed or is
    // counted when the server looks. Any thread; never opened again.
    void CloseToLoads() { m_closedToLoads.store(true); }
    bool IsClosedToLoads() const { return m_closedToLoads.load(); }
    // Who tells whether loads run; not owned, it outlives the scene or is
    // set to null first. Any thread.
    void SetLoadActivity(const ILoadActivity* activity) { m_loadActivity.store(activity); }
    // Whether the load activity reports a running load; false without one.
    bool IsLoading() const;

    // Nodes. Look-ups in the room graph, then the splash graph, then the
    // gizmo graph, all depths; results in visiting order, ids that match
    // nothing left out.
    std::weak_ptr<NodeBase> GetNode(const Uuid& id);
    std::vector<std::weak_ptr<NodeBase>> GetNodes(const std::vector<Uuid>& ids);
    // Nodes of that type in the room and splash graphs (all depths) and among
    // the gizmo graph's roots that pass every filter: Selectable and Scalable
    // in required need the switch on, in excluded off; any other value
    // rejects every node. Type Unknown gives nothing.
    std::vector<std::weak_ptr<NodeBase>> GetNodesOfType(NodeType type, const std::vector<NodeFilter>& required,
                                                        const std::vector<NodeFilter>& excluded);
    // Removes the node with that id, and its subtree, from the room graph
    // only; with sendEvent, NodesDeletedEvent names it.
    bool RemoveNode(const Uuid& id, bool sendEvent);

    // Gizmos: top-level nodes of the gizmo graph.
    // False when the graph refuses the node (empty, or there already).
    bool AddGizmo(std::shared_ptr<NodeBase> gizmo);
    // Removes a root of the gizmo graph (the companion takes it out of the
    // selection). True after Shutdown, where there is nothing left to remove.
    bool RemoveGizmo(const Uuid& id);
    std::weak_ptr<AHeadposeGizmo> GetHeadposeGizmoNode();

    // Textures, shared by name through the resource manager: a name already
    // registered gives its id and loads nothing; a texture that fails to load
    // is not registered and leaves outId unchanged. Any thread. Every image
    // is held to "MaxImagePixels" (GetInputLimits), files and embedded
    // images from their header before decoding, and decoded ones to the
    // calling thread's load budget (TexturePixelBudget).
    bool LoadTexture(const std::string& name, const std::string& path, Uuid& outId);
    // name is the file-name part of path.
    bool LoadTexture(const std::string& path, Uuid& outId);
    // An image the model-import helper decoded, under name; path names it in
    // messages. Its pixels are shared, not copied.
    bool LoadTextureFromImage(const std::string& name, const std::string& path, const modelstream::Image& image,
                              Uuid& outId);
    // Named modelFileName + "_tex_" + the file-name part of path.
    bool LoadEmbeddedTexture(const std::string& path, const std::string& modelFileName, const aiTexture* texture,
                             Uuid& outId);
    // byteCount is the size of the caller's pixel buffer; a buffer smaller
    // than width x height x components is refused.
    bool LoadTextureFromArray(const std::string& name, uint32_t width, uint32_t height, uint32_t components,
                              const uint8_t* pixels, size_t byteCount, Uuid& outId);

    // With now false only marks the clear for the next Update, which then
    // keeps the splash model and every gizmo that does not ask for removal.
    // With now: tells the companion (which clears the cache, the selection
    // and the PCFs), clears the room graph,
    // the gizmos (all, or only those asking for removal), the splash graph
    // unless keepSplash, and the media record; then sends SceneClearedEvent.
    void ClearScene(bool now, bool onlyRemovableGizmos, bool keepSplash);
    // Whether a clear waits for the next Update.
    bool IsClearPending() const { return m_clearPending.load(); }
    // Carries out a waiting clear now, as Update would, so that a load that
    // follows it neither waits for the main loop nor is removed by it. Any
    // thread.
    void SettlePendingClear();
    // Frees the resources only the resource manager still holds, now or at
    // the next Update.
    void CleanResources(bool now, bool logReferenced);

    // Once per frame on the main thread: deferred clears, gizmo removal and
    // updates, dirty room nodes and the room's box. True when the view
    // should be redrawn.
    bool Update(int64_t deltaMs);
    // Once per frame on the main thread, before the device view is drawn:
    // the companion's step for the device camera, then the registered
    // sensors in the order they were added. Nothing after Shutdown.
    void UpdateSensing(int64_t deltaMs, std::shared_ptr<Camera> deviceCamera);
    // Sensors are kept until removed or the scene goes; a null one is
    // ignored. Any thread; a sensor removed while UpdateSensing runs may
    // still see that frame.
    void AddSensor(std::shared_ptr<ISceneSensor> sensor);
    void RemoveSensor(const ISceneSensor* sensor);

    // Draws the whole scene once for one camera and view: the splash model
    // while the room is empty, else the room (with its box first), then,
    // except in the device view, what the companion draws (the observed
    // geometry and the PCF nodes), then the early and the late gizmos. The target is bound and cleared by
    // the caller; depth and blending states are the caller's. False when any
    // part failed (each logged once); the other parts are still drawn. Main
    // thread, without the scene's lock: it walks the graphs' snapshots.
    bool RenderScene(const std::shared_ptr<Camera>& camera, const glm::mat4& viewProjection, int32_t frameScale,
                     const RenderFlags& flags);

private:
    // ClearScene(true, ...) under m_mutex; Shutdown uses it too.
    void ClearSceneLocked(bool onlyRemovableGizmos, bool keepSplash);
    // removed (may be null) receives the removed gizmo, for the caller to
    // release after the lock.
    bool RemoveGizmoLocked(const Uuid& id, std::shared_ptr<NodeBase>* removed = nullptr);
    // GetNodes without the shut-down test.
    std::vector<std::weak_ptr<NodeBase>> FindNodes(const std::vector<Uuid>& ids);

    // Set once before use; the destructor lets it go before the members
    // below, once the graphs are cleared.
    std::shared_ptr<ISceneCompanion> m_companion;

    PivotPointSettings m_pivotPointSettings;
    LightingSettings m_lightingSettings;
    InputLimits m_inputLimits;
    // Reads m_inputLimits until the destructor shuts it down.
    std::shared_ptr<ModelImportPool> m_modelImports;
    std::atomic<cfg::ConfigurationState*> m_configurationState{nullptr};  // not owned
    std::atomic<bool> m_gfxInitialized{false};
    std::atomic<bool> m_shutDown{false};
    std::atomic<bool> m_closedToLoads{false};
    std::atomic<const ILoadActivity*> m_loadActivity{nullptr};  // not owned
    std::atomic<bool> m_sceneChanged{false};
    std::atomic<bool> m_clearPending{false};
    std::atomic<bool> m_cleanResourcesPending{false};
    std::recursive_mutex m_mutex;
    GuardedPtr<std::weak_ptr<AHeadposeGizmo>> m_headposeGizmo;
    AABB m_sceneAabb;  // main thread
    // Replaced whole on every change under m_sensorMutex, which serialises
    // the writers; UpdateSensing walks the list it loaded.
    using SensorList = std::vector<std::shared_ptr<ISceneSensor>>;
    std::mutex m_sensorMutex;
    GuardedPtr<std::shared_ptr<const SensorList>> m_sensors;
    GuardedPtr<std::shared_ptr<sd::IEventSender>> m_eventSender;
    GuardedPtr<std::shared_ptr<SceneGraph>> m_splashGraph;
    GuardedPtr<std::shared_ptr<SceneGraph>> m_roomGraph;
    GuardedPtr<std::shared_ptr<SceneGraph>> m_gizmoGraph;
    // Kept for the scene's whole life: loaders and materials on other
    // threads may still reach them during shutdown.
    std::shared_ptr<ResourceManager> m_resourceManager;
    std::shared_ptr<MediaRecord> m_mediaRecord;
    // Never null; the cube uses the manager and goes first.
    const std::unique_ptr<ShaderManager> m_shaderManager;
    const std::unique_ptr<BVCube> m_boundingBoxCube;
};

}  // namespace qv
