// ObservedGeometryCache: the grid, capture and record-dropping jobs, drawing
// and the settings.
#include <dorvalesensing/observedgeometrycache.h>

#include <algorithm>

#include <cmath>
#include <future>

#include <glm/common.hpp>
#include <glm/vector_relational.hpp>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalescene/core/geometryepoch.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalesensing/cacheraycastview.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <dorvalesensing/scenesensing.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/boundsettings.h>

namespace qv {

namespace {

// Keeps captured geometry in a sparse grid of blocks with whole-number keys, and fills it from a
// camera's view. CaptureFromCamera collects the blocks around the view; one job on the update
// queue then hands a capture for each block in view to the worker pool and waits for them. Moved
// and removed nodes go through the same queue. m_mutex guards the blocks, their index range and
// changes of block size, while readers work on a snapshot of weak pointers that is rebuilt when
// stale. After Shutdown no job is accepted, so captures and WaitForJobs return false.
bool Finite(const glm::vec3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The world extent of the grid: no block is made with an index farther
// from 0 on any axis. A box or key beyond it (a head pose sent far away)
// makes no block, so one pose cannot make a capture collect more than the
// room could hold; the bound also keeps each index step exact in a float.
constexpr float kWorldExtentIndex = 1 << 20;

// Whether a key lies within the grid's world extent (false for NaN).
bool InWorld(const glm::vec3& key) {
    return std::abs(key.x) <= kWorldExtentIndex && std::abs(key.y) <= kWorldExtentIndex &&
           std::abs(key.z) <= kWorldExtentIndex;
}

}  // namespace

size_t ObservedGeometryCache::KeyHash::operator()(const glm::vec3& key) const noexcept {
    // std::hash<float> gives 0 and -0 one hash, as equality wants.
    size_t seed = 0;
    for (int axis = 0; axis < 3; ++axis) {
        seed ^= std::hash<float>()(key[axis]) + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    }
    return seed;
}

// The snapshot starts as an empty map rather than null, so it can be searched before the first
// block is made.
ObservedGeometryCache::ObservedGeometryCache(Scene* scene, const SceneSensing& sensing)
    : m_scene(scene),
      m_sensing(sensing),
      m_settings(sensing.GetObservedGeometrySettings()),
      m_snapshot(std::make_shared<const BlockMap>()) {}

ObservedGeometryCache::~ObservedGeometryCache() {
    Shutdown();
    // Declared outside the lock so that the blocks are destroyed after m_mutex is released.
    std::unordered_map<glm::vec3, BlockPtr, KeyHash> blocks;
    {
        std::lock_guard lock(m_mutex);
        blocks.swap(m_blocks);
    }
}

void ObservedGeometryCache::Shutdown() {
    {
        std::lock_guard lock(m_queueMutex);
        if (m_shutDown) {
            return;
        }
        // Set under the mutex that SubmitJob holds, so no later job can start the queue or the
        // pool again once they are stopped.
        m_shutDown = true;
    }
    // Block jobs still queued end at once, so the running capture job does
    // not hold the shutdown up.
    m_stopping.store(true);
    // The update thread first: a capture job in progress waits for its block
    // jobs, which the pool must still be there to run.
    m_updateQueue.Stop();
    m_workerPool.Shutdown();
    // The coplanar renderer's job reads this scene's blocks.
    m_sensing.GetCoPlanarRenderer().ForgetScene(m_scene);
}

// The grid.

float ObservedGeometryCache::IndexOf(float v, float blockSize) {
    // Rounds to the nearest index, halves away from zero, so block k is centred on k * blockSize.
    // With size 2, 0.9 gives 1.9 / 2 and index 0, 1 gives 2 / 2 and index 1, and -1 gives -2 / 2
    // and index -1. Adding 0 turns the -0 that -0.9 would give into 0.
    return std::trunc((std::copysign(blockSize / 2.0f, v) + v) / blockSize) + 0.0f;
}

glm::vec3 ObservedGeometryCache::KeyOf(const glm::vec3& point, float blockSize) {
    return glm::vec3(IndexOf(point.x, blockSize), IndexOf(point.y, blockSize), IndexOf(point.z, blockSize));
}

bool ObservedGeometryCache::IndexRange(const AABB& box, glm::vec3& first, glm::vec3& last) const {
    if (!Finite(box.min) || !Finite(box.max) || box.min.x > box.max.x || box.min.y > box.max.y ||
        box.min.z > box.max.z) {
        return false;
    }
    const float size = m_blockSize.load();
    // Both ends are inclusive: with size 2, a side from -1.5 to 2.5 gives indices -1 to 1, which
    // is three blocks.
    first = KeyOf(box.min, size);
    last = KeyOf(box.max, size);
    // A block size of 0 divides to infinity or NaN, which is caught here.
    return Finite(first) && Finite(last);
}

ObservedGeometryCache::BlockPtr ObservedGeometryCache::CreateBlockLocked(const glm::vec3& key) {
    // The caller holds m_mutex. The lookup adds a null slot for a new key, which is filled at
    // once. The snapshot is just marked stale, so a run of new blocks costs one rebuild at the
    // next read.
    BlockPtr& slot = m_blocks[key];
    if (!slot) {
        slot = std::make_shared<GeometryCacheBlock>(m_scene, m_blockSize.load(), key);
        m_snapshotStale.store(true);
    }
    return slot;
}

void ObservedGeometryCache::WidenRangeLocked(const glm::vec3& first, const glm::vec3& last) {
    // The caller holds m_mutex. ForEachBlock cuts its box to these bounds, so a block made without
    // widening them could be missed. They shrink again in Clear.
    m_largestIndex = glm::max(m_largestIndex, last);
    m_smallestIndex = glm::min(m_smallestIndex, first);
}

std::vector<ObservedGeometryCache::WeakBlock> ObservedGeometryCache::GetOrCreateBlocks(const AABB& box) {
    std::vector<WeakBlock> result;
    // The range and the blocks with one size: a clear on another thread
    // cannot change it halfway.
    std::lock_guard lock(m_mutex);
    glm::vec3 first;
    glm::vec3 last;
    if (!IndexRange(box, first, last)) {
        LOG_VERBOSE("GetOrCreateBlocks skipped a box without a usable extent");
        return result;
    }
    if (!InWorld(first) || !InWorld(last)) {
        LOG_VERBOSE("GetOrCreateBlocks skipped a box reaching past the world extent (%s to %s)",
                    Vec3ToString(box.min).c_str(), Vec3ToString(box.max).c_str());
        return result;
    }
    // Counted in double, since a box across the whole world extent spans more than 2^63 blocks,
    // past a signed 64-bit integer. Indices -1 to 1 on the three axes give 3 * 3 * 3 = 27.
    const glm::dvec3 span = glm::dvec3(last) - glm::dvec3(first) + 1.0;
    // An oversized box yields no blocks rather than a part of them, and CaptureFromCamera takes
    // the empty result as no capture.
    if (span.x * span.y * span.z > kMaxBlocksPerQuery) {
        LOG_ERROR("GetOrCreateBlocks failed, the box spans %.0f blocks of size %f (at most %.0f)",
                  span.x * span.y * span.z, m_blockSize.load(), kMaxBlocksPerQuery);
        return result;
    }
    result.reserve(static_cast<size_t>(span.x * span.y * span.z));
    for (float x = first.x; x <= last.x; x += 1.0f) {
        for (float y = first.y; y <= last.y; y += 1.0f) {
            for (float z = first.z; z <= last.z; z += 1.0f) {
                result.push_back(CreateBlockLocked(glm::vec3(x, y, z)));
            }
        }
    }
    WidenRangeLocked(first, last);
    return result;
}

ObservedGeometryCache::WeakBlock ObservedGeometryCache::GetBlock(const glm::vec3& key, bool create) {
    if (!create) {
        const BlockMapPtr snapshot = GetBlockMap();
        if (auto found = snapshot->find(key); found != snapshot->end()) {
            return found->second;
        }
        return {};
    }
    // Looked up under the lock, not in the snapshot, which every block made
    // makes stale: a session of many blocks would rebuild it for each.
    if (!InWorld(key)) {
        LOG_ERROR("GetBlock failed, block key %s is not a number or lies past %.0f", Vec3ToString(key).c_str(),
                  kWorldExtentIndex);
        return {};
    }
    // A fractional key is cut toward zero and -0 becomes 0: (1.7, -0.4, 2) turns into (1, 0, 2).
    const glm::vec3 whole = glm::trunc(key) + 0.0f;
    std::lock_guard lock(m_mutex);
    BlockPtr block = CreateBlockLocked(whole);
    WidenRangeLocked(whole, whole);
    return block;
}

ObservedGeometryCache::BlockMapPtr ObservedGeometryCache::GetBlockMap() {
    // Tested first without the lock, so readers of a current snapshot do not wait for m_mutex, and
    // again under it, because another caller may have rebuilt the map meanwhile.
    if (m_snapshotStale.load()) {
        std::lock_guard lock(m_mutex);
        if (m_snapshotStale.load()) {
            auto map = std::make_shared<BlockMap>();
            map->reserve(m_blocks.size());
            // The map holds weak pointers, so a snapshot still in use does not keep blocks alive
            // that Clear has dropped.
            for (const auto& [key, block] : m_blocks) {
                map->emplace(key, block);
            }
            // Stored before the flag is cleared: a reader that sees the flag down must find the
            // new map, not the old one.
            m_snapshot.Store(std::move(map));
            m_snapshotStale.store(false);
        }
    }
    return m_snapshot.Load();
}

bool ObservedGeometryCache::ForEachBlock(const AABB& box, const std::function<bool(const BlockPtr&)>& visit) {
    glm::vec3 first;
    glm::vec3 last;
    if (!IndexRange(box, first, last)) {
        return true;
    }
    {
        std::lock_guard lock(m_mutex);
        // Cuts the box to the indices used since the last Clear, so a huge box does not walk empty
        // space.
        first = glm::max(first, m_smallestIndex);
        last = glm::min(last, m_largestIndex);
    }
    const BlockMapPtr snapshot = GetBlockMap();
    // A box outside the used range ends with first past last: 5 to 2 gives -2, raised to 0. The
    // clamp is per axis, as two negative spans would multiply to a positive count.
    const glm::dvec3 span = glm::max(glm::dvec3(last) - glm::dvec3(first) + 1.0, glm::dvec3(0.0));
    if (span.x * span.y * span.z > static_cast<double>(snapshot->size())) {
        // A range wider than the grid holds (blocks far apart): the keys of
        // the grid are sorted rather than the range walked.
        std::vector<glm::vec3> keys;
        for (const auto& [key, block] : *snapshot) {
            if (glm::all(glm::greaterThanEqual(key, first)) && glm::all(glm::lessThanEqual(key, last))) {
                keys.push_back(key);
            }
        }
        // The same order as the loops below, x then y then z, so the path taken does not change
        // the order of visits.
        std::sort(keys.begin(), keys.end(), [](const glm::vec3& a, const glm::vec3& b) {
            return a.x != b.x ? a.x < b.x : (a.y != b.y ? a.y < b.y : a.z < b.z);
        });
        for (const glm::vec3& key : keys) {
            if (BlockPtr block = snapshot->at(key).lock(); block && !visit(block)) {
                return false;
            }
        }
        return true;
    }
    for (float x = first.x; x <= last.x; x += 1.0f) {
        for (float y = first.y; y <= last.y; y += 1.0f) {
            for (float z = first.z; z <= last.z; z += 1.0f) {
                auto found = snapshot->find(glm::vec3(x, y, z));
                if (found == snapshot->end()) {
                    continue;
                }
                if (BlockPtr block = found->second.lock(); block && !visit(block)) {
                    return false;
                }
            }
        }
    }
    return true;
}

std::vector<ObservedGeometryCache::WeakBlock> ObservedGeometryCache::GetBlocks(const AABB& box) {
    std::vector<WeakBlock> result;
    ForEachBlock(box, [&result](const BlockPtr& block) {
        result.push_back(block);
        return true;
    });
    return result;
}

std::vector<ObservedGeometryCache::WeakBlock> ObservedGeometryCache::GetNonEmptyBlocks() {
    std::vector<WeakBlock> result;
    const BlockMapPtr snapshot = GetBlockMap();
    for (const auto& [key, weak] : *snapshot) {
        if (BlockPtr block = weak.lock(); block && !block->IsEmpty()) {
            result.push_back(block);
        }
    }
    return result;
}

std::shared_ptr<const CacheRaycastView> ObservedGeometryCache::GetRaycastView() {
    std::shared_ptr<const CacheRaycastView> view = m_raycastView.load();
    if (view && view->IsCurrent()) {
        return view;
    }
    // GetBlockMap may take m_mutex while this lock is held, so code holding m_mutex must not ask
    // for the view.
    std::lock_guard lock(m_raycastViewMutex);
    view = m_raycastView.load();
    if (view && view->IsCurrent()) {
        return view;  // another caller rebuilt it
    }
    // Read before the blocks: a change meanwhile leaves the new view stale.
    const uint64_t epoch = GeometryEpoch::Current();
    std::vector<BlockPtr> blocks;
    for (const WeakBlock& weak : GetNonEmptyBlocks()) {
        if (BlockPtr block = weak.lock()) {
            blocks.push_back(std::move(block));
        }
    }
    view = CacheRaycastView::Build(blocks, epoch);
    m_raycastView.store(view);
    return view;
}

// Driving the cache.

void ObservedGeometryCache::Update(int64_t frameTimeMs, std::shared_ptr<Camera> deviceCamera) {
    CaptureFromCamera(std::move(deviceCamera));
    if (GetSettings().GetShowCacheData()) {
        m_sensing.GetObservedGeometryCacheRenderer().Tick(m_scene, frameTimeMs);
    }
    if (m_sensing.GetCoPlanarRenderer().GetShowFeatures()) {
        m_sensing.GetCoPlanarRenderer().Tick(m_scene, frameTimeMs);
    }
}

bool ObservedGeometryCache::CaptureFromCamera(std::shared_ptr<Camera> camera) {
    if (m_captureInProgress.load()) {
        return false;
    }
    auto meshingCamera = std::dynamic_pointer_cast<MeshingCamera>(camera);
    std::shared_ptr<Frustum> frustum = meshingCamera ? meshingCamera->GetMeshingFrustum() : nullptr;
    if (!frustum) {
        return false;
    }
    CaptureView view;
    view.position = camera->GetWorldPosition();
    // The camera looks along its own negative z axis, so turning (0, 0, -1) by its rotation gives
    // the view direction in the world.
    view.forward = camera->GetWorldRotation() * glm::vec3(0.0f, 0.0f, -1.0f);
    // Planes and box from the corners at the camera's pose now: the
    // frustum node's own box follows the camera only once the scene has
    // updated its gizmos.
    view.planes = frustum->GetPlanes();
    view.bounds = AABB();
    for (const glm::vec3& corner : frustum->GetWorldCorners()) {
        view.bounds.AddPoint(corner);
    }
    view.captureMode = GetSettings().GetCaptureMode();
    std::vector<WeakBlock> blocks = GetOrCreateBlocks(view.bounds);
    if (blocks.empty()) {
        return false;
    }
    // Raised before the job is submitted, because the job clears the flag itself and could finish
    // first; a store after that would leave the flag up and stop further captures.
    m_captureInProgress.store(true);
    if (!SubmitJob([this, blocks = std::move(blocks), view] { RunCaptureJob(blocks, view); })) {
        m_captureInProgress.store(false);
        return false;
    }
    return true;
}

void ObservedGeometryCache::RunCaptureJob(const std::vector<WeakBlock>& blocks, const CaptureView& view) {
    std::vector<std::future<void>> jobs;
    for (const WeakBlock& weak : blocks) {
        BlockPtr block = weak.lock();
        if (!block || !AABBIntersectsFrustum(block->GetAABB(), view.planes)) {
            continue;
        }
        if (m_stopping.load()) {
            break;
        }
        jobs.push_back(m_workerPool.SubmitWork([this, weak, view] {
            // Tested when the pool gets to the job, as the block may have gone or stopped being
            // dirty, or a shutdown begun, since it was queued.
            if (BlockPtr alive = weak.lock(); alive && !m_stopping.load() && alive->IsDirty()) {
                alive->CaptureGeometry(view);
            }
        }));
    }
    // Waiting keeps the flag up until the block jobs are done. wait does not rethrow what a job
    // threw, so the flag is cleared even then.
    for (std::future<void>& job : jobs) {
        job.wait();
    }
    m_captureInProgress.store(false);
}

void ObservedGeometryCache::UpdateCacheForMovedObject(std::shared_ptr<NodeBase> node) {
    if (!node) {
        return;
    }
    LOG_VERBOSE("Updating geometry cache for moved object");
    // Both boxes are copied now, on the caller's thread; by the time the jobs run the node may
    // have moved again or be gone.
    const AABB previous = node->GetPreviousAABB();
    const AABB current = node->GetAABB();
    // The jobs name the node without holding it: a node the scene dropped
    // meanwhile goes at once, with its meshes, and its records still match.
    const std::weak_ptr<NodeBase> weak = node;
    // Blocks under the old box are passed false and those under the new box true. A block under
    // both gets both calls, submitted in that order.
    SubmitJob([this, weak, previous] {
        ForEachBlock(previous, [&weak](const BlockPtr& block) {
            block->RemoveObject(weak, false);
            return true;
        });
    });
    SubmitJob([this, weak, current] {
        ForEachBlock(current, [&weak](const BlockPtr& block) {
            block->RemoveObject(weak, true);
            return true;
        });
    });
}

void ObservedGeometryCache::UpdateCacheForRemovedObject(std::shared_ptr<NodeBase> node) {
    if (!node) {
        return;
    }
    LOG_VERBOSE("Updating geometry cache for removed object");
    const AABB box = node->GetAABB();
    const std::weak_ptr<NodeBase> weak = node;
    // The copied box leads to the blocks, so the job does not need the node to be alive; the weak
    // pointer serves to match its records.
    SubmitJob([this, weak, box] {
        ForEachBlock(box, [&weak](const BlockPtr& block) {
            block->RemoveObject(weak, false);
            return true;
        });
    });
}

void ObservedGeometryCache::Clear() {
    m_sensing.GetObservedGeometryCacheRenderer().Reset();
    m_sensing.GetCoPlanarRenderer().Reset();
    std::unordered_map<glm::vec3, BlockPtr, KeyHash> dropped;
    {
        std::lock_guard lock(m_mutex);
        // A new block size is taken up as the grid is emptied, because a key names a place only
        // together with the size: index 3 is centred at 6 with size 2 and at 1.5 with size 0.5.
        if (GetSettings().GetBlockSize() != m_blockSize.load()) {
            ConfigureBlockSizeLocked();
        }
        dropped.swap(m_blocks);
        m_snapshotStale.store(true);
        m_largestIndex = glm::vec3(0.0f);
        m_smallestIndex = glm::vec3(0.0f);
    }
    // Bumped after the grid is emptied, so a raycast view built from the old blocks stops counting
    // as current.
    GeometryEpoch::Bump();
}

void ObservedGeometryCache::ConfigureBlockSize() {
    std::lock_guard lock(m_mutex);
    ConfigureBlockSizeLocked();
}

void ObservedGeometryCache::ConfigureBlockSizeLocked() {
    const float size = GetSettings().GetBlockSize();
    // Written as a negated test so that NaN, for which size > 0 is false, is refused as well.
    if (!(size > 0.0f) || !std::isfinite(size)) {
        LOG_ERROR("ConfigureBlockSize refused block size %f, keeping %f: it must be a positive number", size,
                  m_blockSize.load());
        return;
    }
    LOG_VERBOSE("Configuring block size to %f", size);
    m_blockSize.store(size);
}

bool ObservedGeometryCache::SubmitJob(std::function<void()> job) {
    std::lock_guard lock(m_queueMutex);
    if (m_shutDown) {
        return false;
    }
    // Pool and queue start with the first job, the pool first because a capture job hands work to
    // it. The thread count is read here, so a changed setting has no effect while the pool runs; a
    // negative one counts as 0.
    if (!m_workerPool.IsRunning()) {
        m_workerPool.Startup(static_cast<unsigned>(std::max(0, GetSettings().GetWorkerThreads())));
    }
    if (!m_updateQueue.IsRunning()) {
        m_updateQueue.Start();
    }
    m_updateQueue.SubmitWork(std::move(job));
    return true;
}

bool ObservedGeometryCache::WaitForJobs() {
    // Held by a shared pointer because std::function needs a copyable callable and std::promise
    // cannot be copied.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> future = done->get_future();
    if (!SubmitJob([done] { done->set_value(); })) {
        return false;
    }
    // A job on the update queue must not call this: it would hold the update thread while waiting
    // for a later job on it.
    future.wait();
    return true;
}

bool ObservedGeometryCache::Render(const RenderContext& context) {
    bool result = true;
    if (GetSettings().IsRenderEnabled()) {
        const BlockMapPtr snapshot = GetBlockMap();
        for (const auto& [key, weak] : *snapshot) {
            BlockPtr block = weak.lock();
            // A block that fails makes the result false but the rest are still drawn. A failure of
            // the coplanar features below is logged without changing the result.
            if (block && !block->Render(context)) {
                LOG_WARNING("failed to render observed geometry cache block %s", block->GetID().ToString().c_str());
                result = false;
            }
        }
    }
    if (GetSettings().GetShowCacheData()) {
        m_sensing.GetObservedGeometryCacheRenderer().RenderFeatures(m_scene, context);
    }
    if (!m_sensing.GetCoPlanarRenderer().RenderFeatures(m_scene, context)) {
        LOG_WARNING("failed to render coplanar features");
    }
    return result;
}

// Capture modes.

int ObservedGeometryCache::ParseCaptureMode(const std::string& text) {
    // CameraFacing wins over the other words wherever it stands in the text. Otherwise the flags
    // add up: FullMeshFullBlock sets both, and text with neither word gives 0.
    if (text.find("CameraFacing") != std::string::npos) {
        return kCaptureModeCameraFacing;
    }
    return (text.find("FullMesh") != std::string::npos ? kCaptureModeFullMesh : 0) |
           (text.find("FullBlock") != std::string::npos ? kCaptureModeFullBlock : 0);
}

std::string ObservedGeometryCache::GetCaptureModeAsString(int mode) {
    if (mode == kCaptureModeCameraFacing) {
        return "CameraFacing";
    }
    // The words are joined without a separator, which ParseCaptureMode can read back because it
    // searches for them inside the text.
    std::string text;
    if ((mode & kCaptureModeFullMesh) != 0) {
        text += "FullMesh";
    }
    if ((mode & kCaptureModeFullBlock) != 0) {
        text += "FullBlock";
    }
    if (text.empty()) {
        LOG_WARNING("Unknown geometry cache capture mode - defaulting to Camera Facing");
        return "CameraFacing";
    }
    return text;
}

}  // namespace qv
