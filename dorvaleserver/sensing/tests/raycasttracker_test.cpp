// Raycasts against the observed geometry: the cache raycast, the raycast
// tracker's single ray and fan, and the cache data renderer's entries.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/cacheraycast.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <dorvalesensing/trackers/raycasttracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <utilstestsupport/near.h>

#include "raycast.pb.h"

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

void SetVec(math::QVVec3f* out, const glm::vec3& v) {
    out->set_x(v.x);
    out->set_y(v.y);
    out->set_z(v.z);
}

sd::QVRaycastQuery Query(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& up, uint32_t columns,
                         uint32_t rows, float fovDegrees) {
    sd::QVRaycastQuery query;
    SetVec(query.mutable_origin(), origin);
    SetVec(query.mutable_direction(), direction);
    SetVec(query.mutable_up_vector(), up);
    query.set_columns(columns);
    query.set_rows(rows);
    query.set_horizontal_fov_degrees(fovDegrees);
    query.set_reserved_flag(false);
    return query;
}

// One wall at x = 2 facing -x (a 20 x 10 grid of quads, 4 m wide and 2.5 m
// high), observed whole into the blocks it crosses.
class ObservedWallTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_wall = test::MakeWallX(&m_scene, "wall", 2.0f, 0.0f, -2.0f, 2.5f, 2.0f, 20, 10);
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(m_wall));
        m_wall->UpdateIfDirty();
        m_cache = m_scene.Sensing().GetObservedGeometryCache();
    }

    void Observe() {
        for (const auto& weak : m_cache->GetOrCreateBlocks(m_wall->GetAABB())) {
            weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullBlock));
        }
    }

    sd::QVRaycastGetResult_Reply Cast(const sd::QVRaycastQuery& query) {
        RaycastTracker tracker(query);
        tracker.UpdateTracker(m_scene, nullptr);
        sd::QVRaycastGetResult_Reply reply;
        tracker.GetResult(reply);
        return reply;
    }

    qv::test::SensedScene m_scene;
    std::shared_ptr<MeshNode> m_wall;
    std::shared_ptr<ObservedGeometryCache> m_cache;
};

TEST_F(ObservedWallTest, CacheRaycastsHitOnlyObservedFaces) {
    const Ray ray{{0, 1.2f, 0.1f}, {1, 0, 0}};
    EXPECT_TRUE(RaycastCacheBlocks(m_cache->GetNonEmptyBlocks(), ray, false).empty());
    Observe();
    const std::vector<RaycastHit> hits = RaycastCacheBlocks(m_cache->GetNonEmptyBlocks(), ray, false);
    ASSERT_FALSE(hits.empty());
    EXPECT_TRUE(Near(hits.front().point, {2, 1.2f, 0.1f}));
    EXPECT_TRUE(Near(hits.front().normal, {-1, 0, 0}));
    EXPECT_NEAR(hits.front().distance, 2.0f, 1e-4f);
    EXPECT_TRUE(hits.front().node.expired());
    EXPECT_FALSE(hits.front().block.expired());
    // The same faces as the scene raycast finds.
    const std::vector<RaycastHit> scene = RaycastScene(m_scene, ray, kRaycastFilterAll, false);
    ASSERT_FALSE(scene.empty());
    EXPECT_NEAR(scene.front().distance, hits.front().distance, 1e-5f);
    // Back faces are off for the tracker: from behind the wall nothing.
    EXPECT_TRUE(RaycastCacheBlocks(m_cache->GetNonEmptyBlocks(), Ray{{3, 1.2f, 0.1f}, {-1, 0, 0}}, false).empty());
    // A disabled block is not cast against.
    auto block = m_cache->GetNonEmptyBlocks().front().lock();
    block->SetEnabled(false);
    EXPECT_TRUE(RaycastCacheBlock(block, ray, false).empty());
}

TEST_F(ObservedWallTest, OneRayOrAFanAsTheQuerySays) {
    const glm::vec3 origin(0, 1.25f, 0);
    EXPECT_EQ(Cast(Query(origin, {1, 0, 0}, {0, 1, 0}, 1, 1, 0)).raycast_result().state(), 0)
        << "nothing observed yet";
    Observe();
    struct Case {
        const char* name;
        uint32_t columns;
        uint32_t rows;
        float fov;
        glm::vec3 point;
        float confidence;
    };
    const Case cases[] = {
        {"one ray", 1, 1, 30, {2, 1.25f, 0}, 1.0f},
        {"no field of view: one ray", 5, 5, 0, {2, 1.25f, 0}, 1.0f},
        {"3 x 1 over 90 degrees", 3, 1, 90, {2, 1.25f, 0}, 1.0f},
        {"1 x 3 over 30 degrees: two columns, three rows", 1, 3, 30, {2, 1.25f, 0}, 1.0f},
    };
    for (const Case& c : cases) {
        const sd::QVRaycastGetResult_Reply reply = Cast(Query(origin, {1, 0, 0}, {0, 1, 0}, c.columns, c.rows, c.fov));
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reply.result(), 0);
        const sd::QVRaycastResult& result = reply.raycast_result();
        EXPECT_EQ(result.state(), 2);
        EXPECT_TRUE(Near({result.hit_point().x(), result.hit_point().y(), result.hit_point().z()}, c.point, 1e-3f));
        EXPECT_TRUE(Near({result.normal().x(), result.normal().y(), result.normal().z()}, {-1, 0, 0}));
        EXPECT_NEAR(result.confidence(), c.confidence, 1e-5f);
    }
    // Rays of the 3 x 1 fan at -45, 0 and +45 degrees: the mean point of
    // (2, y, -2), (2, y, 0) and (2, y, 2) is the centre.
    const sd::QVRaycastResult away = Cast(Query(origin, {-1, 0, 0}, {0, 1, 0}, 3, 1, 90)).raycast_result();
    EXPECT_EQ(away.state(), 0);
    EXPECT_EQ(away.confidence(), 0.0f);
    EXPECT_EQ(away.hit_point().x(), 0.0f);
}

TEST_F(ObservedWallTest, UnusualQueriesEndAndStayFinite) {
    Observe();
    // Up parallel to the direction: another up stands in.
    const sd::QVRaycastResult parallel = Cast(Query({0, 1.25f, 0}, {1, 0, 0}, {1, 0, 0}, 3, 3, 20)).raycast_result();
    EXPECT_EQ(parallel.state(), 2);
    EXPECT_TRUE(std::isfinite(parallel.normal().x()));
    EXPECT_NEAR(parallel.confidence(), 1.0f, 1e-4f);
    // Up (0, 0, 0): the camera's up, here none given, so +y.
    EXPECT_EQ(Cast(Query({0, 1.25f, 0}, {1, 0, 0}, {0, 0, 0}, 3, 1, 40)).raycast_result().state(), 2);
    // Rows 0 and a column count whose step no float addition could take:
    // both end, the huge fan within the cap.
    EXPECT_EQ(Cast(Query({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 2, 0, 10)).raycast_result().state(), 2);
    const auto start = std::chrono::steady_clock::now();
    const sd::QVRaycastResult huge =
        Cast(Query({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 4000000000u, 4000000000u, 10)).raycast_result();
    EXPECT_EQ(huge.state(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    // A zero or non-finite direction forms no ray.
    EXPECT_EQ(Cast(Query({0, 1.25f, 0}, {0, 0, 0}, {0, 1, 0}, 1, 1, 0)).raycast_result().state(), 0);
    EXPECT_EQ(Cast(Query({0, 1.25f, 0}, {NAN, 0, 0}, {0, 1, 0}, 3, 3, 10)).raycast_result().state(), 0);
}

TEST_F(ObservedWallTest, PendingTrackersReportFailureAndTheManagerKeepsThem) {
    TrackerManager manager;
    const uint64_t first = manager.CreateRaycastTracker(Query({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 1, 1, 0));
    const uint64_t second = manager.CreateRaycastTracker(Query({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 1, 1, 0));
    EXPECT_EQ(second, first + 1);
    std::shared_ptr<RaycastTracker> tracker = manager.GetRaycastTracker(first);
    ASSERT_NE(tracker, nullptr);
    sd::QVRaycastGetResult_Reply pending;
    tracker->GetResult(pending);
    EXPECT_EQ(pending.result(), 4);
    EXPECT_EQ(pending.raycast_result().state(), -1);
    // Filled with zeros, so the result parses wherever it is sent.
    EXPECT_TRUE(pending.raycast_result().IsInitialized());
    EXPECT_EQ(pending.raycast_result().confidence(), 0.0f);
    EXPECT_EQ(pending.raycast_result().hit_point().x(), 0.0f);
    Observe();
    tracker->UpdateTracker(m_scene, nullptr);
    m_wall->SetLocalPosition({1, 0, 0});
    tracker->UpdateTracker(m_scene, nullptr);  // done: a second cast changes nothing
    sd::QVRaycastGetResult_Reply done;
    tracker->GetResult(done);
    EXPECT_EQ(done.result(), 0);
    EXPECT_NEAR(done.raycast_result().hit_point().x(), 2.0f, 1e-4f);
    manager.RemoveRaycastTracker(first);
    EXPECT_EQ(manager.GetRaycastTracker(first), nullptr);
    EXPECT_NE(manager.GetRaycastTracker(second), nullptr);
    manager.ClearRaycastTrackers();
    EXPECT_EQ(manager.GetRaycastTracker(second), nullptr);
}

// The cache data renderer, without drawing.
TEST_F(ObservedWallTest, TheDataRendererBuildsRetiresAndResets) {
    ObservedGeometryCacheRenderer& renderer = m_scene.Sensing().GetObservedGeometryCacheRenderer();
    renderer.Reset();
    Observe();
    renderer.UpdateCacheData(&m_scene);
    const size_t built = renderer.GetEntryCount();
    EXPECT_EQ(built, m_cache->GetNonEmptyBlocks().size()) << "one entry per record, one record per block";
    EXPECT_EQ(renderer.GetPolyMesh()->GetMeshEntryCount(), built);
    renderer.UpdateCacheData(&m_scene);
    EXPECT_EQ(renderer.GetPolyMesh()->GetMeshEntryCount(), built) << "unchanged records are not rebuilt";

    // A removed record's entry is retired at the next update.
    auto block = m_cache->GetNonEmptyBlocks().front().lock();
    block->RemoveObject(m_wall, false);
    renderer.UpdateCacheData(&m_scene);
    EXPECT_EQ(renderer.GetEntryCount(), built - 1);

    // Reset forgets every entry and starts a fresh mesh.
    renderer.Reset();
    EXPECT_EQ(renderer.GetEntryCount(), 0u);
    EXPECT_EQ(renderer.GetPolyMesh()->GetMeshEntryCount(), 0u);
    renderer.UpdateCacheData(&m_scene);
    EXPECT_EQ(renderer.GetEntryCount(), built - 1);
    renderer.Reset();
}

TEST_F(ObservedWallTest, TheDataRendererUpdatesOnlyPastItsInterval) {
    ObservedGeometryCacheRenderer& renderer = m_scene.Sensing().GetObservedGeometryCacheRenderer();
    renderer.Reset();
    Observe();
    renderer.SetUpdateIntervalMs(100);
    renderer.Tick(&m_scene, 60);
    renderer.Tick(&m_scene, 40);
    EXPECT_FALSE(renderer.IsUpdatePending()) << "equal to the interval is not past it";
    renderer.Tick(&m_scene, 1);
    for (int i = 0; i < 500 && renderer.GetEntryCount() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_GT(renderer.GetEntryCount(), 0u);
    // An interval of 0 never updates, however long the ticks.
    renderer.SetUpdateIntervalMs(0);
    renderer.Reset();
    renderer.Tick(&m_scene, 100000);
    EXPECT_FALSE(renderer.IsUpdatePending());
    EXPECT_EQ(renderer.GetEntryCount(), 0u);
}

}  // namespace
}  // namespace qv
