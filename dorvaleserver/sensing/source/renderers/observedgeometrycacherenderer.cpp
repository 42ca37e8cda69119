// ObservedGeometryCacheRenderer: settings, the update job and the draw.
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>

#include <thread>

#include <glad/gl.h>

#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {

namespace {

// Draws the faces that a scene's observed geometry cache has captured, as a wireframe. Tick counts
// time and keeps at most one job pending; the job copies cached records into mesh entries, and
// RenderFeatures draws the mesh that holds them. m_entries remembers which entry stands for which
// record, so an unchanged record costs no copy. Settings come from a bound configuration state and
// are read afresh on each tick and draw. Reset puts an empty mesh in place and leaves a drawn one
// for the render thread to delete.
constexpr const char* kCacheIntervalKey = "ObservedGeometryShowCacheDataUpdateIntervalMs";
constexpr const char* kCacheColorKey = "ObservedGeometryCacheDataRenderColor";
constexpr const char* kOnTopKey = "ObservedGeometryCacheDataRenderOnTop";
constexpr const char* kPolygonOffsetKey = "ObservedGeometryCacheDataRenderPolygonOffset";
constexpr const char* kCachePolyMeshName = "ObservedGeometryCache Poly Mesh";

}  // namespace

// Held through a shared pointer, because the setting listeners are handed it too. The fields are
// atomic or guarded, since settings, update job and draw may touch them from different threads.
struct ObservedGeometryCacheRenderer::Settings {
    BoundState bound{nullptr};
    std::atomic<int32_t> intervalMs{0};
    std::atomic<bool> onTop{false};
    std::atomic<float> polygonOffset{0.0f};
    Guarded<glm::vec3> color;
};

ObservedGeometryCacheRenderer::ObservedGeometryCacheRenderer()
    : m_settings(std::make_shared<Settings>()), m_polyMesh(std::make_shared<Mesh>(kCachePolyMeshName)) {
    m_workQueue.Start();
}

ObservedGeometryCacheRenderer::~ObservedGeometryCacheRenderer() {
    // Jobs capture this renderer by plain pointer, so the queue has to end before the members they
    // use are destroyed.
    m_workQueue.Stop();
}

// Settings.

void ObservedGeometryCacheRenderer::SetConfigurationState(cfg::ConfigurationState* state) {
    m_settings->bound.store(state);
    if (state == nullptr) {
        return;
    }
    auto listen = [this, state](const char* key, std::function<void(Settings&, const cfg::Variant&)> apply) {
        ListenWhileBound<Settings>(m_settings, state, key, std::move(apply));
    };
    listen(kCacheIntervalKey, [](Settings& settings, const cfg::Variant& value) {
        settings.intervalMs.store(Int32Of(value));
    });
    listen(kCacheColorKey, [](Settings& settings, const cfg::Variant& value) {
        settings.color.Update([&](glm::vec3& color) { ProtoUtils::ConvertTo(value, &color); });
    });
    listen(kOnTopKey, [](Settings& settings, const cfg::Variant& value) {
        settings.onTop.store(BoolOf(value));
    });
    listen(kPolygonOffsetKey, [](Settings& settings, const cfg::Variant& value) {
        settings.polygonOffset.store(FloatOf(value));
    });
}

// Listeners are not taken off here; only the bound pointer is cleared. The values read so far stay
// in force, so drawing goes on unchanged.
void ObservedGeometryCacheRenderer::ClearConfigurationState() {
    m_settings->bound.store(nullptr);
}

int32_t ObservedGeometryCacheRenderer::GetUpdateIntervalMs() const {
    return m_settings->intervalMs.load();
}

// Each setter names the same key as its listener, so a value set here and one set in the
// configuration meet in one field.
void ObservedGeometryCacheRenderer::SetUpdateIntervalMs(int32_t intervalMs) {
    StoreAndWriteBack(m_settings->bound, m_settings->intervalMs, kCacheIntervalKey, intervalMs);
}

glm::vec3 ObservedGeometryCacheRenderer::GetColor() const {
    return m_settings->color.Load();
}

void ObservedGeometryCacheRenderer::SetColor(const glm::vec3& color) {
    StoreAndWriteBack(m_settings->bound, m_settings->color, kCacheColorKey, color);
}

bool ObservedGeometryCacheRenderer::GetRenderOnTop() const {
    return m_settings->onTop.load();
}

void ObservedGeometryCacheRenderer::SetRenderOnTop(bool onTop) {
    StoreAndWriteBack(m_settings->bound, m_settings->onTop, kOnTopKey, onTop);
}

float ObservedGeometryCacheRenderer::GetPolygonOffset() const {
    return m_settings->polygonOffset.load();
}

void ObservedGeometryCacheRenderer::SetPolygonOffset(float offset) {
    StoreAndWriteBack(m_settings->bound, m_settings->polygonOffset, kPolygonOffsetKey, offset);
}

// Graphics.

bool ObservedGeometryCacheRenderer::InitGfx(const ShaderManager* shaders) {
    if (m_gfxInitialized) {
        return true;
    }
    // The plain colour shader: room models mostly carry no vertex colours,
    // and the vertex-colour shader would draw their faces black.
    m_shader = shaders != nullptr ? shaders->GetShaderByName("UnlitColor") : nullptr;
    if (!m_shader) {
        LOG_ERROR("Failed to retrieve shader for ObservedGeometryCache Feature");
        return false;
    }
    m_material = std::make_shared<Material>("ObservedGeometryCache Feature Color");
    m_material->SetDiffuse(glm::vec4(GetColor(), 1.0f));
    m_gfxInitialized = true;
    return true;
}

// Has to run on the render thread, as dropping retired meshes may delete GL buffers. The current
// mesh stays, and a later RenderFeatures sets up shader and material again.
void ObservedGeometryCacheRenderer::ReleaseGfx() {
    DropRetiredMeshes();
    if (!m_gfxInitialized) {
        return;
    }
    m_material.reset();
    m_shader.reset();
    m_gfxInitialized = false;
}

bool ObservedGeometryCacheRenderer::RenderFeatures(Scene*, const RenderContext& context) {
    if (!m_gfxInitialized && !InitGfx(context.shaders)) {
        LOG_ERROR("ObservedGeometryCache graphics have not been initialized. Need to call Create() before rendering");
        return false;
    }
    DropRetiredMeshes();
    m_material->SetDiffuse(glm::vec4(GetColor(), 1.0f));
    GLfloat factor = 0.0f;
    GLfloat units = 0.0f;
    glGetFloatv(GL_POLYGON_OFFSET_FACTOR, &factor);
    glGetFloatv(GL_POLYGON_OFFSET_UNITS, &units);
    // The setting is subtracted from the units in force: units 1 and a setting of 3 give -2.
    // Smaller depth lies nearer the viewer, so where the offset applies, a larger setting pulls
    // the wireframe forward.
    glPolygonOffset(factor, units - GetPolygonOffset());
    // Read once, so the disable here and the enable at the end match even if the setting changes
    // during the draw.
    const bool onTop = GetRenderOnTop();
    if (onTop) {
        glDisable(GL_DEPTH_TEST);
    }
    GLint polygonMode[2] = {GL_FILL, GL_FILL};
    glGetIntegerv(GL_POLYGON_MODE, polygonMode);
    glPolygonMode(GL_FRONT_AND_BACK, GL_LINE);

    MeshRenderParams params;
    params.renderContext = &context;
    params.model = glm::mat4(1.0f);
    params.shaders = {m_shader};
    params.materials = {m_material};
    params.useReplacementShaders = false;
    params.transparencyOverride = false;
    params.drawMode = GL_TRIANGLES;
    // Load gives this draw its own hold on the mesh, so a Reset on another thread can swap it
    // meanwhile. The result is kept for later, because the GL state must be put back even after a
    // failure.
    const bool result = m_polyMesh.Load()->Render(params);

    glPolygonMode(GL_FRONT_AND_BACK, static_cast<GLenum>(polygonMode[0]));
    glPolygonOffset(factor, units);
    if (onTop) {
        glEnable(GL_DEPTH_TEST);
    }
    return result;
}

// Updates.

void ObservedGeometryCacheRenderer::Tick(Scene* scene, int64_t elapsedMs) {
    // Reset holds the same mutex throughout, so no job can be submitted while it has the queue
    // stopped.
    std::lock_guard lock(m_queueMutex);
    m_elapsedMs += elapsedMs;
    const int32_t interval = GetUpdateIntervalMs();
    // The time must exceed the interval: at 100 ms with ticks of 40, the sums 40 and 80 pass by
    // and 120 starts an update. The surplus 20 is not carried over, since the count restarts at 0.
    if (interval == 0 || m_elapsedMs <= interval) {
        return;
    }
    // If the previous job is still pending, this round is skipped and the next chance comes a full
    // interval later. The job keeps the plain scene pointer, so the scene must live until it ends.
    if (!m_updatePending.exchange(true)) {
        m_workQueue.SubmitWork([this, scene] {
            UpdateCacheData(scene);
            m_updatePending.store(false);
        });
    }
    m_elapsedMs = 0;
}

void ObservedGeometryCacheRenderer::UpdateCacheData(Scene* scene) {
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(scene);
    if (cache) {
        // Every record of every non-empty block is looked at, not only those
        // of dirty blocks: a block captured whole turns clean within the
        // pass that filled it, and would otherwise never be drawn.
        std::vector<GeometryCacheData> records;
        for (const ObservedGeometryCache::WeakBlock& weak : cache->GetNonEmptyBlocks()) {
            if (std::shared_ptr<GeometryCacheBlock> block = weak.lock()) {
                const GeometryCacheBlock::RecordListPtr data = block->GetData();
                records.insert(records.end(), data->begin(), data->end());
            }
        }
        UpdatePolyMeshes(records, m_polyMesh.Load());
    }
    // Comes after the copying, so an id queued while this pass was adding its record is still
    // taken out. Runs without a cache too.
    ProcessRemovals();
}

void ObservedGeometryCacheRenderer::UpdatePolyMeshes(const std::vector<GeometryCacheData>& records,
                                                     const std::shared_ptr<Mesh>& polyMesh) {
    Mesh::EntryList added;
    std::vector<std::shared_ptr<MeshEntry>> retired;
    {
        std::lock_guard lock(m_entriesMutex);
        for (const GeometryCacheData& record : records) {
            std::shared_ptr<MeshEntry> source = record.GetEntry().lock();
            if (!source || record.GetSource().expired()) {
                continue;
            }
            const GeometryCacheData::FaceSetPtr faces = record.GetFaces();
            const uint64_t count = faces->size();
            auto found = m_entries.find(record.GetID());
            // The face count serves as the sign of change: an entry made from 10 faces is kept
            // while the record has 10 and rebuilt at 14. A whole copy is final.
            if (found != m_entries.end() && (found->second.wholeCopy || found->second.faceCount == count)) {
                continue;
            }
            // A changed record gets a new entry and its old one is retired,
            // so the draw never sees an entry half rebuilt.
            const bool whole = found != m_entries.end() && record.IsComplete();
            // A record met for the first time is copied by its faces, complete or not; only one
            // that has changed since and is now complete is copied whole.
            auto entry = std::make_shared<MeshEntry>();
            const bool built = whole ? entry->CopyFromMeshEntry(source, record.GetTransform())
                                     : entry->CopyFromPartialMeshEntry(source, *faces, record.GetTransform());
            // An older entry stays in the map and the mesh, and the next pass tries again.
            if (!built) {
                continue;
            }
            if (found != m_entries.end()) {
                retired.push_back(found->second.meshEntry);
            }
            m_entries[record.GetID()] = PolyEntry{entry, count, whole};
            added.push_back(std::move(entry));
        }
    }
    for (const std::shared_ptr<MeshEntry>& entry : retired) {
        entry->MarkForRemoval();
    }
    if (!added.empty()) {
        polyMesh->AddMeshEntries(added);
    }
    std::this_thread::yield();
}

// Only queues the id, under a mutex of its own, so the caller need not wait for m_entriesMutex,
// which is held while faces are copied.
void ObservedGeometryCacheRenderer::RemoveCacheData(uint64_t recordId) {
    std::lock_guard lock(m_removalMutex);
    m_removals.push_back(recordId);
}

void ObservedGeometryCacheRenderer::ProcessRemovals() {
    std::vector<uint64_t> removals;
    {
        std::lock_guard lock(m_removalMutex);
        removals.swap(m_removals);
    }
    std::lock_guard lock(m_entriesMutex);
    for (uint64_t id : removals) {
        auto found = m_entries.find(id);
        if (found != m_entries.end()) {
            found->second.meshEntry->MarkForRemoval();
            m_entries.erase(found);
        }
    }
}

void ObservedGeometryCacheRenderer::Reset() {
    // Held to the end, so Tick never meets a stopped queue. Reset must not be called from a job,
    // for Stop would then wait for that very job.
    std::lock_guard queueLock(m_queueMutex);
    // Stop waits for a running job, so none outlives the reset.
    m_workQueue.Stop();
    // A job that was queued but never ran would leave the flag up, and Tick would then submit
    // nothing more.
    m_updatePending.store(false);
    m_elapsedMs = 0;
    {
        std::lock_guard lock(m_entriesMutex);
        m_entries.clear();
    }
    {
        std::lock_guard lock(m_removalMutex);
        m_removals.clear();
    }
    std::shared_ptr<Mesh> previous = m_polyMesh.Load();
    m_polyMesh.Store(std::make_shared<Mesh>(kCachePolyMeshName));
    // A mesh that was drawn holds GL buffers, which only the render thread
    // may delete; one never drawn goes here.
    if (previous && previous->IsGfxInitialized()) {
        std::lock_guard lock(m_retiredMutex);
        m_retiredMeshes.push_back(std::move(previous));
    }
    m_workQueue.Start();
}

void ObservedGeometryCacheRenderer::DropRetiredMeshes() {
    // Declared outside the block, so the meshes are destroyed after the mutex is released. This
    // may delete GL buffers, so callers must be on the render thread.
    std::vector<std::shared_ptr<Mesh>> retired;
    {
        std::lock_guard lock(m_retiredMutex);
        retired.swap(m_retiredMeshes);
    }
}

size_t ObservedGeometryCacheRenderer::GetRetiredMeshCount() {
    std::lock_guard lock(m_retiredMutex);
    return m_retiredMeshes.size();
}

size_t ObservedGeometryCacheRenderer::GetEntryCount() {
    std::lock_guard lock(m_entriesMutex);
    return m_entries.size();
}

}  // namespace qv
