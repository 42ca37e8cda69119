// Meshing trackers: the box they stand for and the block states they report
// to each meshing client.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <future>
#include <thread>
#include <vector>

#include <utils/threadedworkqueue.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/meshingtracker.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include "channels.pb.h"
#include "meshing2.pb.h"

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

using test::MakeBoxNode;
using test::SeeingEverything;

// The clock of a block's change times.
int64_t WallClockMs() {
    // Whole milliseconds are kept, so two events within the same millisecond read alike. The
    // states test has to wait for this value to grow before it captures again.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The quaternion (0, 0, 0, 1) means no rotation, so the box is aligned with the axes. The size is
// passed on as given, which lets a test hand in a length that is too large or negative.
sd::QVMeshingExtents Extents(const glm::vec3& center, const glm::vec3& size) {
    sd::QVMeshingExtents extents;
    extents.mutable_center()->set_x(center.x);
    extents.mutable_center()->set_y(center.y);
    extents.mutable_center()->set_z(center.z);
    extents.mutable_rotation()->set_x(0.0f);
    extents.mutable_rotation()->set_y(0.0f);
    extents.mutable_rotation()->set_z(0.0f);
    extents.mutable_rotation()->set_w(1.0f);
    extents.mutable_extents()->set_x(size.x);
    extents.mutable_extents()->set_y(size.y);
    extents.mutable_extents()->set_z(size.z);
    return extents;
}

// Trackers in these tests share m_states, so what one request reported to a client is what that
// client's next request is compared with, even though each request has a new tracker.
class MeshingTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_cache = m_scene.Sensing().GetObservedGeometryCache();
        // One small box in each of blocks (0, 0, 0) and (3, 0, 0).
        m_near = MakeBoxNode(&m_scene, "near", {-0.2f, -0.2f, -0.2f}, {0.2f, 0.2f, 0.2f});
        // Blocks are one unit wide here and centred on their key, so block 3 spans x 2.5 to 3.5
        // and holds this box whole.
        m_far = MakeBoxNode(&m_scene, "far", {2.8f, -0.2f, -0.2f}, {3.2f, 0.2f, 0.2f});
        for (const auto& node : {m_near, m_far}) {
            ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
            node->UpdateIfDirty();
        }
        m_nearBlock = Capture({0, 0, 0});
        m_farBlock = Capture({3, 0, 0});
    }
    void TearDown() override { m_states->ForgetAll(); }

    // The cache makes the block if it has none at this key. A clean block ignores a capture, so a
    // second pass over the same key needs a forced RemoveObject first.
    std::shared_ptr<GeometryCacheBlock> Capture(const glm::vec3& key) {
        std::shared_ptr<GeometryCacheBlock> block = m_cache->GetBlock(key, true).lock();
        block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
        return block;
    }
    // One request of client over box: its states by block, as reported.
    std::map<Uuid, sd::QVMeshingMeshState> Report(uint64_t client, const sd::QVMeshingExtents& box) {
        // With no queue given, the computation runs on this thread, through the direct
        // GenerateMeshInfo call below.
        auto tracker = std::make_shared<MeshingTracker>(client, box, nullptr, m_states);
        ch::MeshInfoDataEvent event;
        // A result of 1 stands for a request still waiting and 0 for one answered. The waiting
        // call must add no blocks, since the same event is filled again after the computation.
        EXPECT_EQ(tracker->FillMeshInfo(event), 1u);
        EXPECT_EQ(event.blocks_size(), 0);
        tracker->GenerateMeshInfo(&m_scene);
        EXPECT_EQ(tracker->FillMeshInfo(event), 0u);
        EXPECT_EQ(event.request_handle().handle(), tracker->GetHandle());
        std::map<Uuid, sd::QVMeshingMeshState> states;
        // Starting from the zero id, the strict comparison also rejects an id listed twice, which
        // the map would otherwise hide.
        Uuid previous(0, 0);
        for (const auto& block : event.blocks()) {
            const Uuid id(block.cfuid().data(0), block.cfuid().data(1));
            EXPECT_LT(std::memcmp(previous.GetBytes(), id.GetBytes(), 16), 0) << "in byte order";
            previous = id;
            states[id] = block.state();
        }
        return states;
    }

    // Members are destroyed in reverse order, so the scene outlives the cache, node and block
    // pointers declared after it.
    qv::test::SensedScene m_scene;
    std::shared_ptr<MeshingBlockStates> m_states = std::make_shared<MeshingBlockStates>();
    std::shared_ptr<ObservedGeometryCache> m_cache;
    std::shared_ptr<MeshNode> m_near;
    std::shared_ptr<MeshNode> m_far;
    std::shared_ptr<GeometryCacheBlock> m_nearBlock;
    std::shared_ptr<GeometryCacheBlock> m_farBlock;
};

TEST_F(MeshingTrackerTest, TheBoxIsClampedAndCannotBeMoved) {
    // Each side of the box is clamped by itself: 30 comes down to 20, -1 goes up to 0, and 5
    // stays.
    MeshingTracker tracker(2, Extents({1, 2, 3}, {30, -1, 5}), nullptr, m_states);
    EXPECT_EQ(tracker.GetWorldScale(), glm::vec3(20, 0, 5));
    // Both setters must leave the box as the request made it.
    tracker.SetWorldPosition({9, 9, 9});
    tracker.SetWorldScale({1, 1, 1});
    EXPECT_EQ(tracker.GetWorldPosition(), glm::vec3(1, 2, 3));
    EXPECT_EQ(tracker.GetWorldScale(), glm::vec3(20, 0, 5));
    EXPECT_EQ(tracker.GetWorldTransform()[3], glm::vec4(1, 2, 3, 1));
    MeshingTracker next(3, Extents({0, 0, 0}, {1, 1, 1}), nullptr, m_states);
    // Handles count up by one, which holds here because no other tracker is made between the two.
    EXPECT_EQ(next.GetHandle(), tracker.GetHandle() + 1);
}

TEST_F(MeshingTrackerTest, StatesGoAddedUnchangedUpdatedAndRemovedOnce) {
    // The box spans x -1 to 4, which reaches block 0 (-0.5 to 0.5) and block 3 (2.5 to 3.5).
    const sd::QVMeshingExtents both = Extents({1.5f, 0, 0}, {5, 2, 2});
    const Uuid nearId = m_nearBlock->GetID();
    const Uuid farId = m_farBlock->GetID();
    using Map = std::map<Uuid, sd::QVMeshingMeshState>;
    EXPECT_EQ(Report(2, both), (Map{{nearId, sd::QVMeshingMeshState_Added}, {farId, sd::QVMeshingMeshState_Added}}));
    EXPECT_EQ(Report(2, both),
              (Map{{nearId, sd::QVMeshingMeshState_Unchanged}, {farId, sd::QVMeshingMeshState_Unchanged}}));

    // The near block captures again, at a later change time (the wall
    // clock's milliseconds); the far one loses its records.
    const int64_t firstChangeMs = m_nearBlock->GetLastChangeTime();
    // A capture within the same millisecond would stamp the block with the time it already has.
    ASSERT_TRUE(test::WaitUntil([&] { return WallClockMs() > firstChangeMs; }, 1000))
        << "the wall clock stayed at " << firstChangeMs << " ms";
    // The forced removal marks the near block dirty, without which Capture would leave it alone.
    m_nearBlock->RemoveObject(m_near, true);
    Capture({0, 0, 0});
    m_farBlock->RemoveObject(m_far, false);
    ASSERT_TRUE(m_farBlock->IsEmpty());
    // Removed is reported a single time: the next request of this client no longer lists the far
    // block.
    EXPECT_EQ(Report(2, both),
              (Map{{nearId, sd::QVMeshingMeshState_Updated}, {farId, sd::QVMeshingMeshState_Removed}}));
    EXPECT_EQ(Report(2, both), (Map{{nearId, sd::QVMeshingMeshState_Unchanged}}));

    // Another client has states of its own; a box left behind removes.
    EXPECT_EQ(Report(3, both), (Map{{nearId, sd::QVMeshingMeshState_Added}}));
    // This box spans x 9.5 to 10.5 and reaches neither block. Client 3 was told of the near block
    // alone, so that is the one block it has to drop.
    EXPECT_EQ(Report(3, Extents({10, 0, 0}, {1, 1, 1})), (Map{{nearId, sd::QVMeshingMeshState_Removed}}));
    EXPECT_EQ(Report(3, Extents({10, 0, 0}, {1, 1, 1})), Map{});
}

TEST_F(MeshingTrackerTest, TheComputationRunsOnceOnTheQueue) {
    ThreadedWorkQueue queue;
    queue.Start();
    auto tracker = std::make_shared<MeshingTracker>(2, Extents({0, 0, 0}, {1, 1, 1}), &queue, m_states);
    tracker->UpdateTracker(&m_scene, 0);
    // The second update may come while the first computation is still queued or running, and must
    // not submit another.
    tracker->UpdateTracker(&m_scene, 16);
    std::promise<void> drained;
    // This marker is submitted after the tracker's work. The test relies on the queue taking work
    // in order, so once the marker has run, the computation is over.
    queue.SubmitWork([&drained] { drained.set_value(); });
    drained.get_future().wait();
    EXPECT_FALSE(tracker->IsBusy());
    const uint64_t first = tracker->GetLastUpdate();
    EXPECT_GT(first, 0u);
    tracker->UpdateTracker(&m_scene, 16);  // no second computation
    // The queue is stopped before the comparison, so a computation submitted by mistake can't
    // finish after the check.
    queue.Stop();
    EXPECT_EQ(tracker->GetLastUpdate(), first);
    EXPECT_EQ(m_states->GetClientCount(), 1u);
    // A client's states outlast its request and stay until they are forgotten by client number.
    m_states->Forget(2);
    EXPECT_EQ(m_states->GetClientCount(), 0u);
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

TEST(MeshingTrackerManager, OutstandingRequestsAreCapped) {
    TrackerManager manager;
    sd::QVMeshingRequestMeshInfo request;
    *request.mutable_extents() = Extents({0, 0, 0}, {1, 1, 1});
    // Requests are created up to the cap, and each must get a valid handle. The next one is
    // refused with the invalid handle, and removing the client's trackers makes room again.
    for (size_t i = 0; i < TrackerManager::kMaxMeshingTrackers; ++i) {
        ASSERT_NE(manager.CreateMeshingTracker(2, request), TrackerManager::kInvalidTrackerHandle);
    }
    EXPECT_EQ(manager.CreateMeshingTracker(2, request), TrackerManager::kInvalidTrackerHandle);
    manager.RemoveMeshingTrackersOfClient(2);
    EXPECT_NE(manager.CreateMeshingTracker(2, request), TrackerManager::kInvalidTrackerHandle);
}

}  // namespace
}  // namespace qv
