// Scene: set-up and shutdown, node and gizmo look-ups, removal, clearing and
// the per-frame update.
#include <dorvalescene/core/scene.h>

#include <algorithm>
#include <utility>

#include <sparsedeviceevents.pb.h>

#include <dorvalescene/core/loadactivity.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scenecompanion.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/core/scenesensor.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/gizmos/aheadposegizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/renderers/bvcube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <logging/logger.h>

namespace qv {

namespace {

// The node's switch a filter names; false for a value that names none.
bool SwitchOf(const NodeBase& node, NodeFilter filter, bool& value) {
    // There is no default branch: a value outside the enum leaves the output untouched and ends at
    // the false below.
    switch (filter) {
        case NodeFilter::Selectable: value = node.IsSelectable(); return true;
        case NodeFilter::Scalable: value = node.IsScalable(); return true;
    }
    return false;
}

// Every required switch on and every excluded one off.
bool PassesFilters(const std::shared_ptr<NodeBase>& node, const std::vector<NodeFilter>& required,
                   const std::vector<NodeFilter>& excluded) {
    // An unknown filter fails the node in either list, since SwitchOf then returns false. Two
    // empty lists let every node pass.
    bool value = false;
    for (NodeFilter filter : required) {
        if (!SwitchOf(*node, filter, value) || !value) {
            return false;
        }
    }
    for (NodeFilter filter : excluded) {
        if (!SwitchOf(*node, filter, value) || value) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The cube is built from the shader manager, so m_shaderManager has to be declared before
// m_boundingBoxCube in the class. The graphs get a bare pointer to the scene, through which they
// report changes.
Scene::Scene()
    : m_splashGraph(std::make_shared<SceneGraph>(this)),
      m_roomGraph(std::make_shared<SceneGraph>(this)),
      m_gizmoGraph(std::make_shared<SceneGraph>(this)),
      m_resourceManager(std::make_shared<ResourceManager>()),
      m_mediaRecord(std::make_shared<MediaRecord>()),
      m_shaderManager(std::make_unique<ShaderManager>()),
      m_boundingBoxCube(std::make_unique<BVCube>(*m_shaderManager)) {
    // The callback reads m_inputLimits through the scene, so a limit changed later shows in the
    // next settings the pool asks for.
    m_modelImports = ModelImportPool::Create([this] { return m_inputLimits.GetModelImportSettings(); });
}

// Accepted once; a second companion is refused, not swapped in. The frame methods read m_companion
// without a lock, so it has to be set before other threads use the scene.
bool Scene::SetCompanion(std::shared_ptr<ISceneCompanion> companion) {
    if (!companion) {
        LOG_ERROR("SetCompanion failed, companion cannot be null");
        return false;
    }
    if (m_companion) {
        LOG_ERROR("SetCompanion failed, the scene already has a companion");
        return false;
    }
    m_companion = std::move(companion);
    return true;
}

Scene::~Scene() {
    // No import outlives the scene (the pool's workers read its limits).
    m_modelImports->Shutdown();
    // The companion's jobs read the scene: they end before anything goes.
    if (m_companion) {
        m_companion->OnSceneEnding();
    }
    // Does its work only if the graphics were initialized. The companion is still set here,
    // because clearing and shutdown both notify it.
    Shutdown(true);
    // Without graphics Shutdown did nothing. The roots hold their graph, so
    // the graphs are emptied to let both go.
    for (GuardedPtr<std::shared_ptr<SceneGraph>>* graph : {&m_roomGraph, &m_gizmoGraph, &m_splashGraph}) {
        if (std::shared_ptr<SceneGraph> loaded = graph->Load()) {
            loaded->Clear();
        }
    }
    // Nodes the companion still holds find no companion while it goes.
    std::shared_ptr<ISceneCompanion> companion = std::move(m_companion);
    companion.reset();
}

bool Scene::InitEventSender(std::shared_ptr<sd::IEventSender> sender) {
    if (!sender) {
        LOG_ERROR("Failed to initialize event sender, event sender cannot be null");
        return false;
    }
    // Held over the check and the store, so a Shutdown on another thread cannot slip between them
    // and leave a sender in a closed scene.
    std::lock_guard lock(m_mutex);
    if (m_shutDown.load()) {
        LOG_ERROR("InitEventSender failed, Scene has been shutdown");
        return false;
    }
    // One sender at a time: a second is refused until Shutdown has emptied the slot.
    if (m_eventSender.Load()) {
        LOG_ERROR("Failed to initialize event sender, event sender already initialized");
        return false;
    }
    m_eventSender.Store(std::move(sender));
    return true;
}

bool Scene::InitGfx() {
    if (m_shutDown.load()) {
        LOG_ERROR("InitGfx failed, Scene has been shutdown");
        return false;
    }
    // Repeated calls are harmless: once everything has succeeded, later ones return true at once.
    if (m_gfxInitialized.load()) {
        return true;
    }
    LOG_VERBOSE("Initializing scene's gfx system");
    bool ok = m_resourceManager->InitGfx();
    LOG_VERBOSE("Configuring shaders for existing nodes");
    // Nodes may have been added before the graphics existed, so the mesh nodes of all three graphs
    // get their shaders now.
    for (const std::shared_ptr<SceneGraph>& graph : {GetRoomSceneGraph(), GetGizmoSceneGraph(), GetSplashSceneGraph()}) {
        if (!graph) {
            continue;
        }
        graph->ForEachNode([](std::shared_ptr<NodeBase>& node, int) {
            if (auto meshNode = std::dynamic_pointer_cast<MeshNode>(node)) {
                meshNode->ConfigureShaders();
            }
        });
    }
    if (m_companion) {
        // The companion is initialized even if the resource manager failed, as its call stands
        // before the "&& ok". The flag is set only when both succeeded, so after a failure a later
        // call goes through all the steps again.
        ok = m_companion->InitGfx() && ok;
    }
    if (ok) {
        m_gfxInitialized.store(true);
    }
    return ok;
}

void Scene::Shutdown(bool markShutDown) {
    std::lock_guard lock(m_mutex);
    // Makes a second call a no-op, as the flag is reset at the end. A scene whose graphics never
    // came up is not marked as shut down either.
    if (!m_gfxInitialized.load()) {
        return;
    }
    // With false the scene is not marked as closed, but its graphs are released all the same, so
    // look-ups have no graph to search.
    if (markShutDown) {
        m_shutDown.store(true);
    }
    // Has to come before the sender and the graphs are dropped: it sends the cleared event and
    // needs the graphs to empty them.
    ClearSceneLocked(false, false);
    if (m_companion) {
        m_companion->OnShutdown();
    }
    // Readers that hold a copy finish with it; later ones find nothing.
    m_eventSender.Store(nullptr);
    m_roomGraph.Store(nullptr);
    m_gizmoGraph.Store(nullptr);
    m_splashGraph.Store(nullptr);
    m_resourceManager->ClearResources(true);
    // The clear above queued a clean-up for the next update; the line before has just done it.
    m_cleanResourcesPending.store(false);
    m_mediaRecord->ClearMediaRecord();
    m_gfxInitialized.store(false);
}

// Nodes.

std::vector<std::weak_ptr<NodeBase>> Scene::FindNodes(const std::vector<Uuid>& ids) {
    std::vector<std::weak_ptr<NodeBase>> found;
    if (ids.empty()) {
        return found;
    }
    for (const std::shared_ptr<SceneGraph>& graph : {GetRoomSceneGraph(), GetSplashSceneGraph(), GetGizmoSceneGraph()}) {
        // Once as many nodes as ids are found, the remaining graphs are skipped. An id listed
        // twice keeps this count out of reach, so all graphs are walked to the end.
        if (!graph || found.size() >= ids.size()) {
            continue;
        }
        graph->FindNode([&](std::shared_ptr<NodeBase>& node, int) {
            if (std::find(ids.begin(), ids.end(), node->GetID()) != ids.end()) {
                found.push_back(node);
            }
            // False ends the walk, here as soon as the last missing node has turned up.
            return found.size() < ids.size();
        });
    }
    return found;
}

// An empty weak pointer stands for both an unknown id and a scene that has been shut down; only
// the latter is logged.
std::weak_ptr<NodeBase> Scene::GetNode(const Uuid& id) {
    if (m_shutDown.load()) {
        LOG_ERROR("GetNode failed, Scene has been shutdown");
        return {};
    }
    std::vector<std::weak_ptr<NodeBase>> found = FindNodes({id});
    return found.empty() ? std::weak_ptr<NodeBase>() : found.front();
}

std::vector<std::weak_ptr<NodeBase>> Scene::GetNodes(const std::vector<Uuid>& ids) {
    // Checked before the shutdown test, so an empty request logs no error.
    if (ids.empty()) {
        return {};
    }
    if (m_shutDown.load()) {
        LOG_ERROR("GetNodes failed, Scene has been shutdown");
        return {};
    }
    return FindNodes(ids);
}

// Looks at every depth of the room and splash graphs. The exact type has to match, and the filters
// are applied on top; Unknown yields nothing.
std::vector<std::weak_ptr<NodeBase>> Scene::GetNodesOfType(NodeType type, const std::vector<NodeFilter>& required,
                                                           const std::vector<NodeFilter>& excluded) {
    std::vector<std::weak_ptr<NodeBase>> found;
    if (type == NodeType::Unknown) {
        return found;
    }
    if (m_shutDown.load()) {
        LOG_ERROR("GetNodesOfType failed, Scene has been shutdown");
        return found;
    }
    auto keep = [&](std::shared_ptr<NodeBase>& node, int) {
        if (node->GetNodeType() == type && PassesFilters(node, required, excluded)) {
            found.push_back(node);
        }
    };
    for (const std::shared_ptr<SceneGraph>& graph : {GetRoomSceneGraph(), GetSplashSceneGraph()}) {
        if (graph) {
            graph->ForEachNode(keep);
        }
    }
    // Of the gizmos only the roots: their parts are no objects of their own.
    if (std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph()) {
        NodeListPtr roots = gizmos->GetTopLevelNodes();
        for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
            if (std::shared_ptr<NodeBase> root = weakRoot.lock()) {
                // Called directly with depth 1, the depth a graph walk gives its roots.
                keep(root, 1);
            }
        }
    }
    return found;
}

// Searches the room graph alone; gizmos go through RemoveGizmo. False means that no node had the
// id, or that the scene is closed.
bool Scene::RemoveNode(const Uuid& id, bool sendEvent) {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<SceneGraph> room = GetRoomSceneGraph();
    if (m_shutDown.load() || !room) {
        LOG_ERROR("RemoveNode failed, Scene has been shutdown");
        return false;
    }
    const bool removed = room->RemoveNode(id, [&](std::shared_ptr<NodeBase>& node, int) {
        if (m_companion) {
            // Runs before the node is detached, so the companion still finds it with its parent
            // and graph.
            m_companion->OnRoomNodeRemoved(node);
        }
    });
    // Sent only after a real removal, and only the removed node itself is named, not its children.
    if (removed && sendEvent) {
        if (std::shared_ptr<sd::IEventSender> sender = GetEventSender()) {
            sd::NodesDeletedEvent event;
            event.add_deleted_nodes()->set_uuid(id.ToString());
            sender->Send(event);
        }
    }
    return removed;
}

// Gizmos.

bool Scene::AddGizmo(std::shared_ptr<NodeBase> gizmo) {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph();
    if (m_shutDown.load() || !gizmos) {
        LOG_ERROR("AddGizmo failed, Scene has been shutdown");
        return false;
    }
    // The graph logs why it refuses.
    if (!gizmos->AddTopLevelNode(gizmo)) {
        return false;
    }
    m_sceneChanged.store(true);
    return true;
}

bool Scene::RemoveGizmo(const Uuid& id) {
    // A closed scene has no gizmos left, so the gizmo counts as removed and nothing is logged.
    if (m_shutDown.load()) {
        return true;
    }
    // Released after the lock: a gizmo's destructor may call back into its
    // owner (an image target removes its target), which must not run under
    // the scene's lock.
    std::shared_ptr<NodeBase> removed;
    std::lock_guard lock(m_mutex);
    return RemoveGizmoLocked(id, &removed);
}

// The caller holds m_mutex. Through the optional output it receives a reference to the gizmo, so
// that it decides when the last one goes. A missing graph counts as success, an unknown id gives
// false.
bool Scene::RemoveGizmoLocked(const Uuid& id, std::shared_ptr<NodeBase>* removed) {
    std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph();
    if (!gizmos) {
        return true;
    }
    // The loop only finds the gizmo to notify the companion and hand it out; the graph's own call
    // at the end does the removal and supplies the result.
    NodeListPtr roots = gizmos->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
        std::shared_ptr<NodeBase> root = weakRoot.lock();
        if (!root || root->GetID() != id) {
            continue;
        }
        if (m_companion) {
            // Told while the gizmo is still a root of the graph.
            m_companion->OnGizmoRemoved(root);
        }
        m_sceneChanged.store(true);
        if (removed != nullptr) {
            *removed = std::move(root);
        }
        break;
    }
    return gizmos->RemoveTopLevelNode(id);
}

std::weak_ptr<AHeadposeGizmo> Scene::GetHeadposeGizmoNode() {
    if (m_shutDown.load()) {
        LOG_ERROR("GetHeadposeGizmoNode failed, Scene has been shutdown");
        return {};
    }
    // The cached reference is weak, so it keeps no gizmo alive. Once that gizmo is gone the roots
    // are searched again and the next find is cached.
    std::weak_ptr<AHeadposeGizmo> cached = m_headposeGizmo.Load();
    if (!cached.expired()) {
        return cached;
    }
    std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph();
    if (!gizmos) {
        return {};
    }
    NodeListPtr roots = gizmos->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
        std::shared_ptr<NodeBase> root = weakRoot.lock();
        if (!root || root->GetNodeType() != NodeType::HeadposeGizmo) {
            continue;
        }
        if (auto headpose = std::dynamic_pointer_cast<AHeadposeGizmo>(root)) {
            m_headposeGizmo.Store(headpose);
            return headpose;
        }
    }
    return {};
}

// Clearing and the frame.

void Scene::ClearScene(bool now, bool onlyRemovableGizmos, bool keepSplash) {
    if (m_shutDown.load()) {
        LOG_ERROR("ClearScene failed, Scene has been shutdown");
        return;
    }
    if (!now) {
        m_clearPending.store(true);
        return;
    }
    std::lock_guard lock(m_mutex);
    // Asked again under the lock, since a Shutdown may have finished while this thread waited for
    // it.
    if (m_shutDown.load()) {
        LOG_ERROR("ClearScene failed, Scene has been shutdown");
        return;
    }
    ClearSceneLocked(onlyRemovableGizmos, keepSplash);
}

bool Scene::IsLoading() const {
    // Loaded once into a local, so the null test and the call use the same pointer even if another
    // thread swaps it. No activity set means not loading.
    const ILoadActivity* activity = m_loadActivity.load();
    return activity != nullptr && activity->IsLoading();
}

// Carries out a deferred clear on the calling thread instead of waiting for the next Update.
void Scene::SettlePendingClear() {
    if (!m_clearPending.load()) {
        return;
    }
    std::lock_guard lock(m_mutex);
    // Another thread may have carried it out meanwhile.
    if (m_clearPending.load() && !m_shutDown.load()) {
        ClearSceneLocked(true, true);
    }
}

// The caller holds m_mutex. The companion is told first, while the nodes are still in their
// graphs.
void Scene::ClearSceneLocked(bool onlyRemovableGizmos, bool keepSplash) {
    if (m_companion) {
        m_companion->OnClear();
    }
    // Also while shutting down: the roots hold their graph, so a graph that
    // is released uncleared would never be freed, nor the GL objects of its
    // meshes.
    if (std::shared_ptr<SceneGraph> room = GetRoomSceneGraph()) {
        room->Clear();
    }
    if (std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph()) {
        if (onlyRemovableGizmos) {
            gizmos->RemoveTopLevelNodesIf([](std::shared_ptr<NodeBase>& root) {
                auto gizmo = std::dynamic_pointer_cast<GizmoNode>(root);
                // Roots that are not a GizmoNode stay too, as the failed cast gives false.
                return gizmo && gizmo->IsRequestingRemoval();
            });
        } else {
            gizmos->Clear();
        }
    }
    if (!keepSplash) {
        if (std::shared_ptr<SceneGraph> splash = GetSplashSceneGraph()) {
            splash->Clear();
        }
    }
    m_mediaRecord->ClearMediaRecord();
    // The registries still hold the cleared nodes' meshes, materials and
    // textures; the next update (main thread, which owns their GL objects)
    // frees those nothing else holds. A room loaded meanwhile holds what it
    // shares with the cleared one, which stays.
    m_cleanResourcesPending.store(true);
    m_sceneChanged.store(true);
    m_clearPending.store(false);
    // Sent last, when the graphs are already empty, but still under the scene's lock. During
    // Shutdown this is the last event before the sender is dropped.
    if (std::shared_ptr<sd::IEventSender> sender = GetEventSender()) {
        sender->Send(sd::SceneClearedEvent());
    }
}

// The deferred form leaves the work to the next Update and drops logReferenced, since that
// clean-up runs with false.
void Scene::CleanResources(bool now, bool logReferenced) {
    if (!now) {
        m_cleanResourcesPending.store(true);
        return;
    }
    m_resourceManager->ClearResources(logReferenced);
    m_cleanResourcesPending.store(false);
}

// Returns whether anything changed in this frame: a clear, a gizmo that left, a recomputed room
// box or a gizmo that reports a change of its own.
bool Scene::Update(int64_t deltaMs) {
    // Called every frame: a shut-down scene has nothing to update and says
    // nothing.
    std::shared_ptr<SceneGraph> room = GetRoomSceneGraph();
    std::shared_ptr<SceneGraph> gizmos = GetGizmoSceneGraph();
    if (m_shutDown.load() || !room || !gizmos) {
        return false;
    }
    bool changed = false;
    if (m_clearPending.load()) {
        // Empties the graphs in place, so the room and gizmos fetched above stay usable for the
        // rest of the frame.
        ClearScene(true, true, true);
        changed = true;
    }
    // Placed after the clear, which sets this flag, so both happen in one frame. The flag is taken
    // before the work starts, and a request that arrives meanwhile is left for the next frame.
    if (m_cleanResourcesPending.exchange(false)) {
        m_resourceManager->ClearResources(false);
    }

    std::vector<Uuid> leaving;
    NodeListPtr gizmoRoots = gizmos->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weakRoot : *gizmoRoots) {
        // A root that has died meanwhile locks to null, and the cast then gives null as well.
        auto gizmo = std::dynamic_pointer_cast<GizmoNode>(weakRoot.lock());
        if (gizmo && gizmo->IsRequestingRemoval()) {
            leaving.push_back(gizmo->GetID());
        }
    }
    for (const Uuid& id : leaving) {
        RemoveGizmo(id);
    }
    changed = changed || !leaving.empty();

    // The walk visits a parent before its children, so a moved parent is brought up to date first.
    room->ForEachNode([&](std::shared_ptr<NodeBase>& node, int) {
        if (!node->IsDirty()) {
            return;
        }
        // Makes the block below recompute the room's box in this same frame.
        m_sceneChanged.store(true);
        if (m_companion) {
            // Called before the update, while the node still counts as dirty.
            m_companion->OnRoomNodeMoved(node);
        }
        node->UpdateIfDirty();
    });

    // Cleared first, so a change made while the box is recomputed is seen by
    // the next frame.
    if (m_sceneChanged.exchange(false)) {
        // Built anew from the room's roots, as a box that is only extended could never shrink
        // after a removal. Gizmos do not count. Without a root that has a valid box it stays a
        // default AABB.
        m_sceneAabb = AABB();
        NodeListPtr roots = room->GetTopLevelNodes();
        for (const std::weak_ptr<NodeBase>& weakRoot : *roots) {
            if (std::shared_ptr<NodeBase> root = weakRoot.lock()) {
                const AABB box = root->GetAABB();
                // An empty box would stretch the room's to the float limits.
                if (box.min.x <= box.max.x) {
                    m_sceneAabb.AddAABB(box);
                }
            }
        }
        changed = true;
    }

    // Fetched again, so the gizmos removed above are not updated any more.
    gizmoRoots = gizmos->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weakRoot : *gizmoRoots) {
        if (auto gizmo = std::dynamic_pointer_cast<GizmoNode>(weakRoot.lock()); gizmo && gizmo->UpdateGizmo(deltaMs)) {
            changed = true;
        }
    }
    return changed;
}

// The companion senses first, then the sensors in the order they were added, all with the same
// time step and camera.
void Scene::UpdateSensing(int64_t deltaMs, std::shared_ptr<Camera> deviceCamera) {
    if (m_shutDown.load()) {
        return;
    }
    if (m_companion) {
        m_companion->Sense(*this, deltaMs, deviceCamera);
    }
    // Without a lock: a sensor may call back into the scene.
    const std::shared_ptr<const SensorList> sensors = m_sensors.Load();
    if (sensors) {
        for (const std::shared_ptr<ISceneSensor>& sensor : *sensors) {
            sensor->Sense(*this, deltaMs, deviceCamera);
        }
    }
}

void Scene::AddSensor(std::shared_ptr<ISceneSensor> sensor) {
    if (!sensor) {
        return;
    }
    // Serializes the writers. Each copies the list, changes the copy and publishes it, and without
    // the lock two of them could start from the same list and one change would be lost.
    std::lock_guard lock(m_sensorMutex);
    const std::shared_ptr<const SensorList> current = m_sensors.Load();
    auto next = current ? std::make_shared<SensorList>(*current) : std::make_shared<SensorList>();
    // Duplicates are not filtered: a sensor added twice is called twice per pass.
    next->push_back(std::move(sensor));
    m_sensors.Store(std::move(next));
}

void Scene::RemoveSensor(const ISceneSensor* sensor) {
    std::lock_guard lock(m_sensorMutex);
    const std::shared_ptr<const SensorList> current = m_sensors.Load();
    if (!current) {
        return;
    }
    auto next = std::make_shared<SensorList>(*current);
    // Compares addresses and drops every entry of that sensor. A pointer that is not in the list
    // changes nothing.
    std::erase_if(*next, [sensor](const std::shared_ptr<ISceneSensor>& held) { return held.get() == sensor; });
    m_sensors.Store(std::move(next));
}

}  // namespace qv
