// The console's parenting commands.
#include "consoletestsupport.h"

#include <vector>

#include <glm/gtc/epsilon.hpp>

#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/selectionmanager.h>

namespace qv::test {
namespace {

// Tests compare this text and the next one whole against the recorded warnings, so a change of
// wording in the commands has to be made here as well.
constexpr const char* kKeepNotSupplied = "Keep world transform not supplied, will keep world transform by default";
constexpr const char* kNullParent = "Parent node is null so assigning child as top level root node of room scene graph";

// Each test starts with Parent at the top at (1, 0, 0) and Child below it at local (0, 1, 0),
// which puts Child at (1, 1, 0) in the world. As the local and world positions differ, a test can
// tell from the position afterwards which of the two a move has kept.
class ConsoleParentingTest : public ConsoleTest {
protected:
    void SetUp() override {
        ConsoleTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // check the lines below would go on with a half-built fixture.
        if (HasFatalFailure()) {
            return;
        }
        m_room = GetScene().GetRoomSceneGraph();
        ASSERT_TRUE(m_room);
        // Parent one unit along x; child one unit up from it.
        m_parent = MakeNode("Parent", glm::vec3(1.0f, 0.0f, 0.0f), nullptr);
        m_child = MakeNode("Child", glm::vec3(0.0f, 1.0f, 0.0f), m_parent);
        // Drops what building the nodes logged, as the tests compare complete lists of warnings
        // and errors.
        m_log->Clear();
    }

    // A mesh node at position, below parent or at the top of the room graph.
    std::shared_ptr<NodeBase> MakeNode(const std::string& name, const glm::vec3& position,
                                       const std::shared_ptr<NodeBase>& parent) {
        auto node = std::make_shared<MeshNode>(&GetScene(), name, Uuid());
        node->SetLocalPosition(position);
        if (parent) {
            // With false the local position set above stays as it is and now counts from the
            // parent.
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(m_room->AddTopLevelNode(node));
        }
        return node;
    }

    std::string Id(const std::shared_ptr<NodeBase>& node) { return node->GetID().ToString(); }

    // Keeps the order of the selection. An entry whose node is gone becomes a null element, so it
    // fails a comparison instead of vanishing from the list.
    std::vector<std::shared_ptr<NodeBase>> Selected() {
        std::vector<std::shared_ptr<NodeBase>> nodes;
        const auto listed = GetSensing().GetSelectionManager()->GetSelectedNodes();
        for (const std::weak_ptr<NodeBase>& entry : *listed) {
            nodes.push_back(entry.lock());
        }
        return nodes;
    }

    // World positions come out of float arithmetic, so each component may be off by up to 1e-5.
    // One component outside that makes the result false.
    static bool Near(const glm::vec3& a, const glm::vec3& b) {
        return glm::all(glm::epsilonEqual(a, b, 1e-5f));
    }

    std::shared_ptr<SceneGraph> m_room;
    // Shared ownership keeps both nodes alive while a command takes them out of one place in the
    // graph and puts them in another.
    std::shared_ptr<NodeBase> m_parent;
    std::shared_ptr<NodeBase> m_child;
};

// With neither a parent nor a keep token the command warns twice, in this order. The kept world
// position is (1, 0, 0) + (0, 1, 0) = (1, 1, 0); had the local one been kept, Child would stand at
// (0, 1, 0).
TEST_F(ConsoleParentingTest, OnlyAChildMovesItToTheTopKeepingItsWorldPose) {
    EXPECT_TRUE(Run("parent-node " + Id(m_child)));
    EXPECT_EQ(m_log->Texts(kLogWarning), (std::vector<std::string>{kKeepNotSupplied, kNullParent}));
    EXPECT_TRUE(m_child->IsTopLevel());
    // The old link must be gone on the parent's side too, not just replaced in the child.
    EXPECT_TRUE(m_parent->GetChildren()->empty());
    EXPECT_TRUE(Near(m_child->GetWorldPosition(), glm::vec3(1.0f, 1.0f, 0.0f)));

    // Already at the top: the graph refuses.
    m_log->Clear();
    EXPECT_TRUE(Run("set-node-parent " + Id(m_child)));
    EXPECT_EQ(m_log->Count("Top level node (uuid): " + Id(m_child) + " already added to the scene!"), 1u);
    EXPECT_TRUE(m_child->IsTopLevel());
}

// At error verbosity the warning about the missing keep token is still recorded while the one
// about the null parent is filtered out, so the two take different ways into the log.
TEST_F(ConsoleParentingTest, NullParentWarningIsAnOrdinaryWarning) {
    Logger::Get().SetVerbosity(kLogError);
    EXPECT_TRUE(Run("parent-node " + Id(m_child)));
    EXPECT_EQ(m_log->Texts(kLogWarning), std::vector<std::string>{kKeepNotSupplied});
    EXPECT_TRUE(m_child->IsTopLevel());
}

// Under a real parent, false would keep the local (0, 1, 0). On the way to the top it has no such
// effect and the child stays at (1, 1, 0). Both spellings of null are accepted.
TEST_F(ConsoleParentingTest, NullParentWithFalseStillKeepsTheWorldPose) {
    for (const char* parent : {"null", "NULL"}) {
        SCOPED_TRACE(parent);
        // The first round leaves the child at the top, so the second has to put it back. With true
        // its world position stays (1, 1, 0), which gives the same starting state in both rounds.
        ASSERT_TRUE(m_parent->AddChild(m_child, true));
        m_log->Clear();
        EXPECT_TRUE(Run("parent-node " + Id(m_child) + " " + parent + " false"));
        EXPECT_EQ(m_log->Texts(kLogWarning), std::vector<std::string>{kNullParent});
        EXPECT_TRUE(m_child->IsTopLevel());
        EXPECT_TRUE(Near(m_child->GetWorldPosition(), glm::vec3(1.0f, 1.0f, 0.0f)));
    }
}

// Just the lowercase "false" keeps the local transform: (1, 0, 0) + (0, 1, 0) = (1, 1, 0). A
// missing token and unknown ones such as "False" or "0" keep the world position (0, 1, 0), like
// "true", but add a warning.
TEST_F(ConsoleParentingTest, KeepTokenDecidesWhichTransformStays) {
    struct Case {
        const char* keep;  // appended to the line; empty: none
        glm::vec3 world;   // of the child afterwards
        std::vector<std::string> warnings;
    };
    // The child starts at the top, at (0, 1, 0); the parent stands at (1, 0, 0).
    const Case cases[] = {
        {" false", glm::vec3(1.0f, 1.0f, 0.0f), {}},
        {" true", glm::vec3(0.0f, 1.0f, 0.0f), {}},
        {"", glm::vec3(0.0f, 1.0f, 0.0f), {kKeepNotSupplied}},
        {" False", glm::vec3(0.0f, 1.0f, 0.0f),
         {"Invalid value for keep world transform False, will keep world transform by default"}},
        {" 0", glm::vec3(0.0f, 1.0f, 0.0f),
         {"Invalid value for keep world transform 0, will keep world transform by default"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        // Each round begins with the child below Parent, from SetUp or the round before. The
        // position is set after the move, because the move can leave a different local position
        // behind.
        ASSERT_TRUE(m_room->AddTopLevelNode(m_child));
        m_child->SetLocalPosition(glm::vec3(0.0f, 1.0f, 0.0f));
        m_log->Clear();
        EXPECT_TRUE(Run("parent-node " + Id(m_child) + " " + Id(m_parent) + c.keep));
        EXPECT_EQ(m_log->Texts(kLogWarning), c.warnings);
        EXPECT_EQ(m_child->GetParent().lock(), m_parent);
        EXPECT_TRUE(Near(m_child->GetWorldPosition(), c.world));
    }
}

TEST_F(ConsoleParentingTest, BadIdentifiersChangeNothing) {
    // The gizmo is a real node with a valid ID but lives outside the room graph, so it shows that
    // the lookup covers that graph and not the whole scene.
    auto gizmo = std::make_shared<GizmoNode>(&GetScene(), "Gizmo", Uuid());
    ASSERT_TRUE(GetScene().AddGizmo(gizmo));
    const std::string unknown = Uuid::Generate().ToString();
    struct Case {
        std::string line;
        std::string error;
    };
    // The child is checked before the parent, and each first for its format, then for its place in
    // the room graph.
    const Case cases[] = {
        {"parent-node", "Child Node id required"},
        {"parent-node not-an-id", "Child Node id has invalid format"},
        {"parent-node " + Id(gizmo), "Child node with ID " + Id(gizmo) + " does not exist in the room scene graph"},
        {"parent-node " + unknown, "Child node with ID " + unknown + " does not exist in the room scene graph"},
        {"parent-node " + Id(m_child) + " not-an-id", "Parent Node id has invalid format"},
        {"parent-node " + Id(m_child) + " " + Id(gizmo),
         "Parent node with ID " + Id(gizmo) + " does not exist in the room scene graph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        m_log->Clear();
        // Run returns true for a failed command as well, so the outcome has to be read from the
        // log.
        EXPECT_TRUE(Run(c.line));
        EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{c.error});
        // No line here has a keep token, yet its warning is absent: the identifiers are checked
        // before the token is looked at.
        EXPECT_TRUE(m_log->Texts(kLogWarning).empty());
        EXPECT_EQ(m_child->GetParent().lock(), m_parent);
        EXPECT_TRUE(gizmo->IsTopLevel());
    }
}

// Child already hangs below Parent, so this request would close a cycle. Some error has to be
// logged, whatever its text, and both nodes must stay where they were.
TEST_F(ConsoleParentingTest, ParentBelowTheChildIsRefused) {
    EXPECT_TRUE(Run("parent-node " + Id(m_parent) + " " + Id(m_child) + " true"));
    EXPECT_FALSE(m_log->Texts(kLogError).empty());
    EXPECT_EQ(m_child->GetParent().lock(), m_parent);
    EXPECT_TRUE(m_parent->IsTopLevel());
}

// A single selected node has no other to go under, so it moves to the top. Unlike parent-node,
// this way logs no warning about a null parent.
TEST_F(ConsoleParentingTest, SingleSelectedNodeGoesToTheTopAndStaysSelected) {
    ASSERT_TRUE(GetSensing().GetSelectionManager()->SelectNode(m_child));
    EXPECT_TRUE(Run("parent-selection"));
    EXPECT_EQ(m_log->Texts(kLogWarning), std::vector<std::string>{kKeepNotSupplied});
    EXPECT_TRUE(m_child->IsTopLevel());
    EXPECT_TRUE(Near(m_child->GetWorldPosition(), glm::vec3(1.0f, 1.0f, 0.0f)));
    EXPECT_EQ(Selected(), std::vector<std::shared_ptr<NodeBase>>{m_child});
}

TEST_F(ConsoleParentingTest, SelectionGroupsUnderItsLastNode) {
    std::shared_ptr<NodeBase> a = MakeNode("A", glm::vec3(0.0f, 0.0f, 2.0f), nullptr);
    std::shared_ptr<NodeBase> b = MakeNode("B", glm::vec3(0.0f, 0.0f, 3.0f), nullptr);
    std::shared_ptr<NodeBase> c = MakeNode("C", glm::vec3(5.0f, 0.0f, 0.0f), nullptr);
    std::shared_ptr<SelectionManager> selection = GetSensing().GetSelectionManager();
    // The order counts: the node selected last becomes the parent, and the others become its
    // children in the order of their selection.
    for (const std::shared_ptr<NodeBase>& node : {a, b, c}) {
        ASSERT_TRUE(selection->SelectNode(node));
    }
    m_log->Clear();
    EXPECT_TRUE(Run("parent-selection false"));
    EXPECT_TRUE(m_log->Texts(kLogWarning).empty());
    ASSERT_EQ(c->GetChildren()->size(), 2u);
    EXPECT_EQ((*c->GetChildren())[0].lock(), a);
    EXPECT_EQ((*c->GetChildren())[1].lock(), b);
    EXPECT_TRUE(c->IsTopLevel());
    // "false": the local transforms stay.
    EXPECT_TRUE(Near(a->GetWorldPosition(), glm::vec3(5.0f, 0.0f, 2.0f)));
    EXPECT_TRUE(Near(b->GetLocalPosition(), glm::vec3(0.0f, 0.0f, 3.0f)));
    // The moved nodes leave the selection. Both the manager's list and the nodes' own flags are
    // checked, as the two have to agree.
    EXPECT_EQ(Selected(), std::vector<std::shared_ptr<NodeBase>>{c});
    EXPECT_FALSE(a->IsSelected());
    EXPECT_FALSE(b->IsSelected());
}

TEST_F(ConsoleParentingTest, EmptySelectionIsAnError) {
    EXPECT_TRUE(Run("parent-selection true"));
    EXPECT_EQ(m_log->Texts(kLogError), std::vector<std::string>{"Selection group is empty, no parenting performed"});
    EXPECT_EQ(m_child->GetParent().lock(), m_parent);
}

}  // namespace
}  // namespace qv::test
