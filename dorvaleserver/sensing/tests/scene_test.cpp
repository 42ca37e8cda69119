// Tests of the scene without graphics: gizmos, node look-ups and removal,
// clearing and the per-frame update.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenecompanion.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/core/scenesensor.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalesensing/gizmos/headposegizmo.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/scenesensing.h>
#include <dorvalesensing/selectionmanager.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

// A gizmo whose per-frame answers the test sets.
class ScriptedGizmo : public GizmoNode {
public:
    ScriptedGizmo(Scene* scene, const std::string& name) : GizmoNode(scene, name, Uuid()) {}
    // Read by Update, which takes out a gizmo that answers true, and by a clear limited to
    // removable gizmos.
    bool IsRequestingRemoval() override { return requestRemoval; }
    // The answer feeds the result of Scene::Update: true makes the scene report a change even if
    // no node moved.
    bool UpdateGizmo(int64_t) override { return changes; }

    bool requestRemoval = false;
    bool changes = false;
};

// Turns weak pointers into names, so a failed comparison prints something readable. A dead entry
// shows up as "(expired)" and makes the comparison fail, where dereferencing it would crash.
std::vector<std::string> Names(const std::vector<std::weak_ptr<NodeBase>>& nodes) {
    std::vector<std::string> names;
    for (const std::weak_ptr<NodeBase>& node : nodes) {
        std::shared_ptr<NodeBase> live = node.lock();
        names.push_back(live ? live->GetName() : "(expired)");
    }
    return names;
}

// Names the top-level nodes only, not their children. The graph must not be null, so this cannot
// be used on a scene that has been shut down.
std::vector<std::string> RootNames(const std::shared_ptr<SceneGraph>& graph) {
    return Names(*graph->GetTopLevelNodes());
}

// A sensor that records its steps into a log the test shares, and may
// remove itself from the scene from inside its step.
class RecordingSensor : public ISceneSensor {
public:
    // The log is borrowed and not owned, so the test must declare it where it outlives the sensor.
    RecordingSensor(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}
    void Sense(Scene& scene, int64_t deltaMs, const std::shared_ptr<Camera>&) override {
        // Logged before the removal, so the step in which a sensor removes itself still leaves an
        // entry, such as "first:20".
        m_log->push_back(m_name + ":" + std::to_string(deltaMs));
        if (removeSelf) {
            // Called while the scene is going through its sensors, which is the case the test
            // wants: the removal must not upset the step in progress.
            scene.RemoveSensor(this);
        }
    }

    bool removeSelf = false;

private:
    const std::string m_name;
    std::vector<std::string>* const m_log;
};

// A companion that logs what the scene tells it, in the order told, into the
// log the test shares.
class RecordingCompanion : public ISceneCompanion {
public:
    // The log must outlive the scene as well as the companion, because the scene still calls
    // OnSceneEnding from its destruction.
    explicit RecordingCompanion(std::vector<std::string>* log) : m_log(log) {}
    bool InitGfx() override { return Log("initgfx"); }
    void OnSceneEnding() override { Log("ending"); }
    void OnShutdown() override { Log("shutdown"); }
    void OnClear() override { Log("clear"); }
    void OnRoomNodeRemoved(const std::shared_ptr<NodeBase>& node) override { Log("removed:" + node->GetName()); }
    void OnRoomNodeMoved(const std::shared_ptr<NodeBase>& node) override { Log("moved:" + node->GetName()); }
    void OnGizmoRemoved(const std::shared_ptr<NodeBase>& gizmo) override { Log("gizmo:" + gizmo->GetName()); }
    void Sense(Scene&, int64_t deltaMs, const std::shared_ptr<Camera>&) override {
        Log("sense:" + std::to_string(deltaMs));
    }
    bool Render(const RenderContext&) override { return Log("render"); }
    // Not logged: it is a query and tells the companion nothing.
    bool IsGizmoDragRunning() const override { return false; }

private:
    // Returns true so that InitGfx and Render can record the call and report success in one
    // expression; the other callers ignore the result.
    bool Log(const std::string& entry) {
        m_log->push_back(entry);
        return true;
    }

    std::vector<std::string>* const m_log;
};

// Fixture with a fresh scene for each test. InitGfx is never called, so these tests need no
// context. The recording sender is attached in SetUp, and a test clears it just before the step
// whose events it wants to check.
class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sender = std::make_shared<test::RecordingEventSender>();
        ASSERT_TRUE(m_scene.InitEventSender(m_sender));
    }

    // Puts the node under the parent if one is given, otherwise at the top level of the room
    // graph. The caller shares ownership, so a node can still be examined after the scene has
    // removed it.
    std::shared_ptr<MeshNode> AddMesh(const std::string& name, const std::shared_ptr<NodeBase>& parent = nullptr) {
        auto node = std::make_shared<MeshNode>(&m_scene, name, Uuid());
        if (parent) {
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        return node;
    }

    // Returns the concrete type, so a test can change the gizmo's answers after it has been added.
    std::shared_ptr<ScriptedGizmo> AddGizmo(const std::string& name) {
        auto gizmo = std::make_shared<ScriptedGizmo>(&m_scene, name);
        EXPECT_TRUE(m_scene.AddGizmo(gizmo));
        return gizmo;
    }

    qv::test::SensedScene m_scene;
    std::shared_ptr<test::RecordingEventSender> m_sender;
};

TEST_F(SceneTest, AddGizmoReportsWhetherTheGizmoWasAdded) {
    test::LogCapture log;
    auto gizmo = AddGizmo("gizmo");
    // The same gizmo a second time and a null one are both refused. Each refusal logs one line
    // from SceneGraph::AddTopLevelNode, which makes the two counted below, and the graph still
    // holds a single gizmo.
    EXPECT_FALSE(m_scene.AddGizmo(gizmo));
    EXPECT_FALSE(m_scene.AddGizmo(nullptr));
    EXPECT_EQ(RootNames(m_scene.GetGizmoSceneGraph()), std::vector<std::string>{"gizmo"});
    EXPECT_EQ(log.LinesFrom("SceneGraph::AddTopLevelNode").size(), 2u);

    // Removing a selected gizmo takes it out of the selection.
    ASSERT_TRUE(m_scene.Sensing().GetSelectionManager()->SelectNode(gizmo));
    // Drops the events of adding and selecting, so that only those of the removal are compared.
    m_sender->Clear();
    EXPECT_TRUE(m_scene.RemoveGizmo(gizmo->GetID()));
    EXPECT_FALSE(gizmo->IsSelected());
    EXPECT_TRUE(m_scene.Sensing().GetSelectionManager()->GetSelectedNodes()->empty());
    // The deselection is announced before the change of parent, so a listener hears that the node
    // left the selection first.
    EXPECT_EQ(m_sender->TypeNames(), (std::vector<std::string>{"qv.sd.SelectedNodesChangedEvent",
                                                               "qv.sd.NodeParentChangedEvent"}));
    EXPECT_TRUE(m_scene.GetGizmoSceneGraph()->IsEmpty());
    // The id is no longer in the gizmo graph, so a second removal reports false.
    EXPECT_FALSE(m_scene.RemoveGizmo(gizmo->GetID()));
}

TEST_F(SceneTest, RemoveNodeTakesTheSubtreeFromTheRoomOnly) {
    auto parent = AddMesh("parent");
    auto child = AddMesh("child", parent);
    auto grandchild = AddMesh("grandchild", child);
    auto gizmo = AddGizmo("gizmo");
    // The selected node is the root of the subtree about to go, so the removal also has to clean
    // up the selection.
    ASSERT_TRUE(m_scene.Sensing().GetSelectionManager()->SelectNode(child));
    m_sender->Clear();

    EXPECT_TRUE(m_scene.RemoveNode(child->GetID(), true));
    EXPECT_FALSE(child->IsSelected());
    EXPECT_TRUE(m_scene.Sensing().GetSelectionManager()->GetSelectedNodes()->empty());
    // The test still holds the grandchild, so expiry here means that the scene no longer finds it,
    // not that the node was freed.
    EXPECT_TRUE(m_scene.GetNode(grandchild->GetID()).expired());
    // One event that names only the root of the removed subtree. The grandchild is not listed, so
    // a receiver has to drop the descendants itself.
    EXPECT_EQ(m_sender->DeletedNodes(), std::vector<std::vector<std::string>>{{child->GetID().ToString()}});

    // No event when not asked for; gizmos are not room nodes.
    EXPECT_TRUE(m_scene.RemoveNode(parent->GetID(), false));
    // GetNodes does find gizmos, but RemoveNode looks in the room alone; RemoveGizmo is the call
    // for them.
    EXPECT_FALSE(m_scene.RemoveNode(gizmo->GetID(), true));
    EXPECT_FALSE(m_scene.RemoveNode(parent->GetID(), true));
    // Still the one event from the first removal: the silent removal and the two refused ones
    // added none.
    EXPECT_EQ(m_sender->DeletedNodes().size(), 1u);
    EXPECT_TRUE(m_scene.GetRoomSceneGraph()->IsEmpty());
}

TEST_F(SceneTest, GetNodesReturnsMatchesInVisitingOrder) {
    auto a = AddMesh("a");
    auto b = AddMesh("b");
    auto gizmo = AddGizmo("gizmo");
    auto splash = std::make_shared<MeshNode>(&m_scene, "splash", Uuid());
    ASSERT_TRUE(m_scene.GetSplashSceneGraph()->AddTopLevelNode(splash));

    // The ids are asked for as gizmo, b, unknown, a, but the answer is a, b, gizmo. The order
    // comes from walking the graphs, with gizmos last, and the unknown id is skipped without
    // leaving a gap.
    EXPECT_EQ(Names(m_scene.GetNodes({gizmo->GetID(), b->GetID(), Uuid::Generate(), a->GetID()})),
              (std::vector<std::string>{"a", "b", "gizmo"}));
    // Splash nodes are searched too and come before the gizmos.
    EXPECT_EQ(Names(m_scene.GetNodes({gizmo->GetID(), splash->GetID()})),
              (std::vector<std::string>{"splash", "gizmo"}));
    EXPECT_TRUE(m_scene.GetNodes({}).empty());
    EXPECT_EQ(m_scene.GetNode(b->GetID()).lock(), b);
    EXPECT_TRUE(m_scene.GetNode(Uuid::Generate()).expired());
}

// Mesh nodes start out both selectable and scalable, so each one made here only has to switch off
// what it should lack. "nested" is a child, which shows that the search goes below the top level.
TEST_F(SceneTest, GetNodesOfTypeFiltersBySwitches) {
    auto both = AddMesh("both");
    auto nested = AddMesh("nested", both);
    nested->SetScalable(false);
    auto selectableOnly = AddMesh("selectableOnly");
    selectableOnly->SetScalable(false);
    auto scalableOnly = AddMesh("scalableOnly");
    scalableOnly->SetSelectable(false);
    // The only light sits in the splash graph, so finding "sun" shows that the search by type
    // covers that graph as well.
    ASSERT_TRUE(m_scene.GetSplashSceneGraph()->AddTopLevelNode(std::make_shared<LightNode>(&m_scene, "sun", Uuid())));
    auto gizmo = AddGizmo("gizmo");
    // A child of a gizmo. It must not appear in the gizmo row, where only "gizmo" itself is
    // expected.
    ASSERT_TRUE(gizmo->AddChild(std::make_shared<GizmoNode>(&m_scene, "part", Uuid()), false));

    using F = NodeFilter;
    // A node has to have the required switches and none of the excluded ones. With Selectable
    // required and Scalable excluded, "both" drops out as scalable and "scalableOnly" as not
    // selectable, leaving "nested" and "selectableOnly". A filter cast from the bare number 3
    // gives an empty result in either list, even when it is only excluded.
    const struct {
        NodeType type;
        std::vector<NodeFilter> required;
        std::vector<NodeFilter> excluded;
        std::vector<std::string> expected;
    } cases[] = {
        {NodeType::MeshNode, {}, {}, {"both", "nested", "selectableOnly", "scalableOnly"}},
        {NodeType::MeshNode, {F::Selectable}, {F::Scalable}, {"nested", "selectableOnly"}},
        {NodeType::MeshNode, {F::Scalable}, {}, {"both", "scalableOnly"}},
        {NodeType::MeshNode, {}, {F::Selectable}, {"scalableOnly"}},
        {NodeType::MeshNode, {static_cast<F>(3)}, {}, {}},
        {NodeType::MeshNode, {}, {static_cast<F>(3)}, {}},
        {NodeType::LightNode, {}, {}, {"sun"}},
        {NodeType::GizmoNode, {}, {}, {"gizmo"}},  // roots of the gizmo graph only
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Names(m_scene.GetNodesOfType(c.type, c.required, c.excluded)), c.expected)
            << static_cast<int>(c.type);
    }
    test::LogCapture log;
    // An unknown type is answered with an empty list and no log line.
    EXPECT_TRUE(m_scene.GetNodesOfType(NodeType::Unknown, {}, {}).empty());
    EXPECT_TRUE(log.Lines().empty());
}

// Runs the same small scene through each way of clearing. A case fills the room, the splash graph
// and the gizmo graph, clears with its options and then compares what is left by name.
TEST_F(SceneTest, ClearSceneOptionsAndEventOrder) {
    struct Case {
        const char* what;
        bool now;
        bool onlyRemovableGizmos;
        bool keepSplash;
        std::vector<std::string> gizmos;
        std::vector<std::string> splash;
    };
    // Deferred, the next Update clears, keeping the splash model and the
    // gizmos that do not ask for removal, whatever was asked.
    const Case cases[] = {
        {"deferred", false, false, false, {"stays"}, {"splash"}},
        {"everything", true, false, false, {}, {}},
        {"removable gizmos", true, true, false, {"stays"}, {}},
        {"keep splash", true, false, true, {}, {"splash"}},
    };
    for (const Case& c : cases) {
        // The cases share one scene, and some leave "stays" or "splash" behind, so each one starts
        // with a full immediate clear.
        m_scene.ClearScene(true, false, false);
        auto room = AddMesh("room");
        ASSERT_TRUE(
            m_scene.GetSplashSceneGraph()->AddTopLevelNode(std::make_shared<MeshNode>(&m_scene, "splash", Uuid())));
        AddGizmo("stays");
        // The only gizmo that asks for removal. No case expects it to survive.
        AddGizmo("leaving")->requestRemoval = true;
        // Gives the clear a selection to empty, which is checked on the node the test still holds.
        ASSERT_TRUE(m_scene.Sensing().GetSelectionManager()->SelectNode(room));
        m_sender->Clear();

        m_scene.ClearScene(c.now, c.onlyRemovableGizmos, c.keepSplash);
        if (!c.now) {
            // Until the next Update a deferred clear has no visible effect: the room is still
            // filled and no event has gone out.
            EXPECT_EQ(RootNames(m_scene.GetRoomSceneGraph()), std::vector<std::string>{"room"}) << c.what;
            EXPECT_TRUE(m_sender->TypeNames().empty()) << c.what;
            // Carrying out the pending clear counts as a change, so Update returns true.
            EXPECT_TRUE(m_scene.Update(16)) << c.what;
        }
        EXPECT_TRUE(m_scene.GetRoomSceneGraph()->IsEmpty()) << c.what;
        EXPECT_EQ(RootNames(m_scene.GetSplashSceneGraph()), c.splash) << c.what;
        EXPECT_EQ(RootNames(m_scene.GetGizmoSceneGraph()), c.gizmos) << c.what;
        EXPECT_FALSE(room->IsSelected()) << c.what;
        // The three events come once each and in this order for every case, whatever the options
        // kept.
        EXPECT_EQ(m_sender->TypeNames(), (std::vector<std::string>{"qv.sd.SelectedNodesChangedEvent",
                                                                   "qv.sd.PcfsClearedEvent",
                                                                   "qv.sd.SceneClearedEvent"}))
            << c.what;
    }
}

TEST_F(SceneTest, UpdateReportsChangesOnce) {
    // An empty scene has nothing to report.
    EXPECT_FALSE(m_scene.Update(16));

    auto node = AddMesh("node");
    // Adding a node counts as a change once; the next call finds nothing new.
    EXPECT_TRUE(m_scene.Update(16));
    EXPECT_FALSE(m_scene.Update(16));
    node->SetLocalPosition(glm::vec3(2.0f, 3.0f, 4.0f));
    EXPECT_TRUE(m_scene.Update(16));
    // This is the only node in the room, so the centre of the scene's box lands on its position.
    EXPECT_TRUE(Near(m_scene.GetSceneAABB().center, glm::vec3(2.0f, 3.0f, 4.0f)));
    // Update clears the dirty mark, and that is why the call after it returns false.
    EXPECT_FALSE(node->IsDirty());
    EXPECT_FALSE(m_scene.Update(16));

    auto gizmo = AddGizmo("gizmo");
    // Takes up whatever change the adding caused. Its result is left unchecked, so the next true
    // can come only from the gizmo's own answer.
    m_scene.Update(16);
    gizmo->changes = true;
    EXPECT_TRUE(m_scene.Update(16));
    // Switched off so that the true below comes from the removal and not from UpdateGizmo.
    gizmo->changes = false;
    gizmo->requestRemoval = true;
    EXPECT_TRUE(m_scene.Update(16));
    EXPECT_TRUE(m_scene.GetGizmoSceneGraph()->IsEmpty());
}

TEST_F(SceneTest, FindsTheHeadposeAndImageTargetGizmos) {
    EXPECT_TRUE(m_scene.GetHeadposeGizmoNode().expired());
    // An ordinary gizmo added first, so the look-ups must tell the kinds apart and cannot just
    // take the first one.
    AddGizmo("other");
    auto headpose = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(m_scene.AddGizmo(headpose));
    EXPECT_EQ(m_scene.GetHeadposeGizmoNode().lock(), headpose);

    auto first = std::make_shared<ImageTargetGizmo>(&m_scene, Uuid());
    auto second = std::make_shared<ImageTargetGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(m_scene.AddGizmo(first));
    ASSERT_TRUE(m_scene.AddGizmo(second));
    auto targets = m_scene.Sensing().GetImageTargetGizmoNodes();
    ASSERT_EQ(targets->size(), 2u);
    // Asks for the second one, which a look-up that ignored the id and returned the first would
    // fail.
    EXPECT_EQ(m_scene.Sensing().GetImageTargetGizmoNode(second->GetID()).lock(), second);

    // The list handed out stays as it was; a new one follows the removal.
    ASSERT_TRUE(m_scene.RemoveGizmo(first->GetID()));
    // A caller may go on using a list it already has; the removal does not shrink it, so it has to
    // ask again to see the new state.
    EXPECT_EQ(targets->size(), 2u);
    ASSERT_EQ(m_scene.Sensing().GetImageTargetGizmoNodes()->size(), 1u);
    EXPECT_TRUE(m_scene.Sensing().GetImageTargetGizmoNode(first->GetID()).expired());
}

// Registered sensors run once a sensing step, in the order they were added;
// a removed one no longer runs, and one may remove itself from inside its
// step.
TEST_F(SceneTest, SensorsRunInOrderUntilRemoved) {
    std::vector<std::string> log;
    auto first = std::make_shared<RecordingSensor>("first", &log);
    auto second = std::make_shared<RecordingSensor>("second", &log);
    m_scene.AddSensor(first);
    // A null sensor is ignored; the next step runs the two real ones as if it had not been added.
    m_scene.AddSensor(nullptr);
    m_scene.AddSensor(second);
    m_scene.UpdateSensing(16, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:16", "second:16"}));

    log.clear();
    first->removeSelf = true;
    // In the step of 20 "first" logs and then removes itself, and "second" must still run. In the
    // step of 30 only "second" is left.
    m_scene.UpdateSensing(20, nullptr);
    m_scene.UpdateSensing(30, nullptr);
    EXPECT_EQ(log, (std::vector<std::string>{"first:20", "second:20", "second:30"}));

    log.clear();
    // Removal goes by address. The test keeps its shared pointer, so the empty log comes from the
    // removal and not from the sensor's death.
    m_scene.RemoveSensor(second.get());
    m_scene.UpdateSensing(40, nullptr);
    EXPECT_TRUE(log.empty());
}

// The scene keeps one companion for its whole life and tells it of each
// change at its place: dirty room nodes before they update, the root of a
// removed subtree, a removed gizmo, a clear, the sensing step before the
// sensors, and its end.
TEST(SceneCompanionTest, TheSceneTellsItsCompanionOfItsChanges) {
    // Declared outside the block below, because the companion writes its last entry while the
    // scene is being destroyed.
    std::vector<std::string> log;
    std::weak_ptr<RecordingCompanion> held;
    {
        Scene scene;
        auto companion = std::make_shared<RecordingCompanion>(&log);
        held = companion;
        {
            test::LogCapture refusals;
            ASSERT_TRUE(scene.SetCompanion(companion));
            // The refused companion shares the log, so any call that reached it would show up as
            // an extra entry in the comparison below.
            EXPECT_FALSE(scene.SetCompanion(std::make_shared<RecordingCompanion>(&log))) << "one per scene";
            // A companion is already set at this point, yet null gets its own message: each of the
            // two texts is counted exactly once.
            EXPECT_FALSE(scene.SetCompanion(nullptr));
            EXPECT_EQ(refusals.Count("SetCompanion failed, the scene already has a companion"), 1u);
            EXPECT_EQ(refusals.Count("SetCompanion failed, companion cannot be null"), 1u);
        }
        EXPECT_EQ(scene.GetCompanion(), companion.get());
        // Gives up the test's own reference, so that the weak pointer can tell at the end whether
        // the scene released it.
        companion.reset();

        auto parent = std::make_shared<MeshNode>(&scene, "parent", Uuid());
        ASSERT_TRUE(scene.GetRoomSceneGraph()->AddTopLevelNode(parent));
        ASSERT_TRUE(parent->AddChild(std::make_shared<MeshNode>(&scene, "child", Uuid()), false));
        // Both nodes are new and therefore dirty, which gives "moved:parent" and then
        // "moved:child". There is no later Update, so no more such entries follow.
        scene.Update(16);
        auto gizmo = std::make_shared<GizmoNode>(&scene, "gizmo", Uuid());
        ASSERT_TRUE(scene.AddGizmo(gizmo));
        ASSERT_TRUE(scene.RemoveGizmo(gizmo->GetID()));
        ASSERT_TRUE(scene.RemoveNode(parent->GetID(), false));
        scene.ClearScene(true, false, false);
        // The sensor writes to the companion's log, which makes the order between the two visible:
        // "sense:20" comes before "sensor:20".
        scene.AddSensor(std::make_shared<RecordingSensor>("sensor", &log));
        scene.UpdateSensing(20, nullptr);
        // Removing the parent gives one entry for the root and none for the child. The clear that
        // follows finds the room empty and still reports itself.
        EXPECT_EQ(log, (std::vector<std::string>{"moved:parent", "moved:child", "gizmo:gizmo", "removed:parent", "clear",
                                                 "sense:20", "sensor:20"}));
        // Leaves the log empty, so that what is compared after the block comes from the
        // destruction alone.
        log.clear();
    }
    // Without graphics there is no shutdown to tell; the companion goes with
    // the scene.
    EXPECT_EQ(log, std::vector<std::string>{"ending"});
    EXPECT_TRUE(held.expired());
}

// The sensing attaches once to a scene and is found from it; a scene without
// one gives nothing, and the plane-finding defaults.
TEST(SceneCompanionTest, SensingIsFoundFromItsSceneOnly) {
    Scene bare;
    EXPECT_EQ(SceneSensing::Of(bare), nullptr);
    // Callers may pass a null scene and get null back, so they need no check before asking.
    EXPECT_EQ(SceneSensing::Of(nullptr), nullptr);
    EXPECT_EQ(SceneSensing::CacheOf(&bare), nullptr);
    EXPECT_EQ(SceneSensing::SelectionOf(&bare), nullptr);
    // Addresses are compared, so this is the shared default object itself and not a copy with
    // equal values.
    EXPECT_EQ(&SceneSensing::CoPlanarSettingsOf(&bare), &CoPlanarSettings::Defaults());

    std::shared_ptr<SceneSensing> sensing = SceneSensing::Attach(bare);
    ASSERT_NE(sensing, nullptr);
    EXPECT_EQ(SceneSensing::Of(bare), sensing.get());
    EXPECT_EQ(SceneSensing::CacheOf(&bare), sensing->GetObservedGeometryCache());
    // Once the sensing is attached, the same call hands out its own settings object in place of
    // the defaults.
    EXPECT_EQ(&SceneSensing::CoPlanarSettingsOf(&bare), &sensing->GetCoPlanarSettings());
    EXPECT_EQ(SceneSensing::TrackerManagerOf(&bare), sensing->GetTrackerManager());
    {
        test::LogCapture refusal;
        // A second attach returns null, so the result has to be checked; the first sensing stays
        // in place, as the look-up after it shows.
        EXPECT_EQ(SceneSensing::Attach(bare), nullptr) << "a scene has one sensing";
    }
    EXPECT_EQ(SceneSensing::Of(bare), sensing.get());
}

// The weak pointers live outside the block and the strong ones inside it. The local node and gizmo
// are declared after the scene and so go before it, which leaves the scene to release the last
// references.
TEST(SceneLifeTest, ASceneWithoutGraphicsFreesItsNodesWhenDestroyed) {
    std::weak_ptr<NodeBase> room;
    std::weak_ptr<NodeBase> gizmo;
    std::weak_ptr<SceneGraph> graph;
    {
        qv::test::SensedScene scene;
        auto node = std::make_shared<MeshNode>(&scene, "room", Uuid());
        ASSERT_TRUE(scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        auto marker = std::make_shared<GizmoNode>(&scene, "gizmo", Uuid());
        ASSERT_TRUE(scene.AddGizmo(marker));
        room = node;
        gizmo = marker;
        graph = scene.GetRoomSceneGraph();
        // Shutdown without graphics does nothing.
        scene.Shutdown(true);
        // InitGfx was never called, so the scene stays usable and keeps its graphs; freeing them
        // is left to its destruction.
        EXPECT_FALSE(scene.IsShutDown());
        EXPECT_NE(scene.GetRoomSceneGraph(), nullptr);
    }
    EXPECT_TRUE(room.expired());
    EXPECT_TRUE(gizmo.expired());
    EXPECT_TRUE(graph.expired());
}

}  // namespace
}  // namespace qv
