// CoPlanarRenderer: the debug view of plane finding, drawing the coplanar
// features of the observed geometry in one of seven modes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <utils/threadedworkqueue.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class Material;
class Mesh;
class MeshEntry;
class Scene;
class Shader;
class ShaderManager;
struct RenderContext;

// One per scene (SceneSensing::GetCoPlanarRenderer). A worker thread gathers the
// features of the cache's non-empty blocks, merges them across blocks,
// finalises them and publishes the list (FindCoPlanarFeatures); the render
// thread draws the published list.
//
// Threads. Main thread: Tick. Any thread: Reset (the scene clears under its
// own lock from command threads: Reset never waits for the worker, it
// abandons the running job, whose result is then dropped), GetFeatures.
// Render thread: RenderFeatures, InitGfx, ReleaseGfx and everything graphic
// (poly mesh, material, colour cache). The worker's job stops early, and
// publishes nothing, when a load starts, a scene clear is pending or a Reset
// came. m_featureMutex guards the published list and the job generation.
// Settings are atomics (the colour under a mutex), any thread.
class CoPlanarRenderer {
public:
    enum RenderMode : int32_t {
        kOuter = 0,
        kOuterBoundary = 1,
        kInner = 2,
        kInnerBoundary = 3,
        kHoles = 4,
        kBoundaryEdges = 5,
        kConvexHulls = 6,
    };
    using FeatureList = std::vector<CoPlanarFeaturePtr>;
    using FeatureListPtr = std::shared_ptr<const FeatureList>;

    // Starts the worker.
    CoPlanarRenderer();
    // Abandons a running job and stops the worker, waiting for it.
    ~CoPlanarRenderer();
    CoPlanarRenderer(const CoPlanarRenderer&) = delete;
    CoPlanarRenderer& operator=(const CoPlanarRenderer&) = delete;

    // Names are "Outer", "OuterBoundary", "Inner", "InnerBoundary", "Holes",
    // "BoundaryEdges", "ConvexHulls" (case-sensitive); any other text is 0,
    // any other value "Unknown Render Mode".
    static int32_t RenderModeFromString(const std::string& name);
    static std::string RenderModeToString(int32_t mode);

    // "CoPlanarShowFeatures", "CoPlanarRenderMode", "CoPlanarRenderWireframe",
    // "CoPlanarRenderOrientToGravity", "CoPlanarRenderColor",
    // "CoPlanarRenderRandomizeColor", "CoPlanarRenderUpdateIntervalMs"; the
    // scene binds them with its own. A state outlives its listeners; those
    // left on it after unbinding or after this renderer is gone do nothing.
    void RegisterSettings(cfg::ConfigurationState* state);
    void UnregisterSettings();
    bool GetShowFeatures() const;
    void SetShowFeatures(bool show);
    int32_t GetRenderMode() const;
    void SetRenderMode(int32_t mode);
    bool GetRenderWireframe() const;
    void SetRenderWireframe(bool wireframe);
    bool GetRenderOrientToGravity() const;
    void SetRenderOrientToGravity(bool gravity);
    glm::vec3 GetRenderColor() const;
    void SetRenderColor(const glm::vec3& color);
    bool GetRenderRandomizeColor() const;
    void SetRenderRandomizeColor(bool randomize);
    int32_t GetRenderUpdateIntervalMs() const;
    void SetRenderUpdateIntervalMs(int32_t intervalMs);

    // Adds elapsedMs; once more than the interval has passed, queues an
    // update job unless one is in progress. An interval of 0 never updates.
    // Main thread.
    void Tick(Scene* scene, int64_t elapsedMs);
    // The update job's work, on the calling thread (tests).
    void UpdateFeatures(Scene* scene);
    // While a job is in progress: abandons it and publishes an empty list.
    // Idle: nothing changes. Never waits.
    void Reset();
    // When the last update was of scene: abandons its job, waits until it has
    // ended and drops the published features (they look their nodes up in
    // scene). The cache calls it when it shuts down, before the scene goes.
    // The job never takes the scene's lock, so this may be called under it.
    void ForgetScene(Scene* scene);
    // Queues job on the worker, behind any update job queued before (tests
    // hold the worker with it).
    void SubmitToWorker(std::function<void()> job) { m_workQueue.SubmitWork(std::move(job)); }
    // The published list; never null. Any thread.
    FeatureListPtr GetFeatures() const;
    bool IsUpdateInProgress() const { return m_updateInProgress.load(); }

    // Render thread. True when nothing needs drawing; false (logged) when
    // drawing failed.
    bool RenderFeatures(Scene* scene, const RenderContext& context);
    // shaders: the drawn scene's manager; false (logged) without it.
    bool InitGfx(const ShaderManager* shaders);
    void ReleaseGfx();
    // The colour of item index when randomised: made once per index from
    // the renderer's own generator (blue, green, red in [0, 1]), kept
    // across frames and modes. Render thread.
    glm::vec4 GetRandomColor(size_t index);
    // The poly mesh of the last rebuild (tests).
    std::shared_ptr<Mesh> GetPolyMesh() const { return m_polyMesh; }

private:
    struct Settings;

    void RunUpdate(Scene* scene, uint64_t generation);
    // A new generation (the running job publishes nothing) and an empty list.
    void Abandon();
    glm::vec4 ItemColor(size_t index);
    bool RenderBoxes(Scene* scene, const RenderContext& context, const FeatureList& features, bool inner);
    bool RenderPolyMesh(const RenderContext& context, const FeatureList& features, int32_t mode);
    std::vector<std::shared_ptr<MeshEntry>> BuildEntries(const FeatureList& features, int32_t mode);

    // Shared with the listeners, which hold it weakly.
    const std::shared_ptr<Settings> m_settings;
    bool m_gfxInitialized = false;  // render thread
    std::atomic<bool> m_updateInProgress{false};
    std::atomic<bool> m_gfxStale{true};
    std::mutex m_tickMutex;
    int64_t m_elapsedMs = 0;  // guarded by m_tickMutex
    ThreadedWorkQueue m_workQueue;
    mutable std::mutex m_featureMutex;
    FeatureListPtr m_features;  // guarded by m_featureMutex
    // A Reset starts a new generation; changed and compared under
    // m_featureMutex when publishing, read alone by a job checking whether
    // to go on.
    std::atomic<uint64_t> m_generation{0};
    std::atomic<Scene*> m_jobScene{nullptr};  // the scene of the last update
    // Render thread.
    std::shared_ptr<Material> m_material;
    std::shared_ptr<Shader> m_shader;
    std::shared_ptr<Mesh> m_polyMesh;
    std::vector<glm::vec4> m_colorCache;
    std::minstd_rand m_random;
    int32_t m_cachedMode = 0;
    bool m_cachedRandomize = false;
};

}  // namespace qv
