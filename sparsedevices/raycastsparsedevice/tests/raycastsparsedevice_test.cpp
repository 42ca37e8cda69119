// The raycast device through the hub: stored results go out once each, a
// duplicate handle is refused, and the kind's own handler casts nothing.
#include <gtest/gtest.h>

#include <utility>

#include <devicekind/kindtestsupport.h>
#include <raycastsparsedevice/raycastcommandhandler.h>
#include <raycastsparsedevice/raycastsparsedevice.h>

#include "channels.pb.h"

namespace qv::sd {
namespace {

using test::ChannelWatcher;
using test::KindClient;
using test::KindRunner;

// Starts the raycast device through a runner and watches its results channel as a subscriber
// would. Results are added on the device through Run and must arrive at the watcher with their
// handle and hit point. The other tests check that the default handler only answers with an error,
// and that a missing channel stops the start.
constexpr const char* kDeviceName = "RaycastUnderTest";

// Builds a complete hit whose x tells one result from another; the remaining fields are the same
// for each call.
QVRaycastResult Hit(float x) {
    QVRaycastResult result;
    result.mutable_hit_point()->set_x(x);
    result.mutable_hit_point()->set_y(0.0f);
    result.mutable_hit_point()->set_z(0.0f);
    result.mutable_normal()->set_x(-1.0f);
    result.mutable_normal()->set_y(0.0f);
    result.mutable_normal()->set_z(0.0f);
    result.set_confidence(1.0f);
    result.set_state(QVRaycastResult::QVRaycastResultState_Hit);
    return result;
}

class RaycastDeviceTest : public test::KindTest {
protected:
    // The watcher is made here, before a test adds a result, so it is in place when the first one
    // is published.
    void SetUp() override {
        KindTest::SetUp();
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("RaycastSparseDevice.json", kDeviceName)));
        m_results = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), "qv.ch.RaycastResultsDataEvent",
                                                     "Raycast Results");
        ASSERT_TRUE(m_results->IsValid());
    }
    void TearDown() override {
        m_runner.Stop();
        KindTest::TearDown();
    }

    KindRunner<RaycastSparseDevice> m_runner;
    std::unique_ptr<ChannelWatcher> m_results;
};

TEST_F(RaycastDeviceTest, AResultGoesOutOnceAndADuplicateInOnePassIsRefused) {
    // Both adds share one Run call, so no update pass can publish the first result in between. In
    // separate calls the second might find the handle free again and be accepted.
    const auto added = m_runner.Run([](RaycastSparseDevice& device) {
        const bool first = device.AddResult(7, Hit(2.0f));
        const bool second = device.AddResult(7, Hit(3.0f));
        return std::make_pair(first, second);
    });
    EXPECT_TRUE(added.first);
    EXPECT_FALSE(added.second);
    EXPECT_TRUE(HasLogged("Raycast Query handle [ 7 ] already exists."));

    ch::RaycastResultsDataEvent sample;
    ASSERT_TRUE(m_results->Next(sample));
    EXPECT_EQ(sample.query_handle().handle(), 7u);
    // x tells the two apart: 2 is the stored result, 3 the refused one.
    EXPECT_FLOAT_EQ(sample.result().hit_point().x(), 2.0f) << "the first result is the one kept";
    EXPECT_EQ(sample.result().state(), QVRaycastResult::QVRaycastResultState_Hit);
    // Without the clear after publishing, each later pass would send the same result again and the
    // count would not be 0.
    EXPECT_EQ(m_results->Count(300), 0) << "a result is published once";

    // Once published, the handle takes a new result.
    EXPECT_TRUE(m_runner.Run([](RaycastSparseDevice& device) { return device.AddResult(7, Hit(4.0f)); }));
    ASSERT_TRUE(m_results->Next(sample));
    EXPECT_FLOAT_EQ(sample.result().hit_point().x(), 4.0f);
}

TEST_F(RaycastDeviceTest, TheKindsOwnHandlerAnswersNotImplementedAndPublishesNothing) {
    KindClient requests(*m_client, kDeviceName);
    ASSERT_TRUE(requests.IsValid());
    QVRaycastRequest request;
    QVRaycastQuery* query = request.mutable_query();
    // The vectors share one loop because only their presence matters: the request must decode
    // whole to reach the handler, which does not look at the values.
    for (math::QVVec3f* vector : {query->mutable_origin(), query->mutable_direction(), query->mutable_up_vector()}) {
        vector->set_x(0.0f);
        vector->set_y(0.0f);
        vector->set_z(1.0f);
    }
    query->set_columns(1);
    query->set_rows(1);
    query->set_horizontal_fov_degrees(0.0f);
    query->set_reserved_flag(false);
    EXPECT_EQ(requests.ErrorOf(request), "Command [ OnQVRaycastRequest ] is not implemented.");
    // The default ProcessPendingRequests is empty too, so the update passes find nothing to
    // publish.
    EXPECT_EQ(m_results->Count(300), 0);
}

// A second device is started here under its own name, next to the fixture's. Its property points
// to a channel that does not exist, so the lookup in Init returns null and the start fails.
TEST_F(RaycastDeviceTest, WithoutItsResultsChannelTheDeviceDoesNotStart) {
    ManifestProcessor::ManifestData data = LoadDataManifest("RaycastSparseDevice.json", "RaycastWithoutChannel");
    data.configurationState.SetString("RaycastResultsChannel", "Missing");
    KindRunner<RaycastSparseDevice> runner;
    EXPECT_FALSE(runner.Start(data));
    EXPECT_TRUE(HasLogged("Failed to find Raycast Results channel property RaycastResultsChannel", kLogError));
}

}  // namespace
}  // namespace qv::sd
