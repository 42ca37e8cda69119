// The observed-geometry cache on the sample room, block size 1.0:
// - frames until every block of the room is clean, per capture mode
//   (FullMesh and FullBlock together, and CameraFacing), the meshing camera
//   turning through the same path from the room's centre (counter "frames",
//   -1 when 400 frames do not do it; "observed" is the share of the room's
//   faces captured by then);
// - the capture job: one frame captured into an empty grid, from the call to
//   the end of its block jobs;
// - the main thread's share of a frame, CaptureFromCamera alone (the goal is
//   well under 1 ms);
// - cache raycasts (through the cache's raycast view, as the raycast device
//   casts, and RaycastCacheBlocks over a list of the non-empty blocks of the
//   fully observed room) against the same rays in a plain loop over the
//   room's triangles with glm's intersectRayTriangle, in world space
//   (throughput counter "rays/s"; "hit_share" the share of the rays that
//   hit). The capture benchmarks give wall time and, as CPU, the whole
//   process's: the capture's jobs run on the cache's worker threads.
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>
#include <glm/gtx/intersect.hpp>

#include <logging/logger.h>
#include <sampleroom/sampleroomlayout.h>
#include <sparsedevice/ieventsender.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalegeometry/raycast.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/cacheraycast.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalesensing/cacheraycastview.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/scenesensing.h>

#include "sampleroombench.h"

namespace {

using namespace qv;

// The camera path: eight headings, level and at two pitches each way.
std::vector<glm::quat> Path() {
    std::vector<glm::quat> path;
    for (float pitch : {0.0f, 0.6f, -0.6f, 1.3f, -1.3f}) {
        for (int heading = 0; heading < 8; ++heading) {
            const float yaw = heading * glm::quarter_pi<float>();
            const glm::vec3 forward(std::cos(pitch) * std::cos(yaw), std::sin(pitch), std::cos(pitch) * std::sin(yaw));
            path.push_back(glm::quatLookAt(forward, glm::vec3(0, 1, 0)));
        }
    }
    return path;
}

struct Room {
    DorvaleServer server;
    std::shared_ptr<ObservedGeometryCache> cache;
    std::shared_ptr<MeshingCamera> camera;
    std::vector<glm::vec3> triangles;  // world space, three per triangle
    AABB roomBox;                      // around every triangle
    std::vector<Ray> rays;

    Room() {
        bench::LoadSampleRoom(server, QV_SAMPLEROOM_ARCHIVE);
        cache = server.GetSensing().GetObservedGeometryCache();
        camera = std::make_shared<MeshingCamera>(&server.GetScene(), "DeviceViewCamera", 64, 64, 45.0f, 0.1f, 100.0f,
                                                 224, 172, 45.0f, 0.3f, 4.0f);
        camera->InitChildren();
        camera->SetWorldPosition({0.0f, sampleroom::kHeight / 2.0f, 0.0f});
        server.GetScene().GetRoomSceneGraph()->ForEachNode([this](std::shared_ptr<NodeBase>& node, int) {
            auto mesh = std::dynamic_pointer_cast<MeshNode>(node);
            if (!mesh || !mesh->GetMesh()) {
                return;
            }
            const glm::mat4 world = mesh->GetWorldTransform();
            for (const auto& entry : mesh->GetMesh()->GetMeshEntries()) {
                for (uint32_t index : entry->GetIndices()) {
                    triangles.push_back(TransformPoint(world, entry->GetPositions()[index]));
                    roomBox.AddPoint(triangles.back());
                }
            }
        });
        std::mt19937 engine(11);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        for (int i = 0; i < 256; ++i) {
            const glm::vec3 origin(unit(engine) * 1.5f, 1.25f + unit(engine) * 0.8f, unit(engine) * 1.2f);
            glm::vec3 direction(unit(engine), unit(engine), unit(engine));
            if (glm::length(direction) < 0.1f) {
                direction = glm::vec3(1, 0, 0);
            }
            rays.push_back(Ray{origin, glm::normalize(direction)});
        }
    }
    ~Room() {
        cache->Shutdown();
    }

    // Frames of the path until no block of the room's box is dirty (blocks
    // made for a frustum's box outside the room stay dirty and empty until a
    // frustum meets them); -1 when 400 do not do it. observed: the share of
    // the room's faces captured by then.
    int FramesUntilClean(int mode, double& observed) {
        server.GetSensing().GetObservedGeometrySettings().SetCaptureMode(mode);
        cache->Clear();
        const std::vector<glm::quat> path = Path();
        int frames = -1;
        for (int frame = 0; frame < 400 && frames < 0; ++frame) {
            camera->SetWorldRotation(path[frame % path.size()]);
            cache->CaptureFromCamera(camera);
            cache->WaitForJobs();
            bool clean = true;
            cache->ForEachBlock(roomBox, [&clean](const ObservedGeometryCache::BlockPtr& block) {
                clean = !block->IsDirty();
                return clean;
            });
            frames = clean ? frame + 1 : -1;
        }
        std::set<std::pair<const MeshEntry*, uint32_t>> faces;
        for (const auto& weak : cache->GetNonEmptyBlocks()) {
            for (const GeometryCacheData& record : *weak.lock()->GetData()) {
                for (uint32_t face : *record.GetFaces()) {
                    faces.emplace(record.GetEntry().lock().get(), face);
                }
            }
        }
        observed = static_cast<double>(faces.size()) / static_cast<double>(triangles.size() / 3);
        return frames;
    }
};

Room& GetRoom() {
    static Room room;
    return room;
}

void BM_FramesUntilClean(benchmark::State& state) {
    Room& room = GetRoom();
    const int mode = static_cast<int>(state.range(0));
    int frames = 0;
    double observed = 0.0;
    for (auto _ : state) {
        frames = room.FramesUntilClean(mode, observed);
    }
    state.counters["frames"] = frames;
    state.counters["observed"] = observed;
    state.SetLabel(ObservedGeometryCache::GetCaptureModeAsString(mode));
}
BENCHMARK(BM_FramesUntilClean)
    ->Arg(kCaptureModeFullMesh | kCaptureModeFullBlock)
    ->Arg(kCaptureModeCameraFacing)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// One frame into an empty grid: the whole capture job.
void BM_CaptureJob(benchmark::State& state) {
    Room& room = GetRoom();
    room.server.GetSensing().GetObservedGeometrySettings().SetCaptureMode(static_cast<int>(state.range(0)));
    room.camera->SetWorldRotation(Path()[0]);
    for (auto _ : state) {
        state.PauseTiming();
        room.cache->Clear();
        state.ResumeTiming();
        room.cache->CaptureFromCamera(room.camera);
        room.cache->WaitForJobs();
    }
    state.SetLabel(ObservedGeometryCache::GetCaptureModeAsString(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_CaptureJob)
    ->Arg(kCaptureModeFullMesh | kCaptureModeFullBlock)
    ->Arg(kCaptureModeCameraFacing)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The main thread's part of a frame: the view, the blocks, the queued job.
void BM_CaptureFromCameraMainThread(benchmark::State& state) {
    Room& room = GetRoom();
    room.server.GetSensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeCameraFacing);
    const std::vector<glm::quat> path = Path();
    size_t frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        room.cache->WaitForJobs();
        room.camera->SetWorldRotation(path[frame++ % path.size()]);
        state.ResumeTiming();
        benchmark::DoNotOptimize(room.cache->CaptureFromCamera(room.camera));
    }
    room.cache->WaitForJobs();
}
BENCHMARK(BM_CaptureFromCameraMainThread)->Unit(benchmark::kMicrosecond);

// Every time: the capture benchmarks, run interleaved, clear the cache.
void ObserveWholeRoom(Room& room) {
    double share = 0.0;
    room.FramesUntilClean(kCaptureModeFullMesh | kCaptureModeFullBlock, share);
}

// As a caller casting many rays: the cache's view, fetched again only when
// it is no longer current (checked for every ray), then the nearest hit
// through its hierarchy, as the plain loop keeps only the nearest.
void BM_CacheRaycast(benchmark::State& state) {
    Room& room = GetRoom();
    ObserveWholeRoom(room);
    size_t ray = 0;
    size_t hits = 0;
    size_t blocks = 0;
    size_t faces = 0;
    std::shared_ptr<const CacheRaycastView> view;
    for (auto _ : state) {
        if (!view || !view->IsCurrent()) {
            view = room.cache->GetRaycastView();
        }
        RaycastHit nearest;
        hits += view->CastNearest(room.rays[ray++ % room.rays.size()], false, nearest) ? 1 : 0;
        blocks = view->GetBlockCount();
        faces = view->GetTriangleCount();
        benchmark::DoNotOptimize(nearest.distance);
    }
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["blocks"] = static_cast<double>(blocks);
    state.counters["faces"] = static_cast<double>(faces);
    // The share of the rays the room's own triangles answer with a front
    // face: what a fully observed cache must match.
    size_t sceneHits = 0;
    for (const Ray& r : room.rays) {
        sceneHits += RaycastScene(room.server.GetScene(), r, kRaycastFilterAll, false).empty() ? 0 : 1;
    }
    state.counters["scene_hit_share"] = static_cast<double>(sceneHits) / static_cast<double>(room.rays.size());
}
BENCHMARK(BM_CacheRaycast);

// The whole hit list (one hit per block holding the face): through the
// view, and through RaycastCacheBlocks over a list of the blocks (every
// record of every block, without the view).
void BM_CacheRaycastAllHits(benchmark::State& state) {
    Room& room = GetRoom();
    ObserveWholeRoom(room);
    size_t ray = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const std::shared_ptr<const CacheRaycastView> view = room.cache->GetRaycastView();
        const std::vector<RaycastHit> found = view->Cast(room.rays[ray++ % room.rays.size()], false);
        hits += found.empty() ? 0 : 1;
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CacheRaycastAllHits);

void BM_CacheBlocksRaycast(benchmark::State& state) {
    Room& room = GetRoom();
    ObserveWholeRoom(room);
    const auto blocks = room.cache->GetNonEmptyBlocks();
    size_t ray = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const std::vector<RaycastHit> found = RaycastCacheBlocks(blocks, room.rays[ray++ % room.rays.size()], false);
        hits += found.empty() ? 0 : 1;
        benchmark::DoNotOptimize(found.data());
    }
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["blocks"] = static_cast<double>(blocks.size());
}
BENCHMARK(BM_CacheBlocksRaycast);

// The reference: every triangle of the room, in world space, nearest hit kept.
void BM_PlainLoopRaycast(benchmark::State& state) {
    Room& room = GetRoom();
    size_t ray = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const Ray& r = room.rays[ray++ % room.rays.size()];
        float nearest = -1.0f;
        glm::vec2 bary;
        float distance = 0.0f;
        for (size_t i = 0; i + 2 < room.triangles.size(); i += 3) {
            if (glm::intersectRayTriangle(r.origin, r.direction, room.triangles[i], room.triangles[i + 1],
                                          room.triangles[i + 2], bary, distance) &&
                distance > 0.0f && (nearest < 0.0f || distance < nearest)) {
                nearest = distance;
            }
        }
        hits += nearest > 0.0f ? 1 : 0;
        benchmark::DoNotOptimize(nearest);
    }
    state.counters["rays/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.counters["triangles"] = static_cast<double>(room.triangles.size() / 3);
}
BENCHMARK(BM_PlainLoopRaycast);

}  // namespace

QV_BENCHMARK_MAIN();
