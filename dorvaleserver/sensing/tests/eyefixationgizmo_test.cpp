// The eye fixation gizmo against an eye-tracking device on an in-process hub:
// the eye-centre poses it publishes while the head turns, and a fixation
// point put where the head sees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <devicekind/kindtestsupport.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>
#include <sparsedevice/manifestprocessor.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/eyefixationgizmo.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalesensing/gizmos/headposegizmo.h>
#include <dorvalesensing/trackers/eyefixationtracker.h>
#include <dorvalesensing/trackers/transformtracker.h>

#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using sd::EyeTrackingSparseDevice;
using sd::test::KindRunner;

// The default manifest's inter-pupillary distance, in metres.
constexpr float kIpd = 0.064f;
constexpr float kEyeTolerance = 1e-4f;

glm::quat Yaw(float degrees) {
    return glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 1.0f, 0.0f));
}

class EyeFixationGizmoTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        sd::test::KindTest::SetUp();
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR "/", 1);
        sd::ManifestProcessor server;
        ASSERT_TRUE(server.ProcessManifest(QV_SOURCE_DATA_DIR "/DorvaleServerMultiDeviceManifest.json"));
        for (const sd::ManifestProcessor::ManifestData& entry : server.Datas()) {
            if (entry.deviceType == "DorvaleServer") {
                m_settings = entry.configurationState;
            }
        }
        // The head starts where this test stands it, whatever start pose the
        // shipped manifest gives.
        m_settings.SetFloatList("HeadposeStartingPosition", {m_startPosition.x, m_startPosition.y, m_startPosition.z});
        m_settings.SetFloatList("HeadposeStartingRotation", {0.0f, 0.0f, 0.0f});
        m_scene.SetConfigurationState(&m_settings);
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("EyeTrackingSparseDevice.json", "EyeTracking")));
        m_device = m_runner.Device();
        ASSERT_TRUE(m_device);

        // The head stands at its starting pose, as the device-view camera
        // would put it; the view frustum goes with it.
        m_headDispatcher = std::make_shared<TransformDispatcher>();
        m_headDispatcher->ResetTransform(m_startPosition, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        m_headTracker = std::make_shared<TransformTracker>(m_headDispatcher);
        m_head = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
        m_head->InitGizmo(m_headTracker, nullptr);
        ASSERT_TRUE(m_scene.AddGizmo(m_head));
        m_frustum = std::make_shared<Frustum>(&m_scene, "ViewFrustum");
        m_frustum->SetPerspective(0.1f, 20.0f, 45.0f, 1024.0f, 1024.0f);

        m_eyeTracker = std::make_shared<EyeFixationTracker>(m_device->GetFixationTransformDispatcher(), nullptr);
        m_eyes = std::make_shared<EyeFixationGizmo>(&m_scene, Uuid());
        // Without the scene's shaders the gaze arrows are missing; the gizmo
        // still drives the device.
        m_eyes->InitGizmo(m_eyeTracker, m_device, m_frustum, m_device->GetUpdateHertz());
        ASSERT_TRUE(m_scene.AddGizmo(m_eyes));
        Step();
    }

    void TearDown() override {
        // The scene's hold on the eye gizmo would keep the device alive past
        // its runner's stop.
        if (m_eyes) {
            m_scene.RemoveGizmo(m_eyes->GetID());
        }
        if (m_head) {
            m_scene.RemoveGizmo(m_head->GetID());
        }
        m_eyes.reset();
        m_head.reset();
        m_scene.ClearConfigurationState();
        m_device.reset();
        m_runner.Stop();
        unsetenv("QV_HVX_DATA");
        sd::test::KindTest::TearDown();
    }

    // One frame as the server runs it: the head's pose reaches the camera
    // (here the frustum), then the gizmos update.
    void Step() {
        m_frustum->SetWorldPosition(m_headDispatcher->GetPosition());
        m_frustum->SetWorldRotation(m_headDispatcher->GetOrientation());
        m_head->UpdateGizmo(16);
        m_eyes->UpdateGizmo(16);
    }

    void Turn(const glm::quat& rotation) { m_headDispatcher->ResetTransform(m_startPosition, rotation); }

    glm::vec3 LeftEye() { return m_device->GetLeftCenterTransformDispatcher()->GetPosition(); }
    glm::vec3 RightEye() { return m_device->GetRightCenterTransformDispatcher()->GetPosition(); }

    const glm::vec3 m_startPosition{0.0f, 1.6f, 1.0f};
    qv::test::SensedScene m_scene;
    cfg::ConfigurationState m_settings;
    KindRunner<EyeTrackingSparseDevice> m_runner;
    std::shared_ptr<EyeTrackingSparseDevice> m_device;
    std::shared_ptr<TransformDispatcher> m_headDispatcher;
    std::shared_ptr<TransformTracker> m_headTracker;
    std::shared_ptr<HeadposeGizmo> m_head;
    std::shared_ptr<Frustum> m_frustum;
    std::shared_ptr<EyeFixationTracker> m_eyeTracker;
    std::shared_ptr<EyeFixationGizmo> m_eyes;
};

// Quarter and half turns in a row: at every update the eyes are the
// configured distance apart with the left eye on the head's left, and once
// the gizmo has settled each eye is at its place beside the head.
TEST_F(EyeFixationGizmoTest, TheEyesKeepTheirSpacingAndSideThroughASequenceOfTurns) {
    ASSERT_GT(m_device->GetUpdateHertz(), 0.0f);
    const float yaws[] = {-90.0f, 90.0f, 180.0f, 0.0f, -90.0f, 90.0f};
    // Four seconds of updates after each turn.
    const int updates = static_cast<int>(4.0f * m_device->GetUpdateHertz());
    for (const float yaw : yaws) {
        SCOPED_TRACE(yaw);
        const glm::quat rotation = Yaw(yaw);
        Turn(rotation);
        const glm::vec3 headLeft = rotation * glm::vec3(-1.0f, 0.0f, 0.0f);
        for (int update = 0; update < updates; ++update) {
            Step();
            const glm::vec3 left = LeftEye();
            const glm::vec3 right = RightEye();
            ASSERT_NEAR(glm::distance(left, right), kIpd, kEyeTolerance) << "update " << update;
            ASSERT_GT(glm::dot(left - right, headLeft), 0.0f) << "update " << update;
        }
        const glm::vec3 expectedLeft = m_startPosition + headLeft * (kIpd * 0.5f);
        const glm::vec3 expectedRight = m_startPosition - headLeft * (kIpd * 0.5f);
        EXPECT_NEAR(glm::distance(LeftEye(), expectedLeft), 0.0f, kEyeTolerance);
        EXPECT_NEAR(glm::distance(RightEye(), expectedRight), 0.0f, kEyeTolerance);
    }
}

// With head-pose follow on (the default manifest's setting): a head move
// alone carries the fixation point along; a fixation point put where the
// head sees it, in the same update as a head move (a session restores both),
// stays where it was put; one put outside the view slides towards the point
// 3 m before the head.
TEST_F(EyeFixationGizmoTest, APlacedFixationPointStaysWhereTheHeadSeesItAndSlidesInFromOutside) {
    ASSERT_TRUE(m_eyes->GetHeadposeFollow());
    ASSERT_TRUE(m_eyes->GetHeadposeFOV());
    std::shared_ptr<TransformDispatcher> fixation = m_device->GetFixationTransformDispatcher();
    const int updates = static_cast<int>(2.0f * m_device->GetUpdateHertz());
    auto run = [&] {
        for (int update = 0; update < updates; ++update) {
            Step();
        }
    };
    auto expectAt = [&](const glm::vec3& expected) {
        const glm::vec3 actual = fixation->GetPosition();
        EXPECT_NEAR(glm::distance(actual, expected), 0.0f, kEyeTolerance)
            << actual.x << " " << actual.y << " " << actual.z;
    };
    run();
    // The starting pose: 1.5 m before the head.
    expectAt(m_startPosition + glm::vec3(0.0f, 0.0f, -1.5f));

    struct Case {
        const char* what;
        glm::vec3 headPosition;
        float headYaw;
        // The fixation point put in the same update, in the new head's
        // frame; none when placed is false.
        bool placed;
        glm::vec3 inHead;
    };
    const Case cases[] = {
        {"a head move alone", {0.5f, 1.5f, 0.0f}, 90.0f, false, {}},
        {"a session's head and fixation", {0.2f, 1.4f, 0.5f}, 30.0f, true, {0.1f, -0.1f, -1.2f}},
        {"a session's head and fixation, turned half round", {-0.5f, 1.7f, 0.0f}, 180.0f, true, {-0.2f, 0.1f, -2.0f}},
        {"a client's fixation, the head still", {-0.5f, 1.7f, 0.0f}, 180.0f, true, {0.3f, 0.2f, -0.8f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const glm::vec3 before = fixation->GetPosition();
        const glm::vec3 oldHead = m_headDispatcher->GetPosition();
        const glm::quat oldRotation = m_headDispatcher->GetOrientation();
        const glm::quat rotation = Yaw(c.headYaw);
        m_headDispatcher->ResetTransform(c.headPosition, rotation);
        const glm::vec3 placed = c.headPosition + rotation * c.inHead;
        if (c.placed) {
            ASSERT_TRUE(fixation->SetTransform(placed, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));
        }
        run();
        if (c.placed) {
            expectAt(placed);
        } else {
            expectAt(c.headPosition + rotation * glm::inverse(oldRotation) * (before - oldHead));
        }
    }

    // Behind the head: outside the view, it slides in front of the head.
    const glm::vec3 head = m_headDispatcher->GetPosition();
    const glm::quat rotation = m_headDispatcher->GetOrientation();
    const glm::vec3 pullTarget = head + rotation * glm::vec3(0.0f, 0.0f, -3.0f);
    const glm::vec3 behind = head + rotation * glm::vec3(0.0f, 0.0f, 2.0f);
    ASSERT_TRUE(fixation->SetTransform(behind, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));
    run();
    EXPECT_LT(glm::distance(fixation->GetPosition(), pullTarget), glm::distance(behind, pullTarget) - 1.0f);
}

}  // namespace
}  // namespace qv
