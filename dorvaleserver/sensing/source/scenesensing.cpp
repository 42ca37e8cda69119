// SceneSensing: making the sensing of a scene and following the scene's
// frames, clears, shutdown and render.
#include <dorvalesensing/scenesensing.h>

#include <utility>

#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <logging/logger.h>

namespace qv {

// Ties the geometry cache, PCFs, selection and trackers to one scene as its companion object.
// Attach makes the sensing and gives it to the scene; the static lookups find it again from a
// scene pointer and hand out its parts, or a fallback where there is none. The hooks pass frames,
// clears, removals and the scene's end on to those parts. OnShutdown empties the shared holders,
// so the methods that use them take their own copy of the pointer and test it for null.
std::shared_ptr<SceneSensing> SceneSensing::Attach(Scene& scene) {
    auto sensing = std::make_shared<SceneSensing>(scene);
    // The scene logs why it refuses.
    if (!scene.SetCompanion(sensing)) {
        return nullptr;
    }
    return sensing;
}

// Null for a null scene, for one without a companion, and for a companion of another type, which
// the dynamic_cast sorts out.
SceneSensing* SceneSensing::Of(const Scene* scene) {
    return scene != nullptr ? dynamic_cast<SceneSensing*>(scene->GetCompanion()) : nullptr;
}

std::shared_ptr<ObservedGeometryCache> SceneSensing::CacheOf(const Scene* scene) {
    const SceneSensing* sensing = Of(scene);
    return sensing != nullptr ? sensing->GetObservedGeometryCache() : nullptr;
}

std::shared_ptr<PCFManager> SceneSensing::PCFManagerOf(const Scene* scene) {
    const SceneSensing* sensing = Of(scene);
    return sensing != nullptr ? sensing->GetPCFManager() : nullptr;
}

std::shared_ptr<SelectionManager> SceneSensing::SelectionOf(const Scene* scene) {
    const SceneSensing* sensing = Of(scene);
    return sensing != nullptr ? sensing->GetSelectionManager() : nullptr;
}

// May refer into the sensing, so the caller must not keep the reference longer than the sensing
// lives.
const CoPlanarSettings& SceneSensing::CoPlanarSettingsOf(const Scene* scene) {
    const SceneSensing* sensing = Of(scene);
    return sensing != nullptr ? sensing->GetCoPlanarSettings() : CoPlanarSettings::Defaults();
}

// Without a sensing a fresh manager is made on each call: whatever is put into it is gone once the
// caller lets go.
std::shared_ptr<TrackerManager> SceneSensing::TrackerManagerOf(const Scene* scene) {
    const SceneSensing* sensing = Of(scene);
    return sensing != nullptr ? sensing->GetTrackerManager() : std::make_shared<TrackerManager>();
}

// Members are built in the order the header declares them, not in the order listed here. The cache
// receives *this while construction is still under way, so its constructor may not rely on members
// declared after it.
SceneSensing::SceneSensing(Scene& scene)
    : m_scene(scene),
      m_coPlanarSettings(std::make_unique<CoPlanarSettings>()),
      m_observedGeometrySettings(std::make_unique<ObservedGeometrySettings>()),
      m_coPlanarRenderer(std::make_unique<CoPlanarRenderer>()),
      m_observedGeometryCacheRenderer(std::make_unique<ObservedGeometryCacheRenderer>()),
      m_selectionManager(std::make_shared<SelectionManager>(&scene)),
      m_observedGeometryCache(std::make_shared<ObservedGeometryCache>(&scene, *this)),
      m_pcfManager(std::make_shared<PCFManager>(&scene)),
      m_trackerManager(std::make_shared<TrackerManager>()) {}

// After OnShutdown the cache pointer is already empty, so this pass through OnSceneEnding merely
// stops the tracker queues again.
SceneSensing::~SceneSensing() {
    // Without a scene that went first (a sensing never attached).
    OnSceneEnding();
}

// The selection manager is not bound here; its snap values have their own BindSnapSettings. The
// PCF manager is absent after OnShutdown, hence the test.
void SceneSensing::BindSettings(cfg::ConfigurationState* state) {
    m_observedGeometrySettings->SetConfigurationState(state);
    m_observedGeometryCacheRenderer->SetConfigurationState(state);
    m_coPlanarSettings->RegisterSettings(state);
    m_coPlanarRenderer->RegisterSettings(state);
    if (std::shared_ptr<PCFManager> pcfManager = GetPCFManager()) {
        pcfManager->SetConfigurationState(state);
    }
}

std::shared_ptr<SceneSensing::ImageTargetList> SceneSensing::GetImageTargetGizmoNodes() {
    std::shared_ptr<SceneGraph> gizmos = m_scene.GetGizmoSceneGraph();
    if (m_scene.IsShutDown() || !gizmos) {
        LOG_ERROR("GetImageTargetGizmoNodes failed, Scene has been shutdown");
        return nullptr;
    }
    // The graph hands out a new snapshot of its roots on every change, so
    // the list is current while it was built from the graph's snapshot.
    NodeListPtr roots = gizmos->GetTopLevelNodes();
    std::shared_ptr<const ImageTargets> current = m_imageTargets.Load();
    // Compares the snapshot, not its contents, so the usual call ends here without a lock or a
    // walk over the roots.
    if (current && current->roots == roots) {
        return current->list;
    }
    std::lock_guard lock(m_imageTargetMutex);
    // Both are read again under the lock: a thread that waited here finds the list the first one
    // built, and the roots may have changed meanwhile.
    roots = gizmos->GetTopLevelNodes();
    current = m_imageTargets.Load();
    if (current && current->roots == roots) {
        return current->list;
    }
    auto next = std::make_shared<ImageTargets>();
    next->roots = roots;
    next->list = std::make_shared<ImageTargetList>();
    for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
        if (auto target = std::dynamic_pointer_cast<ImageTargetGizmo>(weakRoot.lock())) {
            next->list->push_back(target);
        }
    }
    // List and roots are published as one object, so no reader can pair a list with the wrong
    // snapshot. Callers share this list and must not alter it.
    m_imageTargets.Store(next);
    return next->list;
}

// An empty pointer covers each kind of miss: scene shut down, id unknown, or target already
// destroyed.
std::weak_ptr<ImageTargetGizmo> SceneSensing::GetImageTargetGizmoNode(const Uuid& id) {
    if (m_scene.IsShutDown()) {
        LOG_ERROR("GetImageTargetGizmoNode failed, Scene has been shutdown");
        return {};
    }
    std::shared_ptr<ImageTargetList> list = GetImageTargetGizmoNodes();
    if (!list) {
        return {};
    }
    for (const std::weak_ptr<ImageTargetGizmo>& weakTarget : *list) {
        if (std::shared_ptr<ImageTargetGizmo> target = weakTarget.lock(); target && target->GetID() == id) {
            return target;
        }
    }
    return {};
}

bool SceneSensing::InitGfx() {
    if (m_cacheBlockShader.Load()) {
        return true;
    }
    std::shared_ptr<Shader> shader = m_scene.GetShaderManager().GetShaderByName("LitColor");
    if (!shader) {
        LOG_ERROR("Failed to retrieve shader for GeometryCacheBlock");
        return false;
    }
    m_cacheBlockShader.Store(std::move(shader));
    return true;
}

void SceneSensing::OnSceneEnding() {
    // The trackers' and the cache's jobs read the scene: they end before
    // anything goes.
    m_trackerManager->StopWorkQueues();
    if (std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache()) {
        cache->Shutdown();
    }
}

// The cache's Shutdown may already have run in OnSceneEnding, so it has to bear a second call. It
// comes before the holders are emptied, since afterwards the cache can no longer be reached from
// here.
void SceneSensing::OnShutdown() {
    // A holder of the cache may keep it beyond the scene: its jobs end now.
    if (std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache()) {
        cache->Shutdown();
    }
    m_cacheBlockShader.Store(nullptr);
    // Readers that hold a copy finish with it; later ones find nothing.
    m_selectionManager.Store(nullptr);
    m_observedGeometryCache.Store(nullptr);
    m_pcfManager.Store(nullptr);
    m_imageTargets.Store(nullptr);
}

void SceneSensing::OnClear() {
    if (std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache()) {
        cache->Clear();
    }
    if (std::shared_ptr<SelectionManager> selection = GetSelectionManager()) {
        selection->ClearSelectedNodes();
    }
    // Sends its own PCF-cleared event.
    if (std::shared_ptr<PCFManager> pcfs = GetPCFManager()) {
        pcfs->ClearPCFNodes();
    }
}

void SceneSensing::OnRoomNodeRemoved(const std::shared_ptr<NodeBase>& node) {
    auto meshNode = std::dynamic_pointer_cast<MeshNode>(node);
    if (!meshNode) {
        return;
    }
    if (std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache()) {
        cache->UpdateCacheForRemovedObject(meshNode);
    }
    // The selection holds weak pointers: without this step a removed node would drop out of the
    // list with no event sent.
    if (std::shared_ptr<SelectionManager> selection = GetSelectionManager()) {
        selection->DeselectNode(node);
    }
}

void SceneSensing::OnRoomNodeMoved(const std::shared_ptr<NodeBase>& node) {
    auto meshNode = std::dynamic_pointer_cast<MeshNode>(node);
    if (!meshNode) {
        return;
    }
    if (std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache()) {
        cache->UpdateCacheForMovedObject(meshNode);
    }
}

void SceneSensing::OnGizmoRemoved(const std::shared_ptr<NodeBase>& gizmo) {
    if (std::shared_ptr<SelectionManager> selection = GetSelectionManager()) {
        selection->DeselectNode(gizmo);
    }
}

// Each local pointer keeps its object alive for the whole update, even if OnShutdown empties the
// holder on another thread.
void SceneSensing::Sense(Scene& /*scene*/, int64_t deltaMs, const std::shared_ptr<Camera>& deviceCamera) {
    if (std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache()) {
        cache->Update(deltaMs, deviceCamera);
    }
    if (std::shared_ptr<PCFManager> pcfs = GetPCFManager()) {
        pcfs->Update(deltaMs, deviceCamera);
    }
}

// A missing cache counts as drawn. A cache that fails does not keep the PCF nodes from being
// drawn; its failure shows only in the return value, while a PCF failure is logged here and ends
// the call.
bool SceneSensing::Render(const RenderContext& context) {
    std::shared_ptr<ObservedGeometryCache> cache = GetObservedGeometryCache();
    const bool cacheDrawn = !cache || cache->Render(context);
    std::shared_ptr<PCFManager> pcfs = GetPCFManager();
    if (pcfs && !pcfs->RenderPCFNodes(context)) {
        LOG_WARNING("failed to render PCF Nodes");
        return false;
    }
    return cacheDrawn;
}

bool SceneSensing::IsGizmoDragRunning() const {
    std::shared_ptr<SelectionManager> selection = GetSelectionManager();
    return selection && selection->IsDragging();
}

}  // namespace qv
