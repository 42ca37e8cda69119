// Plane finding: the coplanar-feature settings, growth, classification and
// merging, block features, boundaries and inner planes, the shared pass over
// the cache, and the coplanar renderer's job control.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <glm/gtc/constants.hpp>

#include <dorvalegeometry/plane/convexhull.h>
#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalesensing/planefinding.h>
#include <dorvalescene/core/loadactivity.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

using namespace std::chrono_literals;

using test::MakeFloorQuad;
using test::MakeQuad;
using test::MakeSurface;

// Width and height depend on the frame a rectangle was fitted in, so the tests compare this
// product wherever the order of the two sides is not what they check.
float Area(const CoPlanarFeature::PlanarData& plane) {
    return plane.width * plane.height;
}

// gtest builds a fresh fixture for each test, so a threshold changed through Settings() lasts for
// the rest of that test, including later rows of its table, but does not reach the next one. Usual
// order in a test: AddToRoom, then Feature for a hand-grown feature, or Capture and FindAll for
// the path through the cache's blocks.
class PlaneFindingTest : public ::testing::Test {
protected:
    void SetUp() override { m_cache = m_scene.Sensing().GetObservedGeometryCache(); }

    CoPlanarSettings& Settings() { return m_scene.Sensing().GetCoPlanarSettings(); }

    // The node is updated right after it joins the room, because Feature reads its world transform
    // and Capture its bounding box. The ASSERT returns from this helper only: the test that called
    // it carries on with a failure recorded.
    void AddToRoom(const std::shared_ptr<NodeBase>& node) {
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        node->UpdateIfDirty();
    }

    // A feature of node's first entry seeded at face seed, grown by the
    // other faces listed.
    std::shared_ptr<CoPlanarFeature> Feature(const std::shared_ptr<MeshNode>& node, uint32_t seed,
                                             const std::vector<uint32_t>& more = {}) {
        // Only the first mesh entry is used, so the face numbers of a test are triangle numbers in
        // that entry's index list: with {0, 1, 2, 0, 2, 3}, face 1 is the triangle 0, 2, 3.
        std::shared_ptr<MeshEntry> entry = node->GetMesh()->GetMeshEntries()[0];
        // The seed face fixes the feature's starting frame, which is why the choice of seed
        // matters to the rotation-step test. The settings are passed as a pointer to the scene's
        // own object.
        auto feature = std::make_shared<CoPlanarFeature>(&m_scene, &Settings(), seed, entry, node,
                                                         node->GetWorldTransform());
        for (uint32_t face : more) {
            // Each listed face must be accepted. A test that expects a refusal calls AddFace
            // itself instead of listing the face here.
            EXPECT_TRUE(feature->AddFace(face, entry, node, node->GetWorldTransform())) << face;
        }
        return feature;
    }

    // Every block of node's box captures it whole.
    void Capture(const std::shared_ptr<NodeBase>& node) {
        // The cache hands out weak pointers, and the temporary from lock() keeps the block alive
        // until the capture call has returned.
        for (const auto& weak : m_cache->GetOrCreateBlocks(node->GetAABB())) {
            weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
        }
    }

    // An empty optional means the pass was stopped, which is not the same as a pass that found
    // nothing. Here a stop is a failure, and the empty list returned in its place lets the
    // caller's size check fail instead of throwing on a missing value.
    std::vector<CoPlanarFeaturePtr> FindAll() {
        std::optional<std::vector<CoPlanarFeaturePtr>> found =
            FindCoPlanarFeatures(m_cache->GetNonEmptyBlocks(), true);
        EXPECT_TRUE(found.has_value());
        return found.value_or(std::vector<CoPlanarFeaturePtr>{});
    }

    // Declared before m_cache, so it is destroyed after it: members go in reverse order, and the
    // fixture's hold on the cache ends while the scene still exists.
    qv::test::SensedScene m_scene;
    std::shared_ptr<ObservedGeometryCache> m_cache;
};

// Three ways of dealing with a bad value are told apart: raised or lowered to a limit, refused so
// that the previous value stays, or replaced by the default when the stored type is wrong.
TEST(CoPlanarSettings, MissingOrUnusableValuesFallBackToSaneOnes) {
    CoPlanarSettings settings;
    cfg::ConfigurationState state;
    settings.RegisterSettings(&state);
    // Nothing configured: the defaults, never zero.
    EXPECT_EQ(settings.GetNormalThreshold(), 5.0f);
    EXPECT_EQ(settings.GetSampleStepSize(), 0.05f);
    EXPECT_EQ(settings.GetSampleRotationStepSize(), 1.0f);
    EXPECT_GT(settings.GetHalfThicknessThreshold(), 0.0f);

    // Each row writes one key into the state and reads the result back through a pointer to the
    // matching getter, so the path from state to settings is covered as well as the limit itself.
    struct Case {
        const char* key;
        float value;
        float (CoPlanarSettings::*get)() const;
        float expected;
    };
    // The order of the rows matters, since they all act on the same settings object. The sample
    // step is first set to 0.02; the 0 and -3 rows then expect 0.02 because the value is kept, not
    // because it is a limit. A positive but tiny 1e-9 is raised to 0.001 instead of being refused.
    const Case cases[] = {
        {"CoPlanarNormalThreshold", 0.0f, &CoPlanarSettings::GetNormalThreshold, 0.01f},  // no exact-alignment demand
        {"CoPlanarNormalThreshold", 170.0f, &CoPlanarSettings::GetNormalThreshold, 45.0f},
        {"CoPlanarHorizontalThreshold", 0.0f, &CoPlanarSettings::GetHorizontalThreshold, 0.01f},
        {"CoPlanarHalfThicknessThreshold", -1.0f, &CoPlanarSettings::GetHalfThicknessThreshold, 1e-5f},
        {"CoPlanarSampleStepSize", 0.02f, &CoPlanarSettings::GetSampleStepSize, 0.02f},
        {"CoPlanarSampleStepSize", 0.0f, &CoPlanarSettings::GetSampleStepSize, 0.02f},   // refused, kept
        {"CoPlanarSampleStepSize", -3.0f, &CoPlanarSettings::GetSampleStepSize, 0.02f},  // refused, kept
        {"CoPlanarSampleStepSize", 1e-9f, &CoPlanarSettings::GetSampleStepSize, 0.001f},
        {"CoPlanarSampleRotationStepSize", 0.0f, &CoPlanarSettings::GetSampleRotationStepSize, 1.0f},
        {"CoPlanarSampleRotationStepSize", 1e-6f, &CoPlanarSettings::GetSampleRotationStepSize, 1.0f},
        {"CoPlanarSampleRotationStepSize", NAN, &CoPlanarSettings::GetSampleRotationStepSize, 1.0f},
    };
    for (const Case& c : cases) {
        state.SetFloat(c.key, c.value);
        // The inner parentheses are required: a call binds tighter than .*, so without them the
        // compiler would try to call c.get before applying it to the settings.
        EXPECT_FLOAT_EQ((settings.*c.get)(), c.expected) << c.key << " = " << c.value;
    }
    // A bool under a float key gives the default 0.1 rather than a conversion of true to 1.
    state.SetBool("CoPlanarDistanceThreshold", true);
    EXPECT_EQ(settings.GetDistanceThreshold(), 0.1f) << "another type takes the default";
    settings.SetMinFragmentArea(0.3f);
    EXPECT_EQ(state.GetValueOrDefault("CoPlanarMinFragmentArea").float_value(), 0.3f) << "setters write back";
    // The binding works in both directions until this call: state changes reach the settings, and
    // setters write into the state. Afterwards the 2.0 stored below must leave the 0.3 in place.
    settings.UnregisterSettings();
    state.SetFloat("CoPlanarMinFragmentArea", 2.0f);
    EXPECT_EQ(settings.GetMinFragmentArea(), 0.3f) << "an unbound state no longer reaches the settings";
}

// A rectangle's bounding box repeats every quarter turn, so only angles below 90 degrees need
// sampling. The expected count is the whole number of steps in 90, and at least one: 90 / 45 gives
// 2, 90 / 60 gives 1, and 400 still gives 1.
TEST(CoPlanarSettings, RotationStepDecidesTheSampledAngles) {
    CoPlanarSettings settings;
    struct Case {
        float step;
        int angles;
    };
    // 0 is refused: the default step of 1 degree stays.
    for (const Case& c : {Case{0, 90}, Case{45, 2}, Case{60, 1}, Case{90, 1}, Case{400, 1}, Case{0.25f, 90}}) {
        // The rows share one settings object. The 0 row has to come first to show that the default
        // stays, and the 0.25 row, which follows 400, shows a small step being raised to 1 degree
        // (90 angles) rather than ignored.
        settings.SetSampleRotationStepSize(c.step);
        EXPECT_EQ(settings.GetOuterPlaneSampleCount(), c.angles) << c.step;
    }
}

// Two scenes in one process, each bound to its own settings: neither sees
// the other's values, and each scene's features grow and merge by its own.
TEST(CoPlanarSettings, EachSceneKeepsItsOwn) {
    qv::test::SensedScene first;
    qv::test::SensedScene second;
    cfg::ConfigurationState firstState;
    cfg::ConfigurationState secondState;
    first.Sensing().GetCoPlanarSettings().RegisterSettings(&firstState);
    second.Sensing().GetCoPlanarSettings().RegisterSettings(&secondState);
    struct Case {
        const char* key;
        float firstValue;
        float secondValue;
        float (CoPlanarSettings::*get)() const;
    };
    // Both values of a row lie within the accepted ranges and differ from each other, so a value
    // shared between the scenes would show up in one of the two getters.
    const Case cases[] = {
        {"CoPlanarDistanceThreshold", 1.6f, 0.1f, &CoPlanarSettings::GetDistanceThreshold},
        {"CoPlanarNormalThreshold", 20.0f, 2.0f, &CoPlanarSettings::GetNormalThreshold},
        {"CoPlanarMinHoleSize", 0.5f, 0.2f, &CoPlanarSettings::GetMinHoleSize},
        {"CoPlanarSampleStepSize", 0.02f, 0.2f, &CoPlanarSettings::GetSampleStepSize},
    };
    for (const Case& c : cases) {
        // Both states are written before either getter is read. If the settings were shared, the
        // second write would overwrite the first and the first scene's check would fail.
        firstState.SetFloat(c.key, c.firstValue);
        secondState.SetFloat(c.key, c.secondValue);
        EXPECT_FLOAT_EQ((first.Sensing().GetCoPlanarSettings().*c.get)(), c.firstValue) << c.key;
        EXPECT_FLOAT_EQ((second.Sensing().GetCoPlanarSettings().*c.get)(), c.secondValue) << c.key;
    }
    first.Sensing().GetCoPlanarSettings().SetUpdateIntervalMs(7);
    EXPECT_EQ(first.Sensing().GetCoPlanarSettings().GetUpdateIntervalMs(), 7);
    // 500 is the interval's default, untouched by the 7 set on the other scene. The second state
    // was never given this key, so reading it yields an int value of 0.
    EXPECT_EQ(second.Sensing().GetCoPlanarSettings().GetUpdateIntervalMs(), 500);
    EXPECT_EQ(secondState.GetValueOrDefault("CoPlanarUpdateIntervalMs").int_value(), 0)
        << "a setter writes back to its own scene's state only";

    // A gap of 1.5 between two floor squares: within the first scene's
    // distance threshold, beyond the second's.
    for (Scene* scene : {&first, &second}) {
        // The first square ends at x = 1 and the second starts at x = 2.5. With the thresholds
        // left by the table above, 1.6 bridges the gap of 1.5 and 0.1 does not.
        auto left = MakeFloorQuad(scene, "left", 0, 0, 1, 1);
        auto apart = MakeFloorQuad(scene, "apart", 2.5f, 0, 3.5f, 1);
        std::vector<std::shared_ptr<CoPlanarFeature>> features;
        for (const auto& node : {left, apart}) {
            ASSERT_TRUE(scene->GetRoomSceneGraph()->AddTopLevelNode(node));
            node->UpdateIfDirty();
            std::shared_ptr<MeshEntry> entry = node->GetMesh()->GetMeshEntries()[0];
            // CoPlanarSettingsOf looks the settings up from the plain Scene pointer, so each
            // feature follows the thresholds of the scene it was built for.
            features.push_back(std::make_shared<CoPlanarFeature>(scene, &SceneSensing::CoPlanarSettingsOf(scene), 0,
                                                                  entry, node, node->GetWorldTransform()));
            EXPECT_TRUE(features.back()->AddFace(1, entry, node, node->GetWorldTransform()));
        }
        // The expected result is true for the first scene and false for the second, although the
        // geometry is identical in both.
        EXPECT_EQ(features[0]->Merge(*features[1]), scene == &first);
    }
}

// Winding decides the side a triangle faces. In the flipped square, 0, 1, 2 gives the normal (0,
// 1, 0), while 0, 3, 2 gives (0, -1, 0). The two share a plane and an edge, and still must not end
// up in one feature.
TEST_F(PlaneFindingTest, OppositeWindingsNeverJoin) {
    const std::vector<glm::vec3> square = {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}};
    auto same = MakeSurface(&m_scene, "same", square, {0, 1, 2, 0, 2, 3});
    auto flipped = MakeSurface(&m_scene, "flipped", square, {0, 1, 2, 0, 3, 2});
    AddToRoom(same);
    AddToRoom(flipped);
    std::shared_ptr<MeshEntry> sameEntry = same->GetMesh()->GetMeshEntries()[0];
    std::shared_ptr<MeshEntry> flippedEntry = flipped->GetMesh()->GetMeshEntries()[0];

    auto grown = Feature(same, 0);
    EXPECT_TRUE(grown->AddFace(1, sameEntry, same, same->GetWorldTransform()));
    auto refused = Feature(flipped, 0);
    EXPECT_FALSE(refused->AddFace(1, flippedEntry, flipped, flipped->GetWorldTransform()))
        << "coplanar but facing the other way";
    // Merge has to apply the same rule as AddFace. Otherwise two features, each correct by itself,
    // could be joined across the two sides.
    EXPECT_FALSE(refused->Merge(*Feature(flipped, 1)));

    // Through a block: the flipped square stays two features.
    Capture(flipped);
    std::shared_ptr<GeometryCacheBlock> block = m_cache->GetNonEmptyBlocks().front().lock();
    const auto features = block->GetCoPlanarFeatures();
    ASSERT_EQ(features->size(), 2u);
    // Opposite unit normals have a dot product of -1; the limit of -0.99 leaves room for rounding.
    EXPECT_LT(glm::dot((*features)[0]->GetPlane().normal, (*features)[1]->GetPlane().normal), -0.99f);
}

// Orientation is taken from the geometry, and the entry's flags are then filtered by it, so a mark
// that does not fit the orientation is dropped instead of changing how the plane is classified.
TEST_F(PlaneFindingTest, OrientationAndSemanticFlags) {
    struct Case {
        const char* name;
        std::vector<glm::vec3> corners;  // counter-clockwise from the front
        uint32_t entryFlags;
        int32_t orientation;
        uint32_t flags;
    };
    // In the two "almost" rows a rise of 0.0524 over a length of 1 is atan(0.0524), about 3
    // degrees. The ramp rises 1 over 1, so at 45 degrees it is far from both level and upright.
    const Case cases[] = {
        {"floor", {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}}, 0x80, kPlaneHorizontal, 0x80},
        {"ceiling", {{0, 2, 0}, {1, 2, 0}, {1, 2, 1}, {0, 2, 1}}, 0x40, kPlaneHorizontal, 0x40},
        {"floor-marked wall", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 0x80, kPlaneVertical, 0},
        {"wall", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, 0x100 | 0x200, kPlaneVertical, 0x100 | 0x200},
        {"wall-marked floor", {{0, 0, 0}, {0, 0, 1}, {1, 0, 1}, {1, 0, 0}}, 0x100, kPlaneHorizontal, 0},
        {"ramp", {{0, 0, 0}, {1, 0, 0}, {1, 1, -1}, {0, 1, -1}}, 0x1C0, kPlaneArbitrary, 0},
        // 3 degrees off level and off vertical: within the 5-degree defaults.
        {"almost level", {{0, 0, 0}, {0, 0.0524f, 1}, {1, 0.0524f, 1}, {1, 0, 0}}, 0, kPlaneHorizontal, 0},
        {"almost upright", {{0, 0, 0}, {1, 0, 0}, {1, 1, 0.0524f}, {0, 1, 0.0524f}}, 0, kPlaneVertical, 0},
    };
    for (const Case& c : cases) {
        auto node = MakeQuad(&m_scene, c.name, c.corners[0], c.corners[1], c.corners[2], c.corners[3], c.entryFlags);
        AddToRoom(node);
        auto feature = Feature(node, 0, {1});
        EXPECT_EQ(feature->GetOrientation(), c.orientation) << c.name;
        EXPECT_EQ(feature->GetSemanticFlags(), c.flags) << c.name;
        // Orientation and flags must also be carried into the plane data handed to callers; one is
        // checked on each of the two outer-plane variants.
        EXPECT_EQ(feature->GetOuterPlane(true).flags, c.flags) << c.name;
        EXPECT_EQ(feature->GetOuterPlane(false).type, c.orientation) << c.name;
    }
    // The mask 0x1C1 is 0x100 + 0x80 + 0x40 + 0x01. A vertical plane loses 0x80 and 0x40 and keeps
    // 0x101, a horizontal one loses 0x100 and keeps 0xC1, and an arbitrary one loses all three.
    // Bit 0x01 passes in every case.
    EXPECT_EQ(CoPlanarFeature::FilterSemanticFlags(kPlaneVertical, 0x1C1), 0x101u);
    EXPECT_EQ(CoPlanarFeature::FilterSemanticFlags(kPlaneHorizontal, 0x1C1), 0xC1u);
    EXPECT_EQ(CoPlanarFeature::FilterSemanticFlags(kPlaneArbitrary, 0x1C1), 0x1u);
}

TEST_F(PlaneFindingTest, TheRotationStepDecidesHowTightTheOuterRectangleIs) {
    // A 1 x tan(30 deg) floor rectangle seeded from the triangle whose first
    // edge is its diagonal: the least-area box lies 30 degrees off the seed
    // frame.
    const float depth = std::tan(glm::radians(30.0f));
    auto node = MakeSurface(&m_scene, "slab", {{0, 0, 0}, {0, 0, depth}, {1, 0, depth}, {1, 0, 0}},
                            {0, 1, 2, 0, 2, 3});
    AddToRoom(node);
    struct Case {
        float step;
        float area;
        float tolerance;
    };
    // 45 samples 0 and 45 degrees (15 off the sides); 60 only 0 (30 off).
    const float at15 = (std::cos(glm::radians(15.0f)) + depth * std::sin(glm::radians(15.0f))) *
                       (std::sin(glm::radians(15.0f)) + depth * std::cos(glm::radians(15.0f)));
    // The same formula at 30 degrees gives about 1.155 x 1 = 1.155, twice the slab's real area.
    const float at30 = (std::cos(glm::radians(30.0f)) + depth * std::sin(glm::radians(30.0f))) *
                       (std::sin(glm::radians(30.0f)) + depth * std::cos(glm::radians(30.0f)));
    // Steps of 1 and 10 both land exactly on the 30 degrees needed, so they reach the true area.
    // The coarser steps miss it, and the expected area grows with the remaining error.
    for (const Case& c : {Case{1, depth, 1e-4f}, Case{10, depth, 1e-4f}, Case{45, at15, 1e-4f},
                          Case{60, at30, 1e-4f}}) {
        // Set before the feature is built, so that its outer rectangles are fitted with this row's
        // step.
        Settings().SetSampleRotationStepSize(c.step);
        // Face 0 runs (0,0,0) -> (0,0,depth): seeded from face 1, whose
        // first edge is the diagonal.
        auto feature = Feature(node, 1, {0});
        EXPECT_NEAR(Area(feature->GetOuterPlane(false)), c.area, c.tolerance) << c.step;
        EXPECT_NEAR(Area(feature->GetOuterPlane(true)), c.area, c.tolerance)
            << "a horizontal gravity plane takes the least-area box too; step " << c.step;
    }
}

// Merging is tested on pairs picked by hand. All five nodes are in the room together, but Merge
// sees only the two features it is given, so the other nodes have no influence on a row.
TEST_F(PlaneFindingTest, FeaturesMergeWhenCloseOrTouching) {
    auto left = MakeFloorQuad(&m_scene, "left", 0, 0, 1, 1);
    auto right = MakeFloorQuad(&m_scene, "right", 1, 0, 2, 1);  // shares an edge, another node
    auto apart = MakeFloorQuad(&m_scene, "apart", 2.5f, 0, 3.5f, 1);
    auto above = MakeFloorQuad(&m_scene, "above", 1, 0, 2, 1, 0.5f);
    auto facingDown = MakeQuad(&m_scene, "down", {1, 0, 0}, {2, 0, 0}, {2, 0, 1}, {1, 0, 1});
    for (const auto& node : {left, right, apart, above, facingDown}) {
        AddToRoom(node);
    }
    struct Case {
        std::shared_ptr<MeshNode> other;
        float distanceThreshold;
        bool merges;
    };
    // The pair left and apart appears twice with only the threshold changed, which pins the result
    // on the distance and not on some other difference between the squares.
    const Case cases[] = {
        {right, 0.1f, true},        // centres 1 apart, but the rectangles touch
        {apart, 0.1f, false},       // a gap of 1.5
        {apart, 1.6f, true},        // corner to edge within the threshold
        {above, 0.1f, false},       // parallel, half a metre up
        {facingDown, 0.1f, false},  // same place, other side
    };
    for (const Case& c : cases) {
        Settings().SetDistanceThreshold(c.distanceThreshold);
        // Both features are built anew for each row, since a successful Merge changes the receiver
        // in place and would carry its extra faces into the next row.
        auto feature = Feature(left, 0, {1});
        auto other = Feature(c.other, 0, {1});
        const uint64_t id = feature->GetID();
        EXPECT_EQ(feature->Merge(*other), c.merges) << c.other->GetName();
        // Each square contributes two triangles, so a merge gives 2 + 2 = 4, and a refused merge
        // must leave the receiver at 2 with nothing half added.
        EXPECT_EQ(feature->GetFaceCount(), c.merges ? 4u : 2u) << c.other->GetName();
        EXPECT_EQ(other->GetFaceCount(), 2u) << "the other feature is left as it was";
        // The receiver keeps its identity whether or not it absorbed the other feature, so an ID
        // held elsewhere still refers to it.
        EXPECT_EQ(feature->GetID(), id);
        if (c.merges) {
            const CoPlanarFeature::PlanarData merged = feature->GetOuterPlane(true);
            // The merged rectangle is 2 x 1 for the touching pair and 3.5 x 1 for the pair with a
            // gap, because the outer plane also covers the empty space in between. Either is well
            // above the area 1 of a single square.
            EXPECT_GT(Area(merged), 1.9f) << "the outer plane spans both";
        }
    }
}

// A block keeps its feature list and hands out the same shared list until its records change. The
// checks compare pointers, so they prove reuse or rebuilding and not merely equal contents.
TEST_F(PlaneFindingTest, BlockFeaturesAreRebuiltOnlyAfterAChange) {
    auto big = MakeFloorQuad(&m_scene, "big", -0.4f, -0.4f, 0.4f, 0.4f);                    // 0.64
    auto small = MakeFloorQuad(&m_scene, "small", -0.25f, -0.25f, 0.25f, 0.25f, 0.2f);       // 0.25
    auto tiny = MakeFloorQuad(&m_scene, "tiny", -0.05f, -0.05f, 0.05f, 0.05f, 0.4f);        // 0.01
    // Added from smallest to largest, so the largest-first order checked below cannot simply be
    // the order of insertion. The squares lie at heights 0, 0.2 and 0.4 and remain separate
    // features.
    for (const auto& node : {tiny, small, big}) {
        AddToRoom(node);
    }
    std::shared_ptr<GeometryCacheBlock> block = m_cache->GetBlock({0, 0, 0}, true).lock();
    // Holding on to this list matters for the comparison below: while it is alive, its address
    // cannot be reused by a newly built one.
    auto never = block->GetCoPlanarFeatures();
    EXPECT_TRUE(never->empty());
    EXPECT_NE(block->GetCoPlanarFeatures(), never) << "a block never captured builds again on every request";

    // The limit lies between the areas of the small square (0.25) and the tiny one (0.01), and is
    // set before the first list is built from captured records.
    Settings().SetMinFragmentArea(0.2f);
    block->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
    auto first = block->GetCoPlanarFeatures();
    ASSERT_EQ(first->size(), 2u) << "the tiny square is below the fragment area";
    EXPECT_NEAR(Area((*first)[0]->GetOuterPlane(false)), 0.64f, 1e-4f) << "largest first";
    EXPECT_NEAR(Area((*first)[1]->GetOuterPlane(false)), 0.25f, 1e-4f);
    EXPECT_EQ(block->GetCoPlanarFeatures(), first) << "unchanged records: the same list";

    // The square is dropped from the block only; its node stays in the room when the block
    // captures again. The test therefore asks for a new list object and makes no claim about how
    // many features it holds.
    block->RemoveObject(small, false);
    block->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
    auto second = block->GetCoPlanarFeatures();
    EXPECT_NE(second, first);
    // Readers may still be walking a list they were given, so a rebuild has to produce another
    // list and leave the old one with its two features.
    EXPECT_EQ(first->size(), 2u) << "a published list never changes";
}

// An edge used by one triangle belongs to the boundary, an edge used by two is interior. Fragments
// are the parts connected through shared edges, and finalising sorts each fragment's boundary
// edges into an outer loop, holes and a hull.
TEST_F(PlaneFindingTest, FragmentsLoopsAndHoles) {
    // A 3 x 3 floor square with a 1 x 1 hole in its middle, eight triangles.
    const std::vector<glm::vec3> ring = {{0, 0, 0}, {0, 0, 3}, {3, 0, 3}, {3, 0, 0},
                                         {1, 0, 1}, {1, 0, 2}, {2, 0, 2}, {2, 0, 1}};
    // Vertices 0 to 3 are the outer corners and 4 to 7 the inner ones. Eight triangles have 24
    // sides; 8 interior edges are each used twice, which leaves 24 - 16 = 8 boundary edges, four
    // outside and four around the hole.
    auto framed = MakeSurface(&m_scene, "framed", ring,
                              {0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7});
    // Two triangles that share only a vertex.
    auto bowtie = MakeSurface(&m_scene, "bowtie", {{5, 0, 0}, {5, 0, 1}, {6, 0, 1}, {7, 0, 1}, {7, 0, 2}},
                              {0, 1, 2, 2, 4, 3});
    auto square = MakeFloorQuad(&m_scene, "square", 10, 0, 11, 1);
    for (const auto& node : {framed, bowtie, square}) {
        AddToRoom(node);
    }

    auto plain = Feature(square, 0, {1});
    // Fetched before finalising and read again afterwards: the list holds pointers to the
    // feature's own records, so the loops and the hull appear in it without another call.
    BoundaryList boundaries = plain->GetBoundaries();
    ASSERT_EQ(boundaries.size(), 1u);
    EXPECT_EQ(boundaries[0]->edges.size(), 4u) << "the diagonal is interior";
    EXPECT_FALSE(boundaries[0]->HasHull());
    plain->FinalizeBoundaries();
    EXPECT_EQ(boundaries[0]->GetOuterLoop().size(), 4u);
    EXPECT_TRUE(boundaries[0]->GetHoles().empty());
    ASSERT_TRUE(boundaries[0]->HasHull());
    EXPECT_EQ(boundaries[0]->GetHull()->GetOrderedHullList().size(), 4u);

    auto withHole = Feature(framed, 0, {1, 2, 3, 4, 5, 6, 7});
    withHole->FinalizeBoundaries();
    boundaries = withHole->GetBoundaries();
    ASSERT_EQ(boundaries.size(), 1u);
    EXPECT_EQ(boundaries[0]->edges.size(), 8u);
    EXPECT_EQ(boundaries[0]->GetOuterLoop().size(), 4u);
    ASSERT_EQ(boundaries[0]->GetHoles().size(), 1u);
    // Edge 4-5 runs from (1, 0, 1) to (1, 0, 2), along the inner square. Finding it among the
    // holes shows that the two loops were not swapped.
    EXPECT_TRUE(boundaries[0]->GetHoles()[0].count(BoundaryEdge(4, 5)) == 1) << "the inner square is the hole";
    ASSERT_TRUE(boundaries[0]->HasHull());
    EXPECT_EQ(boundaries[0]->GetHull()->GetHoleCount(), 1u);

    // Both minimum sizes are set to zero so that neither of the small triangles is filtered out
    // before the fragments are counted.
    Settings().SetMinInnerPlaneSize(0.0f);
    Settings().SetMinInnerPlaneArea(0.0f);
    auto split = Feature(bowtie, 0, {1});
    EXPECT_EQ(split->GetBoundaries().size(), 2u) << "a shared vertex does not join fragments";

    // The square is 1 wide, below the 1.5 now required. A new feature is built, so its fragments
    // are worked out under the new minimum.
    Settings().SetMinInnerPlaneSize(1.5f);
    EXPECT_TRUE(Feature(square, 0, {1})->GetBoundaries().empty()) << "a fragment narrower than the minimum goes";
}

// Inner planes are rectangles that fit inside the surface, in contrast to the outer plane, which
// encloses it. They are derived from the hulls, so both variants are empty until
// FinalizeBoundaries has run.
TEST_F(PlaneFindingTest, InnerPlanesComeFromTheHulls) {
    const std::vector<glm::vec3> ring = {{0, 0, 0}, {0, 0, 3}, {3, 0, 3}, {3, 0, 0},
                                         {1, 0, 1}, {1, 0, 2}, {2, 0, 2}, {2, 0, 1}};
    auto framed = MakeSurface(&m_scene, "framed", ring,
                              {0, 1, 5, 0, 5, 4, 1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7});
    AddToRoom(framed);
    auto feature = Feature(framed, 0, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_TRUE(feature->GetInnerPlanes(false).empty()) << "no hulls yet";
    EXPECT_TRUE(feature->GetInnerPlanes(true).empty());

    feature->FinalizeBoundaries();
    const std::vector<CoPlanarFeature::PlanarData> inner = feature->GetInnerPlanes(false);
    ASSERT_EQ(inner.size(), 1u) << "finalising brings the inner planes";
    // The rectangle search moves in steps of this size, so its result can only be expected to
    // within a few steps. The tolerance is tied to the setting: with a step of 0.05 it comes to
    // 0.125.
    const float step = Settings().GetSampleStepSize();
    // The largest rectangle beside the hole is a 3 x 1 strip.
    EXPECT_NEAR(std::max(inner[0].width, inner[0].height), 3.0f, 2.5f * step);
    EXPECT_NEAR(std::min(inner[0].width, inner[0].height), 1.0f, 2.5f * step);
    EXPECT_EQ(inner[0].id, feature->GetID());
    EXPECT_TRUE(inner[0].valid);
    EXPECT_EQ(inner[0].type, kPlaneHorizontal);
    EXPECT_EQ(inner[0].boundaries.size(), 1u);
    // The plane's rotation carries its local z axis onto its normal, so for this floor the result
    // has to point straight up.
    const glm::vec3 normal = inner[0].rotation * glm::vec3(0, 0, 1);
    EXPECT_NEAR(normal.y, 1.0f, 1e-4f);
    EXPECT_NEAR(inner[0].position.y, 0.0f, 1e-4f);
    ASSERT_EQ(feature->GetInnerPlanes(true).size(), 1u);
    EXPECT_EQ(feature->GetInnerPlanes(true)[0].id, feature->GetID());
}

TEST_F(PlaneFindingTest, TheCachePassMergesAcrossBlocks) {
    // A 2 x 2 floor over nine blocks and a wall over more: every block holds
    // the whole surface, and the pass makes one feature of each.
    auto floor = MakeFloorQuad(&m_scene, "floor", -0.9f, -0.9f, 1.1f, 1.1f, 0.0f, 0x80);
    auto wall = test::MakeWallX(&m_scene, "wall", 1.7f, 0.0f, -0.9f, 2.0f, 1.1f, 3, 2);
    AddToRoom(floor);
    AddToRoom(wall);
    Capture(floor);
    Capture(wall);
    // Guards the purpose of the test: with only a block or two, a result of two features would say
    // little about merging across blocks.
    ASSERT_GT(m_cache->GetNonEmptyBlocks().size(), 6u);
    const std::vector<CoPlanarFeaturePtr> features = FindAll();
    ASSERT_EQ(features.size(), 2u);
    for (const CoPlanarFeaturePtr& feature : features) {
        const CoPlanarFeature::PlanarData plane = feature->GetOuterPlane(true);
        // The order of the two features is not assumed; each is recognised by its orientation.
        if (feature->GetOrientation() == kPlaneHorizontal) {
            // The floor runs from -0.9 to 1.1 on both axes, so its area is 2 x 2 = 4 and its
            // centre lies at (-0.9 + 1.1) / 2 = 0.1. Each block holds the same faces, so a failed
            // merge would show as extra features.
            EXPECT_NEAR(Area(plane), 4.0f, 1e-3f);
            EXPECT_NEAR(plane.position.x, 0.1f, 1e-4f);
            EXPECT_NEAR(plane.position.z, 0.1f, 1e-4f);
            EXPECT_EQ(plane.flags, 0x80u);
        } else {
            EXPECT_NEAR(plane.width, 2.0f, 1e-4f);
            EXPECT_NEAR(plane.height, 2.0f, 1e-4f);
            EXPECT_NEAR(plane.position.x, 1.7f, 1e-4f);
        }
        EXPECT_TRUE(plane.valid);
        EXPECT_FALSE(feature->GetInnerPlanes(true).empty()) << "finalised by the pass";
    }
    // The callback asks for a stop from the beginning. The result must be an empty optional and
    // not an empty list, which a caller could mistake for a room without planes.
    EXPECT_FALSE(FindCoPlanarFeatures(m_cache->GetNonEmptyBlocks(), true, [] { return true; }).has_value())
        << "a stopped pass gives nothing";
}

TEST_F(PlaneFindingTest, ANodeRemovedBeforeItsHullSkipsTheFragment) {
    auto square = MakeFloorQuad(&m_scene, "square", 0, 0, 1, 1);
    AddToRoom(square);
    auto feature = Feature(square, 0, {1});
    // The record is fetched while the node still exists, then examined again after the node has
    // gone.
    BoundaryList boundaries = feature->GetBoundaries();
    ASSERT_EQ(boundaries.size(), 1u);
    // The node leaves the room and goes: its records fail to sort, and a
    // hull of a record whose entry went is refused, not fatal.
    ASSERT_TRUE(m_scene.GetRoomSceneGraph()->RemoveTopLevelNode(square->GetID()));
    // Copies the edges and the entry reference into a separate record, so that ConvexHull::Create
    // can be called directly. The copied reference must not keep the mesh entry alive, or the
    // refusal below would not be reached.
    BoundaryData orphan;
    orphan.edges = boundaries[0]->edges;
    orphan.meshEntry = boundaries[0]->meshEntry;
    // The test's own pointer is the last thing to let go. It follows the removal from the room,
    // because the ID is needed for that call and the room would otherwise still hold the node.
    square.reset();
    feature->FinalizeBoundaries();
    EXPECT_FALSE(boundaries[0]->HasHull());
    EXPECT_EQ(ConvexHull::Create(orphan, orphan.edges, {}, glm::quat(1, 0, 0, 0), Plane(), Settings()), nullptr);
    // Without a hull there is nothing to fit a rectangle into, so the skipped fragment leaves the
    // list of inner planes empty.
    EXPECT_TRUE(feature->GetInnerPlanes(false).empty());
}

// Readers on several threads share the blocks' features while the blocks
// are captured again: every pass sees whole, consistent features.
TEST_F(PlaneFindingTest, ConcurrentPassesShareBlockFeatures) {
    auto floor = MakeFloorQuad(&m_scene, "floor", -0.9f, -0.9f, 1.1f, 1.1f);
    auto wall = test::MakeWallX(&m_scene, "wall", 1.7f, 0.0f, -0.9f, 2.0f, 1.1f, 3, 2);
    AddToRoom(floor);
    AddToRoom(wall);
    Capture(floor);
    Capture(wall);
    // The block list is taken once, before any thread starts, so the recapturing thread and all
    // readers work on the same blocks.
    const std::vector<ObservedGeometryCache::WeakBlock> blocks = m_cache->GetNonEmptyBlocks();
    std::atomic<bool> done{false};
    // The scene itself stays still while the blocks are captured again and again, so the right
    // answer is the same in every pass: one floor and one wall.
    std::thread recapture([&] {
        while (!done.load()) {
            for (const auto& weak : blocks) {
                std::shared_ptr<GeometryCacheBlock> block = weak.lock();
                block->MarkDirty();
                block->CaptureGeometry(test::SeeingEverything(kCaptureModeFullMesh));
            }
        }
    });
    std::vector<std::future<int>> passes;
    for (int t = 0; t < 3; ++t) {
        // Each reader counts its wrong results and returns the number, leaving the assertions to
        // the main thread.
        passes.push_back(std::async(std::launch::async, [&] {
            int wrong = 0;
            for (int i = 0; i < 8; ++i) {
                std::optional<std::vector<CoPlanarFeaturePtr>> found = FindCoPlanarFeatures(blocks, true);
                // The conditional operator binds more loosely than &&, so both a stopped pass and
                // a wrong number of features add 1.
                wrong += found && found->size() == 2u ? 0 : 1;
                for (const auto& weak : blocks) {
                    // Naming the list is necessary: looping over the dereferenced temporary would
                    // let go of the shared pointer before the loop body runs, and a recapture
                    // could then free the list.
                    const auto features = weak.lock()->GetCoPlanarFeatures();  // held while walked
                    for (const auto& feature : *features) {
                        // Several readers may finalise the same shared feature at the same moment,
                        // so this call has to cope with being repeated and with running
                        // concurrently.
                        feature->FinalizeBoundaries();
                        wrong += feature->GetInnerPlanes(true).empty() ? 1 : 0;
                    }
                }
            }
            return wrong;
        }));
    }
    for (auto& pass : passes) {
        // get() waits for each reader, so the recapturing thread keeps running until the last pass
        // has finished.
        EXPECT_EQ(pass.get(), 0);
    }
    // Must come before the join, since the recapture loop ends only when it sees this flag.
    done.store(true);
    recapture.join();
}

// The coplanar renderer's job control (drawing is in the GL tests).
class CoPlanarRendererTest : public PlaneFindingTest {
protected:
    // The base set-up comes first because AddToRoom and Capture need the scene and the cache. The
    // worker is then drained before the Reset, so each test starts with no job under way.
    void SetUp() override {
        PlaneFindingTest::SetUp();
        m_floor = MakeFloorQuad(&m_scene, "floor", -0.4f, -0.4f, 0.4f, 0.4f);
        AddToRoom(m_floor);
        Capture(m_floor);
        WaitForWorker();
        Renderer().Reset();
    }
    // Drains the worker before the fixture's members are destroyed, since a job still queued could
    // use the scene.
    void TearDown() override {
        WaitForWorker();
        PlaneFindingTest::TearDown();
    }

    CoPlanarRenderer& Renderer() { return m_scene.Sensing().GetCoPlanarRenderer(); }

    // Waits for a job queued after every other to run; a worker stuck in a
    // job fails the test (and its tear-down) instead of holding it.
    void WaitForWorker() {
        // The promise is shared with the job because the wait below can time out. The job may then
        // run after this function has returned, and a promise on the stack would be gone by that
        // time.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> ran = done->get_future();
        Renderer().SubmitToWorker([done] { done->set_value(); });
        ASSERT_EQ(ran.wait_for(std::chrono::milliseconds(test::ScaledWaitMs(30000))), std::future_status::ready)
            << "the renderer's worker never came to a job queued after its others";
    }

    // Holds the worker until the returned promise is set.
    std::shared_ptr<std::promise<void>> HoldWorker() {
        auto release = std::make_shared<std::promise<void>>();
        std::shared_future<void> released = release->get_future().share();
        Renderer().SubmitToWorker([released] { released.wait(); });
        return release;
    }

    std::shared_ptr<MeshNode> m_floor;
};

TEST_F(CoPlanarRendererTest, AJobIsQueuedOnceTheIntervalHasPassed) {
    // Tick adds up the frame times it is given, so the test controls time exactly and needs no
    // sleeping.
    CoPlanarRenderer& renderer = Renderer();
    // Queuing a job starts the count from zero.
    Renderer().SetRenderUpdateIntervalMs(1);
    // 2 ms exceeds the interval of 1 ms, so a job is queued and the accumulated time starts again
    // from zero for the count below.
    renderer.Tick(&m_scene, 2);
    WaitForWorker();

    // With the worker held, a queued job cannot finish, so the "in progress" state can be observed
    // without a race.
    auto release = HoldWorker();
    Renderer().SetRenderUpdateIntervalMs(100);
    // 6 x 16 = 96 ms stays below the interval of 100; the seventh frame brings it to 112 and
    // queues the job.
    for (int frame = 1; frame <= 6; ++frame) {
        renderer.Tick(&m_scene, 16);
    }
    EXPECT_FALSE(renderer.IsUpdateInProgress()) << "96 ms";
    renderer.Tick(&m_scene, 16);
    EXPECT_TRUE(renderer.IsUpdateInProgress()) << "112 ms";
    release->set_value();
    WaitForWorker();
    EXPECT_FALSE(renderer.IsUpdateInProgress());
    // The feature list is read only after the worker has been drained, when the job has published
    // its result: the 0.8 x 0.8 floor, area 0.64.
    ASSERT_EQ(renderer.GetFeatures()->size(), 1u);
    EXPECT_NEAR(Area(renderer.GetFeatures()->front()->GetOuterPlane(true)), 0.64f, 1e-4f);

    Renderer().SetRenderUpdateIntervalMs(0);
    // 20 x 16 = 320 ms would pass any small interval, so the absence of a job is due to the 0.
    for (int frame = 0; frame < 20; ++frame) {
        renderer.Tick(&m_scene, 16);
    }
    EXPECT_FALSE(renderer.IsUpdateInProgress()) << "an interval of 0 never updates";
}

TEST_F(CoPlanarRendererTest, ResetAbandonsARunningJobWithoutWaitingForIt) {
    CoPlanarRenderer& renderer = Renderer();
    // Called directly, without the worker: the features are there as soon as it returns.
    renderer.UpdateFeatures(&m_scene);
    const CoPlanarRenderer::FeatureListPtr published = renderer.GetFeatures();
    ASSERT_EQ(published->size(), 1u);
    renderer.Reset();
    // Pointer equality shows that an idle Reset keeps the very list that was published, not a copy
    // or a rebuilt one.
    EXPECT_EQ(renderer.GetFeatures(), published) << "idle: the features stay";

    auto release = HoldWorker();
    Renderer().SetRenderUpdateIntervalMs(1);
    // Queues a job behind the one holding the worker, so it counts as in progress but cannot have
    // started.
    renderer.Tick(&m_scene, 2);
    ASSERT_TRUE(renderer.IsUpdateInProgress());
    // The scene clears under its own lock; the cache's clear resets the
    // renderer, which must not wait for the (held) worker.
    auto cleared = std::async(std::launch::async, [this] { m_scene.ClearScene(true, false, false); });
    const bool clearedAtOnce = cleared.wait_for(10s) == std::future_status::ready;
    // A clear that waits for the held worker ends once the worker goes on:
    // let go before the clear's future waits for it.
    if (!clearedAtOnce) {
        release->set_value();
    }
    // Ends the test if the promise was already set above; going on would set it a second time,
    // which throws.
    ASSERT_TRUE(clearedAtOnce) << "Reset waited for the worker";
    EXPECT_TRUE(renderer.GetFeatures()->empty());
    EXPECT_FALSE(renderer.IsUpdateInProgress());
    release->set_value();
    WaitForWorker();
    // The abandoned job does get its turn on the worker once released, so the list is checked
    // again after draining to make sure that it stayed empty.
    EXPECT_TRUE(renderer.GetFeatures()->empty()) << "the abandoned job published nothing";
}

// Unlike the clear in the previous test, this one is left pending until SettlePendingClear, and
// the job is released in between. The job has to notice the pending clear by itself.
TEST_F(CoPlanarRendererTest, AJobStopsWhileAClearIsPending) {
    CoPlanarRenderer& renderer = Renderer();
    renderer.UpdateFeatures(&m_scene);
    const CoPlanarRenderer::FeatureListPtr published = renderer.GetFeatures();
    auto release = HoldWorker();
    Renderer().SetRenderUpdateIntervalMs(1);
    renderer.Tick(&m_scene, 2);
    m_scene.ClearScene(false, false, false);
    EXPECT_TRUE(IsPlaneFindingInterrupted(&m_scene));
    release->set_value();
    WaitForWorker();
    // The same pointer as before means that the job neither published a new list nor emptied the
    // old one.
    EXPECT_EQ(renderer.GetFeatures(), published) << "the job gave up before publishing";
    m_scene.SettlePendingClear();
    // The interruption lasts only as long as the clear is pending, so later jobs can run normally.
    EXPECT_FALSE(IsPlaneFindingInterrupted(&m_scene));
}

// Plane finding gives up while the load activity the scene was given reports
// a load; a scene without one never does for a load.
TEST(PlaneFindingInterruption, FollowsTheScenesLoadActivity) {
    class FixedActivity : public ILoadActivity {
    public:
        explicit FixedActivity(bool loading) : m_loading(loading) {}
        bool IsLoading() const override { return m_loading; }

    private:
        bool m_loading;
    };
    // Both activities are declared outside the loop, so they outlive every scene that is given a
    // pointer to them.
    const FixedActivity idle(false);
    const FixedActivity loading(true);
    struct Case {
        const ILoadActivity* activity;
        bool interrupted;
    };
    for (const Case& c : {Case{nullptr, false}, Case{&idle, false}, Case{&loading, true}}) {
        qv::test::SensedScene scene;
        scene.SetLoadActivity(c.activity);
        EXPECT_EQ(scene.IsLoading(), c.interrupted);
        EXPECT_EQ(IsPlaneFindingInterrupted(&scene), c.interrupted);
        scene.SetLoadActivity(nullptr);
    }
    // A null scene is accepted and counts as not interrupted.
    EXPECT_FALSE(IsPlaneFindingInterrupted(nullptr));
}

TEST(CoPlanarRendererSettings, ModeNamesAndColours) {
    // The position in this array is the mode's number, so one loop checks the conversion in both
    // directions.
    const char* names[] = {"Outer", "OuterBoundary", "Inner", "InnerBoundary", "Holes", "BoundaryEdges", "ConvexHulls"};
    for (int32_t mode = 0; mode < 7; ++mode) {
        EXPECT_EQ(CoPlanarRenderer::RenderModeFromString(names[mode]), mode);
        EXPECT_EQ(CoPlanarRenderer::RenderModeToString(mode), names[mode]);
    }
    // Names must match exactly, including case. Anything else falls back to mode 0, so a mistyped
    // setting still gives a mode that can be drawn.
    for (const char* other : {"outer", "", "Hole"}) {
        EXPECT_EQ(CoPlanarRenderer::RenderModeFromString(other), 0) << other;
    }
    EXPECT_EQ(CoPlanarRenderer::RenderModeToString(9), "Unknown Render Mode");
    EXPECT_EQ(CoPlanarRenderer::RenderModeToString(-1), "Unknown Render Mode");

    CoPlanarRenderer renderer;
    cfg::ConfigurationState state;
    renderer.RegisterSettings(&state);
    state.SetString("CoPlanarRenderMode", "ConvexHulls");
    EXPECT_EQ(renderer.GetRenderMode(), 6);
    // The setter stores the number unchecked and writes its name to the state. Converting that
    // text back would give 0, so the 9 read below shows that the renderer does not take its own
    // write as a new value.
    renderer.SetRenderMode(9);
    EXPECT_EQ(state.GetValueOrDefault("CoPlanarRenderMode").string_value(), "Unknown Render Mode");
    EXPECT_EQ(renderer.GetRenderMode(), 9) << "the draw refuses it";
    state.SetBool("CoPlanarShowFeatures", true);
    EXPECT_TRUE(renderer.GetShowFeatures());
    state.SetFloatList("CoPlanarRenderColor", {0.25f, 0.5f, 1.0f});
    EXPECT_EQ(renderer.GetRenderColor(), glm::vec3(0.25f, 0.5f, 1.0f));
    renderer.UnregisterSettings();
    state.SetBool("CoPlanarShowFeatures", false);
    EXPECT_TRUE(renderer.GetShowFeatures()) << "an unbound state no longer reaches the renderer";

    // Random colours are proper colours, and stay with their index.
    for (size_t i = 0; i < 200; ++i) {
        // The colour is a function of the index alone, so a feature list drawn again in the same
        // order keeps its colours. Indices 3 and 4 are compared to show that neighbours can be
        // told apart.
        const glm::vec4 colour = renderer.GetRandomColor(i);
        for (int c = 0; c < 3; ++c) {
            EXPECT_GE(colour[c], 0.0f);
            EXPECT_LE(colour[c], 1.0f);
        }
        EXPECT_EQ(colour.a, 1.0f);
    }
    EXPECT_EQ(renderer.GetRandomColor(3), renderer.GetRandomColor(3));
    EXPECT_NE(renderer.GetRandomColor(3), renderer.GetRandomColor(4));
}

}  // namespace
}  // namespace qv
