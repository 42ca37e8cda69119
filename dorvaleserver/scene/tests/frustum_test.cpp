// Frustum shape and planes, the gizmo base's tracker link, the meshing
// camera and the pivot point.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescenetestsupport/scenetestsupport.h>

#include <gltestsupport/logrecorder.h>

#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/plane.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/frustum.h>
#include <dorvalescene/nodes/gizmos/pivotpoint.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <sparsedeviceevents.pb.h>
#include <virtualdevicedatatypes/configurationstate.h>

namespace qv {
namespace {

using test::Near;

// Keeps the stereo flag of every device-view mode event.
class FrustumModeRecorder : public sd::IEventSender {
public:
    // Sorts events by their dynamic type. What is not a mode change is kept by type name, so a
    // test can also assert that nothing else was sent. The lock allows sending and reading on
    // different threads.
    void Send(const google::protobuf::MessageLite& event) override {
        std::lock_guard lock(m_mutex);
        if (const auto* changed = dynamic_cast<const sd::DeviceViewCameraModeChangedEvent*>(&event)) {
            m_stereo.push_back(changed->stereo());
        } else {
            m_others.push_back(event.GetTypeName());
        }
    }
    // Returns a copy made under the lock, so the caller can compare it while events still arrive.
    std::vector<bool> Stereo() {
        std::lock_guard lock(m_mutex);
        return m_stereo;
    }
    std::vector<std::string> Others() {
        std::lock_guard lock(m_mutex);
        return m_others;
    }

private:
    std::mutex m_mutex;
    std::vector<bool> m_stereo;
    std::vector<std::string> m_others;
};

TEST(PlaneTest, FromPointsAndFromNormal) {
    // The normal is the cross product of the edges from the first point: X cross Y is +Z. Swapping
    // the last two points would turn the plane round.
    const Plane fromPoints(glm::vec3(0, 0, 0), glm::vec3(1, 0, 0), glm::vec3(0, 1, 0));
    EXPECT_TRUE(Near(fromPoints.normal, glm::vec3(0, 0, 1)));
    EXPECT_FLOAT_EQ(fromPoints.distance, 0.0f);
    // glm::quat takes w first, so this is the identity. The plane's rotation turns +Z onto the
    // normal, and here the normal already is +Z.
    EXPECT_TRUE(Near(fromPoints.rotation, glm::quat(1, 0, 0, 0)));

    // Normal first, then a point on the plane. The distance is their dot product, 5.
    const Plane fromNormal(glm::vec3(0, 1, 0), glm::vec3(0, 5, 0));
    EXPECT_FLOAT_EQ(fromNormal.distance, 5.0f);
    EXPECT_TRUE(Near(fromNormal.rotation * glm::vec3(0, 0, 1), glm::vec3(0, 1, 0)));
    // Height 7 less the plane's distance of 5; x and z do not matter for a normal along Y. The
    // side the normal points to is positive.
    EXPECT_FLOAT_EQ(fromNormal.SignedDistance(glm::vec3(3, 7, 1)), 2.0f);
}

// The far corners come before the near ones. Index 0 is far top left, 3 far bottom right, 5 near
// top right and 6 near bottom left, with the view along -Z.
TEST(FrustumTest, CornersFromThePerspective) {
    // tan(22.5 degrees) x 100 and x 0.1.
    const float farHalf = 41.421356f;
    const float nearHalf = 0.041421356f;
    struct Case {
        float width;
        float farHalfWidth;
    };
    // Half the width (a stereo eye) halves only the horizontal extent.
    for (const Case& c : {Case{1024.0f, farHalf}, Case{512.0f, farHalf / 2.0f}}) {
        Frustum frustum(nullptr, "ViewFrustum");
        frustum.SetPerspective(0.1f, 100.0f, 45.0f, c.width, 1024.0f);
        const Frustum::Corners corners = frustum.GetLocalCorners();
        // For a width of 512 this is half of 0.0414, the same halving as on the far plane.
        const float nearHalfWidth = nearHalf * c.width / 1024.0f;
        EXPECT_TRUE(Near(corners[0], glm::vec3(-c.farHalfWidth, farHalf, -100.0f), 1e-3f));
        EXPECT_TRUE(Near(corners[3], glm::vec3(c.farHalfWidth, -farHalf, -100.0f), 1e-3f));
        // The near plane is only about 0.08 high, so the tolerance of the far corners would be too
        // coarse here.
        EXPECT_TRUE(Near(corners[5], glm::vec3(nearHalfWidth, nearHalf, -0.1f), 1e-6f));
        EXPECT_TRUE(Near(corners[6], glm::vec3(-nearHalfWidth, -nearHalf, -0.1f), 1e-6f));
    }
}

// The plane normals point inwards, so a negative signed distance to one plane is enough to be
// outside.
TEST(FrustumTest, InsideAndOutsideThroughThePlanes) {
    auto camera = std::make_shared<Camera>(nullptr, "Camera", 1024, 1024, 45.0f, 0.1f, 100.0f);
    std::shared_ptr<Frustum> frustum = camera->GetFrustum();
    const Frustum::Planes planes = frustum->GetPlanes();
    struct Case {
        glm::vec3 point;
        std::vector<int> outsideOf;  // the planes it lies behind
    };
    // At 50 units the frustum reaches 50 * 0.41421, about 20.7, to each side. A point 30 up is
    // therefore behind plane 4 only, and one 30 to the left behind plane 1 only; 150 ahead is past
    // the far plane, index 5.
    const Case cases[] = {
        {glm::vec3(0, 0, -50), {}},
        {glm::vec3(0, 0, -150), {5}},
        {glm::vec3(0, 30, -50), {4}},
        {glm::vec3(-30, 0, -50), {1}},
    };
    for (const Case& c : cases) {
        std::vector<int> outside;
        for (int i = 0; i < 6; ++i) {
            // A point exactly on a plane has distance 0 and counts as inside.
            if (planes[i].SignedDistance(c.point) < 0.0f) {
                outside.push_back(i);
            }
        }
        EXPECT_EQ(outside, c.outsideOf) << c.point.x << ", " << c.point.y << ", " << c.point.z;
    }
    // Behind the camera it is outside the near plane among others.
    EXPECT_LT(planes[0].SignedDistance(glm::vec3(0, 0, 1)), 0.0f);

    // The planes follow the camera only when asked for again.
    camera->SetWorldPosition(glm::vec3(0, 0, -100));
    // The order of these three checks matters. The corners still show the far plane of the old
    // pose, at -100, because nothing has asked for the planes since the move.
    EXPECT_NEAR(frustum->GetWorldCorners()[0].z, -100.0f, 1e-3f);
    // This call brings planes and corners up to date. The far plane is now at -200, so the point
    // at -150, outside before, is inside.
    EXPECT_GE(frustum->GetPlanes()[5].SignedDistance(glm::vec3(0, 0, -150)), 0.0f);
    EXPECT_NEAR(frustum->GetWorldCorners()[0].z, -200.0f, 1e-3f);
}

// The box is in world coordinates in spite of the method's name: with the camera at z = 10 it runs
// from 10 - 100 = -90 to 10 - 0.1 = 9.9, and its centre is halfway at -40.05.
TEST(FrustumTest, BoxHoldsTheEightCornersInTheWorld) {
    auto camera = std::make_shared<Camera>(nullptr, "Camera", 1024, 1024, 45.0f, 0.1f, 100.0f);
    camera->SetWorldPosition(glm::vec3(0, 0, 10));
    std::shared_ptr<Frustum> frustum = camera->GetFrustum();
    const AABB box = frustum->GetLocalAABB();
    EXPECT_TRUE(Near(box.min, glm::vec3(-41.421356f, -41.421356f, -90.0f), 1e-3f));
    EXPECT_TRUE(Near(box.max, glm::vec3(41.421356f, 41.421356f, 9.9f), 1e-3f));
    EXPECT_TRUE(Near(box.center, glm::vec3(0.0f, 0.0f, -40.05f), 1e-3f));
}

// The colour belongs to the object. Setting one frustum to red must leave the other at the default
// blue.
TEST(FrustumTest, EachFrustumKeepsItsOwnColour) {
    Frustum view(nullptr, "ViewFrustum");
    Frustum meshing(nullptr, "MeshingFrustum");
    meshing.SetColor(glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(meshing.GetColor(), glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(view.GetColor(), glm::vec4(0, 0, 1, 1));
}

TEST(FrustumTest, NeverDrawnInTheDeviceView) {
    Frustum frustum(nullptr, "ViewFrustum");
    RenderContext context;
    context.renderFlags[RenderFlag::DeviceViewPass] = true;
    // Gizmos are switched on, so the device-view pass is what refuses the frustum.
    context.renderFlags[RenderFlag::GizmoNodes] = true;
    EXPECT_FALSE(frustum.CheckRender(context));
    // Render itself draws nothing there either (no GL is touched).
    EXPECT_TRUE(frustum.Render(context));
}

// With a tracker the gizmo reads and writes the tracker's pose; its own pose is kept underneath
// and shows again once the tracker is gone.
TEST(GizmoNodeTest, FollowsItsTrackerAndAsksForRemovalWhenItDies) {
    test::LogRecorder log(kLogVerbose);
    Frustum frustum(nullptr, "Follower");
    // Stored in the gizmo itself, as there is no tracker yet. The same value is expected back at
    // the end.
    frustum.SetWorldPosition(glm::vec3(9, 9, 9));
    EXPECT_FALSE(frustum.IsRequestingRemoval());  // never given a tracker

    auto camera = std::make_shared<Camera>(nullptr, "Camera", 64, 64, 45.0f, 0.1f, 100.0f);
    frustum.SetTracker(camera);
    // Goes to the tracker and not to the gizmo's own pose, which the next check reads from the
    // camera.
    frustum.SetWorldPosition(glm::vec3(1, 2, 3));
    EXPECT_TRUE(Near(camera->GetWorldPosition(), glm::vec3(1, 2, 3)));
    // The first update reports a change, and the second reports none because the tracker has not
    // moved in between.
    EXPECT_TRUE(frustum.UpdateGizmo(0));
    EXPECT_FALSE(frustum.UpdateGizmo(0));  // unchanged tracker
    EXPECT_FALSE(frustum.IsRequestingRemoval());

    // Drops the only strong reference held here. The camera can die only if the gizmo's link does
    // not keep it alive, and the checks below depend on that.
    camera.reset();
    EXPECT_TRUE(Near(frustum.GetWorldPosition(), glm::vec3(9, 9, 9)));  // its own again
    EXPECT_TRUE(frustum.IsRequestingRemoval());
    // The two earlier queries returned false and logged no request, so exactly one line is
    // expected.
    EXPECT_EQ(log.Count("Gizmo " + frustum.GetID().ToString() + " requesting removal"), 1u);
}

TEST(MeshingCameraTest, ModeChangesAreAnnounced) {
    Scene scene;
    // Keeps a typed pointer to the recorder, so the events can be read back after the scene has
    // been given it as its sender.
    auto sender = std::make_shared<FrustumModeRecorder>();
    ASSERT_TRUE(scene.InitEventSender(sender));
    // The last five numbers describe the meshing frustum: width, height, field of view, and near
    // and far planes. They are independent of the camera's own size and planes before them.
    auto camera = std::make_shared<MeshingCamera>(&scene, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f, 224,
                                                  172, 45.0f, 0.3f, 4.0f);
    camera->SetCameraMode(1);
    camera->SetCameraMode(0);
    camera->SetCameraMode(0);  // announced even without a change
    // One entry per call, not per change: mode 1 is announced as true, and both calls with mode 0
    // as false.
    EXPECT_EQ(sender->Stereo(), (std::vector<bool>{true, false, false}));
    EXPECT_TRUE(sender->Others().empty());
}

TEST(MeshingCameraTest, ViewProjectionIsTheProjectionBeforeAnyContract) {
    auto camera = std::make_shared<MeshingCamera>(nullptr, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f, 224,
                                                  172, 45.0f, 0.3f, 4.0f);
    const glm::mat4 projection = camera->GetProjectionMatrix();
    // Compared exactly. The camera has been neither moved nor given a contract, so the view
    // contributes nothing to the product.
    EXPECT_EQ(camera->GetViewProjectionMatrix(), projection);
}

TEST(MeshingCameraTest, MeshingFrustumIsRedFollowsAndHasTheSensorShape) {
    auto camera = std::make_shared<MeshingCamera>(nullptr, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f, 224,
                                                  172, 45.0f, 0.3f, 4.0f);
    std::shared_ptr<Frustum> meshing = camera->GetMeshingFrustum();
    EXPECT_EQ(meshing->GetName(), "DeviceViewCameraMeshingFrustum");
    EXPECT_EQ(meshing->GetColor(), glm::vec4(1, 0, 0, 1));
    EXPECT_EQ(camera->GetFrustum()->GetColor(), glm::vec4(0, 0, 1, 1));  // the view frustum stays blue
    const Frustum::Corners corners = meshing->GetLocalCorners();
    // Width over height of the sensor, about 1.302. The camera itself is square, so taking its
    // size by mistake would give 1.
    EXPECT_NEAR(corners[1].x / corners[1].y, 224.0f / 172.0f, 1e-5f);
    // Index 1 is a far corner, so its depth is the meshing far plane of 4 and not the camera's
    // 100.
    EXPECT_NEAR(corners[1].z, -4.0f, 1e-6f);
    camera->SetWorldPosition(glm::vec3(0, 1.5f, 0));
    EXPECT_TRUE(Near(meshing->GetWorldPosition(), glm::vec3(0, 1.5f, 0)));
}

// Covers both directions: values written to the state reach the camera, and a setter on the camera
// writes back to the state.
TEST(MeshingCameraTest, DeviceViewSettings) {
    Scene scene;
    cfg::ConfigurationState state;
    scene.SetConfigurationState(&state);
    auto camera = std::make_shared<MeshingCamera>(&scene, "DeviceViewCamera", 1024, 1024, 45.0f, 0.1f, 100.0f, 224,
                                                  172, 45.0f, 0.3f, 4.0f);
    // Comes before the writes, so that each later change in the state reaches the camera.
    camera->RegisterSettings();
    state.SetFloatList("DeviceViewClearColor", {0.2f, 0.4f, 0.6f});
    // Three floats become red, green and blue, and alpha is filled in as 1.
    EXPECT_EQ(camera->GetClearColor(), glm::vec4(0.2f, 0.4f, 0.6f, 1.0f));
    state.SetFloat("DeviceViewClearColor", 0.5f);
    // A single float is spread over all three channels, again with alpha 1.
    EXPECT_EQ(camera->GetClearColor(), glm::vec4(0.5f, 0.5f, 0.5f, 1.0f));

    state.SetBool("DeviceViewCameraShowMeshingFrustum", true);
    EXPECT_TRUE(camera->GetMeshingFrustum()->IsEnabled());
    // A value that is not a bool switches the frustum off, even if its text reads like consent. It
    // was on just before, so the change is visible.
    state.SetString("DeviceViewCameraShowMeshingFrustum", "yes");
    EXPECT_FALSE(camera->GetMeshingFrustum()->IsEnabled());
    // Set through the camera and not the state; the check after next proves that the state
    // received it.
    camera->SetShowViewFrustum(true);
    EXPECT_TRUE(camera->GetFrustum()->IsEnabled());
    EXPECT_TRUE(state.GetValueOrDefault("DeviceViewCameraShowViewFrustum").bool_value());
    // The state is declared after the scene and so is destroyed first. Unbinding here keeps the
    // scene from holding a pointer to it.
    scene.ClearConfigurationState();
}

// Gives each pivot test a scene bound to its own state, with an initial offset of 2, a minimum of
// 0.5 and a size of 0.25, the numbers the expectations below use.
class PivotPointTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_scene.SetConfigurationState(&m_state);
        m_state.SetFloat("InitialPivotPointOffset", 2.0f);
        m_state.SetFloat("MinPivotPointOffset", 0.5f);
        m_state.SetFloat("PivotPointSize", 0.25f);
        // Called after the values are set, so the settings start from them and not from their
        // defaults.
        m_scene.GetPivotPointSettings().InitSettings(&m_state);
    }
    // Needed because m_state is declared after m_scene and is therefore destroyed before it.
    void TearDown() override { m_scene.ClearConfigurationState(); }

    Scene m_scene;
    cfg::ConfigurationState m_state;
};

// The settings are each scene's own; a configuration state outlives the
// scenes bound to it, and the listeners of a scene that is gone do nothing.
TEST(PivotPointSettingsTest, EachSceneKeepsItsOwn) {
    cfg::ConfigurationState state;
    Scene kept;
    Scene unbound;
    kept.GetPivotPointSettings().InitSettings(&state);
    {
        Scene gone;
        gone.GetPivotPointSettings().InitSettings(&state);
        // Written through to the shared state, from where it reaches the other bound scene.
        gone.GetPivotPointSettings().SetPivotPointSize(0.75f);
        gone.GetPivotPointSettings().SetPivotPointTexture("pivot.png");
    }
    EXPECT_FLOAT_EQ(kept.GetPivotPointSettings().GetPivotPointSize(), 0.75f) << "written to the shared state";
    EXPECT_EQ(kept.GetPivotPointSettings().GetPivotPointTexture(), "pivot.png");
    // The inner scene no longer exists at this point; the change must still arrive in the one that
    // is left.
    state.SetFloat("PivotPointSize", 0.5f);
    EXPECT_FLOAT_EQ(kept.GetPivotPointSettings().GetPivotPointSize(), 0.5f);
    // Bound to no state, so it keeps its default of 0 through all the writes above.
    EXPECT_FLOAT_EQ(unbound.GetPivotPointSettings().GetPivotPointSize(), 0.0f);
    unbound.GetPivotPointSettings().SetMinPivotPointOffset(3.0f);
    EXPECT_FLOAT_EQ(kept.GetPivotPointSettings().GetMinPivotPointOffset(), 0.0f);

    // Unbinding stops further updates but does not reset anything: the later 0.25 is not seen and
    // 0.5 remains.
    kept.GetPivotPointSettings().ClearSettings();
    EXPECT_EQ(kept.GetPivotPointSettings().GetConfigurationState(), nullptr);
    state.SetFloat("PivotPointSize", 0.25f);
    EXPECT_FLOAT_EQ(kept.GetPivotPointSettings().GetPivotPointSize(), 0.5f) << "values stay once unbound";
}

TEST_F(PivotPointTest, StandsAtThePivotDistanceInFrontOfItsCamera) {
    auto camera = std::make_shared<Camera>(&m_scene, "SceneViewCamera", 512, 512, 45.0f, 0.001f, 1000.0f);
    std::shared_ptr<PivotPoint> pivot = camera->GetPivotPoint();
    EXPECT_FLOAT_EQ(camera->GetPivotOffset(), 2.0f);  // the initial offset
    // The pivot point takes its place on update, not on creation. True reports that something
    // changed; the repeated call below finds nothing new and returns false.
    EXPECT_TRUE(pivot->UpdateGizmo(16));
    // The camera sits at the origin and looks along -Z, so an offset of 2 gives z = -2. The scale
    // is the configured size on all three axes.
    EXPECT_TRUE(Near(pivot->GetWorldPosition(), glm::vec3(0, 0, -2)));
    EXPECT_TRUE(Near(pivot->GetLocalScale(), glm::vec3(0.25f)));
    EXPECT_FALSE(pivot->UpdateGizmo(16));

    m_state.SetFloat("PivotPointSize", 0.5f);
    // A left turn of 90 degrees makes the camera look along -X, which moves the pivot point to
    // (-2, 0, 0).
    camera->SetWorldRotation(glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)));
    EXPECT_TRUE(pivot->UpdateGizmo(16));
    EXPECT_TRUE(Near(pivot->GetWorldPosition(), glm::vec3(-2, 0, 0)));
    EXPECT_TRUE(Near(pivot->GetLocalScale(), glm::vec3(0.5f)));
    // Only the position follows the turn; the pivot point itself stays unrotated in the world.
    EXPECT_TRUE(Near(pivot->GetWorldRotation(), glm::quat(1, 0, 0, 0)));
}

// Unlike other gizmos, which pass a new position on to their tracker, the pivot point drops it and
// leaves the camera where it is.
TEST_F(PivotPointTest, RefusesToBeMovedFromOutside) {
    test::LogCapture log;
    auto camera = std::make_shared<Camera>(&m_scene, "SceneViewCamera", 512, 512, 45.0f, 0.001f, 1000.0f);
    std::shared_ptr<PivotPoint> pivot = camera->GetPivotPoint();
    // Puts the pivot point at (0, 0, -2) first, so there is a known position that the refused
    // calls must not change.
    pivot->UpdateGizmo(16);
    pivot->SetWorldPosition(glm::vec3(5, 5, 5));
    pivot->SetLocalScale(glm::vec3(3));
    EXPECT_TRUE(Near(pivot->GetWorldPosition(), glm::vec3(0, 0, -2)));
    EXPECT_TRUE(Near(camera->GetWorldPosition(), glm::vec3(0)));  // nor is the camera moved
    // One line for the position and one for the scale. The next check ties just one of them to
    // SetWorldPosition.
    EXPECT_EQ(log.Count("Pivot Point is controlled by the camera"), 2u);
    EXPECT_EQ(log.LinesFrom("PivotPoint::SetWorldPosition").size(), 1u);
}

// The limit holds for the configured start value as well as for SetPivotOffset: 0.1 is raised to
// the fixture's 0.5.
TEST_F(PivotPointTest, InitialOffsetBelowTheMinimumGivesTheMinimum) {
    // Has to precede the camera, which takes up its initial offset from the settings.
    m_state.SetFloat("InitialPivotPointOffset", 0.1f);
    auto camera = std::make_shared<Camera>(&m_scene, "DeviceViewCamera", 64, 64, 45.0f, 0.1f, 100.0f);
    camera->GetPivotPoint();
    EXPECT_FLOAT_EQ(camera->GetPivotOffset(), 0.5f);
}

TEST_F(PivotPointTest, BothPivotPointsShareTextureNameAndMaterial) {
    auto first = std::make_shared<Camera>(&m_scene, "DeviceViewCamera", 64, 64, 45.0f, 0.1f, 100.0f);
    auto second = std::make_shared<Camera>(&m_scene, "SceneViewCamera", 64, 64, 45.0f, 0.1f, 100.0f);
    // The results are dropped; the calls are there so that both pivot points exist before the
    // materials are counted.
    first->GetPivotPoint();
    second->GetPivotPoint();
    int materials = 0;
    m_scene.GetResourceManager()->ForEachMaterial([&](const std::shared_ptr<Material>& material) {
        // Counts by name over the scene's whole resource manager, so a second material made for
        // the second camera would give 2.
        materials += material->GetName() == "Pivot Point Material" ? 1 : 0;
    });
    EXPECT_EQ(materials, 1);
    // Asking the first camera again must return the pivot point that was built, not add another
    // child to it.
    EXPECT_EQ(first->GetPivotPoint()->GetChildren()->size(), 1u);
}

// Starts with a context in which a pivot point may be drawn and then varies one condition at a
// time.
TEST_F(PivotPointTest, OnlyTheSceneViewPivotPointFollowsItsSwitch) {
    test::LogCapture log;
    RenderContext late;
    late.latePass = true;
    late.renderFlags[RenderFlag::GizmoNodes] = true;

    // Constructed directly and not through a camera, so its parts were never built. Each check is
    // refused and logged, hence the count of 2.
    PivotPoint unbuilt(&m_scene, "Unbuilt");
    EXPECT_FALSE(unbuilt.CheckRender(late));
    EXPECT_FALSE(unbuilt.CheckRender(late));
    EXPECT_EQ(log.Count("Sub components are not initialized for PivotPoint"), 2u);

    auto sceneView = std::make_shared<SceneViewCamera>(&m_scene, "SceneViewCamera", 64, 64, 45.0f, 0.001f, 1000.0f);
    auto deviceView = std::make_shared<Camera>(&m_scene, "DeviceViewCamera", 64, 64, 45.0f, 0.1f, 100.0f);
    // Registers the switch before it is written, so that the false below reaches this camera.
    sceneView->RegisterSettings();
    m_state.SetBool("SceneViewPivotPointEnabled", false);
    // Both are enabled explicitly, so the configuration switch is the only thing that separates
    // the two results. Enabling the scene-view pivot point after the switch went off does not
    // override it.
    deviceView->GetPivotPoint()->SetEnabled(true);
    sceneView->GetPivotPoint()->SetEnabled(true);
    EXPECT_FALSE(sceneView->GetPivotPoint()->CheckRender(late));
    EXPECT_TRUE(deviceView->GetPivotPoint()->CheckRender(late));
    // Drawn in the late gizmo pass only.
    RenderContext early = late;
    // Only the pass differs from the context that was accepted above, so the pass alone explains
    // the refusal.
    early.latePass = false;
    EXPECT_FALSE(deviceView->GetPivotPoint()->CheckRender(early));
}

}  // namespace
}  // namespace qv
