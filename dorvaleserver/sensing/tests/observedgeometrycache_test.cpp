// The observed-geometry cache: block keys and the grid, the block-size and
// capture-mode settings, capture passes per mode, record removal and merging,
// the capture and record-dropping jobs, and readers racing capture.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <functional>
#include <mutex>
#include <thread>

#include <glm/gtc/constants.hpp>

#include <dorvalegeometry/raycast.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/cacheraycast.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::MakeBoxNode;
using test::MakeMeshNode;
using test::MakeWallX;
using test::SeeingEverything;
using test::FinishesWhileHeld;
using test::TestPointSchedule;
using test::ThreadHold;

// Keeps the order of the blocks, which the tests compare too. Each block must still be alive,
// because the locked pointer is used without a check; the cache keeps them until a clear.
std::vector<glm::vec3> Keys(const std::vector<ObservedGeometryCache::WeakBlock>& blocks) {
    std::vector<glm::vec3> keys;
    for (const auto& weak : blocks) {
        keys.push_back(weak.lock()->GetKey());
    }
    return keys;
}

AABB Box(const glm::vec3& min, const glm::vec3& max) {
    AABB box;
    box.SetFromCorners(min, max);
    return box;
}

// Keeps the cache's update thread busy until Release, so that jobs queue. The
// state is shared with the job, which may still be waking when the gate goes.
class QueueGate {
public:
    // The job blocks the thread that runs the cache's jobs, so whatever is submitted later stays
    // queued. Because the wait tests the flag first, a Release that comes before the job has
    // started is not lost.
    explicit QueueGate(ObservedGeometryCache& cache) : m_state(std::make_shared<State>()) {
        cache.SubmitJob([state = m_state] {
            std::unique_lock lock(state->mutex);
            state->changed.wait(lock, [&state] { return state->open; });
        });
    }
    // Leaving the scope opens the gate, also when a failed ASSERT returns early. Otherwise the
    // update thread would stay blocked. A second Release changes nothing.
    ~QueueGate() { Release(); }
    void Release() {
        {
            // The flag is set under the mutex so that the job can't test it, find it false and
            // then miss the notification before it sleeps.
            std::lock_guard lock(m_state->mutex);
            m_state->open = true;
        }
        m_state->changed.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
    };
    std::shared_ptr<State> m_state;
};

class ObservedGeometryCacheTest : public ::testing::Test {
protected:
    // The cache belongs to the scene. It is fetched anew for each test, as each test has a scene
    // of its own.
    void SetUp() override { m_cache = m_scene.Sensing().GetObservedGeometryCache(); }

    // A failed ASSERT here returns from this helper and not from the test that called it. The
    // update brings the node's placement up to date before a capture reads it.
    void AddToRoom(const std::shared_ptr<NodeBase>& node) {
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        node->UpdateIfDirty();
    }
    // Creates the block if it is missing, so a test can use this both to make a block and to find
    // it again.
    std::shared_ptr<GeometryCacheBlock> Block(const glm::vec3& key) { return m_cache->GetBlock(key, true).lock(); }

    qv::test::SensedScene m_scene;
    std::shared_ptr<ObservedGeometryCache> m_cache;
};

TEST(ObservedGeometryKeys, CoordinatesRoundHalvesAwayFromZero) {
    struct Case {
        float v;
        float size;
        float index;
    };
    // The index is the coordinate divided by the size, then rounded. With size 2, 0.9 gives 0.45
    // and index 0, 1.0 gives 0.5 and index 1, and -3.0 gives -1.5 and index -2.
    const Case cases[] = {{0.4f, 1, 0},  {0.5f, 1, 1},   {-0.4f, 1, 0}, {-0.5f, 1, -1}, {0.0f, 1, 0},
                          {1.49f, 1, 1}, {-1.5f, 1, -2}, {0.9f, 2, 0},  {1.0f, 2, 1},   {-3.0f, 2, -2}};
    for (const Case& c : cases) {
        const float index = ObservedGeometryCache::IndexOf(c.v, c.size);
        EXPECT_EQ(index, c.index) << c.v << " / " << c.size;
        // Rounding -0.4 plainly gives -0, which equals 0 in the comparison above, so the sign bit
        // is checked on its own.
        EXPECT_FALSE(std::signbit(index) && index == 0.0f) << "a -0 key would name the block -0.000000";
    }
}

TEST(ObservedGeometryKeys, ABlockSitsOnItsKeyTimesTheSize) {
    qv::test::SensedScene scene;
    // The centre is the key times the size: (2, 0, -1) times 0.5 is (1, 0, -0.5). The box reaches
    // half a size, 0.25, to each side.
    GeometryCacheBlock half(&scene, 0.5f, {2, 0, -1});
    EXPECT_EQ(half.GetName(), "GeometryCacheBlock(2.000000, 0.000000, -1.000000");
    EXPECT_EQ(half.GetNodeType(), NodeType::GeometryCacheBlock);
    EXPECT_FALSE(half.IsSelectable());
    EXPECT_EQ(half.GetWorldPosition(), glm::vec3(1.0f, 0.0f, -0.5f));
    EXPECT_EQ(half.GetWorldScale(), glm::vec3(0.5f));
    const AABB box = half.GetAABB();
    EXPECT_EQ(box.min, glm::vec3(0.75f, -0.25f, -0.75f));
    EXPECT_EQ(box.max, glm::vec3(1.25f, 0.25f, -0.25f));
    // A new block is dirty before any capture, which is what lets its first pass run.
    EXPECT_TRUE(half.IsDirty());
    EXPECT_TRUE(half.IsEmpty());

    // With size 2 the key (1, 0, -1) is centred on (2, 0, -2) and reaches one unit to each side.
    GeometryCacheBlock two(&scene, 2.0f, {1, 0, -1});
    EXPECT_EQ(two.GetAABB().min, glm::vec3(1, -1, -3));
    EXPECT_EQ(two.GetAABB().max, glm::vec3(3, 1, -1));
}

TEST_F(ObservedGeometryCacheTest, BlocksAreCreatedInOrderAndNeverTwice) {
    // Both corners round to index 0 on each axis, so a box around the origin needs one block.
    EXPECT_EQ(Keys(m_cache->GetOrCreateBlocks(Box({-0.2f, -0.2f, -0.2f}, {0.2f, 0.2f, 0.2f}))),
              std::vector<glm::vec3>{glm::vec3(0)});
    // Here 0.6 and 1.4 both round to 1, so the box stays within a single block.
    EXPECT_EQ(Keys(m_cache->GetOrCreateBlocks(Box({0.6f, 0, 0}, {1.4f, 0, 0}))), (std::vector<glm::vec3>{{1, 0, 0}}));

    // Blocks come out with x as the slowest axis and z as the fastest.
    const std::vector<glm::vec3> expected = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 1},
                                             {1, 0, 0}, {1, 0, 1}, {1, 1, 0}, {1, 1, 1}};
    // Two of these eight blocks exist already from the calls above. They are returned in their
    // place among the six new ones.
    const auto first = m_cache->GetOrCreateBlocks(Box({0, 0, 0}, {1, 1, 1}));
    EXPECT_EQ(Keys(first), expected);
    const ObservedGeometryCache::BlockMapPtr snapshot = m_cache->GetBlockMap();
    EXPECT_EQ(snapshot->size(), 8u);
    const auto second = m_cache->GetOrCreateBlocks(Box({0, 0, 0}, {1, 1, 1}));
    for (size_t i = 0; i < first.size(); ++i) {
        // The same objects must come back, and not new blocks with equal keys, or records already
        // captured would be lost.
        EXPECT_EQ(first[i].lock(), second[i].lock()) << i;
    }
    // The map pointer itself is compared: a call that adds no block must not publish a new map.
    EXPECT_EQ(m_cache->GetBlockMap(), snapshot) << "nothing new: the snapshot stays";
}

TEST_F(ObservedGeometryCacheTest, WalksStayWithinTheKeysCreatedSoFar) {
    m_cache->GetOrCreateBlocks(Box({2.6f, 0, 0}, {5.4f, 0, 0}));  // x indices 3..5
    // The box asks for x indices 0 to 9, but the walk yields just the three that exist.
    const auto visited = Keys(m_cache->GetBlocks(Box({0, 0, 0}, {9, 0, 0})));
    EXPECT_EQ(visited, (std::vector<glm::vec3>{{3, 0, 0}, {4, 0, 0}, {5, 0, 0}}));
    // A far block made by key is walked afterwards; nothing is created by a walk.
    Block({-40, 7, 2});
    EXPECT_EQ(Keys(m_cache->GetBlocks(Box({-41, 6, 1}, {-39, 8, 3}))), (std::vector<glm::vec3>{{-40, 7, 2}}));
    // Three blocks came from the first box and one from its key; the two walks added none.
    EXPECT_EQ(m_cache->GetBlockMap()->size(), 4u);
    // A huge box costs no more than the populated grid.
    EXPECT_EQ(m_cache->GetBlocks(Box(glm::vec3(-1e30f), glm::vec3(1e30f))).size(), 4u);
    // These blocks exist but were not captured, so they hold no records and count as empty.
    EXPECT_TRUE(m_cache->GetNonEmptyBlocks().empty());
    int visits = 0;
    // A callback that returns false ends the walk, and the walk then returns false as well. The
    // first visit gives 1 < 2 and goes on, the second gives 2 < 2 and stops.
    EXPECT_FALSE(m_cache->ForEachBlock(Box({0, 0, 0}, {9, 0, 0}), [&](const auto&) { return ++visits < 2; }));
    EXPECT_EQ(visits, 2);
}

TEST_F(ObservedGeometryCacheTest, UnusableBoxesCreateNothing) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A box without corners set covers nothing and must not be taken for a box at the origin.
    EXPECT_TRUE(m_cache->GetOrCreateBlocks(AABB{}).empty());
    AABB notANumber;
    // One NaN coordinate spoils the whole box, though the other five are usable.
    notANumber.min = glm::vec3(nan, 0, 0);
    notANumber.max = glm::vec3(1, 1, 1);
    EXPECT_TRUE(m_cache->GetOrCreateBlocks(notANumber).empty());
    // These corners lie inside the world's edge of 1048576, but the box spans about two million
    // indices on each axis. It is refused for the number of blocks it would take.
    EXPECT_TRUE(m_cache->GetOrCreateBlocks(Box({-1e6f, -1e6f, -1e6f}, {1e6f, 1e6f, 1e6f})).empty());
    EXPECT_TRUE(m_cache->GetBlock({nan, 0, 0}, true).expired());
    EXPECT_TRUE(m_cache->GetBlockMap()->empty());
}

// The cache's world extent: no block index lies farther from 0.
constexpr float kWorldEdge = 1 << 20;

TEST_F(ObservedGeometryCacheTest, APoseFarOutsideTheWorldMakesNoBlocks) {
    // Past 2^24 a float index no longer steps by one, so a walk over such a
    // box would never end; before that, the box is still far from any room.
    auto camera = test::MakeMeshingCamera(&m_scene);
    // With one-unit blocks the index equals the coordinate. The first three values lie past 2^24
    // (16777216), where neighbouring floats are more than one apart. The last is still countable
    // but beyond the edge of 1048576.
    for (float x : {1e9f, -1e8f, 2e7f, 1.5e6f}) {
        SCOPED_TRACE(x);
        camera->SetWorldPosition({x, 0, 0});
        EXPECT_FALSE(m_cache->CaptureFromCamera(camera));
        EXPECT_TRUE(m_cache->GetOrCreateBlocks(Box({x, 0, 0}, {x + 1, 1, 1})).empty());
        // The same value is tried on the y axis, so the limit has to hold for more than x.
        EXPECT_TRUE(m_cache->GetBlock({0, x, 0}, true).expired());
    }
    EXPECT_TRUE(m_cache->GetBlockMap()->empty());
    // Within the extent a capture still makes the blocks around the camera.
    camera->SetWorldPosition({1e5f, 0, 0});
    EXPECT_TRUE(m_cache->CaptureFromCamera(camera));
    // The capture runs on the update thread, so the block map is read after its job has ended.
    ASSERT_TRUE(m_cache->WaitForJobs());
    EXPECT_FALSE(m_cache->GetBlockMap()->empty());
    EXPECT_LE(static_cast<double>(m_cache->GetBlockMap()->size()), ObservedGeometryCache::kMaxBlocksPerQuery);

    // Blocks at opposite ends of the world: a walk over all of them costs
    // what the grid holds, not the range between them.
    m_cache->Clear();
    // The edge itself is still a valid index: keys at exactly plus and minus 1048576 must give
    // blocks.
    const float edge = kWorldEdge;
    for (const glm::vec3& key : {glm::vec3(edge, edge, edge), glm::vec3(-edge, -edge, -edge), glm::vec3(0, 0, 0)}) {
        ASSERT_FALSE(m_cache->GetBlock(key, true).expired());
    }
    // The keys come back in ascending order, although they were created in another. Stepping
    // through the range instead would take 2097153 indices on each axis.
    EXPECT_EQ(Keys(m_cache->GetBlocks(Box(glm::vec3(-1e30f), glm::vec3(1e30f)))),
              (std::vector<glm::vec3>{glm::vec3(-edge), glm::vec3(0), glm::vec3(edge)}));
}

TEST_F(ObservedGeometryCacheTest, ClearAdoptsOnlyAUsableBlockSize) {
    Block({1, 1, 1});
    // Block positions derive from key and size, so changing the size under existing blocks would
    // put their keys out of step with their places. The new value waits for the clear.
    m_scene.Sensing().GetObservedGeometrySettings().SetBlockSize(0.5f);
    EXPECT_EQ(m_cache->GetCacheBlockSize(), 1.0f) << "existing blocks keep the size until a clear";
    m_cache->Clear();
    EXPECT_EQ(m_cache->GetCacheBlockSize(), 0.5f);
    EXPECT_TRUE(m_cache->GetBlockMap()->empty());
    // Key 1 now lies at 0.5, which shows that new blocks use the adopted size.
    EXPECT_EQ(Block({1, 0, 0})->GetWorldPosition(), glm::vec3(0.5f, 0, 0));

    // A missing, wrongly typed, zero, negative or non-finite size is refused.
    for (float bad : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        // The clear still empties the cache, but the last good size, 0.5, stays in use. The key
        // check confirms it: 0.6 / 0.5 is 1.2, which rounds to 1.
        m_scene.Sensing().GetObservedGeometrySettings().SetBlockSize(bad);
        m_cache->Clear();
        EXPECT_EQ(m_cache->GetCacheBlockSize(), 0.5f) << bad;
        EXPECT_EQ(ObservedGeometryCache::KeyOf({0.6f, 0.6f, -0.6f}, m_cache->GetCacheBlockSize()),
                  glm::vec3(1, 1, -1));
    }
}

TEST(ObservedGeometrySettings, CaptureModesParseAndPrint) {
    struct Case {
        const char* text;
        int mode;
    };
    // The two full modes add up: FullMesh is 1, FullBlock is 2 and both together are 3. A text
    // that also names CameraFacing gives 0, and the match is case-sensitive.
    const Case parsed[] = {{"CameraFacing", 0},          {"FullMesh", 1},
                           {"FullBlock", 2},             {"FullBlockFullMesh", 3},
                           {"FullBlock CameraFacing", 0}, {"", 0},
                           {"fullmesh", 0}};
    for (const Case& c : parsed) {
        EXPECT_EQ(ObservedGeometryCache::ParseCaptureMode(c.text), c.mode) << c.text;
    }
    EXPECT_EQ(ObservedGeometryCache::GetCaptureModeAsString(0), "CameraFacing");
    EXPECT_EQ(ObservedGeometryCache::GetCaptureModeAsString(3), "FullMeshFullBlock");
    // A number outside 0 to 3 prints as the default mode.
    EXPECT_EQ(ObservedGeometryCache::GetCaptureModeAsString(4), "CameraFacing");

    ObservedGeometrySettings settings;
    cfg::ConfigurationState state;
    // The values are set before the state is bound, so binding itself has to read what the state
    // already holds.
    state.SetFloat("ObservedGeometryCacheBlockSize", 0.25f);
    state.SetString("ObservedGeometryCacheCaptureMode", "FullMesh");
    state.SetFloatList("ObservedGeometryCacheDirtyBlockColor", {1, 0.5f, 0});
    state.SetInt("GeometryCacheBlockWorkerThreads", 2);
    settings.SetConfigurationState(&state);
    EXPECT_EQ(settings.GetBlockSize(), 0.25f);
    EXPECT_EQ(settings.GetCaptureMode(), 1);
    EXPECT_EQ(settings.GetDirtyBlockColor(), glm::vec3(1, 0.5f, 0));
    EXPECT_EQ(settings.GetWorkerThreads(), 2);
    // A setter also writes the mode's text into the bound state, so the configuration and the
    // settings agree.
    settings.SetCaptureMode(3);
    EXPECT_EQ(state.GetValueOrDefault("ObservedGeometryCacheCaptureMode").string_value(), "FullMeshFullBlock");
    // Mode 4 is written out as the text CameraFacing, and reading that text back gives 0, so the
    // invalid number doesn't stay in the settings.
    settings.SetCaptureMode(4);
    EXPECT_EQ(settings.GetCaptureMode(), 0) << "the listener reads back CameraFacing";
    state.SetBool("ObservedGeometryCacheBlockSize", true);
    EXPECT_EQ(settings.GetBlockSize(), 0.0f) << "another type reads as zero";
    // After unbinding, the setting keeps its last value, the 0 from the wrongly typed entry, and
    // the later 3.0 doesn't reach it.
    settings.ClearConfigurationState();
    state.SetFloat("ObservedGeometryCacheBlockSize", 3.0f);
    EXPECT_EQ(settings.GetBlockSize(), 0.0f) << "an unbound state no longer reaches the cache";
}

// Two scenes in one process, each bound to its own state: the display
// switches of one never reach the other, whichever way they are set.
TEST(ObservedGeometrySettings, EachSceneKeepsItsOwn) {
    qv::test::SensedScene first;
    qv::test::SensedScene second;
    cfg::ConfigurationState firstState;
    cfg::ConfigurationState secondState;
    first.Sensing().BindSettings(&firstState);
    second.Sensing().BindSettings(&secondState);
    struct Case {
        const char* key;
        std::function<bool(SceneSensing&)> get;
    };
    const Case cases[] = {
        {"ObservedGeometryShowCacheBlocks",
         [](SceneSensing& s) { return s.GetObservedGeometrySettings().GetShowCacheBlocks(); }},
        {"ObservedGeometryShowCacheData",
         [](SceneSensing& s) { return s.GetObservedGeometrySettings().GetShowCacheData(); }},
        {"ObservedGeometryCacheDataRenderOnTop",
         [](SceneSensing& s) { return s.GetObservedGeometryCacheRenderer().GetRenderOnTop(); }},
        {"CoPlanarShowFeatures", [](SceneSensing& s) { return s.GetCoPlanarRenderer().GetShowFeatures(); }},
        {"RenderPCFNodes", [](SceneSensing& s) { return s.GetPCFManager()->GetRenderPCFNodes(); }},
    };
    for (const Case& c : cases) {
        // The two scenes are given opposite values, once each way round. A switch shared between
        // them would fail one of the two checks.
        for (const bool on : {true, false}) {
            firstState.SetBool(c.key, on);
            secondState.SetBool(c.key, !on);
            EXPECT_EQ(c.get(first.Sensing()), on) << c.key;
            EXPECT_EQ(c.get(second.Sensing()), !on) << c.key;
        }
    }
    // The loop above changed the states directly. Here the setters are used, one on each scene,
    // and the other scene must keep its default.
    first.Sensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeFullMesh);
    second.Sensing().GetObservedGeometrySettings().SetBlockSize(0.5f);
    EXPECT_EQ(first.Sensing().GetObservedGeometrySettings().GetCaptureMode(), kCaptureModeFullMesh);
    EXPECT_EQ(second.Sensing().GetObservedGeometrySettings().GetCaptureMode(), kCaptureModeCameraFacing);
    EXPECT_EQ(first.Sensing().GetObservedGeometrySettings().GetBlockSize(), 0.0f);
    EXPECT_EQ(secondState.GetValueOrDefault("ObservedGeometryCacheBlockSize").float_value(), 0.5f);
    EXPECT_FALSE(firstState.GetValueOrDefault("ObservedGeometryCacheBlockSize").has_float_value())
        << "a setter writes back to its own scene's state only";
    // The loop left this switch false in the first state. Setting it to true after the unbinding
    // must therefore leave the renderer at false.
    first.Sensing().BindSettings(nullptr);
    firstState.SetBool("CoPlanarShowFeatures", true);
    EXPECT_FALSE(first.Sensing().GetCoPlanarRenderer().GetShowFeatures()) << "unbound";
}

// Records.

TEST(GeometryCacheRecords, CameraFacingTakesFrontFacesInFrontOfTheCamera) {
    qv::test::SensedScene scene;
    struct Case {
        const char* name;
        std::vector<glm::vec3> corners;
        bool taken;
    };
    // The cases combine both windings with both sides of the camera. In the last one the
    // centroid's z is (0.5 + 0 - 0.5) / 3 = 0, which must not count as behind.
    const Case cases[] = {
        {"front, counter-clockwise", {{-1, -1, -5}, {1, -1, -5}, {0, 1, -5}}, true},
        {"front, clockwise", {{1, -1, -5}, {-1, -1, -5}, {0, 1, -5}}, false},
        {"behind, counter-clockwise", {{-1, -1, 5}, {1, -1, 5}, {0, 1, 5}}, false},
        {"behind, clockwise", {{1, -1, 5}, {-1, -1, 5}, {0, 1, 5}}, false},
        {"centroid in the camera's plane", {{-1, -1, 0.5f}, {1, -1, 0}, {0, 1, -0.5f}}, true},
    };
    const CaptureView view = SeeingEverything(kCaptureModeCameraFacing);
    for (const Case& c : cases) {
        auto node = MakeMeshNode(&scene, c.name, c.corners, {{0, 1, 2}});
        std::shared_ptr<MeshEntry> entry = node->GetMesh()->GetMeshEntries()[0];
        // The overlap lists every face of the entry, so a record is complete exactly when the
        // single triangle was taken.
        OverlapRecord overlap = GetAllEntryFaces(entry);
        overlap.sourceNode = node;
        const GeometryCacheData record(overlap, view);
        EXPECT_EQ(record.GetFaces()->count(0), c.taken ? 1u : 0u) << c.name;
        EXPECT_EQ(record.IsComplete(), c.taken) << c.name;
        // The count is that of the entry's faces, and so it is 1 even when the view took none.
        EXPECT_EQ(record.GetFaceCount(), 1u);
    }
}

TEST(GeometryCacheRecords, ConstructorsIdsAndMerging) {
    qv::test::SensedScene scene;
    // Four corners are shared by two entries: entry 0 has two triangles and entry 1 has four, so
    // the counts below show which entry a record used.
    auto node = MakeMeshNode(&scene, "quads", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}},
                             {{0, 1, 2, 0, 2, 3}, {0, 1, 2, 0, 2, 3, 0, 1, 2, 0, 2, 3}});
    node->SetLocalPosition({3, 0, 0});
    const Mesh::EntryList entries = node->GetMesh()->GetMeshEntries();
    const GeometryCacheData whole(node, entries[1]);
    EXPECT_EQ(whole.GetFaceCount(), 4u);
    EXPECT_EQ(*whole.GetFaces(), (GeometryCacheData::FaceSet{0, 1, 2, 3}));
    EXPECT_TRUE(whole.IsComplete());
    EXPECT_EQ(whole.GetEntryIndex(), 1u);
    EXPECT_EQ(whole.GetTransform()[3], glm::vec4(3, 0, 0, 1));
    // A copy is still the same record and keeps its id; building another record takes the next
    // number.
    const GeometryCacheData copy = whole;
    EXPECT_EQ(copy.GetID(), whole.GetID());
    const GeometryCacheData next(node, entries[0]);
    EXPECT_EQ(next.GetID(), whole.GetID() + 1);

    // Faces the entry does not have are refused: they would be read past its
    // indices and the record could never complete.
    size_t dropped = 0;
    // Entry 0 has faces 0 and 1. Of the three given, 7 and 2 are dropped and counted, which leaves
    // face 1.
    GeometryCacheData explicitFaces(node, entries[0], 2, {1, 7, 2}, &dropped);
    EXPECT_EQ(dropped, 2u);
    EXPECT_EQ(*explicitFaces.GetFaces(), GeometryCacheData::FaceSet{1});
    // This pointer is held across the merge below to show that AddFaces publishes a new set and
    // leaves the old one as it was.
    const GeometryCacheData::FaceSetPtr before = explicitFaces.GetFaces();
    // The result counts refused faces: 0 is added, 1 is already there, and 99 is refused. The
    // record then holds both faces and is complete.
    EXPECT_EQ(explicitFaces.AddFaces({0, 1, 99}), 1u);
    EXPECT_EQ(*explicitFaces.GetFaces(), (GeometryCacheData::FaceSet{0, 1}));
    EXPECT_TRUE(explicitFaces.IsComplete());
    EXPECT_EQ(*before, GeometryCacheData::FaceSet{1}) << "a published face set never changes";

    std::weak_ptr<NodeBase> gone;
    {
        auto temporary = MakeMeshNode(&scene, "gone", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {{0, 1, 2}});
        temporary->SetLocalPosition({5, 5, 5});
        gone = temporary;
    }
    // The node has expired, so the record has no transform or entry list to read. It falls back to
    // the identity and index 0.
    const GeometryCacheData orphan(gone, entries[1]);
    EXPECT_EQ(orphan.GetTransform(), glm::mat4(1.0f));
    EXPECT_EQ(orphan.GetEntryIndex(), 0u);
}

TEST(GeometryCacheRecords, AFullModeTakesTheOverlapOnceOnly) {
    qv::test::SensedScene scene;
    auto node = MakeMeshNode(&scene, "quad", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, {{0, 1, 2, 0, 2, 3}});
    OverlapRecord overlap = GetAllEntryFaces(node->GetMesh()->GetMeshEntries()[0]);
    overlap.sourceNode = node;
    GeometryCacheData record(overlap, SeeingEverything(kCaptureModeFullBlock));
    EXPECT_TRUE(record.IsComplete());
    OverlapRecord other = overlap;
    // The second overlap names face 1 alone. Were it applied, the set would shrink or be rebuilt,
    // but the record must report no change and keep both faces.
    other.faces = std::make_shared<std::unordered_set<uint32_t>>(std::unordered_set<uint32_t>{1});
    EXPECT_FALSE(record.UpdateFaces(other, SeeingEverything(kCaptureModeFullMesh)));
    EXPECT_EQ(record.GetFaces()->size(), 2u);
}

// Capture passes.

class CapturePassTest : public ObservedGeometryCacheTest {
protected:
    void SetUp() override {
        ObservedGeometryCacheTest::SetUp();
        // A small box wholly inside block (0, 0, 0), and a wall at x = 0.2
        // crossing blocks (0, 0, 0) and (0, 0, -1), split into quads.
        m_box = MakeBoxNode(&m_scene, "box", {-0.3f, -0.3f, -0.1f}, {-0.1f, -0.1f, 0.1f});
        // The wall spans z -1.2 to 0.4 and so crosses the border between the blocks at -0.5. Its 4
        // x 2 quads make 16 triangles.
        m_wall = MakeWallX(&m_scene, "wall", 0.2f, -0.4f, -1.2f, 0.4f, 0.4f, 4, 2);
        AddToRoom(m_box);
        AddToRoom(m_wall);
    }

    // Looks a record up by node and mesh entry, and returns null if the block has none. The
    // pointer points into the list kept in m_data. Another call replaces that list, so an earlier
    // result must not be used after it.
    const GeometryCacheData* RecordOf(const GeometryCacheBlock& block, const std::shared_ptr<MeshNode>& node,
                                      size_t entry = 0) {
        m_data = block.GetData();
        const std::shared_ptr<MeshEntry> wanted = node->GetMesh()->GetMeshEntries()[entry];
        for (const GeometryCacheData& record : *m_data) {
            if (record.GetSource().lock() == node && record.GetEntry().lock() == wanted) {
                return &record;
            }
        }
        return nullptr;
    }

    std::shared_ptr<MeshNode> m_box;
    std::shared_ptr<MeshNode> m_wall;
    GeometryCacheBlock::RecordListPtr m_data;
};

TEST_F(CapturePassTest, FullBlockTakesModelsInsideWholeAndCrossingOnesByFace) {
    auto block = Block({0, 0, 0});
    block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    EXPECT_FALSE(block->IsDirty());
    EXPECT_GT(block->GetLastChangeTime(), 0);
    ASSERT_EQ(block->GetData()->size(), 3u);  // two box entries, one wall entry
    for (size_t entry = 0; entry < 2; ++entry) {
        const GeometryCacheData* record = RecordOf(*block, m_box, entry);
        ASSERT_NE(record, nullptr);
        EXPECT_TRUE(record->IsComplete());
        // The box has 12 triangles split over two entries, hence 6 for each record.
        EXPECT_EQ(record->GetFaces()->size(), 6u);
    }
    const GeometryCacheData* wall = RecordOf(*block, m_wall);
    ASSERT_NE(wall, nullptr);
    // Complete means that every face overlapping this block was taken; the wall as a whole has
    // more, as the count below shows.
    EXPECT_TRUE(wall->IsComplete());
    const size_t wallFaces = m_wall->GetMesh()->GetMeshEntries()[0]->GetIndices().size() / 3;
    EXPECT_GT(wall->GetFaces()->size(), 0u);
    EXPECT_LT(wall->GetFaces()->size(), wallFaces) << "only the wall's faces inside the block";

    // A clean block is left alone; a published list is never changed.
    const GeometryCacheBlock::RecordListPtr before = block->GetData();
    // The list pointer must stay the same, since a pass over a clean block publishes nothing.
    block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    EXPECT_EQ(block->GetData(), before);
}

TEST_F(CapturePassTest, FullMeshTakesModelsInsideTheFrustumWholeInEveryBlock) {
    // Each block gets a full record of the wall, so the same 16 faces are recorded twice.
    for (const glm::vec3& key : {glm::vec3(0, 0, 0), glm::vec3(0, 0, -1)}) {
        auto block = Block(key);
        block->CaptureGeometry(SeeingEverything(kCaptureModeFullMesh));
        const GeometryCacheData* wall = RecordOf(*block, m_wall);
        ASSERT_NE(wall, nullptr);
        EXPECT_EQ(wall->GetFaces()->size(), 16u) << "the whole wall, also beyond the block";
        EXPECT_TRUE(wall->IsComplete());
    }
}

TEST_F(CapturePassTest, CameraFacingFillsOverPassesAndUnobservedNodesNeverCount) {
    // The flag is cleared before the first pass, so the box must get no record at all, even though
    // it lies inside the block.
    m_box->SetPartOfObservedGeometry(false);
    auto block = Block({0, 0, 0});
    // From -x the wall shows its front: every overlapping face is taken.
    block->CaptureGeometry(SeeingEverything(kCaptureModeCameraFacing, {-3, 0, 0}, {1, 0, 0}));
    EXPECT_EQ(RecordOf(*block, m_box), nullptr);
    const GeometryCacheData* fromFront = RecordOf(*block, m_wall);
    ASSERT_NE(fromFront, nullptr);
    EXPECT_TRUE(fromFront->IsComplete());

    // From +x it shows its back: a record that stays incomplete, the block
    // dirty, until a pass sees the front.
    auto other = Block({0, 0, -1});
    // The record is made although no face was taken. Being incomplete, it keeps the block dirty,
    // and that lets the later pass from the front run.
    other->CaptureGeometry(SeeingEverything(kCaptureModeCameraFacing, {3, 0, 0}, {-1, 0, 0}));
    const GeometryCacheData* fromBack = RecordOf(*other, m_wall);
    ASSERT_NE(fromBack, nullptr);
    EXPECT_TRUE(fromBack->GetFaces()->empty());
    EXPECT_TRUE(other->IsDirty());
    // The second pass fills the existing record with the faces now seen from the front, which
    // clears the block's dirty mark.
    other->CaptureGeometry(SeeingEverything(kCaptureModeCameraFacing, {-3, 0, 0}, {1, 0, 0}));
    EXPECT_TRUE(RecordOf(*other, m_wall)->IsComplete());
    EXPECT_FALSE(other->IsDirty());
}

TEST_F(CapturePassTest, RemovalDropsRecordsAndForcesAnotherPass) {
    auto block = Block({0, 0, 0});
    block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    const int64_t stamped = block->GetLastChangeTime();
    // Without force, the block is marked because it did hold records of the box. The wall's record
    // stays.
    block->RemoveObject(m_box, false);
    EXPECT_EQ(RecordOf(*block, m_box), nullptr);
    EXPECT_NE(RecordOf(*block, m_wall), nullptr);
    EXPECT_TRUE(block->IsDirty());

    // Forced on a block holding nothing of the node: marked all the same,
    // and the next pass counts as a change.
    auto far = Block({5, 5, 5});
    far->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    EXPECT_FALSE(far->IsDirty());
    // The forced flag marks the block although there is nothing in it to drop.
    far->RemoveObject(m_box, true);
    EXPECT_TRUE(far->IsDirty());
    // The blocks' change times are wall-clock milliseconds: one passes.
    ASSERT_TRUE(test::WaitUntil([stamped] {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::chrono::duration_cast<std::chrono::milliseconds>(now).count() > stamped;
    }));
    far->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    // Even a pass that finds no geometry must stamp a new change time when the block was marked by
    // force.
    EXPECT_GT(far->GetLastChangeTime(), stamped);
    EXPECT_FALSE(far->IsDirty());
}

TEST_F(CapturePassTest, SessionFacesMergeAndBadReferencesAreRefused) {
    auto block = Block({0, 0, 0});
    EXPECT_TRUE(block->AddFacesToCache(m_wall, 0, {0, 1}));
    // Face 1 is already there, 2 is new, and 1000 is beyond the wall's 16 faces. The call still
    // succeeds, and the bad face is left out.
    EXPECT_TRUE(block->AddFacesToCache(m_wall, 0, {1, 2, 1000}));
    ASSERT_EQ(block->GetData()->size(), 1u);
    EXPECT_EQ(*block->GetData()->front().GetFaces(), (GeometryCacheData::FaceSet{0, 1, 2}));

    auto plain = std::make_shared<NodeBase>(&m_scene, "plain", Uuid());
    auto empty = std::make_shared<MeshNode>(&m_scene, "empty", Uuid());
    // Three references are refused: a node that isn't a mesh, a mesh node with no entries, and an
    // entry index one past the last. None of them may add a record.
    EXPECT_FALSE(block->AddFacesToCache(plain, 0, {0}));
    EXPECT_FALSE(block->AddFacesToCache(empty, 0, {0}));
    EXPECT_FALSE(block->AddFacesToCache(m_box, 2, {0}));  // the box has two entries
    EXPECT_EQ(block->GetData()->size(), 1u);

    // A record saved whole (faces beyond the block) is complete when loaded.
    auto saved = Block({0, 0, -1});
    GeometryCacheData::FaceSet all;
    for (uint32_t face = 0; face < 16; ++face) {
        all.insert(face);
    }
    // All 16 faces are accepted here although some lie outside this block, because loading checks
    // them against the entry and not against the block.
    EXPECT_TRUE(saved->AddFacesToCache(m_wall, 0, all));
    EXPECT_TRUE(saved->GetData()->front().IsComplete());
}

// Session loads merge faces into a block from several threads: the first
// merges of a fresh block all start at once, and still one record holds
// every face. A thread that woke from a barrier late would find the record
// made; so each thread counts itself in and spins until all are in, and they
// leave together.
TEST_F(CapturePassTest, ConcurrentSessionMergesKeepOneRecord) {
    // Thread t adds faces t, t + 4, t + 8 and t + 12, so the four threads together cover all 16
    // faces with no overlap.
    constexpr uint32_t kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::shared_ptr<GeometryCacheBlock>> blocks;
    for (int round = 0; round < kRounds; ++round) {
        // The rounds fill a grid of 20 by 10 keys, so each round starts on a fresh block of its
        // own.
        blocks.push_back(Block({static_cast<float>(round % 20), static_cast<float>(round / 20), 0}));
    }
    std::vector<std::atomic<uint32_t>> arrived(kRounds);
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Each round has its own counter, and the spin ends when all kThreads have counted
                // themselves in. The number of threads started must match that constant, or the
                // loop would not end.
                arrived[round].fetch_add(1);
                while (arrived[round].load() < kThreads) {
                }
                const auto& block = blocks[round];
                for (uint32_t face = t; face < 16; face += kThreads) {
                    // Faces are added one at a time, which gives four merges per thread and round
                    // in which a lost update could show.
                    block->AddFacesToCache(m_wall, 0, {face});
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    int wrong = 0;
    for (const auto& block : blocks) {
        const auto records = block->GetData();
        // A merge that overwrote another would leave fewer than 16 faces, and two threads both
        // making the record would leave two.
        wrong += records->size() == 1 && records->front().GetFaces()->size() == 16 ? 0 : 1;
    }
    EXPECT_EQ(wrong, 0) << "blocks with more than one record or lost faces";
}

// A merge into a block that comes while another is under way waits for it:
// the first is held after it copied the block's records, and one record
// then holds the faces of both.
TEST_F(CapturePassTest, AMergeWaitsForTheOneUnderWayAndOneRecordKeepsBoth) {
    const std::shared_ptr<GeometryCacheBlock> block = Block({7, 7, 0});
    TestPointSchedule schedule;
    // The hold is tied to this block. It stops the first merge after its copy and before it
    // publishes, the moment at which a second merge could be overwritten.
    std::shared_ptr<ThreadHold> hold = schedule.HoldAt("block.records-copied", block.get());
    std::thread merge([&] { EXPECT_TRUE(block->AddFacesToCache(m_wall, 0, {0})); });
    EXPECT_TRUE(hold->WaitArrived()) << "the first merge never copied the records";
    // The second merge must not finish while the first is held. It is still expected to succeed
    // once the first goes on.
    EXPECT_FALSE(FinishesWhileHeld(*hold, [&] { EXPECT_TRUE(block->AddFacesToCache(m_wall, 0, {1})); }))
        << "a merge published its records while another merge held them";
    merge.join();
    const GeometryCacheBlock::RecordListPtr records = block->GetData();
    ASSERT_EQ(records->size(), 1u);
    // Had the second merge worked from a copy taken before the first published, one of the two
    // faces would be gone.
    EXPECT_EQ(*records->front().GetFaces(), (GeometryCacheData::FaceSet{0, 1}));
}

// Jobs.

TEST_F(CapturePassTest, OneCaptureJobAtATime) {
    m_scene.Sensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeFullBlock);
    auto camera = test::MakeMeshingCamera(&m_scene);
    camera->SetWorldPosition({0, 0, 2});
    {
        // The gate is made before the capture, so the job is sure to be still queued when the next
        // frame asks. It goes at the end of the scope, before WaitForJobs, which would otherwise
        // wait on a blocked thread.
        QueueGate gate(*m_cache);
        EXPECT_TRUE(m_cache->CaptureFromCamera(camera));
        // A capture counts as in progress from the time it is queued, not from when it starts to
        // run.
        EXPECT_TRUE(m_cache->IsCaptureInProgress());
        EXPECT_FALSE(m_cache->CaptureFromCamera(camera)) << "a frame during a capture queues nothing";
    }
    ASSERT_TRUE(m_cache->WaitForJobs());
    EXPECT_FALSE(m_cache->IsCaptureInProgress());
    EXPECT_NE(RecordOf(*Block({0, 0, 0}), m_box), nullptr);
    // With the first job finished, a new capture must be accepted again.
    EXPECT_TRUE(m_cache->CaptureFromCamera(camera));
    ASSERT_TRUE(m_cache->WaitForJobs());
    // A camera without a meshing frustum captures nothing.
    EXPECT_FALSE(m_cache->CaptureFromCamera(std::make_shared<Camera>(&m_scene, "plain", 8, 8, 45.0f, 0.1f, 10.0f)));
}

TEST_F(CapturePassTest, AMoveQueuesADropThenAForcedPass) {
    auto block = Block({0, 0, 0});
    block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    ASSERT_FALSE(block->IsDirty());
    // Moved within its block: the first job drops its records, the second
    // marks the block for another pass.
    m_box->SetLocalPosition({0.05f, 0, 0});
    {
        QueueGate gate(*m_cache);
        // The cache is told of the move before the node's update has run. The gate holds both jobs
        // until that update is done.
        m_cache->UpdateCacheForMovedObject(m_box);
        m_box->UpdateIfDirty();
        EXPECT_NE(RecordOf(*block, m_box), nullptr) << "jobs wait on the update thread";
    }
    ASSERT_TRUE(m_cache->WaitForJobs());
    EXPECT_EQ(RecordOf(*block, m_box), nullptr);
    EXPECT_TRUE(block->IsDirty());
    // The block is dirty after the second job, so this pass runs and records the box at its new
    // place.
    block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    EXPECT_NE(RecordOf(*block, m_box), nullptr);

    // Removal: blocks holding none of its records stay as they are.
    auto far = Block({0, 0, -1});
    // This block holds the wall but nothing of the box. Removal, unlike a move, forces no pass on
    // it, so it has to stay clean.
    far->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    m_cache->UpdateCacheForRemovedObject(m_box);
    ASSERT_TRUE(m_cache->WaitForJobs());
    EXPECT_EQ(RecordOf(*block, m_box), nullptr);
    EXPECT_FALSE(far->IsDirty());
}

// Queued jobs name a node without holding it: a node the room drops while
// its jobs wait goes at once (with what it holds), and the jobs still drop
// its records.
TEST_F(CapturePassTest, QueuedJobsHoldNoNodeYetDropItsRecords) {
    auto block = Block({0, 0, 0});
    block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
    ASSERT_NE(RecordOf(*block, m_box), nullptr);
    const std::weak_ptr<NodeBase> gone = m_box;
    {
        QueueGate gate(*m_cache);
        m_box->SetLocalPosition({0.05f, 0, 0});
        m_cache->UpdateCacheForMovedObject(m_box);
        // Queues the removal job itself.
        ASSERT_TRUE(m_scene.RemoveNode(m_box->GetID(), false));
        // The test gives up its own references, so if the node is still alive afterwards,
        // something in the cache or the scene holds it.
        m_box.reset();
        m_data.reset();
        EXPECT_TRUE(gone.expired()) << "a queued job holds the node";
    }
    ASSERT_TRUE(m_cache->WaitForJobs());
    for (const GeometryCacheData& record : *block->GetData()) {
        // The weak pointer has expired by now, so the node can't be reached through it; the
        // records are matched by identity alone.
        EXPECT_FALSE(record.IsOfNode(gone));
    }
    EXPECT_NE(RecordOf(*block, m_wall), nullptr);
}

TEST_F(CapturePassTest, ShutdownEndsJobsAndRefusesNewOnes) {
    m_scene.Sensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeFullBlock);
    auto camera = test::MakeMeshingCamera(&m_scene);
    // Five rounds of captures and moves are queued without waiting, so that Shutdown is likely to
    // find work under way.
    for (int i = 0; i < 5; ++i) {
        m_cache->CaptureFromCamera(camera);
        m_cache->UpdateCacheForMovedObject(m_wall);
    }
    m_cache->Shutdown();
    EXPECT_FALSE(m_cache->SubmitJob([] {}));
    // After the shutdown there is no thread left to wait for, so the call must return false and
    // not block.
    EXPECT_FALSE(m_cache->WaitForJobs());
    // A second shutdown must do no harm, since the scene may also shut its cache down when it is
    // destroyed.
    m_cache->Shutdown();
}

// Readers on other threads while the capture jobs run: raycasts, the
// non-empty walk, record lists and face sets, the renderer's update, and a
// clear. Meant for the thread sanitizer.
TEST_F(CapturePassTest, ReadersRaceCaptureAndClear) {
    m_scene.Sensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeCameraFacing);
    auto camera = test::MakeMeshingCamera(&m_scene);
    std::atomic<bool> done{false};
    std::atomic<int> hits{0};
    std::thread reader([&] {
        while (!done.load()) {
            const auto blocks = m_cache->GetNonEmptyBlocks();
            const auto found = RaycastCacheBlocks(blocks, Ray{{-2, 0, -0.3f}, {1, 0, 0}}, false);
            hits += found.empty() ? 0 : 1;
            for (const auto& weak : blocks) {
                // The clear may drop a block between the walk and this line, so the pointer is
                // checked.
                if (auto block = weak.lock()) {
                    // Holding the list keeps it alive through the loop, even if a capture
                    // publishes a new one meanwhile.
                    const auto records = block->GetData();
                    for (const GeometryCacheData& record : *records) {
                        (void)record.GetFaces()->size();
                    }
                }
            }
            m_scene.Sensing().GetObservedGeometryCacheRenderer().UpdateCacheData(&m_scene);
        }
    });
    for (int frame = 0; frame < 60; ++frame) {
        // Sixty frames at 0.3 radians take the camera nearly three times round a circle of radius
        // 2, so different faces come into view.
        const float angle = 0.3f * frame;
        camera->SetWorldPosition({-2.0f * std::cos(angle), 0.0f, -2.0f * std::sin(angle)});
        camera->SetWorldRotation(glm::quat(glm::vec3(0.0f, glm::half_pi<float>() - angle, 0.0f)));
        // The result is ignored: a frame that arrives while a capture is under way is refused.
        m_cache->CaptureFromCamera(camera);
        // The clear comes halfway, so the reader meets blocks from before it and new ones made
        // after it.
        if (frame == 30) {
            m_cache->Clear();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reader keeps running until the last capture job has ended, so the jobs are raced to the
    // end.
    ASSERT_TRUE(m_cache->WaitForJobs());
    done.store(true);
    reader.join();
    EXPECT_FALSE(m_cache->IsCaptureInProgress());
}

}  // namespace
}  // namespace qv
