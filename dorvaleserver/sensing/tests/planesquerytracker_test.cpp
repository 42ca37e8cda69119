// Planes query trackers: the box, when updates are queued, which planes a
// query selects and in what order, and what an interrupted update leaves.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include <utils/threadedworkqueue.h>
#include <utilstestsupport/testpoints.h>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalegeometry/volumetests.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/nodes/gizmopool.h>
#include <dorvalesensing/gizmos/planesvolume.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/meshingtracker.h>
#include <dorvalesensing/trackers/planesquerytracker.h>

#include "meshing2.pb.h"
#include "planes.pb.h"

#include <dorvalescenetestsupport/heldloads.h>
#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::MakeFloorQuad;
using test::MakeQuad;

sd::QVPlanesQuery Query(uint32_t flags, const glm::vec3& center = glm::vec3(0.0f),
                        const glm::vec3& extents = glm::vec3(10.0f), float minArea = 0.0f,
                        const glm::quat& rotation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f)) {
    sd::QVPlanesQuery query;
    query.set_flags(flags);
    query.mutable_bounds_center()->set_x(center.x);
    query.mutable_bounds_center()->set_y(center.y);
    query.mutable_bounds_center()->set_z(center.z);
    query.mutable_bounds_rotation()->set_x(rotation.x);
    query.mutable_bounds_rotation()->set_y(rotation.y);
    query.mutable_bounds_rotation()->set_z(rotation.z);
    query.mutable_bounds_rotation()->set_w(rotation.w);
    query.mutable_bounds_extents()->set_x(extents.x);
    query.mutable_bounds_extents()->set_y(extents.y);
    query.mutable_bounds_extents()->set_z(extents.z);
    query.set_max_results(20);
    query.set_min_hole_size(0.0f);
    query.set_min_plane_area(minArea);
    return query;
}

float QueryArea(const CoPlanarFeature::PlanarData& plane) {
    return plane.width * plane.height;
}

std::vector<float> Areas(const PlanesQueryTracker::PlanarDataList& planes) {
    std::vector<float> areas;
    for (const auto& plane : planes) {
        areas.push_back(std::round(QueryArea(plane) * 10.0f) / 10.0f);
    }
    return areas;
}

// A floor of 4 x 4 (marked floor), a wall of 2 x 2 (marked wall), a table
// top of 1 x 0.5 and a scrap of 0.2 x 0.2, whose outer plane is below the
// least outer-plane area; all observed whole.
class PlanesQueryTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // As the server does: the scene hears of the loads.
        m_scene.SetLoadActivity(&m_loads);
        m_cache = m_scene.Sensing().GetObservedGeometryCache();
        Add(MakeFloorQuad(&m_scene, "floor", -2.0f, -2.0f, 2.0f, 2.0f, 0.0f, kPlaneSemanticFloor));
        Add(MakeQuad(&m_scene, "wall", {1.9f, 0.1f, 1.0f}, {1.9f, 0.1f, -1.0f}, {1.9f, 2.1f, -1.0f},
                     {1.9f, 2.1f, 1.0f}, kPlaneSemanticWall));
        Add(MakeFloorQuad(&m_scene, "table", -1.0f, -1.0f, 0.0f, -0.5f, 0.8f));
        Add(MakeFloorQuad(&m_scene, "scrap", 1.0f, 1.0f, 1.2f, 1.2f, 0.4f));
        m_queue.Start();
    }
    void TearDown() override {
        m_queue.Stop();
    }

    void Add(const std::shared_ptr<MeshNode>& node) {
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        node->UpdateIfDirty();
        for (const auto& weak : m_cache->GetOrCreateBlocks(node->GetAABB())) {
            weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
        }
    }

    std::shared_ptr<PlanesQueryTracker> Make(const sd::QVPlanesQuery& query) {
        return std::make_shared<PlanesQueryTracker>(query, &m_queue);
    }

    // Waits until every job queued so far has run.
    void Drain() {
        std::promise<void> done;
        std::future<void> ran = done.get_future();
        m_queue.SubmitWork([&done] { done.set_value(); });
        ASSERT_EQ(ran.wait_for(30s), std::future_status::ready);
    }

    // Holds the worker until the returned promise is set.
    std::shared_ptr<std::promise<void>> HoldWorker() {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        m_queue.SubmitWork([released] { released.wait(); });
        return release;
    }

    // One frame of elapsedMs: true when it queued an update (which is let
    // run to its end before returning).
    bool Frame(PlanesQueryTracker& tracker, int64_t elapsedMs) {
        auto release = HoldWorker();
        tracker.UpdateTracker(&m_scene, elapsedMs);
        const bool queued = tracker.IsBusy();
        release->set_value();
        Drain();
        EXPECT_FALSE(tracker.IsBusy());
        return queued;
    }

    // Made before the scene, which asks it, and gone after it.
    test::HeldLoads m_loads;
    qv::test::SensedScene m_scene;
    std::shared_ptr<ObservedGeometryCache> m_cache;
    ThreadedWorkQueue m_queue;
};

TEST_F(PlanesQueryTrackerTest, TheBoxIsTheQuerysWithItsExtentsClamped) {
    struct Case {
        glm::vec3 extents;
        glm::vec3 expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{35.0f, 2.0f, 3.0f}, {20.0f, 2.0f, 3.0f}},
        {{-1.0f, 20.0f, 0.5f}, {0.0f, 20.0f, 0.5f}},
        {{nan, 1.0f, 1e9f}, {0.0f, 1.0f, 20.0f}},
    };
    const glm::quat turned = glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
    for (const Case& c : cases) {
        PlanesQueryTracker tracker(Query(0x2, {1.0f, 2.0f, 3.0f}, c.extents, 0.0f, turned), nullptr);
        EXPECT_EQ(tracker.GetWorldScale(), c.expected);
        EXPECT_EQ(tracker.GetLocalScale(), c.expected);
        EXPECT_EQ(tracker.GetWorldPosition(), glm::vec3(1.0f, 2.0f, 3.0f));
        EXPECT_NEAR(std::abs(glm::dot(tracker.GetWorldRotation(), turned)), 1.0f, 1e-6f);
        const glm::vec4 corner = tracker.GetWorldTransform() * glm::vec4(0.5f, 0.5f, 0.5f, 1.0f);
        const glm::vec3 expected = glm::vec3(1.0f, 2.0f, 3.0f) + turned * (c.expected * 0.5f);
        EXPECT_NEAR(glm::distance(glm::vec3(corner), expected), 0.0f, 1e-4f);
        EXPECT_EQ(tracker.GetQuery().bounds_extents().y(), c.extents.y) << "the query is kept as it came";
    }
    // The box is fixed: setters do nothing.
    PlanesQueryTracker tracker(Query(0x2), nullptr);
    tracker.SetWorldPosition(glm::vec3(5.0f));
    tracker.SetWorldScale(glm::vec3(1.0f));
    EXPECT_EQ(tracker.GetWorldPosition(), glm::vec3(0.0f));
    EXPECT_EQ(tracker.GetWorldScale(), glm::vec3(10.0f));
    EXPECT_TRUE(tracker.IsEnabled());

    // Handles are unique and rising.
    PlanesQueryTracker later(Query(0x2), nullptr);
    EXPECT_GT(later.GetHandle(), tracker.GetHandle());
}

TEST_F(PlanesQueryTrackerTest, UpdatesFollowTheInterval) {
    // Interval 0: the first frame queues the one update; later ones never.
    m_scene.Sensing().GetCoPlanarSettings().SetUpdateIntervalMs(0);
    auto once = Make(Query(0x2));
    EXPECT_FALSE(once->IsReady());
    std::vector<int> queued;
    for (int frame = 1; frame <= 20; ++frame) {
        if (Frame(*once, 100)) {
            queued.push_back(frame);
        }
    }
    EXPECT_EQ(queued, std::vector<int>{1});
    EXPECT_TRUE(once->IsReady());

    // 500 ms with frames of 100 ms: frame 1, then whenever more than 500 ms
    // have passed since the last update was queued.
    m_scene.Sensing().GetCoPlanarSettings().SetUpdateIntervalMs(500);
    auto periodic = Make(Query(0x2));
    queued.clear();
    for (int frame = 1; frame <= 20; ++frame) {
        if (Frame(*periodic, 100)) {
            queued.push_back(frame);
        }
    }
    EXPECT_EQ(queued, (std::vector<int>{1, 7, 13, 19}));

    // Frames of 0 ms are frames like any other (no abort) and add nothing; a
    // negative time counts as 0.
    auto fast = Make(Query(0x2));
    EXPECT_TRUE(Frame(*fast, 0)) << "not ready yet: the first chance";
    for (int frame = 0; frame < 50; ++frame) {
        EXPECT_FALSE(Frame(*fast, frame % 2 == 0 ? 0 : -1000));
    }
    EXPECT_FALSE(Frame(*fast, 500));
    EXPECT_TRUE(Frame(*fast, 1));

    // No scene, or no running queue: nothing is queued and nothing breaks.
    auto idle = Make(Query(0x2));
    idle->UpdateTracker(nullptr, 100);
    EXPECT_FALSE(idle->IsBusy());
    PlanesQueryTracker unqueued(Query(0x2), nullptr);
    unqueued.UpdateTracker(&m_scene, 100);
    EXPECT_FALSE(unqueued.IsBusy());
}

TEST_F(PlanesQueryTrackerTest, AFrameThatFindsTheTrackerBusyStartsTheCountAgain) {
    m_scene.Sensing().GetCoPlanarSettings().SetUpdateIntervalMs(500);
    auto tracker = Make(Query(0x2));
    ASSERT_TRUE(Frame(*tracker, 100));
    auto release = HoldWorker();
    for (int frame = 0; frame < 6; ++frame) {
        tracker->UpdateTracker(&m_scene, 100);
    }
    ASSERT_TRUE(tracker->IsBusy()) << "600 ms: queued behind the held job";
    // 200, 400, 600: due but busy, so the count starts again; 200.
    for (int frame = 0; frame < 4; ++frame) {
        tracker->UpdateTracker(&m_scene, 200);
    }
    release->set_value();
    Drain();
    EXPECT_FALSE(Frame(*tracker, 300));
    EXPECT_TRUE(Frame(*tracker, 1));
}

TEST_F(PlanesQueryTrackerTest, TheQueryFlagsAndMinimumAreaSelectThePlanesLargestFirst) {
    struct Case {
        const char* name;
        sd::QVPlanesQuery query;
        std::vector<float> areas;
    };
    const Case cases[] = {
        {"floor", Query(kPlaneSemanticFloor), {16.0f}},
        // The scrap's outer plane is too small to be valid, even for a
        // minimum area of 0.
        {"horizontal", Query(kPlaneHorizontal), {16.0f, 0.5f}},
        {"vertical", Query(kPlaneVertical), {4.0f}},
        {"wall", Query(kPlaneSemanticWall), {4.0f}},
        {"ceiling", Query(kPlaneSemanticCeiling), {}},
        {"all orientations", Query(kPlaneVertical | kPlaneHorizontal | kPlaneArbitrary), {16.0f, 4.0f, 0.5f}},
        {"gravity alone", Query(kPlanesQueryOrientToGravity), {}},
        {"inner alone", Query(kPlanesQueryPreferInner), {}},
        {"boundaries alone", Query(kPlanesQueryBoundaries | kPlanesQueryIgnoreHoles), {}},
        {"nothing", Query(0), {}},
        {"gravity aligned", Query(kPlaneHorizontal | kPlanesQueryOrientToGravity), {16.0f, 0.5f}},
        {"minimum area 1", Query(kPlaneVertical | kPlaneHorizontal, glm::vec3(0.0f), glm::vec3(10.0f), 1.0f),
         {16.0f, 4.0f}},
        {"minimum area 5", Query(kPlaneVertical | kPlaneHorizontal, glm::vec3(0.0f), glm::vec3(10.0f), 5.0f),
         {16.0f}},
        // The floor and the wall cross this box but do not lie inside it.
        {"box around the table", Query(kPlaneHorizontal | kPlaneVertical, {-0.5f, 0.8f, -0.75f}, {1.5f, 1.0f, 1.0f}),
         {0.5f}},
        {"turned box around the table",
         Query(kPlaneHorizontal, {-0.5f, 0.8f, -0.75f}, {2.0f, 1.0f, 2.0f}, 0.0f,
               glm::angleAxis(0.3f, glm::vec3(0.0f, 1.0f, 0.0f))),
         {0.5f}},
        {"box beside everything", Query(kPlaneHorizontal | kPlaneVertical, {8.0f, 0.0f, 8.0f}, {1.0f, 1.0f, 1.0f}),
         {}},
        // The hull of the floor's fragment, a little inside its rim.
        {"inner planes of floors", Query(kPlaneSemanticFloor | kPlanesQueryPreferInner), {15.2f}},
    };
    for (const Case& c : cases) {
        auto tracker = Make(c.query);
        ASSERT_TRUE(tracker->RunUpdate(&m_scene)) << c.name;
        EXPECT_TRUE(tracker->IsReady()) << c.name;
        const auto planes = tracker->GetPlanes();
        EXPECT_EQ(Areas(*planes), c.areas) << c.name;
        for (const auto& plane : *planes) {
            EXPECT_TRUE(plane.valid) << c.name;
            EXPECT_NE(plane.id, 0u) << c.name;
            EXPECT_GE(QueryArea(plane), c.query.min_plane_area()) << c.name;
        }
    }
}

TEST_F(PlanesQueryTrackerTest, PlanesShareTheBoundariesOfTheirFeatures) {
    auto tracker = Make(Query(kPlaneSemanticFloor | kPlanesQueryBoundaries));
    ASSERT_TRUE(tracker->RunUpdate(&m_scene));
    const auto planes = tracker->GetPlanes();
    ASSERT_EQ(planes->size(), 1u);
    const CoPlanarFeature::PlanarData& floor = planes->front();
    EXPECT_EQ(floor.flags, kPlaneSemanticFloor);
    EXPECT_EQ(floor.type, kPlaneHorizontal);
    EXPECT_NEAR(glm::distance(floor.position, glm::vec3(0.0f)), 0.0f, 1e-3f);
    ASSERT_FALSE(floor.boundaries.empty());
    EXPECT_TRUE(floor.boundaries.front()->HasHull()) << "finalised before publishing";

    const auto features = tracker->GetFeatures();
    int owners = 0;
    for (const CoPlanarFeaturePtr& feature : *features) {
        owners += feature->GetID() == floor.id ? 1 : 0;
    }
    EXPECT_EQ(owners, 1) << "the floor is one feature, merged across its blocks";
}

TEST_F(PlanesQueryTrackerTest, AnInterruptedUpdatePublishesNothingAndLeavesTheTrackerNotReady) {
    // A load running as the job starts: nothing runs.
    auto tracker = Make(Query(kPlaneHorizontal));
    {
        test::HeldLoads::Load load(m_loads);
        EXPECT_TRUE(Frame(*tracker, 16));
    }
    EXPECT_FALSE(tracker->IsReady());
    EXPECT_TRUE(tracker->GetPlanes()->empty());

    // A clear pending while the planes are chosen: the selection gives up.
    std::vector<CoPlanarFeaturePtr> features;
    for (const auto& weak : m_cache->GetNonEmptyBlocks()) {
        const auto listed = weak.lock()->GetCoPlanarFeatures();
        for (const auto& feature : *listed) {
            features.push_back(std::make_shared<CoPlanarFeature>(*feature));
        }
    }
    ASSERT_FALSE(features.empty());
    bool interrupted = false;
    EXPECT_FALSE(PlanesQueryTracker::SelectPlanes(features, tracker->GetQuery(), &m_scene, &interrupted).empty());
    EXPECT_FALSE(interrupted);
    m_scene.ClearScene(false, false, false);
    EXPECT_TRUE(PlanesQueryTracker::SelectPlanes(features, tracker->GetQuery(), &m_scene, &interrupted).empty());
    EXPECT_TRUE(interrupted);
    EXPECT_FALSE(tracker->RunUpdate(&m_scene));
    EXPECT_FALSE(tracker->IsReady());
    m_scene.SettlePendingClear();
}

// A load that starts at any step of an update (before the features are
// found, before the planes are selected from them, once they are): the
// tracker is either ready with the planes of a whole pass or not ready at
// all, never ready with an empty list; and the next frame after the load
// tries again. The update is held at the step while the load starts.
TEST_F(PlanesQueryTrackerTest, ALoadStartingDuringAnUpdateNeverReportsAnEmptyResult) {
    for (int i = 0; i < 10; ++i) {
        Add(MakeFloorQuad(&m_scene, "tile", -3.0f + 0.5f * i, 3.0f, -2.8f + 0.5f * i, 3.3f, 0.2f * i));
    }
    const struct {
        const char* step;
        bool ready;  // with the load begun there
    } steps[] = {
        {"planes.blocks-found", false},
        {"planes.features-found", false},
        {"planes.planes-selected", true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.step);
        auto tracker = Make(Query(kPlaneHorizontal));
        {
            test::TestPointSchedule schedule;
            std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt(s.step, tracker.get());
            tracker->UpdateTracker(&m_scene, 16);
            EXPECT_TRUE(hold->WaitArrived()) << "the update never reached the step";
            test::HeldLoads::Load load(m_loads);
            hold->Release();
            Drain();
        }
        EXPECT_EQ(tracker->IsReady(), s.ready);
        if (tracker->IsReady()) {
            EXPECT_EQ(tracker->GetPlanes()->size(), 12u);
        } else {
            EXPECT_TRUE(tracker->GetPlanes()->empty());
            EXPECT_TRUE(Frame(*tracker, 16)) << "not ready: queued again at once";
            EXPECT_TRUE(tracker->IsReady());
            EXPECT_EQ(tracker->GetPlanes()->size(), 12u);
        }
    }
}

// The device thread reads the planes while updates replace them.
TEST_F(PlanesQueryTrackerTest, PlanesCanBeReadWhileUpdatesReplaceThem) {
    m_scene.Sensing().GetCoPlanarSettings().SetUpdateIntervalMs(1);
    auto tracker = Make(Query(kPlaneHorizontal | kPlaneVertical | kPlanesQueryBoundaries));
    std::atomic<bool> done{false};
    auto reader = std::async(std::launch::async, [&] {
        size_t bad = 0;
        while (!done.load()) {
            // Ready is set after the planes are published.
            const bool ready = tracker->IsReady();
            const auto planes = tracker->GetPlanes();
            bad += planes->size() == 3u || (!ready && planes->empty()) ? 0 : 1;
            for (const auto& plane : *planes) {
                for (const auto& record : plane.boundaries) {
                    bad += record->GetHull() && record->GetOuterLoop().empty() ? 1 : 0;
                }
            }
        }
        return bad;
    });
    for (int frame = 0; frame < 30; ++frame) {
        tracker->UpdateTracker(&m_scene, 2);
        std::this_thread::sleep_for(1ms);
    }
    Drain();
    done.store(true);
    EXPECT_EQ(reader.get(), 0u);
    EXPECT_TRUE(tracker->IsReady());
}

// The volume gizmo drives its query from the scene's frames, also frames of
// 0 ms and without graphics, shows the query's box, and goes back to its
// pool once the query ends.
TEST_F(PlanesQueryTrackerTest, TheVolumeDrivesItsQueryAndReturnsToItsPool) {
    m_scene.Sensing().GetCoPlanarSettings().SetUpdateIntervalMs(0);
    auto pool = std::make_shared<GizmoPool>(&m_scene, &PlanesVolume::MakePooled);
    auto tracker = Make(Query(kPlaneSemanticFloor, {0.0f, 1.0f, 0.0f}, {6.0f, 3.0f, 6.0f}));
    auto volume = std::dynamic_pointer_cast<PlanesVolume>(pool->AcquireGizmo(tracker).lock());
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->GetName(), "PlanesVolume");
    EXPECT_FALSE(volume->IsSelectable());

    for (int frame = 0; frame < 100 && !tracker->IsReady(); ++frame) {
        m_scene.Update(0);
        Drain();
    }
    ASSERT_TRUE(tracker->IsReady());
    EXPECT_FALSE(volume->IsInitialized()) << "no shader without graphics: not drawn, but it drives its query";
    EXPECT_EQ(Areas(*tracker->GetPlanes()), std::vector<float>{16.0f});
    m_scene.Update(16);
    EXPECT_EQ(volume->GetWorldPosition(), glm::vec3(0.0f, 1.0f, 0.0f));
    EXPECT_EQ(volume->GetWorldScale(), glm::vec3(6.0f, 3.0f, 6.0f));

    // A tracker of another kind is refused (logged), not followed into a
    // crash.
    sd::QVMeshingExtents extents;
    extents.mutable_center();
    extents.mutable_rotation()->set_w(1.0f);
    extents.mutable_extents();
    auto meshing = std::make_shared<MeshingTracker>(1, extents, nullptr, std::make_shared<MeshingBlockStates>());
    auto other = pool->AcquireGizmo(meshing).lock();
    ASSERT_TRUE(other);
    EXPECT_NE(other, volume);
    m_scene.Update(16);
    EXPECT_EQ(meshing->GetLastUpdate(), 0u);
    meshing.reset();
    m_scene.Update(16);
    m_scene.Update(16);

    tracker.reset();
    m_scene.Update(16);
    m_scene.Update(16);
    EXPECT_FALSE(volume->IsEnabled());
    EXPECT_EQ(pool->AcquireGizmo(Make(Query(kPlaneHorizontal))).lock(), volume) << "reused";
}

}  // namespace
}  // namespace qv
