// The cache's raycast view: the same hits as a plain loop over every cached
// face, bit for bit, through moves, removals, additions, disabled blocks and
// a clear; reused while nothing changed; casts racing capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

#include <glm/gtc/quaternion.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/cacheraycast.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/cacheraycastview.h>
#include <dorvalesensing/observedgeometrycache.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

// Every face the blocks hold, placed by its node's world transform now, one
// hit per block that holds it: the cache raycast written as a plain loop.
std::vector<RaycastHit> EveryCachedFace(const std::vector<ObservedGeometryCache::WeakBlock>& blocks, const Ray& ray,
                                        bool acceptBackFaces) {
    std::vector<RaycastHit> hits;
    const glm::vec3 inverse = 1.0f / ray.direction;
    for (const auto& weak : blocks) {
        auto block = weak.lock();
        if (!block || !block->IsEnabled()) {
            continue;
        }
        for (const GeometryCacheData& record : *block->GetData()) {
            auto node = record.GetSource().lock();
            auto entry = record.GetEntry().lock();
            if (!node || !entry || !(entry->GetAABB().min.x <= entry->GetAABB().max.x)) {
                continue;
            }
            const glm::mat4 world = node->GetWorldTransform();
            const AABB box = TransformAABB(entry->GetAABB(), world);
            if (!AABBContainsPoint(box, ray.origin) && !(IntersectRayAABB(box, ray, inverse).distance > 0.0f)) {
                continue;
            }
            const auto& p = entry->GetPositions();
            const auto& i = entry->GetIndices();
            const uint32_t faceCount = static_cast<uint32_t>(i.size() / 3);
            std::vector<uint32_t> faces;
            if (record.GetFaces()->size() == faceCount) {
                for (uint32_t f = 0; f < faceCount; ++f) {
                    faces.push_back(f);
                }
            } else {
                for (uint32_t f : *record.GetFaces()) {
                    if (f < faceCount) {
                        faces.push_back(f);
                    }
                }
            }
            for (uint32_t f : faces) {
                RaycastHit hit = IntersectRayTriangle(ray, TransformPoint(world, p[i[3 * f]]),
                                                      TransformPoint(world, p[i[3 * f + 1]]),
                                                      TransformPoint(world, p[i[3 * f + 2]]), acceptBackFaces);
                if (hit.distance > 0.0f) {
                    hit.block = block;
                    hits.push_back(hit);
                }
            }
        }
    }
    return hits;
}

// Hits in one order that does not depend on the sort's handling of ties.
using HitKey = std::tuple<float, const GeometryCacheBlock*, float, float, float, float, float, float>;
std::vector<HitKey> Canonical(const std::vector<RaycastHit>& hits) {
    std::vector<HitKey> keys;
    for (const RaycastHit& hit : hits) {
        keys.emplace_back(hit.distance, hit.block.lock().get(), hit.point.x, hit.point.y, hit.point.z, hit.normal.x,
                          hit.normal.y, hit.normal.z);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Public: the steps of the table test reach it through a reference.
class CacheRaycastViewTest : public ::testing::Test {
public:
    void SetUp() override {
        m_cache = m_scene.Sensing().GetObservedGeometryCache();
        // A box inside block (0, 0, 0); a wall crossing blocks (0, 0, 0) and
        // (0, 0, -1); a turned wall beside them, child of a moving parent.
        m_box = test::MakeBoxNode(&m_scene, "box", {-0.3f, -0.3f, -0.1f}, {-0.1f, -0.1f, 0.1f});
        m_wall = test::MakeWallX(&m_scene, "wall", 0.2f, -0.4f, -1.2f, 0.4f, 0.4f, 4, 2);
        m_parent = test::MakeBoxNode(&m_scene, "parent", {0.6f, -0.2f, -0.2f}, {0.8f, 0.0f, 0.0f});
        m_child = test::MakeWallX(&m_scene, "child", 0.0f, -0.3f, -0.3f, 0.3f, 0.3f, 3, 3);
        m_child->SetLocalRotation(glm::angleAxis(0.6f, glm::normalize(glm::vec3(0.2f, 1.0f, 0.1f))));
        m_child->SetLocalPosition({0.1f, 0.1f, 0.3f});
        for (const auto& node : {m_box, m_wall, m_parent}) {
            ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        ASSERT_TRUE(m_parent->AddChild(m_child, false));
        m_parent->SetLocalPosition({0.2f, 0.0f, -0.6f});
    }

    // Full-block capture where the blocks lie inside box, camera-facing from
    // -x elsewhere (so some records hold only part of an entry), full-mesh
    // in block (0, 0, -1) (whole entries shared by several blocks).
    void Capture() {
        AABB all;
        all.SetFromCorners(glm::vec3(-1.2f), glm::vec3(1.2f));
        for (const auto& weak : m_cache->GetOrCreateBlocks(all)) {
            auto block = weak.lock();
            block->MarkDirty();  // a clean block is not captured again
            const glm::vec3 key = block->GetKey();
            const int mode = key == glm::vec3(0, 0, -1)  ? kCaptureModeFullMesh
                             : key == glm::vec3(0, 0, 0) ? kCaptureModeFullBlock
                                                         : kCaptureModeCameraFacing;
            block->CaptureGeometry(test::SeeingEverything(mode, {-3, 0.5f, 0.2f}, glm::normalize(glm::vec3(1, -0.1f, -0.05f))));
        }
    }

    // Random rays near the geometry, half aimed at a corner or an edge's
    // middle of some cached face (grazing shared edges). Every one is cast
    // through the view, through RaycastCacheBlocks and as the plain loop;
    // returns how many hit.
    int CompareRays(const CacheRaycastView& view, uint32_t seed) {
        const auto blocks = m_cache->GetNonEmptyBlocks();
        std::vector<glm::vec3> targets;
        for (const auto& weak : blocks) {
            for (const GeometryCacheData& record : *weak.lock()->GetData()) {
                auto node = record.GetSource().lock();
                auto entry = record.GetEntry().lock();
                if (!node || !entry) {
                    continue;
                }
                const glm::mat4 world = node->GetWorldTransform();
                const auto& p = entry->GetPositions();
                const auto& i = entry->GetIndices();
                for (uint32_t f : *record.GetFaces()) {
                    targets.push_back(TransformPoint(world, p[i[3 * f]]));
                    targets.push_back(TransformPoint(world, 0.5f * (p[i[3 * f + 1]] + p[i[3 * f + 2]])));
                }
            }
        }
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        int hitting = 0;
        for (int n = 0; n < 600; ++n) {
            Ray ray;
            ray.origin = glm::vec3(1.5f * unit(engine), 1.0f * unit(engine), 1.5f * unit(engine));
            glm::vec3 target = ray.origin + glm::vec3(unit(engine), unit(engine), unit(engine));
            if (n % 2 == 1 && !targets.empty()) {
                target = targets[engine() % targets.size()];
            }
            if (target == ray.origin) {
                continue;
            }
            ray.direction = glm::normalize(target - ray.origin);
            const bool back = (n / 2) % 2 == 1;
            const auto expected = Canonical(EveryCachedFace(blocks, ray, back));
            const std::vector<RaycastHit> viewHits = view.Cast(ray, back);
            EXPECT_EQ(Canonical(viewHits), expected) << "ray " << n;
            EXPECT_EQ(Canonical(RaycastCacheBlocks(blocks, ray, back)), expected) << "ray " << n;
            for (size_t h = 1; h < viewHits.size(); ++h) {
                EXPECT_LE(viewHits[h - 1].distance, viewHits[h].distance);
            }
            // The nearest alone: a hit at the first distance, with its point,
            // normal and block.
            RaycastHit nearest;
            const bool hit = view.CastNearest(ray, back, nearest);
            EXPECT_EQ(hit, !expected.empty()) << "ray " << n;
            if (hit && !expected.empty()) {
                const HitKey key{nearest.distance, nearest.block.lock().get(), nearest.point.x, nearest.point.y,
                                 nearest.point.z, nearest.normal.x, nearest.normal.y, nearest.normal.z};
                EXPECT_EQ(std::get<0>(key), std::get<0>(expected.front())) << "ray " << n;
                EXPECT_NE(std::find(expected.begin(), expected.end(), key), expected.end()) << "ray " << n;
            }
            hitting += expected.empty() ? 0 : 1;
        }
        return hitting;
    }

    qv::test::SensedScene m_scene;
    std::shared_ptr<ObservedGeometryCache> m_cache;
    std::shared_ptr<MeshNode> m_box;
    std::shared_ptr<MeshNode> m_wall;
    std::shared_ptr<MeshNode> m_parent;
    std::shared_ptr<MeshNode> m_child;
    std::shared_ptr<MeshNode> m_added;
};

TEST_F(CacheRaycastViewTest, SameHitsAsEveryCachedFaceThroughEachChange) {
    Capture();
    struct Step {
        const char* name;
        std::function<void(CacheRaycastViewTest&)> change;
        bool anyHit;
    };
    const Step steps[] = {
        {"as captured", [](CacheRaycastViewTest&) {}, true},
        // The records stay until the cache's job drops them; meanwhile
        // their faces follow the node.
        {"a node moved", [](CacheRaycastViewTest& t) { t.m_box->SetLocalPosition({0.05f, 0.1f, 0.02f}); }, true},
        {"a parent turned", [](CacheRaycastViewTest& t) { t.m_parent->SetLocalRotation(glm::angleAxis(0.4f, glm::vec3(0, 1, 0))); }, true},
        {"a child moved to another parent",
         [](CacheRaycastViewTest& t) { ASSERT_TRUE(t.m_box->AddChild(t.m_child, false)); }, true},
        {"a node scaled", [](CacheRaycastViewTest& t) { t.m_wall->SetLocalScale({1.0f, 1.5f, 0.8f}); }, true},
        {"a node removed and gone",
         [](CacheRaycastViewTest& t) {
             ASSERT_TRUE(t.m_scene.GetRoomSceneGraph()->RemoveTopLevelNode(t.m_wall->GetID()));
             t.m_wall.reset();
         },
         true},
        {"a node added and captured",
         [](CacheRaycastViewTest& t) {
             auto floor = test::MakeFloorQuad(&t.m_scene, "floor", -1.0f, -1.0f, 1.0f, 1.0f, -0.45f);
             ASSERT_TRUE(t.m_scene.GetRoomSceneGraph()->AddTopLevelNode(floor));
             t.Capture();
             t.m_added = floor;
         },
         true},
        {"a block disabled",
         [](CacheRaycastViewTest& t) { t.m_cache->GetBlock({0, 0, 0}, false).lock()->SetEnabled(false); }, true},
        {"cleared", [](CacheRaycastViewTest& t) { t.m_cache->Clear(); }, false},
    };
    std::shared_ptr<const CacheRaycastView> previous;
    uint32_t seed = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(*this);
        const auto view = m_cache->GetRaycastView();
        ASSERT_NE(view, nullptr);
        EXPECT_NE(view, previous) << "rebuilt after the change";
        EXPECT_EQ(m_cache->GetRaycastView(), view) << "kept while nothing changes";
        const int hitting = CompareRays(*view, seed++);
        EXPECT_EQ(hitting > 50, step.anyHit) << hitting << " rays hit";
        previous = view;
    }
}

TEST_F(CacheRaycastViewTest, AFaceHeldByManyBlocksIsReportedForEach) {
    // Full-mesh capture puts the whole wall into both blocks it crosses.
    for (const glm::vec3 key : {glm::vec3(0, 0, 0), glm::vec3(0, 0, -1)}) {
        m_cache->GetBlock(key, true).lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
    }
    const auto view = m_cache->GetRaycastView();
    const std::vector<RaycastHit> hits = view->Cast(Ray{{-1, 0.1f, -0.9f}, {1, 0, 0}}, false);
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].point, hits[1].point);
    EXPECT_NE(hits[0].block.lock(), hits[1].block.lock());
    EXPECT_TRUE(hits[0].node.expired());
    EXPECT_EQ(view->GetBlockCount(), 2u);
}

// Casts on other threads while capture jobs replace records and nodes move:
// meant for the thread sanitizer.
TEST_F(CacheRaycastViewTest, CastsRaceCaptureAndMoves) {
    auto camera = test::MakeMeshingCamera(&m_scene);
    camera->SetWorldPosition({-2.0f, 0.0f, -0.3f});
    camera->SetWorldRotation(glm::quatLookAt(glm::vec3(1, 0, 0), glm::vec3(0, 1, 0)));
    std::atomic<bool> done{false};
    std::atomic<int> casts{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load() || casts.load() < 10) {
                const auto view = m_cache->GetRaycastView();
                (void)view->Cast(Ray{{-2, 0, -0.3f}, {1, 0, 0}}, false);
                ++casts;
            }
        });
    }
    for (int frame = 0; frame < 40; ++frame) {
        m_box->SetLocalPosition({0.01f * frame, 0.0f, 0.0f});
        m_cache->UpdateCacheForMovedObject(m_box);
        m_cache->CaptureFromCamera(camera);
        ASSERT_TRUE(m_cache->WaitForJobs());
    }
    done.store(true);
    for (std::thread& reader : readers) {
        reader.join();
    }
    const auto view = m_cache->GetRaycastView();
    EXPECT_GT(CompareRays(*view, 99), 0);
}

}  // namespace
}  // namespace qv
