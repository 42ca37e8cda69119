// The view grid's distance-dependent spacing and settings, and the compass's
// square, its settings and its axes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <glm/vec4.hpp>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/compassgizmo.h>
#include <dorvalescene/nodes/gizmos/viewgridgizmo.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// Checks the sizing rules of two viewing aids as pure functions, and then how their settings
// follow a configuration state. The spacing and viewport tests call static functions with plain
// numbers and need no scene. The others give a state to a Scene, build a gizmo on that scene and
// initialise it; from then on changes of the state reach the getters, and setters write back to
// the state. The state is detached from the scene before either is destroyed.
TEST(ViewGridTest, SpacingGrowsWithTheCameraDistance) {
    struct Case {
        float distance;
        float baseScale;
        float baseAlpha;
        bool crossFade;
        float coarseScale;
        float coarseAlpha;
    };
    // 10 m: log2(1.25) = 0.32, far from the next doubling: one opaque grid.
    // 30 m: log2(3.75) = 1.907, in the last 0.4 of a doubling: grid 0 at 2 m
    // fades out (2.5 x 0.093) while grid 1 at 4 m fades in.
    // 0 m: log2(0) is minus infinity, raised to -0.99: one grid of 1 m.
    const Case cases[] = {
        {10.0f, 1.0f, 1.0f, false, 0.0f, 0.0f},
        {30.0f, 2.0f, 0.2328f, true, 4.0f, 0.7672f},
        {0.0f, 1.0f, 1.0f, false, 0.0f, 0.0f},
        {20.0f, 2.0f, 1.0f, false, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        // At 20 m, log2(20 / 8) = 1.32: the whole part 1 gives a spacing of 2 m, and the fraction
        // 0.32 is below 0.6, so no second grid is blended in yet.
        const ViewGridGizmo::Expansion e = ViewGridGizmo::ComputeExpansion(c.distance);
        EXPECT_FLOAT_EQ(e.baseScale, c.baseScale) << c.distance;
        EXPECT_NEAR(e.baseAlpha, c.baseAlpha, 1e-3f) << c.distance;
        EXPECT_EQ(e.crossFade, c.crossFade) << c.distance;
        // The coarse grid has a meaning just while two grids are blended, so the zeros in the
        // other rows are not compared. In the 30 m row the two alphas add up to 1.
        if (c.crossFade) {
            EXPECT_FLOAT_EQ(e.coarseScale, c.coarseScale) << c.distance;
            EXPECT_NEAR(e.coarseAlpha, c.coarseAlpha, 1e-3f) << c.distance;
        }
    }
}

TEST(ViewGridTest, SettingsReachTheGridAndSettersWriteThem) {
    Scene scene;
    cfg::ConfigurationState state;
    state.SetBool("ViewGridGizmoEnabled", true);
    state.SetFloatList("ViewGridColor", {0.5f, 0.25f, 1.0f});
    state.SetFloat("ViewGridHeight", 1.5f);
    state.SetString("ViewGridExpansion", "yes");  // another type reads as false
    // Attached before InitGizmo, which binds the grid to the settings found in the scene's state.
    scene.SetConfigurationState(&state);
    auto grid = std::make_shared<ViewGridGizmo>(&scene, Uuid());
    grid->InitGizmo();  // without GL there is no shader; the settings are bound first
    EXPECT_TRUE(grid->IsGizmoEnabled());
    EXPECT_EQ(grid->GetColor(), glm::vec3(0.5f, 0.25f, 1.0f));
    EXPECT_EQ(grid->GetHeight(), 1.5f);
    EXPECT_FALSE(grid->GetExpansion());
    // A change made after the binding must show at once, without another InitGizmo; negative
    // heights are taken as they are.
    state.SetFloat("ViewGridHeight", -2.0f);
    EXPECT_EQ(grid->GetHeight(), -2.0f);
    grid->SetGizmoEnabled(false);
    // Reads the state and not the grid, to show that the setter wrote the setting itself.
    EXPECT_FALSE(state.GetValueOrDefault("ViewGridGizmoEnabled").bool_value());
    grid->SetExpansion(true);
    EXPECT_TRUE(grid->GetExpansion());
    EXPECT_FALSE(grid->IsSelectable());
    // The state is declared after the scene and so destroyed first; detaching it keeps the scene
    // from holding a dangling pointer.
    scene.ClearConfigurationState();
}

// The size grows with the viewport in proportion to 512: 140 * 1024 / 512 = 280. The square
// touches the top and right edges, so its corner is at 800 - 140 = 660 and 600 - 140 = 460, and a
// viewport starting at (100, 50) shifts that to (760, 510).
TEST(CompassTest, TheSquareSitsInTheTopRightCornerOfTheViewport) {
    EXPECT_EQ(CompassGizmo::ComputePixelSize(140, 1024, 512), 280);
    EXPECT_EQ(CompassGizmo::ComputePixelSize(140, 600, 512), 164);  // 164.06 truncated
    EXPECT_EQ(CompassGizmo::ComputeViewport(glm::ivec4(0, 0, 800, 600), 140), glm::ivec4(660, 460, 140, 140));
    // A viewport that does not start at the corner keeps its offset.
    EXPECT_EQ(CompassGizmo::ComputeViewport(glm::ivec4(100, 50, 800, 600), 140), glm::ivec4(760, 510, 140, 140));
}

// Gives each compass test a scene whose state names three axis models and enables the gizmo. A
// test can still change settings before it creates its compass.
class CompassSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be set before a compass is initialised, as the model paths below are relative to
        // the data directory.
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR, 1);
        m_state.SetString("CompassGizmoXAxisModel", "models/gizmos/arrow_x.obj");
        m_state.SetString("CompassGizmoYAxisModel", "models/gizmos/arrow_y.obj");
        m_state.SetString("CompassGizmoZAxisModel", "models/gizmos/arrow_z.obj");
        m_state.SetBool("CompassGizmoEnabled", true);
        m_scene.SetConfigurationState(&m_state);
    }
    // Detaches the state while both members still exist: m_state is declared last and destroyed
    // first. The environment variable belongs to the whole process, so it is removed for the tests
    // that follow.
    void TearDown() override {
        m_scene.ClearConfigurationState();
        unsetenv("QV_HVX_DATA");
    }

    Scene m_scene;
    cfg::ConfigurationState m_state;
};

TEST_F(CompassSettingsTest, AScreenSizeThatIsNoPositiveIntegerFallsBackWithoutRewritingTheSetting) {
    m_state.SetInt64("CompassGizmoScreenSize", 200);
    auto camera = std::make_shared<Camera>(&m_scene, "view", 800, 600, 60.0f, 0.1f, 100.0f);
    auto compass = std::make_shared<CompassGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(compass->InitGizmo(camera));
    EXPECT_TRUE(compass->IsGizmoEnabled());
    EXPECT_EQ(compass->GetScreenSize(), 200u);
    m_state.SetInt64("CompassGizmoScreenSize", 0);
    // Zero, negative numbers and values of another type all read as the default of 140, whatever
    // valid size was set before.
    EXPECT_EQ(compass->GetScreenSize(), 140u);
    m_state.SetInt64("CompassGizmoScreenSize", -5);
    EXPECT_EQ(compass->GetScreenSize(), 140u);
    m_state.SetFloat("CompassGizmoScreenSize", 1.5f);
    EXPECT_EQ(compass->GetScreenSize(), 140u);
    // The listener does not write its own setting back.
    EXPECT_EQ(m_state.GetValueOrDefault("CompassGizmoScreenSize").float_value(), 1.5f);
    // Unlike the fallback, an explicit call does write to the state, replacing the float with an
    // integer.
    compass->SetScreenSize(90);
    EXPECT_EQ(m_state.GetValueOrDefault("CompassGizmoScreenSize").int_value(), 90);
    EXPECT_EQ(compass->GetScreenSize(), 90u);
}

TEST_F(CompassSettingsTest, TheAxesKeepTheWorldsOrientationOneUnitBeforeTheCamera) {
    auto camera = std::make_shared<Camera>(&m_scene, "view", 800, 600, 60.0f, 0.1f, 100.0f);
    camera->SetWorldPosition(glm::vec3(3.0f, 2.0f, 1.0f));
    // A turn about a slanted axis, so that an orientation taken over from the camera could not
    // pass for the identity expected below.
    camera->SetWorldRotation(glm::angleAxis(0.7f, glm::normalize(glm::vec3(0.3f, 1.0f, 0.2f))));
    auto compass = std::make_shared<CompassGizmo>(&m_scene, Uuid());
    ASSERT_TRUE(compass->InitGizmo(camera));
    RenderContext context;
    context.camera = camera;
    ASSERT_TRUE(compass->Render(context));
    std::shared_ptr<NodeBase> offset = compass->GetModelRoot()->GetParent().lock();
    ASSERT_TRUE(offset);
    // The node above the model root carries the placement: one unit along the camera's forward
    // direction, but with the identity as its world rotation, so the arrows show the world's axes
    // and not the camera's.
    EXPECT_TRUE(Near(offset->GetWorldPosition(), camera->GetWorldPosition() + camera->GetForward()));
    EXPECT_TRUE(Near(offset->GetWorldRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));

    // A missing axis model: the compass never draws.
    m_state.SetString("CompassGizmoYAxisModel", "models/gizmos/missing.obj");
    // A new compass is needed because the first one has already loaded its models. Two of the
    // three paths are still good, so one failed model is enough to make InitGizmo return false.
    auto broken = std::make_shared<CompassGizmo>(&m_scene, Uuid());
    EXPECT_FALSE(broken->InitGizmo(camera));
}

}  // namespace
}  // namespace qv
