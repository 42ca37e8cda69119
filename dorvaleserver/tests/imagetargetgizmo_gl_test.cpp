// The image-target gizmo with the scene's shaders on the test display and a
// running image-tracking device: its first placement before the head, which
// targets the scene's visibility test reports tracked, and the settings its
// setters write back.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <devicekind/kindtestsupport.h>
#include <gltestsupport/gltestcontext.h>
#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>
#include <utils/mathutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvaleserver/featureproviders/dorvaleimagetrackingfeatureprovider.h>
#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/gizmos/headposegizmo.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalesensing/imagetargetvisibilitysensor.h>
#include <dorvalesensing/trackers/imagetracker.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

// Passed to LoadDataManifest as the device name, so this test's device does not run under the name
// in the manifest file's own entry.
constexpr const char* kTargetDeviceName = "ImageTargetGizmoUnderTest";
// One handle ties three things together: the device's target, the image tracker and the transform
// dispatcher that both use. TearDown removes the tracker by it.
constexpr uint64_t kHandle = 3;
// The visibility test's period. The frame lengths below are built from it: 499 ms must not bring a
// new result, and 1 ms more must.
constexpr int64_t kRateMs = 500;
// Serves as the head's starting pose, as the camera's position and as the origin of the offsets,
// so an expected target position is kHead plus an offset in metres.
const glm::vec3 kHead(0.0f, 1.6f, 0.0f);
// This colour and the next must stay equal to the two NoImage colour lists in SetUp; the
// visibility test compares the gizmo's material with them exactly.
const glm::vec4 kTrackedColor(0.0f, 1.0f, 0.0f, 1.0f);
const glm::vec4 kUntrackedColor(1.0f, 0.0f, 0.0f, 1.0f);

// Fixture that joins a GL context, a scene with settings and a running device. A test adds the
// head and the target itself, because their order and positions are part of what it checks.
class ImageTargetGizmoGLTest : public sd::test::KindTest {
protected:
    // The order matters: the GL context comes before the shaders that are built in it, the
    // settings before any gizmo is made, and the device before AddTarget asks it for a target.
    void SetUp() override {
        // A fatal failure in the base SetUp only returns from that function; the macro makes this
        // one stop as well.
        ASSERT_NO_FATAL_FAILURE(KindTest::SetUp());
        ASSERT_TRUE(m_context.Create()) << m_context.GetError();
        ASSERT_TRUE(m_scene.GetShaderManager().InitShaders());
        m_state.SetBool("ImageTargetGizmoEnabled", true);
        m_state.SetFloat("ImageTargetGizmoNoImageSize", 0.1f);
        m_state.SetFloatList("ImageTargetGizmoNoImageTrackedColor", {0.0f, 1.0f, 0.0f, 1.0f});
        m_state.SetFloatList("ImageTargetGizmoNoImageUntrackedColor", {1.0f, 0.0f, 0.0f, 1.0f});
        // One metre along -Z from the head. With the head at kHead the first placement is
        // therefore (0, 1.6, -1).
        m_state.SetFloatList("ImageTargetStartingPosition", {0.0f, 0.0f, -1.0f});
        m_state.SetFloatList("ImageTargetStartingRotation", {0.0f, 0.0f, 0.0f});
        // The scene gets a pointer to the fixture's own settings, so a later change through
        // m_state is a change to the scene's settings.
        m_scene.SetConfigurationState(&m_state);
        // The sensor added below does not hold this number; its callback asks the provider for the
        // rate through the captured fixture.
        m_provider.SetFrustumTestRateMs(static_cast<int>(kRateMs));
        // The visibility test as a provider with a server registers it.
        m_scene.AddSensor(
            std::make_shared<ImageTargetVisibilitySensor>([this] { return m_provider.GetFrustumTestRateMs(); }));
        ASSERT_TRUE(m_provider.RunDevice(LoadDataManifest("ImageTrackingSparseDevice.json", kTargetDeviceName), nullptr));
        m_device = m_provider.GetImageTrackingSparseDevice();
        ASSERT_TRUE(m_device);
    }
    // Releases in dependency order: the gizmo, then its tracker, then the scene, and only then the
    // fixture's hold on the device.
    void TearDown() override {
        m_gizmo.reset();
        m_scene.Sensing().GetTrackerManager()->RemoveImageTracker(kHandle);
        m_scene.Shutdown(true);
        m_device.reset();
        // GL objects can be deleted only while their context exists, so the shaders are cleared
        // before the context is destroyed.
        m_scene.GetShaderManager().ClearGfx();
        m_context.Destroy();
        KindTest::TearDown();
    }

    // The head-pose gizmo at headPosition, its own starting pose being kHead.
    void AddHead(const glm::vec3& headPosition) {
        m_head = std::make_shared<HeadposeGizmo>(&m_scene, Uuid());
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(m_scene.AddGizmo(m_head));
        m_head->SetStartingPosition(kHead);
        m_head->SetLocalPosition(headPosition);
        // Updated by hand, so the head's pose is in effect before a test runs its first scene
        // frame.
        m_head->UpdateGizmo(16);
    }

    // The device target, its tracker and the gizmo, as the feature provider
    // builds them.
    void AddTarget() {
        // The target has to exist first, because the tracker below is built on the transform
        // dispatcher that the device keeps for this handle.
        ASSERT_TRUE(m_device->AddTarget(kHandle, sd::ImageTrackingSparseDevice::TargetFrameUID(kHandle)));
        std::shared_ptr<ImageTracker> tracker = m_scene.Sensing().GetTrackerManager()->CreateImageTracker(
            kHandle, m_device->GetTargetTransformDispatcher(kHandle), &m_provider);
        ASSERT_TRUE(tracker);
        m_gizmo = std::make_shared<ImageTargetGizmo>(&m_scene, Uuid());
        // The gizmo gets its tracker and provider before it joins the scene, so a scene update
        // does not meet it without them.
        ASSERT_TRUE(m_gizmo->InitGizmo(tracker, &m_provider));
        ASSERT_TRUE(m_scene.AddGizmo(m_gizmo));
    }

    // The device's side of the target's pose. Tests read it to see where the gizmo put the target,
    // and write it to move the target without going through the gizmo.
    std::shared_ptr<TransformDispatcher> Dispatcher() { return m_device->GetTargetTransformDispatcher(kHandle); }

    // Starts at -1 so that a failed query does not look like a status. EXPECT is used because
    // ASSERT cannot stand in a function that returns a value.
    int TargetState() {
        int state = -1;
        EXPECT_TRUE(m_device->GetTargetState(kHandle, &state));
        return state;
    }

    // One frame of the main loop: the scene update, then the sensing step
    // with the device-view camera.
    void Frame(int64_t deltaMs, const std::shared_ptr<MeshingCamera>& camera) {
        // The update runs first so that a target placed in this frame is already at its position
        // when the sensing step tests it.
        m_scene.Update(deltaMs);
        m_scene.UpdateSensing(deltaMs, camera);
    }

    // Members are destroyed in reverse order, so the context and the settings, declared ahead of
    // the scene, outlive it, while the gizmos and the device below go before it.
    test::GLTestContext m_context;
    cfg::ConfigurationState m_state;
    // The provider outlives the scene: a gizmo's destructor calls it.
    DorvaleImageTrackingFeatureProvider m_provider{nullptr};
    qv::test::SensedScene m_scene;
    std::shared_ptr<sd::ImageTrackingSparseDevice> m_device;
    std::shared_ptr<HeadposeGizmo> m_head;
    std::shared_ptr<ImageTargetGizmo> m_gizmo;
};

// The first placement waits for the head to have stood at its own starting
// pose; a starting position changed afterwards moves nothing.
TEST_F(ImageTargetGizmoGLTest, TheFirstPlacementWaitsForTheHeadAtItsStartingPose) {
    // Five metres aside and at height 0, clearly not the starting pose kHead, so the placement has
    // to wait.
    AddHead(glm::vec3(5.0f, 0.0f, 0.0f));
    AddTarget();
    m_scene.Update(16);
    EXPECT_TRUE(m_gizmo->IsStartingPosePending());
    // Still at the origin: while the placement is pending, nothing has been written to the device.
    EXPECT_TRUE(Near(Dispatcher()->GetPosition(), glm::vec3(0.0f)));

    m_head->SetLocalPosition(kHead);
    // The head is updated before the target gizmo, which takes its placement from the head.
    m_head->UpdateGizmo(16);
    m_gizmo->UpdateGizmo(16);
    EXPECT_FALSE(m_gizmo->IsStartingPosePending());
    // (0, 1.6, 0) plus (0, 0, -1) gives (0, 1.6, -1). The device's pose and the gizmo's own must
    // agree on it.
    EXPECT_TRUE(Near(Dispatcher()->GetPosition(), kHead + glm::vec3(0.0f, 0.0f, -1.0f)));
    EXPECT_TRUE(Near(m_gizmo->GetWorldPosition(), kHead + glm::vec3(0.0f, 0.0f, -1.0f)));

    // A second placement would move the target to z = -2; the check after the next frame still
    // wants -1.
    m_state.SetFloatList("ImageTargetStartingPosition", {0.0f, 0.0f, -2.0f});
    m_scene.Update(16);
    EXPECT_TRUE(Near(Dispatcher()->GetPosition(), kHead + glm::vec3(0.0f, 0.0f, -1.0f)));
}

// The device-view camera stands at the head and looks along -Z; a wall
// panel 2 m ahead covers the right side. A target is tracked only inside the
// sensor's frustum (0.3 m to 4 m) with nothing of the room between it and
// the camera.
TEST_F(ImageTargetGizmoGLTest, OnlyTargetsTheDeviceSeesAreTracked) {
    auto wall = std::make_shared<MeshNode>(&m_scene, "wall", Cube::GetMesh(&m_scene),
                                           std::vector<std::shared_ptr<Material>>{},
                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
    // The sight line to the case at (1, 0, -3) passes z = -2 at x = 0.67 and meets the panel
    // centred at x = 1. The line to (-1, 0, -3) passes there at x = -0.67, on the open side.
    wall->SetLocalPosition(kHead + glm::vec3(1.0f, 0.0f, -2.0f));
    wall->SetLocalScale(glm::vec3(1.0f, 1.0f, 0.1f));
    // Added to the room's scene graph, since it is the room's geometry that hides targets.
    ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(wall));
    std::shared_ptr<MeshingCamera> camera = test::MakeMeshingCamera(&m_scene);
    camera->SetWorldPosition(kHead);
    AddHead(kHead);
    AddTarget();

    // Placed 1 m before the head; a new target is tested at once.
    Frame(16, camera);
    // The head already stands at its starting pose, so a single 16 ms frame both places the target
    // and tests it, far short of the 500 ms period.
    EXPECT_TRUE(Near(m_gizmo->GetWorldPosition(), kHead + glm::vec3(0.0f, 0.0f, -1.0f)));
    EXPECT_EQ(TargetState(), sd::ImageTrackingSparseDevice::kStatusTracked);
    EXPECT_EQ(m_gizmo->GetMaterial()->GetDiffuse(), kTrackedColor);

    // Later changes show at the test rate.
    Dispatcher()->SetPosition(kHead + glm::vec3(0.0f, 0.0f, 1.0f));
    // The target is now behind the camera, but after 499 ms the old status still holds; the next 1
    // ms completes the period.
    Frame(kRateMs - 1, camera);
    EXPECT_EQ(TargetState(), sd::ImageTrackingSparseDevice::kStatusTracked);
    Frame(1, camera);
    EXPECT_EQ(TargetState(), sd::ImageTrackingSparseDevice::kStatusNotTracked);
    EXPECT_EQ(m_gizmo->GetMaterial()->GetDiffuse(), kUntrackedColor);

    // The first six cases each flip the status left by the step before them, so a visibility test
    // that did not run would show as a failure.
    const struct {
        const char* name;
        // Each rejected offset fails for one reason. Behind the wall is about 3.2 m away, within
        // range, so only the panel hides it; (0, 3, -1) is also about 3.2 m away, but some 72
        // degrees up.
        glm::vec3 offset;  // from the head
        int32_t status;
    } cases[] = {
        {"in front of the head", {0.0f, 0.0f, -1.0f}, sd::ImageTrackingSparseDevice::kStatusTracked},
        {"behind the head", {0.0f, 0.0f, 1.0f}, sd::ImageTrackingSparseDevice::kStatusNotTracked},
        {"in front of the wall", {0.5f, 0.0f, -1.5f}, sd::ImageTrackingSparseDevice::kStatusTracked},
        {"behind the wall", {1.0f, 0.0f, -3.0f}, sd::ImageTrackingSparseDevice::kStatusNotTracked},
        {"beside the wall", {-1.0f, 0.0f, -3.0f}, sd::ImageTrackingSparseDevice::kStatusTracked},
        {"beyond the sensor's 4 m", {0.0f, 0.0f, -6.0f}, sd::ImageTrackingSparseDevice::kStatusNotTracked},
        {"closer than its 0.3 m", {0.0f, 0.0f, -0.1f}, sd::ImageTrackingSparseDevice::kStatusNotTracked},
        {"above the view", {0.0f, 3.0f, -1.0f}, sd::ImageTrackingSparseDevice::kStatusNotTracked},
    };
    for (const auto& c : cases) {
        Dispatcher()->SetPosition(kHead + c.offset);
        // A whole period per case, so the test is due in this very frame.
        Frame(kRateMs, camera);
        EXPECT_EQ(TargetState(), c.status) << c.name;
    }
}

// Each setter stores its value and writes the setting, also an unchanged
// one; the gizmo's own listener reads the value back.
TEST_F(ImageTargetGizmoGLTest, SettersWriteTheirSettingsBack) {
    // No head is added and no frame is run; the setters are called on a gizmo that was never
    // placed.
    AddTarget();
    const glm::quat turned = QuatFromEulerDegrees(glm::vec3(0.0f, 90.0f, 0.0f));
    using FloatList = std::vector<float>;
    // Copies the setting's list into a vector so that one comparison checks both length and
    // values.
    const auto list = [](const cfg::Variant& value) {
        return FloatList(value.float_list().values().begin(), value.float_list().values().end());
    };
    // One row per setter: the call, a check of the gizmo's getter and a check of the stored
    // setting. Plain values are compared exactly, because the same float literals go in and come
    // out.
    const struct {
        const char* key;
        std::function<void(ImageTargetGizmo&)> set;
        std::function<bool(ImageTargetGizmo&)> stored;
        std::function<bool(const cfg::Variant&)> written;
    } cases[] = {
        {"ImageTargetGizmoEnabled", [](ImageTargetGizmo& g) { g.SetGizmoEnabled(false); },
         [](ImageTargetGizmo& g) { return !g.IsGizmoEnabled(); },
         [](const cfg::Variant& v) { return v.has_bool_value() && !v.bool_value(); }},
        {"ImageTargetGizmoNoImageSize", [](ImageTargetGizmo& g) { g.SetNoImageSize(0.25f); },
         [](ImageTargetGizmo& g) { return g.GetNoImageSize() == 0.25f; },
         [](const cfg::Variant& v) { return v.has_float_value() && v.float_value() == 0.25f; }},
        {"ImageTargetGizmoNoImageTrackedColor", [](ImageTargetGizmo& g) { g.SetNoImageTrackedColor({0.1f, 0.2f, 0.3f, 0.4f}); },
         [](ImageTargetGizmo& g) { return g.GetNoImageTrackedColor() == glm::vec4(0.1f, 0.2f, 0.3f, 0.4f); },
         [&](const cfg::Variant& v) { return list(v) == FloatList{0.1f, 0.2f, 0.3f, 0.4f}; }},
        {"ImageTargetGizmoNoImageUntrackedColor", [](ImageTargetGizmo& g) { g.SetNoImageUntrackedColor({0.5f, 0.6f, 0.7f, 0.8f}); },
         [](ImageTargetGizmo& g) { return g.GetNoImageUntrackedColor() == glm::vec4(0.5f, 0.6f, 0.7f, 0.8f); },
         [&](const cfg::Variant& v) { return list(v) == FloatList{0.5f, 0.6f, 0.7f, 0.8f}; }},
        {"ImageTargetGizmoTrackedColor", [](ImageTargetGizmo& g) { g.SetTrackedColor({0.0f, 0.5f, 0.0f, 1.0f}); },
         [](ImageTargetGizmo& g) { return g.GetTrackedColor() == glm::vec4(0.0f, 0.5f, 0.0f, 1.0f); },
         [&](const cfg::Variant& v) { return list(v) == FloatList{0.0f, 0.5f, 0.0f, 1.0f}; }},
        {"ImageTargetGizmoUntrackedColor", [](ImageTargetGizmo& g) { g.SetUntrackedColor({0.5f, 0.0f, 0.0f, 0.5f}); },
         [](ImageTargetGizmo& g) { return g.GetUntrackedColor() == glm::vec4(0.5f, 0.0f, 0.0f, 0.5f); },
         [&](const cfg::Variant& v) { return list(v) == FloatList{0.5f, 0.0f, 0.0f, 0.5f}; }},
        {"ImageTargetStartingPosition", [](ImageTargetGizmo& g) { g.SetStartingPosition({0.1f, -0.2f, -0.8f}); },
         [](ImageTargetGizmo& g) { return g.GetStartingPosition() == glm::vec3(0.1f, -0.2f, -0.8f); },
         [&](const cfg::Variant& v) { return list(v) == FloatList{0.1f, -0.2f, -0.8f}; }},
        {"ImageTargetStartingRotation", [&](ImageTargetGizmo& g) { g.SetStartingRotation(turned); },
         [&](ImageTargetGizmo& g) { return std::abs(glm::dot(g.GetStartingRotation(), turned)) > 1.0f - 1e-5f; },
         [&](const cfg::Variant& v) {
             // The quaternion was converted to Euler degrees on the way to the setting, so the 90
             // degrees about Y come back only within a tolerance.
             const FloatList degrees = list(v);
             return degrees.size() == 3 && std::abs(degrees[1] - 90.0f) < 1e-3f && std::abs(degrees[0]) < 1e-3f &&
                    std::abs(degrees[2]) < 1e-3f;
         }},
        {"ImageTargetStartingRotation", [](ImageTargetGizmo& g) { g.SetStartingRotation(glm::vec3(30.0f, 0.0f, 0.0f)); },
         [](ImageTargetGizmo& g) {
             // q and -q are the same rotation, so the absolute dot product is compared with 1, not
             // the components.
             return std::abs(glm::dot(g.GetStartingRotation(), QuatFromEulerDegrees({30.0f, 0.0f, 0.0f}))) >
                    1.0f - 1e-5f;
         },
         [&](const cfg::Variant& v) { return list(v) == FloatList{30.0f, 0.0f, 0.0f}; }},
        {"ImageTargetHeadposeFollow", [](ImageTargetGizmo& g) { g.SetHeadposeFollow(true); },
         [](ImageTargetGizmo& g) { return g.GetHeadposeFollow(); },
         [](const cfg::Variant& v) { return v.has_bool_value() && v.bool_value(); }},
    };
    // Listeners stay registered with the settings: the count outlives the
    // loop.
    auto heard = std::make_shared<int>(0);
    // The rows run on the same gizmo and settings, so values set by earlier rows stay, including
    // the disabled state from the first one.
    for (const auto& c : cases) {
        // The starting rotation has two rows, so its second row adds a second listener and one
        // write then counts twice. That is why the check below is for at least 2, not exactly 2.
        m_state.AddSettingListener(c.key, [heard] { ++*heard; });
        *heard = 0;
        c.set(*m_gizmo);
        // The same value again: for a key with one listener the count reaches 2 only if the
        // unchanged write is announced too.
        c.set(*m_gizmo);
        EXPECT_GE(*heard, 2) << c.key;
        EXPECT_TRUE(c.stored(*m_gizmo)) << c.key;
        EXPECT_TRUE(c.written(m_state.GetValueOrDefault(c.key))) << c.key;
    }

    // Without settings a setter only stores.
    m_scene.SetConfigurationState(nullptr);
    m_gizmo->SetNoImageSize(0.5f);
    EXPECT_EQ(m_gizmo->GetNoImageSize(), 0.5f);
    // 0.25 is what the size row in the loop wrote. The 0.5 reached the gizmo but not the settings,
    // which the scene no longer has.
    EXPECT_EQ(m_state.GetValueOrDefault("ImageTargetGizmoNoImageSize").float_value(), 0.25f);
}

}  // namespace
}  // namespace qv
