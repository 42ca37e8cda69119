// Picking and raycasts: the ray tests against triangles, boxes and planes,
// screen points as rays, the node box stage, mesh and scene raycasts, and the
// hit order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalegeometry/trianglebvh.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <utils/constants.h>

#include <dorvalegeometrytestsupport/gridmesh.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

using test::GridMeshArrays;
using test::MakeGridMesh;

using test::Near;

AABB RaycastAABB(const glm::vec3& min, const glm::vec3& max) {
    AABB box;
    box.SetFromCorners(min, max);
    return box;
}

glm::vec3 Inverse(const Ray& ray) {
    return 1.0f / ray.direction;
}

TEST(RayTest, TriangleTable) {
    // Counter-clockwise seen from +z: a ray along -z meets its front.
    const glm::vec3 a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    const glm::vec3 down(0, 0, -1);
    struct Case {
        const char* name;
        Ray ray;
        glm::vec3 a, b, c;
        bool back;
        float distance;  // -1: no hit
    };
    for (const Case& t : {
             Case{"interior", {{0.25f, 0.25f, 2}, down}, a, b, c, false, 2.0f},
             Case{"on an edge", {{0.5f, 0, 2}, down}, a, b, c, false, 2.0f},
             Case{"on the slanted edge", {{0.5f, 0.5f, 2}, down}, a, b, c, false, 2.0f},
             Case{"on a corner", {{1, 0, 2}, down}, a, b, c, false, 2.0f},
             Case{"just outside", {{0.51f, 0.51f, 2}, down}, a, b, c, false, -1.0f},
             Case{"zero area", {{0.25f, 0, 2}, down}, a, b, glm::vec3(0.5f, 0, 0), true, -1.0f},
             Case{"behind the origin", {{0.25f, 0.25f, -2}, down}, a, b, c, true, -1.0f},
             Case{"parallel", {{0.25f, 0.25f, 0}, {1, 0, 0}}, a, b, c, true, -1.0f},
             Case{"back face, refused", {{0.25f, 0.25f, -2}, {0, 0, 1}}, a, b, c, false, -1.0f},
             Case{"back face, accepted", {{0.25f, 0.25f, -2}, {0, 0, 1}}, a, b, c, true, 2.0f},
             Case{"far away", {{0.25f, 0.25f, 200000}, down}, a, b, c, false, 200000.0f},
         }) {
        const RaycastHit hit = IntersectRayTriangle(t.ray, t.a, t.b, t.c, t.back);
        EXPECT_NEAR(hit.distance, t.distance, std::abs(t.distance) * 1e-5f) << t.name;
        if (t.distance > 0.0f) {
            EXPECT_TRUE(Near(hit.point, t.ray.origin + t.distance * t.ray.direction, 0.02f));
            // The normal is (b - a) x (c - a): towards +z, so away from the
            // origin of a ray that meets the back.
            EXPECT_TRUE(Near(hit.normal, glm::vec3(0, 0, 1)));
        } else {
            EXPECT_EQ(hit.normal, glm::vec3(0));
        }
    }
}

TEST(RayTest, BoxAndPlane) {
    const AABB box = RaycastAABB({-1, -1, -1}, {1, 1, 1});
    const Ray outside{{0, 0, 5}, {0, 0, -1}};
    BoxHit hit = IntersectRayAABB(box, outside, Inverse(outside));
    EXPECT_FLOAT_EQ(hit.distance, 4.0f);
    EXPECT_TRUE(Near(hit.point, glm::vec3(0, 0, 1)));
    // From inside: the exit point.
    const Ray inside{{0, 0, 0.5f}, {0, 0, 1}};
    hit = IntersectRayAABB(box, inside, Inverse(inside));
    EXPECT_FLOAT_EQ(hit.distance, 0.5f);
    // Pointing away.
    const Ray away{{0, 0, 5}, {0, 0, 1}};
    EXPECT_EQ(IntersectRayAABB(box, away, Inverse(away)).distance, 0.0f);
    EXPECT_TRUE(AABBContainsPoint(box, {1, 1, 1}));
    EXPECT_FALSE(AABBContainsPoint(box, {1, 1, 1.001f}));

    const Plane floor(glm::vec3(0, 1, 0), glm::vec3(0, -2, 0));
    PlaneHit planeHit = IntersectRayPlane(floor, Ray{{0, 3, 0}, glm::normalize(glm::vec3(1, -1, 0))});
    EXPECT_TRUE(planeHit.hit);
    EXPECT_TRUE(Near(planeHit.point, glm::vec3(5, -2, 0)));
    EXPECT_FALSE(IntersectRayPlane(floor, Ray{{0, 3, 0}, {0, 1, 0}}).hit);  // behind
    // Within 0.0001 of parallel.
    EXPECT_FALSE(IntersectRayPlane(floor, Ray{{0, 3, 0}, glm::normalize(glm::vec3(1, -0.00005f, 0))}).hit);
    planeHit = IntersectRayPlane(floor, Ray{{4, -2, 0}, {0, -1, 0}});  // starting on it
    EXPECT_TRUE(planeHit.hit);
    EXPECT_TRUE(Near(planeHit.point, glm::vec3(4, -2, 0)));
}

TEST(RayTest, ScreenPointsOfACamera) {
    Camera camera(nullptr, "test", 200, 100, 90.0f, 0.1f, 100.0f);
    camera.SetLocalTransform({1, 2, 3}, glm::angleAxis(glm::radians(30.0f), glm::normalize(glm::vec3(1, 1, 0))));
    // The centre pixel looks along the camera's forward axis.
    const Ray center = ScreenPointToRay(100, 50, camera);
    EXPECT_TRUE(Near(center.origin, glm::vec3(1, 2, 3)));
    EXPECT_TRUE(Near(center.direction, camera.GetForward()));
    // Pixel (0, 0) is the top-left corner of the image: 45 degrees up and,
    // at an aspect of 2, atan(2) to the left.
    const Ray corner = ScreenPointToRay(0, 0, camera);
    const glm::vec3 local = glm::inverse(camera.GetWorldRotation()) * corner.direction;
    EXPECT_TRUE(Near(local, glm::normalize(glm::vec3(-2, 1, -1))));
}

// Scenes of mesh nodes.
class SceneRaycastTest : public ::testing::Test {
protected:
    std::shared_ptr<MeshNode> AddCube(const std::string& name, const glm::vec3& position,
                                      const std::shared_ptr<SceneGraph>& graph) {
        auto node = std::make_shared<MeshNode>(&m_scene, name, Cube::GetMesh(&m_scene),
                                               std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        node->SetLocalPosition(position);
        if (graph) {
            EXPECT_TRUE(graph->AddTopLevelNode(node));
        }
        return node;
    }

    Scene m_scene;
};

TEST_F(SceneRaycastTest, InsideAClosedMeshOnlyBackFacesAreHit) {
    auto cube = AddCube("cube", {0, 0, 0}, nullptr);
    const Ray ray{{0, 0, 0}, {1, 0, 0}};
    EXPECT_TRUE(RaycastMeshNode(cube, ray, 0, false).empty());
    const std::vector<RaycastHit> hits = RaycastMeshNode(cube, ray, 0, true);
    ASSERT_FALSE(hits.empty());
    EXPECT_FLOAT_EQ(hits[0].distance, 0.5f);
    EXPECT_GT(glm::dot(hits[0].normal, ray.direction), 0.99f);  // away from the origin
    EXPECT_EQ(hits[0].node.lock(), cube);

    // From outside the front face is hit, facing the origin.
    const Ray outside{{-3, 0.1f, 0.2f}, {1, 0, 0}};
    const std::vector<RaycastHit> front = RaycastMeshNode(cube, outside, 0, false);
    ASSERT_EQ(front.size(), 1u);
    EXPECT_FLOAT_EQ(front[0].distance, 2.5f);
    EXPECT_LT(glm::dot(front[0].normal, outside.direction), -0.99f);
}

TEST_F(SceneRaycastTest, BoxStageAndFilters) {
    auto room = m_scene.GetRoomSceneGraph();
    auto near = AddCube("near", {0, 0, -2}, room);
    auto far = AddCube("far", {0, 0, -5}, room);
    auto holder = AddCube("holder", {0, 0, -8}, room);
    // Off the faces' diagonals: a ray along an edge shared by two triangles
    // hits both.
    const Ray ray{{0.1f, 0.2f, 0}, {0, 0, -1}};

    std::vector<BoxHit> boxes = RaycastSceneGraphBoxes(*room, ray, kRaycastFilterAll);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].node.lock(), near);
    EXPECT_FLOAT_EQ(boxes[0].distance, 1.5f);
    EXPECT_EQ(boxes[2].node.lock(), holder);

    // A ray starting inside a node's box: a hit just past the origin and
    // one at the exit point.
    const Ray fromInside{{0.1f, 0.2f, -2}, {0, 0, -1}};
    boxes = RaycastNodeBoxes(NodeList{near}, fromInside, kRaycastFilterAll);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_FLOAT_EQ(boxes[0].distance, 0.0000001f);
    EXPECT_FLOAT_EQ(boxes[1].distance, 0.5f);

    // Filter 1: a node without the selectable flag hides its subtree...
    auto child = AddCube("child", {0, 0, 0}, nullptr);
    ASSERT_TRUE(holder->AddChild(child, false));  // at z = -8 with its parent
    holder->SetSelectable(false);
    std::vector<RaycastHit> hits = RaycastScene(m_scene, ray, kRaycastFilterSelectable, false);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].node.lock(), near);
    EXPECT_EQ(hits[1].node.lock(), far);
    // ...unless the ray starts inside its combined box.
    hits = RaycastScene(m_scene, Ray{{0.1f, 0.2f, -7.9f}, {0, 0, -1}}, kRaycastFilterSelectable, true);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].node.lock(), child);
    // Filter 4 takes only manipulator parts; disabled nodes never count.
    EXPECT_TRUE(RaycastScene(m_scene, ray, kRaycastFilterManipulators, false).empty());
    near->SetEnabled(false);
    hits = RaycastScene(m_scene, ray, kRaycastFilterAll, false);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].node.lock(), far);
}

TEST_F(SceneRaycastTest, TrianglesFollowTheNodesWorldTransform) {
    auto entry = std::make_shared<MeshEntry>();
    ASSERT_TRUE(entry->CopyFromIndexedMeshArray({0, 1, 2, 0, 2, 3}, {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}},
                                                {}, IdentityMatrix));
    auto node = std::make_shared<MeshNode>(&m_scene, "quad", std::make_shared<Mesh>("quad", Mesh::EntryList{entry}),
                                           std::vector<std::shared_ptr<Material>>{},
                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
    node->SetLocalPosition({0, 0, -3});
    const std::vector<RaycastHit> hits = RaycastMeshNode(node, Ray{{0.5f, -0.5f, 0}, {0, 0, -1}}, 0, false);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_TRUE(Near(hits[0].point, glm::vec3(0.5f, -0.5f, -3)));
}

TEST(HitOrderTest, HitsOfGoneNodesComeFirstThenByDistance) {
    auto live = std::make_shared<NodeBase>(nullptr, "live", Uuid());
    std::weak_ptr<NodeBase> gone;
    {
        auto dead = std::make_shared<NodeBase>(nullptr, "dead", Uuid());
        gone = dead;
    }
    std::vector<RaycastHit> hits(4);
    hits[0].node = live;
    hits[0].distance = 1.0f;
    hits[1].node = gone;
    hits[1].distance = 9.0f;
    hits[2].distance = 5.0f;  // no node: a cache hit
    hits[3].node = live;
    hits[3].distance = 0.5f;
    SortHits(hits);
    EXPECT_TRUE(hits[0].nodeGone);
    EXPECT_TRUE(hits[1].nodeGone);
    EXPECT_FLOAT_EQ(hits[0].distance, 5.0f);
    EXPECT_FLOAT_EQ(hits[1].distance, 9.0f);
    EXPECT_FLOAT_EQ(hits[2].distance, 0.5f);
    EXPECT_FALSE(hits[2].nodeGone);
    EXPECT_FLOAT_EQ(hits[3].distance, 1.0f);
}

TEST_F(SceneRaycastTest, ScreenPointFromAnotherThreadWhileTheSceneChanges) {
    auto room = m_scene.GetRoomSceneGraph();
    std::vector<std::shared_ptr<MeshNode>> cubes;
    for (int i = 0; i < 8; ++i) {
        cubes.push_back(AddCube("cube" + std::to_string(i), {0.0f, 0.0f, -2.0f - 2.0f * i}, room));
    }
    auto camera = std::make_shared<Camera>(&m_scene, "view", 64, 64, 45.0f, 0.1f, 100.0f);
    std::atomic<bool> stop{false};
    std::atomic<int> picks{0};
    std::atomic<int> nearestFound{0};
    // A device thread picks while the main thread moves and toggles nodes.
    std::thread picker([&] {
        while (!stop.load()) {
            const std::vector<RaycastHit> hits = RaycastScreenPoint(m_scene, 32, 32, *camera, kRaycastFilterAll, false);
            for (size_t i = 1; i < hits.size(); ++i) {
                if (!hits[i - 1].nodeGone && !hits[i].nodeGone) {
                    EXPECT_LE(hits[i - 1].distance, hits[i].distance);
                }
            }
            nearestFound += hits.empty() ? 0 : 1;
            ++picks;
        }
    });
    // At least 300 changes, and on until the picker has picked 20 times (or
    // the time for it is out).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(test::ScaledWaitMs(10000));
    for (int round = 0; round < 300 || (picks.load() < 20 && std::chrono::steady_clock::now() < deadline); ++round) {
        cubes[round % cubes.size()]->SetEnabled(round % 3 != 0);
        cubes[(round + 1) % cubes.size()]->SetLocalPosition({0.01f * (round % 5), 0.0f, -2.0f - 2.0f * ((round + 1) % 8)});
        std::this_thread::yield();
    }
    stop.store(true);
    picker.join();
    EXPECT_GE(picks.load(), 20) << "the picker fell behind the changes";
    EXPECT_GT(nearestFound.load(), 0);

    // Settled: the centre pixel finds the nearest cube's front face first,
    // then each cube's (twice where the ray runs along a face's diagonal).
    for (auto& cube : cubes) {
        cube->SetEnabled(true);
    }
    const std::vector<RaycastHit> hits = RaycastScreenPoint(m_scene, 32, 32, *camera, kRaycastFilterAll, false);
    ASSERT_GE(hits.size(), cubes.size());
    EXPECT_EQ(hits[0].node.lock(), cubes[0]);
    EXPECT_NEAR(hits[0].distance, 1.5f, 1e-4f);
    EXPECT_EQ(hits.back().node.lock(), cubes.back());
}

// Where a mesh node stands.
struct Placement {
    glm::vec3 position{0.0f};
    glm::quat rotation{1, 0, 0, 0};
    glm::vec3 scale{1.0f};
};

// Large entries are searched through a hierarchy in model space; these
// compare it with testing every triangle of the node, the hits (node, point,
// normal, distance, order) to the bit.
class HierarchyRaycastTest : public SceneRaycastTest {
protected:
    // A wavy grid of n x n quads, and a closed sphere, each one entry.
    static std::shared_ptr<MeshEntry> Grid(int n) {
        const GridMeshArrays grid = MakeGridMesh(n, [n](int i, int j) {
            const float x = static_cast<float>(i) / n - 0.5f, z = static_cast<float>(j) / n - 0.5f;
            return glm::vec3(x, 0.1f * std::sin(9.0f * x) * std::cos(7.0f * z), z);
        });
        auto entry = std::make_shared<MeshEntry>();
        EXPECT_TRUE(entry->CopyFromIndexedMeshArray(grid.indices, grid.positions, {}, IdentityMatrix));
        return entry;
    }
    static std::shared_ptr<MeshEntry> Sphere(int rings, int segments) {
        std::vector<glm::vec3> soup;
        auto at = [&](int r, int s) {
            const float theta = 3.14159265f * r / rings, phi = 6.2831853f * s / segments;
            return glm::vec3(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
        };
        for (int r = 0; r < rings; ++r) {
            for (int s = 0; s < segments; ++s) {
                soup.insert(soup.end(), {at(r, s), at(r, s + 1), at(r + 1, s), at(r, s + 1), at(r + 1, s + 1),
                                         at(r + 1, s)});  // the poles' quads give zero-area triangles
            }
        }
        auto entry = std::make_shared<MeshEntry>();
        EXPECT_TRUE(entry->CopyFromRawMeshArray(soup, IdentityMatrix));
        return entry;
    }

    std::shared_ptr<MeshNode> Node(const Mesh::EntryList& entries, const Placement& placement = {}) {
        auto node = std::make_shared<MeshNode>(&m_scene, "mesh", std::make_shared<Mesh>("mesh", entries),
                                               std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        node->SetLocalTransform(placement.position, placement.rotation);
        node->SetLocalScale(placement.scale);
        return node;
    }

    // Every triangle of every entry whose world box the ray meets, in world
    // space, sorted: what the node's raycast gives.
    static std::vector<RaycastHit> EveryTriangle(const std::shared_ptr<MeshNode>& node, const Ray& ray,
                                                 bool acceptBackFaces) {
        std::vector<RaycastHit> hits;
        const glm::mat4 world = node->GetWorldTransform();
        for (const std::shared_ptr<MeshEntry>& entry : node->GetMesh()->GetMeshEntries()) {
            const AABB box = TransformAABB(entry->GetAABB(), world);
            if (!AABBContainsPoint(box, ray.origin) && !(IntersectRayAABB(box, ray, Inverse(ray)).distance > 0.0f)) {
                continue;
            }
            const std::vector<glm::vec3>& p = entry->GetPositions();
            const std::vector<uint32_t>& i = entry->GetIndices();
            for (size_t k = 0; k + 2 < i.size(); k += 3) {
                RaycastHit hit = IntersectRayTriangle(ray, TransformPoint(world, p[i[k]]),
                                                      TransformPoint(world, p[i[k + 1]]),
                                                      TransformPoint(world, p[i[k + 2]]), acceptBackFaces);
                if (hit.distance > 0.0f) {
                    hit.node = node;
                    hits.push_back(hit);
                }
            }
        }
        SortHits(hits);
        return hits;
    }

    // Random rays around the node: from anywhere near its box (some inside)
    // in a random direction, or aimed exactly at a vertex or an edge's middle
    // (grazing shared edges and corners). Returns the rays that hit.
    static int CompareRandomRays(const std::shared_ptr<MeshNode>& node, uint32_t seed, int count) {
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        const AABB box = node->GetAABB();
        const glm::vec3 centre = 0.5f * (box.min + box.max), half = 0.5f * (box.max - box.min) + 0.1f;
        const glm::mat4 world = node->GetWorldTransform();
        const auto& entries = node->GetMesh()->GetMeshEntries();
        int hitting = 0;
        for (int n = 0; n < count; ++n) {
            Ray ray;
            ray.origin = centre + 1.5f * half * glm::vec3(unit(engine), unit(engine), unit(engine));
            const MeshEntry& entry = *entries[engine() % entries.size()];
            const std::vector<uint32_t>& i = entry.GetIndices();
            const size_t k = engine() % (i.size() / 3);
            glm::vec3 target;
            switch (n % 3) {
            case 0:
                target = ray.origin + glm::vec3(unit(engine), unit(engine), unit(engine));
                break;
            case 1:
                target = TransformPoint(world, entry.GetPositions()[i[3 * k]]);
                break;
            default:
                target = TransformPoint(world, 0.5f * (entry.GetPositions()[i[3 * k]] +
                                                       entry.GetPositions()[i[3 * k + 1]]));
                break;
            }
            if (target == ray.origin) {
                continue;
            }
            ray.direction = glm::normalize(target - ray.origin);
            const bool back = (n / 3) % 2 == 1;
            const std::vector<RaycastHit> expected = EveryTriangle(node, ray, back);
            const std::vector<RaycastHit> found = RaycastMeshNode(node, ray, 0, back);
            hitting += expected.empty() ? 0 : 1;
            EXPECT_EQ(found.size(), expected.size()) << "ray " << n;
            for (size_t h = 0; h < std::min(found.size(), expected.size()); ++h) {
                EXPECT_EQ(found[h].node.lock(), node);
                EXPECT_EQ(found[h].distance, expected[h].distance) << "ray " << n << " hit " << h;
                EXPECT_EQ(found[h].point, expected[h].point) << "ray " << n << " hit " << h;
                EXPECT_EQ(found[h].normal, expected[h].normal) << "ray " << n << " hit " << h;
            }
        }
        return hitting;
    }
};

TEST_F(HierarchyRaycastTest, SameHitsAsTestingEveryTriangle) {
    const glm::quat turn = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1, 2, 3)));
    struct Case {
        const char* name;
        Mesh::EntryList entries;
        Placement placement;
    };
    const Case cases[] = {
        {"grid", {Grid(40)}, {}},
        {"grid turned, stretched", {Grid(40)}, {{1, -2, 3}, turn, {3.0f, 0.2f, 7.0f}}},
        {"grid far away and tiny", {Grid(40)}, {{5000, 0, -3000}, turn, glm::vec3(0.001f)}},
        {"sphere (rays from inside)", {Sphere(24, 48)}, {{1, -2, 3}, turn, glm::vec3(1.0f)}},
        {"sphere and grid, and a small entry", {Sphere(16, 32), Grid(30), Grid(2)}, {{1, -2, 3}, turn, {1, 2, 1}}},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = Node(c.entries, c.placement);
        const int hitting = CompareRandomRays(node, seed++, 3000);
        EXPECT_GT(hitting, 1000);  // most rays meet the mesh
    }
}

// Whether origin + s x direction, s >= 0, meets the box grown by grow on
// every side; in double precision, far from the float tests' rounding.
bool RayMeetsGrownBox(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& min,
                      const glm::vec3& max, double grow) {
    double near = 0.0;
    double far = INFINITY;
    for (int axis = 0; axis < 3; ++axis) {
        const double lo = static_cast<double>(min[axis]) - grow - origin[axis];
        const double hi = static_cast<double>(max[axis]) + grow - origin[axis];
        if (direction[axis] == 0.0f) {
            if (lo > 0.0 || hi < 0.0) {
                return false;
            }
            continue;
        }
        const double a = lo / direction[axis];
        const double b = hi / direction[axis];
        near = std::max(near, std::min(a, b));
        far = std::min(far, std::max(a, b));
    }
    return near <= far;
}

// The candidates of a tree are each triangle whose box the ray meets, once,
// and, with one triangle per leaf, none whose box it clearly misses (a leaf
// of more gives all of them): for trees of one leaf to many, for rays along
// the axes, and after refits that move some triangles far.
TEST(TriangleBvhTest, CandidatesAreTheTrianglesWhoseBoxesTheRayMeets) {
    constexpr float kTolerance = 1e-3f;
    std::mt19937 engine(5);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const glm::vec3 axes[] = {{0, 0, 1}, {0, -1, 0}, {1, 0, 0}, glm::normalize(glm::vec3(1, 0, -1))};
    // Each triangle has corners of its own; the last triangle of each tree
    // names a position past the end and is never a candidate.
    auto check = [&](const TriangleBvh& bvh, const std::vector<glm::vec3>& positions,
                     const std::vector<uint32_t>& indices, bool leavesOfOne, const std::string& what) {
        const size_t count = indices.size() / 3;
        for (int n = 0; n < 200; ++n) {
            const glm::vec3 origin = 8.0f * glm::vec3(unit(engine), unit(engine), unit(engine));
            const glm::vec3 direction =
                n % 4 == 0 ? axes[(n / 4) % 4] * (n % 8 == 0 ? 1.0f : -1.0f)
                           : glm::normalize(glm::vec3(unit(engine), unit(engine), unit(engine)));
            std::vector<uint32_t> found;
            bvh.CollectCandidates(origin, direction, kTolerance, found);
            std::vector<int> times(count, 0);
            for (uint32_t k : found) {
                ASSERT_LT(k, count - 1) << what << ", ray " << n;
                ++times[k];
            }
            for (size_t k = 0; k + 1 < count; ++k) {
                const glm::vec3& a = positions[indices[3 * k]];
                const glm::vec3& b = positions[indices[3 * k + 1]];
                const glm::vec3& c = positions[indices[3 * k + 2]];
                const glm::vec3 min = glm::min(a, glm::min(b, c)), max = glm::max(a, glm::max(b, c));
                EXPECT_LE(times[k], 1) << what << ", ray " << n << ", triangle " << k;
                if (RayMeetsGrownBox(origin, direction, min, max, 0.0)) {
                    EXPECT_EQ(times[k], 1) << what << ", ray " << n << ", triangle " << k;
                } else if (leavesOfOne && !RayMeetsGrownBox(origin, direction, min, max, 2.0 * kTolerance)) {
                    EXPECT_EQ(times[k], 0) << what << ", ray " << n << ", triangle " << k;
                }
            }
        }
    };
    for (size_t count : {2, 3, 5, 6, 18, 400}) {
        for (uint32_t leafTriangles : {1u, 4u}) {
            const std::string what = std::to_string(count) + " triangles, " + std::to_string(leafTriangles) +
                                     " per leaf";
            std::vector<glm::vec3> positions;
            std::vector<uint32_t> indices;
            for (size_t k = 0; k < count; ++k) {
                const glm::vec3 at = 5.0f * glm::vec3(unit(engine), unit(engine), unit(engine));
                for (int corner = 0; corner < 3; ++corner) {
                    indices.push_back(static_cast<uint32_t>(positions.size()));
                    positions.push_back(at + 0.5f * glm::vec3(unit(engine), unit(engine), unit(engine)));
                }
            }
            indices.back() = static_cast<uint32_t>(positions.size());
            std::shared_ptr<const TriangleBvh> bvh = TriangleBvh::Build(positions, indices, leafTriangles);
            ASSERT_EQ(bvh->GetTriangleCount(), count - 1);
            check(*bvh, positions, indices, leafTriangles == 1, what);
            for (int round = 0; round < 3; ++round) {
                std::vector<uint32_t> moved;
                for (uint32_t k = 0; k + 1 < count; ++k) {
                    if (engine() % 3 == 0) {
                        const glm::vec3 by = 3.0f * glm::vec3(unit(engine), unit(engine), unit(engine));
                        for (int corner = 0; corner < 3; ++corner) {
                            positions[indices[3 * k + corner]] += by;
                        }
                        moved.push_back(k);
                    }
                }
                bvh = bvh->Refit(positions, indices, moved);
                ASSERT_TRUE(bvh);
                check(*bvh, positions, indices, leafTriangles == 1, what + ", refit " + std::to_string(round + 1));
            }
        }
    }
}

// The hierarchy a raycast builds stays with the entry: later raycasts use
// that same object (held here, so a rebuild could not reuse its address),
// and a change of the entry makes the next raycast build a new one. The
// test's own builder is never called, since a raycast always built first.
TEST_F(HierarchyRaycastTest, BuiltOnceAndRebuiltWhenTheEntryChanges) {
    auto entry = Grid(20);
    auto node = Node({entry});
    const Ray down{{0.1f, 1, 0.1f}, {0, -1, 0}};
    int builds = 0;
    auto build = [&builds](const MeshEntry& e) {
        ++builds;
        return TriangleBvh::Build(e.GetPositions(), e.GetIndices());
    };
    ASSERT_EQ(RaycastMeshNode(node, down, 0, false).size(), 1u);
    const std::shared_ptr<const TriangleBvh> first = entry->GetOrBuildTriangleBvh(build);
    ASSERT_TRUE(first);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RaycastMeshNode(node, down, 0, false).size(), 1u);
        EXPECT_EQ(entry->GetOrBuildTriangleBvh(build), first) << "raycast " << i + 2;
    }

    // A second layer above the grid: the next raycast sees it first.
    ASSERT_TRUE(entry->CopyFromIndexedMeshArray({0, 2, 1}, {{-1, 0.5f, -1}, {1, 0.5f, -1}, {0, 0.5f, 1}}, {},
                                                IdentityMatrix));
    const std::vector<RaycastHit> hits = RaycastMeshNode(node, down, 0, false);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_FLOAT_EQ(hits[0].distance, 0.5f);
    const std::shared_ptr<const TriangleBvh> second = entry->GetOrBuildTriangleBvh(build);
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_GT(CompareRandomRays(node, 99, 300), 0);
    EXPECT_EQ(entry->GetOrBuildTriangleBvh(build), second);
    EXPECT_EQ(builds, 0);
}

// Both threads' raycasts end up on one hierarchy, which the raycasts built
// (the test's own builder is never called).
TEST_F(HierarchyRaycastTest, TwoThreadsRaycastingAFreshEntryShareOneBuild) {
    auto entry = Sphere(24, 48);
    auto node = Node({entry});
    std::atomic<int> builds{0};
    auto build = [&builds](const MeshEntry& e) {
        builds.fetch_add(1);
        return TriangleBvh::Build(e.GetPositions(), e.GetIndices());
    };
    std::shared_ptr<const TriangleBvh> seen[2];
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            CompareRandomRays(node, 200 + t, 200);
            seen[t] = entry->GetOrBuildTriangleBvh(build);
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    ASSERT_TRUE(seen[0]);
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(builds.load(), 0);
}

}  // namespace
}  // namespace qv
