// The hand gesture gizmo against a hand-tracking device on an in-process hub:
// set-up per hand, moves handed to the device, the clip test, settings, and
// device callbacks that outlive the gizmo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <devicekind/kindtestsupport.h>
#include <handtrackingsparsedevice/handtrackingcommandhandler.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <sparsedevice/manifestprocessor.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalesensing/gizmos/handgesturegizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/trackers/handgesturetracker.h>

#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using sd::HandTrackingSparseDevice;
using sd::test::KindRunner;

// Serves both as a distance and as the allowed gap from 1 of a quaternion dot product. For
// rotations, 1e-4 allows about 1.6 degrees, since the dot is the cosine of half the angle between
// them.
constexpr float kTolerance = 1e-4f;

// SetUp loads the settings, hands them to the scene and starts the device, so MakeGizmo needs all
// of it done first. Gizmos made here are not added to the scene; a test that needs an update calls
// UpdateGizmo itself.
class HandGestureGizmoTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        sd::test::KindTest::SetUp();
        // The hand models are found in the data directory.
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR "/", 1);
        // The server device's settings, as the default manifest gives them.
        sd::ManifestProcessor server;
        // A failed ASSERT in SetUp skips the test body, but TearDown still runs, so it has to cope
        // with a set-up that stopped here.
        ASSERT_TRUE(server.ProcessManifest(QV_SOURCE_DATA_DIR "/DorvaleServerMultiDeviceManifest.json"));
        for (const sd::ManifestProcessor::ManifestData& entry : server.Datas()) {
            // The loop does not stop at a match: with several entries of this type the last one
            // wins, and with none m_settings stays empty.
            if (entry.deviceType == "DorvaleServer") {
                m_settings = entry.configurationState;
            }
        }
        // The scene gets a pointer, not a copy, so a test that later writes to m_settings changes
        // what the gizmos read.
        m_scene.SetConfigurationState(&m_settings);
        sd::ManifestProcessor::ManifestData data = LoadDataManifest("HandTrackingSparseDevice.json", "Hands");
        // Changed in the loaded data before Start, because Start is what receives it.
        data.configurationState.SetBool("EmitMockKeypoints", false);
        ASSERT_TRUE(m_runner.Start(data, std::unique_ptr<sd::HandTrackingCommandHandler>()));
        m_device = m_runner.Device();
        ASSERT_TRUE(m_device);
    }
    void TearDown() override {
        // m_settings is declared after m_scene and so is destroyed before it; detaching it here
        // keeps the scene from holding a pointer to a dead object.
        m_scene.ClearConfigurationState();
        // The fixture's own reference goes before the runner stops, so that it does not prolong
        // the device's life.
        m_device.reset();
        m_runner.Stop();
        // The environment belongs to the whole process, so a value left behind would reach the
        // tests that run after this one.
        unsetenv("QV_HVX_DATA");
        sd::test::KindTest::TearDown();
    }

    // The tests use the device's own hand centre both ways: they move the hand through it and read
    // back what a gizmo did to it.
    std::shared_ptr<TransformDispatcher> Dispatcher(uint8_t hand) { return m_device->GetHandCenterDispatcher(hand); }

    // A gizmo of hand following that hand's centre; the tracker is kept by
    // the test (the gizmo's link is weak).
    std::shared_ptr<HandGestureGizmo> MakeGizmo(uint8_t hand, std::shared_ptr<Frustum> frustum = nullptr,
                                                bool* initialized = nullptr) {
        // The device is asked only for hands 0 and 1. Any other index borrows hand 1's dispatcher
        // but keeps its own number: for 5 the tracker and the gizmo still get 5.
        auto tracker = std::make_shared<HandGestureTracker>(hand, Dispatcher(hand < 2 ? hand : 1), nullptr);
        // Trackers pile up until the fixture ends, so an earlier gizmo keeps its tracker when
        // another is made, and back() belongs to the newest gizmo.
        m_trackers.push_back(tracker);
        auto gizmo = std::make_shared<HandGestureGizmo>(&m_scene, Uuid());
        const bool ok = gizmo->InitGizmo(tracker, m_device, hand, std::move(frustum));
        // The gizmo is returned even when InitGizmo fails, so that a test can inspect it. A caller
        // that passes no pointer does not learn of the failure here.
        if (initialized != nullptr) {
            *initialized = ok;
        }
        return gizmo;
    }

    qv::test::SensedScene m_scene;
    cfg::ConfigurationState m_settings;
    KindRunner<HandTrackingSparseDevice> m_runner;
    std::shared_ptr<HandTrackingSparseDevice> m_device;
    std::vector<std::shared_ptr<HandGestureTracker>> m_trackers;
};

// Runs the same checks for both hands, then breaks the left hand's model setting and expects the
// set-up to fail.
TEST_F(HandGestureGizmoTest, EachHandLoadsItsModelAndIsNamedAfterItsIndex) {
    const struct {
        uint8_t hand;
        const char* name;
        const char* model;
    } cases[] = {
        {0, "HandGestureGizmo0", "HandGestureGizmoLeftHand"},
        {1, "HandGestureGizmo1", "HandGestureGizmoRightHand"},
    };
    // One context serves the loaded gizmos and the broken one, so a different CheckRender answer
    // comes from the gizmo and not from the flags.
    RenderContext context;
    context.renderFlags[RenderFlag::GizmoNodes] = true;
    for (const auto& c : cases) {
        // Names the case in any failure message, as both hands run through the same lines.
        SCOPED_TRACE(c.name);
        bool initialized = false;
        std::shared_ptr<HandGestureGizmo> gizmo = MakeGizmo(c.hand, nullptr, &initialized);
        ASSERT_TRUE(initialized);
        EXPECT_EQ(c.name, gizmo->GetName());
        EXPECT_EQ(NodeType::HandGestureGizmo, gizmo->GetNodeType());
        ASSERT_TRUE(gizmo->GetHandModel());
        EXPECT_EQ(c.model, gizmo->GetHandModel()->GetName());
        std::shared_ptr<NodeBase> root = gizmo->GetModelRoot();
        ASSERT_TRUE(root);
        EXPECT_EQ("HandGestureGizmoModelCorrection", root->GetName());
        EXPECT_NEAR(0.045f, root->GetLocalPosition().z, kTolerance);
        EXPECT_TRUE(gizmo->GetRenderInDeviceView());
        EXPECT_TRUE(gizmo->CheckRender(context));
        EXPECT_EQ(c.hand, gizmo->GetHandIndex());
        EXPECT_EQ(m_trackers.back(), gizmo->GetTracker());
    }

    // Without its model the gizmo keeps its first name and never draws.
    m_settings.SetString("HandGestureGizmoLeftHandModel", "models/gizmos/none.obj");
    // Starts as true, the opposite of the expected result, so the check passes only if InitGizmo
    // really reported a failure.
    bool initialized = true;
    std::shared_ptr<HandGestureGizmo> broken = MakeGizmo(0, nullptr, &initialized);
    EXPECT_FALSE(initialized);
    EXPECT_EQ("HandGestureGizmo", broken->GetName());
    EXPECT_FALSE(broken->CheckRender(context));
    EXPECT_TRUE(HasLogged("Failed to load HandGestureGizmo Hand sub component", kLogError));
    EXPECT_TRUE(HasLogged("Sub components are not initialized for HandGestureGizmo", kLogWarning));
}

// Setters called between the two ExchangeUserEdit calls must reach the device's hand centre at
// once; no update runs in between.
TEST_F(HandGestureGizmoTest, UserEditsMoveTheDevicesHandCentre) {
    std::shared_ptr<HandGestureGizmo> left = MakeGizmo(0);
    const glm::vec3 rightBefore = Dispatcher(1)->GetPosition();
    const glm::vec3 target(0.3f, 1.2f, -0.5f);
    // A tilted axis involves both x and y, so a mix-up of axes would show. It is normalized
    // because angleAxis expects a unit axis.
    const glm::quat turn = glm::angleAxis(0.7f, glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f)));

    left->ExchangeUserEdit(true);
    left->SetWorldPosition(target);
    left->SetWorldRotation(turn);
    // Moves the hand again after the turn: the height ends at 1.2 + 0.1 = 1.3, and the rotation
    // must survive this last position edit.
    left->SetLocalPosition(target + glm::vec3(0.0f, 0.1f, 0.0f));
    left->ExchangeUserEdit(false);

    const glm::vec3 position = Dispatcher(0)->GetPosition();
    EXPECT_NEAR(target.x, position.x, kTolerance);
    EXPECT_NEAR(target.y + 0.1f, position.y, kTolerance);
    // The absolute value is needed because q and -q are the same rotation, yet their dot product
    // is -1.
    EXPECT_NEAR(1.0f, std::fabs(glm::dot(turn, Dispatcher(0)->GetOrientation())), kTolerance);
    // Compared exactly, since an edit of the left hand must not touch this value at all.
    EXPECT_EQ(rightBefore, Dispatcher(1)->GetPosition());
    // The gizmo sees the hand centre through its tracker.
    EXPECT_NEAR(target.y + 0.1f, left->GetWorldPosition().y, kTolerance);
}

// Moves the hand centre in and out of the frustum and reads the tracked flag back from the device,
// first with clipping on and then with it off.
TEST_F(HandGestureGizmoTest, ClippingReportsTheHandTrackedOnlyInsideTheMeshingFrustum) {
    // Looking along -Z from the origin, 0.3 to 4 m deep.
    auto frustum = std::make_shared<Frustum>(&m_scene, "MeshingFrustum");
    frustum->SetPerspective(0.3f, 4.0f, 45.0f, 224.0f, 172.0f);
    std::shared_ptr<HandGestureGizmo> left = MakeGizmo(0, frustum);
    // Reads the flag from the device itself through the runner, so the test sees what the gizmo
    // reported and not the gizmo's own opinion.
    auto tracked = [this] { return m_runner.Run([](HandTrackingSparseDevice& d) { return d.GetHandTracked(0); }); };

    left->SetClipToMeshingFOV(true);
    const struct {
        glm::vec3 position;
        bool inside;
    } cases[] = {
        {{0.0f, 0.0f, -1.0f}, true},
        {{0.0f, 0.0f, 1.0f}, false},
        {{0.0f, 0.0f, -0.3f}, true},  // on the near plane
        {{5.0f, 0.0f, -1.0f}, false},
    };
    // The expected answers alternate, so a flag left over from the case before would fail the next
    // one.
    for (const auto& c : cases) {
        Dispatcher(0)->SetPosition(c.position);
        // The clip test is part of the update; moving the dispatcher alone is not enough for the
        // new position to be judged.
        left->UpdateGizmo(16);
        EXPECT_EQ(c.inside, tracked()) << c.position.x << " " << c.position.z;
    }

    // Off: the flag stays as the device has it.
    left->SetClipToMeshingFOV(false);
    EXPECT_FALSE(m_settings.GetValueOrDefault("HandGestureClipToMeshingFOV").bool_value());
    // Set to true by hand, then the hand goes to z = +1, the point that gave false with clipping
    // on. The flag staying true shows that the update left it alone.
    left->SetHandTracked(true);
    Dispatcher(0)->SetPosition({0.0f, 0.0f, 1.0f});
    left->UpdateGizmo(16);
    EXPECT_TRUE(tracked());
}

TEST_F(HandGestureGizmoTest, SettersWriteTheirSettingsForTheirHand) {
    std::shared_ptr<HandGestureGizmo> left = MakeGizmo(0);
    // Index 5 is neither left nor right, so its own getters must fall back to defaults while its
    // left and right getters still work.
    std::shared_ptr<HandGestureGizmo> other = MakeGizmo(5);

    int followWrites = 0;
    m_settings.AddSettingListener("LeftHandGestureHeadposeFollow", [&followWrites] { ++followWrites; });
    // Zeroed after registering, so that a call made during registration is not counted as a write.
    followWrites = 0;
    const bool follow = left->GetHeadposeFollow();
    left->SetHeadposeFollow(follow);
    EXPECT_EQ(1, followWrites) << "written even when unchanged";
    left->SetHeadposeFollow(true);
    EXPECT_TRUE(left->GetHeadposeFollow());
    EXPECT_TRUE(left->GetLeftHeadposeFollow());
    EXPECT_FALSE(left->GetRightHeadposeFollow());

    // Another index has no hand of its own.
    other->SetHeadposeFollow(true);
    // Still false although the left hand's follow is on and this gizmo was just told to follow: it
    // must not borrow either hand's setting.
    EXPECT_FALSE(other->GetHeadposeFollow());
    EXPECT_EQ(glm::vec3(0.0f), other->GetStartingPosition());
    EXPECT_EQ(glm::quat(1.0f, 0.0f, 0.0f, 0.0f), other->GetStartingRotation());

    left->SetLeftStartingRotation(glm::vec3(90.0f, 0.0f, 0.0f));
    // The setter takes degrees, while glm builds a quaternion from Euler angles in radians, hence
    // the conversion.
    const glm::quat expected(glm::vec3(glm::radians(90.0f), 0.0f, 0.0f));
    EXPECT_NEAR(1.0f, std::fabs(glm::dot(expected, left->GetLeftStartingRotation())), kTolerance);
    EXPECT_NEAR(1.0f, std::fabs(glm::dot(expected, left->GetStartingRotation())), kTolerance);
    const cfg::Variant written = m_settings.GetValueOrDefault("LeftHandGestureStartingRotation");
    // The setting holds the three angles in degrees, not the four numbers of a quaternion. ASSERT
    // stops the test before values(0) would read an empty list.
    ASSERT_EQ(3, written.float_list().values_size());
    EXPECT_FLOAT_EQ(90.0f, written.float_list().values(0));

    // A setting changed elsewhere reaches both gizmos.
    m_settings.SetFloatList("RightHandGestureStartingPosition", {0.1f, -0.2f, -0.3f});
    EXPECT_EQ(glm::vec3(0.1f, -0.2f, -0.3f), left->GetRightStartingPosition());
    EXPECT_EQ(glm::vec3(0.1f, -0.2f, -0.3f), other->GetRightStartingPosition());
}

// The device keeps the gizmo's reset callbacks; once the gizmo is gone they
// do nothing (AddressSanitizer would report any use of the freed gizmo).
TEST_F(HandGestureGizmoTest, DeviceCallbacksOutliveTheGizmo) {
    std::shared_ptr<HandGestureGizmo> left = MakeGizmo(0);
    // No head-pose gizmo: the placement waits.
    EXPECT_TRUE(left->IsStartingPosePending());
    // That this expires also proves the device's callbacks hold no owning reference, which would
    // have kept the gizmo alive.
    std::weak_ptr<HandGestureGizmo> gone = left;
    left.reset();
    ASSERT_TRUE(gone.expired());
    m_runner.Run([](HandTrackingSparseDevice& device) {
        device.RequestHandCenterReset(0);
        device.ResetHandCenter(0, glm::vec3(1.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
        return true;
    });
    // Lets the device run on for two passes, so that work left over from the reset happens before
    // the check.
    m_runner.WaitPasses(2);
    // The reset still takes effect on the device: the centre is at the requested x = 1, with no
    // gizmo to place it elsewhere.
    EXPECT_NEAR(1.0f, Dispatcher(0)->GetPosition().x, kTolerance);
}

}  // namespace
}  // namespace qv
