// Tests of parenting, the parent-changed event, tree queries and render hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/renderers/bvcube.h>
#include <utilstestsupport/testpoints.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::kNilText;
using test::Near;
using test::ParentChange;

// Exercises NodeBase trees through a fixture that owns a scene, a recording event sender and a log
// capture. A typical test builds a small tree with Make and AddChild, clears the recorder so that
// the setup's own events do not count, performs an operation, then compares parent links,
// transforms, recorded parent changes and log lines. The render tests build a RenderContext by
// hand with MakeContext and call CheckRender or Render directly. Expected rotations come from
// HierarchyAxisAngle, which takes degrees and normalizes the axis, because glm::angleAxis needs
// radians and a unit axis.
glm::quat HierarchyAxisAngle(float degrees, const glm::vec3& axis) {
    return glm::angleAxis(glm::radians(degrees), glm::normalize(axis));
}

// Recorded parent changes and log lines name a node by this text, so expected values are built
// from it. The node must not be null.
std::string Text(const std::shared_ptr<NodeBase>& node) {
    return node->GetID().ToString();
}

// gtest builds a new fixture for each test, so recorded events and captured lines do not carry
// over from one test to the next.
class HierarchyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sender = std::make_shared<test::RecordingEventSender>();
        // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with
        // a scene that refused its sender.
        ASSERT_TRUE(m_scene.InitEventSender(m_sender));
    }

    // The node gets a raw pointer to the fixture's scene. Nodes are held by locals of the test
    // bodies, which are gone before the fixture and its scene are.
    std::shared_ptr<NodeBase> Make(const std::string& name) {
        return std::make_shared<NodeBase>(&m_scene, name, Uuid());
    }

    // Declared before the scene, so it is constructed first and destroyed last, and the capture
    // spans the scene's whole life.
    test::LogCapture m_log;
    Scene m_scene;
    std::shared_ptr<test::RecordingEventSender> m_sender;
};

TEST_F(HierarchyTest, MoveBetweenParents) {
    for (bool keepWorld : {true, false}) {
        SCOPED_TRACE(keepWorld);
        auto a = Make("A");
        auto b = Make("B");
        auto child = Make("child");
        // With this transform and the scale of 2, the child's local (1, 2, 3) scales to (2, 4, 6),
        // turns about z to (-4, 2, 6) and moves to the world position (-3, 2, 6).
        a->SetLocalTransform({1, 0, 0}, HierarchyAxisAngle(90, {0, 0, 1}));
        a->SetLocalScale({2, 2, 2});
        b->SetLocalTransform({0, 5, 0}, HierarchyAxisAngle(-30, {1, 0, 0}));
        ASSERT_TRUE(a->AddChild(child, false));
        child->SetLocalTransform({1, 2, 3}, HierarchyAxisAngle(10, {0, 1, 0}));
        glm::vec3 world = child->GetWorldPosition();
        glm::quat worldRotation = child->GetWorldRotation();
        // The first AddChild records a change of its own; without this the comparison at the end
        // would find two events.
        m_sender->Clear();

        ASSERT_TRUE(b->AddChild(child, keepWorld));

        EXPECT_EQ(child->GetParent().lock(), b);
        EXPECT_TRUE(a->GetChildren()->empty());
        ASSERT_EQ(b->GetChildren()->size(), 1u);
        if (keepWorld) {
            EXPECT_TRUE(Near(child->GetWorldPosition(), world));
            EXPECT_TRUE(Near(child->GetWorldRotation(), worldRotation));
            // The child was never scaled itself: the 2 came from A. B has no scale, so keeping the
            // world scale means the factor has to move into the child's local scale.
            EXPECT_TRUE(Near(child->GetWorldScale(), {2, 2, 2}));
        } else {
            EXPECT_TRUE(Near(child->GetLocalPosition(), {1, 2, 3}));
            // B turns (1, 2, 3) by -30 degrees about x and lifts it by 5, giving about (1, 8.23,
            // 1.60), so the world position does change in this round.
            EXPECT_TRUE(Near(child->GetWorldPosition(), glm::vec3(b->GetWorldTransform() * glm::vec4(1, 2, 3, 1))));
        }
        // One event, naming the new and the old parent.
        EXPECT_EQ(m_sender->ParentChanges(), (std::vector<ParentChange>{{Text(child), Text(b), Text(a)}}));
    }
    EXPECT_TRUE(m_sender->AllInitialized());
}

// A node scaled to 0 keeps a whole world rotation: its parent's world
// rotation times its own, also when the parent is the one scaled to 0.
TEST_F(HierarchyTest, ZeroScaleKeepsTheWorldRotation) {
    auto parent = Make("parent");
    auto child = Make("child");
    parent->SetLocalRotation(HierarchyAxisAngle(90, {0, 0, 1}));
    ASSERT_TRUE(parent->AddChild(child, false));
    child->SetLocalRotation(HierarchyAxisAngle(30, {0, 1, 0}));
    // The parent's rotation stands on the left, since a quaternion product applies its right
    // factor first. The value is built from the rotations alone: a scale of 0 turns the matrix's
    // rotation part into zeros, from which no rotation could be read back.
    const glm::quat expected = HierarchyAxisAngle(90, {0, 0, 1}) * HierarchyAxisAngle(30, {0, 1, 0});

    child->SetLocalScale(glm::vec3(0.0f));
    EXPECT_TRUE(Near(child->GetWorldRotation(), expected));
    // Back to 1, so that in the next checks the parent is the only node scaled to 0.
    child->SetLocalScale(glm::vec3(1.0f));
    parent->SetLocalScale(glm::vec3(0.0f));
    EXPECT_TRUE(Near(parent->GetWorldRotation(), HierarchyAxisAngle(90, {0, 0, 1})));
    EXPECT_TRUE(Near(child->GetWorldRotation(), expected));
}

TEST_F(HierarchyTest, CyclesRefused) {
    auto root = Make("root");
    auto middle = Make("middle");
    auto leaf = Make("leaf");
    root->AddChild(middle, false);
    middle->AddChild(leaf, false);
    m_sender->Clear();
    m_log.Clear();

    // The shortest cycle, a node under itself. The next call tries the longer one, the root under
    // its own grandchild.
    EXPECT_FALSE(root->AddChild(root, true));
    EXPECT_FALSE(leaf->AddChild(root, true));

    std::vector<test::LoggedLine> lines = m_log.LinesFrom("NodeBase::AddChild");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_EQ(lines[0].text,
              "Adding node (uuid): " + Text(root) + " as a child of node (uuid): " + Text(root) + " would create a cycle");
    EXPECT_EQ(lines[1].text,
              "Adding node (uuid): " + Text(root) + " as a child of node (uuid): " + Text(leaf) + " would create a cycle");
    // A refused call has to leave the tree as it was: root still has no parent, leaf keeps middle
    // and gains no child, and no event goes out.
    EXPECT_TRUE(root->IsTopLevel());
    EXPECT_EQ(leaf->GetParent().lock(), middle);
    EXPECT_TRUE(leaf->GetChildren()->empty());
    EXPECT_TRUE(m_sender->ParentChanges().empty());
}

TEST_F(HierarchyTest, NullChildRefused) {
    auto node = Make("n");
    EXPECT_FALSE(node->AddChild(nullptr, true));
    EXPECT_FALSE(node->RemoveChild(nullptr, true, true));
    // Lines are read unfiltered here, so the count of 2 also shows that making the node logged
    // nothing.
    std::vector<test::LoggedLine> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Attempting to add nullptr as a child of node (uuid): " + Text(node));
    EXPECT_EQ(lines[1].text, "Attempting to remove nullptr as a child from node (uuid): " + Text(node));
    // Called on the class with a null child but valid parents, so the null node alone is the
    // reason for the refusal.
    NodeBase::SendParentChangedEvent(nullptr, node, node);
    ASSERT_EQ(m_log.LinesFrom("NodeBase::SendParentChangedEvent").size(), 1u);
    EXPECT_EQ(m_log.Lines().back().text, "Attempting to send ParentChangedEvent for a null node");
    EXPECT_TRUE(m_sender->ParentChanges().empty());
}

// The two flags of RemoveChild are told apart by the calls below: the first keeps the world
// transform, the second sends the event. Each successful removal sets just one of them.
TEST_F(HierarchyTest, RemoveChild) {
    auto parent = Make("parent");
    auto child = Make("child");
    auto stranger = Make("stranger");
    parent->SetLocalTransform({3, 0, 0}, HierarchyAxisAngle(45, {0, 1, 0}));
    parent->AddChild(child, false);
    child->SetLocalPosition({0, 0, 2});
    // The offset (0, 0, 2) turned 45 degrees about y is about (1.41, 0, 1.41); with the parent at
    // x = 3 this gives (4.41, 0, 1.41).
    glm::vec3 world = child->GetWorldPosition();
    m_sender->Clear();
    m_log.Clear();

    EXPECT_FALSE(parent->RemoveChild(stranger, true, true));
    std::vector<test::LoggedLine> lines = m_log.LinesFrom("NodeBase::RemoveChild");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Attempting to remove node (uuid): " + Text(stranger) +
                                 " that is not a child of node (uuid): " + Text(parent));

    EXPECT_TRUE(parent->RemoveChild(child, true, false));
    EXPECT_TRUE(child->IsTopLevel());
    EXPECT_TRUE(parent->GetChildren()->empty());
    EXPECT_TRUE(Near(child->GetWorldPosition(), world));
    // Without a parent, local and world space are the same, so the kept world position has to be
    // stored as the new local one.
    EXPECT_TRUE(Near(child->GetLocalPosition(), world));
    // The recorder has not been cleared since before the stranger was refused, so this covers the
    // refused removal as well as the silent one.
    EXPECT_TRUE(m_sender->ParentChanges().empty());

    parent->AddChild(child, false);
    child->SetLocalPosition({0, 0, 2});
    // Adding the child again recorded a change, which must not mix with the one from the removal.
    m_sender->Clear();
    EXPECT_TRUE(parent->RemoveChild(child, false, true));
    EXPECT_TRUE(Near(child->GetLocalPosition(), {0, 0, 2}));
    // The nil text stands in the new parent's place, and the old parent is still named.
    EXPECT_EQ(m_sender->ParentChanges(), (std::vector<ParentChange>{{Text(child), kNilText, Text(parent)}}));
}

// A root leaves its graph (both parents nil), then gets its parent.
TEST_F(HierarchyTest, TopLevelNodeAdoptedSendsTwoEvents) {
    auto graph = std::make_shared<SceneGraph>(&m_scene);
    auto parent = Make("parent");
    auto node = Make("node");
    graph->AddTopLevelNode(parent);
    graph->AddTopLevelNode(node);
    m_sender->Clear();

    ASSERT_TRUE(parent->AddChild(node, true));

    EXPECT_EQ(m_sender->ParentChanges(), (std::vector<ParentChange>{{Text(node), kNilText, kNilText},
                                                                    {Text(node), Text(parent), kNilText}}));
    // The node is still in the graph, now through its parent instead of the list of top-level
    // nodes, which keeps the parent alone.
    EXPECT_EQ(node->GetSceneGraph(), graph);
    ASSERT_EQ(graph->GetTopLevelNodes()->size(), 1u);
    EXPECT_EQ(graph->GetTopLevelNodes()->front().lock(), parent);
}

TEST_F(HierarchyTest, NoSceneOrNoSenderSendsNothing) {
    // This scene never gets InitEventSender, so its nodes have a scene but nobody to send through.
    Scene silentScene;
    auto a = std::make_shared<NodeBase>(&silentScene, "a", Uuid());
    auto b = std::make_shared<NodeBase>(nullptr, "b", Uuid());
    EXPECT_TRUE(a->AddChild(b, true));
    EXPECT_TRUE(b->AddChild(Make("c"), true));  // b has no scene; c's scene has a sender
    // The one event is for c: the sender is found through the child's scene, not the new parent's,
    // as b has none.
    EXPECT_EQ(m_sender->ParentChanges().size(), 1u);
    EXPECT_TRUE(a->RemoveChild(b, true, true));
    EXPECT_EQ(m_sender->ParentChanges().size(), 1u);
    // A missing scene or sender is a normal state and not an error, so nothing is logged.
    EXPECT_TRUE(m_log.Lines().empty());
}

TEST_F(HierarchyTest, ChildrenSnapshots) {
    auto parent = Make("parent");
    auto first = Make("first");
    auto second = Make("second");
    parent->AddChild(first, false);
    NodeListPtr before = parent->GetChildren();
    parent->AddChild(second, false);
    // The list taken earlier still has one entry after the second add: GetChildren hands out a
    // snapshot that later changes do not touch.
    ASSERT_EQ(before->size(), 1u);
    NodeListPtr after = parent->GetChildren();
    ASSERT_EQ(after->size(), 2u);
    EXPECT_EQ(after->back().lock(), second);
    EXPECT_EQ(parent->GetLastChild().lock(), second);

    // Adding a child again moves it to the end.
    parent->AddChild(first, false);
    NodeListPtr moved = parent->GetChildren();
    ASSERT_EQ(moved->size(), 2u);
    EXPECT_EQ((*moved)[0].lock(), second);
    EXPECT_EQ((*moved)[1].lock(), first);
    EXPECT_TRUE(Make("lonely")->GetLastChild().expired());

    // A removed child whose only owner was the parent dies with the removal
    // unless the caller holds it; the old snapshot does not keep it alive.
    std::weak_ptr<NodeBase> weakSecond = second;
    parent->RemoveChild(second, false, false);
    // Up to here the test's own pointer kept the node alive. The lists taken above are still in
    // scope and hold weak pointers, so dropping this one ends the node.
    second.reset();
    EXPECT_TRUE(weakSecond.expired());
}

// A child added, or removed, while another thread lists the children is in
// (or out of) the next list: the listing is held after it copied the
// children, and the change waits for it.
TEST_F(HierarchyTest, AChildAddedOrRemovedWhileTheChildrenAreListedShowsInTheNextList) {
    // The added round goes from one child to two, the removed round from two to one; kept is there
    // throughout, so the list is never empty.
    const struct {
        const char* what;
        bool add;
    } changes[] = {{"added", true}, {"removed", false}};
    for (const auto& change : changes) {
        SCOPED_TRACE(change.what);
        auto parent = Make("parent");
        auto kept = Make("kept");
        auto changed = Make("changed");
        parent->AddChild(kept, false);
        if (!change.add) {
            parent->AddChild(changed, false);
        }
        test::TestPointSchedule schedule;
        // The hold is tied to this parent's address, so a listing of another node's children would
        // not stop there.
        std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("node.children-listed", parent.get());
        std::thread lister([&] { parent->GetChildren(); });
        // EXPECT and not ASSERT: an early return here would destroy a thread that is still
        // joinable, which ends the whole program.
        EXPECT_TRUE(hold->WaitArrived()) << "the children were never listed";
        EXPECT_FALSE(test::FinishesWhileHeld(*hold, [&] {
            if (change.add) {
                parent->AddChild(changed, false);
            } else {
                parent->RemoveChild(changed, false, false);
            }
        })) << "the children changed while they were listed";
        lister.join();
        NodeListPtr children = parent->GetChildren();
        const bool listed = std::any_of(children->begin(), children->end(),
                                        [&](const std::weak_ptr<NodeBase>& child) { return child.lock() == changed; });
        EXPECT_EQ(listed, change.add);
        EXPECT_EQ(children->size(), change.add ? 2u : 1u);
    }
}

TEST_F(HierarchyTest, AncestorsAndDescendants) {
    auto root = Make("root");
    auto middle = Make("middle");
    auto leaf = Make("leaf");
    auto other = Make("other");
    root->AddChild(middle, false);
    middle->AddChild(leaf, false);

    EXPECT_TRUE(leaf->IsDescendantOf(root));
    EXPECT_TRUE(leaf->IsDescendantOf(middle));
    EXPECT_FALSE(root->IsDescendantOf(leaf));
    // Both relations are strict: a node is neither its own descendant nor, by the same rule, its
    // own ancestor. A null argument gives false and not an error.
    EXPECT_FALSE(leaf->IsDescendantOf(leaf));
    EXPECT_FALSE(leaf->IsDescendantOf(other));
    EXPECT_FALSE(leaf->IsDescendantOf(nullptr));
    EXPECT_TRUE(root->IsAncestorOf(leaf));
    EXPECT_FALSE(leaf->IsAncestorOf(root));
    EXPECT_FALSE(root->IsAncestorOf(nullptr));
    EXPECT_EQ(leaf->GetRoot().lock(), root);
    EXPECT_EQ(root->GetRoot().lock(), root);
    EXPECT_TRUE(root->IsTopLevel());
    EXPECT_FALSE(leaf->IsTopLevel());

    // An expired parent counts as none.
    auto orphanParent = Make("gone");
    auto orphan = Make("orphan");
    orphanParent->AddChild(orphan, false);
    // This was the parent's only owner. The child holds its parent weakly, so the parent is
    // destroyed while the test still holds the child.
    orphanParent.reset();
    EXPECT_TRUE(orphan->IsTopLevel());
    EXPECT_EQ(orphan->GetRoot().lock(), orphan);
}

TEST_F(HierarchyTest, SceneGraphFollowsTheTree) {
    auto graph = std::make_shared<SceneGraph>(&m_scene);
    auto root = Make("root");
    auto subtree = Make("subtree");
    auto leaf = Make("leaf");
    // The leaf joins the subtree before either is in a graph, so adding the subtree later has to
    // reach nodes below the one that was added.
    subtree->AddChild(leaf, false);
    graph->AddTopLevelNode(root);
    root->AddChild(subtree, false);
    EXPECT_EQ(subtree->GetSceneGraph(), graph);
    EXPECT_EQ(leaf->GetSceneGraph(), graph);
    // A removed subtree does not become top-level in the graph; it leaves it, together with its
    // descendants.
    root->RemoveChild(subtree, false, false);
    EXPECT_EQ(subtree->GetSceneGraph(), nullptr);
    EXPECT_EQ(leaf->GetSceneGraph(), nullptr);
}

// Render hooks.

RenderContext MakeContext(bool latePass, bool deviceViewPass, BVCube* boxes = nullptr) {
    // The camera is left unset, and without the third argument there is no box cube either. Tests
    // that need them supply them.
    RenderContext context;
    context.latePass = latePass;
    context.renderFlags[RenderFlag::DeviceViewPass] = deviceViewPass;
    context.boundingBoxCube = boxes;
    return context;
}

TEST_F(HierarchyTest, CheckRenderFollowsAncestors) {
    auto root = Make("root");
    auto late = Make("late");
    auto lateChild = Make("lateChild");
    auto early = Make("early");
    root->AddChild(late, false);
    late->AddChild(lateChild, false);
    root->AddChild(early, false);
    late->SetLateRender(true);

    RenderContext earlyPass = MakeContext(false, false);
    RenderContext latePass = MakeContext(true, false);
    EXPECT_TRUE(root->CheckRender(earlyPass));
    EXPECT_TRUE(early->CheckRender(earlyPass));
    EXPECT_FALSE(early->CheckRender(latePass));
    // The flag was set on the parent only; a node counts as late when an ancestor is.
    EXPECT_TRUE(lateChild->IsLateRender());
    EXPECT_FALSE(lateChild->CheckRender(earlyPass));
    // The root itself is not in the late pass, so neither is its late subtree.
    EXPECT_FALSE(lateChild->CheckRender(latePass));

    auto lateRoot = Make("lateRoot");
    auto itsChild = Make("itsChild");
    lateRoot->SetLateRender(true);
    lateRoot->AddChild(itsChild, false);
    // Here the late flag sits on the topmost node, so every node on the path belongs to the late
    // pass and the child is drawn in it.
    EXPECT_TRUE(itsChild->CheckRender(latePass));
    EXPECT_FALSE(itsChild->CheckRender(earlyPass));

    lateRoot->SetEnabled(false);
    // Disabling an ancestor hides the child even in the pass that accepted it just before.
    EXPECT_FALSE(itsChild->CheckRender(latePass));
}

TEST_F(HierarchyTest, SelectedNodeDrawsItsBoxOutsideTheDeviceView) {
    auto node = Make("n");
    node->SetSelected(true);
    BVCube& cube = m_scene.GetBoundingBoxCube();
    // The cube is shared by the scene, so drawing a selected node's box must leave its color as it
    // was; it is compared after the draw.
    const glm::vec4 color = cube.GetColor();
    m_log.Clear();

    EXPECT_TRUE(node->Render(MakeContext(false, true, &cube)));
    EXPECT_TRUE(m_log.LinesFrom("BVCube::RenderBV").empty());

    EXPECT_TRUE(node->Render(MakeContext(false, false, &cube)));
    EXPECT_EQ(m_log.LinesFrom("BVCube::RenderBV").size(), 1u);  // the box was asked for
    EXPECT_EQ(cube.GetColor(), color);

    // The render below uses the same kind of context as the one that asked for the box, so the
    // selection is the only difference.
    node->SetSelected(false);
    m_log.Clear();
    EXPECT_TRUE(node->Render(MakeContext(false, false, &cube)));
    EXPECT_TRUE(m_log.LinesFrom("BVCube::RenderBV").empty());
}

TEST_F(HierarchyTest, BillboardFacesTheCamera) {
    auto parent = Make("parent");
    auto node = Make("billboard");
    // The turned parent makes the node's local and world rotation differ, so a billboard that
    // ignored its parent would miss the camera.
    parent->SetLocalTransform({1, 0, 0}, HierarchyAxisAngle(60, {0, 1, 0}));
    parent->AddChild(node, false);
    node->SetLocalPosition({0, 1, 0});
    node->SetBillboarded(true);
    auto camera = std::make_shared<Camera>(&m_scene, "SceneViewCamera", 512, 512, 45.0f, 0.001f, 1000.0f);
    camera->SetWorldPosition({-4, 3, 6});
    camera->SetWorldRotation(HierarchyAxisAngle(20, {0, 0, 1}));
    RenderContext context = MakeContext(false, false);
    context.camera = camera;

    EXPECT_TRUE(node->Render(context));

    // The node is at (1, 1, 0) in the world, so the offset to the camera is (-5, 2, 6) and the
    // direction about (-0.62, 0.25, 0.74). The node's front is its +Z axis.
    glm::vec3 toCamera = glm::normalize(camera->GetWorldPosition() - node->GetWorldPosition());
    glm::vec3 forward = node->GetWorldRotation() * glm::vec3(0, 0, 1);
    EXPECT_TRUE(Near(forward, toCamera));
    // Up leans towards the camera's up.
    glm::vec3 up = node->GetWorldRotation() * glm::vec3(0, 1, 0);
    // Only the sign is checked. The node's up must be perpendicular to its forward direction,
    // while the rolled camera's up, about (-0.34, 0.94, 0), is not, so the two cannot be equal.
    EXPECT_GT(glm::dot(up, camera->GetWorldRotation() * glm::vec3(0, 1, 0)), 0.0f);

    // Without a camera the node keeps its rotation.
    glm::quat before = node->GetLocalRotation();
    EXPECT_TRUE(node->Render(MakeContext(false, false)));
    // Exact equality, not Near: the rotation has to be left untouched, not computed again to
    // nearly the same value.
    EXPECT_EQ(node->GetLocalRotation(), before);
}

}  // namespace
}  // namespace qv
