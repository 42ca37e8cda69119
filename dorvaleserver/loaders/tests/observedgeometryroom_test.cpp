// The observed geometry of the sample room: the meshing camera looks around
// from the room's centre until every block is clean, then raycast queries
// hit the walls it saw, and plane finding finds the room's planes.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include <sampleroom/sampleroomlayout.h>

#include <dorvalegeometry/plane/coplanarfeature.h>
#include <dorvalesensing/planefinding.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalegeometry/plane/coplanarsettings.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/trackers/planesquerytracker.h>
#include <dorvalesensing/trackers/raycasttracker.h>

#include "planes.pb.h"
#include "raycast.pb.h"

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>

namespace qv {
namespace {

using namespace sampleroom;

class ObservedRoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_bench.GetSensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeFullMesh | kCaptureModeFullBlock);
        ASSERT_TRUE(m_bench.Loaders().GetRoomLoader().LoadRoom(QV_SAMPLEROOM_ARCHIVE, &m_bench.Server(),
                                                                          NodeBase::GetNewID(), false, true))
            << m_bench.Loaders().TakeLoadErrors();
        m_cache = m_bench.GetSensing().GetObservedGeometryCache();
        m_camera = test::MakeMeshingCamera(&m_bench.GetScene());
        m_camera->SetWorldPosition(m_centre);
    }

    static AABB RoomBox() {
        AABB box;
        box.SetFromCorners(glm::vec3(kMinX, kFloorY, kMinZ), glm::vec3(kMaxX, kCeilingY, kMaxZ));
        return box;
    }

    // Turns the camera through eight headings, level and at two pitches up and
    // down, capturing at each; true once no block of the room is dirty (a
    // block made for a frustum's box outside the room stays dirty, and empty,
    // until a frustum meets it).
    bool LookAround(int rounds) {
        for (int round = 0; round < rounds; ++round) {
            for (float pitch : {0.0f, 0.6f, -0.6f, 1.3f, -1.3f}) {
                for (int heading = 0; heading < 8; ++heading) {
                    const float yaw = heading * glm::quarter_pi<float>();
                    const glm::vec3 forward(std::cos(pitch) * std::cos(yaw), std::sin(pitch),
                                            std::cos(pitch) * std::sin(yaw));
                    m_camera->SetWorldRotation(glm::quatLookAt(forward, glm::vec3(0, 1, 0)));
                    m_cache->CaptureFromCamera(m_camera);
                    m_cache->WaitForJobs();
                }
            }
            bool clean = true;
            m_cache->ForEachBlock(RoomBox(), [&clean](const ObservedGeometryCache::BlockPtr& block) {
                clean = !block->IsDirty();
                return clean;
            });
            if (clean) {
                return true;
            }
        }
        return false;
    }

    // What the device sees from the room's centre, looking around level and
    // down and once straight up: the surfaces whose front it saw
    // (CameraFacing). A face counts as seen from the front when it faces
    // against the view direction, so a look up past the table would take the
    // table's underside too; this path does not. The cabinet's front (0.8 x
    // 1.0) is the largest surface after the table top (1.2 x 0.7), and the
    // fragment threshold is set between the two, so the room's planes are
    // its floor, ceiling, four walls and table top.
    void ObserveSurfacesFacingTheCentre() {
        m_bench.GetSensing().GetCoPlanarSettings().SetMinFragmentArea(0.82f);
        m_bench.GetSensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeCameraFacing);
        std::vector<glm::vec3> views = {{0.1f, 1.0f, 0.0f}};
        for (float pitch : {0.0f, -0.6f, -1.3f}) {
            for (int heading = 0; heading < 8; ++heading) {
                const float yaw = heading * glm::quarter_pi<float>();
                views.emplace_back(std::cos(pitch) * std::cos(yaw), std::sin(pitch),
                                   std::cos(pitch) * std::sin(yaw));
            }
        }
        for (int round = 0; round < 2; ++round) {
            for (const glm::vec3& forward : views) {
                const glm::vec3 up = std::abs(forward.y) > 0.9f ? glm::vec3(0, 0, -1) : glm::vec3(0, 1, 0);
                m_camera->SetWorldRotation(glm::quatLookAt(glm::normalize(forward), up));
                m_cache->CaptureFromCamera(m_camera);
                m_cache->WaitForJobs();
            }
        }
    }

    sd::QVRaycastResult Cast(const glm::vec3& direction, uint32_t columns, uint32_t rows, float fov) {
        sd::QVRaycastQuery query;
        auto set = [](math::QVVec3f* out, const glm::vec3& v) {
            out->set_x(v.x);
            out->set_y(v.y);
            out->set_z(v.z);
        };
        set(query.mutable_origin(), m_centre);
        set(query.mutable_direction(), direction);
        set(query.mutable_up_vector(), glm::vec3(0.0f));
        query.set_columns(columns);
        query.set_rows(rows);
        query.set_horizontal_fov_degrees(fov);
        query.set_reserved_flag(false);
        RaycastTracker tracker(query);
        tracker.UpdateTracker(m_bench.GetScene(), m_camera);
        sd::QVRaycastGetResult_Reply reply;
        tracker.GetResult(reply);
        EXPECT_EQ(reply.result(), 0);
        return reply.raycast_result();
    }

    test::LoaderBench m_bench;
    std::shared_ptr<ObservedGeometryCache> m_cache;
    std::shared_ptr<MeshingCamera> m_camera;
    const glm::vec3 m_centre{0.0f, kHeight / 2.0f, 0.0f};
};

TEST_F(ObservedRoomTest, RaysFromTheCentreHitTheWallsOnceSeen) {
    EXPECT_EQ(Cast({1, 0, 0}, 1, 1, 0).state(), 0) << "nothing observed yet";
    ASSERT_TRUE(LookAround(4));
    EXPECT_FALSE(m_cache->GetNonEmptyBlocks().empty());

    const sd::QVRaycastResult east = Cast({1, 0, 0}, 1, 1, 0);
    EXPECT_EQ(east.state(), 2);
    EXPECT_NEAR(east.hit_point().x(), kMaxX, 1e-4f);
    EXPECT_NEAR(east.hit_point().y(), m_centre.y, 1e-4f);
    EXPECT_NEAR(east.hit_point().z(), 0.0f, 1e-4f);
    EXPECT_NEAR(east.normal().x(), -1.0f, 1e-5f);
    EXPECT_NEAR(east.normal().y(), 0.0f, 1e-5f);
    EXPECT_NEAR(east.normal().z(), 0.0f, 1e-5f);
    EXPECT_EQ(east.confidence(), 1.0f);

    // A 3 x 1 fan on one wall: every ray meets the same plane.
    const sd::QVRaycastResult fan = Cast({1, 0, 0}, 3, 1, 30);
    EXPECT_EQ(fan.state(), 2);
    EXPECT_NEAR(fan.confidence(), 1.0f, 1e-5f);
    EXPECT_NEAR(fan.normal().x(), -1.0f, 1e-5f);
    EXPECT_NEAR(fan.hit_point().x(), kMaxX, 1e-4f);

    // Straight down: the floor, facing up.
    const sd::QVRaycastResult down = Cast({0, -1, 0}, 1, 1, 0);
    EXPECT_EQ(down.state(), 2);
    EXPECT_NEAR(down.hit_point().y(), kFloorY, 1e-4f);
    EXPECT_NEAR(down.normal().y(), 1.0f, 1e-5f);
}

TEST_F(ObservedRoomTest, AClearForgetsWhatWasSeen) {
    ASSERT_TRUE(LookAround(4));
    m_bench.GetSensing().GetObservedGeometryCache()->Clear();
    EXPECT_TRUE(m_cache->GetNonEmptyBlocks().empty());
    EXPECT_EQ(Cast({1, 0, 0}, 1, 1, 0).state(), 0);
}

// Plane finding over what the device saw from the room's centre.
TEST_F(ObservedRoomTest, TheRoomYieldsItsPlanes) {
    ObserveSurfacesFacingTheCentre();

    std::optional<std::vector<CoPlanarFeaturePtr>> found = FindCoPlanarFeatures(m_cache->GetNonEmptyBlocks(), true);
    ASSERT_TRUE(found.has_value());
    struct Expected {
        const char* name;
        glm::vec3 centre;
        glm::vec3 normal;
        float longer;
        float shorter;
        int32_t orientation;
        uint32_t flags;
    };
    const float midY = kHeight / 2.0f;
    const Expected expected[] = {
        {"floor", {0, kFloorY, 0}, {0, 1, 0}, kWidth, kDepth, kPlaneHorizontal, kPlaneSemanticFloor},
        {"ceiling", {0, kCeilingY, 0}, {0, -1, 0}, kWidth, kDepth, kPlaneHorizontal, kPlaneSemanticCeiling},
        {"north wall", {0, midY, kMinZ}, {0, 0, 1}, kWidth, kHeight, kPlaneVertical, kPlaneSemanticWall},
        {"south wall", {0, midY, kMaxZ}, {0, 0, -1}, kWidth, kHeight, kPlaneVertical, kPlaneSemanticWall},
        {"west wall", {kMinX, midY, 0}, {1, 0, 0}, kDepth, kHeight, kPlaneVertical, kPlaneSemanticWall},
        {"east wall", {kMaxX, midY, 0}, {-1, 0, 0}, kDepth, kHeight, kPlaneVertical, kPlaneSemanticWall},
        {"table top",
         {(kTableTop.minX + kTableTop.maxX) / 2, kTableTopY, (kTableTop.minZ + kTableTop.maxZ) / 2},
         {0, 1, 0},
         kTableTop.maxX - kTableTop.minX,
         kTableTop.maxZ - kTableTop.minZ,
         kPlaneHorizontal,
         0},
    };
    EXPECT_EQ(found->size(), std::size(expected)) << "nothing else above the fragment threshold";
    for (const Expected& e : expected) {
        int matches = 0;
        for (const CoPlanarFeaturePtr& feature : *found) {
            const CoPlanarFeature::PlanarData plane = feature->GetOuterPlane(true);
            const glm::vec3 normal = plane.rotation * glm::vec3(0, 0, 1);
            if (glm::distance(plane.position, e.centre) > 0.05f || glm::dot(normal, e.normal) < 0.999f) {
                continue;
            }
            ++matches;
            EXPECT_NEAR(std::max(plane.width, plane.height), e.longer, 0.01f) << e.name;
            EXPECT_NEAR(std::min(plane.width, plane.height), e.shorter, 0.01f) << e.name;
            EXPECT_NEAR(glm::distance(plane.position, e.centre), 0.0f, 0.01f) << e.name;
            EXPECT_EQ(plane.type, e.orientation) << e.name;
            EXPECT_EQ(plane.flags, e.flags) << e.name;
            EXPECT_TRUE(plane.valid) << e.name;
            if (e.orientation == kPlaneVertical) {
                EXPECT_NEAR((plane.rotation * glm::vec3(0, 1, 0)).y, 1.0f, 1e-4f) << e.name << ": up is up";
            }
            EXPECT_FALSE(feature->GetInnerPlanes(true).empty()) << e.name;
        }
        EXPECT_EQ(matches, 1) << e.name;
    }
}

// Planes queries on what the device saw: a box over the whole room, the
// flags choosing among the room's seven planes, largest first.
TEST_F(ObservedRoomTest, PlanesQueriesChooseAmongTheRoomsPlanes) {
    ObserveSurfacesFacingTheCentre();
    const float floor = kWidth * kDepth;
    const float longWall = kWidth * kHeight;
    const float shortWall = kDepth * kHeight;
    const float table = (kTableTop.maxX - kTableTop.minX) * (kTableTop.maxZ - kTableTop.minZ);
    struct Case {
        const char* name;
        uint32_t flags;
        float minArea;
        std::vector<float> areas;
    };
    const Case cases[] = {
        {"every orientation", kPlaneVertical | kPlaneHorizontal | kPlaneArbitrary, 0.0f,
         {floor, floor, longWall, longWall, shortWall, shortWall, table}},
        {"floor", kPlaneSemanticFloor, 0.0f, {floor}},
        {"ceiling", kPlaneSemanticCeiling, 0.0f, {floor}},
        {"walls", kPlaneSemanticWall, 0.0f, {longWall, longWall, shortWall, shortWall}},
        {"horizontal", kPlaneHorizontal, 0.0f, {floor, floor, table}},
        {"horizontal, gravity aligned, at least 1 m2", kPlaneHorizontal | kPlanesQueryOrientToGravity, 1.0f,
         {floor, floor}},
        {"gravity alone", kPlanesQueryOrientToGravity, 0.0f, {}},
        {"inner alone", kPlanesQueryPreferInner, 0.0f, {}},
    };
    for (const Case& c : cases) {
        sd::QVPlanesQuery query;
        query.set_flags(c.flags);
        query.mutable_bounds_center()->set_y(kHeight / 2.0f);
        query.mutable_bounds_rotation()->set_w(1.0f);
        query.mutable_bounds_extents()->set_x(kWidth + 1.0f);
        query.mutable_bounds_extents()->set_y(kHeight + 1.0f);
        query.mutable_bounds_extents()->set_z(kDepth + 1.0f);
        query.set_max_results(20);
        query.set_min_hole_size(0.0f);
        query.set_min_plane_area(c.minArea);
        PlanesQueryTracker tracker(query, nullptr);
        ASSERT_TRUE(tracker.RunUpdate(&m_bench.GetScene())) << c.name;
        const auto planes = tracker.GetPlanes();
        ASSERT_EQ(planes->size(), c.areas.size()) << c.name;
        for (size_t i = 0; i < c.areas.size(); ++i) {
            EXPECT_NEAR((*planes)[i].width * (*planes)[i].height, c.areas[i], 0.05f) << c.name << " " << i;
        }
    }
}

}  // namespace
}  // namespace qv
