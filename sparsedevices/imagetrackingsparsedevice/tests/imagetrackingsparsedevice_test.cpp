// The image-tracking device through the hub: its targets, result samples and
// simulation commands.
#include <gtest/gtest.h>

#include <devicekind/kindtestsupport.h>
#include <imagetrackingsparsedevice/imagetrackingcommandhandler.h>
#include <imagetrackingsparsedevice/imagetrackingsparsedevice.h>

#include "channels.pb.h"

namespace qv::sd {
namespace {

using test::ChannelWatcher;
using test::KindClient;
using test::KindRunner;

// Runs the device from a test manifest and checks it from three sides: m_runner calls its methods
// directly, m_requests sends it commands, and m_results receives the result samples it publishes.
// A new target publishes a sample without any further call, so several tests read that one first
// and then check that later actions add exactly the samples they should. The tests also cover
// refused requests, unknown handles, and what remains after targets are removed.
constexpr const char* kDeviceName = "ImageTrackingUnderTest";

class ImageTrackingDeviceTest : public test::KindTest {
protected:
    void SetUp() override {
        KindTest::SetUp();
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("ImageTrackingSparseDevice.json", kDeviceName)));
        // The watcher is made before any test adds a target, so the first sample of a new target
        // is not missed.
        m_results = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(),
                                                     "qv.ch.ImageTargetResultDataEvent", "Image Target Result");
        ASSERT_TRUE(m_results->IsValid());
        m_requests = std::make_unique<KindClient>(*m_client, kDeviceName);
        ASSERT_TRUE(m_requests->IsValid());
    }
    void TearDown() override {
        // Takes down in the reverse order of SetUp: the device stops before the base fixture
        // cleans up.
        m_runner.Stop();
        KindTest::TearDown();
    }

    // Passes the target's own frame UID as its transform UID too. The result is false when the
    // handle is already in use.
    bool AddTarget(uint64_t handle) {
        return m_runner.Run([handle](ImageTrackingSparseDevice& device) {
            return device.AddTarget(handle, ImageTrackingSparseDevice::TargetFrameUID(handle));
        });
    }

    KindRunner<ImageTrackingSparseDevice> m_runner;
    std::unique_ptr<ChannelWatcher> m_results;
    std::unique_ptr<KindClient> m_requests;
};

TEST_F(ImageTrackingDeviceTest, NewTargetPublishesOneNotTrackedResultAndDuplicatesAreRefused) {
    ASSERT_TRUE(AddTarget(3));
    ch::ImageTargetResultDataEvent sample;
    // No status has been set yet, so this sample shows that a new target starts out marked for
    // publishing.
    ASSERT_TRUE(m_results->Next(sample));
    EXPECT_EQ(sample.result().status(), QVImageTrackerTargetStatus_NotTracked);
    ASSERT_EQ(sample.cfuid().data_size(), 2);
    // The frame UID is the kind, 4, followed by the handle, 3.
    EXPECT_EQ(sample.cfuid().data(0), 4u);
    EXPECT_EQ(sample.cfuid().data(1), 3u);
    // The first sample cleared the target's dirty flag, so later passes publish nothing more.
    EXPECT_EQ(m_results->Count(300), 0);

    // A second add keeps the first target's status.
    ASSERT_TRUE(m_runner.Run([](ImageTrackingSparseDevice& device) { return device.SetTargetState(3, 0); }));
    // State 0 was set just before this. A refused add that replaced the record would bring back
    // the initial status, and the check below would fail.
    EXPECT_FALSE(AddTarget(3));
    // Starts at a value the device is not expected to return, so a getter that wrote nothing would
    // be noticed.
    int state = -1;
    ASSERT_TRUE(m_runner.Run([&state](ImageTrackingSparseDevice& device) { return device.GetTargetState(3, &state); }));
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(HasLogged("Target handle: [3] exists!"));
}

TEST_F(ImageTrackingDeviceTest, StatusChangesBetweenPassesGiveOneSampleAndAnEqualStatusNone) {
    ASSERT_TRUE(AddTarget(0));
    ch::ImageTargetResultDataEvent sample;
    // Takes the new target's own sample out of the way, so that the counts below concern only the
    // status changes.
    ASSERT_TRUE(m_results->Next(sample));

    SetTargetResult same;
    same.set_target_handle(0);
    same.mutable_target_result()->set_status(QVImageTrackerTargetStatus_NotTracked);
    SetTargetResult::Reply reply;
    ASSERT_TRUE(m_requests->Call(same, reply));
    // Setting the same status succeeds as a command; only the sample is left out.
    EXPECT_TRUE(reply.success());
    EXPECT_EQ(m_results->Count(300), 0);

    // Both changes are made inside one Run call so that they fall between two passes. The device
    // keeps just the last state, 0, so one sample with Tracked is expected.
    EXPECT_TRUE(m_runner.Run([](ImageTrackingSparseDevice& device) {
        return device.SetTargetState(0, 1) && device.SetTargetState(0, 0);
    }));
    ASSERT_TRUE(m_results->Next(sample));
    EXPECT_EQ(sample.result().status(), QVImageTrackerTargetStatus_Tracked);
    EXPECT_EQ(m_results->Count(300), 0);
}

TEST_F(ImageTrackingDeviceTest, SimulationCommandsOnKnownAndUnknownHandles) {
    ASSERT_TRUE(AddTarget(1));

    SetTargetPosition setPosition;
    setPosition.set_target_handle(1);
    setPosition.mutable_position()->set_x(1.0f);
    setPosition.mutable_position()->set_y(2.0f);
    setPosition.mutable_position()->set_z(3.0f);
    SetTargetPosition::Reply setReply;
    // Goes through the command handler to the target's dispatcher; the read below has to return
    // the same position.
    ASSERT_TRUE(m_requests->Call(setPosition, setReply));
    EXPECT_TRUE(setReply.success());

    GetTargetPosition getPosition;
    getPosition.set_target_handle(1);
    GetTargetPosition::Reply getReply;
    ASSERT_TRUE(m_requests->Call(getPosition, getReply));
    EXPECT_FALSE(getReply.not_found());
    EXPECT_FLOAT_EQ(getReply.position().x(), 1.0f);
    EXPECT_FLOAT_EQ(getReply.position().z(), 3.0f);

    // Unknown handles: sets fail, gets answer not_found with a default value.
    setPosition.set_target_handle(77);
    ASSERT_TRUE(m_requests->Call(setPosition, setReply));
    EXPECT_FALSE(setReply.success());
    getPosition.set_target_handle(77);
    ASSERT_TRUE(m_requests->Call(getPosition, getReply));
    EXPECT_TRUE(getReply.not_found());
    // Target 1 stands at 1, 2, 3, so a zero here also shows that the reply did not pick up another
    // target's position.
    EXPECT_FLOAT_EQ(getReply.position().x(), 0.0f);

    GetTargetOrientation getOrientation;
    getOrientation.set_target_handle(77);
    GetTargetOrientation::Reply orientationReply;
    ASSERT_TRUE(m_requests->Call(getOrientation, orientationReply));
    EXPECT_TRUE(orientationReply.not_found());
    // The default orientation is the identity, so w is 1 and not 0.
    EXPECT_FLOAT_EQ(orientationReply.orientation().w(), 1.0f);

    GetTargetResult getResult;
    getResult.set_target_handle(77);
    GetTargetResult::Reply resultReply;
    ASSERT_TRUE(m_requests->Call(getResult, resultReply));
    EXPECT_TRUE(resultReply.not_found());
    // Goes back to the known handle: only its position was changed, so its status must still be
    // the initial one.
    getResult.set_target_handle(1);
    ASSERT_TRUE(m_requests->Call(getResult, resultReply));
    EXPECT_FALSE(resultReply.not_found());
    EXPECT_EQ(resultReply.target_result().status(), QVImageTrackerTargetStatus_NotTracked);
    EXPECT_TRUE(HasLogged("Target handle: [77] invalid!"));
}

// A handle left out of a message reads as 0, so the test adds a target with exactly that handle.
// Had a broken request been carried out, target 0 would show it.
TEST_F(ImageTrackingDeviceTest, UndecodableRequestsAreRefusedAndDoNotActOnHandleZero) {
    ASSERT_TRUE(AddTarget(0));
    ch::ImageTargetResultDataEvent sample;
    ASSERT_TRUE(m_results->Next(sample));

    SetTargetResult noResult;  // lacks its required result
    noResult.set_target_handle(0);
    EXPECT_NE(m_requests->ErrorOf(noResult), "");
    // This request has a complete position but no handle, the opposite case to the one above.
    SetTargetPosition noHandle;
    noHandle.mutable_position()->set_x(5.0f);
    noHandle.mutable_position()->set_y(5.0f);
    noHandle.mutable_position()->set_z(5.0f);
    EXPECT_NE(m_requests->ErrorOf(noHandle), "");

    // Starts at -1 so that the zeros expected below can only have been written by the device; 5,
    // 5, 5 would mean the refused request had moved the target.
    glm::vec3 position(-1.0f);
    ASSERT_TRUE(m_runner.Run([&position](ImageTrackingSparseDevice& device) {
        return device.GetTargetPosition(0, &position);
    }));
    EXPECT_EQ(position, glm::vec3(0.0f));
    // The refused status request must not have marked the target for publishing either.
    EXPECT_EQ(m_results->Count(300), 0);
}

TEST_F(ImageTrackingDeviceTest, ApiCommandsOfTheKindAreNotImplemented) {
    QVImageTrackerInitSettings request;
    // The name in brackets is the string the handler passes to NotImplemented, so this comparison
    // fixes the full error text.
    EXPECT_EQ(m_requests->ErrorOf(request), "Command [ OnQVImageTrackerInitSettings ] is not implemented.");
}

TEST_F(ImageTrackingDeviceTest, RemovedTargetKeepsItsHandedOutDispatcherAndTrackerHandleClearsAll) {
    ASSERT_TRUE(AddTarget(2));
    ASSERT_TRUE(AddTarget(5));
    // The test now shares ownership of the dispatcher, which keeps it alive after the map drops
    // its entry.
    auto dispatcher = m_runner.Run(
        [](ImageTrackingSparseDevice& device) { return device.GetTargetTransformDispatcher(2); });
    ASSERT_TRUE(dispatcher);
    EXPECT_TRUE(m_runner.Run([](ImageTrackingSparseDevice& device) { return device.RemoveTarget(2); }));
    // The dispatcher still accepts a position although its target is gone from the device.
    EXPECT_TRUE(dispatcher->SetPosition(glm::vec3(1.0f)));
    EXPECT_FALSE(m_runner.Run([](ImageTrackingSparseDevice& device) { return device.HasTarget(2); }));
    m_runner.Run([](ImageTrackingSparseDevice& device) {
        // Target 5 is still present at this point, so the empty list below comes from setting the
        // tracker handle and not from the earlier removal.
        device.SetTrackerHandle(8);
        return true;
    });
    EXPECT_TRUE(m_runner.Run([](ImageTrackingSparseDevice& device) { return device.GetTargetHandles().empty(); }));
}

}  // namespace
}  // namespace qv::sd
