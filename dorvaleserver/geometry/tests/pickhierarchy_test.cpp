// Picking through the room's box hierarchy: the same hits as the walk over
// every node, bit for bit, through moves, reparenting, disabling, removal,
// addition and a new mesh, whether the hierarchy was updated, refitted or
// built anew, and meshes changed in place; kept while nothing changes;
// picks racing moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalegeometry/sceneboxhierarchy.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/primitives/cube.h>

#include <dorvalescenetestsupport/meshnodes.h>

namespace qv {
namespace {

// The pick as the walk gives it: each graph walked box by box, merged.
std::vector<RaycastHit> WalkEveryNode(Scene& scene, const Ray& ray, uint32_t filter, bool acceptBackFaces) {
    std::vector<RaycastHit> hits = RaycastSceneGraph(*scene.GetRoomSceneGraph(), ray, filter, acceptBackFaces);
    std::vector<RaycastHit> gizmos = RaycastSceneGraph(*scene.GetGizmoSceneGraph(), ray, filter, acceptBackFaces);
    hits.insert(hits.end(), gizmos.begin(), gizmos.end());
    return hits;
}

using PickKey = std::tuple<float, const NodeBase*, float, float, float, float, float, float>;
std::vector<PickKey> PickKeys(const std::vector<RaycastHit>& hits) {
    std::vector<PickKey> keys;
    for (const RaycastHit& hit : hits) {
        keys.emplace_back(hit.distance, hit.node.lock().get(), hit.point.x, hit.point.y, hit.point.z, hit.normal.x,
                          hit.normal.y, hit.normal.z);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Public: the steps of the table test reach it through a reference.
class PickHierarchyTest : public ::testing::Test {
public:
    void SetUp() override {
        // A 4 x 3 x 3 grid of half-size cubes; in the second slice the cubes
        // above the bottom row hang in one chain (each the child of the cube
        // made before it); one cube not selectable, one a manipulator.
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                for (int k = 0; k < 3; ++k) {
                    const glm::vec3 at(i - 1.5f, j - 1.0f, -3.0f - k);
                    std::shared_ptr<NodeBase> parent = (i == 1 && j > 0) ? m_grid.back() : nullptr;
                    m_grid.push_back(MakeCube(parent ? at - parent->GetWorldPosition() : at, parent));
                }
            }
        }
        m_grid[5]->SetSelectable(false);
        m_grid[7]->SetNodeType(NodeType::ManipulationGizmo);
    }

    std::shared_ptr<MeshNode> MakeCube(const glm::vec3& position, const std::shared_ptr<NodeBase>& parent) {
        auto node = std::make_shared<MeshNode>(&m_scene, "cube", Cube::GetMesh(&m_scene),
                                               std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        node->SetNodeType(NodeType::MeshNode);
        node->SetLocalScale(glm::vec3(0.5f));
        if (parent) {
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        node->SetLocalPosition(position);
        return node;
    }

    // Rays from around the grid, half of them aimed at a cube's centre or a
    // corner of its box (grazing edges); every filter, back faces or not.
    // Returns how many hit.
    int CompareRays(uint32_t seed) {
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        int hitting = 0;
        for (int n = 0; n < 400; ++n) {
            Ray ray;
            ray.origin = glm::vec3(3.0f * unit(engine), 2.5f * unit(engine), -4.0f + 3.0f * unit(engine));
            glm::vec3 target = ray.origin + glm::vec3(unit(engine), unit(engine), unit(engine));
            if (n % 2 == 1) {
                const auto& cube = m_grid[engine() % m_grid.size()];
                const AABB box = cube->GetLocalAABB();
                target = n % 4 == 1 ? cube->GetWorldPosition() : box.min;
            }
            if (target == ray.origin) {
                continue;
            }
            ray.direction = glm::normalize(target - ray.origin);
            const bool back = (n / 4) % 2 == 1;
            for (uint32_t filter : {0u, kRaycastFilterSelectable, kRaycastFilterAll, kRaycastFilterManipulators}) {
                const auto expected = PickKeys(WalkEveryNode(m_scene, ray, filter, back));
                const std::vector<RaycastHit> found = RaycastScene(m_scene, ray, filter, back);
                EXPECT_EQ(PickKeys(found), expected) << "ray " << n << " filter " << filter;
                for (size_t h = 1; h < found.size(); ++h) {
                    EXPECT_LE(found[h - 1].distance, found[h].distance);
                }
                hitting += expected.empty() ? 0 : 1;
            }
        }
        return hitting;
    }

    Scene m_scene;
    std::vector<std::shared_ptr<MeshNode>> m_grid;
};

TEST_F(PickHierarchyTest, SamePicksAsTheWalkThroughEachChange) {
    // walked: whether the change needs a new walk of the graph (its shape
    // changed); otherwise the hierarchy before is updated.
    struct Step {
        const char* name;
        bool walked;
        std::function<void(PickHierarchyTest&)> change;
    };
    const Step steps[] = {
        {"as built", true, [](PickHierarchyTest&) {}},
        {"a cube moved", false, [](PickHierarchyTest& t) { t.m_grid[0]->SetLocalPosition({0.2f, 0.1f, -2.5f}); }},
        {"the same cube moved on", false,
         [](PickHierarchyTest& t) { t.m_grid[0]->SetLocalPosition({-0.4f, 0.3f, -3.5f}); }},
        {"a parent turned and scaled", false,
         [](PickHierarchyTest& t) {
             t.m_grid[12]->SetLocalRotation(glm::angleAxis(0.5f, glm::normalize(glm::vec3(1, 1, 0))));
             t.m_grid[12]->SetLocalScale(glm::vec3(0.7f));
         }},
        {"a child far out of its parent's box", false,
         [](PickHierarchyTest& t) { t.m_grid[15]->SetWorldPosition({1.2f, 1.4f, -3.2f}); }},
        {"a cube under another parent", true,
         [](PickHierarchyTest& t) { ASSERT_TRUE(t.m_grid[20]->AddChild(t.m_grid[2], true)); }},
        {"a parent disabled", false, [](PickHierarchyTest& t) { t.m_grid[14]->SetEnabled(false); }},
        {"a cube removed and gone", true,
         [](PickHierarchyTest& t) {
             ASSERT_TRUE(t.m_scene.GetRoomSceneGraph()->RemoveTopLevelNode(t.m_grid[30]->GetID()));
             t.m_grid.erase(t.m_grid.begin() + 30);
         }},
        {"a cube added", true, [](PickHierarchyTest& t) { t.m_grid.push_back(t.MakeCube({0.1f, 0.2f, -4.4f}, nullptr)); }},
        {"a cube given another mesh", false,
         [](PickHierarchyTest& t) {
             auto box = test::MakeBoxNode(&t.m_scene, "box", {-1.0f, -0.2f, -0.2f}, {1.0f, 0.2f, 0.2f});
             t.m_grid[4]->SetMesh(box->GetMesh());
         }},
        {"a child taken from its parent", true,
         [](PickHierarchyTest& t) { ASSERT_TRUE(t.m_grid[14]->RemoveChild(t.m_grid[15], true, false)); }},
    };
    std::shared_ptr<const SceneBoxHierarchy> previous;
    uint32_t seed = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*this);
        const auto hierarchy = SceneBoxHierarchy::Of(*m_scene.GetRoomSceneGraph());
        EXPECT_NE(hierarchy, previous) << "brought up to date after the change";
        if (previous) {
            EXPECT_EQ(hierarchy->SharesWalkWith(*previous), !step.walked);
        }
        EXPECT_EQ(SceneBoxHierarchy::Of(*m_scene.GetRoomSceneGraph()), hierarchy) << "kept while nothing changes";
        EXPECT_GT(CompareRays(seed++), 100);
        previous = hierarchy;
    }
}

// Many moves between two picks: a few are tested beside the tree, more are
// refitted into it, more than the graph remembers need a new walk; every
// way picks as the walk does, moves far from the tree's boxes included.
TEST_F(PickHierarchyTest, ManyMovesBetweenPicks) {
    struct Case {
        const char* name;
        size_t cubesMoved;   // the first ones of the grid, each moved movesEach times
        int movesEach;
        float distance;      // how far each goes
        bool sameWalk;       // the hierarchy before is updated or refitted
        bool besideTheTree;  // the moved cubes are tested beside the tree
    };
    const Case cases[] = {
        {"three cubes", 3, 1, 0.3f, true, true},
        {"one cube, often", 1, 40, 0.05f, true, true},
        // The chain's cubes move the cubes below them too.
        {"every cube", 36, 1, 0.3f, true, false},
        {"every cube, far off", 36, 1, 6.0f, true, false},
        {"more moves than the graph remembers", 1, 200, 0.01f, false, false},
    };
    uint32_t seed = 100;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto before = SceneBoxHierarchy::Of(*m_scene.GetRoomSceneGraph());
        for (size_t n = 0; n < test.cubesMoved; ++n) {
            for (int m = 0; m < test.movesEach; ++m) {
                const float sign = (n + m) % 2 == 0 ? 1.0f : -1.0f;
                m_grid[n]->SetLocalPosition(m_grid[n]->GetLocalPosition() +
                                            glm::vec3(sign * test.distance, 0.0f, 0.0f));
            }
        }
        const auto after = SceneBoxHierarchy::Of(*m_scene.GetRoomSceneGraph());
        EXPECT_EQ(after->SharesWalkWith(*before), test.sameWalk);
        EXPECT_EQ(after->GetChangedNodeCount() > 0, test.besideTheTree);
        EXPECT_GT(CompareRays(seed++), 100);
    }
}

// A mesh changed in place moves no change count: the hierarchy's world data
// for the node must not answer for triangles it never saw. The added
// triangles lie inside the box, so the node's box still admits the rays.
TEST_F(PickHierarchyTest, PicksFollowAMeshChangedInPlace) {
    std::shared_ptr<MeshNode> box = test::MakeBoxNode(&m_scene, "box", {-1.0f, -1.0f, -1.0f}, {1.0f, 1.0f, 1.0f});
    ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(box));
    box->SetLocalPosition({6.0f, 0.0f, -4.0f});
    // Across the box's middle, facing the rays from the origin.
    auto innerEntry = [](float z) {
        auto entry = std::make_shared<MeshEntry>();
        entry->CopyFromIndexedMeshArray({0, 1, 2}, {{-0.9f, -0.9f, z}, {0.9f, -0.9f, z}, {0.0f, 0.9f, z}}, {},
                                        IdentityMatrix);
        return entry;
    };
    struct Step {
        const char* name;
        std::function<void(Mesh&)> change;
    };
    const Step steps[] = {
        {"an entry given a triangle more",
         [](Mesh& mesh) {
             mesh.GetMeshEntries()[0]->CopyFromIndexedMeshArray(
                 {0, 1, 2}, {{-0.9f, -0.9f, 0.5f}, {0.9f, -0.9f, 0.5f}, {0.0f, 0.9f, 0.5f}}, {}, IdentityMatrix);
         }},
        {"an entry added", [&](Mesh& mesh) { mesh.AddMeshEntries({innerEntry(0.0f)}); }},
        {"the entries replaced",
         [&](Mesh& mesh) {
             Mesh::EntryList entries = mesh.GetMeshEntries();
             entries.back() = innerEntry(-0.5f);
             mesh.SetMeshEntries(entries);
         }},
    };
    // Every ray's hits, as the walk gives them and as the pick does.
    const auto hitsThroughTheBox = [&] {
        std::vector<PickKey> all;
        for (float x = 5.2f; x <= 6.8f; x += 0.2f) {
            for (float y = -0.8f; y <= 0.8f; y += 0.4f) {
                // Through the box's middle plane (z = -4), where the added
                // triangles lie.
                const Ray ray{{0.0f, 0.0f, 0.0f}, glm::normalize(glm::vec3(x, y, -4.0f))};
                const auto expected = PickKeys(WalkEveryNode(m_scene, ray, kRaycastFilterAll, true));
                EXPECT_EQ(PickKeys(RaycastScene(m_scene, ray, kRaycastFilterAll, true)), expected) << x << " " << y;
                all.insert(all.end(), expected.begin(), expected.end());
            }
        }
        return all;
    };
    std::vector<PickKey> before = hitsThroughTheBox();
    EXPECT_FALSE(before.empty());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const uint64_t count = m_scene.GetRoomSceneGraph()->GetChangeCount();
        step.change(*box->GetMesh());
        ASSERT_EQ(m_scene.GetRoomSceneGraph()->GetChangeCount(), count) << "the change counted: no test of this";
        std::vector<PickKey> after = hitsThroughTheBox();
        EXPECT_NE(after, before) << "the change reaches the rays";
        before = std::move(after);
    }
}

// A node moving on and on: each refit takes its world data anew, and past
// a bound the records start over with a new walk; picks stay the walk's.
TEST_F(PickHierarchyTest, WorldDataStartsOverAfterManyRefits) {
    const auto first = SceneBoxHierarchy::Of(*m_scene.GetRoomSceneGraph());
    bool walkedAgain = false;
    for (int round = 0; round < 24 && !walkedAgain; ++round) {
        for (size_t n = 0; n < m_grid.size(); ++n) {
            const float sign = round % 2 == 0 ? 1.0f : -1.0f;
            m_grid[n]->SetLocalPosition(m_grid[n]->GetLocalPosition() + glm::vec3(sign * 0.01f, 0.0f, 0.0f));
        }
        const auto now = SceneBoxHierarchy::Of(*m_scene.GetRoomSceneGraph());
        ASSERT_EQ(now->GetChangedNodeCount(), 0u) << "refitted, round " << round;
        walkedAgain = !now->SharesWalkWith(*first);
    }
    EXPECT_TRUE(walkedAgain);
    EXPECT_GT(CompareRays(11), 100);
}

// Picks on other threads while the main thread moves cubes: meant for the
// thread sanitizer.
TEST_F(PickHierarchyTest, PicksRaceMoves) {
    std::atomic<bool> done{false};
    std::atomic<int> picks{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load() || picks.load() < 10) {
                (void)RaycastScene(m_scene, Ray{{0, 0, 0}, glm::normalize(glm::vec3(0.1f, 0.05f, -1))},
                                   kRaycastFilterAll, false);
                ++picks;
            }
        });
    }
    for (int frame = 0; frame < 200; ++frame) {
        m_grid[frame % m_grid.size()]->SetLocalPosition({0.01f * frame, 0.0f, -3.0f});
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_GT(CompareRays(7), 100);
}

}  // namespace
}  // namespace qv
