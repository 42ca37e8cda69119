// The tracker manager: creation and look-up per kind, the planes-query
// limit, the eye slot, polling, and creation from several threads.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gltestsupport/logrecorder.h>
#include <channels/channelobservertemplate.h>
#include <channels/transformdispatcher.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include "channels.pb.h"
#include "meshing2.pb.h"
#include "planes.pb.h"
#include "raycast.pb.h"

#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using ControllerObserver = ChannelObserverTemplate<ch::InputControllerDataEvent>;

// GoogleTest builds a new fixture for each test, so every TEST_F starts with an empty manager and
// no handle, limit count or eye tracker carries over from another test.
class TrackerManagerTest : public ::testing::Test {
protected:
    // Each call makes a separate dispatcher, so trackers given their own call share no pose. A
    // test that wants to move a tracker later has to keep the pointer it passed in.
    std::shared_ptr<TransformDispatcher> Dispatcher() { return std::make_shared<TransformDispatcher>(); }

    // Tests capture this member by reference in their threads, so they must join every thread
    // before the body ends and the fixture is destroyed.
    TrackerManager m_manager;
};

// Each scene has trackers of its own: what is made in one the other neither
// finds nor counts against its limits, and clearing one leaves the other.
TEST(SceneTrackersTest, TwoScenesKeepTheirOwnTrackers) {
    qv::test::SensedScene first;
    qv::test::SensedScene second;
    TrackerManager& mine = *first.Sensing().GetTrackerManager();
    TrackerManager& theirs = *second.Sensing().GetTrackerManager();
    sd::QVPlanesQuery query;
    std::vector<uint64_t> planes;
    // Fills the first scene right up to its limit, so that a count shared between scenes would
    // make the creation in the second scene fail further down.
    for (size_t i = 0; i < TrackerManager::kMaxPlanesQueryTrackers; ++i) {
        uint64_t handle = 0;
        ASSERT_TRUE(mine.CreatePlanesQueryTracker(query, handle));
        planes.push_back(handle);
    }
    const uint64_t ray = mine.CreateRaycastTracker(sd::QVRaycastQuery());
    ASSERT_TRUE(mine.CreateImageTracker(5, std::make_shared<TransformDispatcher>(), nullptr));
    const uint64_t client = mine.GetMeshingClients().CreateClient(nullptr);
    ASSERT_NE(client, MeshingClient::kInvalidHandle);

    // These look-ups run before the second manager creates anything. Even if both managers number
    // their handles alike, a hit here could only come from shared storage.
    EXPECT_FALSE(theirs.GetPlanesQueryTracker(planes.front()));
    EXPECT_FALSE(theirs.GetRaycastTracker(ray));
    EXPECT_FALSE(theirs.GetImageTracker(5));
    EXPECT_TRUE(theirs.GetMeshingClients().GetClient(client).expired());
    uint64_t other = 0;
    EXPECT_TRUE(theirs.CreatePlanesQueryTracker(query, other)) << "the first scene's queries do not count here";

    // The second manager holds one planes query of its own by now, so the clear has something to
    // remove while the first scene's trackers must stay.
    theirs.ClearTrackers();
    theirs.GetMeshingClients().DestroyAllClients();
    EXPECT_TRUE(mine.GetPlanesQueryTracker(planes.back()));
    EXPECT_TRUE(mine.GetRaycastTracker(ray));
    EXPECT_TRUE(mine.GetImageTracker(5));
    EXPECT_FALSE(mine.GetMeshingClients().GetClient(client).expired());
}

TEST_F(TrackerManagerTest, PlanesQueriesStopAtTwentyAndRecover) {
    sd::QVPlanesQuery query;
    std::vector<uint64_t> handles;
    for (size_t i = 0; i < TrackerManager::kMaxPlanesQueryTrackers; ++i) {
        uint64_t handle = 0;
        ASSERT_TRUE(m_manager.CreatePlanesQueryTracker(query, handle));
        handles.push_back(handle);
    }
    // A set drops duplicates, so equal sizes mean that no two live queries were given the same
    // handle.
    EXPECT_EQ(std::set<uint64_t>(handles.begin(), handles.end()).size(), handles.size());
    // An arbitrary non-zero marker: a refused creation must leave the caller's output value alone,
    // which a start value of 0 could not tell from a reset.
    uint64_t refused = 12345;
    EXPECT_FALSE(m_manager.CreatePlanesQueryTracker(query, refused));
    EXPECT_EQ(refused, 12345u);  // untouched

    // Removing one from the middle of a full list frees exactly one place: the next creation
    // succeeds, and the one after it is refused again.
    m_manager.RemovePlanesQueryTracker(handles[7]);
    EXPECT_FALSE(m_manager.GetPlanesQueryTracker(handles[7]));
    uint64_t handle = 0;
    EXPECT_TRUE(m_manager.CreatePlanesQueryTracker(query, handle));
    ASSERT_TRUE(m_manager.GetPlanesQueryTracker(handle));
    EXPECT_EQ(m_manager.GetPlanesQueryTracker(handle)->GetWorkQueue(), &m_manager.GetPlanesWorkQueue());
    EXPECT_FALSE(m_manager.CreatePlanesQueryTracker(query, handle));

    // Clearing has to release the places as well as the trackers, or this last creation would
    // still be refused.
    m_manager.ClearPlanesQueryTrackers();
    EXPECT_TRUE(m_manager.CreatePlanesQueryTracker(query, handle));
}

// The limit holds when many device threads begin queries at once.
TEST_F(TrackerManagerTest, PlanesLimitHoldsUnderContention) {
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    // Four threads make 20 attempts each, 80 in all. One thread alone could use up the limit, so
    // they compete for the last places however they are scheduled.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            sd::QVPlanesQuery query;
            for (int i = 0; i < 20; ++i) {
                uint64_t handle = 0;
                created += m_manager.CreatePlanesQueryTracker(query, handle) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // More than 20 would mean that the count was checked and the tracker added in separate steps;
    // fewer would mean a refusal while there was still room. The number is written out here, so it
    // must change along with kMaxPlanesQueryTrackers.
    EXPECT_EQ(created.load(), 20);
}

TEST_F(TrackerManagerTest, MeshingTrackersByHandleAndByClient) {
    sd::QVMeshingRequestMeshInfo request;
    // One recognisable value in the request, read back below to show that the extents reach the
    // tracker.
    request.mutable_extents()->mutable_center()->set_x(1.5f);
    // The clients are created in the order 7, 7, 8, 7. That gives two neighbours to remove and one
    // more behind another client's tracker; a loop that skips an element after each erase would
    // leave a2 behind.
    const uint64_t a1 = m_manager.CreateMeshingTracker(7, request);
    const uint64_t a2 = m_manager.CreateMeshingTracker(7, request);
    const uint64_t b = m_manager.CreateMeshingTracker(8, request);
    const uint64_t a3 = m_manager.CreateMeshingTracker(7, request);
    ASSERT_TRUE(m_manager.GetMeshingTracker(a2));
    EXPECT_EQ(m_manager.GetMeshingTracker(a2)->GetClientHandle(), 7u);
    EXPECT_FLOAT_EQ(m_manager.GetMeshingTracker(a2)->GetExtents().center().x(), 1.5f);

    m_manager.RemoveMeshingTrackersOfClient(7);  // adjacent ones too
    for (uint64_t handle : {a1, a2, a3}) {
        EXPECT_FALSE(m_manager.GetMeshingTracker(handle));
    }
    EXPECT_TRUE(m_manager.GetMeshingTracker(b));
    m_manager.RemoveMeshingTracker(b);
    EXPECT_FALSE(m_manager.GetMeshingTracker(b));
}

TEST_F(TrackerManagerTest, TheEyeSlotSurvivesAClearAndIsReplaced) {
    EXPECT_FALSE(m_manager.GetEyeFixationTracker());
    EXPECT_FALSE(m_manager.UpdateEyeFixationTracker());
    m_manager.CreateEyeFixationTracker(Dispatcher(), nullptr);
    // Held weakly so that the test does not keep the tracker alive. Once the slot is replaced,
    // expiry proves that the manager let go of the old one.
    std::weak_ptr<EyeFixationTracker> first = m_manager.GetEyeFixationTracker();
    m_manager.CreateHandGestureTracker(0, Dispatcher(), nullptr);
    m_manager.CreateImageTracker(3, Dispatcher(), nullptr);

    m_manager.ClearTrackers();
    EXPECT_EQ(m_manager.GetEyeFixationTracker(), first.lock());
    EXPECT_FALSE(m_manager.GetHandGestureTracker(0));
    EXPECT_FALSE(m_manager.GetImageTracker(3));

    m_manager.CreateEyeFixationTracker(Dispatcher(), nullptr);
    EXPECT_TRUE(first.expired());  // a gizmo following it would now leave
    EXPECT_TRUE(m_manager.GetEyeFixationTracker());
}

TEST_F(TrackerManagerTest, HandAndImageTrackersAreFoundAndRemoved) {
    EXPECT_FALSE(m_manager.UpdateHandGestureTrackers());
    auto left = m_manager.CreateHandGestureTracker(0, Dispatcher(), nullptr);
    auto right = m_manager.CreateHandGestureTracker(1, Dispatcher(), nullptr);
    EXPECT_EQ(m_manager.GetHandGestureTracker(1), right);
    m_manager.RemoveHandGestureTracker(1);
    EXPECT_FALSE(m_manager.GetHandGestureTracker(1));
    EXPECT_EQ(m_manager.GetHandGestureTracker(0), left);

    auto image = m_manager.CreateImageTracker(5, Dispatcher(), nullptr);
    EXPECT_EQ(m_manager.CreateImageTracker(5, Dispatcher(), nullptr), image);  // same handle, same tracker
    EXPECT_EQ(m_manager.GetImageTracker(5), image);
    m_manager.RemoveImageTracker(5);
    EXPECT_FALSE(m_manager.GetImageTracker(5));
    // The local pointer still owns the removed tracker, so the new one cannot be allocated at the
    // same address and the comparison is reliable.
    EXPECT_NE(m_manager.CreateImageTracker(5, Dispatcher(), nullptr), image);  // made again
}

// Image-tracking commands and the console may ask for the same handle at
// once: one tracker is made, and every caller gets it. The callers of a round
// start at once: each counts itself in and spins until all are in (a caller
// that woke from a barrier late would find the tracker made).
TEST_F(TrackerManagerTest, OneImageTrackerPerHandleUnderContention) {
    constexpr int kThreads = 4;
    constexpr uint64_t kRounds = 200;
    // Each thread writes only its own row, and the rows are read after the joins, so the results
    // need no lock.
    std::vector<std::vector<std::shared_ptr<ImageTracker>>> results(kThreads,
                                                                    std::vector<std::shared_ptr<ImageTracker>>(kRounds));
    // One counter per round, so none has to be reset while a slower thread may still be spinning
    // on it.
    std::vector<std::atomic<int>> arrived(kRounds);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (uint64_t handle = 0; handle < kRounds; ++handle) {
                arrived[handle].fetch_add(1);
                while (arrived[handle].load() < kThreads) {
                }
                results[t][handle] = m_manager.CreateImageTracker(handle, Dispatcher(), nullptr);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Adds up two kinds of failure: a caller holding a tracker other than the registered one, and
    // a handle still found after a single removal.
    size_t split = 0;
    for (uint64_t handle = 0; handle < kRounds; ++handle) {
        const std::shared_ptr<ImageTracker> registered = m_manager.GetImageTracker(handle);
        ASSERT_TRUE(registered);
        for (int t = 0; t < kThreads; ++t) {
            split += results[t][handle] == registered ? 0 : 1;
        }
        // Registered once: one removal leaves none behind.
        m_manager.RemoveImageTracker(handle);
        split += m_manager.GetImageTracker(handle) ? 1 : 0;
    }
    EXPECT_EQ(split, 0u) << "callers of one handle got different trackers";
}

TEST_F(TrackerManagerTest, InputControllersByChannelName) {
    // The channel name given here is the key under which the manager later finds and removes the
    // tracker.
    ChannelDescriptor descriptor("Input Controller 1", "Controller", "Input Controller", "", false, true);
    ControllerObserver observer(nullptr, nullptr, &descriptor);
    auto dispatcher = Dispatcher();
    auto first = m_manager.CreateInputControllerTracker(&observer, dispatcher);
    ASSERT_TRUE(first);
    // A second creation for the channel gets the registered tracker, so what
    // it returns is always owned by the manager.
    EXPECT_EQ(m_manager.CreateInputControllerTracker(&observer, Dispatcher()), first);
    EXPECT_EQ(m_manager.GetInputControllerTracker("Input Controller 1"), first);
    EXPECT_FALSE(m_manager.GetInputControllerTracker("Input Controller 2"));

    // Nothing has been pushed or moved since creation, so the first poll reports no change.
    EXPECT_FALSE(m_manager.UpdateInputControllerTrackers());
    // A move and a sample arrive together. One poll reports both and uses them up, which is why
    // the poll after it returns false; HasData shows that the sample was taken, not just the move.
    dispatcher->SetPosition(glm::vec3(0.1f, 1.0f, -0.3f));
    observer.PushData(std::make_shared<ProtoMessageDataTemplate<ch::InputControllerDataEvent>>());
    EXPECT_TRUE(m_manager.UpdateInputControllerTrackers());
    EXPECT_TRUE(first->HasData());
    EXPECT_FALSE(m_manager.UpdateInputControllerTrackers());

    m_manager.RemoveInputControllerTracker("Input Controller 1");
    EXPECT_FALSE(m_manager.GetInputControllerTracker("Input Controller 1"));

    test::LogRecorder log(kLogError);
    EXPECT_FALSE(m_manager.CreateInputControllerTracker(nullptr, Dispatcher()));
    EXPECT_TRUE(log.Contains("Invalid state channel passed to CreateInputControllerTracker"));
    EXPECT_FALSE(m_manager.CreateInputControllerTracker(&observer, nullptr));
    EXPECT_TRUE(log.Contains("Invalid transform dispatcher passed to CreateInputControllerTracker"));
}

// The server device polls while image and hand trackers come and go on other
// threads (run under ThreadSanitizer). Each creator owns two image handles;
// with every change made under the manager's lock none is lost, so the
// trackers left are exactly those each creator's last steps left. The
// creators take each step together, behind a barrier.
TEST_F(TrackerManagerTest, PollingWhileTrackersComeAndGo) {
    constexpr int kCreators = 4;
    constexpr uint64_t kSteps = 3000;  // the last two, 2998 and 2999, are no multiples of three
    auto dispatcher = Dispatcher();
    m_manager.CreateEyeFixationTracker(dispatcher, nullptr);
    // Four image creators and the hand thread take part. Each must arrive exactly kSteps times,
    // since one that left early would block the others for good. The polling thread stays out and
    // runs freely.
    std::barrier step(kCreators + 1);
    std::atomic<int> running{kCreators + 1};
    std::vector<std::thread> creators;
    for (int c = 0; c < kCreators; ++c) {
        creators.emplace_back([&, c] {
            for (uint64_t i = 0; i < kSteps; ++i) {
                step.arrive_and_wait();
                // Creator c uses handles 2c and 2c + 1, so creator 3 works on 6 and 7 and no two
                // creators touch the same handle.
                const uint64_t handle = static_cast<uint64_t>(c) * 2 + i % 2;
                m_manager.CreateImageTracker(handle, dispatcher, nullptr);
                // At step 2997 the odd handle is created and removed. Step 2998 then leaves the
                // even handle and step 2999 the odd one, so all eight exist at the end.
                if (i % 3 == 0) {
                    m_manager.RemoveImageTracker(handle);
                }
            }
            --running;
        });
    }
    creators.emplace_back([&] {
        for (uint64_t i = 0; i < kSteps; ++i) {
            step.arrive_and_wait();
            // The last clear comes at step 2997; steps 2998 and 2999 then create hands 0 and 1,
            // which is why both are expected after the joins.
            m_manager.CreateHandGestureTracker(static_cast<int>(i % 2), dispatcher, nullptr);
            // All trackers here share this dispatcher, so each move gives the polling thread a
            // pose change to detect while the lists are changing.
            dispatcher->SetPosition(glm::vec3(static_cast<float>(i), 0, 0));
            if (i % 3 == 0) {
                m_manager.ClearHandGestureTrackers();
            }
        }
        --running;
    });
    // The results are ignored because they depend on timing. The loop is here to overlap with the
    // creators and ends when the last one has counted itself out.
    while (running.load() > 0) {
        m_manager.UpdateImageTrackers();
        m_manager.UpdateHandGestureTrackers();
        m_manager.UpdateEyeFixationTracker();
    }
    for (std::thread& creator : creators) {
        creator.join();
    }
    for (uint64_t handle = 0; handle < kCreators * 2; ++handle) {
        ASSERT_TRUE(m_manager.GetImageTracker(handle)) << "handle " << handle << " was lost";
        m_manager.RemoveImageTracker(handle);
        EXPECT_FALSE(m_manager.GetImageTracker(handle)) << "handle " << handle << " was registered twice";
    }
    EXPECT_TRUE(m_manager.GetHandGestureTracker(0));
    EXPECT_TRUE(m_manager.GetHandGestureTracker(1));
    m_manager.ClearTrackers();
    // With no image or hand trackers left there is nothing to report, even though the shared
    // dispatcher was moved.
    EXPECT_FALSE(m_manager.UpdateImageTrackers());
    EXPECT_FALSE(m_manager.UpdateHandGestureTrackers());
}

// One start and one stop call must each act on both queues, so both are checked after each.
TEST_F(TrackerManagerTest, WorkQueuesStartAndStop) {
    m_manager.StartWorkQueues();
    EXPECT_TRUE(m_manager.GetMeshingWorkQueue().IsRunning());
    EXPECT_TRUE(m_manager.GetPlanesWorkQueue().IsRunning());
    m_manager.StopWorkQueues();
    EXPECT_FALSE(m_manager.GetMeshingWorkQueue().IsRunning());
    EXPECT_FALSE(m_manager.GetPlanesWorkQueue().IsRunning());
}

}  // namespace
}  // namespace qv
