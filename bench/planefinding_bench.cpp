// Plane finding on the sample room, block size 1.0, every block captured
// whole (FullMesh): the time from a complete capture to finalised features
// (every block's features rebuilt, merged across blocks, boundaries, hulls,
// outer and inner planes), for the room as built and scaled 2x and 4x, and
// for rotation steps of 1, 5 and 15 degrees. Counters: "features" found,
// "matched" of the room's seven planes (floor, ceiling, four walls, table
// top), and over those the largest centre error and size error in metres.
//
// Planes queries on the same rooms: the time from a query's first frame
// (UpdateTracker) to its tracker being ready with the chosen planes, through
// the planes work queue, for a box over the whole room and every
// orientation, with boundaries. Warm: the blocks' features are already built
// (a room observed earlier); cold: every block rebuilds its features first
// (the first query after a capture). Counter: "planes" reported.
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cmath>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include <logging/logger.h>
#include <sampleroom/sampleroomlayout.h>
#include <sparsedevice/ieventsender.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalesensing/planefinding.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/planesquerytracker.h>
#include <dorvalesensing/scenesensing.h>
#include <utils/threadedworkqueue.h>

#include "planes.pb.h"

#include "sampleroombench.h"

namespace {

using namespace qv;
using namespace qv::sampleroom;

struct ExpectedPlane {
    glm::vec3 centre;
    glm::vec3 normal;
    float longer;
    float shorter;
};

std::vector<ExpectedPlane> RoomPlanes(float scale) {
    const float midY = kHeight / 2.0f;
    std::vector<ExpectedPlane> planes = {
        {{0, kFloorY, 0}, {0, 1, 0}, kWidth, kDepth},
        {{0, kCeilingY, 0}, {0, -1, 0}, kWidth, kDepth},
        {{0, midY, kMinZ}, {0, 0, 1}, kWidth, kHeight},
        {{0, midY, kMaxZ}, {0, 0, -1}, kWidth, kHeight},
        {{kMinX, midY, 0}, {1, 0, 0}, kDepth, kHeight},
        {{kMaxX, midY, 0}, {-1, 0, 0}, kDepth, kHeight},
        {{(kTableTop.minX + kTableTop.maxX) / 2, kTableTopY, (kTableTop.minZ + kTableTop.maxZ) / 2},
         {0, 1, 0},
         kTableTop.maxX - kTableTop.minX,
         kTableTop.maxZ - kTableTop.minZ},
    };
    for (ExpectedPlane& plane : planes) {
        plane.centre *= scale;
        plane.longer *= scale;
        plane.shorter *= scale;
    }
    return planes;
}

struct Room {
    DorvaleServer server;
    std::shared_ptr<ObservedGeometryCache> cache;

    explicit Room(float scale) {
        bench::LoadSampleRoom(server, QV_SAMPLEROOM_ARCHIVE);
        cache = server.GetSensing().GetObservedGeometryCache();
        AABB box;
        for (const auto& weak : *server.GetScene().GetRoomSceneGraph()->GetTopLevelNodes()) {
            if (std::shared_ptr<NodeBase> node = weak.lock()) {
                node->SetLocalScale(glm::vec3(scale));
                node->UpdateIfDirty();
                box.AddAABB(node->GetAABB());
            }
        }
        // Every block of the room captures it whole.
        CaptureView view;
        view.captureMode = kCaptureModeFullMesh;
        const float h = 1000.0f;
        view.bounds.SetFromCorners(glm::vec3(-h), glm::vec3(h));
        view.planes = {Plane({0, 0, 1}, {0, 0, -h}), Plane({1, 0, 0}, {-h, 0, 0}), Plane({-1, 0, 0}, {h, 0, 0}),
                       Plane({0, 1, 0}, {0, -h, 0}), Plane({0, -1, 0}, {0, h, 0}), Plane({0, 0, -1}, {0, 0, h})};
        for (const auto& weak : cache->GetOrCreateBlocks(box)) {
            weak.lock()->CaptureGeometry(view);
        }
    }
    ~Room() {
        cache->Shutdown();
    }
};

void BM_PlaneFinding(benchmark::State& state) {
    const float scale = static_cast<float>(state.range(0));
    Room room(scale);
    room.server.GetSensing().GetCoPlanarSettings().SetSampleRotationStepSize(static_cast<float>(state.range(1)));
    const std::vector<ObservedGeometryCache::WeakBlock> blocks = room.cache->GetNonEmptyBlocks();
    std::vector<CoPlanarFeaturePtr> features;
    for (auto _ : state) {
        for (const auto& weak : blocks) {
            weak.lock()->ExchangeFeaturesDirty(true);
        }
        features = FindCoPlanarFeatures(blocks, true).value_or(std::vector<CoPlanarFeaturePtr>{});
        benchmark::DoNotOptimize(features.data());
    }
    double centreError = 0.0;
    double sizeError = 0.0;
    int matched = 0;
    for (const ExpectedPlane& expected : RoomPlanes(scale)) {
        for (const CoPlanarFeaturePtr& feature : features) {
            const CoPlanarFeature::PlanarData plane = feature->GetOuterPlane(true);
            const glm::vec3 normal = plane.rotation * glm::vec3(0, 0, 1);
            if (glm::dot(normal, expected.normal) < 0.999f ||
                glm::distance(plane.position, expected.centre) > 0.1f * scale) {
                continue;
            }
            ++matched;
            centreError = std::max(centreError, static_cast<double>(glm::distance(plane.position, expected.centre)));
            sizeError = std::max({sizeError, std::abs(std::max(plane.width, plane.height) - expected.longer) * 1.0,
                                  std::abs(std::min(plane.width, plane.height) - expected.shorter) * 1.0});
            break;
        }
    }
    state.counters["blocks"] = static_cast<double>(blocks.size());
    state.counters["features"] = static_cast<double>(features.size());
    state.counters["matched"] = matched;
    state.counters["centreError"] = centreError;
    state.counters["sizeError"] = sizeError;
}
BENCHMARK(BM_PlaneFinding)
    ->ArgNames({"scale", "stepDeg"})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->Args({1, 5})
    ->Args({1, 15})
    ->Args({4, 5})
    ->Unit(benchmark::kMillisecond);

sd::QVPlanesQuery WholeRoomQuery(float scale) {
    sd::QVPlanesQuery query;
    query.set_flags(kPlaneVertical | kPlaneHorizontal | kPlaneArbitrary | kPlanesQueryBoundaries);
    query.mutable_bounds_center()->set_y(kHeight * scale / 2.0f);
    query.mutable_bounds_rotation()->set_w(1.0f);
    query.mutable_bounds_extents()->set_x((kWidth + 1.0f) * scale);
    query.mutable_bounds_extents()->set_y((kHeight + 1.0f) * scale);
    query.mutable_bounds_extents()->set_z((kDepth + 1.0f) * scale);
    query.set_max_results(64);
    query.set_min_hole_size(0.0f);
    query.set_min_plane_area(0.0f);
    return query;
}

void BM_PlanesQuery(benchmark::State& state) {
    const float scale = static_cast<float>(state.range(0));
    const bool cold = state.range(1) != 0;
    Room room(scale);
    const std::vector<ObservedGeometryCache::WeakBlock> blocks = room.cache->GetNonEmptyBlocks();
    Scene* scene = &room.server.GetScene();
    ThreadedWorkQueue queue;
    queue.Start();
    const sd::QVPlanesQuery query = WholeRoomQuery(scale);
    size_t planes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (cold) {
            for (const auto& weak : blocks) {
                weak.lock()->ExchangeFeaturesDirty(true);
            }
        }
        auto tracker = std::make_shared<PlanesQueryTracker>(query, &queue);
        std::promise<void> done;
        std::future<void> ran = done.get_future();
        state.ResumeTiming();
        tracker->UpdateTracker(scene, 16);
        queue.SubmitWork([&done] { done.set_value(); });
        ran.wait();
        if (!tracker->IsReady()) {
            state.SkipWithError("the query did not become ready");
            break;
        }
        planes = tracker->GetPlanes()->size();
    }
    queue.Stop();
    state.counters["blocks"] = static_cast<double>(blocks.size());
    state.counters["planes"] = static_cast<double>(planes);
}
BENCHMARK(BM_PlanesQuery)
    ->ArgNames({"scale", "cold"})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({4, 0})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Args({4, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QV_BENCHMARK_MAIN();
