// Tests of node transforms, dirty tracking, boxes and the node-type names.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>

#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/core/nodebase.h>
#include <utilstestsupport/testpoints.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// The tests build small trees of bare nodes, write local or world values through the setters and
// compare what the getters give back with values worked out by hand or with glm. AddChild links
// the nodes, so a change on a parent has to show in the world values, boxes and dirty flags read
// from its relatives. Refused values are checked through a log capture, and two tests run a reader
// thread against a moving parent. The last tests cover the look-at helper, the node-type names and
// the box type without any tree.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The axis is normalised here, so callers may pass directions such as {1, 1, 0}; a zero axis would
// divide by zero and give NaN. 90 degrees about +Y gives w = y = 0.7071.
glm::quat AxisAngle(float degrees, const glm::vec3& axis) {
    return glm::angleAxis(glm::radians(degrees), glm::normalize(axis));
}

// Counts MarkDirty calls on this node (its own and those from its parent).
class CountingNode : public NodeBase {
public:
    explicit CountingNode(const std::string& name) : NodeBase(nullptr, name, Uuid()) {}
    // Counts first, then hands on to the base, so the node still becomes dirty like a plain one.
    // Tests compare the counter before and after a setter to tell a stored value from an ignored
    // one.
    void MarkDirty() override {
        ++marks;
        NodeBase::MarkDirty();
    }
    int marks = 0;
};

// Nodes are held by shared_ptr because AddChild is given one. The first constructor argument stays
// null, so whatever is tested on these nodes has to work without it.
std::shared_ptr<NodeBase> MakeNode(const std::string& name) {
    return std::make_shared<NodeBase>(nullptr, name, Uuid());
}

TEST(NodeTransform, NewNode) {
    Uuid given = Uuid::Generate();
    auto node = std::make_shared<NodeBase>(nullptr, "a", given);
    EXPECT_EQ(node->GetID(), given);
    auto unnamed = MakeNode("b");
    // A node built with a default Uuid must still end up with an ID that tests as true, and two
    // such nodes must not share it.
    EXPECT_TRUE(static_cast<bool>(unnamed->GetID()));
    EXPECT_NE(unnamed->GetID(), MakeNode("c")->GetID());

    EXPECT_TRUE(Near(node->GetWorldPosition(), glm::vec3(0.0f)));
    EXPECT_TRUE(Near(node->GetWorldScale(), glm::vec3(1.0f)));
    EXPECT_TRUE(Near(node->GetWorldRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));
    // A new node starts dirty although no setter has run, so its first UpdateIfDirty has something
    // to do.
    EXPECT_TRUE(node->IsDirty());
    // A bare node has no extent: its box collapses to its position, here the origin, and is not
    // left as the inverted FLT_MAX box that a default AABB holds.
    AABB box = node->GetAABB();
    EXPECT_EQ(box.min, glm::vec3(0.0f));
    EXPECT_EQ(box.max, glm::vec3(0.0f));
    EXPECT_EQ(box.center, glm::vec3(0.0f));
    EXPECT_EQ(node->GetNodeType(), NodeType::Unknown);
}

// localMatrix = T * R * S: a point is scaled, then rotated, then moved.
TEST(NodeTransform, LocalMatrixIsTranslateRotateScale) {
    struct Case {
        glm::vec3 position;
        glm::quat rotation;
        glm::vec3 scale;
    };
    // The cases go from the identity through pure and mixed rotations to a mirrored and flattened
    // scale. The zero in the last one is fine because the matrix is applied forwards and not
    // inverted.
    const Case cases[] = {
        {{0, 0, 0}, AxisAngle(0, {0, 1, 0}), {1, 1, 1}},
        {{1, 2, 3}, AxisAngle(90, {0, 1, 0}), {1, 1, 1}},
        {{-4, 0.5f, 2}, AxisAngle(30, {1, 1, 0}), {2, 3, 0.5f}},
        {{0, 0, 0}, AxisAngle(-120, {0, 0, 1}), {-1, 2, 0}},
    };
    const glm::vec3 point(0.3f, -1.2f, 2.5f);
    for (const Case& c : cases) {
        auto node = MakeNode("n");
        node->SetLocalPosition(c.position);
        node->SetLocalRotation(c.rotation);
        node->SetLocalScale(c.scale);
        // Second case: the quarter turn about Y takes (0.3, -1.2, 2.5) to (2.5, -1.2, -0.3), and
        // adding (1, 2, 3) gives (3.5, 0.8, 2.7). Another order of the three factors would miss
        // this.
        glm::vec3 expected = c.position + c.rotation * (c.scale * point);
        EXPECT_TRUE(Near(glm::vec3(node->GetLocalTransform() * glm::vec4(point, 1.0f)), expected));
        // Without parent the world matrix is the local one.
        EXPECT_TRUE(Near(glm::vec3(node->GetWorldTransform() * glm::vec4(point, 1.0f)), expected));
    }
}

// The parent's quarter turn about Y takes the child's (1, 2, 3) to (3, 2, -1); adding the parent's
// (10, 0, 0) gives (13, 2, -1). Both nodes are changed after they were linked, so the values must
// be picked up from the setters.
TEST(NodeTransform, ChildOfRotatedParent) {
    auto parent = MakeNode("parent");
    auto child = MakeNode("child");
    ASSERT_TRUE(parent->AddChild(child, false));
    parent->SetLocalPosition({10, 0, 0});
    parent->SetLocalRotation(AxisAngle(90, {0, 1, 0}));
    child->SetLocalPosition({1, 2, 3});
    EXPECT_TRUE(Near(child->GetWorldPosition(), {13, 2, -1}));
}

TEST(NodeTransform, WorldIsParentTimesLocal) {
    auto a = MakeNode("a");
    auto b = MakeNode("b");
    auto c = MakeNode("c");
    a->AddChild(b, false);
    b->AddChild(c, false);
    a->SetLocalTransform({1, 2, 3}, AxisAngle(40, {1, 0, 0}));
    // The scale above b is uniform on purpose: a rotated child under a non-uniform scale would
    // have a sheared world matrix, from which no plain rotation and scale can be read. The uneven
    // scale of c is harmless, as just its matrix and position are compared.
    a->SetLocalScale({2, 2, 2});
    b->SetLocalTransform({0, -1, 4}, AxisAngle(-70, {0, 1, 1}));
    c->SetLocalTransform({3, 0, 0}, AxisAngle(15, {0, 0, 1}));
    c->SetLocalScale({0.5f, 1, 3});
    // The root stands leftmost, so a point in c's space passes through c first and a last.
    glm::mat4 expected = a->GetLocalTransform() * b->GetLocalTransform() * c->GetLocalTransform();
    glm::mat4 world = c->GetWorldTransform();
    for (int col = 0; col < 4; ++col) {
        for (int row = 0; row < 4; ++row) {
            EXPECT_NEAR(world[col][row], expected[col][row], 1e-4f);
        }
    }
    // Uniform scales: the world values read straight from the matrix.
    EXPECT_TRUE(Near(b->GetWorldScale(), {2, 2, 2}));
    // The parent's rotation multiplies from the left; quaternion products do not commute, so the
    // swapped order would fail here.
    EXPECT_TRUE(Near(b->GetWorldRotation(), a->GetLocalRotation() * b->GetLocalRotation()));
    EXPECT_TRUE(Near(c->GetWorldPosition(), glm::vec3(expected[3])));

    // Moving the root moves the cached world values below it.
    a->SetLocalPosition({0, 0, 0});
    // The reads above have filled the caches, so this fails if the move does not reach c two
    // levels down. The root's own translation is applied last, after its rotation and scale, so c
    // shifts by exactly (1, 2, 3).
    EXPECT_TRUE(Near(c->GetWorldPosition(), glm::vec3(expected[3]) - glm::vec3(1, 2, 3)));
}

// A world setter has to convert its value into the parent's space before storing it. The parent
// gets an offset, a skewed rotation axis and a uniform scale of 2, so that leaving out one part of
// the conversion shows up.
TEST(NodeTransform, WorldSettersRoundTrip) {
    auto parent = MakeNode("parent");
    auto child = MakeNode("child");
    parent->AddChild(child, false);
    parent->SetLocalTransform({5, -2, 1}, AxisAngle(70, {1, 2, 3}));
    parent->SetLocalScale({2, 2, 2});

    child->SetWorldPosition({1, 1, 1});
    EXPECT_TRUE(Near(child->GetWorldPosition(), {1, 1, 1}));
    // The expected local position is worked out independently: the inverse of the parent's world
    // matrix applied to the world point, with w = 1 so that the translation counts.
    glm::vec3 expectedLocal = glm::vec3(glm::inverse(parent->GetWorldTransform()) * glm::vec4(1, 1, 1, 1));
    EXPECT_TRUE(Near(child->GetLocalPosition(), expectedLocal));

    glm::quat rotation = AxisAngle(-35, {0, 1, 0});
    child->SetWorldRotation(rotation);
    EXPECT_TRUE(Near(child->GetWorldRotation(), rotation));

    // A world scale of 3 under a parent scaled by 2 must be stored as 3 / 2 = 1.5.
    child->SetWorldScale({3, 3, 3});
    EXPECT_TRUE(Near(child->GetWorldScale(), {3, 3, 3}));
    EXPECT_TRUE(Near(child->GetLocalScale(), {1.5f, 1.5f, 1.5f}));
    // The position survives the rotation and scale changes.
    EXPECT_TRUE(Near(child->GetWorldPosition(), {1, 1, 1}));
}

// Setters compare the new value with the stored one and skip MarkDirty if nothing changes. This
// spares a whole tree from being recomputed when callers write the same values again and again.
TEST(NodeTransform, SameValueMarksNothing) {
    auto node = std::make_shared<CountingNode>("n");
    node->SetLocalPosition({1, 2, 3});
    node->SetLocalPosition({1, 2, 3});
    EXPECT_EQ(node->marks, 1);
    node->SetLocalScale({1, 1, 1});  // the default
    // The comparison has to use the normalised quaternion: (2, 0, 0, 0) differs from the stored
    // identity as passed, but equals it once divided by its length of 2.
    node->SetLocalRotation(glm::quat(2.0f, 0.0f, 0.0f, 0.0f));  // normalises to the identity
    node->SetLocalTransform({1, 2, 3}, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    // Without a parent the world position is the local one, so this repeats the stored value as
    // well.
    node->SetWorldPosition({1, 2, 3});
    EXPECT_EQ(node->marks, 1);
    // A change of both values in one call marks once.
    node->SetLocalTransform({0, 0, 0}, AxisAngle(10, {0, 0, 1}));
    EXPECT_EQ(node->marks, 2);
}

// A quaternion of length zero has no direction to normalise, and dividing by its length would give
// NaN. It is taken as the identity instead of being refused. The 45 degrees set first make sure
// that the identity read back is not just the default.
TEST(NodeTransform, ZeroRotationBecomesIdentity) {
    auto node = MakeNode("n");
    node->SetLocalRotation(AxisAngle(45, {1, 0, 0}));
    node->SetLocalRotation(glm::quat(0.0f, 0.0f, 0.0f, 0.0f));
    glm::quat stored = node->GetLocalRotation();
    EXPECT_EQ(stored, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    EXPECT_TRUE(Near(node->GetLocalEulerDegrees(), glm::vec3(0.0f)));
}

// Every refused value leaves the node as it was and logs one warning naming
// the node and the operation.
TEST(NodeTransform, NonFiniteValuesRefused) {
    struct Case {
        const char* what;
        // Called once on a fresh node named "box", the name that the expected texts carry.
        std::function<void(NodeBase& node)> set;
        // Compared as a suffix of the logged function name, so a namespace or return type in front
        // does not matter.
        const char* function;
        const char* text;
    };
    const glm::quat goodRotation = AxisAngle(20, {0, 1, 0});
    // The function tells which setter did the refusing. World rotation and world scale are passed
    // on and refused by the local setters, while SetWorldPosition reports under its own name. The
    // text says "Nan" for infinities too.
    const Case cases[] = {
        {"position", [](NodeBase& n) { n.SetLocalPosition({1, kNaN, 0}); }, "NodeBase::SetLocalPosition",
         "Nan generated in operation setting position for node box"},
        {"scale", [](NodeBase& n) { n.SetLocalScale({kNaN, 1, 1}); }, "NodeBase::SetLocalScale",
         "Nan generated in operation setting scale for node box"},
        {"rotation", [](NodeBase& n) { n.SetLocalRotation(glm::quat(kNaN, 0, 0, 1)); }, "NodeBase::SetLocalRotation",
         "Nan generated in operation setting rotation for node box"},
        {"infinite rotation", [](NodeBase& n) { n.SetLocalRotation(glm::quat(1, kInf, 0, 0)); },
         "NodeBase::SetLocalRotation", "Nan generated in operation setting rotation for node box"},
        {"transform position", [&](NodeBase& n) { n.SetLocalTransform({kNaN, 0, 0}, goodRotation); },
         "NodeBase::SetLocalTransform", "Nan generated in operation setting position for node box"},
        {"transform rotation", [](NodeBase& n) { n.SetLocalTransform({7, 7, 7}, glm::quat(1, 0, kNaN, 0)); },
         "NodeBase::SetLocalTransform", "Nan generated in operation setting rotation for node box"},
        {"transform infinite rotation", [](NodeBase& n) { n.SetLocalTransform({7, 7, 7}, glm::quat(kInf, 0, 0, 0)); },
         "NodeBase::SetLocalTransform", "Nan generated in operation setting rotation for node box"},
        {"world position", [](NodeBase& n) { n.SetWorldPosition({0, 0, kNaN}); }, "NodeBase::SetWorldPosition",
         "Nan generated in operation setting position for node box"},
        {"world rotation", [](NodeBase& n) { n.SetWorldRotation(glm::quat(0, kNaN, 0, 1)); },
         "NodeBase::SetLocalRotation", "Nan generated in operation setting rotation for node box"},
        {"world scale", [](NodeBase& n) { n.SetWorldScale({1, kNaN, 1}); }, "NodeBase::SetLocalScale",
         "Nan generated in operation setting scale for node box"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        auto parent = MakeNode("parent");
        auto node = std::make_shared<CountingNode>("box");
        // The node sits under a parent so that the world setters have to take the parent into
        // account; the parent keeps the default transform, so the bad value comes from the
        // argument alone.
        parent->AddChild(node, false);
        node->SetLocalTransform({1, 2, 3}, AxisAngle(30, {1, 0, 0}));
        node->SetLocalScale({2, 2, 2});
        // Taken after the set-up, whose own setters and AddChild may already have marked the node.
        int marks = node->marks;
        glm::mat4 before = node->GetLocalTransform();
        // Drops whatever the set-up logged, so that the count of one line below belongs to the
        // refused call.
        log.Clear();

        c.set(*node);

        EXPECT_EQ(node->marks, marks);
        // Compared exactly, since nothing may have been stored. This matters for the transform
        // cases with a good position of (7, 7, 7) and a bad rotation: the position must not be
        // kept when the rotation is refused.
        EXPECT_EQ(node->GetLocalTransform(), before);
        std::vector<test::LoggedLine> lines = log.Lines();
        // Must stop the test on failure, because lines[0] is read next.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, kLogWarning);
        EXPECT_EQ(lines[0].text, c.text);
        EXPECT_TRUE(lines[0].function.ends_with(c.function)) << lines[0].function;
    }
}

// A parent scaled to zero on an axis would give the child an infinite local
// scale; it is refused like a NaN.
TEST(NodeTransform, WorldScaleUnderZeroScaleParentRefused) {
    test::LogCapture log;
    auto parent = MakeNode("parent");
    auto child = MakeNode("box");
    parent->AddChild(child, false);
    parent->SetLocalScale({0, 1, 1});
    log.Clear();

    // On x the local scale would be 2 / 0, which is infinite. The good y and z values are dropped
    // along with it, so the scale stays (1, 1, 1).
    child->SetWorldScale({2, 2, 2});

    EXPECT_TRUE(Near(child->GetLocalScale(), {1, 1, 1}));
    std::vector<test::LoggedLine> lines = log.LinesFrom("NodeBase::SetWorldScale");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, kLogWarning);
    EXPECT_EQ(lines[0].text, "Nan generated in operation setting scale for node box");
    // A zero requested on the zero axis is 0/0: refused by the local setter.
    child->SetWorldScale({0, 2, 2});
    EXPECT_TRUE(Near(child->GetLocalScale(), {1, 1, 1}));
    // The log is not cleared in between, so a count of one also shows that the first call was
    // stopped in SetWorldScale and did not reach the local setter.
    EXPECT_EQ(log.LinesFrom("NodeBase::SetLocalScale").size(), 1u);
    // The position cannot be mapped through a singular parent either.
    child->SetWorldPosition({1, 1, 1});
    EXPECT_TRUE(Near(child->GetLocalPosition(), {0, 0, 0}));
    EXPECT_EQ(log.LinesFrom("NodeBase::SetWorldPosition").size(), 1u);
    // Zero and negative scales themselves are taken.
    child->SetLocalScale({0, -1, 5});
    EXPECT_TRUE(Near(child->GetLocalScale(), {0, -1, 5}));
}

TEST(NodeTransform, EulerSingleComponentReadsBackExactly) {
    auto node = MakeNode("n");
    // The three flags say which of x, y and z are taken from the vector.
    node->SetLocalEulerRotation({0, 90, 0}, false, true, false);
    // Exact equality needs the angles to be kept as they were set. Taken back from the quaternion
    // they would carry rounding errors, and at y = 90 the x and z turns share one axis and can no
    // longer be told apart.
    EXPECT_EQ(node->GetLocalEulerDegrees(), glm::vec3(0, 90, 0));
    EXPECT_TRUE(Near(node->GetLocalRotation(), AxisAngle(90, {0, 1, 0})));

    // Only the flagged components change.
    node->SetLocalEulerRotation({15, -40, 25}, true, false, true);
    EXPECT_EQ(node->GetLocalEulerDegrees(), glm::vec3(15, 90, 25));
}

// The angles apply x first, then y, then z: R = Rz * Ry * Rx.
TEST(NodeTransform, EulerRoundTrips) {
    // The y angles stay within -90 and 90, where one rotation has one set of angles; beyond that
    // the way back could give a different but equal triple. The entry with y = -89 comes close to
    // the limit.
    const glm::vec3 anglesTable[] = {
        {0, 0, 0}, {30, 0, 0}, {0, -45, 0}, {0, 0, 170}, {10, 20, 30}, {-120, 60, -75}, {179, -89, 5}, {45, 45, 45},
    };
    for (const glm::vec3& angles : anglesTable) {
        SCOPED_TRACE(testing::Message() << angles.x << ", " << angles.y << ", " << angles.z);
        // The rightmost factor acts first, so x is written last.
        glm::quat expected = AxisAngle(angles.z, {0, 0, 1}) * AxisAngle(angles.y, {0, 1, 0}) *
                             AxisAngle(angles.x, {1, 0, 0});
        auto node = MakeNode("n");
        node->SetLocalEulerRotation(angles, true, true, true);
        EXPECT_TRUE(Near(node->GetLocalRotation(), expected));
        // Set as angles, they must read back exactly, not merely within a tolerance.
        EXPECT_EQ(node->GetLocalEulerDegrees(), angles);

        // From a rotation back to the angles.
        auto other = MakeNode("m");
        other->SetLocalRotation(expected);
        // Here the angles have to be derived from the quaternion. The tolerance is 0.02 degrees
        // because close to y = -90 small float errors grow into larger errors of x and z.
        EXPECT_TRUE(Near(other->GetLocalEulerDegrees(), angles, 2e-2f));
    }
}

// IsEnabled combines a node's own switch with those of its ancestors, and the subtree box leaves
// out disabled nodes. The child's switch is not changed by the parent's, so enabling the parent
// again brings both back.
TEST(NodeTransform, DisabledParentHidesSubtree) {
    auto root = MakeNode("root");
    auto parent = MakeNode("parent");
    auto child = MakeNode("child");
    root->AddChild(parent, false);
    parent->AddChild(child, false);
    parent->SetLocalPosition({5, 0, 0});
    child->SetLocalPosition({0, 7, 0});
    // The parent is at (5, 0, 0) and the child at (5, 7, 0) in the world, which stretches the
    // root's box from the origin to (5, 7, 0).
    EXPECT_EQ(root->GetAABB().max, glm::vec3(5, 7, 0));

    parent->SetEnabled(false);
    EXPECT_FALSE(parent->IsEnabled());
    EXPECT_FALSE(child->IsEnabled());
    child->SetEnabled(true);  // its own switch is still on
    EXPECT_FALSE(child->IsEnabled());
    // With the whole branch left out, the root's own point at the origin is all that remains.
    AABB box = root->GetAABB();
    EXPECT_EQ(box.min, glm::vec3(0));
    EXPECT_EQ(box.max, glm::vec3(0));

    parent->SetEnabled(true);
    EXPECT_TRUE(child->IsEnabled());
    EXPECT_EQ(root->GetAABB().max, glm::vec3(5, 7, 0));
}

TEST(NodeTransform, BoxesOfNodeAndSubtree) {
    auto parent = MakeNode("parent");
    auto a = MakeNode("a");
    auto b = MakeNode("b");
    parent->AddChild(a, false);
    parent->AddChild(b, false);
    parent->SetLocalPosition({1, 1, 1});
    a->SetLocalPosition({-2, 0, 3});
    b->SetLocalPosition({4, -5, 0});

    // In world space parent is at (1, 1, 1), a at (-1, 1, 4) and b at (5, -4, 1). The smallest and
    // largest value on each axis give the corners, and their middle is (2, -1.5, 2.5).
    AABB box = parent->GetAABB();
    EXPECT_TRUE(Near(box.min, {-1, -4, 1}));
    EXPECT_TRUE(Near(box.max, {5, 1, 4}));
    EXPECT_TRUE(Near(box.center, {2, -1.5f, 2.5f}));
    // Despite its name this box is in world coordinates: it holds the node without its children,
    // at the parent's (1, 1, 1) and not at the origin.
    AABB own = parent->GetLocalAABB();
    EXPECT_TRUE(Near(own.min, {1, 1, 1}));
    EXPECT_TRUE(Near(own.max, {1, 1, 1}));

    // A move keeps the box from before it as the previous one.
    parent->UpdateIfDirty();
    // Brings b to (1, 1, 1) in the world, so the lowest y rises from -4 to 1 while a still sets
    // the lowest x.
    b->SetLocalPosition({0, 0, 0});
    AABB previous = parent->GetPreviousAABB();
    EXPECT_TRUE(Near(previous.min, {-1, -4, 1}));
    EXPECT_TRUE(Near(previous.max, {5, 1, 4}));
    EXPECT_TRUE(Near(parent->GetAABB().min, {-1, 1, 1}));
}

// A change marks the node and its ancestors. IsDirty looks at the whole subtree, whereas
// UpdateIfDirty clears one node's flag and returns whether there was anything to do.
TEST(NodeTransform, DirtyPropagation) {
    auto grandparent = MakeNode("gp");
    auto parent = MakeNode("p");
    auto child = MakeNode("c");
    grandparent->AddChild(parent, false);
    parent->AddChild(child, false);
    // Each node needs its own call, as updating the grandparent does not clear the flags below it.
    for (const auto& node : {grandparent, parent, child}) {
        node->UpdateIfDirty();
    }
    EXPECT_FALSE(grandparent->IsDirty());
    EXPECT_FALSE(grandparent->UpdateIfDirty());

    child->SetLocalPosition({0, 1, 0});
    EXPECT_TRUE(grandparent->IsDirty());
    EXPECT_TRUE(grandparent->UpdateIfDirty());
    // Only its own flag went: the child below is still dirty.
    EXPECT_TRUE(grandparent->IsDirty());
    EXPECT_TRUE(child->UpdateIfDirty());
    // The parent did not move itself, but its box depends on the child, so it was marked too and
    // still has its flag.
    EXPECT_TRUE(parent->UpdateIfDirty());
    EXPECT_FALSE(grandparent->IsDirty());
    EXPECT_TRUE(Near(grandparent->GetAABB().max, {0, 1, 0}));
}

// World values read on one thread while another moves the parent: once the
// writer is done, no stale cached value is left behind.
TEST(NodeTransform, ConcurrentMoveLeavesNoStaleWorld) {
    auto parent = MakeNode("parent");
    auto child = MakeNode("child");
    parent->AddChild(child, false);
    child->SetLocalPosition({0, 1, 0});
    std::atomic<bool> done{false};
    // The results are thrown away: while the parent moves, a read may see any step. The calls are
    // there to fill the caches at awkward moments.
    std::thread reader([&] {
        while (!done.load()) {
            child->GetWorldPosition();
            child->GetAABB();
            child->UpdateIfDirty();
        }
    });
    for (int i = 1; i <= 3000; ++i) {
        parent->SetLocalPosition({static_cast<float>(i), 0, 0});
    }
    // Set after the last move, and the thread is joined before the checks, so these run alone and
    // must see i = 3000.
    done.store(true);
    reader.join();
    EXPECT_TRUE(Near(child->GetWorldPosition(), {3000, 1, 0}));
    EXPECT_TRUE(Near(child->GetAABB().min, {3000, 1, 0}));
}

// A reader that worked out a child's world values before the parent moved
// keeps none of them: it is held between working them out and keeping them
// while the parent moves, and the child's world then follows the move.
TEST(NodeTransform, WorldValuesWorkedOutBeforeAMoveAreNotKept) {
    auto parent = MakeNode("parent");
    auto child = MakeNode("child");
    parent->AddChild(child, false);
    child->SetLocalPosition({0, 1, 0});
    EXPECT_TRUE(Near(child->GetWorldPosition(), {0, 1, 0}));
    // Makes the cached value from the read above stale. Without this the reader would find a valid
    // cache and might not reach the hold point.
    parent->SetLocalPosition({1, 0, 0});

    test::TestPointSchedule schedule;
    // The hold is tied to this child, so other nodes passing the same point are not stopped.
    std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("node.world-computed", child.get());
    // The reader may still return (1, 1, 0), which was right when it worked it out; it just must
    // not store that value.
    std::thread reader([&] { EXPECT_TRUE(Near(child->GetWorldPosition(), {1, 1, 0})); });
    // Not an ASSERT: returning from here would destroy a thread that is still joinable, which ends
    // the process.
    EXPECT_TRUE(hold->WaitArrived()) << "the reader never worked the child's world out";
    // This has to finish while the reader is held. If the hold point lay inside a lock that a move
    // needs, the test would hang, as Release comes afterwards.
    parent->SetLocalPosition({2, 0, 0});
    hold->Release();
    reader.join();
    // A kept result of the held reader would show up here as (1, 1, 0).
    EXPECT_TRUE(Near(child->GetWorldPosition(), {2, 1, 0}));
    EXPECT_TRUE(Near(child->GetAABB().min, {2, 1, 0}));
}

// The rotation turns local +Z towards the target: target - eye is (3, 0, -4), of length 5, so +Z
// becomes (0.6, 0, -0.8). That direction is level, so +Y stays equal to up. A determinant of 1
// rules out mirroring, and the empty last column shows that the eye position is not built in.
TEST(MakeLookAtRotation, FacesTarget) {
    const glm::vec3 eye(1, 2, 3);
    const glm::vec3 target(4, 2, -1);
    glm::mat4 m = MakeLookAtRotation(eye, target, {0, 1, 0});
    EXPECT_TRUE(Near(glm::vec3(m * glm::vec4(0, 0, 1, 0)), glm::normalize(target - eye)));
    EXPECT_TRUE(Near(glm::vec3(m * glm::vec4(0, 1, 0, 0)), {0, 1, 0}));
    EXPECT_NEAR(glm::determinant(m), 1.0f, 1e-5f);
    EXPECT_TRUE(Near(glm::vec3(m[3]), glm::vec3(0)));

    // Looking down, +Y leans towards up without equalling it.
    glm::mat4 down = MakeLookAtRotation({0, 0, 0}, {1, -1, 0}, {0, 1, 0});
    // Up without its part along the view direction is (0.5, 0.5, 0), which normalises to (0.707,
    // 0.707, 0): at right angles to the view and still pointing upwards.
    glm::vec3 y(down * glm::vec4(0, 1, 0, 0));
    EXPECT_GT(y.y, 0.0f);
    EXPECT_NEAR(glm::dot(y, glm::normalize(glm::vec3(1, -1, 0))), 0.0f, 1e-5f);
}

// With eye and target equal there is no direction, and with a view straight along up or down the
// cross product with up is zero. Both would normalise a zero vector to NaN, so the exact identity
// is returned.
TEST(MakeLookAtRotation, DegenerateGivesIdentity) {
    EXPECT_EQ(MakeLookAtRotation({1, 1, 1}, {1, 1, 1}, {0, 1, 0}), glm::mat4(1.0f));
    EXPECT_EQ(MakeLookAtRotation({0, 0, 0}, {0, 5, 0}, {0, 1, 0}), glm::mat4(1.0f));
    EXPECT_EQ(MakeLookAtRotation({0, 0, 0}, {0, -5, 0}, {0, 1, 0}), glm::mat4(1.0f));
}

TEST(NodeType, DisplayNames) {
    struct Case {
        // Plain integers pin the numeric value of each type, so renumbering the enum fails here.
        // Values past the last type and negative ones get the same name as 0.
        int value;
        const char* name;
    };
    const Case cases[] = {
        {0, "Unknown Node Type"}, {1, "Mesh Node"},          {2, "Splash Model Node"},
        {3, "Gizmo Node"},        {4, "Headpose Gizmo"},     {5, "Input Controller Gizmo"},
        {6, "Hand Gesture Gizmo"}, {7, "Image Target Gizmo"}, {8, "Manipulation Gizmo"},
        {9, "Compass Gizmo"},     {10, "View Grid Gizmo"},   {11, "Frustum Gizmo"},
        {12, "Eye Fixation"},     {13, "PCF Node"},          {14, "Geometry Cache Block"},
        {15, "Room Node"},        {16, "Light Node"},        {17, "Light Gizmo"},
        {18, "Primitive"},        {19, "Pivot Point"},       {20, "Unknown Node Type"},
        {42, "Unknown Node Type"}, {-1, "Unknown Node Type"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NodeBase::NodeTypeToString(static_cast<NodeType>(c.value)), c.name) << c.value;
    }
}

TEST(AABB, Operations) {
    AABB box;
    // An empty box is inverted, with min above max, so the first point added replaces both
    // corners.
    EXPECT_EQ(box.min, glm::vec3(FLT_MAX));
    EXPECT_EQ(box.max, glm::vec3(-FLT_MAX));
    box.AddPoint({1, -2, 3});
    box.AddPoint({-1, 4, 3});
    EXPECT_EQ(box.min, glm::vec3(-1, -2, 3));
    EXPECT_EQ(box.max, glm::vec3(1, 4, 3));
    EXPECT_EQ(box.center, glm::vec3(0, 1, 3));

    AABB other;
    // The corners may come in any order: they are sorted on each axis separately, so min takes x
    // and z from the second corner and y from the first.
    other.SetFromCorners(glm::vec3(5, 5, 5), glm::vec3(2, 6, -1));
    EXPECT_EQ(other.min, glm::vec3(2, 5, -1));
    EXPECT_EQ(other.max, glm::vec3(5, 6, 5));
    // The union keeps the lower min and the higher max on each axis, and also renews the center,
    // as the last check of this test relies on.
    box.AddAABB(other);
    EXPECT_EQ(box.min, glm::vec3(-1, -2, -1));
    EXPECT_EQ(box.max, glm::vec3(5, 6, 5));

    AABB copy;
    copy.SetFromCorners(box);
    EXPECT_EQ(copy.min, box.min);
    EXPECT_EQ(copy.max, box.max);

    box.Reset();
    EXPECT_EQ(box.min, glm::vec3(FLT_MAX));
    EXPECT_EQ(box.max, glm::vec3(-FLT_MAX));
    // The middle of the merged box from (-1, -2, -1) to (5, 6, 5). After Reset the center is
    // therefore stale until the box is filled again.
    EXPECT_EQ(box.center, glm::vec3(2, 2, 2));  // untouched
}

}  // namespace
}  // namespace qv
