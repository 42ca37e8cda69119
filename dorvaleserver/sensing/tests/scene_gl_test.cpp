// Tests of the scene's graphics set-up and shutdown on a real context, and of
// what the scene answers once it has been shut down.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/selectionmanager.h>
#include <gltestsupport/gltestcontext.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

// Fixture for a scene on a live GL context. The base class brings the context up first and takes
// it down last, so the scene is built and destroyed inside its lifetime. SetUp loads the shaders
// but leaves InitGfx to each test, because several tests check the state before it or its failure.
class SceneGfxTest : public test::GLTest {
protected:
    void SetUp() override {
        // An override replaces the base SetUp, so it is called by hand. If it fails fatally, the
        // macro returns here and no scene is built.
        ASSERT_NO_FATAL_FAILURE(test::GLTest::SetUp());
        m_sender = std::make_shared<test::RecordingEventSender>();
        m_scene = std::make_unique<qv::test::SensedScene>();
        ASSERT_TRUE(m_scene->GetShaderManager().InitShaders());
        ASSERT_TRUE(m_scene->InitEventSender(m_sender));
    }
    void TearDown() override {
        // Googletest runs TearDown even after a fatal failure in SetUp, so the scene may still be
        // null here.
        if (m_scene) {
            m_scene->GetShaderManager().ClearGfx();
        }
        // The scene goes before the base class takes the context away, since what it still holds
        // may need that context to be released.
        m_scene.reset();
        test::GLTest::TearDown();
    }

    // Adds a mesh node with a material of its own to the top level of the given graph. It uses
    // EXPECT because the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    std::shared_ptr<MeshNode> AddMesh(const std::shared_ptr<SceneGraph>& graph, const std::string& name) {
        auto node = std::make_shared<MeshNode>(m_scene.get(), name, Uuid());
        node->SetMaterials({std::make_shared<Material>(name + "Material")});
        EXPECT_TRUE(graph->AddTopLevelNode(node));
        return node;
    }

    std::shared_ptr<test::RecordingEventSender> m_sender;
    std::unique_ptr<qv::test::SensedScene> m_scene;
};

TEST_F(SceneGfxTest, InitGfxConfiguresTheShadersOfExistingMeshNodes) {
    auto room = AddMesh(m_scene->GetRoomSceneGraph(), "room");
    auto splash = AddMesh(m_scene->GetSplashSceneGraph(), "splash");
    // Has to come before InitGfx, which picks the shader by this switch: the room node keeps
    // lighting and gets LitColor, the splash node gets UnlitColor.
    splash->SetUseLighting(false);
    ASSERT_TRUE(room->GetShaders().empty());

    EXPECT_TRUE(m_scene->InitGfx());
    EXPECT_TRUE(m_scene->IsGfxInitialized());
    ASSERT_EQ(room->GetShaders().size(), 1u);
    EXPECT_EQ(room->GetShaders()[0]->GetName(), "LitColor");
    ASSERT_EQ(splash->GetShaders().size(), 1u);
    EXPECT_EQ(splash->GetShaders()[0]->GetName(), "UnlitColor");
    // A repeated call on an initialised scene reports success too.
    EXPECT_TRUE(m_scene->InitGfx());
}

TEST_F(SceneGfxTest, InitGfxFailsWithoutTheShaders) {
    // SetUp has loaded the shaders, so they are dropped again to make the look-up inside InitGfx
    // fail.
    m_scene->GetShaderManager().ClearGfx();
    test::LogCapture log;
    EXPECT_FALSE(m_scene->InitGfx());
    EXPECT_FALSE(m_scene->IsGfxInitialized());
    EXPECT_EQ(log.Count("Failed to retrieve shader for GeometryCacheBlock"), 1u);
    // Nothing to shut down then.
    m_scene->Shutdown(true);
    // The failed InitGfx left the scene without graphics, so Shutdown returns without marking it
    // as shut down.
    EXPECT_FALSE(m_scene->IsShutDown());
}

TEST_F(SceneGfxTest, ShutdownClearsEverythingAndFreesTheRoom) {
    ASSERT_TRUE(m_scene->InitGfx());
    // Only weak pointers are kept. The shared pointer AddMesh returns dies with the statement, so
    // the test itself does not keep the nodes alive and expiry below shows that the scene let go
    // of them.
    std::weak_ptr<MeshNode> room = AddMesh(m_scene->GetRoomSceneGraph(), "room");
    std::weak_ptr<MeshNode> splash = AddMesh(m_scene->GetSplashSceneGraph(), "splash");
    // The gizmo is held strongly on purpose: it survives the shutdown, so the test can check that
    // it was detached from its graph.
    auto gizmo = std::make_shared<GizmoNode>(m_scene.get(), "gizmo", Uuid());
    ASSERT_TRUE(m_scene->AddGizmo(gizmo));
    // A command that took the graph before the shutdown keeps a usable one.
    std::shared_ptr<SceneGraph> heldGraph = m_scene->GetRoomSceneGraph();
    m_sender->Clear();

    m_scene->Shutdown(true);
    EXPECT_TRUE(m_scene->IsShutDown());
    EXPECT_FALSE(m_scene->IsGfxInitialized());
    // The whole list is compared, so order and number count. The selection event is sent although
    // nothing was selected here.
    EXPECT_EQ(m_sender->TypeNames(), (std::vector<std::string>{"qv.sd.SelectedNodesChangedEvent",
                                                               "qv.sd.PcfsClearedEvent", "qv.sd.SceneClearedEvent"}));
    EXPECT_TRUE(room.expired());
    EXPECT_TRUE(splash.expired());
    EXPECT_EQ(gizmo->GetSceneGraph(), nullptr);
    // The graph is emptied and not merely dropped by the scene, so a holder finds no stale nodes
    // in it.
    EXPECT_TRUE(heldGraph->IsEmpty());
    EXPECT_FALSE(heldGraph->GetNode(gizmo->GetID()).lock());

    // What was released is gone; the resources and the media record stay.
    EXPECT_EQ(m_scene->GetRoomSceneGraph(), nullptr);
    EXPECT_EQ(m_scene->GetGizmoSceneGraph(), nullptr);
    EXPECT_EQ(m_scene->GetSplashSceneGraph(), nullptr);
    EXPECT_EQ(m_scene->Sensing().GetSelectionManager(), nullptr);
    EXPECT_EQ(m_scene->Sensing().GetObservedGeometryCache(), nullptr);
    EXPECT_EQ(m_scene->Sensing().GetPCFManager(), nullptr);
    EXPECT_EQ(m_scene->GetEventSender(), nullptr);
    EXPECT_NE(m_scene->GetResourceManager(), nullptr);
    EXPECT_NE(m_scene->GetMediaRecord(), nullptr);
}

// Each row pairs the exact log text with a call that returns true when the scene gave its refusing
// answer: false, an expired pointer, an empty list or null.
TEST_F(SceneGfxTest, EveryOperationRefusesAfterShutdown) {
    ASSERT_TRUE(m_scene->InitGfx());
    const Uuid id = Uuid::Generate();
    m_scene->Shutdown(true);
    m_sender->Clear();

    const struct {
        const char* message;
        std::function<bool()> refused;
    } cases[] = {
        {"AddGizmo failed, Scene has been shutdown",
         [&] { return !m_scene->AddGizmo(std::make_shared<GizmoNode>(m_scene.get(), "late", Uuid())); }},
        {"GetNode failed, Scene has been shutdown", [&] { return m_scene->GetNode(id).expired(); }},
        {"GetNodes failed, Scene has been shutdown", [&] { return m_scene->GetNodes({id}).empty(); }},
        {"GetNodesOfType failed, Scene has been shutdown",
         [&] { return m_scene->GetNodesOfType(NodeType::MeshNode, {}, {}).empty(); }},
        {"RemoveNode failed, Scene has been shutdown", [&] { return !m_scene->RemoveNode(id, true); }},
        {"ClearScene failed, Scene has been shutdown",
         [&] {
             // A deferred clear is refused as well. Update returning false afterwards shows that
             // no clear was left pending.
             m_scene->ClearScene(false, true, true);
             return !m_scene->Update(16);
         }},
        {"ClearScene failed, Scene has been shutdown",
         [&] {
             // ClearScene returns nothing, so this row rests on the log check alone.
             m_scene->ClearScene(true, false, false);
             return true;
         }},
        {"GetHeadposeGizmoNode failed, Scene has been shutdown",
         [&] { return m_scene->GetHeadposeGizmoNode().expired(); }},
        {"GetImageTargetGizmoNodes failed, Scene has been shutdown",
         [&] { return m_scene->Sensing().GetImageTargetGizmoNodes() == nullptr; }},
        {"GetImageTargetGizmoNode failed, Scene has been shutdown",
         [&] { return m_scene->Sensing().GetImageTargetGizmoNode(id).expired(); }},
        {"InitGfx failed, Scene has been shutdown", [&] { return !m_scene->InitGfx(); }},
        {"InitEventSender failed, Scene has been shutdown",
         [&] { return !m_scene->InitEventSender(std::make_shared<test::RecordingEventSender>()); }},
        {"LoadTexture failed, Scene has been shutdown",
         [&] {
             Uuid out;
             return !m_scene->LoadTexture("name", "missing.png", out);
         }},
    };
    for (const auto& c : cases) {
        // A fresh capture for each row, so the count of one belongs to this call only.
        test::LogCapture log;
        EXPECT_TRUE(c.refused()) << c.message;
        // Must be fatal, because front() on an empty list is undefined.
        ASSERT_EQ(log.Lines().size(), 1u) << c.message;
        EXPECT_EQ(log.Lines().front().text, c.message);
    }

    // Quiet ones: removal of a gizmo has nothing left to do, an unknown type
    // asks for nothing, and the frame updates do nothing.
    test::LogCapture log;
    // Here an id that never belonged to a gizmo gives true, whereas a live scene answers false for
    // an id it does not find.
    EXPECT_TRUE(m_scene->RemoveGizmo(id));
    EXPECT_TRUE(m_scene->GetNodesOfType(NodeType::Unknown, {}, {}).empty());
    EXPECT_FALSE(m_scene->Update(16));
    m_scene->UpdateSensing(16, nullptr);
    m_scene->Shutdown(true);
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_TRUE(m_sender->TypeNames().empty());
}

TEST_F(SceneGfxTest, CommandsRacingTheShutdownMeetARefusal) {
    ASSERT_TRUE(m_scene->InitGfx());
    for (int i = 0; i < 50; ++i) {
        AddMesh(m_scene->GetRoomSceneGraph(), "node" + std::to_string(i));
    }
    // Set up before the thread starts and kept until after the join, so it sees the refusals
    // logged from the other thread.
    test::LogCapture log;  // the refusals
    std::atomic<bool> started{false};
    std::thread commands([&] {
        // A device thread answering commands until the scene refuses them.
        for (int round = 0;; ++round) {
            std::vector<std::weak_ptr<NodeBase>> nodes = m_scene->GetNodesOfType(NodeType::MeshNode, {}, {});
            if (!nodes.empty()) {
                // The list holds weak pointers and the shutdown may free the node at any moment;
                // locking keeps it alive while its id is read.
                std::shared_ptr<NodeBase> node = nodes.back().lock();
                if (node) {
                    m_scene->RemoveNode(node->GetID(), true);
                }
            }
            const bool added = m_scene->AddGizmo(std::make_shared<GizmoNode>(m_scene.get(), "g", Uuid()));
            // Set after the first full pass, so the shutdown below starts only once the thread has
            // really used the scene.
            started.store(true);
            // A failed add alone does not end the loop; the scene must also say that it is shut
            // down.
            if (!added && m_scene->IsShutDown()) {
                break;
            }
        }
    });
    // The result is kept and checked after the join. A fatal assertion here would return with the
    // thread still joinable, and its destructor would then end the process.
    const bool answering = test::WaitUntil([&] { return started.load(); });
    m_scene->Shutdown(true);
    commands.join();
    EXPECT_TRUE(answering) << "the device thread answered no command before the shutdown";
    EXPECT_TRUE(m_scene->IsShutDown());
    // At least one refusal is certain, since the thread leaves its loop only after a failed add;
    // how many more there are depends on timing.
    EXPECT_GE(log.Count("AddGizmo failed, Scene has been shutdown"), 1u);
}

}  // namespace
}  // namespace qv
