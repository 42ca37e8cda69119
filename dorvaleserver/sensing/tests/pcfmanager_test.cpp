// The PCF manager: spawning along the camera's path, the settings it falls
// back from, the list and its writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/message_lite.h>

#include <sparsedevice/ieventsender.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalesensing/pcfmanager.h>
#include <utilstestsupport/testpoints.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

// Runs a PCFManager through camera walks, direct adds and clears, competing threads and bound
// settings, then checks the list of nodes it hands out. The fixture gives the scene an event
// sender that records only type names, so a test can count the events a manager action caused.
// Tests either call Update with elapsed milliseconds and a camera, which may spawn a node, or add
// nodes directly. The settings test needs no scene and mirrors values between a ConfigurationState
// and a manager instead.
class CountingSender : public sd::IEventSender {
public:
    // Shares its mutex with Count, so a send from another thread cannot change the vector while it
    // is being counted.
    void Send(const google::protobuf::MessageLite& event) override {
        std::lock_guard lock(m_mutex);
        m_types.push_back(event.GetTypeName());
    }
    size_t Count(const std::string& typeName) {
        std::lock_guard lock(m_mutex);
        return static_cast<size_t>(std::count(m_types.begin(), m_types.end(), typeName));
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_types;
};

class PCFManagerTest : public ::testing::Test {
protected:
    // The sender is installed before the manager is built over the scene. A failed ASSERT here
    // ends SetUp, and gtest then skips the test body.
    void SetUp() override {
        m_sender = std::make_shared<CountingSender>();
        ASSERT_TRUE(m_scene.InitEventSender(m_sender));
        m_camera = test::MakeMeshingCamera(&m_scene);
        m_manager = std::make_shared<PCFManager>(&m_scene);
    }

    // Without a pcfId the node carries a default Uuid. Many such nodes can be listed together, as
    // the concurrent test does with 400, so only a generated id shows the duplicate check.
    std::shared_ptr<PCFNode> NodeAt(const glm::vec3& position, const Uuid& pcfId = Uuid()) {
        auto node = std::make_shared<PCFNode>(&m_scene, Uuid(), pcfId);
        node->SetLocalPosition(position);
        return node;
    }
    // Keeps list order, so comparisons against it check the order of adding as well as the
    // positions. The local pointer holds one list for the whole loop.
    std::vector<float> SpawnedXs() {
        std::vector<float> xs;
        const auto nodes = m_manager->GetPCFNodes();
        for (const auto& node : *nodes) {
            xs.push_back(node->GetWorldPosition().x);
        }
        return xs;
    }

    // Declared first and so destroyed last: the camera and the manager are both given its address.
    qv::test::SensedScene m_scene;
    std::shared_ptr<CountingSender> m_sender;
    std::shared_ptr<MeshingCamera> m_camera;
    std::shared_ptr<PCFManager> m_manager;
};

TEST_F(PCFManagerTest, ATenMetreWalkSpawnsOneFrameEveryMinimumDistance) {
    m_manager->SetPCFMinSpawnDistance(2.0f);
    m_manager->SetPCFUpdateRateMs(50);
    // 1/16 m per 50 ms frame (exact in binary), a check at every frame.
    for (int step = 0; step <= 160; ++step) {
        // Only x changes, so the distance walked is step / 16: step 32 is at 2 m and step 160 at
        // 10 m.
        m_camera->SetWorldPosition({static_cast<float>(step) * 0.0625f, 1.6f, 0.0f});
        m_manager->Update(50, m_camera);
    }
    // Exact float comparison holds because every position is a multiple of 1/16. The node at 0
    // shows that the first check spawns without an earlier node, and the one at 2 that reaching
    // the minimum distance is enough.
    EXPECT_EQ(SpawnedXs(), (std::vector<float>{0.0f, 2.0f, 4.0f, 6.0f, 8.0f, 10.0f}));
}

TEST_F(PCFManagerTest, UnusableSettingsFallBackToTheDefaultsInsteadOfSpawningEveryFrame) {
    struct Case {
        float distance;
        int32_t rateMs;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN needs its own case: it compares false with everything, so a plain "not above zero" test
    // written as <= 0 would let it through.
    for (const Case& c : {Case{0.0f, 0}, Case{-1.0f, -5}, Case{nan, 0}}) {
        SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.rateMs));
        // A fresh manager per case starts with an empty list and no elapsed time carried over,
        // which the frame counts below rely on.
        m_manager = std::make_shared<PCFManager>(&m_scene);
        m_manager->SetPCFMinSpawnDistance(c.distance);
        m_manager->SetPCFUpdateRateMs(c.rateMs);
        EXPECT_EQ(m_manager->EffectiveMinSpawnDistance(), PCFManager::kDefaultMinSpawnDistance);
        EXPECT_EQ(m_manager->EffectiveUpdateRateMs(), PCFManager::kDefaultUpdateRateMs);
        // 16 ms frames: the first check comes with the 32nd (512 ms).
        for (int frame = 1; frame <= 31; ++frame) {
            m_manager->Update(16, m_camera);
        }
        // 31 frames make 496 ms, still short of the first check.
        EXPECT_EQ(m_manager->GetPCFNodes()->size(), 0u);
        for (int frame = 32; frame <= 320; ++frame) {
            m_manager->Update(16, m_camera);  // a standing camera
        }
        // 320 frames make 5120 ms, enough for several checks, but the camera is 0 m from its first
        // node, so no second one follows.
        EXPECT_EQ(m_manager->GetPCFNodes()->size(), 1u);
    }
}

TEST_F(PCFManagerTest, AddingNearestAndClearing) {
    const Uuid shared = Uuid::Generate();
    EXPECT_TRUE(m_manager->AddPCFNode(NodeAt({1, 0, 0}, shared)));
    EXPECT_TRUE(m_manager->AddPCFNode(NodeAt({-1, 0, 0})));
    // Refused for its id alone: its position differs from both listed nodes.
    EXPECT_FALSE(m_manager->AddPCFNode(NodeAt({5, 0, 0}, shared))) << "a PCF id already listed";
    EXPECT_FALSE(m_manager->AddPCFNode(nullptr));
    EXPECT_EQ(SpawnedXs(), (std::vector<float>{1.0f, -1.0f}));
    // Equally near: the earlier one.
    EXPECT_EQ(m_manager->FindNearestPCFNode({0, 0, 0})->GetPCFId(), shared);

    // Holds the list from before the clear, to show that clearing replaces the list rather than
    // emptying the one readers have.
    const PCFManager::NodeListPtr before = m_manager->GetPCFNodes();
    m_manager->ClearPCFNodes();
    m_manager->ClearPCFNodes();
    EXPECT_EQ(m_sender->Count("qv.sd.PcfsClearedEvent"), 2u) << "one event per clear, also of an empty list";
    EXPECT_TRUE(m_manager->GetPCFNodes()->empty());
    EXPECT_EQ(before->size(), 2u) << "a list handed out stays as it was";
    EXPECT_EQ(m_manager->FindNearestPCFNode({0, 0, 0}), nullptr);
}

TEST_F(PCFManagerTest, ConcurrentWritersLoseNoFrameAndReadersSeeWholeLists) {
    constexpr int kPerWriter = 200;
    std::vector<std::shared_ptr<PCFNode>> nodes;
    for (int i = 0; i < 2 * kPerWriter; ++i) {
        nodes.push_back(NodeAt({static_cast<float>(i), 0, 0}));
    }
    std::atomic<bool> done{false};
    std::thread reader([&] {
        size_t last = 0;
        while (!done.load()) {
            const PCFManager::NodeListPtr list = m_manager->GetPCFNodes();
            // Each new list must hold at least as many nodes as the last one seen; a writer
            // publishing from an outdated copy could make it shrink.
            EXPECT_GE(list->size(), last) << "lists only grow here";
            last = list->size();
            for (const auto& node : *list) {
                EXPECT_NE(node, nullptr);
            }
        }
    });
    // The writers take separate halves, 0 to 199 and 200 to 399, so every add must succeed and a
    // total below 400 means one overwrote the other's node.
    auto write = [&](int first) {
        for (int i = first; i < first + kPerWriter; ++i) {
            EXPECT_TRUE(m_manager->AddPCFNode(nodes[i]));
        }
    };
    std::thread a(write, 0);
    std::thread b(write, kPerWriter);
    a.join();
    b.join();
    // Set only after both writers are joined, so the reader overlaps all their work; without it
    // the reader's loop would never end.
    done = true;
    reader.join();
    EXPECT_EQ(m_manager->GetPCFNodes()->size(), static_cast<size_t>(2 * kPerWriter));
}

// A writer that comes while another is adding its frame waits for it: the
// first is held after it copied the list, and both frames are then listed.
TEST_F(PCFManagerTest, AWriterWaitsForTheOneUnderWayAndNoFrameIsLost) {
    const std::shared_ptr<PCFNode> first = NodeAt({0, 0, 0});
    const std::shared_ptr<PCFNode> second = NodeAt({1, 0, 0});
    test::TestPointSchedule schedule;
    // The hold must be in place before the writer thread starts, or the first add could run past
    // the point unheld.
    std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("pcf.list-copied", m_manager.get());
    std::thread writer([&] { EXPECT_TRUE(m_manager->AddPCFNode(first)); });
    // Ensures the first writer already has its copy before the second starts; otherwise the second
    // could simply finish first.
    EXPECT_TRUE(hold->WaitArrived()) << "the first frame was never added";
    EXPECT_FALSE(test::FinishesWhileHeld(*hold, [&] { EXPECT_TRUE(m_manager->AddPCFNode(second)); }))
        << "a frame was added while another writer held the list";
    writer.join();
    const PCFManager::NodeListPtr nodes = m_manager->GetPCFNodes();
    EXPECT_EQ(nodes->size(), 2u);
    // Looks for both pointers, since a size of 2 alone does not tell which nodes are listed.
    for (const auto& node : {first, second}) {
        EXPECT_NE(std::find(nodes->begin(), nodes->end(), node), nodes->end());
    }
}

// Class of fault for the durations: a 64-bit value wrapped into 32 bits
// (2^32 + 5 ms read as 5).
TEST(PCFManagerSettings, BoundSettingsAreMirroredAndWrongTypesReadAsZero) {
    cfg::ConfigurationState state;
    state.SetFloat("PCFMinSpawnDistance", 3.0f);
    state.SetFloatList("PCFNodeScale", {0.1f, 0.2f, 0.3f});
    state.SetBool("RenderPCFNodes", true);
    state.SetInt("PCFUpdateRateMs", 250);
    state.SetString("PCFTexture", "textures/pcf.png");
    PCFManager manager(nullptr);
    // Bound after the values above were set, so existing values must be picked up; the later
    // changes to state must arrive without binding again.
    manager.SetConfigurationState(&state);
    EXPECT_EQ(manager.GetPCFMinSpawnDistance(), 3.0f);
    EXPECT_EQ(manager.GetPCFNodeScale(), glm::vec3(0.1f, 0.2f, 0.3f));
    EXPECT_TRUE(manager.GetRenderPCFNodes());
    EXPECT_EQ(manager.GetPCFUpdateRateMs(), 250);
    EXPECT_EQ(manager.GetPCFTexture(), "textures/pcf.png");

    state.SetString("PCFMinSpawnDistance", "far");
    state.SetString("PCFNodeScale", "big");
    state.SetString("PCFUpdateRateMs", "often");
    // The plain getter shows the raw 0; the fallback to a default is seen only through the
    // Effective getters.
    EXPECT_EQ(manager.GetPCFMinSpawnDistance(), 0.0f);
    EXPECT_EQ(manager.GetPCFNodeScale(), glm::vec3(0.1f, 0.2f, 0.3f)) << "a vector keeps its value";
    EXPECT_EQ(manager.GetPCFUpdateRateMs(), 0);

    // A duration past the 32-bit range is held at its end, not wrapped into
    // a short (or negative) one.
    const std::pair<int64_t, int32_t> durations[] = {
        {(int64_t{1} << 32) + 5, INT32_MAX}, {int64_t{1} << 31, INT32_MAX}, {10000000000000, INT32_MAX},
        {INT64_MAX, INT32_MAX},              {-(int64_t{1} << 40), INT32_MIN}, {INT32_MAX, INT32_MAX},
    };
    // 2^31 is one past INT32_MAX and would wrap to INT32_MIN, while -(2^40) has 32 zero low bits
    // and would wrap to 0. INT32_MAX itself must pass unchanged.
    for (const auto& [set, read] : durations) {
        state.SetInt64("PCFUpdateRateMs", set);
        EXPECT_EQ(manager.GetPCFUpdateRateMs(), read) << set;
    }

    manager.SetPCFUpdateRateMs(120);
    EXPECT_EQ(state.GetValueOrDefault("PCFUpdateRateMs").int_value(), 120) << "written back while bound";
    // Once unbound, the setter no longer reaches state, which keeps 120 although the manager is
    // then given 0.
    manager.ClearConfigurationState();
    manager.SetPCFUpdateRateMs(0);
    EXPECT_EQ(state.GetValueOrDefault("PCFUpdateRateMs").int_value(), 120);
}

}  // namespace
}  // namespace qv
