// The move, rotation and scale manipulators driven by the selection
// manager's press, drag, release and cancel, and their snapping.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/gizmos/movegizmo.h>
#include <dorvalesensing/gizmos/rotationgizmo.h>
#include <dorvalesensing/gizmos/scalegizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalesensing/selectionmanager.h>

#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

// The camera image is 512 pixels square with a 90 degree field of view at
// kHeight above the floor: one pixel is exactly 1 cm on the plane y = 0.
constexpr int kImageSize = 512;
// At 90 degrees the view reaches as far to each side as the camera is high, so 2.56 m of height
// shows 5.12 m of floor across 512 pixels. The factor 100 in PixelX and PixelY rests on both
// constants, so change them together.
constexpr float kHeight = 2.56f;

// Gives each test a fresh scene with the three manipulators loaded and one cube selected at the
// origin. Tests that press the X arrow without setting a mode rely on the move manipulator being
// the one shown at the start.
class ManipulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before InitManipulationGizmos loads the handles; the final 1 overwrites a value
        // inherited from the environment.
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR, 1);
        const std::pair<const char*, const char*> models[] = {
            {"MoveGizmoXAxisModel", "arrow_x"},       {"MoveGizmoYAxisModel", "arrow_y"},
            {"MoveGizmoZAxisModel", "arrow_z"},       {"MoveGizmoXYPlaneModel", "plane_xy"},
            {"MoveGizmoXZPlaneModel", "plane_xz"},    {"MoveGizmoYZPlaneModel", "plane_yz"},
            {"MoveGizmoScreenSpaceModel", "screen_handle"}, {"RotationGizmoXAxisModel", "ring_x"},
            {"RotationGizmoYAxisModel", "ring_y"},    {"RotationGizmoZAxisModel", "ring_z"},
            {"RotationGizmoScreenSpaceModel", "ring_screen"}, {"ScaleGizmoXAxisModel", "scale_x"},
            {"ScaleGizmoYAxisModel", "scale_y"},      {"ScaleGizmoZAxisModel", "scale_z"},
            {"ScaleGizmoScreenSpaceModel", "scale_center"},
        };
        // Each key gets a relative path, for example MoveGizmoXAxisModel becomes
        // models/gizmos/arrow_x.obj.
        for (const auto& [key, file] : models) {
            m_state.SetString(key, std::string("models/gizmos/") + file + ".obj");
        }
        // The expected values in the snapping tests are worked out from these three steps: 0.5 for
        // moves, 15 degrees for turns and 0.25 for scales.
        m_state.SetFloat("MoveSnapSize", 0.5f);
        m_state.SetInt("RotateSnapAngle", int32_t{15});
        m_state.SetFloat("ScaleSnapSize", 0.25f);
        // The scene works on m_state itself and not on a snapshot, so a test can change a snap
        // size later with a plain SetFloat.
        m_scene.SetConfigurationState(&m_state);
        m_sender = std::make_shared<test::RecordingEventSender>();
        ASSERT_TRUE(m_scene.InitEventSender(m_sender));
        m_selection = m_scene.Sensing().GetSelectionManager();
        ASSERT_TRUE(m_selection->InitManipulationGizmos());
        m_move = m_selection->GetMoveGizmo();
        m_rotation = m_selection->GetRotationGizmo();
        m_scale = m_selection->GetScaleGizmo();
        // A fatal failure in SetUp keeps the test body from running, so the tests use the
        // manipulators without null checks.
        ASSERT_TRUE(m_move && m_rotation && m_scale);

        // Looking straight down: screen right is +X, screen up is -Z.
        m_camera = std::make_shared<Camera>(&m_scene, "view", kImageSize, kImageSize, 90.0f, 0.1f, 100.0f);
        m_camera->SetWorldPosition(glm::vec3(0.0f, kHeight, 0.0f));
        // Minus 90 degrees about X turns the view direction from -Z to -Y and the up direction
        // from +Y to -Z. Floor z therefore grows down the screen, in the same direction as the
        // pixel rows.
        m_camera->SetWorldRotation(glm::angleAxis(-glm::half_pi<float>(), glm::vec3(1.0f, 0.0f, 0.0f)));

        m_cube = std::make_shared<MeshNode>(&m_scene, "cube", Cube::GetMesh(&m_scene),
                                            std::vector<std::shared_ptr<Material>>{},
                                            std::vector<std::shared_ptr<Shader>>{}, Uuid());
        m_cube->SetNodeType(NodeType::MeshNode);
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(m_cube));
        m_cube->SetLocalScale(glm::vec3(0.2f));
        ASSERT_TRUE(m_selection->SelectNode(m_cube));
    }
    void TearDown() override {
        // m_state is declared after m_scene and so is destroyed before it; the scene has to let go
        // of the pointer here.
        m_scene.ClearConfigurationState();
        unsetenv("QV_HVX_DATA");
    }

    // The pixel over a point of the floor (y = 0).
    static int PixelX(float x) { return static_cast<int>(std::lround(x * 100.0f)) + kImageSize / 2; }
    // lround keeps a product that lands just under a whole number from losing a pixel. For example
    // x = 0.7 gives column 70 + 256 = 326, and z = -0.4 gives row -40 + 256 = 216.
    static int PixelY(float z) { return static_cast<int>(std::lround(z * 100.0f)) + kImageSize / 2; }

    void Press(float x, float z) { m_selection->RaycastPress(m_camera, PixelX(x), PixelY(z)); }
    void Drag(float x, float z) { m_selection->RaycastDrag(m_camera, PixelX(x), PixelY(z)); }
    // The final true stands for a click without a modifier, which leaves only the clicked node
    // selected. Tests that need the modifier call RaycastRelease themselves with false.
    void Release(float x, float z) { m_selection->RaycastRelease(m_camera, PixelX(x), PixelY(z), true); }

    // The handle constants, such as MoveGizmo::kXAxis, are positions in GetComponents. The index
    // is not checked here, so it has to belong to the gizmo passed in: below 7 for the move
    // manipulator, below 4 for the other two.
    std::shared_ptr<MeshNode> Handle(ManipulatorGizmo& gizmo, int index) {
        return gizmo.GetComponents()[static_cast<size_t>(index)];
    }

    // Declared first so that it is destroyed last: the camera and the cube are built with a
    // pointer to it, and the members below drop their references while it still exists.
    qv::test::SensedScene m_scene;
    cfg::ConfigurationState m_state;
    std::shared_ptr<test::RecordingEventSender> m_sender;
    std::shared_ptr<SelectionManager> m_selection;
    std::shared_ptr<MoveGizmo> m_move;
    std::shared_ptr<RotationGizmo> m_rotation;
    std::shared_ptr<ScaleGizmo> m_scale;
    std::shared_ptr<Camera> m_camera;
    std::shared_ptr<MeshNode> m_cube;
};

TEST_F(ManipulatorTest, TheModeShowsOneManipulatorBuiltFromItsHandles) {
    // Seven handles are three arrows, three planes and the screen-space handle; the other two
    // manipulators have three axes and a screen-space handle each.
    EXPECT_EQ(m_move->GetComponents().size(), 7u);
    EXPECT_EQ(Handle(*m_move, MoveGizmo::kXAxis)->GetName(), "MoveGizmoXAxis");
    EXPECT_EQ(m_rotation->GetComponents().size(), 4u);
    EXPECT_EQ(m_scale->GetComponents().size(), 4u);
    EXPECT_FALSE(m_move->IsSelectable());
    struct Case {
        int mode;
        bool move, rotation, scale;
    };
    // Mode 0 has to come last, because the press after the loop needs every manipulator hidden.
    for (const Case& c : {Case{1, true, false, false}, Case{2, false, true, false}, Case{3, false, false, true},
                          Case{0, false, false, false}}) {
        ASSERT_TRUE(m_selection->SetManipulationMode(c.mode));
        EXPECT_EQ(m_move->IsEnabled(), c.move) << c.mode;
        EXPECT_EQ(m_rotation->IsEnabled(), c.rotation) << c.mode;
        EXPECT_EQ(m_scale->IsEnabled(), c.scale) << c.mode;
    }
    // No manipulator shown: a press on the arrow's place starts no drag.
    Press(0.7f, 0.0f);
    EXPECT_FALSE(m_selection->IsDragging());
    // An empty selection hides the manipulators too.
    ASSERT_TRUE(m_selection->SetManipulationMode(1));
    m_selection->ClearSelectedNodes();
    EXPECT_FALSE(m_move->IsEnabled());
}

TEST_F(ManipulatorTest, DraggingTheXArrowMovesOnlyAlongX) {
    Press(0.7f, 0.0f);
    ASSERT_TRUE(m_selection->IsDragging());
    EXPECT_EQ(m_move->GetDragComponent(), Handle(*m_move, MoveGizmo::kXAxis));
    // The sign of the plane's normal is left open; only its being vertical matters.
    EXPECT_TRUE(Handle(*m_move, MoveGizmo::kXAxis)->IsDragged());
    // Seen from above the X arrow is dragged in the XZ plane.
    EXPECT_NEAR(std::fabs(m_move->GetDragPlane().normal.y), 1.0f, 1e-5f);
    // The Y arrow takes no part: it shows its grey material.
    ASSERT_FALSE(Handle(*m_move, MoveGizmo::kYAxis)->GetMaterials().empty());
    EXPECT_EQ(Handle(*m_move, MoveGizmo::kYAxis)->GetMaterials()[0]->GetDiffuse(),
              ManipulatorGizmo::kNotDraggedColor);

    // The cube moves by the offset from the press, 0.9 - 0.7 = 0.2 along x; the 0.3 along z is
    // dropped.
    Drag(0.9f, 0.3f);
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.2f, 0.0f, 0.0f), 1e-3f));
    // Again counted from the press and not added to the last step: 1.2 - 0.7 = 0.5.
    Drag(1.2f, -0.4f);
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.5f, 0.0f, 0.0f), 1e-3f));
    Release(1.2f, -0.4f);
    EXPECT_FALSE(m_selection->IsDragging());
    EXPECT_FALSE(Handle(*m_move, MoveGizmo::kXAxis)->IsDragged());
    EXPECT_FALSE(m_move->GetDragComponent());
    // The release of a drag leaves the selection as it was.
    EXPECT_TRUE(m_cube->IsSelected());
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.5f, 0.0f, 0.0f), 1e-3f));
}

TEST_F(ManipulatorTest, EscapeDuringADragRestoresThePoseAndLaterMovesOnlyHover) {
    Press(0.7f, 0.0f);
    Drag(1.0f, 0.0f);
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.3f, 0.0f, 0.0f), 1e-3f));
    // The cube stood at the origin at the press, so cancelling takes back the whole 0.3.
    m_selection->CancelDrag();
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.0f), 1e-5f));
    // The button is still down as far as the caller goes, but the drag is over, so this step must
    // not pick the cube up again.
    Drag(1.5f, 0.0f);
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.0f), 1e-5f));
    // The release that follows a cancelled drag does not count as a click. A plain click on empty
    // space would have cleared the selection.
    Release(1.5f, 0.0f);
    EXPECT_FALSE(m_selection->IsDragging());
    EXPECT_TRUE(m_cube->IsSelected());

    // A mode change during a drag cancels it the same way.
    Press(0.7f, 0.0f);
    Drag(0.9f, 0.0f);
    // The cube is already 0.2 along x here; the mode change has to put it back at the origin
    // before the release arrives.
    ASSERT_TRUE(m_selection->SetReferenceMode(1));
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.0f), 1e-5f));
    Release(0.9f, 0.0f);
}

TEST_F(ManipulatorTest, ClicksSelectAndClearWithoutADrag) {
    // With mode 0 no handle lies in the way, so the presses reach the nodes themselves.
    m_selection->SetManipulationMode(0);
    auto other = std::make_shared<MeshNode>(&m_scene, "other", Cube::GetMesh(&m_scene),
                                            std::vector<std::shared_ptr<Material>>{},
                                            std::vector<std::shared_ptr<Shader>>{}, Uuid());
    other->SetNodeType(NodeType::MeshNode);
    ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(other));
    // One metre along x and z puts this node under pixel (356, 356), well apart from the cube
    // under (256, 256).
    other->SetLocalPosition(glm::vec3(1.0f, 0.0f, 1.0f));
    other->SetLocalScale(glm::vec3(0.2f));

    Press(1.0f, 1.0f);
    Release(1.0f, 1.0f);  // a plain click: only the clicked node
    EXPECT_TRUE(other->IsSelected());
    EXPECT_FALSE(m_cube->IsSelected());
    m_selection->RaycastPress(m_camera, PixelX(0.0f), PixelY(0.0f));
    m_selection->RaycastRelease(m_camera, PixelX(0.0f), PixelY(0.0f), false);  // with a modifier: added
    EXPECT_TRUE(other->IsSelected());
    EXPECT_TRUE(m_cube->IsSelected());
    // The same click with a modifier toggles: the first one added the cube, this one takes it out,
    // and the other node stays selected.
    m_selection->RaycastPress(m_camera, PixelX(0.0f), PixelY(0.0f));
    m_selection->RaycastRelease(m_camera, PixelX(0.0f), PixelY(0.0f), false);  // and removed again
    EXPECT_FALSE(m_cube->IsSelected());
    // Pixel (56, 56) is still inside the image, but no node lies under it.
    Press(-2.0f, -2.0f);
    Release(-2.0f, -2.0f);  // empty space: cleared
    EXPECT_TRUE(m_selection->GetSelectedNodes()->empty());

    // Hover marks only the nearest node.
    EXPECT_TRUE(m_selection->RaycastHover(m_camera, PixelX(1.0f), PixelY(1.0f)));
    EXPECT_TRUE(other->IsHovered());
    // The return value tells whether the hover changed, not whether a node was hit. Leaving the
    // node gives true although nothing is under the pixel; repeating the same miss below gives
    // false.
    EXPECT_TRUE(m_selection->RaycastHover(m_camera, PixelX(-2.0f), PixelY(-2.0f)));
    EXPECT_FALSE(other->IsHovered());
    EXPECT_FALSE(m_selection->RaycastHover(m_camera, PixelX(-2.0f), PixelY(-2.0f)));
}

TEST_F(ManipulatorTest, AQuarterTurnOfARingAndBackRestoresTheRotationExactly) {
    ASSERT_TRUE(m_selection->SetManipulationMode(2));
    const glm::quat start = m_cube->GetWorldRotation();
    // The drag is started on the manipulator itself with a chosen handle and hit point, so the
    // result does not depend on a ray meeting the thin ring. The selection manager takes no part,
    // so the test also has to end the drag itself.
    m_rotation->StartComponentDrag(Handle(*m_rotation, RotationGizmo::kYAxis), glm::vec3(1.0f, 0.0f, 0.0f),
                                   m_camera, PixelX(1.0f), PixelY(0.0f));
    m_rotation->UpdateComponentDrag(m_camera, PixelX(0.0f), PixelY(-1.0f));
    // A quarter turn about Y, whichever way the plane's normal points.
    const glm::quat turned = m_cube->GetWorldRotation();
    // q and -q are the same rotation, hence the absolute value. A quarter turn the wrong way would
    // still fail, since its dot product with the expected one is 0.
    EXPECT_NEAR(std::fabs(glm::dot(turned, glm::angleAxis(glm::half_pi<float>(), glm::vec3(0, 1, 0)))), 1.0f, 1e-4f);
    // The pivot stays where the drag started.
    EXPECT_TRUE(Near(m_cube->GetWorldPosition(), glm::vec3(0.0f), 1e-5f));
    m_rotation->UpdateComponentDrag(m_camera, PixelX(1.0f), PixelY(0.0f));
    // Compared without a tolerance: coming back to the pressed pixel has to give the very
    // quaternion the drag began with, leaving no rounding from the quarter turn.
    EXPECT_EQ(m_rotation->GetDragRotation(), start);
    EXPECT_TRUE(Near(m_cube->GetWorldRotation(), start, 1e-6f));
    m_rotation->EndComponentDrag();
}

TEST_F(ManipulatorTest, RotationSnapsToTheSnapAngle) {
    ASSERT_TRUE(m_selection->SetManipulationMode(2));
    m_selection->SetSnapping(true);
    struct Case {
        float dragDegrees;
        float expectedDegrees;
    };
    // In steps of 15 degrees, 20 is 1.33 steps and rounds to 1, 23 is 1.53 steps and rounds to 2,
    // and 5 is 0.33 steps and rounds to 0.
    for (const Case& c : {Case{20.0f, 15.0f}, Case{23.0f, 30.0f}, Case{5.0f, 0.0f}}) {
        // Each case starts from no rotation, because the angle checked below is the cube's whole
        // rotation and not the change made by the drag.
        m_cube->SetWorldRotation(glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        m_rotation->StartComponentDrag(Handle(*m_rotation, RotationGizmo::kYAxis), glm::vec3(1.0f, 0.0f, 0.0f),
                                       m_camera, PixelX(1.0f), PixelY(0.0f));
        const float radians = glm::radians(c.dragDegrees);
        // Only the angle around the pivot counts, so the pointer may move out from 1 m to 2 m. The
        // larger radius makes the whole pixels finer: 23 degrees lands on (184, -78) from the
        // centre, about 22.97 degrees, still above the halfway mark of 22.5. The minus sign is
        // there because a positive turn about Y takes +X towards -Z.
        m_rotation->UpdateComponentDrag(m_camera, PixelX(2.0f * std::cos(radians)), PixelY(-2.0f * std::sin(radians)));
        EXPECT_NEAR(glm::degrees(glm::angle(m_cube->GetWorldRotation())), c.expectedDegrees, 1e-2f) << c.dragDegrees;
        m_rotation->EndComponentDrag();
    }
}

TEST_F(ManipulatorTest, MoveSnappingTable) {
    // World reference, snap size 0.5, the selection at x = 0.2 at the press.
    ASSERT_TRUE(m_selection->SetReferenceMode(1));
    m_selection->SetAnchorMode(0);
    m_selection->SetSnapping(true);
    struct Case {
        float delta;
        float expected;
    };
    // The position is snapped, not the offset: 0.2 + 0.05 = 0.25 is half a step and goes up to
    // 0.5, 0.2 + 0.55 = 0.75 goes to 1.0, and 0.2 - 0.46 = -0.26 goes to -0.5. Even an offset of 0
    // moves the cube, from 0.2 to 0.
    for (const Case& c : {Case{0.0f, 0.0f}, Case{0.05f, 0.5f}, Case{0.55f, 1.0f}, Case{-0.2f, 0.0f},
                          Case{-0.46f, -0.5f}}) {
        // The previous case left the cube on a snapped position, so it is put back before the next
        // drag records its start.
        m_cube->SetWorldPosition(glm::vec3(0.2f, 0.0f, 0.0f));
        m_move->StartComponentDrag(Handle(*m_move, MoveGizmo::kXAxis), glm::vec3(0.9f, 0.0f, 0.0f), m_camera,
                                   PixelX(0.9f), PixelY(0.0f));
        // Called directly with the drag point and the offset from the press, which keeps pixel
        // rounding out of the values checked.
        m_move->SnapPosition(m_selection, glm::vec3(0.9f + c.delta, 0.0f, 0.0f), glm::vec3(c.delta, 0.0f, 0.0f));
        EXPECT_NEAR(m_cube->GetWorldPosition().x, c.expected, 1e-5f) << c.delta;
        m_move->EndComponentDrag();
    }
    // A snap size of 0 (the setting missing) means no snapping.
    m_state.SetFloat("MoveSnapSize", 0.0f);
    m_cube->SetWorldPosition(glm::vec3(0.2f, 0.0f, 0.0f));
    m_move->StartComponentDrag(Handle(*m_move, MoveGizmo::kXAxis), glm::vec3(0.9f, 0.0f, 0.0f), m_camera,
                               PixelX(0.9f), PixelY(0.0f));
    // Without a step the offset is applied as it is: 0.2 + 0.1 = 0.3.
    m_move->SnapPosition(m_selection, glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.1f, 0.0f, 0.0f));
    EXPECT_NEAR(m_cube->GetWorldPosition().x, 0.3f, 1e-5f);
    m_move->EndComponentDrag();

    // Halves round away from zero; no step is no snapping.
    EXPECT_EQ(ManipulatorGizmo::Snap(0.25f, 0.5f), 0.5f);
    // -0.25 / 0.5 is -0.5, which rounds to -1 step. The values are exact in binary, so the
    // comparison needs no tolerance.
    EXPECT_EQ(ManipulatorGizmo::Snap(-0.25f, 0.5f), -0.5f);
    EXPECT_EQ(ManipulatorGizmo::Snap(0.3f, 0.0f), 0.3f);
    EXPECT_EQ(ManipulatorGizmo::Snap(0.3f, -1.0f), 0.3f);
}

TEST_F(ManipulatorTest, ScalingFromTwoToThreeGivesOneAndAHalf) {
    ASSERT_TRUE(m_selection->SetManipulationMode(3));
    // Starting from a scale of 1 makes the resulting scale equal to the factor of the drag.
    m_cube->SetLocalScale(glm::vec3(1.0f));
    m_scale->StartComponentDrag(Handle(*m_scale, ScaleGizmo::kXAxis), glm::vec3(2.0f, 0.0f, 0.0f), m_camera,
                                PixelX(2.0f), PixelY(0.0f));
    // The factor is the ratio of the distances along the axis, 3.0 / 2.0 = 1.5; the 0.5 along z
    // has no effect. Column 556 lies past the 512-pixel image, so a drag has to go on working
    // beyond its edge.
    m_scale->UpdateComponentDrag(m_camera, PixelX(3.0f), PixelY(0.5f));
    EXPECT_TRUE(Near(m_cube->GetLocalScale(), glm::vec3(1.5f, 1.0f, 1.0f), 1e-4f));
    m_scale->EndComponentDrag();

    // Snapping never gives 0; a step of 0 leaves the scale alone.
    m_scale->StartComponentDrag(Handle(*m_scale, ScaleGizmo::kScreenSpace), glm::vec3(0.0f), m_camera, 0, 0);
    glm::vec3 scale(0.1f, -0.1f, 0.0f);
    // 0.1 / 0.25 = 0.4 would round to 0, so one whole step with the sign of the input is used
    // instead. An input of exactly 0 takes the negative step.
    m_scale->SnapScale(scale);
    EXPECT_EQ(scale, glm::vec3(0.25f, -0.25f, -0.25f));
    m_state.SetFloat("ScaleSnapSize", 0.0f);
    scale = glm::vec3(0.1f, 1.3f, 0.0f);
    m_scale->SnapScale(scale);
    EXPECT_EQ(scale, glm::vec3(0.1f, 1.3f, 0.0f));
    m_scale->EndComponentDrag();
}

TEST_F(ManipulatorTest, TheLastNodeGoneCancelsNothingAndMovesNothing) {
    Press(0.7f, 0.0f);
    ASSERT_TRUE(m_selection->IsDragging());
    // The node leaves the scene in the middle of the drag, and the reset below drops the fixture's
    // own reference so that the test does not keep it alive.
    m_scene.RemoveNode(m_cube->GetID(), false);
    m_cube.reset();
    // Steps and the release on an empty selection move nothing and fail
    // nothing.
    Drag(1.0f, 0.0f);
    // Cancelling comes with no node left whose pose could be restored, and the release then
    // arrives with the drag already over.
    m_selection->CancelDrag();
    Release(1.0f, 0.0f);
    EXPECT_FALSE(m_selection->IsDragging());
}

// The window's drags on the main thread while commands change the modes and
// the frame reads the selection's pose and draws the scale manipulator.
TEST_F(ManipulatorTest, DragsModeChangesAndFramesFromTwoThreads) {
    constexpr int kRounds = 30;
    RenderContext context;
    context.camera = m_camera;
    std::thread commands([&] {
        for (int i = 0; i < kRounds; ++i) {
            // The two modes change at different rates, so every four rounds run through all four
            // combinations of reference and anchor.
            m_selection->SetReferenceMode(i % 2);
            m_selection->SetAnchorMode((i / 2) % 2);
            // The result is dropped; the call is here to read the pose while the main thread moves
            // the cube.
            m_selection->GetWorldTransform();
            m_scale->Render(context);
        }
    });
    // Keep ASSERT macros out of this loop: an early return would destroy a thread that has not
    // been joined, which ends the whole process.
    for (int i = 0; i < kRounds; ++i) {
        Press(0.7f, 0.0f);
        Drag(0.8f, 0.0f);
        Drag(0.7f, 0.1f);
        // A mode change may have cancelled the drag at any step before this, so the cube's
        // position is not predictable and is not checked.
        Release(0.7f, 0.1f);
    }
    // The thread uses context and the fixture by reference, so it has to finish before they go
    // away and before the final state is read.
    commands.join();
    EXPECT_FALSE(m_selection->IsDragging());
    EXPECT_TRUE(m_cube->IsSelected());
}

}  // namespace
}  // namespace qv
