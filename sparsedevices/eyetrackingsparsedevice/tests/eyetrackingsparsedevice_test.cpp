// The eye-tracking device against an in-process hub: its commands, the state
// channel and its start-up checks.
#include <gtest/gtest.h>

#include <string>

#include "channels.pb.h"
#include "eyetrackingcommands.pb.h"

#include <devicekind/kindtestsupport.h>
#include <eyetrackingsparsedevice/eyetrackingsparsedevice.h>

namespace qv::sd::test {
namespace {

// Drives a running device from two sides: a client sends commands by name, while a watcher on the
// state channel counts or reads the samples that result. Where a case cannot be expressed as a
// command, the test calls the device's setters directly through the runner. Most checks pair the
// reply with the number of samples, because a refused or unchanged value must show up as silence
// on the channel. Googletest builds a new fixture for each test, so every one starts from the
// device's default state.
constexpr const char* kStateEvent = "qv.ch.EyeTrackingStateDataEvent";
constexpr int64_t kQuietMs = 300;

class EyeTrackingTest : public KindTest {
protected:
    // The base goes first because m_client and m_hub are used below. The watcher is ready before a
    // test body sends anything, so the first sample is not missed. If an assertion fails here,
    // googletest skips the body but still runs TearDown, where resetting an empty pointer does
    // nothing.
    void SetUp() override {
        KindTest::SetUp();
        ASSERT_TRUE(m_eyes.Start(EyeManifest("EyeTracking")));
        m_commands = std::make_unique<KindClient>(*m_client, "EyeTracking");
        ASSERT_TRUE(m_commands->IsValid());
        m_state = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), kStateEvent, "Eye Tracking State");
        ASSERT_TRUE(m_state->IsValid());
    }
    // Undoes SetUp in reverse: the watcher and client go before the device they talk to, and the
    // base, whose client and hub they were built on, goes last.
    void TearDown() override {
        m_state.reset();
        m_commands.reset();
        m_eyes.Stop();
        KindTest::TearDown();
    }

    static ManifestProcessor::ManifestData EyeManifest(const std::string& name) {
        ManifestProcessor::ManifestData data = LoadDataManifest("EyeTrackingSparseDevice.json", name);
        // Asks for about one update pass per millisecond, so a quiet window of 300 ms spans some
        // 300 passes and a pending change has ample time to appear.
        data.updateHertz = 1001.0f;
        return data;
    }

    KindRunner<EyeTrackingSparseDevice> m_eyes;
    std::unique_ptr<KindClient> m_commands;
    std::unique_ptr<ChannelWatcher> m_state;
};

TEST_F(EyeTrackingTest, AFreshDeviceReportsDefaultsAndPublishesNothing) {
    GetLeftBlink::Reply blink;
    ASSERT_TRUE(m_commands->Call(GetLeftBlink(), blink));
    EXPECT_FALSE(blink.blink());
    GetFixationConfidence::Reply fixation;
    ASSERT_TRUE(m_commands->Call(GetFixationConfidence(), fixation));
    EXPECT_EQ(fixation.confidence(), 1.0f);
    GetRightCenterConfidence::Reply right;
    ASSERT_TRUE(m_commands->Call(GetRightCenterConfidence(), right));
    EXPECT_EQ(right.confidence(), 1.0f);
    GetError::Reply error;
    ASSERT_TRUE(m_commands->Call(GetError(), error));
    EXPECT_EQ(error.error(), 0);
    GetCalibrationStatus::Reply status;
    ASSERT_TRUE(m_commands->Call(GetCalibrationStatus(), status));
    EXPECT_EQ(status.calibration_status(), 0);
    // The getters only copy the state and never raise the dirty flag, so the commands above leave
    // the channel silent.
    EXPECT_EQ(m_state->Count(kQuietMs), 0);
}

TEST_F(EyeTrackingTest, ConfidencesClampAndStateChangesPublishOnce) {
    struct Case {
        float given;
        float stored;
        int samples;
    };
    // The order matters, because each row starts from what the previous one stored. From the
    // default 1.0 the stored value goes to 1.0, 0.0, 0.0 and 0.25; the third row is silent only
    // because -0.5 was clamped to 0.0 just before it.
    const Case cases[] = {
        {2.5f, 1.0f, 1},   // differs as given, stores the bound again
        {-0.5f, 0.0f, 1},
        {0.0f, 0.0f, 0},   // the stored value
        {0.25f, 0.25f, 1},
    };
    for (const Case& c : cases) {
        SetFixationConfidence set;
        set.set_confidence(c.given);
        SetFixationConfidence::Reply done;
        ASSERT_TRUE(m_commands->Call(set, done));
        EXPECT_TRUE(done.success()) << c.given;
        GetFixationConfidence::Reply got;
        ASSERT_TRUE(m_commands->Call(GetFixationConfidence(), got));
        EXPECT_EQ(got.confidence(), c.stored) << c.given;
        // Counted inside the loop so that each sample is charged to the row that caused it; the
        // expected numbers are per row, not running totals.
        EXPECT_EQ(m_state->Count(kQuietMs), c.samples) << c.given;
    }
    // The error is published again even when it does not change.
    SetError sameError;
    sameError.set_error(QVEyeTrackingError_NoError);
    SetError::Reply errorSet;
    ASSERT_TRUE(m_commands->Call(sameError, errorSet));
    EXPECT_TRUE(errorSet.success());
    EXPECT_EQ(m_state->Count(kQuietMs), 1);
}

TEST_F(EyeTrackingTest, ThreeChangesOfOnePassMakeOneSampleWithAllOfThem) {
    // All three setters raise the same dirty flag, and the single sample depends on no update pass
    // falling between them. That is why they share one Run call instead of being sent as three
    // commands.
    m_eyes.Run([](EyeTrackingSparseDevice& eyes) {
        eyes.SetLeftBlink(true);
        eyes.SetRightBlink(true);
        eyes.SetLeftCenterConfidence(0.5f);
        return true;
    });
    ch::EyeTrackingStateDataEvent sample;
    ASSERT_TRUE(m_state->Next(sample));
    EXPECT_TRUE(sample.state().left_blink());
    EXPECT_TRUE(sample.state().right_blink());
    EXPECT_EQ(sample.state().left_center_confidence(), 0.5f);
    // Not touched by the setters above; its default shows that a sample carries the whole state,
    // not just the changes.
    EXPECT_EQ(sample.state().fixation_confidence(), 1.0f);
    EXPECT_EQ(m_state->Count(kQuietMs), 0);
}

TEST_F(EyeTrackingTest, OrientationCommandsAreNotImplemented) {
    // The default instances serve only to supply type names. They live as long as the program, so
    // keeping pointers to them is fine.
    const std::vector<std::pair<std::string, const google::protobuf::MessageLite*>> requests = {
        {"GetEyeFixationOrientation", &GetEyeFixationOrientation::default_instance()},
        {"SetEyeFixationOrientation", &SetEyeFixationOrientation::default_instance()},
        {"GetEyeLeftCenterOrientation", &GetEyeLeftCenterOrientation::default_instance()},
        {"SetEyeLeftCenterOrientation", &SetEyeLeftCenterOrientation::default_instance()},
        {"GetEyeRightCenterOrientation", &GetEyeRightCenterOrientation::default_instance()},
        {"SetEyeRightCenterOrientation", &SetEyeRightCenterOrientation::default_instance()},
    };
    for (const auto& [name, request] : requests) {
        // The set requests carry a whole orientation, so they decode.
        SetEyeFixationOrientation whole;
        whole.mutable_orientation()->set_x(0.0f);
        whole.mutable_orientation()->set_y(0.0f);
        whole.mutable_orientation()->set_z(0.0f);
        whole.mutable_orientation()->set_w(1.0f);
        KindClient::Answer answer;
        // The same payload goes out under all six names: protobuf's wire format does not record
        // the message type, so the name alone selects the command.
        ASSERT_TRUE(m_commands->Send(request->GetTypeName(), whole, answer));
        EXPECT_EQ(answer.typeName, "qv.hvx.Error") << name;
        // The error quotes the bare command name from the table, whereas the request was sent
        // under its full protobuf type name.
        EXPECT_EQ(answer.errorText, "Command [ " + name + " ] is not implemented.");
    }
}

TEST_F(EyeTrackingTest, PositionsRoundTripAndNaNIsRefused) {
    SetEyeLeftCenterPosition set;
    set.mutable_position()->set_x(-0.032f);
    set.mutable_position()->set_y(1.6f);
    set.mutable_position()->set_z(0.0f);
    SetEyeLeftCenterPosition::Reply done;
    ASSERT_TRUE(m_commands->Call(set, done));
    EXPECT_TRUE(done.success());
    GetEyeLeftCenterPosition::Reply got;
    ASSERT_TRUE(m_commands->Call(GetEyeLeftCenterPosition(), got));
    // Compared exactly: the position has to come back as the same float, although -0.032 has no
    // exact binary form.
    EXPECT_EQ(got.position().x(), -0.032f);
    EXPECT_EQ(got.position().y(), 1.6f);

    SetEyeFixationPosition nan;
    nan.mutable_position()->set_x(NAN);
    nan.mutable_position()->set_y(0.0f);
    nan.mutable_position()->set_z(0.0f);
    EXPECT_EQ(m_commands->ErrorOf(nan), "Invalid position, not a finite number");
    // Nor is an infinite one or one beyond the world taken.
    SetEyeLeftCenterPosition far = set;
    // The copy keeps valid x and z values, so y alone is the reason for the refusal.
    far.mutable_position()->set_y(-INFINITY);
    EXPECT_EQ(m_commands->ErrorOf(far), "Invalid position, not a finite number");
    // Just below the largest float (about 3.4028e38), so it is still finite; it passes the finite
    // check and reaches the one for the world extent.
    far.mutable_position()->set_y(3.4e38f);
    EXPECT_EQ(m_commands->ErrorOf(far), "Invalid position, outside the world extent of 100000 m");
    // Both refused requests were aimed at the left eye centre, so reading back 1.6 proves that
    // neither replaced the earlier position.
    ASSERT_TRUE(m_commands->Call(GetEyeLeftCenterPosition(), got));
    EXPECT_EQ(got.position().y(), 1.6f);
    // A confidence that is no number is refused too.
    SetLeftCenterConfidence confidence;
    confidence.set_confidence(NAN);
    EXPECT_EQ(m_commands->ErrorOf(confidence), "Invalid confidence, not a finite number");
}

TEST_F(EyeTrackingTest, ValuesOutsideTheEnumerationsNeverReachTheState) {
    // 5 is no QVEyeTrackingError: the request does not decode.
    ch::IntegerChannelDataEvent outOfRange;
    // A plain integer message takes the place of SetError here, because the generated setter
    // accepts a QVEyeTrackingError and is not meant for an undeclared value such as 5.
    outOfRange.set_value(5);
    KindClient::Answer answer;
    ASSERT_TRUE(m_commands->Send("qv.sd.SetError", outOfRange, answer));
    EXPECT_EQ(answer.typeName, "qv.hvx.Error");
    EXPECT_NE(answer.errorText.find("qv.sd.SetError"), std::string::npos);
    // Nor does a set without its value.
    ASSERT_TRUE(m_commands->Send("qv.sd.SetFixationConfidence", SetFixationConfidence(), answer));
    EXPECT_EQ(answer.typeName, "qv.hvx.Error");
    // Neither request reached a setter, so the dirty flag was never raised.
    EXPECT_EQ(m_state->Count(kQuietMs), 0);

    // A saved session may hold such values: the setters refuse them and a
    // whole state keeps the stored ones.
    EXPECT_FALSE(m_eyes.Run([](EyeTrackingSparseDevice& eyes) { return eyes.SetError(3); }));
    // A refused setter returns before it touches the state or the dirty flag. The next sample on
    // the channel is therefore the one caused by the whole state below.
    EXPECT_FALSE(m_eyes.Run([](EyeTrackingSparseDevice& eyes) { return eyes.SetCalibrationStatus(-1); }));
    m_eyes.Run([](EyeTrackingSparseDevice& eyes) {
        EyeTrackingState state;
        state.leftBlink = true;
        // Not a declared error, so the stored 0 survives, while the blink and the status 2 from
        // the same call are taken over.
        state.error = 9;
        state.calibrationStatus = 2;
        return eyes.SetEyeTrackingState(state);
    });
    ch::EyeTrackingStateDataEvent sample;
    ASSERT_TRUE(m_state->Next(sample));
    EXPECT_TRUE(sample.state().left_blink());
    EXPECT_EQ(sample.state().error(), 0);
    EXPECT_EQ(sample.state().calibration_status(), 2);
}

TEST_F(EyeTrackingTest, StartUpNeedsTheProducersButNotTheFixationObserver) {
    // The fixture's own device is still running under the name EyeTracking, so the two devices
    // started here get names of their own.
    ManifestProcessor::ManifestData noObserver = EyeManifest("NoObserverEyes");
    noObserver.observerChannelNames.clear();
    KindRunner<EyeTrackingSparseDevice> started;
    EXPECT_TRUE(started.Start(noObserver));
    started.Stop();

    ManifestProcessor::ManifestData noState = EyeManifest("NoStateEyes");
    // The property stays present but now names a channel that cannot be found. Init gets past the
    // three transform channels and fails at its last step.
    noState.configurationState.SetString("EyeTrackingStateChannel", "Missing");
    KindRunner<EyeTrackingSparseDevice> refused;
    EXPECT_FALSE(refused.Start(noState));
    // The logged text ends with the name of the property, not with the channel name Missing that
    // it was set to.
    EXPECT_TRUE(HasLogged("Failed to find eye tracking state channel property EyeTrackingStateChannel", kLogError));
}

}  // namespace
}  // namespace qv::sd::test
