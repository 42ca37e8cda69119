// CoPlanarRenderer: settings, the update job and the seven drawing modes.
#include <dorvalesensing/renderers/coplanarrenderer.h>

#include <future>
#include <unordered_set>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalesensing/planefinding.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/primitives/wireframecube.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

namespace {

// Searches for coplanar features on a work queue and draws the result in one of seven modes. Tick
// queues a search when the interval has passed, RunUpdate publishes a new list if its generation
// is still current, and RenderFeatures draws from a snapshot of that list. Outer and Inner draw a
// scaled cube per plane; the other modes draw one mesh that is rebuilt only when m_gfxStale is
// set. Raising m_generation is how a running search is told to stop and its result discarded.
constexpr const char* kShowKey = "CoPlanarShowFeatures";
constexpr const char* kModeKey = "CoPlanarRenderMode";
constexpr const char* kWireframeKey = "CoPlanarRenderWireframe";
constexpr const char* kGravityKey = "CoPlanarRenderOrientToGravity";
constexpr const char* kCoplanarColorKey = "CoPlanarRenderColor";
constexpr const char* kRandomizeKey = "CoPlanarRenderRandomizeColor";
constexpr const char* kIntervalKey = "CoPlanarRenderUpdateIntervalMs";
constexpr const char* kPolyMeshName = "CoPlanar Poly Mesh";

// The index of a name is the mode number that RenderModeFromString returns, so the order here must
// match the mode constants.
constexpr const char* kModeNames[] = {"Outer", "OuterBoundary", "Inner", "InnerBoundary",
                                      "Holes", "BoundaryEdges", "ConvexHulls"};

// The live mesh node and entry of a boundary record; both null when either
// is gone.
struct LiveSource {
    std::shared_ptr<NodeBase> node;
    std::shared_ptr<MeshEntry> entry;
};

// Returns both pointers or neither, so callers may test only the entry and then use the node. The
// shared pointers keep both alive while the caller copies from them.
LiveSource Live(const BoundaryData& record) {
    LiveSource live{record.sourceNode.lock(), record.meshEntry.lock()};
    if (!live.node || !live.entry) {
        return {};
    }
    return live;
}

// The segments of a closed polygon: (v[k], v[k + 1]) and the closing one.
void AppendClosedLoop(const std::vector<glm::vec3>& loop, std::vector<glm::vec3>& segments) {
    for (size_t k = 0; k < loop.size(); ++k) {
        segments.push_back(loop[k]);
        // The modulo closes the loop: a, b, c gives the pairs a-b, b-c and c-a, six points for
        // GL_LINES. An empty loop adds nothing.
        segments.push_back(loop[(k + 1) % loop.size()]);
    }
}

void AppendEdges(const BoundaryEdgeSet& edges, const std::vector<glm::vec3>& positions,
                 std::vector<glm::vec3>& segments) {
    for (const BoundaryEdge& edge : edges) {
        // The indices come from the boundary record and the positions from the live entry, so both
        // ends are checked. A bad edge is dropped whole, which keeps the points in pairs.
        if (edge.first < positions.size() && edge.second < positions.size()) {
            segments.push_back(positions[edge.first]);
            segments.push_back(positions[edge.second]);
        }
    }
}

}  // namespace

struct CoPlanarRenderer::Settings {
    BoundState bound{nullptr};
    std::atomic<bool> show{false};
    // May hold a number that names no mode; RenderFeatures then logs an error and draws nothing.
    std::atomic<int32_t> mode{0};
    std::atomic<bool> wireframe{false};
    std::atomic<bool> gravity{false};
    std::atomic<bool> randomize{false};
    // Zero switches the timed updates in Tick off, and it is the starting value.
    std::atomic<int32_t> intervalMs{0};
    Guarded<glm::vec3> color;
};

// The feature list starts empty, not null, so GetFeatures can be dereferenced without a check.
CoPlanarRenderer::CoPlanarRenderer()
    : m_settings(std::make_shared<Settings>()), m_features(std::make_shared<const FeatureList>()) {
    m_workQueue.Start();
}

// The generation is raised before the queue is stopped, so a running search ends at its next stop
// check instead of working through all the blocks.
CoPlanarRenderer::~CoPlanarRenderer() {
    m_generation.fetch_add(1);
    m_workQueue.Stop();
}

// Settings.

int32_t CoPlanarRenderer::RenderModeFromString(const std::string& name) {
    for (int32_t mode = 0; mode < static_cast<int32_t>(std::size(kModeNames)); ++mode) {
        if (name == kModeNames[mode]) {
            return mode;
        }
    }
    // Names are compared exactly, so "holes" in lower case ends up here as Outer, like any unknown
    // or empty name.
    return kOuter;
}

// The text for an out-of-range mode is not one of the names, so turning it back into a number
// gives kOuter.
std::string CoPlanarRenderer::RenderModeToString(int32_t mode) {
    if (mode < 0 || mode >= static_cast<int32_t>(std::size(kModeNames))) {
        return "Unknown Render Mode";
    }
    return kModeNames[mode];
}

// Same pattern as a rebind: the new state replaces the old one, then each key gets a listener.
// Null only unbinds and leaves the current values alone.
void CoPlanarRenderer::RegisterSettings(cfg::ConfigurationState* state) {
    m_settings->bound.store(state);
    if (state == nullptr) {
        return;
    }
    auto listen = [this, state](const char* key, std::function<void(Settings&, const cfg::Variant&)> apply) {
        ListenWhileBound<Settings>(m_settings, state, key, std::move(apply));
    };
    auto listenBool = [&listen](const char* key, std::atomic<bool> Settings::*flag) {
        // Captures the member pointer by value, since the callback may run long after listenBool
        // is gone.
        listen(key, [flag](Settings& settings, const cfg::Variant& value) {
            (settings.*flag).store(BoolOf(value));
        });
    };
    listenBool(kShowKey, &Settings::show);
    listen(kModeKey, [](Settings& settings, const cfg::Variant& value) {
        settings.mode.store(RenderModeFromString(StringOf(value)));
    });
    listenBool(kWireframeKey, &Settings::wireframe);
    listenBool(kGravityKey, &Settings::gravity);
    listen(kCoplanarColorKey, [](Settings& settings, const cfg::Variant& value) {
        settings.color.Update([&](glm::vec3& color) { ProtoUtils::ConvertTo(value, &color); });
    });
    listenBool(kRandomizeKey, &Settings::randomize);
    listen(kIntervalKey, [](Settings& settings, const cfg::Variant& value) {
        settings.intervalMs.store(Int32Of(value));
    });
}

// Only the pointer goes; drawing continues with the last values.
void CoPlanarRenderer::UnregisterSettings() {
    m_settings->bound.store(nullptr);
}

bool CoPlanarRenderer::GetShowFeatures() const { return m_settings->show.load(); }
void CoPlanarRenderer::SetShowFeatures(bool show) {
    StoreAndWriteBack(m_settings->bound, m_settings->show, kShowKey, show);
}
int32_t CoPlanarRenderer::GetRenderMode() const { return m_settings->mode.load(); }
void CoPlanarRenderer::SetRenderMode(int32_t mode) {
    // Written first: the listener reads the name back, and a value without a
    // name must still reach the draw (which refuses it).
    WriteBack(m_settings->bound,
              [&](cfg::ConfigurationState& state) { state.SetString(kModeKey, RenderModeToString(mode)); });
    // For mode 9 the line above writes "Unknown Render Mode", which a listener turns into kOuter.
    // Storing 9 afterwards makes the draw see the value that was asked for.
    m_settings->mode.store(mode);
}
bool CoPlanarRenderer::GetRenderWireframe() const { return m_settings->wireframe.load(); }
void CoPlanarRenderer::SetRenderWireframe(bool wireframe) {
    StoreAndWriteBack(m_settings->bound, m_settings->wireframe, kWireframeKey, wireframe);
}
bool CoPlanarRenderer::GetRenderOrientToGravity() const { return m_settings->gravity.load(); }
void CoPlanarRenderer::SetRenderOrientToGravity(bool gravity) {
    StoreAndWriteBack(m_settings->bound, m_settings->gravity, kGravityKey, gravity);
}
glm::vec3 CoPlanarRenderer::GetRenderColor() const {
    return m_settings->color.Load();
}
void CoPlanarRenderer::SetRenderColor(const glm::vec3& color) {
    StoreAndWriteBack(m_settings->bound, m_settings->color, kCoplanarColorKey, color);
}
bool CoPlanarRenderer::GetRenderRandomizeColor() const { return m_settings->randomize.load(); }
void CoPlanarRenderer::SetRenderRandomizeColor(bool randomize) {
    StoreAndWriteBack(m_settings->bound, m_settings->randomize, kRandomizeKey, randomize);
}
int32_t CoPlanarRenderer::GetRenderUpdateIntervalMs() const { return m_settings->intervalMs.load(); }
void CoPlanarRenderer::SetRenderUpdateIntervalMs(int32_t intervalMs) {
    StoreAndWriteBack(m_settings->bound, m_settings->intervalMs, kIntervalKey, intervalMs);
}

// Updates.

void CoPlanarRenderer::Tick(Scene* scene, int64_t elapsedMs) {
    // Guards m_elapsedMs and keeps two ticks from passing the interval test together.
    std::lock_guard lock(m_tickMutex);
    m_elapsedMs += elapsedMs;
    const int32_t interval = GetRenderUpdateIntervalMs();
    // The interval must be exceeded, not just reached: at 100 with 50 ms ticks, the totals 50 and
    // 100 do nothing and 150 starts a search. Time keeps adding up while the interval is 0, so
    // switching updates on can start one at the next tick.
    if (interval == 0 || m_elapsedMs <= interval) {
        return;
    }
    // The exchange claims the flag, so no second job is queued while one is in progress. In that
    // case this tick is skipped, yet the timer below still restarts.
    if (!m_updateInProgress.exchange(true)) {
        // Taken when the job is queued, not when it runs, so an Abandon in between also cancels
        // it.
        const uint64_t generation = m_generation.load();
        // Lets ForgetScene tell whether a job may be using the scene it is given.
        m_jobScene.store(scene);
        m_workQueue.SubmitWork([this, scene, generation] {
            RunUpdate(scene, generation);
            // A Reset meanwhile cleared the flag already; a job queued since
            // owns it now.
            if (m_generation.load() == generation) {
                m_updateInProgress.store(false);
            }
            // Set even if the search was abandoned; at worst the mesh is rebuilt once from an
            // unchanged list.
            m_gfxStale.store(true);
        });
    }
    m_elapsedMs = 0;
}

// Runs the same search on the calling thread and returns when it is over. It takes the current
// generation, so an Abandon meanwhile keeps its result from being published.
void CoPlanarRenderer::UpdateFeatures(Scene* scene) {
    m_jobScene.store(scene);
    RunUpdate(scene, m_generation.load());
    m_gfxStale.store(true);
}

// Searches without a lock and takes m_featureMutex only to publish. With no cache, or when the
// search is stopped, the previously published list stays.
void CoPlanarRenderer::RunUpdate(Scene* scene, uint64_t generation) {
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(scene);
    if (!cache) {
        return;
    }
    // Polled throughout the search, so it ends soon after the generation moves on or the scene
    // starts loading or clearing.
    auto stop = [this, scene, generation] {
        return m_generation.load() != generation || IsPlaneFindingInterrupted(scene);
    };
    std::optional<FeatureList> found = FindCoPlanarFeatures(cache->GetNonEmptyBlocks(), true, stop);
    if (!found) {
        LOG_VERBOSE("Coplanar feature update abandoned");
        return;
    }
    auto published = std::make_shared<const FeatureList>(std::move(*found));
    std::lock_guard lock(m_featureMutex);
    // Checked again under the mutex that Abandon holds while it raises the generation. Either this
    // list is published first and Abandon replaces it with the empty one, or the new generation is
    // seen here and the list is dropped.
    if (m_generation.load() == generation) {
        m_features = std::move(published);
    }
}

// Acts only while a queued update is in progress; otherwise the published features stay as they
// are.
void CoPlanarRenderer::Reset() {
    if (m_updateInProgress.load()) {
        Abandon();
    }
}

void CoPlanarRenderer::Abandon() {
    {
        std::lock_guard lock(m_featureMutex);
        m_generation.fetch_add(1);
        m_features = std::make_shared<const FeatureList>();
    }
    // Cleared here, without waiting for the job, so the next Tick can queue a new one. The old job
    // finds another generation and leaves the flag alone.
    m_updateInProgress.store(false);
    m_gfxStale.store(true);
}

// Returns only after the queued job for this scene has ended, so the caller can go on to destroy
// the scene. Must not be called from a job on m_workQueue, because the marker would wait behind
// that very job.
void CoPlanarRenderer::ForgetScene(Scene* scene) {
    if (m_jobScene.load() != scene) {
        return;
    }
    Abandon();
    m_jobScene.store(nullptr);
    // The queue runs one job at a time: once this marker runs, the abandoned
    // job has ended.
    if (m_workQueue.IsRunning()) {
        // Shared, because a promise cannot be copied and capturing it directly would make the
        // lambda non-copyable.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ended = done->get_future();
        m_workQueue.SubmitWork([done] { done->set_value(); });
        ended.wait();
    }
}

// Hands out the current list; a later update or Abandon swaps the pointer and leaves the caller's
// list as it is.
CoPlanarRenderer::FeatureListPtr CoPlanarRenderer::GetFeatures() const {
    std::lock_guard lock(m_featureMutex);
    return m_features;
}

// Graphics.

bool CoPlanarRenderer::InitGfx(const ShaderManager* shaders) {
    if (m_gfxInitialized) {
        return true;
    }
    // A null manager and a missing shader fail alike. The initialized flag stays false, so the
    // next draw tries again.
    m_shader = shaders != nullptr ? shaders->GetShaderByName("UnlitVertColor") : nullptr;
    if (!m_shader) {
        LOG_ERROR("Failed to retrieve shader_ for CoPlanarFeature");
        return false;
    }
    m_material = std::make_shared<Material>("CoPlanar Feature Color");
    m_material->SetDiffuse(glm::vec4(GetRenderColor(), 1.0f));
    m_polyMesh = std::make_shared<Mesh>(kPolyMeshName);
    m_cachedMode = GetRenderMode();
    m_cachedRandomize = GetRenderRandomizeColor();
    // The new mesh has no entries yet; the flag makes the first mesh draw fill it.
    m_gfxStale.store(true);
    m_gfxInitialized = true;
    return true;
}

// Clearing the flag makes the next draw create everything again. The color cache is kept, so the
// random colors stay the same.
void CoPlanarRenderer::ReleaseGfx() {
    m_material.reset();
    m_shader.reset();
    m_polyMesh.reset();
    m_gfxInitialized = false;
}

// Each index keeps its color from frame to frame, because colors are made once and cached. With
// two colors cached, asking for index 4 adds three more.
glm::vec4 CoPlanarRenderer::GetRandomColor(size_t index) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    while (m_colorCache.size() <= index) {
        // Drawn in separate statements because the order in which function arguments are evaluated
        // is not fixed; this way a given random sequence yields the same colors.
        const float blue = unit(m_random);
        const float green = unit(m_random);
        const float red = unit(m_random);
        m_colorCache.emplace_back(red, green, blue, 1.0f);
    }
    return m_colorCache[index];
}

glm::vec4 CoPlanarRenderer::ItemColor(size_t index) {
    return GetRenderRandomizeColor() ? GetRandomColor(index) : glm::vec4(GetRenderColor(), 1.0f);
}

// Returns true when there is nothing to do, whether hidden or without features, and sets up the
// graphics on the first draw that needs them.
bool CoPlanarRenderer::RenderFeatures(Scene* scene, const RenderContext& context) {
    if (!GetShowFeatures()) {
        return true;
    }
    if (!m_gfxInitialized && !InitGfx(context.shaders)) {
        LOG_ERROR("CoPlanarFeature graphics have not been initialized. Need to call Create() before rendering");
        return false;
    }
    const FeatureListPtr features = GetFeatures();
    if (features->empty()) {
        return true;
    }
    const int32_t mode = GetRenderMode();
    const bool randomize = GetRenderRandomizeColor();
    // The mesh entries depend on the mode for their shape and on the randomize flag for their
    // colors, so a change in either forces a rebuild.
    if (mode != m_cachedMode || randomize != m_cachedRandomize) {
        m_gfxStale.store(true);
        m_cachedMode = mode;
        m_cachedRandomize = randomize;
    }
    m_material->SetDiffuse(glm::vec4(GetRenderColor(), 1.0f));

    GLfloat factor = 0.0f;
    GLfloat units = 0.0f;
    glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
    // Ten units less pulls the polygons toward the viewer where polygon offset is enabled, so they
    // win the usual depth test against the surface they lie on. From 0 the units become -10.
    glPolygonOffset(factor, units - 10.0f);
    bool result = false;
    switch (mode) {
        case kOuter:
        case kInner:
            result = RenderBoxes(scene, context, *features, mode == kInner);
            break;
        case kOuterBoundary:
        case kInnerBoundary:
        case kHoles:
        case kBoundaryEdges:
        case kConvexHulls:
            result = RenderPolyMesh(context, *features, mode);
            break;
        default:
            LOG_ERROR("Failed to render CoPlanar feature, invalid CoPlanar feature render mode");
            break;
    }
    // No case returns early, so the caller's offset is restored on every path, including the
    // invalid mode.
    glPolygonOffset(factor, units);
    return result;
}

bool CoPlanarRenderer::RenderBoxes(Scene* scene, const RenderContext& context, const FeatureList& features,
                                   bool inner) {
    const bool wireframe = GetRenderWireframe();
    std::shared_ptr<Mesh> cube = wireframe ? WireframeCube::GetMesh(scene) : Cube::GetMesh(scene);
    if (!cube) {
        return false;
    }
    const bool gravity = GetRenderOrientToGravity();
    const glm::vec4 plainColor(GetRenderColor(), 1.0f);
    // Two slots, because the query can report the front and back modes separately.
    GLint polygonMode[2] = {GL_FILL, GL_FILL};
    const bool lines = inner && wireframe;
    if (lines) {
        glGetIntegerv(GL_POLYGON_MODE, polygonMode);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    }
    bool result = true;
    size_t index = 0;
    auto draw = [&](const CoPlanarFeature::PlanarData& plane) {
        // All boxes share one material, so its color is set right before each draw.
        m_material->SetDiffuse(GetRenderRandomizeColor() ? GetRandomColor(index) : plainColor);
        ++index;
        MeshRenderParams params;
        params.renderContext = &context;
        // Applied from right to left: scale, rotate, then move. A plane 2 wide and 1 high scales
        // the cube by 2, 1 and 0.005, giving a thin slab.
        params.model = glm::translate(glm::mat4(1.0f), plane.position) * glm::mat4_cast(plane.rotation) *
                       glm::scale(glm::mat4(1.0f), glm::vec3(plane.width, plane.height, 0.005f));
        params.shaders = {m_shader};
        params.materials = {m_material};
        params.useReplacementShaders = false;
        params.drawMode = GL_TRIANGLES;
        // Render stands on the left of the && so that a failed box does not keep later ones from
        // being drawn.
        result = cube->Render(params) && result;
    };
    for (const CoPlanarFeaturePtr& feature : features) {
        if (!inner) {
            if (feature) {
                draw(feature->GetOuterPlane(gravity));
            } else {
                // An empty slot still uses up an index, so the random colors of the features after
                // it do not shift.
                ++index;
            }
            continue;
        }
        if (feature) {
            for (const CoPlanarFeature::PlanarData& plane : feature->GetInnerPlanes(gravity)) {
                draw(plane);
            }
        }
    }
    if (lines) {
        glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(polygonMode[0]));
    }
    // Boxes use no cached mesh. Changing to a mesh mode sets the flag again through the mode check
    // in RenderFeatures.
    m_gfxStale.store(false);
    return result;
}

// Turns the features into colored mesh entries for one mode. The color index depends on the mode:
// per feature for OuterBoundary, a running count over all features for InnerBoundary, the place
// within the feature for edges and hulls, the place within the hull for holes. With two features
// of 2 and 3 boundaries, the second feature's first boundary gets color 2 in InnerBoundary and
// color 0 in BoundaryEdges.
std::vector<std::shared_ptr<MeshEntry>> CoPlanarRenderer::BuildEntries(const FeatureList& features, int32_t mode) {
    std::vector<std::shared_ptr<MeshEntry>> entries;
    size_t boundaryCount = 0;
    for (size_t f = 0; f < features.size(); ++f) {
        const CoPlanarFeaturePtr& feature = features[f];
        if (!feature) {
            continue;
        }
        const BoundaryList boundaries = feature->GetBoundaries();
        if (mode == kOuterBoundary) {
            const CoPlanarFeature::FaceMap faces = feature->GetFaces();
            std::unordered_set<uint64_t> done;  // entries drawn for this feature
            for (const std::shared_ptr<BoundaryData>& record : boundaries) {
                LiveSource live = Live(*record);
                // Several boundaries can come from one mesh entry, while the face map is looked up
                // per entry; without the set the same faces would be added once per boundary.
                if (!live.entry || !done.insert(live.entry->GetID()).second) {
                    continue;
                }
                auto nodeFaces = faces.find(live.node->GetID());
                if (nodeFaces == faces.end()) {
                    continue;
                }
                auto entryFaces = nodeFaces->second.find(live.entry->GetID());
                if (entryFaces == nodeFaces->second.end()) {
                    continue;
                }
                auto entry = std::make_shared<MeshEntry>();
                entry->CopyFromMeshEntryFaces(live.entry, entryFaces->second, live.node->GetWorldTransform(),
                                              ItemColor(f));
                entries.push_back(std::move(entry));
            }
            continue;
        }
        for (size_t b = 0; b < boundaries.size(); ++b) {
            const std::shared_ptr<BoundaryData>& record = boundaries[b];
            if (!record) {
                continue;
            }
            // Counted before the source is checked, so a boundary whose mesh is gone keeps its
            // number and the others keep their colors.
            const size_t boundaryIndex = boundaryCount++;
            if (mode == kInnerBoundary) {
                LiveSource live = Live(*record);
                if (live.entry) {
                    auto entry = std::make_shared<MeshEntry>();
                    entry->CopyFromMeshEntryFaces(live.entry, record->faces, live.node->GetWorldTransform(),
                                                  ItemColor(boundaryIndex));
                    entries.push_back(std::move(entry));
                }
                continue;
            }
            if (mode == kBoundaryEdges) {
                LiveSource live = Live(*record);
                if (!live.entry) {
                    continue;
                }
                std::vector<glm::vec3> segments;
                // The outer loop and the holes go into one segment list, so the whole boundary has
                // one color. The positions are the entry's own, hence the node's world transform
                // below.
                AppendEdges(record->GetOuterLoop(), live.entry->GetPositions(), segments);
                for (const BoundaryEdgeSet& hole : record->GetHoles()) {
                    AppendEdges(hole, live.entry->GetPositions(), segments);
                }
                auto entry = std::make_shared<MeshEntry>();
                entry->CopyFromVertexList(segments, live.node->GetWorldTransform(), ItemColor(b));
                entries.push_back(std::move(entry));
                continue;
            }
            std::shared_ptr<const ConvexHull> hull = record->GetHull();
            if (!hull) {
                continue;
            }
            // Hull points are placed by the hull's rotation alone, so the two hull modes need no
            // live node.
            const glm::mat4 rotation = glm::mat4_cast(hull->GetRotation());
            if (mode == kHoles) {
                for (size_t i = 0; i < hull->GetHoleCount(); ++i) {
                    auto entry = std::make_shared<MeshEntry>();
                    entry->CopyFromOrderedVertexLoop(hull->GetHoleOrderedHullList(i), rotation, ItemColor(i));
                    entries.push_back(std::move(entry));
                }
                continue;
            }
            // The hull could be drawn without its mesh entry, but it is left out once that entry
            // is gone.
            if (mode == kConvexHulls && !record->meshEntry.expired()) {
                std::vector<glm::vec3> segments;
                AppendClosedLoop(hull->GetOrderedHullList(), segments);
                for (size_t i = 0; i < hull->GetHoleCount(); ++i) {
                    AppendClosedLoop(hull->GetHoleOrderedHullList(i), segments);
                }
                auto entry = std::make_shared<MeshEntry>();
                entry->CopyFromVertexList(segments, rotation, ItemColor(b));
                entries.push_back(std::move(entry));
            }
        }
    }
    return entries;
}

// Draws the cached mesh and rebuilds it first only if new features, a mode change or a fresh setup
// marked it stale.
bool CoPlanarRenderer::RenderPolyMesh(const RenderContext& context, const FeatureList& features, int32_t mode) {
    if (m_gfxStale.load()) {
        if (!m_gfxInitialized && !InitGfx(context.shaders)) {
            LOG_ERROR("Failed to initialize graphics");
            return false;
        }
        m_polyMesh->SetMeshEntries(BuildEntries(features, mode));
        m_gfxStale.store(false);
    }
    if (!m_polyMesh) {
        LOG_ERROR("Failed to render poly mesh, it is null");
        return false;
    }
    // The colors went into the entries in BuildEntries, so the shared material turns white here,
    // replacing the render color set by RenderFeatures.
    m_material->SetDiffuse(glm::vec4(1.0f));
    // The edge and hull modes hold point pairs and are drawn as GL_LINES, so the wireframe setting
    // matters only for the three triangle modes.
    const bool triangles = mode == kOuterBoundary || mode == kInnerBoundary || mode == kHoles;
    const bool lines = triangles && GetRenderWireframe();
    GLint polygonMode[2] = {GL_FILL, GL_FILL};
    if (lines) {
        glGetIntegerv(GL_POLYGON_MODE, polygonMode);
        glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);
    }
    MeshRenderParams params;
    params.renderContext = &context;
    params.model = glm::mat4(1.0f);
    params.shaders = {m_shader};
    params.materials = {m_material};
    params.useReplacementShaders = false;
    params.drawMode = triangles ? GL_TRIANGLES : GL_LINES;
    const bool result = m_polyMesh->Render(params);
    if (lines) {
        // Puts back the mode read before the draw, so line mode does not leak into whatever is
        // drawn next.
        glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(polygonMode[0]));
    }
    return result;
}

}  // namespace qv
