// The head-pose device against an in-process hub: commands, the state
// channel, the head transform and resets between devices.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>

#include "channels.pb.h"
#include "descriptors.pb.h"
#include "headposecommands.pb.h"
#include "sparsedeviceevents.pb.h"

#include <devicekind/kindtestsupport.h>
#include <headposesparsedevice/headposesparsedevice.h>

namespace qv::sd::test {
namespace {

// Full message type names, as the watcher and the hub's event calls expect them in text form.
constexpr const char* kStateEvent = "qv.ch.HeadTrackingStateDataEvent";
constexpr const char* kResetEvent = "qv.sd.HeadposeResetEvent";
// Long enough for a sample of the pass after a command to arrive.
constexpr int64_t kQuietMs = 300;

math::QVVec3f Vec3(float x, float y, float z) {
    math::QVVec3f vector;
    vector.set_x(x);
    vector.set_y(y);
    vector.set_z(z);
    return vector;
}

// Runs one head device named "Headpose" against the hub, with a client for its commands and a
// watcher on its state channel. Tests change the device either by command, through the whole
// request path, or directly inside m_head.Run.
class HeadposeTest : public KindTest {
protected:
    void SetUp() override {
        // The base sets up m_hub and m_client, which everything below uses.
        KindTest::SetUp();
        ASSERT_TRUE(StartHead(m_head, "Headpose"));
        m_commands = std::make_unique<KindClient>(*m_client, "Headpose");
        ASSERT_TRUE(m_commands->IsValid());
        m_state = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), kStateEvent, "Head Tracking State");
        ASSERT_TRUE(m_state->IsValid());
    }
    void TearDown() override {
        // Taken down in the reverse order of SetUp: the watcher and client go before the device
        // they talk to, and the base with the hub goes last.
        m_state.reset();
        m_commands.reset();
        m_head.Stop();
        KindTest::TearDown();
    }

    // The name is a parameter because some tests start a second head beside the fixture's own.
    static bool StartHead(KindRunner<HeadposeSparseDevice>& runner, const std::string& name) {
        ManifestProcessor::ManifestData data = LoadDataManifest("HeadposeSparseDevice.json", name);
        // Replaces the manifest's rate. At 1001 Hz a pass is due about every millisecond, so the
        // 300 ms quiet time spans many passes.
        data.updateHertz = 1001.0f;
        return runner.Start(data);
    }

    float Confidence() {
        HeadposeGetConfidence::Reply reply;
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion can't be used in a
        // function that returns a value.
        EXPECT_TRUE(m_commands->Call(HeadposeGetConfidence(), reply));
        return reply.confidence();
    }

    KindRunner<HeadposeSparseDevice> m_head;
    std::unique_ptr<KindClient> m_commands;
    std::unique_ptr<ChannelWatcher> m_state;
};

TEST_F(HeadposeTest, AFreshDevicePublishesNoStateAndReportsDefaults) {
    HeadposeGetMode::Reply mode;
    ASSERT_TRUE(m_commands->Call(HeadposeGetMode(), mode));
    EXPECT_EQ(mode.mode(), 0);
    HeadposeGetError::Reply error;
    ASSERT_TRUE(m_commands->Call(HeadposeGetError(), error));
    EXPECT_EQ(error.error(), 0);
    EXPECT_EQ(Confidence(), 1.0f);
    // Checked after the three reads, so it also shows that reading does not mark the state as
    // changed.
    EXPECT_EQ(m_state->Count(kQuietMs), 0);
}

TEST_F(HeadposeTest, SetConfidenceClampsAndIgnoresTinyChanges) {
    struct Case {
        float given;
        float stored;
        bool publishes;
        bool refused = false;
    };
    // The order matters: each case starts from the value the one before left. The third is ignored
    // because -2.0 has just stored 0.0, and the refused ones must find 0.5 unchanged.
    const Case cases[] = {
        {1.5f, 1.0f, false},  // already 1.0
        {-2.0f, 0.0f, true},
        {0.00005f, 0.0f, false},  // within 0.0001 of the stored value
        {0.5f, 0.5f, true},
        {NAN, 0.5f, false, true},
        {INFINITY, 0.5f, false, true},
    };
    for (const Case& c : cases) {
        HeadposeSetConfidence set;
        set.set_confidence(c.given);
        if (c.refused) {
            // The request is refused before it reaches the setter. SetConfidence itself would
            // clamp infinity to 1.0, so the 0.5 read back below shows that it was not called.
            EXPECT_EQ(m_commands->ErrorOf(set), "Invalid confidence, not a finite number");
        } else {
            HeadposeSetConfidence::Reply reply;
            ASSERT_TRUE(m_commands->Call(set, reply));
            EXPECT_TRUE(reply.success()) << c.given;
        }
        EXPECT_EQ(Confidence(), c.stored) << c.given;
        // Counted in each case, so the expected number is that case's own and not a running total.
        EXPECT_EQ(m_state->Count(kQuietMs), c.publishes ? 1 : 0) << c.given;
    }
}

TEST_F(HeadposeTest, ChangesOfOnePassMakeOneSampleAndMapEventsAreSentOnce) {
    // All three changes go into one Run call so that they fall between two passes. Sent as
    // separate commands they could end up in several samples.
    m_head.Run([](HeadposeSparseDevice& head) {
        head.SetMode(1);
        head.SetError(2);
        head.AddMapEvents(5);
        return true;
    });
    ch::HeadTrackingStateDataEvent sample;
    ASSERT_TRUE(m_state->Next(sample));
    EXPECT_EQ(sample.mode(), 1);
    EXPECT_EQ(sample.error(), 2);
    EXPECT_EQ(sample.map_events(), 5u);
    // A second sample here would mean that the three changes were not merged.
    EXPECT_EQ(m_state->Count(kQuietMs), 0);

    // The same mode again publishes nothing; a change carries no old bits.
    HeadposeSetMode sameMode;
    sameMode.set_mode(QVHeadTrackingMode_Mode1);
    HeadposeSetMode::Reply modeReply;
    ASSERT_TRUE(m_commands->Call(sameMode, modeReply));
    EXPECT_TRUE(modeReply.success());
    EXPECT_EQ(m_state->Count(kQuietMs), 0);
    // A real change is needed to get another sample at all; its zero map events show that the 5
    // was cleared once sent.
    m_head.Run([](HeadposeSparseDevice& head) { return head.SetError(0); });
    ASSERT_TRUE(m_state->Next(sample));
    EXPECT_EQ(sample.map_events(), 0u);
}

TEST_F(HeadposeTest, UndecodableRequestsAreRefusedAndChangeNothing) {
    // 7 is no QVHeadTrackingError: it does not decode as the request.
    ch::IntegerChannelDataEvent outOfRange;
    // The request's own setter takes the enumeration type, so another message carries the raw 7
    // under the request's type name.
    outOfRange.set_value(7);
    KindClient::Answer answer;
    ASSERT_TRUE(m_commands->Send("qv.sd.HeadposeSetError", outOfRange, answer));
    EXPECT_EQ(answer.typeName, "qv.hvx.Error");
    EXPECT_NE(answer.errorText.find("qv.sd.HeadposeSetError"), std::string::npos) << answer.errorText;
    // No confidence at all.
    ASSERT_TRUE(m_commands->Send("qv.sd.HeadposeSetConfidence", HeadposeSetConfidence(), answer));
    EXPECT_EQ(answer.typeName, "qv.hvx.Error");
    // Still the default 1.0: the missing field was not taken as a confidence of 0.
    EXPECT_EQ(Confidence(), 1.0f);
    EXPECT_EQ(m_state->Count(kQuietMs), 0);
    // Setters called directly refuse values outside the enumerations.
    EXPECT_FALSE(m_head.Run([](HeadposeSparseDevice& head) { return head.SetError(7) || head.SetMode(-1); }));
}

TEST_F(HeadposeTest, PositionAndOrientationGoThroughTheTransformChannel) {
    // Set up before the command, so the sample that the command causes is not missed.
    ChannelWatcher transform(*m_client, m_hub->Addresses(), "qv.ch.TransformChannelDataEvent", "Head Transform");
    ASSERT_TRUE(transform.IsValid());
    HeadposeSetPosition set;
    *set.mutable_position() = Vec3(1.0f, 2.0f, 3.0f);
    HeadposeSetPosition::Reply reply;
    ASSERT_TRUE(m_commands->Call(set, reply));
    EXPECT_TRUE(reply.success());
    ch::TransformChannelDataEvent sample;
    // Shows that the new position went out on the channel; the read below shows that the device
    // also keeps it.
    ASSERT_TRUE(transform.Next(sample));
    HeadposeGetPosition::Reply position;
    ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
    EXPECT_EQ(position.position().x(), 1.0f);
    EXPECT_EQ(position.position().y(), 2.0f);
    EXPECT_EQ(position.position().z(), 3.0f);

    // A NaN coordinate is refused and moves nothing.
    *set.mutable_position() = Vec3(NAN, 0.0f, 0.0f);
    EXPECT_EQ(m_commands->ErrorOf(set), "Invalid position, not a finite number");
    ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
    EXPECT_EQ(position.position().x(), 1.0f);

    HeadposeSetOrientation turn;
    // A half turn about y: (0, 1, 0, 0) in x, y, z, w. It already has unit length, so the exact
    // comparison with 1.0 below holds.
    turn.mutable_orientation()->set_x(0.0f);
    turn.mutable_orientation()->set_y(1.0f);
    turn.mutable_orientation()->set_z(0.0f);
    turn.mutable_orientation()->set_w(0.0f);
    HeadposeSetOrientation::Reply turned;
    ASSERT_TRUE(m_commands->Call(turn, turned));
    EXPECT_TRUE(turned.success());
    HeadposeGetOrientation::Reply orientation;
    ASSERT_TRUE(m_commands->Call(HeadposeGetOrientation(), orientation));
    EXPECT_EQ(orientation.orientation().y(), 1.0f);
}

TEST_F(HeadposeTest, APoseThatCannotBeOneIsRefusedAndARotationIsNormalised) {
    auto quaternion = [](float x, float y, float z, float w) {
        math::QVQuaternionf q;
        q.set_x(x);
        q.set_y(y);
        q.set_z(z);
        q.set_w(w);
        return q;
    };
    // The start pose differs from the defaults, with y at 1.6 and a half turn about y. A refused
    // request that fell back to the origin or to the identity would therefore show.
    HeadposeSetPosition place;
    *place.mutable_position() = Vec3(0.0f, 1.6f, 0.0f);
    HeadposeSetPosition::Reply placed;
    ASSERT_TRUE(m_commands->Call(place, placed));
    HeadposeSetOrientation turn;
    *turn.mutable_orientation() = quaternion(0.0f, 1.0f, 0.0f, 0.0f);
    HeadposeSetOrientation::Reply turned;
    ASSERT_TRUE(m_commands->Call(turn, turned));

    struct Case {
        const char* what;
        // Despite its name this just rewrites the shared request; the loop below does the sending
        // through ErrorOf.
        std::function<void()> send;
        std::string error;
    };
    const std::string notFinite = "Invalid orientation, not a finite number";
    const Case cases[] = {
        {"zero quaternion",
         [&] { *turn.mutable_orientation() = quaternion(0.0f, 0.0f, 0.0f, 0.0f); },
         "Invalid orientation, a quaternion of zero length"},
        {"w infinite", [&] { *turn.mutable_orientation() = quaternion(0.0f, 0.0f, 0.0f, INFINITY); }, notFinite},
        {"x NaN", [&] { *turn.mutable_orientation() = quaternion(NAN, 0.0f, 0.0f, 1.0f); }, notFinite},
    };
    for (const Case& c : cases) {
        c.send();
        EXPECT_EQ(m_commands->ErrorOf(turn), c.error) << c.what;
        HeadposeGetOrientation::Reply orientation;
        ASSERT_TRUE(m_commands->Call(HeadposeGetOrientation(), orientation));
        EXPECT_EQ(orientation.orientation().y(), 1.0f) << c.what;
        // Together with y this rules out the identity, whose w is 1, as well as the rejected
        // values.
        EXPECT_EQ(orientation.orientation().w(), 0.0f) << c.what;
    }
    for (const math::QVVec3f& far : {Vec3(INFINITY, 0.0f, 0.0f), Vec3(0.0f, -INFINITY, 0.0f), Vec3(0.0f, 0.0f, 3.4e38f)}) {
        *place.mutable_position() = far;
        // Just the start of the text is compared, because the cases differ: 3.4e38 is finite, just
        // below the largest float of about 3.4028e38, and yet it is refused too.
        EXPECT_NE(m_commands->ErrorOf(place).find("Invalid position, "), std::string::npos);
        HeadposeGetPosition::Reply position;
        ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
        // The second case tried to change y and the third z; both must still hold the start
        // position.
        EXPECT_EQ(position.position().y(), 1.6f);
        EXPECT_EQ(position.position().z(), 0.0f);
    }

    // A finite quaternion of another length is stored at unit length.
    for (const math::QVQuaternionf& q : {quaternion(0.0f, 0.0f, 0.0f, 2.0f), quaternion(0.0f, 0.0f, 0.0f, 1e30f)}) {
        *turn.mutable_orientation() = q;
        ASSERT_TRUE(m_commands->Call(turn, turned));
        EXPECT_TRUE(turned.success());
        HeadposeGetOrientation::Reply orientation;
        ASSERT_TRUE(m_commands->Call(HeadposeGetOrientation(), orientation));
        // The length 1e30 is the hard case: its square, 1e60, overflows a float, so a plain float
        // length would be infinite and w would come out as 0. Both inputs must give exactly 1.
        EXPECT_EQ(orientation.orientation().w(), 1.0f) << q.w();
        EXPECT_EQ(orientation.orientation().y(), 0.0f) << q.w();
    }
}

TEST_F(HeadposeTest, ResetsOfOnePassSendOneEventWithThePoseTheCallbacksSet) {
    // Atomic because the update pass raises it on the device's side while the test thread reads
    // it.
    std::atomic<int> requested{0};
    m_head.Run([&](HeadposeSparseDevice& head) {
        head.AddResetRequestedCallback([&requested, &head] {
            ++requested;
            // OnUpdate runs this before it copies the pose, so the event must carry 1.6 although
            // the head stood elsewhere when the reset was asked for.
            head.GetHeadTransformDispatcher()->SetPosition(glm::vec3(0.0f, 1.6f, 1.0f));
        });
        return true;
    });
    ResetHeadpose::Reply reply;
    ASSERT_TRUE(m_commands->Call(ResetHeadpose(), reply));
    // A pass already under way may have looked at the reset flag before the command set it, so
    // waiting for a single pass could be too short.
    m_head.WaitPasses(2);
    std::vector<hvx::SendSparseDeviceEvent> sent = SentDeviceEvents(kResetEvent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(requested.load(), 1);
    HeadposeResetEvent event;
    ASSERT_TRUE(event.ParseFromString(sent.back().payload()));
    EXPECT_FLOAT_EQ(event.position().y(), 1.6f);

    // Three requests between two passes: exactly one more event.
    m_head.Run([](HeadposeSparseDevice& head) {
        // The requests share one flag, which the next pass takes and clears with a single
        // exchange, so three of them run the callback once.
        for (int i = 0; i < 3; ++i) {
            head.RequestHeadposeReset();
        }
        return true;
    });
    m_head.WaitPasses(2);
    // The list still holds the first event, so 2 means one more.
    EXPECT_EQ(SentDeviceEvents(kResetEvent).size(), 2u);
    EXPECT_EQ(requested.load(), 2);
}

TEST_F(HeadposeTest, AResetOfAnotherHeadMovesThisOneAndItsOwnIsIgnored) {
    KindRunner<HeadposeSparseDevice> other;
    ASSERT_TRUE(StartHead(other, "OtherHead"));
    // Counts the resets this head has applied, since ResetHeadTransform runs the applied
    // callbacks.
    std::atomic<int> applied{0};
    m_head.Run([&](HeadposeSparseDevice& head) {
        head.AddResetAppliedCallback([&applied] { ++applied; });
        return true;
    });
    // The other head resets at (4, 5, 6); this one follows.
    other.Run([](HeadposeSparseDevice& head) {
        // Set before the request, because the pass puts the position it finds into the event.
        head.GetHeadTransformDispatcher()->SetPosition(glm::vec3(4.0f, 5.0f, 6.0f));
        head.RequestHeadposeReset();
        return true;
    });
    // The event travels from the other head through the hub, so the test polls instead of reading
    // at once.
    ASSERT_TRUE(WaitFor([&] { return applied.load() == 1; }));
    HeadposeGetPosition::Reply position;
    ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
    EXPECT_EQ(position.position().x(), 4.0f);

    // This head's own reset comes back through the hub and changes nothing
    // here; the other head applies it.
    m_head.Run([](HeadposeSparseDevice& head) {
        head.GetHeadTransformDispatcher()->SetPosition(glm::vec3(7.0f, 0.0f, 0.0f));
        head.RequestHeadposeReset();
        return true;
    });
    // Once the other head stands at 7 the hub has passed the event on. Without this wait, an
    // unchanged count could just mean that nothing had arrived yet.
    ASSERT_TRUE(WaitFor([&] {
        return other.Run([](HeadposeSparseDevice& head) { return head.GetHeadTransformDispatcher()->GetPosition().x; }) ==
               7.0f;
    }));
    m_head.WaitPasses(3);
    // Still 1 from the other head's reset; applying its own would have made it 2.
    EXPECT_EQ(applied.load(), 1);
}

TEST_F(HeadposeTest, ADamagedResetEventIsDroppedNotAppliedAsTheOrigin) {
    m_head.Run([](HeadposeSparseDevice& head) {
        // Away from the origin on purpose: the damaged event carries (0, 0, 0), so applying it
        // would show as a move.
        return head.GetHeadTransformDispatcher()->SetPosition(glm::vec3(1.0f, 1.0f, 1.0f));
    });
    // A device event from elsewhere whose payload lacks the rotation.
    HeadposeResetEvent damaged;
    *damaged.mutable_position() = Vec3(0.0f, 0.0f, 0.0f);
    hvx::SendSparseDeviceEvent send;
    send.set_type_name(kResetEvent);
    // Partial serialisation skips the check for required fields, which the missing rotation would
    // fail.
    send.set_payload(damaged.SerializePartialAsString());
    // Sent in the name of a device of its own so that it is not this head's.
    KindRunner<HeadposeSparseDevice> other;
    ASSERT_TRUE(StartHead(other, "Sender"));
    // A head ignores resets sent in its own name. With this head's id the event would be dropped
    // for that reason and the payload would go untested.
    send.set_device_id(other.Run([](HeadposeSparseDevice& head) { return head.GetDeviceId(); }));
    hvx::SendSparseDeviceEvent::Reply sent;
    ASSERT_TRUE(m_client->Call(send, sent));
    // The warning proves that the event arrived and was looked at; without it, the unmoved
    // position below would prove little.
    ASSERT_TRUE(WaitFor([&] { return HasLogged("its payload does not parse", kLogWarning); }));
    HeadposeGetPosition::Reply position;
    ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
    EXPECT_EQ(position.position().x(), 1.0f);
}

// The hub relays an event in the name of whichever device id a peer gives:
// a reset in the name of a device of another kind, or with values a pose
// command refuses, moves nothing.
TEST_F(HeadposeTest, AResetInAnotherKindsNameOrWithUnusableValuesIsDropped) {
    m_head.Run([](HeadposeSparseDevice& head) {
        return head.GetHeadTransformDispatcher()->SetPosition(glm::vec3(1.0f, 1.0f, 1.0f));
    });
    // Registers a device entry at the hub without running a device behind it. The id it returns is
    // all the first case needs to send in the name of another kind.
    hvx::RegisterSparseDevice registration;
    descriptors::data::SparseDeviceDescription* description = registration.mutable_description();
    description->set_device_name("NotAHead");
    description->set_device_label("");
    description->set_device_type("EyeTracking");
    description->set_application_id(0);
    description->set_shim_application_id(0);
    registration.set_address("LOOPBACK:nowhere");
    hvx::RegisterSparseDevice::Reply registered;
    ASSERT_TRUE(m_client->Call(registration, registered));
    ASSERT_NE(registered.device_id(), 0);
    KindRunner<HeadposeSparseDevice> other;
    ASSERT_TRUE(StartHead(other, "OtherHead"));
    // The id of a real second head, so the remaining cases pass the kind test and can fail on
    // their values alone.
    const int32_t otherHead = other.Run([](HeadposeSparseDevice& head) { return head.GetDeviceId(); });

    const float nan = std::nanf("");
    struct Case {
        const char* what;
        int32_t sender;
        math::QVVec3f position;
        float w;
        const char* warning;
    } cases[] = {
        {"another kind's name", registered.device_id(), Vec3(9, 9, 9), 1.0f, "which is not a Headpose device"},
        {"NaN position", otherHead, Vec3(nan, 0, 0), 1.0f, "its pose is not finite"},
        {"infinite position", otherHead, Vec3(0, INFINITY, 0), 1.0f, "its pose is not finite"},
        {"rotation not of unit length", otherHead, Vec3(2, 2, 2), 3.0f, "its pose is not finite"},
        {"NaN rotation", otherHead, Vec3(2, 2, 2), nan, "its pose is not finite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four cases expect the same warning text, so a line left over from an earlier case would
        // end the wait before this event had been handled.
        ClearLog();
        HeadposeResetEvent reset;
        *reset.mutable_position() = c.position;
        reset.mutable_rotation()->set_x(0.0f);
        reset.mutable_rotation()->set_y(0.0f);
        reset.mutable_rotation()->set_z(0.0f);
        // With x, y and z at zero, w alone sets the length. A w of 3 is refused here, although the
        // orientation command would bring such a quaternion to unit length.
        reset.mutable_rotation()->set_w(c.w);
        hvx::SendSparseDeviceEvent send;
        send.set_device_id(c.sender);
        send.set_type_name(kResetEvent);
        send.set_payload(reset.SerializeAsString());
        hvx::SendSparseDeviceEvent::Reply sent;
        ASSERT_TRUE(m_client->Call(send, sent));
        ASSERT_TRUE(WaitFor([&] { return HasLogged(c.warning, kLogWarning); }));
        HeadposeGetPosition::Reply position;
        ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
        EXPECT_EQ(position.position().x(), 1.0f);
    }
}

// Gizmos and loaders change the state from other threads while the device
// publishes it; the last value set is the one the next sample carries.
TEST_F(HeadposeTest, SettersOnOtherThreadsMeetTheUpdatePass) {
    // The threads call the device directly through this pointer, not through Run, so that their
    // calls really overlap with the update pass.
    std::shared_ptr<HeadposeSparseDevice> head = m_head.Device();
    ASSERT_TRUE(head);
    std::thread mainLike([&head] {
        for (int i = 0; i < 300; ++i) {
            // Steps through 0.0 to 0.9, so nearly every call stores a new value and marks the
            // state dirty while passes are publishing it.
            head->SetConfidence((i % 10) / 10.0f);
            // Adds to the callback list from this thread as well, while the device keeps running
            // its passes.
            head->AddResetAppliedCallback([] {});
            EXPECT_GE(head->GetConfidence(), 0.0f);
        }
        // A value the loop never sets, so reading it back shows that the last write won.
        head->SetConfidence(0.25f);
    });
    std::thread loaderLike([&head] {
        for (int i = 0; i < 300; ++i) {
            // Alternates 0 and 1, so calls in the loop keep changing the stored mode.
            head->SetMode(i % 2);
            head->GetHeadTransformDispatcher()->SetPosition(glm::vec3(static_cast<float>(i), 0.0f, 0.0f));
        }
        head->SetMode(1);
    });
    // Both writers must be finished before the final values are read, or the expected numbers
    // would not be settled.
    mainLike.join();
    loaderLike.join();
    m_head.WaitPasses(2);
    // 0.25 has an exact float form, so plain equality is enough.
    EXPECT_EQ(Confidence(), 0.25f);
    HeadposeGetMode::Reply mode;
    ASSERT_TRUE(m_commands->Call(HeadposeGetMode(), mode));
    EXPECT_EQ(mode.mode(), 1);
    HeadposeGetPosition::Reply position;
    ASSERT_TRUE(m_commands->Call(HeadposeGetPosition(), position));
    // The loop ends at i = 299, so this is the last position set; an older one would mean that a
    // pass had put back a stale pose.
    EXPECT_EQ(position.position().x(), 299.0f);
}

}  // namespace
}  // namespace qv::sd::test
