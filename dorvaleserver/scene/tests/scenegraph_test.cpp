// Tests of scene graph walks, look-ups, removal and drawing.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dorvalescene/core/attachfence.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

using test::kNilText;
using test::Near;
using test::ParentChange;

// Records its drawing into a shared trace; can be told to fail or to skip.
class TracingNode : public NodeBase {
public:
    // The trace is borrowed and must outlive the node. The default Uuid is not kept as the node's
    // id: nodes built this way can be found by their own ids, while looking up Uuid() finds
    // nothing.
    TracingNode(Scene* scene, const std::string& name, std::vector<std::string>* trace)
        : NodeBase(scene, name, Uuid()), m_trace(trace) {}
    bool CheckRender(const RenderContext& context) override {
        // The skip flag is looked at first; otherwise the usual check of NodeBase still decides.
        return !skip && NodeBase::CheckRender(context);
    }
    bool Render(const RenderContext&) override {
        // The name is recorded before the result is returned, so a node that fails still appears
        // in the trace.
        m_trace->push_back(GetName());
        return !fail;
    }
    void PreRender(const RenderContext&) override { m_trace->push_back("pre " + GetName()); }
    void PostRender(const RenderContext&) override { m_trace->push_back("post " + GetName()); }

    bool fail = false;
    bool skip = false;

private:
    std::vector<std::string>* m_trace;
};

class SceneGraphTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sender = std::make_shared<test::RecordingEventSender>();
        ASSERT_TRUE(m_scene.InitEventSender(m_sender));
        m_graph = std::make_shared<SceneGraph>(&m_scene);
    }

    std::shared_ptr<TracingNode> Make(const std::string& name) {
        return std::make_shared<TracingNode>(&m_scene, name, &m_trace);
    }

    // root(a(a1), b), second(c)
    void BuildForest() {
        m_root = Make("root");
        m_a = Make("a");
        m_a1 = Make("a1");
        m_b = Make("b");
        m_second = Make("second");
        m_c = Make("c");
        // Both roots join the graph before they get children, so every AddChild below attaches to
        // a node that is already in the graph and has to pass the graph on.
        m_graph->AddTopLevelNode(m_root);
        m_graph->AddTopLevelNode(m_second);
        m_root->AddChild(m_a, false);
        m_a->AddChild(m_a1, false);
        m_root->AddChild(m_b, false);
        m_second->AddChild(m_c, false);
        // Drops the events sent while building, so a test sees only those it causes itself.
        m_sender->Clear();
    }

    // Flattens the graph into pairs of name and depth in visiting order, with roots at depth 1.
    std::vector<std::pair<std::string, int>> Walk() {
        std::vector<std::pair<std::string, int>> visited;
        m_graph->ForEachNode([&](std::shared_ptr<NodeBase>& node, int depth) {
            visited.emplace_back(node->GetName(), depth);
        });
        return visited;
    }

    test::LogCapture m_log;
    // Members are destroyed in reverse order. The nodes go first, then the trace they write to and
    // the graph, and the scene they point to goes after them; keep this order when adding members.
    Scene m_scene;
    std::shared_ptr<test::RecordingEventSender> m_sender;
    std::shared_ptr<SceneGraph> m_graph;
    std::vector<std::string> m_trace;
    std::shared_ptr<TracingNode> m_root, m_a, m_a1, m_b, m_second, m_c;
};

TEST_F(SceneGraphTest, ForEachNodeIsDepthFirstPreOrder) {
    BuildForest();
    using Visit = std::vector<std::pair<std::string, int>>;
    // A node comes before its children, and its whole subtree comes before its next sibling: "a1"
    // at depth 3 is visited before "b" at depth 2.
    EXPECT_EQ(Walk(), (Visit{{"root", 1}, {"a", 2}, {"a1", 3}, {"b", 2}, {"second", 1}, {"c", 2}}));
    // Only the two roots were added to the graph directly, so this also checks that the nodes
    // below them learned which graph they are in.
    for (const auto& node : {m_root, m_a, m_a1, m_b, m_second, m_c}) {
        EXPECT_EQ(node->GetSceneGraph(), m_graph) << node->GetName();
    }
    EXPECT_FALSE(m_graph->IsEmpty());
}

TEST_F(SceneGraphTest, FindNodeStopsAtFirstFalse) {
    BuildForest();
    std::vector<std::string> visited;
    m_graph->FindNode([&](std::shared_ptr<NodeBase>& node, int) {
        visited.push_back(node->GetName());
        // Returning false at "a" ends the entire walk, not just its subtree: "b" and "second" are
        // not visited either.
        return node->GetName() != "a";
    });
    EXPECT_EQ(visited, (std::vector<std::string>{"root", "a"}));

    visited.clear();
    m_graph->FindNode(nullptr);  // an empty visitor walks everything without harm
    m_graph->FindNode([&](std::shared_ptr<NodeBase>& node, int) {
        visited.push_back(node->GetName());
        return true;
    });
    EXPECT_EQ(visited.size(), 6u);
}

TEST_F(SceneGraphTest, AGraphDroppedWithoutClearFreesItselfAndItsNodes) {
    BuildForest();
    std::vector<std::weak_ptr<NodeBase>> nodes;
    for (const auto& node : {m_root, m_a, m_a1, m_b, m_second, m_c}) {
        nodes.push_back(node);
    }
    std::weak_ptr<SceneGraph> graph = m_graph;
    // With the fixture's pointers gone, only the graph and the parents keep the nodes alive. An
    // owning link from a child to its parent, or from a node to its graph, would form a cycle and
    // leave the weak pointers below unexpired.
    m_root = m_a = m_a1 = m_b = m_second = m_c = nullptr;
    m_graph = nullptr;
    EXPECT_TRUE(graph.expired());
    for (const std::weak_ptr<NodeBase>& node : nodes) {
        EXPECT_TRUE(node.expired());
    }
}

TEST_F(SceneGraphTest, GetNode) {
    BuildForest();
    // The node sits at depth 3, so the look-up has to search below the roots.
    EXPECT_EQ(m_graph->GetNode(m_a1->GetID()).lock(), m_a1);
    EXPECT_EQ(m_graph->GetNode(m_c->GetID()).lock(), m_c);
    EXPECT_TRUE(m_graph->GetNode(Uuid::Generate()).expired());
    EXPECT_TRUE(m_graph->GetNode(Uuid()).expired());
}

TEST_F(SceneGraphTest, AddTopLevelNodeTwiceRefused) {
    auto node = Make("n");
    ASSERT_TRUE(m_graph->AddTopLevelNode(node));
    // Empties the capture so that the refusal is the only line in it.
    m_log.Clear();
    EXPECT_FALSE(m_graph->AddTopLevelNode(node));
    std::vector<test::LoggedLine> lines = m_log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogError);
    EXPECT_EQ(lines[0].text, "Top level node (uuid): " + node->GetID().ToString() + " already added to the scene!");
    EXPECT_EQ(m_graph->GetTopLevelNodes()->size(), 1u);
    EXPECT_FALSE(m_graph->AddTopLevelNode(nullptr));
}

TEST_F(SceneGraphTest, AddTopLevelNodeTakesChildKeepingWorld) {
    BuildForest();
    m_root->SetLocalTransform({1, 2, 3}, glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 0, 1)));
    // The root turns the local (4, 0, 0) into (0, 4, 0) and then adds (1, 2, 3), so the node
    // stands at (1, 6, 3) in the world. Once it is a root itself, its local position has to be
    // rewritten to keep it there.
    m_b->SetLocalPosition({4, 0, 0});
    glm::vec3 world = m_b->GetWorldPosition();
    m_sender->Clear();

    ASSERT_TRUE(m_graph->AddTopLevelNode(m_b));

    EXPECT_TRUE(Near(m_b->GetWorldPosition(), world));
    EXPECT_TRUE(m_b->IsTopLevel());
    EXPECT_EQ(m_root->GetChildren()->size(), 1u);
    // A change lists the node, its new parent and its old parent, with kNilText for no parent.
    EXPECT_EQ(m_sender->ParentChanges(),
              (std::vector<ParentChange>{{m_b->GetID().ToString(), kNilText, m_root->GetID().ToString()}}));
    // A new root is appended to the end of the list.
    EXPECT_EQ(m_graph->GetTopLevelNodes()->back().lock(), m_b);
}

TEST_F(SceneGraphTest, AddTopLevelNodeMovesBetweenGraphs) {
    auto other = std::make_shared<SceneGraph>(&m_scene);
    auto node = Make("n");
    auto child = Make("child");
    node->AddChild(child, false);
    other->AddTopLevelNode(node);
    m_sender->Clear();
    ASSERT_TRUE(m_graph->AddTopLevelNode(node));
    // A node belongs to one graph at a time, so adding it here takes it out of the other one, and
    // its child follows.
    EXPECT_TRUE(other->IsEmpty());
    EXPECT_EQ(child->GetSceneGraph(), m_graph);
    // The node was a root before and is a root now, so both parents are nil, yet the move is still
    // reported, exactly once.
    EXPECT_EQ(m_sender->ParentChanges(),
              (std::vector<ParentChange>{{node->GetID().ToString(), kNilText, kNilText}}));
}

TEST_F(SceneGraphTest, RemoveNode) {
    BuildForest();
    std::vector<std::pair<std::string, int>> seen;
    auto onRemove = [&](std::shared_ptr<NodeBase>& node, int depth) {
        seen.emplace_back(node->GetName(), depth);
        EXPECT_EQ(node->GetSceneGraph(), m_graph);  // called before anything changes
    };

    // The callback runs for the node being removed and not for its descendants: "a1" leaves the
    // graph too, but seen holds only "a" at depth 2.
    EXPECT_TRUE(m_graph->RemoveNode(m_a->GetID(), onRemove));
    EXPECT_EQ(m_sender->ParentChanges(),
              (std::vector<ParentChange>{{m_a->GetID().ToString(), kNilText, m_root->GetID().ToString()}}));
    EXPECT_EQ(m_a->GetSceneGraph(), nullptr);
    EXPECT_EQ(m_a1->GetSceneGraph(), nullptr);
    EXPECT_TRUE(m_a->IsTopLevel());

    m_sender->Clear();
    // The callback may be left out. A removed root had no parent, so its event has nil on both
    // sides.
    EXPECT_TRUE(m_graph->RemoveNode(m_second->GetID(), nullptr));
    EXPECT_EQ(m_sender->ParentChanges(),
              (std::vector<ParentChange>{{m_second->GetID().ToString(), kNilText, kNilText}}));
    EXPECT_EQ(m_c->GetSceneGraph(), nullptr);

    // An unknown id returns false without running the callback, so seen does not grow.
    EXPECT_FALSE(m_graph->RemoveNode(Uuid::Generate(), onRemove));
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 2}}));
    using Visit = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(Walk(), (Visit{{"root", 1}, {"b", 2}}));
}

TEST_F(SceneGraphTest, RemoveTopLevelNode) {
    BuildForest();
    m_log.Clear();
    // This node is in the graph but is not a root, so the call must refuse it and leave it in
    // place, with no log line and no event.
    EXPECT_FALSE(m_graph->RemoveTopLevelNode(m_a->GetID()));  // not a root
    EXPECT_FALSE(m_graph->RemoveTopLevelNode(Uuid::Generate()));
    EXPECT_TRUE(m_log.Lines().empty());
    EXPECT_TRUE(m_sender->ParentChanges().empty());

    std::weak_ptr<NodeBase> weakSecond = m_second;
    std::weak_ptr<NodeBase> weakC = m_c;
    m_second.reset();
    m_c.reset();
    // The temporary from lock() lives only until the end of this statement, so it does not keep
    // the node alive for the checks that follow.
    EXPECT_TRUE(m_graph->RemoveTopLevelNode(weakSecond.lock()->GetID()));
    // The graph held the last reference: the subtree is gone.
    EXPECT_TRUE(weakSecond.expired());
    EXPECT_TRUE(weakC.expired());
}

TEST_F(SceneGraphTest, ClearAndRemoveIf) {
    BuildForest();
    auto third = Make("third");
    m_graph->AddTopLevelNode(third);
    m_sender->Clear();

    // Returning true removes a root. The predicate is applied to roots only: "c" would match it
    // too, but stays because its root does.
    m_graph->RemoveTopLevelNodesIf([](std::shared_ptr<NodeBase>& node) { return node->GetName() != "second"; });
    using Visit = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(Walk(), (Visit{{"second", 1}, {"c", 2}}));
    EXPECT_EQ(m_root->GetSceneGraph(), nullptr);
    EXPECT_EQ(m_a1->GetSceneGraph(), nullptr);

    // The list is a snapshot. Clear has to install a new list instead of emptying this one, or a
    // walk still running over it would have its list changed underneath it.
    NodeListPtr before = m_graph->GetTopLevelNodes();
    m_graph->Clear();
    EXPECT_TRUE(m_graph->IsEmpty());
    EXPECT_TRUE(m_graph->GetTopLevelNodes()->empty());
    // The old snapshot still lists the former root while someone holds it.
    ASSERT_EQ(before->size(), 1u);
    EXPECT_EQ(before->front().lock(), m_second);
    EXPECT_EQ(m_c->GetSceneGraph(), nullptr);
    // Neither the conditional removal nor Clear reports parent changes, unlike RemoveNode, which
    // sends an event even for a root.
    EXPECT_TRUE(m_sender->ParentChanges().empty());
}

TEST_F(SceneGraphTest, LightNodesInVisitingOrder) {
    BuildForest();
    auto first = std::make_shared<LightNode>(&m_scene, "first", Uuid());
    auto second = std::make_shared<LightNode>(&m_scene, "second", Uuid());
    // One light is placed deep in the first tree and the other is added as the last root, so the
    // search has to cover all levels and keep the order of the walk.
    m_a1->AddChild(first, false);
    m_graph->AddTopLevelNode(second);
    EXPECT_EQ(first->GetNodeType(), NodeType::LightNode);

    std::vector<std::weak_ptr<LightNode>> lights = m_graph->GetLightNodes();
    ASSERT_EQ(lights.size(), 2u);
    EXPECT_EQ(lights[0].lock(), first);
    EXPECT_EQ(lights[1].lock(), second);
}

TEST_F(SceneGraphTest, RenderOrderAndFailures) {
    BuildForest();
    RenderContext context;
    EXPECT_TRUE(m_graph->Render(context));
    // Each node is drawn first, then prepared for its children, and finished only after the last
    // of them: "post root" comes after "post b".
    EXPECT_EQ(m_trace, (std::vector<std::string>{"root", "pre root", "a", "pre a", "a1", "pre a1", "post a1",
                                                 "post a", "b", "pre b", "post b", "post root", "second",
                                                 "pre second", "c", "pre c", "post c", "post second"}));

    // A failing node's children are not drawn; the other roots still are.
    m_trace.clear();
    m_a->fail = true;
    EXPECT_FALSE(m_graph->Render(context));
    // The failing node gets neither its pre nor its post step, and "a1" is missing, but its
    // sibling "b" is still drawn and the root is still finished.
    EXPECT_EQ(m_trace, (std::vector<std::string>{"root", "pre root", "a", "b", "pre b", "post b", "post root",
                                                 "second", "pre second", "c", "pre c", "post c", "post second"}));

    // A skipped node takes its subtree with it and is no failure.
    m_trace.clear();
    m_a->fail = false;
    m_root->skip = true;
    EXPECT_TRUE(m_graph->Render(context));
    EXPECT_EQ(m_trace, (std::vector<std::string>{"second", "pre second", "c", "pre c", "post c", "post second"}));
}

// Walks and look-ups run on snapshots while another thread moves nodes
// between parents and in and out of the graph.
TEST_F(SceneGraphTest, WalksWhileTheTreeChanges) {
    BuildForest();
    std::atomic<bool> done{false};
    std::thread mover([&] {
        for (int i = 0; i < 500; ++i) {
            // The second argument alternates, so both ways of attaching run while the graph is
            // being walked.
            m_b->AddChild(m_a, i % 2 == 0);
            m_second->AddChild(m_a, false);
            m_graph->AddTopLevelNode(m_a);
            // Each round ends by putting the node back under the root, which makes the final state
            // the same however the threads interleave.
            m_root->AddChild(m_a, true);
        }
        done.store(true);
    });
    int walks = 0;
    // The second condition guarantees at least one walk even if the mover finishes before this
    // loop starts.
    while (!done.load() || walks == 0) {
        int count = 0;
        m_graph->ForEachNode([&](std::shared_ptr<NodeBase>& node, int) {
            ++count;
            node->GetAABB();
        });
        // A moved node may be met once per list it passes through mid-walk.
        EXPECT_LE(count, 10);
        // The results of these reads are ignored, since they depend on where the mover is; the
        // point is that they run alongside its changes.
        m_graph->GetNode(m_a1->GetID());
        m_root->IsDirty();
        ++walks;
    }
    mover.join();
    // The exact state can be checked only now that the mover has been joined. Two roots and six
    // visits mean that no stale copy of the moved node was left in another list.
    EXPECT_EQ(m_a->GetParent().lock(), m_root);
    EXPECT_EQ(m_a1->GetSceneGraph(), m_graph);
    EXPECT_EQ(m_graph->GetTopLevelNodes()->size(), 2u);
    EXPECT_EQ(Walk().size(), 6u);
}

// A thread whose build a clear cancelled adds no root: the flag decides,
// scopes nest and restore the outer one, and a thread without a scope is
// never refused.
TEST_F(SceneGraphTest, AFencedThreadAddsNoRootOnceItsBuildIsCancelled) {
    // The scopes are given the addresses of these flags, so the flags are declared outside the
    // loop and outlive every scope.
    std::atomic<bool> outer{false};
    std::atomic<bool> inner{false};
    struct Case {
        const char* what;
        bool scoped;
        bool outerRaised;
        bool innerRaised;
        // Whether the inner scope is opened at all; innerRaised has no effect on a row where this
        // is false. With both scopes open the innermost flag alone decides, so a lowered inner
        // flag lets the node in although the outer one is raised.
        bool nested;
        bool added;
    } cases[] = {
        {"no scope", false, false, false, false, true},
        {"flag down", true, false, false, false, true},
        {"flag raised", true, true, false, false, false},
        {"inner scope down inside a raised one", true, true, false, true, true},
        {"inner scope raised inside one down", true, false, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        outer.store(c.outerRaised);
        inner.store(c.innerRaised);
        auto node = Make(c.what);
        bool added = false;
        if (!c.scoped) {
            added = m_graph->AddTopLevelNode(node);
        } else {
            AttachFence::Scope outerScope(&outer);
            if (c.nested) {
                AttachFence::Scope innerScope(&inner);
                added = m_graph->AddTopLevelNode(node);
            } else {
                added = m_graph->AddTopLevelNode(node);
            }
            // The inner scope gave the outer flag back.
            EXPECT_EQ(AttachFence::IsRaised(), c.outerRaised);
        }
        // With every scope closed the thread has no fence left, so this is false even when the
        // outer flag is still raised.
        EXPECT_FALSE(AttachFence::IsRaised());
        EXPECT_EQ(added, c.added);
        // A refused node must leave no trace: it cannot be looked up and does not point to the
        // graph.
        EXPECT_EQ(m_graph->GetNode(node->GetID()).lock() != nullptr, c.added);
        EXPECT_EQ(node->GetSceneGraph() != nullptr, c.added);
    }
}

// A builder keeps adding roots under its fence while the clearing thread
// raises the flag and then empties the graph, as a clear request does: once
// the clear is done the graph stays empty, whatever the builder was doing
// when the flag went up.
TEST_F(SceneGraphTest, NothingAFencedBuilderAddsOutlivesTheClearThatCancelledIt) {
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> started{false};
        std::thread builder([&] {
            // The scope is opened inside the builder because a fence applies to the thread that
            // opens it. The main thread has none and is not affected by the flag.
            AttachFence::Scope fence(&cancelled);
            // The lower bound of two rounds makes the builder add something even if the flag is
            // raised before its first check.
            for (int i = 0; !cancelled.load() || i < 2; ++i) {
                m_graph->AddTopLevelNode(std::make_shared<NodeBase>(&m_scene, "built", Uuid()));
                // Set only after the first add has returned, so the main thread does not begin its
                // clear before the builder is at work.
                started.store(true);
            }
            // One more after the clear began, as a load between two checks.
            m_graph->AddTopLevelNode(std::make_shared<NodeBase>(&m_scene, "late", Uuid()));
        });
        // The result is kept and checked only after the join. Leaving the test from here by a
        // failed assertion would destroy a thread that is still joinable, which terminates the
        // program.
        const bool building = test::WaitUntil([&] { return started.load(); });
        // The flag must go up before the graph is emptied. In the reverse order the builder could
        // add a root after the clear while the flag was still down, and nothing would remove it.
        // This way an add either lands in time to be cleared or is refused.
        cancelled.store(true);
        m_graph->Clear();
        builder.join();
        ASSERT_TRUE(building) << "round " << round << ": the builder added nothing";
        // Checked after the join, so the builder's last add, the "late" one, has been attempted by
        // then too.
        ASSERT_TRUE(m_graph->IsEmpty()) << "round " << round;
    }
}

}  // namespace
}  // namespace qv
