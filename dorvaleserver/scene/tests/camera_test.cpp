// Camera maths: projection, view, viewports, eye data and the graphics
// contract.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescenetestsupport/cameratestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>

namespace qv {
namespace {

using test::ContractEye;
using test::ExpectMatrixNear;
using test::MakeContract;
using test::Near;

// The device-view camera's numbers.
std::shared_ptr<Camera> MakeDeviceCamera() {
    // A null scene makes a camera that stands alone. The size of 1024 x 1024, the 45 degree field
    // of view and the planes at 0.1 and 100 are what the expected numbers in these tests are
    // worked out from.
    return std::make_shared<Camera>(nullptr, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f);
}

glm::vec4 Rect(float x, float y, float w, float h) {
    return glm::vec4(x, y, w, h);
}

TEST(CameraTest, ProjectionFromFieldOfViewSizeAndPlanes) {
    // The cotangent of half the field of view: 45 / 2 = 22.5 degrees, and the factor turns degrees
    // into radians.
    const float f = 1.0f / std::tan(22.5f * 0.017453292f);  // 2.4142135
    struct Case {
        int mode;
        float expected00;
    };
    // Stereo halves the width the projection sees, so the aspect doubles.
    for (const Case& c : {Case{0, f}, Case{1, 2.0f * f}}) {
        auto camera = MakeDeviceCamera();
        camera->SetCameraMode(c.mode);
        const glm::mat4 projection = camera->GetProjectionMatrix();
        // Indices are column first, as in glm, so expected[3][2] is the third row of the fourth
        // column.
        glm::mat4 expected(0.0f);
        expected[0][0] = c.expected00;
        expected[1][1] = f;
        // -(far + near) / (far - near) = -100.1 / 99.9.
        expected[2][2] = -1.002002f;
        // Puts -z into w, which makes the perspective divide shrink what is further away.
        expected[2][3] = -1.0f;
        // -2 * far * near / (far - near) = -20 / 99.9.
        expected[3][2] = -0.2002002f;
        ExpectMatrixNear(projection, expected);
    }
}

TEST(CameraTest, ViewIsTheInverseOfThePose) {
    auto camera = MakeDeviceCamera();
    // Turned 90 degrees to the left: it looks along -X.
    camera->SetWorldPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    camera->SetWorldRotation(glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    EXPECT_TRUE(Near(camera->GetForward(), glm::vec3(-1.0f, 0.0f, 0.0f)));
    // The point lies five units to the -X side of the camera at (1, 2, 3), which is straight ahead
    // after the turn. Ahead is -Z in view space, hence (0, 0, -5).
    const glm::vec4 inView = camera->GetViewMatrix() * glm::vec4(-4.0f, 2.0f, 3.0f, 1.0f);
    EXPECT_TRUE(Near(glm::vec3(inView), glm::vec3(0.0f, 0.0f, -5.0f)));
    ExpectMatrixNear(camera->GetViewProjectionMatrix(), camera->GetProjectionMatrix() * camera->GetViewMatrix());
    // The caches follow later changes.
    camera->SetWorldPosition(glm::vec3(0.0f));
    // The rotation is kept and only the position changes, so five units along -X from the origin
    // is again straight ahead. The earlier calls have filled the caches, so a stale view matrix
    // would show here.
    const glm::vec4 moved = camera->GetViewMatrix() * glm::vec4(-5.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_TRUE(Near(glm::vec3(moved), glm::vec3(0.0f, 0.0f, -5.0f)));
}

// The eye viewports split the width in both modes; only the width the projection uses depends on
// the mode.
TEST(CameraTest, ViewportsFollowSizeAndMode) {
    struct Case {
        int mode;
        int width;
        int height;
        glm::vec4 viewport;
        glm::vec4 left;
        glm::vec4 right;
        float projectionWidth;
    };
    // The last row has an odd width: 1023 / 2 rounds down to 511 for both eyes, the right eye
    // starts at 511, and the last pixel column belongs to neither.
    const Case cases[] = {
        {0, 1024, 1024, Rect(0, 0, 1024, 1024), Rect(0, 0, 512, 1024), Rect(512, 0, 512, 1024), 1024.0f},
        {1, 1024, 1024, Rect(0, 0, 1024, 1024), Rect(0, 0, 512, 1024), Rect(512, 0, 512, 1024), 512.0f},
        {1, 1023, 600, Rect(0, 0, 1023, 600), Rect(0, 0, 511, 600), Rect(511, 0, 511, 600), 511.0f},
    };
    for (const Case& c : cases) {
        auto camera = MakeDeviceCamera();
        camera->SetCameraMode(c.mode);
        // Set after the mode, so the size change has to recompute the stereo projection as well as
        // the viewports.
        camera->SetSize(c.width, c.height);
        EXPECT_EQ(camera->GetViewport(), c.viewport);
        EXPECT_EQ(camera->GetEyeViewports()[0], c.left);
        EXPECT_EQ(camera->GetEyeViewports()[1], c.right);
        const float f = 1.0f / std::tan(22.5f * 0.017453292f);
        // Height over width scales f. For the odd-width row that is 2.41421 * 600 / 511, about
        // 2.8347.
        EXPECT_NEAR(camera->GetProjectionMatrix()[0][0], f * c.height / c.projectionWidth, 1e-5f);
    }
}

// Zero and negative sizes both become 1, and even such a call counts as an override until
// ResetSize.
TEST(CameraTest, SizeIsAtLeastOnePixelAndResets) {
    auto camera = MakeDeviceCamera();
    EXPECT_FALSE(camera->IsSizeOverridden());
    camera->SetSize(0, -5);
    EXPECT_EQ(camera->GetWidth(), 1);
    EXPECT_EQ(camera->GetHeight(), 1);
    EXPECT_TRUE(camera->IsSizeOverridden());
    // A stereo camera one pixel wide still has a usable projection.
    camera->SetCameraMode(1);
    // Half of one pixel is 0 in integer arithmetic, and dividing by that width would make the
    // horizontal term infinite.
    const glm::mat4 projection = camera->GetProjectionMatrix();
    EXPECT_TRUE(std::isfinite(projection[0][0]));
    camera->SetCameraMode(0);
    // Brings back the size given at construction, not the one before the last SetSize.
    camera->ResetSize();
    EXPECT_EQ(camera->GetWidth(), 1024);
    EXPECT_EQ(camera->GetHeight(), 1024);
    EXPECT_FALSE(camera->IsSizeOverridden());
    EXPECT_EQ(camera->GetViewport(), Rect(0, 0, 1024, 1024));
}

// The separation is each eye's distance from the camera, not the distance between the eyes: at
// 0.03 they stand at x = -0.03 and x = 0.03, which is 0.06 apart.
TEST(CameraTest, EyesFollowThePoseThreeCentimetresApart) {
    auto camera = MakeDeviceCamera();
    camera->SetWorldPosition(glm::vec3(0.0f));
    EXPECT_FLOAT_EQ(camera->GetEyeSeparation(), 0.03f);
    EXPECT_TRUE(Near(camera->GetEyePositions()[0], glm::vec3(-0.03f, 0.0f, 0.0f)));
    EXPECT_TRUE(Near(camera->GetEyePositions()[1], glm::vec3(0.03f, 0.0f, 0.0f)));
    // Turned half round, left and right swap sides in the world.
    camera->SetWorldRotation(glm::angleAxis(glm::radians(180.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    EXPECT_TRUE(Near(camera->GetEyePositions()[0], glm::vec3(0.03f, 0.0f, 0.0f)));
    const std::array<glm::mat4, 2> views = camera->GetEyeViews();
    // An eye's own position must land on the origin of its view. After the half turn the left eye
    // is at +0.03 in the world.
    const glm::vec4 leftEyeInItsView = views[0] * glm::vec4(0.03f, 0.0f, 0.0f, 1.0f);
    EXPECT_TRUE(Near(glm::vec3(leftEyeInItsView), glm::vec3(0.0f)));
    ExpectMatrixNear(camera->GetEyeViewProjections()[1], camera->GetProjectionMatrix() * views[1]);
}

// Follows a contract from its acceptance through a repeated id to the return to the camera's own
// pose. The two projections differ in their field of view, so swapped eyes would be noticed.
TEST(CameraTest, GraphicsContractSetsTheEyes) {
    const glm::mat4 leftProjection = glm::perspective(1.0f, 1.25f, 0.1f, 50.0f);
    const glm::mat4 rightProjection = glm::perspective(1.1f, 1.25f, 0.1f, 50.0f);
    auto camera = MakeDeviceCamera();
    camera->SetCameraMode(1);
    ASSERT_TRUE(camera->SetGraphicsContract(MakeContract(
        7, {{glm::vec3(-0.032f, 1.6f, 0.0f), leftProjection}, {glm::vec3(0.032f, 1.6f, 0.0f), rightProjection}},
        1280.0f, 960.0f)));
    EXPECT_EQ(camera->GetGraphicsContractID(), 7u);
    // The contract's viewport is the size of one eye, and the right eye is placed beside the left
    // one: it starts at x = 1280. The camera's own size would be split in half instead.
    EXPECT_EQ(camera->GetEyeViewports()[0], Rect(0, 0, 1280, 960));
    EXPECT_EQ(camera->GetEyeViewports()[1], Rect(1280, 0, 1280, 960));
    EXPECT_EQ(camera->GetWidth(), 1024);  // the camera's own size stays
    ExpectMatrixNear(camera->GetEyeProjections()[0], leftProjection);
    ExpectMatrixNear(camera->GetEyeProjections()[1], rightProjection);
    // The eyes are 0.064 apart, and the separation is half of that.
    EXPECT_NEAR(camera->GetEyeSeparation(), 0.032f, 1e-6f);
    EXPECT_TRUE(Near(camera->GetEyePositions()[1], glm::vec3(0.032f, 1.6f, 0.0f)));

    // The same id again changes nothing.
    const std::array<glm::mat4, 2> views = camera->GetEyeViews();
    // Positions and viewport differ on purpose, so only the repeated id 7 can be the reason for
    // the false result.
    EXPECT_FALSE(camera->SetGraphicsContract(
        MakeContract(7, {{glm::vec3(5.0f), leftProjection}, {glm::vec3(6.0f), rightProjection}}, 640.0f, 480.0f)));
    // Compared exactly, without a tolerance, because nothing may have been recomputed.
    EXPECT_EQ(camera->GetEyeViews(), views);
    // Once a contract is applied the pose no longer moves the eyes...
    camera->SetWorldPosition(glm::vec3(3.0f, 0.0f, 0.0f));
    EXPECT_EQ(camera->GetEyeViews(), views);
    // ...until the fallback recomputes them from the pose.
    camera->UpdateEyeViews();
    EXPECT_FLOAT_EQ(camera->GetEyeSeparation(), 0.03f);
    // The pose moved to x = 3 while the contract held the eyes, so the left eye is now at 3 -
    // 0.03.
    EXPECT_TRUE(Near(camera->GetEyePositions()[0], glm::vec3(2.97f, 0.0f, 0.0f)));
}

// With the flag true, the depth terms are recomputed from the camera's own planes. If it is false
// or was not set at all, the contract's projection is taken as it is.
TEST(CameraTest, ContractWithFiniteFarRewritesDepthTerms) {
    glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 1000.0f);
    // A planted value that no rewrite would produce, so the untouched cases can be told from the
    // rewritten one.
    projection[3][2] = 0.1f;
    struct Case {
        bool setFlag;
        bool flag;
        float expected22;
        float expected32;
    };
    // The first row expects the numbers for 0.1 and 100, which are the camera's planes; the far
    // plane of 1000 in the contract's matrix plays no part.
    const Case cases[] = {
        {true, true, -1.002002f, -0.2002002f},
        {true, false, projection[2][2], 0.1f},
        {false, false, projection[2][2], 0.1f},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        auto camera = MakeDeviceCamera();
        ASSERT_TRUE(camera->SetGraphicsContract(MakeContract(
            id++, {{glm::vec3(0.0f), projection}, {glm::vec3(0.0f), projection}}, 640, 480, c.flag, c.setFlag)));
        for (const glm::mat4& eye : camera->GetEyeProjections()) {
            EXPECT_NEAR(eye[2][2], c.expected22, 1e-6f);
            EXPECT_NEAR(eye[3][2], c.expected32, 1e-6f);
        }
    }
}

// A refused contract returns false and changes neither views nor viewports. The cases cover null
// data, fewer than two eyes, and viewport sizes that are not a number, negative, zero or far too
// large.
TEST(CameraTest, RefusedContractsLeaveTheEyesAlone) {
    test::LogCapture log;
    const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 50.0f);
    struct Case {
        std::shared_ptr<const ch::GraphicsContractChannelDataEvent> sample;
        // Null means that the case checks only the refusal and the unchanged eyes, not the log
        // text.
        const char* warning;
    };
    const Case cases[] = {
        {nullptr, "Graphics Contract Data is null"},
        {MakeContract(3, {}, 640, 480), "Graphics Contract Data has no cameras"},
        {MakeContract(4, {{glm::vec3(1.0f), projection}}, 640, 480), "Graphics Contract Data has no cameras"},
        {MakeContract(5, {{glm::vec3(1.0f), projection, 15}, {glm::vec3(1.0f), projection}}, 640, 480), nullptr},
        {MakeContract(6, {{glm::vec3(1.0f), projection}, {glm::vec3(1.0f), projection}}, NAN, 480),
         "Graphics Contract Data has the viewport nan x 480"},
        {MakeContract(7, {{glm::vec3(1.0f), projection}, {glm::vec3(1.0f), projection}}, 640, -480),
         "Graphics Contract Data has the viewport 640 x -480"},
        {MakeContract(8, {{glm::vec3(1.0f), projection}, {glm::vec3(1.0f), projection}}, 0, 0),
         "Graphics Contract Data has the viewport 0 x 0"},
        {MakeContract(9, {{glm::vec3(1.0f), projection}, {glm::vec3(1.0f), projection}}, 1e30f, 480),
         "Graphics Contract Data has the viewport 1e+30 x 480"},
    };
    for (const Case& c : cases) {
        auto camera = MakeDeviceCamera();
        camera->SetWorldPosition(glm::vec3(0.0f));
        // Taken before the contract is offered, as the state that must survive the refusal.
        const std::array<glm::mat4, 2> views = camera->GetEyeViews();
        const std::array<glm::vec4, 2> viewports = camera->GetEyeViewports();
        // Cleared for each case, so that the count of 1 belongs to this contract alone; two cases
        // expect the same text.
        log.Clear();
        EXPECT_FALSE(camera->SetGraphicsContract(c.sample));
        EXPECT_EQ(camera->GetEyeViews(), views);
        EXPECT_EQ(camera->GetEyeViewports(), viewports);
        if (c.warning != nullptr) {
            EXPECT_EQ(log.Count(c.warning), 1u);
        }
    }
}

// The contract is still accepted, but a size set by hand decides the viewports. The right eye gets
// the second half of 800, from 400 on, and not a full 1280 beside the left.
TEST(CameraTest, OverriddenSizeKeepsItsViewportsUnderAContract) {
    const glm::mat4 projection = glm::perspective(1.0f, 1.0f, 0.1f, 50.0f);
    auto camera = MakeDeviceCamera();
    camera->SetSize(800, 600);
    ASSERT_TRUE(camera->SetGraphicsContract(
        MakeContract(9, {{glm::vec3(0.0f), projection}, {glm::vec3(0.0f), projection}}, 1280, 960)));
    EXPECT_EQ(camera->GetViewport(), Rect(0, 0, 800, 600));
    EXPECT_EQ(camera->GetEyeViewports()[1], Rect(400, 0, 400, 600));
}

TEST(CameraTest, PivotOffsetNeverBelowTheMinimum) {
    // The camera is given a raw pointer to the scene. Being declared first, the scene is destroyed
    // after the camera.
    Scene scene;
    scene.GetPivotPointSettings().SetMinPivotPointOffset(0.5f);
    auto camera = std::make_shared<Camera>(&scene, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f);
    EXPECT_FLOAT_EQ(camera->GetPivotOffset(), 0.5f);  // the minimum at construction
    // 0.1 lies below the scene's minimum of 0.5 and is raised to it; 3.0 further down is above it
    // and passes unchanged.
    camera->SetPivotOffset(0.1f);
    EXPECT_FLOAT_EQ(camera->GetPivotOffset(), 0.5f);
    camera->SetPivotOffset(3.0f);
    EXPECT_FLOAT_EQ(camera->GetPivotOffset(), 3.0f);
    // The minimum is the scene's: another scene's camera, and a camera of no
    // scene, keep their own.
    Scene other;
    // Here nobody has raised the minimum, so the same 0.1 is kept. A minimum shared between scenes
    // would turn it into 0.5.
    auto otherCamera = std::make_shared<Camera>(&other, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f);
    otherCamera->SetPivotOffset(0.1f);
    EXPECT_FLOAT_EQ(otherCamera->GetPivotOffset(), 0.1f);
    auto loose = MakeDeviceCamera();
    loose->SetPivotOffset(0.1f);
    EXPECT_FLOAT_EQ(loose->GetPivotOffset(), 0.1f);
}

}  // namespace
}  // namespace qv
