// Ray casts against scene geometry beside plain loops over the same
// triangles with glm's intersectRayTriangle, in the same run:
// - a 100k-triangle mesh node (a wavy floor of 230 x 230 quads), once split
//   into 100 tiles (one mesh entry each, as a room model is) and once as a
//   single entry, against a loop over all its triangles in world space; the
//   throughput counter "mesh_triangles/s" is triangles of the mesh per second
//   ("hit_share" the share of the casts that hit), so the two sides
//   compare directly;
// - one screen point picked in a 1,000-node scene (a 10 x 10 x 10 grid of
//   cubes): ours is RaycastScreenPoint (every hit, sorted), on a scene that
//   stands still and right after a node moved; the reference is the loop a
//   user writes, BoxThenTriangles: each node's world box tested first, then
//   that node's world triangles, keeping the nearest hit (the boxes and
//   triangles computed once, outside the timing). BM_PickRatios times the
//   three in turn on the same pixels. BM_GlmLoopOverPickScene, every triangle
//   with no box first, is no loop a user writes.
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtc/matrix_transform.hpp>
#include <glm/gtx/intersect.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <logging/logger.h>

#include <dorvalegeometrytestsupport/gridmesh.h>

namespace {

using namespace qv;

constexpr int kQuads = 230;  // 230 x 230 x 2 = 105,800 triangles
constexpr float kExtent = 10.0f;

float Height(float x, float z) {
    return 0.3f * std::sin(x * 1.7f) * std::cos(z * 1.3f);
}

// The floor's triangles in world space, for the glm loop.
struct Soup {
    std::vector<glm::vec3> corners;  // three per triangle
};

void AppendWorld(MeshNode& node, Soup& soup) {
    const glm::mat4 world = node.GetWorldTransform();
    for (const std::shared_ptr<MeshEntry>& entry : node.GetMesh()->GetMeshEntries()) {
        for (uint32_t index : entry->GetIndices()) {
            soup.corners.push_back(TransformPoint(world, entry->GetPositions()[index]));
        }
    }
}

// A square floor of kQuads x kQuads quads split into tiles x tiles entries.
std::shared_ptr<MeshNode> MakeFloor(Scene& scene, int tiles) {
    const int perTile = kQuads / tiles;
    const float step = kExtent / kQuads;
    Mesh::EntryList entries;
    for (int tx = 0; tx < tiles; ++tx) {
        for (int tz = 0; tz < tiles; ++tz) {
            const test::GridMeshArrays grid = test::MakeGridMesh(perTile, [&](int i, int j) {
                const float x = (tx * perTile + i) * step - kExtent / 2;
                const float z = (tz * perTile + j) * step - kExtent / 2;
                return glm::vec3(x, Height(x, z), z);
            });
            auto entry = std::make_shared<MeshEntry>();
            entry->CopyFromIndexedMeshArray(grid.indices, grid.positions, {}, glm::mat4(1.0f));
            entries.push_back(entry);
        }
    }
    auto node = std::make_shared<MeshNode>(&scene, "floor", std::make_shared<Mesh>("floor", entries),
                                           std::vector<std::shared_ptr<Material>>{},
                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
    node->SetLocalTransform({1, -1, 2}, glm::angleAxis(0.3f, glm::vec3(0, 1, 0)));
    return node;
}

// Rays from above the floor, tilted, aimed at random points of it.
std::vector<Ray> FloorRays(MeshNode& node) {
    std::mt19937 engine(7);
    std::uniform_real_distribution<float> along(-kExtent * 0.45f, kExtent * 0.45f);
    const glm::mat4 world = node.GetWorldTransform();
    std::vector<Ray> rays;
    for (int i = 0; i < 256; ++i) {
        const glm::vec3 target = TransformPoint(world, glm::vec3(along(engine), 0.0f, along(engine)));
        const glm::vec3 origin = target + glm::vec3(along(engine) * 0.2f, 4.0f, along(engine) * 0.2f);
        rays.push_back(Ray{origin, glm::normalize(target - origin)});
    }
    return rays;
}

float GlmNearest(const Soup& soup, const Ray& ray) {
    float nearest = -1.0f;
    glm::vec2 bary;
    float distance = 0.0f;
    for (size_t i = 0; i + 2 < soup.corners.size(); i += 3) {
        if (glm::intersectRayTriangle(ray.origin, ray.direction, soup.corners[i], soup.corners[i + 1],
                                      soup.corners[i + 2], bary, distance) &&
            distance > 0.0f && (nearest < 0.0f || distance < nearest)) {
            nearest = distance;
        }
    }
    return nearest;
}

struct FloorFixture {
    explicit FloorFixture(int tiles) : node(MakeFloor(scene, tiles)) {
        AppendWorld(*node, soup);
        rays = FloorRays(*node);
    }
    Scene scene;
    std::shared_ptr<MeshNode> node;
    Soup soup;
    std::vector<Ray> rays;
};

FloorFixture& Floor(int tiles) {
    static FloorFixture split(10);
    static FloorFixture single(1);
    return tiles == 1 ? single : split;
}

void BM_RaycastMeshNode(benchmark::State& state) {
    FloorFixture& floor = Floor(static_cast<int>(state.range(0)));
    size_t ray = 0;
    size_t hits = 0;
    for (auto _ : state) {
        std::vector<RaycastHit> found = RaycastMeshNode(floor.node, floor.rays[ray++ % floor.rays.size()], 0, false);
        hits += found.empty() ? 0 : 1;
        benchmark::DoNotOptimize(found);
    }
    // The mesh's triangles over the time of a cast: what a loop that tests
    // each of them would get through (a hierarchy tests few of them).
    state.counters["mesh_triangles/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(floor.soup.corners.size() / 3),
        benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RaycastMeshNode)->Arg(10)->Arg(1)->ArgName("tiles");

void BM_GlmLoopOverFloor(benchmark::State& state) {
    FloorFixture& floor = Floor(static_cast<int>(state.range(0)));
    size_t ray = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const float nearest = GlmNearest(floor.soup, floor.rays[ray++ % floor.rays.size()]);
        hits += nearest > 0.0f ? 1 : 0;
        benchmark::DoNotOptimize(nearest);
    }
    // The mesh's triangles over the time of a cast: what a loop that tests
    // each of them would get through (a hierarchy tests few of them).
    state.counters["mesh_triangles/s"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(floor.soup.corners.size() / 3),
        benchmark::Counter::kIsRate);
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GlmLoopOverFloor)->Arg(10)->ArgName("tiles");

// 1,000 cubes, 0.5 apart on a 10 x 10 x 10 grid in front of a 1024 x 1024
// camera; picks at random pixels.
struct PickFixture {
    // A node's world box and its triangles in world space, as the loop a
    // user writes keeps them.
    struct UserNode {
        glm::vec3 min;
        glm::vec3 max;
        size_t firstCorner;
        size_t cornerCount;
    };

    PickFixture() : camera(std::make_shared<Camera>(&scene, "view", 1024, 1024, 45.0f, 0.1f, 100.0f)) {
        for (int i = 0; i < 10; ++i) {
            for (int j = 0; j < 10; ++j) {
                for (int k = 0; k < 10; ++k) {
                    auto node = std::make_shared<MeshNode>(&scene, "cube", Cube::GetMesh(&scene),
                                                           std::vector<std::shared_ptr<Material>>{},
                                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
                    node->SetLocalPosition({(i - 4.5f) * 1.0f, (j - 4.5f) * 1.0f, -8.0f - k * 1.0f});
                    node->SetLocalScale({0.5f, 0.5f, 0.5f});
                    scene.GetRoomSceneGraph()->AddTopLevelNode(node);
                    const AABB box = node->GetAABB();
                    const size_t first = soup.corners.size();
                    AppendWorld(*node, soup);
                    userNodes.push_back(UserNode{box.min, box.max, first, soup.corners.size() - first});
                    nodes.push_back(node);
                }
            }
        }
        std::mt19937 engine(11);
        std::uniform_int_distribution<int> pixel(0, 1023);
        for (int i = 0; i < 256; ++i) {
            pixels.emplace_back(pixel(engine), pixel(engine));
        }
    }

    // Moves the node picked for the nth move (each node in turn, in a
    // scattered order) 1 cm to one side, and back the next time that node
    // is picked, so the scene stays as it was built.
    void MoveANode(size_t n) {
        const size_t index = (n * 7919) % nodes.size();
        MeshNode& node = *nodes[index];
        const glm::vec3 at = node.GetLocalPosition();
        node.SetLocalPosition(at + glm::vec3(movedAside[index] ? -0.01f : 0.01f, 0.0f, 0.0f));
        movedAside[index] = !movedAside[index];
    }

    Scene scene;
    std::shared_ptr<Camera> camera;
    Soup soup;
    std::vector<UserNode> userNodes;
    std::vector<std::shared_ptr<MeshNode>> nodes;
    std::vector<bool> movedAside = std::vector<bool>(1000, false);
    std::vector<glm::ivec2> pixels;
};

PickFixture& Picking() {
    static PickFixture fixture;
    return fixture;
}

// The loop a user writes over the nodes: a slab test of each node's world
// box, and only for a box the ray meets, glm's intersectRayTriangle on the
// node's world triangles; keeps the nearest hit.
float BoxThenTriangles(const PickFixture& pick, const Ray& ray) {
    const glm::vec3 inverse = 1.0f / ray.direction;
    float nearest = -1.0f;
    glm::vec2 bary;
    float distance = 0.0f;
    for (const PickFixture::UserNode& node : pick.userNodes) {
        const glm::vec3 t0 = (node.min - ray.origin) * inverse;
        const glm::vec3 t1 = (node.max - ray.origin) * inverse;
        const glm::vec3 lo = glm::min(t0, t1);
        const glm::vec3 hi = glm::max(t0, t1);
        const float enter = std::max(std::max(lo.x, lo.y), std::max(lo.z, 0.0f));
        const float leave = std::min(hi.x, std::min(hi.y, hi.z));
        if (enter > leave) {
            continue;
        }
        const glm::vec3* corners = pick.soup.corners.data() + node.firstCorner;
        for (size_t i = 0; i + 2 < node.cornerCount; i += 3) {
            if (glm::intersectRayTriangle(ray.origin, ray.direction, corners[i], corners[i + 1], corners[i + 2], bary,
                                          distance) &&
                distance > 0.0f && (nearest < 0.0f || distance < nearest)) {
                nearest = distance;
            }
        }
    }
    return nearest;
}

void BM_RaycastScreenPoint(benchmark::State& state) {
    PickFixture& pick = Picking();
    size_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const glm::ivec2 p = pick.pixels[i++ % pick.pixels.size()];
        std::vector<RaycastHit> found = RaycastScreenPoint(pick.scene, p.x, p.y, *pick.camera, kRaycastFilterAll, false);
        hits += found.empty() ? 0 : 1;
        benchmark::DoNotOptimize(found);
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RaycastScreenPoint);

// A node moved before each pick (untimed: manual time covers the pick only),
// so each pick first brings the box hierarchy up to date.
void BM_RaycastScreenPointAfterAMove(benchmark::State& state) {
    PickFixture& pick = Picking();
    size_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        pick.MoveANode(i);
        const glm::ivec2 p = pick.pixels[i++ % pick.pixels.size()];
        const auto start = std::chrono::steady_clock::now();
        std::vector<RaycastHit> found = RaycastScreenPoint(pick.scene, p.x, p.y, *pick.camera, kRaycastFilterAll, false);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        hits += found.empty() ? 0 : 1;
        benchmark::DoNotOptimize(found);
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RaycastScreenPointAfterAMove)->UseManualTime();

void BM_BoxThenTrianglesLoop(benchmark::State& state) {
    PickFixture& pick = Picking();
    size_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const glm::ivec2 p = pick.pixels[i++ % pick.pixels.size()];
        const float nearest = BoxThenTriangles(pick, ScreenPointToRay(p.x, p.y, *pick.camera));
        hits += nearest > 0.0f ? 1 : 0;
        benchmark::DoNotOptimize(nearest);
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_BoxThenTrianglesLoop);

// Every triangle of the scene, no box first: no user writes this; kept as
// the floor's reference is, for comparison with earlier runs.
void BM_GlmLoopOverPickScene(benchmark::State& state) {
    PickFixture& pick = Picking();
    size_t i = 0;
    size_t hits = 0;
    for (auto _ : state) {
        const glm::ivec2 p = pick.pixels[i++ % pick.pixels.size()];
        const float nearest = GlmNearest(pick.soup, ScreenPointToRay(p.x, p.y, *pick.camera));
        hits += nearest > 0.0f ? 1 : 0;
        benchmark::DoNotOptimize(nearest);
    }
    state.counters["hit_share"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GlmLoopOverPickScene);

// The three in turn, a block of kPickBlock picks of each on the same pixels
// per iteration, so that they share the machine's load block by block and
// each runs warm within its block: "static_ratio" is the loop's time over
// RaycastScreenPoint's, "after_move_ratio" the loop's over
// RaycastScreenPoint's right after a node moved, the move itself untimed
// (goals: 1.5 and 1.0 or more).
void BM_PickRatios(benchmark::State& state) {
    constexpr size_t kPickBlock = 64;
    PickFixture& pick = Picking();
    using Clock = std::chrono::steady_clock;
    Clock::duration ours{};
    Clock::duration oursAfterMove{};
    Clock::duration loop{};
    size_t block = 0;
    size_t moves = 0;
    for (auto _ : state) {
        const size_t first = (block++ * kPickBlock) % pick.pixels.size();
        const auto pixel = [&](size_t n) { return pick.pixels[(first + n) % pick.pixels.size()]; };
        Clock::time_point start = Clock::now();
        for (size_t n = 0; n < kPickBlock; ++n) {
            std::vector<RaycastHit> found =
                RaycastScreenPoint(pick.scene, pixel(n).x, pixel(n).y, *pick.camera, kRaycastFilterAll, false);
            benchmark::DoNotOptimize(found);
        }
        ours += Clock::now() - start;
        for (size_t n = 0; n < kPickBlock; ++n) {
            pick.MoveANode(moves++);
            start = Clock::now();
            std::vector<RaycastHit> found =
                RaycastScreenPoint(pick.scene, pixel(n).x, pixel(n).y, *pick.camera, kRaycastFilterAll, false);
            oursAfterMove += Clock::now() - start;
            benchmark::DoNotOptimize(found);
        }
        start = Clock::now();
        for (size_t n = 0; n < kPickBlock; ++n) {
            const float nearest = BoxThenTriangles(pick, ScreenPointToRay(pixel(n).x, pixel(n).y, *pick.camera));
            benchmark::DoNotOptimize(nearest);
        }
        loop += Clock::now() - start;
    }
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
    state.counters["static_ratio"] = seconds(loop) / seconds(ours);
    state.counters["after_move_ratio"] = seconds(loop) / seconds(oursAfterMove);
    const double picks = static_cast<double>(state.iterations() * kPickBlock);
    state.counters["ours_us"] = seconds(ours) / picks * 1e6;
    state.counters["after_move_us"] = seconds(oursAfterMove) / picks * 1e6;
    state.counters["loop_us"] = seconds(loop) / picks * 1e6;
}
BENCHMARK(BM_PickRatios);

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    qv::bench::UsePrivateHome();
    // Scene construction logs; the numbers are what matters here.
    Logger::Get().Reset(false);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
