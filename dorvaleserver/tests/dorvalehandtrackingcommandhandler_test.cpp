// The server's answers to the platform's hand-tracker calls, against a
// hand-tracking device on an in-process hub.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"

#include <devicekind/kindtestsupport.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>

#include <dorvaleserver/commandhandlers/dorvalehandtrackingcommandhandler.h>

#include "commandtestsupport.h"

namespace qv {
namespace {

using sd::HandTrackingSparseDevice;
using sd::test::KindClient;
using sd::test::KindRunner;
using HandHandler = DorvaleHandTrackingCommandHandler;

// Pairs the handler under test with a live device. Requests go in through a client and results are
// checked twice, in the reply and in the device's own state, which Run hands to a callback.
class DorvaleHandTrackingTest : public sd::test::KindTest {
protected:
    // The base goes first because it provides the hub client that the device's client is built on.
    // A failed ASSERT here is fatal, so the test body is then not run against a half-started
    // device.
    void SetUp() override {
        sd::test::KindTest::SetUp();
        sd::ManifestProcessor::ManifestData data = LoadDataManifest("HandTrackingSparseDevice.json", "Hands");
        data.configurationState.SetString("KeypointsFile", "");
        ASSERT_TRUE(m_runner.Start(data, std::make_unique<HandHandler>()));
        // The fixture's own m_client hides the base's member of that name, hence the qualified
        // name. "Hands" must match the name given to the manifest above, or the calls would be
        // addressed to another device.
        m_client = std::make_unique<KindClient>(*sd::test::KindTest::m_client, "Hands");
        ASSERT_TRUE(m_client->IsValid());
    }
    // Undoes SetUp in reverse: the client refers to the base's client, so it goes before the base
    // is torn down.
    void TearDown() override {
        m_client.reset();
        m_runner.Stop();
        sd::test::KindTest::TearDown();
    }

    // Returns the handler's result code. A refusal also travels in the reply, so the call itself
    // is expected to succeed either way.
    int32_t Configure(const std::vector<bool>& flags, uint64_t handle = HandHandler::kTrackerHandle) {
        sd::QVHandTrackingSetConfiguration request;
        request.mutable_handle()->set_handle(handle);
        sd::QVHandTrackingConfiguration* configuration = request.mutable_configuration();
        for (bool flag : flags) {
            configuration->add_keypose_flags(flag);
        }
        configuration->set_tracking_enabled(true);
        // The two levels differ, so a handler that mixed them up would fail the later checks for 2
        // and 1.
        configuration->set_keypoints_filter_level(sd::QVKeypointFilterLevel_Level2);
        configuration->set_pose_filter_level(sd::QVPoseFilterLevel_Level1);
        sd::QVHandTrackingSetConfiguration::Reply reply;
        EXPECT_TRUE(m_client->Call(request, reply));
        return reply.result();
    }
    uint64_t Create() {
        sd::QVHandTrackingCreate::Reply reply;
        // Checks here are EXPECT because gtest's ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_TRUE(m_client->Call(sd::QVHandTrackingCreate(), reply));
        EXPECT_EQ(HandHandler::kResultSuccess, reply.result());
        return reply.handle().handle();
    }
    int32_t Destroy(uint64_t handle) {
        sd::QVHandTrackingDestroy request;
        request.mutable_handle()->set_handle(handle);
        sd::QVHandTrackingDestroy::Reply reply;
        EXPECT_TRUE(m_client->Call(request, reply));
        return reply.result();
    }
    // Returns a copy taken at the time of the call, so it must be fetched again after each change.
    sd::HandTrackingConfigurationRecord Stored() {
        return m_runner.Run([](HandTrackingSparseDevice& device) { return device.GetHandTrackingConfiguration(); });
    }

    KindRunner<HandTrackingSparseDevice> m_runner;
    std::unique_ptr<KindClient> m_client;
};

TEST_F(DorvaleHandTrackingTest, ConfigurationIsStoredOnlyWhileATrackerExists) {
    // Sends false for the first flag, whose default is true, so a wrongly stored request would
    // show in the next checks.
    EXPECT_EQ(HandHandler::kResultFailure, Configure({false, false}));
    sd::HandTrackingConfigurationRecord stored = Stored();
    EXPECT_TRUE(stored.keypose_flags[0]) << "the defaults stay";
    EXPECT_FALSE(stored.tracking_enabled);

    // A second create succeeds and gives the same handle; there is one tracker, not one per call.
    EXPECT_EQ(6u, Create());
    EXPECT_EQ(6u, Create());
    EXPECT_EQ(6, m_runner.Run([](HandTrackingSparseDevice& device) { return device.GetTrackerHandle(); }));

    // At most nine flags are kept; fewer clear the rest.
    const std::vector<bool> twelve = {false, true, false, true, false, true, false, true, false, true, true, true};
    // Indexes 9 to 11 are beyond the nine kept, and the loop below compares only 0 to 8.
    EXPECT_EQ(HandHandler::kResultSuccess, Configure(twelve));
    stored = Stored();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(twelve[i], stored.keypose_flags[i]) << i;
    }
    EXPECT_TRUE(stored.tracking_enabled);
    EXPECT_EQ(2, stored.keypoints_filter_level);
    EXPECT_EQ(1, stored.pose_filter_level);
    // Handle 99 belongs to no tracker, yet the call succeeds: only the existence of a tracker
    // counts. Flags 3, 5 and 7 were true from the previous call, so finding them false proves that
    // the short list cleared them.
    EXPECT_EQ(HandHandler::kResultSuccess, Configure({true, true, true}, 99));
    stored = Stored();
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(i < 3, stored.keypose_flags[i]) << i;
    }

    // Any handle destroys the tracker.
    EXPECT_EQ(HandHandler::kResultSuccess, Destroy(99));
    EXPECT_EQ(HandHandler::kResultFailure, Configure({false}));
    // The refused request carried false. True fits both the last accepted configuration and the
    // defaults, so this shows only that the refusal stored nothing.
    EXPECT_TRUE(Stored().keypose_flags[0]);
}

TEST_F(DorvaleHandTrackingTest, OnlyTheShimLeavingDropsTheTracker) {
    Create();
    const struct {
        const char* name;
        int64_t handle;
    } cases[] = {
        {"PerceptionShimSparseDevicex", 6},
        {"perceptionshimsparsedevice", 6},
        {"Hands", 6},
        {"PerceptionShimSparseDevice", HandTrackingSparseDevice::kNoTracker},
    };
    // The cases share one tracker, so their order matters: the names that must not match (a letter
    // too many, another case, the device's own) come before the exact one, which ends it.
    for (const auto& c : cases) {
        EXPECT_EQ(c.handle, m_runner.Run([&c](HandTrackingSparseDevice& device) {
            // The event is delivered and the handle read in the same callback, so the value seen
            // is the one this name left behind.
            device.OnDeviceUnregistered(c.name);
            return device.GetTrackerHandle();
        })) << c.name;
    }
    EXPECT_EQ(HandHandler::kResultFailure, Configure({true}));
}

TEST_F(DorvaleHandTrackingTest, RequestsThatDoNotDecodeAreRefused) {
    Create();
    // No handle: the request is incomplete and changes nothing.
    sd::QVHandTrackingDestroy noHandle;
    // The checks need only a non-empty error; its wording is left open.
    EXPECT_NE("", m_client->ErrorOf(noHandle));
    // Since any handle would destroy the tracker, finding 6 here proves that the request was not
    // carried out.
    EXPECT_EQ(6, m_runner.Run([](HandTrackingSparseDevice& device) { return device.GetTrackerHandle(); }));
    sd::QVHandTrackingSetConfiguration noConfiguration;
    noConfiguration.mutable_handle()->set_handle(6);
    EXPECT_NE("", m_client->ErrorOf(noConfiguration));
    // A configuration without flags would have cleared all nine, so the last one still being true
    // shows that nothing was stored.
    EXPECT_TRUE(Stored().keypose_flags[8]);
}

// A handler without a hand-tracking device (one handed to a device of
// another kind) answers each of its commands once, with an error, and
// reports that answer sent: the device then sends none of its own.
TEST(DorvaleHandTrackingNoDevice, EachCommandIsAnsweredOnceWithAnError) {
    // Declared in the order context, pipe, handler, because each is given a pointer to the one
    // before; they are destroyed in reverse.
    test::RecordingContext context;
    test::RecordingPipe pipe(&context);
    HandHandler handler;
    handler.SetPipe(&pipe);
    sd::CommandIndex index;
    ASSERT_TRUE(handler.RegisterHandlers(index));

    // The requests are filled in completely, so the missing device is what makes them fail, not
    // decoding.
    sd::QVHandTrackingDestroy destroy;
    destroy.mutable_handle()->set_handle(HandHandler::kTrackerHandle);
    sd::QVHandTrackingSetConfiguration configure;
    configure.mutable_handle()->set_handle(HandHandler::kTrackerHandle);
    configure.mutable_configuration()->set_tracking_enabled(true);
    configure.mutable_configuration()->set_keypoints_filter_level(sd::QVKeypointFilterLevel_Level2);
    configure.mutable_configuration()->set_pose_filter_level(sd::QVPoseFilterLevel_Level1);
    sd::SetHandTrackingState setState;
    setState.set_hand(sd::HAND_INDEX_LEFT);
    setState.mutable_state()->set_keypose(sd::QVHandTrackingKeyPose_NoHand);
    setState.mutable_state()->set_hand_confidence(1.0f);
    setState.mutable_state()->mutable_hand_center_normalized()->set_x(0.0f);
    setState.mutable_state()->mutable_hand_center_normalized()->set_y(0.0f);
    setState.mutable_state()->mutable_hand_center_normalized()->set_z(0.0f);
    sd::GetHandTrackingState getState;
    getState.set_hand(sd::HAND_INDEX_LEFT);
    const sd::QVHandTrackingCreate create;
    const std::vector<const google::protobuf::MessageLite*> requests = {&create, &destroy, &configure, &setState,
                                                                        &getState};
    // Ties the list to the handler: a command added there without a request here fails the test.
    ASSERT_EQ(requests.size(), handler.GetCommands().size());
    for (const google::protobuf::MessageLite* request : requests) {
        SCOPED_TRACE(request->GetTypeName());
        ASSERT_TRUE(request->IsInitialized());
        // Clearing makes the count below belong to this request alone.
        pipe.Clear();
        test::RecordedMessage message(request->GetTypeName(), request->SerializeAsString());
        EXPECT_TRUE(handler.HandleCommand(&message));
        ASSERT_EQ(pipe.Sent().size(), 1u);
        // A normal answer has the request's type name plus ".Reply"; any other type is taken as
        // the error.
        EXPECT_NE(pipe.Sent()[0].GetTypeName(), request->GetTypeName() + ".Reply");
    }
}

}  // namespace
}  // namespace qv
