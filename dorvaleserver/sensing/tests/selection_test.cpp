// The selection: its rules, its events, the selection as one pose, the modes
// and the snap settings, and select and deselect from two threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <sparsedeviceevents.pb.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalesensing/selectionmanager.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

// Each test gets its own scene, a sender that records its events and the scene's selection
// manager. The Add helpers attach a node to the room or gizmo side and file it under its name in
// m_nodes, so names must differ within a test: a repeated one replaces the earlier map entry.
class SelectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sender = std::make_shared<test::RecordingEventSender>();
        // The sender goes in before the test acts, since the tests judge the selection largely by
        // the events it sends. A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(m_scene.InitEventSender(m_sender));
        m_selection = m_scene.Sensing().GetSelectionManager();
        ASSERT_TRUE(m_selection);
    }

    // A unit cube (a mesh node) at position, at the top of the room, or
    // below parent.
    std::shared_ptr<MeshNode> AddCube(const std::string& name, const glm::vec3& position,
                                      const std::shared_ptr<NodeBase>& parent = nullptr) {
        auto node = std::make_shared<MeshNode>(&m_scene, name, Cube::GetMesh(&m_scene),
                                               std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        node->SetNodeType(NodeType::MeshNode);
        if (parent) {
            // EXPECT and not ASSERT in these helpers: ASSERT returns without a value, which does
            // not compile in a function that returns a node.
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        // Set after the node is attached, and local: below a parent the position is relative to
        // that parent, at the top of the room it is relative to the graph's root.
        node->SetLocalPosition(position);
        m_nodes[name] = node;
        return node;
    }
    // A node without a mesh, left at its default pose. Only its type and its place in the tree
    // matter to the selection rules.
    std::shared_ptr<NodeBase> AddPlain(const std::string& name, NodeType type,
                                       const std::shared_ptr<NodeBase>& parent = nullptr) {
        auto node = std::make_shared<NodeBase>(&m_scene, name, Uuid());
        node->SetNodeType(type);
        if (parent) {
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        m_nodes[name] = node;
        return node;
    }
    // Gizmos enter through the scene's AddGizmo and not the room graph, so the selection meets
    // them as gizmos and not as room content.
    std::shared_ptr<GizmoNode> AddGizmo(const std::string& name) {
        auto gizmo = std::make_shared<GizmoNode>(&m_scene, name, Uuid());
        EXPECT_TRUE(m_scene.AddGizmo(gizmo));
        m_nodes[name] = gizmo;
        return gizmo;
    }

    // The names of the live selected nodes, in selection order.
    std::vector<std::string> Selected() {
        std::vector<std::string> names;
        const auto selected = m_selection->GetSelectedNodes();
        for (const std::weak_ptr<NodeBase>& entry : *selected) {
            // The list holds weak pointers, so a node that has died is passed over and the names
            // can be fewer than the list's entries.
            if (std::shared_ptr<NodeBase> node = entry.lock()) {
                names.push_back(node->GetName());
            }
        }
        return names;
    }
    int CountEvents(const std::string& typeName) { return m_sender->Count(typeName); }

    // Declared first and so destroyed last: the nodes are built with a pointer to this scene, and
    // the fixture's references to them and to the manager are dropped before it goes.
    qv::test::SensedScene m_scene;
    std::shared_ptr<test::RecordingEventSender> m_sender;
    std::shared_ptr<SelectionManager> m_selection;
    std::map<std::string, std::shared_ptr<NodeBase>> m_nodes;
};

// Taken from the messages themselves, so the names the tests count by follow the message
// definitions.
const std::string kChanged = sd::SelectedNodesChangedEvent().GetTypeName();
const std::string kDataChanged = sd::SelectedNodesDataChangedEvent().GetTypeName();

// Runs one table of actions against one scene. Each step starts from the selection the step before
// left behind, so adding, removing or moving a row changes what the later rows must expect.
TEST_F(SelectionTest, SelectionRules) {
    auto model = AddCube("model", glm::vec3(0.0f));
    AddCube("part", glm::vec3(1.0f), model);                        // a mesh: taken by itself
    auto group = AddPlain("group", NodeType::Unknown);
    AddPlain("primitive", NodeType::Primitive, group);              // stands for its root
    AddPlain("room", NodeType::RoomNode);
    // The room must already be in m_nodes here: operator[] yields a null pointer for an unknown
    // name, and AddCube would then put the mesh at the top of the room graph instead.
    AddCube("roomMesh", glm::vec3(0.0f), m_nodes["room"]);
    auto gizmo = AddGizmo("gizmo");
    AddPlain("gizmoPart", NodeType::GizmoNode, gizmo);
    AddCube("locked", glm::vec3(0.0f))->SetSelectable(false);

    enum Action { kSelect, kDeselect, kClear };
    // One action with the state it must leave: the call's result, the full selection in order, and
    // the number of change events sent by this step alone.
    struct Step {
        Action action;
        const char* node;
        bool result;
        std::vector<std::string> selection;
        int changedEvents;  // SelectedNodesChangedEvents the step sends
    };
    const std::vector<Step> steps = {
        {kSelect, "part", true, {"part"}, 1},
        {kSelect, "part", true, {"part"}, 0},                     // already selected: nothing
        {kSelect, "model", true, {"model"}, 2},                   // the child is deselected first
        {kSelect, "part", false, {"model"}, 0},                   // its parent is selected
        {kSelect, "primitive", true, {"model", "group"}, 1},      // its root is selected
        {kSelect, "roomMesh", true, {"model", "group", "roomMesh"}, 1},
        {kSelect, "gizmoPart", false, {"model", "group", "roomMesh"}, 0},  // a gizmo only alone
        {kSelect, "locked", false, {"model", "group", "roomMesh"}, 0},
        {kDeselect, "primitive", true, {"model", "roomMesh"}, 1},  // deselects its root
        {kDeselect, "group", false, {"model", "roomMesh"}, 0},
        {kClear, "", true, {}, 1},
        {kClear, "", true, {}, 1},                                 // sent also when empty
        {kSelect, "gizmoPart", true, {"gizmo"}, 1},
        {kSelect, "model", false, {"gizmo"}, 0},                   // nothing joins a gizmo
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        m_sender->Clear();
        // ClearSelectedNodes gives no result to check, so a kClear row keeps this true and has to
        // list true.
        bool result = true;
        switch (step.action) {
        case kSelect:
            // at() throws on a misspelt name instead of adding a null entry. The kClear rows carry
            // an empty name, which is not looked up.
            result = m_selection->SelectNode(m_nodes.at(step.node));
            break;
        case kDeselect:
            result = m_selection->DeselectNode(m_nodes.at(step.node));
            break;
        case kClear:
            m_selection->ClearSelectedNodes();
            break;
        }
        EXPECT_EQ(result, step.result) << "step " << i;
        EXPECT_EQ(Selected(), step.selection) << "step " << i;
        EXPECT_EQ(CountEvents(kChanged), step.changedEvents) << "step " << i;
        // Checks the flag of every node and not just the listed ones. After selecting "primitive",
        // for example, "group" must be flagged and "primitive" itself must not.
        for (const auto& [name, node] : m_nodes) {
            const bool listed = std::find(step.selection.begin(), step.selection.end(), name) != step.selection.end();
            EXPECT_EQ(node->IsSelected(), listed) << "step " << i << " node " << name;
        }
    }
}

// Selects one node that can be deleted and one that cannot, then deletes both in one call. The
// call still succeeds, and the room only loses its selection.
TEST_F(SelectionTest, DeletingRemovesMeshesAndLeavesRoomsUnselected) {
    auto cube = AddCube("cube", glm::vec3(0.0f));
    auto room = AddPlain("room", NodeType::RoomNode);
    ASSERT_TRUE(m_selection->SelectNode(cube));
    ASSERT_TRUE(m_selection->SelectNode(room));
    m_sender->Clear();
    EXPECT_TRUE(m_selection->DeleteSelectedNodes());
    // The selection's events (the graph announces the cube's parent change
    // besides): the cleared selection, then one deletion.
    std::vector<std::string> events = m_sender->TypeNames();
    // Parent change events are taken out first so that the remaining two can be compared exactly,
    // including their order.
    events.erase(std::remove(events.begin(), events.end(), sd::NodeParentChangedEvent().GetTypeName()), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{kChanged, sd::NodesDeletedEvent().GetTypeName()}));
    // The outer list has one entry per deletion event, the inner one the IDs it names: a single
    // event, naming the cube and not the room.
    EXPECT_EQ(m_sender->DeletedNodes(), (std::vector<std::vector<std::string>>{{cube->GetID().ToString()}}));
    // The test and m_nodes still own the cube, so an expired result means that the scene no longer
    // finds it by ID, not that the object is gone.
    EXPECT_TRUE(m_scene.GetNode(cube->GetID()).expired());
    EXPECT_EQ(m_scene.GetNode(room->GetID()).lock(), room);
    EXPECT_FALSE(room->IsSelected());

    test::LogCapture log;
    // The first call emptied the selection, the surviving room included, so a second one has
    // nothing to delete: it returns false and logs that once.
    EXPECT_FALSE(m_selection->DeleteSelectedNodes());
    EXPECT_EQ(log.Count("No nodes selected for deletion"), 1u);
}

TEST_F(SelectionTest, TheSelectionTurnsAndMovesAboutItsPivot) {
    // Anchor mode 1 is the default and takes a mesh's box centre. Mode 0 keeps the numbers below
    // to the nodes' own positions.
    m_selection->SetAnchorMode(0);
    auto first = AddCube("first", glm::vec3(0.0f));
    auto second = AddCube("second", glm::vec3(2.0f, 0.0f, 0.0f));
    ASSERT_TRUE(m_selection->SelectNode(first));
    ASSERT_TRUE(m_selection->SelectNode(second));

    // In reference mode 1 the pivot lies midway between the nodes: x = (0 + 2) / 2 = 1, with no
    // rotation.
    ASSERT_TRUE(m_selection->SetReferenceMode(1));
    EXPECT_TRUE(Near(m_selection->GetWorldPosition(), glm::vec3(1.0f, 0.0f, 0.0f)));
    EXPECT_TRUE(Near(m_selection->GetWorldRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));

    m_sender->Clear();
    const glm::quat quarter = glm::angleAxis(glm::half_pi<float>(), glm::vec3(0.0f, 1.0f, 0.0f));
    // A quarter turn about y takes an offset (x, 0, z) to (z, 0, -x). The first cube's (-1, 0, 0)
    // from the pivot becomes (0, 0, 1) and lands at (1, 0, 1); the second's (1, 0, 0) becomes (0,
    // 0, -1).
    m_selection->SetWorldRotation(quarter);
    EXPECT_TRUE(Near(first->GetWorldPosition(), glm::vec3(1.0f, 0.0f, 1.0f)));
    EXPECT_TRUE(Near(second->GetWorldPosition(), glm::vec3(1.0f, 0.0f, -1.0f)));
    EXPECT_TRUE(Near(first->GetWorldRotation(), quarter));
    EXPECT_TRUE(Near(second->GetWorldRotation(), quarter));
    // Two nodes moved, but the change is announced once for the whole selection, and no node is
    // left marked as manipulated.
    EXPECT_EQ(CountEvents(kDataChanged), 1);
    EXPECT_FALSE(first->IsManipulated());

    // Local reference: the last node's pose; a move shifts every node alike.
    ASSERT_TRUE(m_selection->SetReferenceMode(0));
    EXPECT_TRUE(Near(m_selection->GetWorldPosition(), glm::vec3(1.0f, 0.0f, -1.0f)));
    EXPECT_TRUE(Near(m_selection->GetWorldRotation(), quarter));
    // The second node goes from (1, 0, -1) to (1, 1, -1), a shift of (0, 1, 0), and the first gets
    // the same shift.
    m_selection->SetWorldPosition(glm::vec3(1.0f, 1.0f, -1.0f));
    EXPECT_TRUE(Near(first->GetWorldPosition(), glm::vec3(1.0f, 1.0f, 1.0f)));
    EXPECT_TRUE(Near(second->GetWorldPosition(), glm::vec3(1.0f, 1.0f, -1.0f)));

    // Twice the last node's scale doubles each node and its distance from
    // the pivot (the second node).
    m_selection->SetWorldScale(glm::vec3(2.0f));
    EXPECT_TRUE(Near(first->GetLocalScale(), glm::vec3(2.0f)));
    EXPECT_TRUE(Near(second->GetLocalScale(), glm::vec3(2.0f)));
    // The first cube was 2 from the pivot along z, at 1 against -1. Doubled, that is 4, which puts
    // it at z = -1 + 4 = 3.
    EXPECT_TRUE(Near(first->GetWorldPosition(), glm::vec3(1.0f, 1.0f, 3.0f)));
    EXPECT_TRUE(Near(m_selection->GetWorldScale(), glm::vec3(2.0f)));

    // Anchor mode 1: a mesh's anchor is the centre of its box.
    ASSERT_TRUE(m_selection->SetAnchorMode(1));
    second->SetLocalScale(glm::vec3(1.0f));
    // Read after the scale is set back, so that the expected centre belongs to the box the
    // selection now sees. Reference mode 0 still holds, which makes the second node the one that
    // counts.
    const AABB box = second->GetAABB();
    EXPECT_TRUE(Near(m_selection->GetWorldPosition(), (box.min + box.max) * 0.5f));
}

// The SetSelection calls give each node the value itself, not a shift, and only on the axes
// switched on by the three flags for x, y and z.
TEST_F(SelectionTest, PerNodeAssignmentAndTheEmptySelection) {
    auto a = AddCube("a", glm::vec3(5.0f, 6.0f, 7.0f));
    auto b = AddCube("b", glm::vec3(-1.0f, -2.0f, -3.0f));
    b->SetScalable(false);

    // Nothing selected: the neutral pose, and every setter is ignored.
    m_sender->Clear();
    EXPECT_FALSE(m_selection->IsEnabled());
    EXPECT_TRUE(Near(m_selection->GetWorldPosition(), glm::vec3(0.0f)));
    EXPECT_TRUE(Near(m_selection->GetWorldScale(), glm::vec3(1.0f)));
    m_selection->SetWorldPosition(glm::vec3(9.0f));
    m_selection->SetWorldScale(glm::vec3(9.0f));
    m_selection->SetSelectionPosition(glm::vec3(9.0f), true, true, true);
    EXPECT_TRUE(m_sender->TypeNames().empty());
    EXPECT_TRUE(Near(a->GetWorldPosition(), glm::vec3(5.0f, 6.0f, 7.0f)));

    ASSERT_TRUE(m_selection->SelectNode(a));
    ASSERT_TRUE(m_selection->SelectNode(b));
    EXPECT_TRUE(m_selection->IsEnabled());
    // Only x is switched on: a goes from (5, 6, 7) to (1, 6, 7), and b keeps its own y and z as
    // well.
    m_selection->SetSelectionPosition(glm::vec3(1.0f, 2.0f, 3.0f), true, false, false);
    EXPECT_TRUE(Near(a->GetLocalPosition(), glm::vec3(1.0f, 6.0f, 7.0f)));
    EXPECT_TRUE(Near(b->GetLocalPosition(), glm::vec3(1.0f, -2.0f, -3.0f)));
    m_selection->SetSelectionRotation(glm::vec3(0.0f, 90.0f, 0.0f), false, true, false);
    EXPECT_TRUE(Near(a->GetLocalEulerDegrees(), glm::vec3(0.0f, 90.0f, 0.0f)));
    m_sender->Clear();
    m_selection->SetSelectionScale(glm::vec3(3.0f), true, true, true);
    EXPECT_TRUE(Near(a->GetLocalScale(), glm::vec3(3.0f)));
    EXPECT_TRUE(Near(b->GetLocalScale(), glm::vec3(1.0f)));  // not scalable: skipped
    // One event for the call, even though one of the two nodes was skipped.
    EXPECT_EQ(CountEvents(kDataChanged), 1);
}

// The defaults come first because the table builds on them: each newValue must differ from its
// default, or no event would be sent.
TEST_F(SelectionTest, ModesAreRangeCheckedAndAnnouncedOnChange) {
    EXPECT_EQ(m_selection->GetManipulationMode(), 1);
    EXPECT_EQ(m_selection->GetReferenceMode(), 0);
    EXPECT_EQ(m_selection->GetAnchorMode(), 1);
    // Wraps one mode's setter and getter so that the three modes go through the same checks. Each
    // badValue lies one step outside the range, next to a newValue that is accepted: 4 beside 3, 2
    // beside 1, -1 beside 0.
    struct Case {
        std::function<bool(int)> set;
        std::function<int()> get;
        int badValue;
        int newValue;
    };
    const std::vector<Case> cases = {
        {[this](int m) { return m_selection->SetManipulationMode(m); },
         [this] { return m_selection->GetManipulationMode(); }, 4, 3},
        {[this](int m) { return m_selection->SetReferenceMode(m); }, [this] { return m_selection->GetReferenceMode(); },
         2, 1},
        {[this](int m) { return m_selection->SetAnchorMode(m); }, [this] { return m_selection->GetAnchorMode(); }, -1,
         0},
    };
    for (const Case& c : cases) {
        const int before = c.get();
        m_sender->Clear();
        EXPECT_FALSE(c.set(c.badValue));
        EXPECT_EQ(c.get(), before);
        // Setting the current value again succeeds but is not a change, so neither this call nor
        // the refused one may send an event.
        EXPECT_TRUE(c.set(before));
        EXPECT_TRUE(m_sender->TypeNames().empty());  // unchanged: no event
        EXPECT_TRUE(c.set(c.newValue));
        EXPECT_EQ(c.get(), c.newValue);
        EXPECT_EQ(m_sender->TypeNames().size(), 1u);
    }
}

TEST_F(SelectionTest, SnapValuesFollowTheirSettings) {
    cfg::ConfigurationState state;
    state.SetFloat("MoveSnapSize", 0.5f);
    state.SetInt("RotateSnapAngle", int32_t{15});
    state.SetString("ScaleSnapSize", "wide");  // another type reads as 0
    m_scene.SetConfigurationState(&state);
    // The manipulators' models are not named: their creation fails, and the
    // settings are bound only with them.
    EXPECT_FALSE(m_selection->InitManipulationGizmos());
    // The configuration holds 0.5, yet the size stays 0 because the settings were not bound.
    EXPECT_EQ(m_selection->GetMoveSnapSize(), 0.0f);
    // The configuration is a local of this test and dies before the fixture's scene, so the scene
    // is detached from it first.
    m_scene.ClearConfigurationState();

    qv::test::SensedScene scene;
    scene.SetConfigurationState(&state);
    std::shared_ptr<SelectionManager> selection = scene.Sensing().GetSelectionManager();
    // The setter writes through to the configuration although this scene's gizmos were not
    // created: the stored 0.5 becomes 0.25, and below the angle goes from 15 to 30.
    selection->SetMoveSnapSize(0.25f);
    EXPECT_EQ(state.GetValueOrDefault("MoveSnapSize").float_value(), 0.25f);
    selection->SetRotateSnapAngle(30);
    EXPECT_EQ(state.GetValueOrDefault("RotateSnapAngle").int_value(), 30);
    scene.ClearConfigurationState();
}

// Two threads change the selection at once: one selects its nodes, the
// other selects and deselects its own. Nothing may be lost, and every node's
// selected flag must match the list.
TEST_F(SelectionTest, SelectAndDeselectFromTwoThreadsLoseNothing) {
    constexpr int kNodes = 40;
    constexpr int kRounds = 20;
    std::vector<std::shared_ptr<NodeBase>> kept;
    std::vector<std::shared_ptr<NodeBase>> toggled;
    // All nodes are made before the threads start, since AddCube changes m_nodes, which has no
    // lock. They are siblings in the room, so selecting one does not deselect another as a parent
    // would its child.
    for (int i = 0; i < kNodes; ++i) {
        kept.push_back(AddCube("kept" + std::to_string(i), glm::vec3(0.0f)));
        toggled.push_back(AddCube("toggled" + std::to_string(i), glm::vec3(0.0f)));
    }
    // Both threads spin on this flag, so that neither gets a head start while the other is still
    // being created.
    std::atomic<bool> go{false};
    std::thread selector([&] {
        while (!go.load()) {
        }
        for (const std::shared_ptr<NodeBase>& node : kept) {
            m_selection->SelectNode(node);
        }
    });
    std::thread toggler([&] {
        while (!go.load()) {
        }
        // Every round ends with all toggled nodes deselected, so whatever the interleaving, the
        // final selection must be exactly the kept nodes.
        for (int round = 0; round < kRounds; ++round) {
            for (const std::shared_ptr<NodeBase>& node : toggled) {
                m_selection->SelectNode(node);
            }
            for (const std::shared_ptr<NodeBase>& node : toggled) {
                m_selection->DeselectNode(node);
            }
        }
    });
    go.store(true);
    // Both threads must be finished before the selection is read, and before the locals they
    // capture by reference go out of scope.
    selector.join();
    toggler.join();

    std::vector<std::string> selected = Selected();
    // Together with the search for each name below, the exact count also rules out duplicates: 40
    // different names found in a list of 40 leave no room for a second entry or a leftover toggled
    // node.
    EXPECT_EQ(selected.size(), static_cast<size_t>(kNodes));
    for (const std::shared_ptr<NodeBase>& node : kept) {
        EXPECT_TRUE(node->IsSelected()) << node->GetName();
        EXPECT_NE(std::find(selected.begin(), selected.end(), node->GetName()), selected.end()) << node->GetName();
    }
    for (const std::shared_ptr<NodeBase>& node : toggled) {
        EXPECT_FALSE(node->IsSelected()) << node->GetName();
    }
}

}  // namespace
}  // namespace qv
