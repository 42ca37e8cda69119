// The server's answers to the platform's raycast call, on a raycast device
// on an in-process hub, against one observed wall.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <glm/gtc/constants.hpp>
#include <glm/gtc/quaternion.hpp>

#include <devicekind/kindtestsupport.h>
#include <raycastsparsedevice/raycastsparsedevice.h>

#include <dorvaleserver/commandhandlers/dorvaleraycastcommandhandler.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/raycasttracker.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include "channels.pb.h"

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using sd::QVRaycastResult;
using sd::test::ChannelWatcher;
using sd::test::KindClient;
using sd::test::KindRunner;

constexpr const char* kRaycastDeviceName = "RaycastOfTheServer";

void SetVec(math::QVVec3f* out, const glm::vec3& v) {
    out->set_x(v.x);
    out->set_y(v.y);
    out->set_z(v.z);
}

glm::vec3 HitVec(const math::QVVec3f& v) {
    return {v.x(), v.y(), v.z()};
}

sd::QVRaycastRequest Request(const glm::vec3& origin, const glm::vec3& direction, const glm::vec3& up,
                             uint32_t columns, uint32_t rows, float fovDegrees) {
    sd::QVRaycastRequest request;
    sd::QVRaycastQuery* query = request.mutable_query();
    SetVec(query->mutable_origin(), origin);
    SetVec(query->mutable_direction(), direction);
    SetVec(query->mutable_up_vector(), up);
    query->set_columns(columns);
    query->set_rows(rows);
    query->set_horizontal_fov_degrees(fovDegrees);
    query->set_reserved_flag(false);
    return request;
}

// Drops every raycast tracker between the answers of a pass and the
// collection, as when the application's shim leaves in that window.
class ShimLeavingHandler : public DorvaleRaycastCommandHandler {
public:
    using DorvaleRaycastCommandHandler::DorvaleRaycastCommandHandler;
    std::atomic<bool> shimLeaves{false};

    void ProcessPendingRequests() override {
        if (shimLeaves.load()) {
            OnShimUnregistered();
        }
        DorvaleRaycastCommandHandler::ProcessPendingRequests();
    }
};

// A wall at x = 2 facing -x, 4 m wide and 2.5 m high, observed whole; the
// device-view camera is rolled so that its up direction is +z.
class DorvaleRaycastTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        sd::test::KindTest::SetUp();
        auto wall = test::MakeWallX(&m_scene, "wall", 2.0f, 0.0f, -2.0f, 2.5f, 2.0f, 20, 10);
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(wall));
        wall->UpdateIfDirty();
        std::shared_ptr<ObservedGeometryCache> cache = m_scene.Sensing().GetObservedGeometryCache();
        for (const auto& weak : cache->GetOrCreateBlocks(wall->GetAABB())) {
            weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullBlock));
        }
        m_camera = test::MakeMeshingCamera(&m_scene);
        m_camera->SetWorldRotation(glm::angleAxis(glm::half_pi<float>(), glm::vec3(1, 0, 0)));
        std::shared_ptr<Camera> camera = m_camera;
        auto handler = std::make_unique<ShimLeavingHandler>(&m_scene, [camera] { return camera; });
        m_handler = handler.get();
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("RaycastSparseDevice.json", kRaycastDeviceName), std::move(handler)));
        m_results = std::make_unique<ChannelWatcher>(*sd::test::KindTest::m_client, m_hub->Addresses(),
                                                     "qv.ch.RaycastResultsDataEvent", "Raycast Results");
        ASSERT_TRUE(m_results->IsValid());
        m_requests = std::make_unique<KindClient>(*sd::test::KindTest::m_client, kRaycastDeviceName);
        ASSERT_TRUE(m_requests->IsValid());
    }
    void TearDown() override {
        m_requests.reset();
        m_runner.Stop();
        sd::test::KindTest::TearDown();
    }

    // Sends the request and returns the result published for its handle.
    QVRaycastResult Cast(const sd::QVRaycastRequest& request, uint64_t* handle = nullptr) {
        sd::QVRaycastRequest::Reply reply;
        EXPECT_TRUE(m_requests->Call(request, reply));
        EXPECT_EQ(reply.result(), 0);
        if (handle != nullptr) {
            *handle = reply.handle().handle();
        }
        ch::RaycastResultsDataEvent sample;
        EXPECT_TRUE(m_results->Next(sample));
        EXPECT_EQ(sample.query_handle().handle(), reply.handle().handle());
        return sample.result();
    }

    qv::test::SensedScene m_scene;
    std::shared_ptr<MeshingCamera> m_camera;
    ShimLeavingHandler* m_handler = nullptr;  // owned by the device
    KindRunner<sd::RaycastSparseDevice> m_runner;
    std::unique_ptr<ChannelWatcher> m_results;
    std::unique_ptr<KindClient> m_requests;
};

TEST_F(DorvaleRaycastTest, AHitAndAMissArePublishedOnceUnderSuccessiveHandles) {
    uint64_t first = 0;
    const QVRaycastResult hit = Cast(Request({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 1, 1, 0), &first);
    EXPECT_EQ(hit.state(), QVRaycastResult::QVRaycastResultState_Hit);
    EXPECT_NEAR(glm::distance(HitVec(hit.hit_point()), glm::vec3(2, 1.25f, 0)), 0.0f, 1e-4f);
    EXPECT_NEAR(glm::distance(HitVec(hit.normal()), glm::vec3(-1, 0, 0)), 0.0f, 1e-4f);
    EXPECT_FLOAT_EQ(hit.confidence(), 1.0f);

    uint64_t second = 0;
    const QVRaycastResult miss = Cast(Request({0, 1.25f, 0}, {-1, 0, 0}, {0, 1, 0}, 1, 1, 0), &second);
    EXPECT_EQ(second, first + 1);
    EXPECT_EQ(miss.state(), QVRaycastResult::QVRaycastResultState_NoHit);
    EXPECT_EQ(HitVec(miss.hit_point()), glm::vec3(0.0f));
    EXPECT_EQ(HitVec(miss.normal()), glm::vec3(0.0f));
    EXPECT_EQ(miss.confidence(), 0.0f);
    EXPECT_EQ(m_results->Count(300), 0) << "each result goes out once";
    EXPECT_EQ(m_scene.Sensing().GetTrackerManager()->GetRaycastTracker(first), nullptr) << "collected trackers go";
}

TEST_F(DorvaleRaycastTest, AZeroUpVectorTakesTheDeviceCamerasUp) {
    // Two columns 30 degrees either side of +x from half a metre up. About
    // +y they hit at z = +-1.15 (mean y 0.5); about the camera's up, +z, one
    // ray passes under the wall and the other hits at y = 1.65.
    const QVRaycastResult level = Cast(Request({0, 0.5f, 0}, {1, 0, 0}, {0, 1, 0}, 2, 1, 60));
    EXPECT_NEAR(level.hit_point().y(), 0.5f, 1e-3f);
    const QVRaycastResult rolled = Cast(Request({0, 0.5f, 0}, {1, 0, 0}, {0, 0, 0}, 2, 1, 60));
    EXPECT_EQ(rolled.state(), QVRaycastResult::QVRaycastResultState_Hit);
    EXPECT_NEAR(rolled.hit_point().y(), 0.5f + 2.0f * std::tan(glm::radians(30.0f)), 1e-3f);
}

TEST_F(DorvaleRaycastTest, FansAboveTheCapAreRefusedAndCastNothing) {
    struct Case {
        uint32_t columns;
        uint32_t rows;
        float fov;
        bool refused;
    };
    const Case cases[] = {
        {64, 64, 10.0f, false},         // exactly the cap
        {65, 64, 10.0f, true},          // one column too many
        {4000000000u, 0, 10.0f, true},  // a row count of 0 counts as one row
        {2, 0, 10.0f, false},
        {1, 5000, 10.0f, true},         // one column is cast as two
        {4000000000u, 4000000000u, 0.0f, false},  // no field of view: one ray
        {4000000000u, 4000000000u, -1.0f, false},
        {65535, 2, 1e-45f, true},       // a field of view that is 0 in radians
        {65535, 2, 1e-38f, true},
        {65535, 65535, std::numeric_limits<float>::max(), true},
        {0, 65535, 1e-45f, true},
        {65535, 1, 1e-45f, true},
        {64, 64, 1e-45f, false},        // a fan of coincident rays, within the cap
    };
    for (const Case& c : cases) {
        const sd::QVRaycastRequest request = Request({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, c.columns, c.rows, c.fov);
        SCOPED_TRACE(std::to_string(c.columns) + " x " + std::to_string(c.rows));
        if (c.refused) {
            EXPECT_NE(m_requests->ErrorOf(request).find("at most 4096 rays"), std::string::npos);
            EXPECT_EQ(m_results->Count(200), 0);
        } else {
            EXPECT_EQ(Cast(request).state(), QVRaycastResult::QVRaycastResultState_Hit);
        }
    }
    // A field of view that is no number never reaches the fan's count: the
    // value check refuses it first, and nothing is cast either.
    const sd::QVRaycastRequest infinite =
        Request({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 65535, 65535, std::numeric_limits<float>::infinity());
    EXPECT_NE(m_requests->ErrorOf(infinite).find("not a finite number"), std::string::npos);
    EXPECT_EQ(m_results->Count(200), 0);
}

TEST_F(DorvaleRaycastTest, AQueryWhoseTrackerWasDroppedIsAnsweredWithoutAHit) {
    m_handler->shimLeaves = true;
    const QVRaycastResult dropped = Cast(Request({0, 1.25f, 0}, {1, 0, 0}, {0, 1, 0}, 1, 1, 0));
    EXPECT_TRUE(dropped.IsInitialized());
    EXPECT_EQ(dropped.state(), QVRaycastResult::QVRaycastResultState_NoHit);
    EXPECT_EQ(dropped.confidence(), 0.0f);
}

}  // namespace
}  // namespace qv
