// The hand-tracking device against an in-process hub: state samples, mock key
// points and the key-point channel, its commands and the hand-centre reset
// events between two devices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "channels.pb.h"
#include "handtracking.pb.h"
#include "handtrackingcommands.pb.h"
#include "hvx.pb.h"
#include "hvxrequests.pb.h"
#include "sparsedeviceevents.pb.h"

#include <channels/transformdispatcher.h>
#include <devicekind/kindtestsupport.h>
#include <handtrackingsparsedevice/handtrackingcommandhandler.h>
#include <handtrackingsparsedevice/handtrackingsparsedevice.h>
#include <hubstandin/standinhub.h>
#include <protoutils/protoutils.h>
#include <utilstestsupport/scopedenvironment.h>
#include <utilstestsupport/testwaits.h>

namespace qv::sd {
namespace {

using qv::test::WaitUntil;
using test::ChannelWatcher;
using test::KindClient;
using test::KindRunner;
using Device = HandTrackingSparseDevice;

// How long a channel has to stay silent before a test accepts that nothing was sent. Samples
// arrive asynchronously, so a count taken at once would prove nothing.
constexpr int64_t kQuietWindowMs = 300;
constexpr uint8_t kLeft = Device::kLeftHand;
constexpr uint8_t kRight = Device::kRightHand;

// Sets only the pose and the confidence and leaves the rest of the record at its defaults. The
// pose is a plain integer so that tests can also pass values outside the enumeration, such as 11
// or -1.
HandStateRecord StateOf(int32_t keyPose, float confidence = 1.0f) {
    HandStateRecord state;
    state.keypose = keyPose;
    state.hand_confidence = confidence;
    return state;
}

// Compares the seven components one by one, each within 1e-5. A quaternion and its negation
// therefore count as different, although they describe the same rotation.
bool SameTransform(const QVTransform& a, const QVTransform& b) {
    const float values[2][7] = {
        {a.rotation.x, a.rotation.y, a.rotation.z, a.rotation.w, a.position.x, a.position.y, a.position.z},
        {b.rotation.x, b.rotation.y, b.rotation.z, b.rotation.w, b.position.x, b.position.y, b.position.z}};
    for (int i = 0; i < 7; ++i) {
        if (std::fabs(values[0][i] - values[1][i]) > 1e-5f) {
            return false;
        }
    }
    return true;
}

class HandDeviceTest : public test::KindTest {
protected:
    // The base fixture is set up first. The environment variable must be in place before a test
    // starts a device, because the mock key points are read from the manifest found through it.
    void SetUp() override {
        test::KindTest::SetUp();
        // The key-point manifest is found in the data directory.
        m_data.emplace("QV_HVX_DATA", QV_SOURCE_DATA_DIR "/");
    }

    // The shipped manifest under deviceName, with mock key points on or off.
    static ManifestProcessor::ManifestData Manifest(const std::string& deviceName, bool mockKeypoints = true) {
        // Only this loaded copy is changed, so each test picks its own mock setting. The device
        // name is a parameter because the reset test runs two devices on one hub and commands are
        // addressed by name.
        ManifestProcessor::ManifestData data = LoadDataManifest("HandTrackingSparseDevice.json", deviceName);
        data.configurationState.SetBool("EmitMockKeypoints", mockKeypoints);
        return data;
    }

    // Tests open the watcher before they change the device, so that the first sample after the
    // change is not missed.
    ChannelWatcher Watch(const std::string& eventType, const std::string& channel) {
        return ChannelWatcher(*m_client, m_hub->Addresses(), eventType, channel);
    }

    // The key points of hand as the device holds them.
    static std::vector<QVTransform> Keypoints(Device& device, uint8_t hand) {
        // The slot in the vector is the key-point index. The result of each read is ignored, so
        // callers pass a valid hand. Tests call this inside runner.Run, next to the change whose
        // effect they check.
        std::vector<QVTransform> points(Device::kKeypointCount);
        for (size_t i = 0; i < points.size(); ++i) {
            device.GetKeypointPosition(hand, i, points[i]);
        }
        return points;
    }

    // Optional so that the variable is set in SetUp and not when the fixture is constructed; it
    // then lasts as long as the fixture.
    std::optional<qv::test::ScopedEnvironmentVariable> m_data;
};

TEST_F(HandDeviceTest, StateIsPublishedOncePerChangeWithTheTrackedFlags) {
    KindRunner<Device> runner;
    ASSERT_TRUE(runner.Start(Manifest("Hands"), std::unique_ptr<HandTrackingCommandHandler>()));
    ChannelWatcher states = Watch("qv.ch.HandTrackingDataEvent", "Hand Tracking Data");
    ASSERT_TRUE(states.IsValid());
    EXPECT_EQ(0, states.Count(kQuietWindowMs)) << "a fresh device publishes nothing";

    // Two changes in one pass: one sample with the last.
    ASSERT_TRUE(runner.Run([](Device& device) {
        // Both calls sit in one Run so that no update pass comes between them. The && hands back
        // true only if both records were taken, which the surrounding assertion checks.
        return device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_Pinch)) &&
               device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_Fist, 0.5f));
    }));
    ch::HandTrackingDataEvent sample;
    ASSERT_TRUE(states.Next(sample));
    EXPECT_EQ(qv::sd::QVHandTrackingKeyPose_Fist, sample.data().left_hand_state().keypose());
    EXPECT_FLOAT_EQ(0.5f, sample.data().left_hand_state().hand_confidence());
    EXPECT_EQ(qv::sd::QVHandTrackingKeyPose_NoHand, sample.data().right_hand_state().keypose());
    // StateOf filled neither list, yet the sample carries both at full length: 24 mask entries,
    // one per key point, and 10 confidences.
    EXPECT_EQ(24, sample.data().left_hand_state().keypoints_mask_size());
    EXPECT_EQ(10, sample.data().left_hand_state().keypose_confidence_size());
    EXPECT_FALSE(sample.data().left_hand_state().has_not_tracked());
    // A sample for the overwritten pinch would turn up here, so silence shows that the two changes
    // were merged.
    EXPECT_EQ(0, states.Count(kQuietWindowMs));

    // The record the hand already has changes nothing.
    HandStateRecord current;
    // Reads the stored record back instead of building it again, so that the next call passes a
    // record equal in every field and not just in pose and confidence.
    ASSERT_TRUE(runner.Run([&current](Device& device) { return device.GetHandTrackingState(kLeft, current); }));
    ASSERT_TRUE(runner.Run([&current](Device& device) { return device.SetHandTrackingState(kLeft, current); }));
    EXPECT_EQ(0, states.Count(kQuietWindowMs));

    // The tracked flag publishes even unchanged; an untracked hand carries
    // not_tracked and its stored state.
    runner.Run([](Device& device) {
        device.SetHandTracked(kLeft, true);
        return true;
    });
    ASSERT_TRUE(states.Next(sample));
    EXPECT_FALSE(sample.data().left_hand_state().has_not_tracked());
    runner.Run([](Device& device) {
        device.SetHandTracked(kLeft, false);
        return true;
    });
    ASSERT_TRUE(states.Next(sample));
    EXPECT_TRUE(sample.data().left_hand_state().not_tracked());
    EXPECT_EQ(qv::sd::QVHandTrackingKeyPose_Fist, sample.data().left_hand_state().keypose());
    EXPECT_FALSE(sample.data().right_hand_state().has_not_tracked());
    // Run hands back the lambda's own result, so false here means that the left hand is untracked.
    EXPECT_FALSE(runner.Run([](Device& device) { return device.GetHandTracked(kLeft); }));
}

TEST_F(HandDeviceTest, BadHandsAndKeyPosesAreRefusedWithNothingStored) {
    KindRunner<Device> runner;
    ASSERT_TRUE(runner.Start(Manifest("Hands"), std::unique_ptr<HandTrackingCommandHandler>()));
    ChannelWatcher states = Watch("qv.ch.HandTrackingDataEvent", "Hand Tracking Data");
    ASSERT_TRUE(states.IsValid());
    runner.Run([](Device& device) {
        EXPECT_FALSE(device.SetHandTrackingState(2, StateOf(1)));
        // No key-pose enumeration value: a saved session could carry one.
        EXPECT_FALSE(device.SetHandTrackingState(kLeft, StateOf(11)));
        EXPECT_FALSE(device.SetHandTrackingState(kLeft, StateOf(-1)));
        HandStateRecord state;
        EXPECT_FALSE(device.GetHandTrackingState(7, state));
        // Reading the left hand after the refused calls shows that neither 11 nor -1 got into the
        // record: it still has the default pose and a confidence of 1.
        EXPECT_TRUE(device.GetHandTrackingState(kLeft, state));
        EXPECT_EQ(Device::kDefaultKeyPose, state.keypose);
        EXPECT_FLOAT_EQ(1.0f, state.hand_confidence);
        // No result is checked here. A tracked flag publishes even when unchanged, so a sample
        // sent for hand 3 would break the silence expected after this block.
        device.SetHandTracked(3, false);
        EXPECT_FALSE(device.GetHandCenterDispatcher(2));
        // Key-point indices run from 0 to 23, so 24 is the first one past the end.
        EXPECT_FALSE(device.SetKeypointPosition(kLeft, 24, QVTransform()));
        EXPECT_FALSE(device.HasKeypointPosition(2, 0));
        return true;
    });
    EXPECT_EQ(0, states.Count(kQuietWindowMs));
    EXPECT_TRUE(HasLogged("Invalid hand index 2", kLogError));
    EXPECT_TRUE(HasLogged("Invalid key pose 11", kLogError));
    EXPECT_TRUE(HasLogged("keypointIndex 24 is out of range", kLogWarning));
}

TEST_F(HandDeviceTest, MockKeypointsFollowTheKeyPoseAndTheHandCentre) {
    KindRunner<Device> runner;
    ASSERT_TRUE(runner.Start(Manifest("Hands"), std::unique_ptr<HandTrackingCommandHandler>()));
    // Half a radian about y gives w = cos(0.25), about 0.969, and y = sin(0.25), about 0.247. That
    // differs clearly from the identity's w of 1, which the later check relies on.
    const glm::quat turned = glm::angleAxis(0.5f, glm::vec3(0.0f, 1.0f, 0.0f));
    runner.Run([&turned](Device& device) {
        device.GetHandCenterDispatcher(kLeft)->SetOrientation(turned);
        device.GetHandCenterDispatcher(kRight)->SetOrientation(turned);
        return true;
    });
    // Lets an update pass take up the new orientations before the poses are set, since the mock
    // points take their rotation from the hand centre.
    runner.WaitPasses();

    runner.Run([&turned](Device& device) {
        EXPECT_TRUE(device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_Fist)));
        EXPECT_TRUE(device.SetHandTrackingState(kRight, StateOf(qv::sd::QVHandTrackingKeyPose_Fist)));
        // The left hand's list is the reference for both hands. The points are read in the same
        // Run that sets the pose, so they have to be filled in by the setter itself and not by a
        // later pass.
        const std::vector<KeypointEntry> fist = device.GetManifestProcessor().GetKeypoints("Fist", kLeft);
        EXPECT_EQ(Device::kKeypointCount, fist.size());
        for (uint8_t hand : {kLeft, kRight}) {
            const std::vector<QVTransform> points = Keypoints(device, hand);
            for (const KeypointEntry& entry : fist) {
                QVTransform expected;
                // Here the order is x, y, z, w, while the glm::quat constructor used further down
                // takes w first. Every key point carries the rotation of the hand centre.
                expected.rotation = {turned.x, turned.y, turned.z, turned.w};
                // The right hand mirrors the left in x only: an entry at (0.03, 0.1, -0.2) is
                // expected at (-0.03, 0.1, -0.2). The position itself is not turned by the hand
                // centre's rotation.
                expected.position = {hand == kLeft ? entry.x : -entry.x, entry.y, entry.z};
                EXPECT_TRUE(SameTransform(expected, points[entry.index])) << "hand " << int(hand) << " #" << entry.index;
                EXPECT_TRUE(device.HasKeypointPosition(hand, entry.index));
            }
        }
        return true;
    });

    // Turning the centre re-applies the pose with the new rotation.
    runner.Run([](Device& device) { return device.GetHandCenterDispatcher(kLeft)->SetOrientation(glm::quat(1, 0, 0, 0)); });
    runner.WaitPasses();
    runner.Run([](Device& device) {
        QVTransform point;
        EXPECT_TRUE(device.GetKeypointPosition(kLeft, 8, point));
        // The fist was placed with a w of about 0.969, so exactly 1 shows that the points were
        // redone without another pose being set.
        EXPECT_FLOAT_EQ(1.0f, point.rotation.w);
        return true;
    });

    // A key pose without a name leaves the key points, a pose without key
    // points clears them (the record's own mask is stored as it came).
    runner.Run([](Device& device) {
        QVTransform point;
        // The record is accepted although no mock points can be found for it. The w of 1 from the
        // earlier fist shows that the points were left as they were.
        EXPECT_TRUE(device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_Count)));
        device.GetKeypointPosition(kLeft, 8, point);
        EXPECT_FLOAT_EQ(1.0f, point.rotation.w);
        EXPECT_TRUE(device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_NoHand)));
        for (const QVTransform& cleared : Keypoints(device, kLeft)) {
            // Cleared means all seven values are zero, including w, so a cleared point cannot be
            // mistaken for one with the identity rotation.
            EXPECT_TRUE(SameTransform(QVTransform{{0, 0, 0, 0}, {0, 0, 0}}, cleared));
        }
        // The right hand still holds its fist, which shows that clearing works on one hand at a
        // time.
        device.GetKeypointPosition(kRight, 8, point);
        EXPECT_NE(0.0f, point.position.z);
        return true;
    });
    EXPECT_TRUE(HasLogged("Missing handTracking name entry for handTracking category: 10", kLogError));
    EXPECT_TRUE(HasLogged("Problem setting mock keypoint data", kLogWarning));

    // Off: key poses leave the key points alone.
    runner.Run([](Device& device) {
        // Changed on the running device, so the setting must be read when a pose is set and not
        // just at start. With it on, the NoHand pose below would clear the right hand's fist.
        device.GetConfigurationState().SetBool("EmitMockKeypoints", false);
        EXPECT_TRUE(device.SetHandTrackingState(kRight, StateOf(qv::sd::QVHandTrackingKeyPose_NoHand)));
        QVTransform point;
        device.GetKeypointPosition(kRight, 8, point);
        EXPECT_NE(0.0f, point.position.z);
        return true;
    });
}

TEST_F(HandDeviceTest, KeypointChannelCarriesPositionedPointsEveryPassAndClearedOnesOnce) {
    KindRunner<Device> runner;
    ASSERT_TRUE(runner.Start(Manifest("Hands"), std::unique_ptr<HandTrackingCommandHandler>()));
    ChannelWatcher left = Watch("qv.ch.HandTrackingKeypointDataEvent", "Left Hand Keypoints");
    ASSERT_TRUE(left.IsValid());
    EXPECT_EQ(0, left.Count(kQuietWindowMs)) << "no key point, nothing sent";

    ASSERT_TRUE(runner.Run([](Device& device) {
        return device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_Pinch));
    }));
    // Nothing is changed between these reads, so three samples in a row show that positioned
    // points are sent again without a new pose.
    for (int pass = 0; pass < 3; ++pass) {
        ch::HandTrackingKeypointDataEvent sample;
        ASSERT_TRUE(left.Next(sample)) << pass;
        ASSERT_EQ(24, sample.keypoints_size());
        EXPECT_EQ(0u, sample.keypoints(0).index());
        EXPECT_EQ(23u, sample.keypoints(23).index());
    }

    ASSERT_TRUE(runner.Run([](Device& device) {
        return device.SetHandTrackingState(kLeft, StateOf(qv::sd::QVHandTrackingKeyPose_NoHand));
    }));
    // Samples of the pinch may still be on their way; the cleared points come
    // once, all zero, and then nothing.
    ch::HandTrackingKeypointDataEvent sample;
    bool cleared = false;
    // Skips pinch samples until a cleared one arrives. The limit of 20 makes the test fail rather
    // than loop on if the points are never cleared.
    for (int i = 0; i < 20 && !cleared; ++i) {
        ASSERT_TRUE(left.Next(sample));
        // Posed points take the rotation of the hand centre, which this test never turns, so a w
        // of exactly 0 marks the cleared sample.
        cleared = sample.keypoints(8).transform().rotation().w() == 0.0f;
    }
    ASSERT_TRUE(cleared);
    EXPECT_EQ(24, sample.keypoints_size());
    EXPECT_EQ(0.0f, sample.keypoints(8).transform().position().z());
    EXPECT_EQ(0, left.Count(kQuietWindowMs));
}

TEST_F(HandDeviceTest, CommandsSetAndGetHandsAndRefuseWhatDoesNotDecode) {
    KindRunner<Device> runner;
    // With mock points off, the poses set by command leave the key points alone.
    ASSERT_TRUE(runner.Start(Manifest("Hands", false), std::unique_ptr<HandTrackingCommandHandler>()));
    KindClient client(*m_client, "Hands");
    ASSERT_TRUE(client.IsValid());

    // The platform's calls are the server's to answer.
    QVHandTrackingDestroy destroy;
    destroy.mutable_handle()->set_handle(6);
    QVHandTrackingSetConfiguration configure;
    configure.mutable_handle()->set_handle(6);
    configure.mutable_configuration()->set_tracking_enabled(true);
    configure.mutable_configuration()->set_keypoints_filter_level(QVKeypointFilterLevel_Level1);
    configure.mutable_configuration()->set_pose_filter_level(QVPoseFilterLevel_Level2);
    for (const auto& [request, name] : std::vector<std::pair<const google::protobuf::MessageLite*, std::string>>{
             {&QVHandTrackingCreate::default_instance(), "OnQVHandTrackingCreate"},
             {&destroy, "OnQVHandTrackingDestroy"},
             {&configure, "OnQVHandTrackingSetConfiguration"}}) {
        EXPECT_EQ("Command [ " + name + " ] is not implemented.", client.ErrorOf(*request));
    }

    SetHandTrackingState set;
    set.set_hand(HAND_INDEX_RIGHT);
    set.mutable_state()->set_keypose(QVHandTrackingKeyPose_Ok);
    set.mutable_state()->set_hand_confidence(0.25f);
    set.mutable_state()->set_not_tracked(true);
    // Sends twelve confidences, 0.0 to 1.1. The reply is expected to hold ten, the last being 0.9
    // at index 9, so the two extra values are dropped.
    for (int i = 0; i < 12; ++i) {
        set.mutable_state()->add_keypose_confidence(0.1f * i);
    }
    set.mutable_state()->mutable_hand_center_normalized()->set_x(0.5f);
    set.mutable_state()->mutable_hand_center_normalized()->set_y(0.25f);
    set.mutable_state()->mutable_hand_center_normalized()->set_z(1.0f);
    SetHandTrackingState::Reply setReply;
    ASSERT_TRUE(client.Call(set, setReply));
    EXPECT_TRUE(setReply.success());

    GetHandTrackingState get;
    get.set_hand(HAND_INDEX_RIGHT);
    GetHandTrackingState::Reply got;
    ASSERT_TRUE(client.Call(get, got));
    EXPECT_EQ(QVHandTrackingKeyPose_Ok, got.state().keypose());
    EXPECT_FLOAT_EQ(0.25f, got.state().hand_confidence());
    ASSERT_EQ(10, got.state().keypose_confidence_size());
    EXPECT_FLOAT_EQ(0.9f, got.state().keypose_confidence(9));
    EXPECT_EQ(24, got.state().keypoints_mask_size());
    EXPECT_FLOAT_EQ(0.25f, got.state().hand_center_normalized().y());
    // The request carried not_tracked, but the hand still reads as tracked: this command stores
    // the state and does not change the tracked flag.
    EXPECT_FALSE(got.state().has_not_tracked());

    // Hand 2 on the wire leaves hand unset: refused, and no hand changes.
    SetHandTrackingState wrongHand = set;
    wrongHand.mutable_state()->set_keypose(QVHandTrackingKeyPose_Fist);
    std::string bytes = wrongHand.SerializeAsString();
    // 0x08 is the protobuf tag of field 1 as a varint, (1 << 3) | 0, so the next byte is the hand.
    // The check makes sure that the patch below hits that byte and no other.
    ASSERT_EQ(0x08, bytes[0]);
    bytes[1] = 2;
    SetHandTrackingState carried;
    // The partial parse accepts a message whose hand is not set; 2 is no value of the enumeration,
    // so the parser does not store it in the field.
    ASSERT_TRUE(carried.ParsePartialFromString(bytes));
    ASSERT_FALSE(carried.has_hand());
    EXPECT_NE("", client.ErrorOf(carried));
    GetHandTrackingState getCarried;
    ASSERT_TRUE(getCarried.ParsePartialFromString(std::string("\x08\x02", 2)));
    EXPECT_NE("", client.ErrorOf(getCarried));
    for (HandIndex hand : {HAND_INDEX_LEFT, HAND_INDEX_RIGHT}) {
        get.set_hand(hand);
        ASSERT_TRUE(client.Call(get, got));
        // Fist was sent only in the refused request, so finding it on either hand would mean that
        // the request had been applied.
        EXPECT_NE(QVHandTrackingKeyPose_Fist, got.state().keypose()) << hand;
    }
}

// Device B applies the reset events that device A sends; damaged ones and
// those of no hand change nothing.
TEST_F(HandDeviceTest, HandCentreResetsTravelBetweenDevices) {
    KindRunner<Device> a;
    KindRunner<Device> b;
    ASSERT_TRUE(a.Start(Manifest("HandsA", false), std::unique_ptr<HandTrackingCommandHandler>()));
    ASSERT_TRUE(b.Start(Manifest("HandsB", false), std::unique_ptr<HandTrackingCommandHandler>()));
    std::atomic<int> requested{0};
    std::atomic<int> applied{0};
    a.Run([&requested](Device& device) {
        // Adding 10 + hand makes the total tell both hand and number of runs: once for the right
        // hand gives 11, twice gives 22. It is also nonzero for hand 0, which the wait below
        // needs.
        device.AddHandCenterResetRequestedCallback([&requested](uint8_t hand) { requested += 10 + hand; });
        device.GetHandCenterDispatcher(kRight)->SetPosition(glm::vec3(1.0f, 2.0f, 3.0f));
        return true;
    });
    b.Run([&applied](Device& device) {
        device.AddHandCenterResetAppliedCallback([&applied](uint8_t hand) { applied += 10 + hand; });
        // A recognisable position on the hand that no valid reset names, so that any unwanted
        // change to it shows at the end.
        device.GetHandCenterDispatcher(kLeft)->SetPosition(glm::vec3(-1.0f, -1.0f, -1.0f));
        return true;
    });
    // Gives A's new position an update pass to settle before the reset is requested, since B is
    // later checked for that position's z of 3.
    a.WaitPasses();
    a.Run([](Device& device) {
        device.RequestHandCenterReset(kRight);
        return true;
    });
    ASSERT_TRUE(WaitUntil([&applied] { return applied.load() != 0; }));
    EXPECT_EQ(11, requested.load());
    EXPECT_EQ(11, applied.load());
    const QVTransform right = b.Run([](Device& device) { return device.GetHandCenter(kRight); });
    EXPECT_FLOAT_EQ(3.0f, right.position.z);

    // Events sent in A's name through the hub: a payload that does not parse
    // and a hand that does not exist are dropped, B's left hand stays.
    const int32_t senderId = a.Run([](Device& device) { return device.GetDeviceId(); });
    HandCenterResetEvent noHand;
    // Only the hand is wrong. Position and rotation are filled in properly, so the event decodes
    // and is dropped for its hand alone.
    noHand.set_hand(5);
    ProtoUtils::ConvertTo(glm::vec3(7.0f), noHand.mutable_position());
    ProtoUtils::ConvertTo(glm::quat(1.0f, 0.0f, 0.0f, 0.0f), noHand.mutable_rotation());
    // In the first payload, 0x0a announces a length-delimited field 1 and 0xff begins a length
    // whose next byte never comes, so parsing has to fail.
    for (const std::string& payload : {std::string("\x0a\xff", 2), noHand.SerializeAsString()}) {
        hvx::SendSparseDeviceEvent send;
        send.set_device_id(senderId);
        send.set_type_name(HandCenterResetEvent::default_instance().GetTypeName());
        send.set_payload(payload);
        hvx::SendSparseDeviceEvent::Reply sent;
        ASSERT_TRUE(m_client->Call(send, sent));
    }
    // The event for hand 5 is sent last, so once its message is logged the damaged one is expected
    // to have been handled too, and its warning can be checked without another wait.
    ASSERT_TRUE(WaitUntil([this] { return HasLogged("for hand 5"); }));
    EXPECT_TRUE(HasLogged("its payload does not parse", kLogWarning));
    const QVTransform left = b.Run([](Device& device) { return device.GetHandCenter(kLeft); });
    EXPECT_FLOAT_EQ(-1.0f, left.position.x);
    // Still 11, so neither of the dropped events ran B's applied callback.
    EXPECT_EQ(11, applied.load());
}

}  // namespace
}  // namespace qv::sd
