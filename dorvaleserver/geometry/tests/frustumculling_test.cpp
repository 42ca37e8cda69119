// Frustum culling: boxes and points against a camera's six planes, and the
// node query with its pruning.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <dorvalegeometry/frustumculling.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/frustum.h>

namespace qv {
namespace {

AABB MakeAABB(const glm::vec3& min, const glm::vec3& max) {
    AABB box;
    box.SetFromCorners(min, max);
    return box;
}

// A frustum at the origin looking along -z, 90 degrees wide and high, from
// z = -1 to z = -10: inside is 1 <= -z <= 10, |x| <= -z, |y| <= -z.
class FrustumCullingTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto frustum = std::make_shared<Frustum>(&m_scene, "test");
        frustum->SetPerspective(1.0f, 10.0f, 90.0f, 1.0f, 1.0f);
        m_planes = frustum->GetPlanes();
    }

    Scene m_scene;
    FrustumPlanes m_planes;
};

TEST_F(FrustumCullingTest, BoxesAndPoints) {
    struct Case {
        const char* name;
        AABB box;
        bool inside;
        bool intersects;
    };
    for (const Case& c : {
             Case{"inside", MakeAABB({-0.5f, -0.5f, -3}, {0.5f, 0.5f, -2}), true, true},
             Case{"straddles the left plane", MakeAABB({-3, -0.5f, -3}, {0, 0.5f, -2}), false, true},
             Case{"straddles the near plane", MakeAABB({-0.1f, -0.1f, -2}, {0.1f, 0.1f, 0}), false, true},
             Case{"behind the camera", MakeAABB({-1, -1, 0.5f}, {1, 1, 2}), false, false},
             Case{"beyond the far plane", MakeAABB({-1, -1, -20}, {1, 1, -11}), false, false},
             // Outside, beside the edge where the right and far planes meet,
             // yet on the inner side of each plane alone: the intersect test
             // accepts it.
             Case{"beside the right far edge", MakeAABB({10.5f, -1, -11}, {12, 1, -9.5f}), false, true},
         }) {
        EXPECT_EQ(AABBInFrustum(c.box, m_planes), c.inside) << c.name;
        EXPECT_EQ(AABBIntersectsFrustum(c.box, m_planes), c.intersects) << c.name;
    }
    EXPECT_TRUE(PointInFrustum({0, 0, -5}, m_planes));
    EXPECT_TRUE(PointInFrustum({0, 0, -1}, m_planes));  // on the near plane
    EXPECT_FALSE(PointInFrustum({0, 0, -0.99f}, m_planes));
    EXPECT_FALSE(PointInFrustum({6, 0, -5}, m_planes));
}

TEST_F(FrustumCullingTest, NodeQueryPrunesByCombinedBoxes) {
    auto make = [&](const std::string& name, const glm::vec3& position) {
        auto node = std::make_shared<NodeBase>(&m_scene, name, Uuid());
        node->SetLocalPosition(position);
        return node;
    };
    auto names = [](const std::vector<std::weak_ptr<NodeBase>>& nodes) {
        std::vector<std::string> out;
        for (const auto& node : nodes) {
            out.push_back(node.lock()->GetName());
        }
        return out;
    };
    // A parent outside whose child is inside: the parent's combined box
    // reaches the frustum, so the child is found and the parent left out.
    auto parent = make("parent", {0, 0, 5});
    auto child = make("child", {0, 0, -10});  // local: world z = -5
    ASSERT_TRUE(parent->AddChild(child, false));
    // A disabled child inside the frustum under a parent outside it: the
    // combined box leaves the disabled child out and misses the frustum.
    auto lonely = make("lonely", {0, 20, 5});
    auto disabledChild = make("disabledChild", {0, -20, -10});  // world (0, 0, -5)
    ASSERT_TRUE(lonely->AddChild(disabledChild, false));
    disabledChild->SetEnabled(false);
    // A disabled node inside is still found: the query does not filter.
    auto disabled = make("disabled", {0, 0, -3});
    disabled->SetEnabled(false);

    const NodeList nodes{parent, lonely, disabled};
    EXPECT_EQ(names(QueryNodesInFrustum(nodes, m_planes)), (std::vector<std::string>{"child", "disabled"}));
}

}  // namespace
}  // namespace qv
