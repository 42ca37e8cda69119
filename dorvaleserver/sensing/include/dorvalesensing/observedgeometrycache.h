// ObservedGeometryCache: the simulated sensors' store of the room geometry
// they have observed, as a grid of cubic blocks filled from the meshing
// camera on worker threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <glm/vec3.hpp>

#include <dorvalescene/core/aabb.h>
#include <utils/guardedptr.h>
#include <utils/threadedpooledworkqueue.h>
#include <utils/threadedworkqueue.h>

namespace qv {

namespace cfg {
class ConfigurationState;
}

class CacheRaycastView;
class Camera;
class GeometryCacheBlock;
struct CaptureView;
class NodeBase;
class ObservedGeometrySettings;
class Scene;
class SceneSensing;
struct RenderContext;

// World space is divided into axis-aligned cubes of one edge length (the
// block size). A block's key is its three whole indices as floats: on each
// axis the index of coordinate v is v / size rounded to the nearest integer,
// halves away from zero, so block k spans [(k - 1/2) size, (k + 1/2) size]
// and a coordinate on a half step belongs to the block farther from zero.
//
// The cache owns every block (its block map); everyone else holds blocks
// weakly. A block dropped by Clear lives on only while a job or reader still
// holds it.
//
// Reading (any thread, no lock, never waits for capture): GetBlockMap,
// GetBlocks, ForEachBlock and GetNonEmptyBlocks work on an immutable snapshot
// of the block map, rebuilt only after the map changed; each block's records
// are an immutable list (GeometryCacheBlock::GetData). Meshing, plane finding,
// raycasts, the renderers and session saving read the grid this way.
//
// Threads. The main thread runs Update, CaptureFromCamera, Render and
// UpdateCacheForMovedObject; the thread that removes room nodes runs
// UpdateCacheForRemovedObject; the session loader calls GetBlock. Capture
// jobs and record-dropping jobs run one at a time, in submission order, on
// the cache's update thread; a capture job hands one job per dirty block in
// the meshing frustum to the worker pool and waits for them. Both threads
// start with the first job and stop at Shutdown (or destruction).
// m_mutex guards the block map, the index range and the snapshot rebuild;
// it is never held while a block is called. m_queueMutex guards starting,
// feeding and stopping the two queues.
class ObservedGeometryCache {
public:
    using BlockPtr = std::shared_ptr<GeometryCacheBlock>;
    using WeakBlock = std::weak_ptr<GeometryCacheBlock>;
    struct KeyHash {
        size_t operator()(const glm::vec3& key) const noexcept;
    };
    using BlockMap = std::unordered_map<glm::vec3, WeakBlock, KeyHash>;
    using BlockMapPtr = std::shared_ptr<const BlockMap>;

    // One box query may span at most this many blocks; a larger box (a
    // block size far too small for the meshing frustum) is refused with an
    // error rather than filling memory.
    static constexpr double kMaxBlocksPerQuery = 1 << 20;

    // scene and sensing are not owned and not null; they must outlive every
    // job (the scene shuts the cache down before it goes). The cache reads
    // the sensing's settings and drives its renderers. No thread is started.
    ObservedGeometryCache(Scene* scene, const SceneSensing& sensing);
    // Shutdown, then the blocks are released.
    ~ObservedGeometryCache();
    ObservedGeometryCache(const ObservedGeometryCache&) = delete;
    ObservedGeometryCache& operator=(const ObservedGeometryCache&) = delete;

    // Stops taking jobs, lets the running job finish (its block jobs not yet
    // begun are skipped), discards the queued ones, then ends the worker
    // pool. Idempotent; not from a cache job.
    void Shutdown();

    // The grid.
    // The index of coordinate v for block size s (see above); never -0.
    static float IndexOf(float v, float blockSize);
    static glm::vec3 KeyOf(const glm::vec3& point, float blockSize);
    // The size the current grid uses (adopted at Clear).
    float GetCacheBlockSize() const { return m_blockSize.load(); }
    // Every block of the box's index range, created when missing, x outer,
    // z inner, ascending. Empty (logged) for an empty, non-finite or too
    // large box. Main thread.
    std::vector<WeakBlock> GetOrCreateBlocks(const AABB& box);
    // The block of one key; created when missing and create is set, else
    // empty. Any thread.
    WeakBlock GetBlock(const glm::vec3& key, bool create);
    // The current snapshot; never null. Any thread.
    BlockMapPtr GetBlockMap();
    // The live blocks of the box's index range (limited to the range of keys
    // created so far), x outer, z inner, ascending; none created.
    std::vector<WeakBlock> GetBlocks(const AABB& box);
    // The live blocks holding at least one record, in no given order.
    std::vector<WeakBlock> GetNonEmptyBlocks();
    // Visits the live blocks as GetBlocks lists them; false as soon as a
    // visit returns false.
    bool ForEachBlock(const AABB& box, const std::function<bool(const BlockPtr&)>& visit);

    // The raycasts' view of every non-empty block (see CacheRaycastView):
    // the last one built while nothing it depends on changed since, else a
    // new one. Never null. Any thread; a caller casting many rays fetches it
    // once. Lock-free while the view is current; one rebuild at a time.
    std::shared_ptr<const CacheRaycastView> GetRaycastView();

    // Driving the cache.
    // The per-frame step (main thread, while no load runs): a capture from
    // the camera, then the data renderer's tick while it is shown.
    void Update(int64_t frameTimeMs, std::shared_ptr<Camera> deviceCamera);
    // Queues one capture job for the meshing frustum of camera (a
    // MeshingCamera; any other camera captures nothing) unless one is still
    // in progress. True when a job was queued. Main thread.
    bool CaptureFromCamera(std::shared_ptr<Camera> camera);
    bool IsCaptureInProgress() const { return m_captureInProgress.load(); }
    // A room node moved: its records leave the blocks of its previous box,
    // and the blocks of its new box capture again.
    void UpdateCacheForMovedObject(std::shared_ptr<NodeBase> node);
    // A room node left the room: its records leave the blocks of its box.
    void UpdateCacheForRemovedObject(std::shared_ptr<NodeBase> node);
    // Adopts the configured block size (when valid), resets the data
    // renderer and drops every block. Under the scene's lock when it clears.
    void Clear();
    // Adopts the block-size setting when it is a positive finite number;
    // otherwise logs an error and keeps the current size. The blocks already
    // made keep theirs: Clear calls it before it drops them.
    void ConfigureBlockSize();
    // Queues job on the update thread, starting both queues first. False
    // after Shutdown.
    bool SubmitJob(std::function<void()> job);
    // Blocks until every job queued before the call has run; false after
    // Shutdown. Not from a cache job.
    bool WaitForJobs();
    // The block wire boxes and the data renderer, as the switches say. False
    // when a block failed to draw. Main thread.
    bool Render(const RenderContext& context);

    // The settings of the cache's scene.
    ObservedGeometrySettings& GetSettings() const { return m_settings; }
    // 0 when text contains "CameraFacing"; else 1 for "FullMesh" | 2 for
    // "FullBlock" (case-sensitive substrings).
    static int ParseCaptureMode(const std::string& text);
    static std::string GetCaptureModeAsString(int mode);

private:
    // The inclusive index range of box; false (logged) when it is unusable.
    bool IndexRange(const AABB& box, glm::vec3& first, glm::vec3& last) const;
    // Under m_mutex.
    BlockPtr CreateBlockLocked(const glm::vec3& key);
    void WidenRangeLocked(const glm::vec3& first, const glm::vec3& last);
    void ConfigureBlockSizeLocked();
    void RunCaptureJob(const std::vector<WeakBlock>& blocks, const CaptureView& view);

    Scene* m_scene;  // not owned
    const SceneSensing& m_sensing;  // not owned
    ObservedGeometrySettings& m_settings;  // the sensing's
    std::atomic<bool> m_snapshotStale{false};
    std::mutex m_mutex;
    std::unordered_map<glm::vec3, BlockPtr, KeyHash> m_blocks;  // guarded by m_mutex
    GuardedPtr<BlockMapPtr> m_snapshot;
    std::atomic<float> m_blockSize{1.0f};
    glm::vec3 m_largestIndex{0.0f};   // guarded by m_mutex
    glm::vec3 m_smallestIndex{0.0f};  // guarded by m_mutex
    std::atomic<bool> m_captureInProgress{false};
    std::mutex m_queueMutex;
    bool m_shutDown = false;  // guarded by m_queueMutex
    std::atomic<bool> m_stopping{false};  // set by Shutdown: block jobs not begun are skipped
    std::mutex m_raycastViewMutex;  // one rebuild of the view at a time
    std::atomic<std::shared_ptr<const CacheRaycastView>> m_raycastView;
    ThreadedWorkQueue m_updateQueue;
    ThreadedPooledWorkQueue m_workerPool;
};

}  // namespace qv
