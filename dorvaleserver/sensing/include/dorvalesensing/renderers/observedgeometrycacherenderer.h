// ObservedGeometryCacheRenderer: the debug view of the observed-geometry
// cache's records as a wireframe over the room.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include <utils/guardedptr.h>
#include <utils/threadedworkqueue.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class GeometryCacheData;
class Material;
class Mesh;
class MeshEntry;
class Scene;
class Shader;
class ShaderManager;
struct RenderContext;

// One per scene (SceneSensing::GetObservedGeometryCacheRenderer). A worker thread
// turns the records of the cache's dirty non-empty blocks into entries of one
// "poly mesh" (one entry per record, in world space), rebuilt when a record's
// face count changes and frozen once the record is complete; the render
// thread draws the poly mesh as lines.
//
// Threads. Main thread: Tick. The clearing thread: Reset. Render
// thread (the main thread's pass): RenderFeatures, InitGfx. Worker (its own
// queue, one job at a time): UpdateCacheData; only jobs touch m_entries,
// and Reset stops the worker before it empties the map, so a job never runs
// across a Reset. Any thread: RemoveCacheData (m_removalMutex). The poly
// mesh pointer is a GuardedPtr: a job holds the mesh it started with, and
// Reset publishes a new one, so entries built for the old mesh never reach
// the new. A replaced mesh that was drawn waits in m_retiredMeshes for the
// render thread, which deletes its GL buffers (RenderFeatures, ReleaseGfx).
// Settings are atomics (the colour under a mutex), any thread.
class ObservedGeometryCacheRenderer {
public:
    // Starts the worker.
    ObservedGeometryCacheRenderer();
    // Stops the worker, waiting for a running job.
    ~ObservedGeometryCacheRenderer();
    ObservedGeometryCacheRenderer(const ObservedGeometryCacheRenderer&) = delete;
    ObservedGeometryCacheRenderer& operator=(const ObservedGeometryCacheRenderer&) = delete;

    // Settings "ObservedGeometryShowCacheDataUpdateIntervalMs",
    // "ObservedGeometryCacheDataRenderColor", "...RenderOnTop" and
    // "...RenderPolygonOffset"; the scene binds them with its own. A state
    // outlives its listeners; those left on it after unbinding or after this
    // renderer is gone do nothing.
    void SetConfigurationState(cfg::ConfigurationState* state);
    void ClearConfigurationState();
    int32_t GetUpdateIntervalMs() const;
    void SetUpdateIntervalMs(int32_t intervalMs);
    glm::vec3 GetColor() const;
    void SetColor(const glm::vec3& color);
    bool GetRenderOnTop() const;
    void SetRenderOnTop(bool onTop);
    float GetPolygonOffset() const;
    void SetPolygonOffset(float offset);

    // Material and shader ("UnlitColor" of shaders, the drawn scene's
    // manager); false (logged) without it or without shaders. Render thread.
    bool InitGfx(const ShaderManager* shaders);
    void ReleaseGfx();
    // Draws the poly mesh as lines with the colour, polygon offset and depth
    // switch of the settings. Render thread.
    bool RenderFeatures(Scene* scene, const RenderContext& context);
    // Adds ms; once more than the interval has passed, queues an update job
    // unless one is pending. An interval of 0 never updates. Main thread.
    void Tick(Scene* scene, int64_t elapsedMs);
    // The update job: the records of the dirty non-empty blocks of the
    // scene's cache into the poly mesh, then the queued removals. Worker
    // thread (tests call it directly).
    void UpdateCacheData(Scene* scene);
    // Queues the entry of a record for retirement at the next update. Any
    // thread.
    void RemoveCacheData(uint64_t recordId);
    // Stops the worker (waiting for a running job), forgets every entry and
    // removal, starts a fresh poly mesh and restarts the worker. The scene's
    // clear calls it, on whichever thread clears; the material and shader
    // stay (ReleaseGfx, render thread, drops them), and so does the old poly
    // mesh when it was drawn, until the render thread's next draw or
    // ReleaseGfx.
    void Reset();

    // For tests: the number of entries built, the poly mesh's live entries,
    // and the replaced meshes waiting for the render thread.
    size_t GetEntryCount();
    size_t GetRetiredMeshCount();
    std::shared_ptr<Mesh> GetPolyMesh() const { return m_polyMesh.Load(); }
    bool IsUpdatePending() const { return m_updatePending.load(); }

private:
    struct PolyEntry {
        std::shared_ptr<MeshEntry> meshEntry;
        uint64_t faceCount = 0;
        bool wholeCopy = false;
    };

    struct Settings;

    void UpdatePolyMeshes(const std::vector<GeometryCacheData>& records, const std::shared_ptr<Mesh>& polyMesh);
    void ProcessRemovals();
    // Destroys the replaced poly meshes. Render thread.
    void DropRetiredMeshes();

    // Shared with the listeners, which hold it weakly.
    const std::shared_ptr<Settings> m_settings;
    bool m_gfxInitialized = false;  // render thread
    std::atomic<bool> m_updatePending{false};
    std::mutex m_queueMutex;  // a tick, and a reset's stop and restart
    ThreadedWorkQueue m_workQueue;
    int64_t m_elapsedMs = 0;  // guarded by m_queueMutex
    std::mutex m_entriesMutex;  // guards m_entries (jobs, Reset, tests)
    std::unordered_map<uint64_t, PolyEntry> m_entries;
    std::mutex m_removalMutex;
    std::vector<uint64_t> m_removals;  // guarded by m_removalMutex
    std::shared_ptr<Material> m_material;  // render thread
    std::shared_ptr<Shader> m_shader;      // render thread
    GuardedPtr<std::shared_ptr<Mesh>> m_polyMesh;
    std::mutex m_retiredMutex;
    std::vector<std::shared_ptr<Mesh>> m_retiredMeshes;  // guarded by m_retiredMutex
};

}  // namespace qv
