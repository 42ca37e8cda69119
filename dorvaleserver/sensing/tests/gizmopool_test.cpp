// The gizmo base (removal once its tracker dies, head-pose follow) and the
// gizmo pool (reuse, release, and hand-outs and returns on several threads).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <gltestsupport/logrecorder.h>
#include <channels/transformdispatcher.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmopool.h>
#include <dorvalesensing/gizmos/headposegizmo.h>
#include <dorvalescene/nodes/pooledgizmonode.h>
#include <dorvalesensing/trackers/transformtracker.h>
#include <utilstestsupport/near.h>

#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

std::shared_ptr<TransformTracker> MakeTracker() {
    return std::make_shared<TransformTracker>(std::make_shared<TransformDispatcher>());
}

// A gizmo kind that follows the head while its switch is on.
class FollowingGizmo : public GizmoNode {
public:
    explicit FollowingGizmo(Scene* scene) : GizmoNode(scene, "Follower", Uuid()) {}
    using GizmoNode::MakeModelRoot;
    bool GetHeadposeFollow() override { return m_follow.load(); }
    void SetHeadposeFollow(bool follow) override { m_follow.store(follow); }

private:
    std::atomic<bool> m_follow{false};
};

class GizmoBaseTest : public ::testing::Test {
protected:
    // Runs one scene frame; true when a gizmo changed.
    bool Frame() { return m_scene.Update(16); }
    bool InScene(const std::shared_ptr<NodeBase>& node) {
        return !m_scene.GetGizmoSceneGraph()->GetNode(node->GetID()).expired();
    }

    qv::test::SensedScene m_scene;
};

TEST_F(GizmoBaseTest, ADeadTrackerGivesOneRemovalRequest) {
    test::LogRecorder log(kLogVerbose);
    auto tracker = MakeTracker();
    auto gizmo = std::make_shared<GizmoNode>(&m_scene, "Follower", Uuid());
    gizmo->SetLocalPosition(glm::vec3(9, 9, 9));
    gizmo->SetTracker(tracker);
    auto loner = std::make_shared<GizmoNode>(&m_scene, "Loner", Uuid());  // never given one
    auto empty = std::make_shared<GizmoNode>(&m_scene, "Empty", Uuid());
    empty->SetTracker(nullptr);
    for (const auto& node : {gizmo, loner, empty}) {
        ASSERT_TRUE(m_scene.AddGizmo(node));
    }

    tracker->SetWorldPosition(glm::vec3(1, 2, 3));
    EXPECT_TRUE(Frame());
    EXPECT_TRUE(Near(gizmo->GetWorldPosition(), glm::vec3(1, 2, 3)));
    EXPECT_FALSE(InScene(empty));  // removed on the first frame
    EXPECT_TRUE(InScene(gizmo));

    tracker.reset();
    EXPECT_TRUE(Near(gizmo->GetWorldPosition(), glm::vec3(9, 9, 9)));  // its own pose again
    Frame();
    EXPECT_FALSE(InScene(gizmo));
    EXPECT_TRUE(InScene(loner));
    Frame();
    EXPECT_TRUE(InScene(loner));
    EXPECT_EQ(log.Count("Gizmo " + gizmo->GetID().ToString() + " requesting removal"), 1u);
}

TEST_F(GizmoBaseTest, HeadposeFollowSwingsTheGizmoWithTheHead) {
    auto head = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(m_scene.AddGizmo(head));
    auto gizmo = std::make_shared<FollowingGizmo>(&m_scene);
    ASSERT_TRUE(m_scene.AddGizmo(gizmo));
    head->SetLocalTransform(glm::vec3(0, 1.6f, 0), glm::quat(1, 0, 0, 0));
    gizmo->SetLocalTransform(glm::vec3(0, 1.6f, -1), glm::quat(1, 0, 0, 0));  // 1 m ahead

    gizmo->SetHeadposeFollow(true);
    EXPECT_FALSE(gizmo->UpdateGizmo(16));  // the first frame only records
    EXPECT_FALSE(gizmo->UpdateGizmo(16));  // a still head moves nothing

    const glm::quat quarterTurn = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
    head->SetLocalRotation(quarterTurn);
    EXPECT_TRUE(gizmo->UpdateGizmo(16));
    // Turning left swings "ahead" (-z) to the left (-x), 1 m from the head.
    EXPECT_TRUE(Near(gizmo->GetWorldPosition(), glm::vec3(-1, 1.6f, 0)));
    EXPECT_NEAR(std::abs(glm::dot(gizmo->GetWorldRotation(), quarterTurn)), 1.0f, 1e-5f);
    EXPECT_FALSE(gizmo->IsUserEdit());  // raised only around the move

    head->SetLocalPosition(glm::vec3(2, 1.6f, 0));
    EXPECT_TRUE(gizmo->UpdateGizmo(16));
    EXPECT_TRUE(Near(gizmo->GetWorldPosition(), glm::vec3(1, 1.6f, 0)));

    // Off, a head move leaves it; on again, the first frame only records.
    gizmo->SetHeadposeFollow(false);
    head->SetLocalPosition(glm::vec3(5, 1.6f, 0));
    EXPECT_FALSE(gizmo->UpdateGizmo(16));
    gizmo->SetHeadposeFollow(true);
    EXPECT_FALSE(gizmo->UpdateGizmo(16));
    EXPECT_TRUE(Near(gizmo->GetWorldPosition(), glm::vec3(1, 1.6f, 0)));
}

TEST_F(GizmoBaseTest, TheModelRootIsPlacedByTheGizmosSettings) {
    cfg::ConfigurationState state;
    state.SetFloatList("FollowerModelPosition", {0.0f, 0.1f, 0.0f});
    state.SetFloatList("FollowerModelRotation", {0.0f, 180.0f, 0.0f});
    m_scene.SetConfigurationState(&state);
    auto gizmo = std::make_shared<FollowingGizmo>(&m_scene);
    EXPECT_FALSE(gizmo->GetModelRoot());
    std::shared_ptr<NodeBase> root = gizmo->MakeModelRoot();
    EXPECT_EQ(gizmo->GetModelRoot(), root);
    EXPECT_EQ(root->GetName(), "FollowerModelCorrection");
    EXPECT_EQ(root->GetParent().lock(), gizmo);
    EXPECT_TRUE(Near(root->GetLocalPosition(), glm::vec3(0, 0.1f, 0)));
    EXPECT_NEAR(std::abs(glm::dot(root->GetLocalRotation(), glm::angleAxis(glm::pi<float>(), glm::vec3(0, 1, 0)))),
                1.0f, 1e-5f);
    EXPECT_EQ(root->GetLocalScale(), glm::vec3(1.0f));  // no scale setting: unchanged
    state.SetFloatList("FollowerModelScale", {2.0f, 2.0f, 2.0f});
    EXPECT_EQ(root->GetLocalScale(), glm::vec3(2.0f));
    m_scene.ClearConfigurationState();
}

// A gizmo that follows a tracker moves the tracker (and so the device).
TEST_F(GizmoBaseTest, HeadposeFollowMovesTheTracker) {
    auto head = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(m_scene.AddGizmo(head));
    auto tracker = MakeTracker();
    tracker->SetWorldPosition(glm::vec3(0, 0, -2));
    auto gizmo = std::make_shared<FollowingGizmo>(&m_scene);
    gizmo->SetTracker(tracker);
    gizmo->SetHeadposeFollow(true);
    gizmo->UpdateGizmo(16);
    head->SetLocalPosition(glm::vec3(0, 0, 1));
    EXPECT_TRUE(gizmo->UpdateGizmo(16));
    EXPECT_TRUE(Near(tracker->GetWorldPosition(), glm::vec3(0, 0, -1)));
}

// A pooled kind as the planes and meshing handlers make them.
class Volume : public PooledGizmoNode {
public:
    Volume(Scene* scene, std::shared_ptr<GizmoPool> pool) : PooledGizmoNode(scene, std::move(pool), "Volume", Uuid()) {}
};

class GizmoPoolTest : public GizmoBaseTest {
protected:
    GizmoPoolTest()
        : m_pool(std::make_shared<GizmoPool>(&m_scene, [this](Scene* scene, std::shared_ptr<GizmoPool> pool) {
              auto volume = std::make_shared<Volume>(scene, std::move(pool));
              if (m_initFails) {
                  return std::shared_ptr<PooledGizmoNode>(volume);  // not added, as a failed init
              }
              scene->AddGizmo(volume);
              ++m_built;
              return std::shared_ptr<PooledGizmoNode>(volume);
          })) {}

    std::shared_ptr<PooledGizmoNode> Acquire(const std::shared_ptr<ITransform>& tracker) {
        return m_pool->AcquireGizmo(tracker).lock();
    }

    std::atomic<int> m_built{0};
    bool m_initFails = false;
    std::shared_ptr<GizmoPool> m_pool;
};

TEST_F(GizmoPoolTest, AGizmoReturnsOnTheNextFrameAndIsReused) {
    test::LogRecorder log(kLogVerbose);
    auto first = MakeTracker();
    std::shared_ptr<PooledGizmoNode> volume = Acquire(first);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->GetTracker().lock(), first);
    EXPECT_TRUE(volume->IsEnabled());

    // Ended and begun within one frame: a second gizmo.
    first.reset();
    auto second = MakeTracker();
    std::shared_ptr<PooledGizmoNode> other = Acquire(second);
    EXPECT_NE(other, volume);
    EXPECT_EQ(m_built.load(), 2);

    Frame();  // the first returns to the pool, disabled but still in the scene
    EXPECT_TRUE(InScene(volume));
    EXPECT_FALSE(volume->IsEnabled());
    Frame();
    Frame();
    EXPECT_EQ(log.Count("Gizmo " + volume->GetID().ToString() + " returning to gizmo pool"), 1u);

    auto third = MakeTracker();
    EXPECT_EQ(Acquire(third), volume);  // reused, enabled, following the new one
    EXPECT_TRUE(volume->IsEnabled());
    EXPECT_EQ(volume->GetTracker().lock(), third);
    EXPECT_EQ(m_built.load(), 2);
}

TEST_F(GizmoPoolTest, TheGizmoReturnedLastIsHandedOutFirst) {
    auto a = MakeTracker();
    auto b = MakeTracker();
    auto volumeA = Acquire(a);
    auto volumeB = Acquire(b);
    b.reset();
    Frame();
    a.reset();
    Frame();
    EXPECT_EQ(Acquire(MakeTracker()), volumeA);
}

TEST_F(GizmoPoolTest, ReleaseRemovesFreeGizmosAndLeavesHandedOutOnes) {
    std::vector<std::shared_ptr<TransformTracker>> trackers;
    std::vector<std::shared_ptr<PooledGizmoNode>> volumes;
    for (int i = 0; i < 5; ++i) {
        trackers.push_back(MakeTracker());
        volumes.push_back(Acquire(trackers.back()));
    }
    trackers.resize(2);  // three end
    Frame();
    m_pool->ReleaseAllGizmos();
    Frame();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(InScene(volumes[i]), i < 2) << i;
    }
    // With the pool gone, the two left are removed (not returned) when their
    // trackers end.
    std::weak_ptr<GizmoPool> pool = m_pool;
    m_pool.reset();
    EXPECT_TRUE(pool.expired());
    Frame();
    EXPECT_TRUE(InScene(volumes[0]));
    trackers.clear();
    Frame();
    EXPECT_FALSE(InScene(volumes[0]));
    EXPECT_FALSE(InScene(volumes[1]));
}

TEST_F(GizmoPoolTest, ExpiredEntriesAndFailedGizmosAreSkipped) {
    auto tracker = MakeTracker();
    std::weak_ptr<PooledGizmoNode> volume = Acquire(tracker);
    tracker.reset();
    Frame();
    m_scene.ClearScene(true, false, false);  // the free gizmo leaves with the scene
    EXPECT_TRUE(volume.expired());
    auto next = MakeTracker();
    auto fresh = Acquire(next);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(InScene(fresh));

    m_initFails = true;
    EXPECT_TRUE(m_pool->AcquireGizmo(MakeTracker()).expired());  // nobody keeps it
}

// Queries begin on device threads while the main thread returns the gizmos
// of ended ones: no hand-out may lose its way back (run under
// ThreadSanitizer too).
TEST_F(GizmoPoolTest, ConcurrentHandOutsAndReturnsLoseNone) {
    constexpr int kThreads = 3;
    constexpr int kRounds = 300;
    std::atomic<int> running{kThreads};
    std::mutex trackersMutex;
    std::vector<std::shared_ptr<TransformTracker>> live;
    std::vector<std::thread> devices;
    for (int t = 0; t < kThreads; ++t) {
        devices.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto tracker = MakeTracker();
                Acquire(tracker);
                std::lock_guard lock(trackersMutex);
                live.push_back(tracker);
                if (live.size() > 4) {
                    live.erase(live.begin());  // an older query ends
                }
            }
            --running;
        });
    }
    while (running.load() > 0) {
        Frame();
    }
    for (std::thread& device : devices) {
        device.join();
    }
    {
        std::lock_guard lock(trackersMutex);
        live.clear();  // every query ends
    }
    Frame();
    // Every gizmo in the scene is back in the pool: disabled, and the pool
    // hands out exactly those before it builds a new one.
    int volumes = 0;
    NodeListPtr roots = m_scene.GetGizmoSceneGraph()->GetTopLevelNodes();
    for (const auto& weakRoot : *roots) {
        if (auto volume = std::dynamic_pointer_cast<Volume>(weakRoot.lock())) {
            ++volumes;
            EXPECT_FALSE(volume->IsEnabled());
            EXPECT_FALSE(volume->IsTrackerAttached());
        }
    }
    EXPECT_EQ(volumes, m_built.load());
    std::vector<std::shared_ptr<TransformTracker>> again;
    for (int i = 0; i < volumes; ++i) {
        again.push_back(MakeTracker());
        Acquire(again.back());
    }
    EXPECT_EQ(m_built.load(), volumes);
}

}  // namespace
}  // namespace qv
