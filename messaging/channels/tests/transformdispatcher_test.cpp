// The transform dispatcher: recorded changes and their flags, direct
// application, replay over observed poses, acknowledgement by sequence,
// indexed mode and the bound on unpublished changes.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <channels/transformdispatcher.h>
#include <protoutils/protoutils.h>
#include <utilstestsupport/near.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include "testsupport.h"

namespace qv {
namespace {

using TransformEvent = qv::ch::TransformChannelDataEvent;
using IndexedTransformEvent = qv::ch::IndexedTransformChannelDataEvent;
using TransformData = ProtoMessageDataTemplate<TransformEvent>;
using IndexedTransformData = ProtoMessageDataTemplate<IndexedTransformEvent>;
using test::Near;

// Composed poses, up to float rounding.
constexpr float kDispatchTolerance = 1e-5f;

// The id the dispatchers under test publish under. An acknowledgement counts only when it names
// this id, so kContributor + 1 stands for somebody else's changes.
constexpr int32_t kContributor = 7;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// glm takes w first, so this is no rotation. Changes that carry only a position are expected to
// hold exactly this value.
const glm::quat kIdentity(1.0f, 0.0f, 0.0f, 0.0f);

// Keeps what the dispatcher publishes instead of sending it.
template <typename T>
class RecordingProducer : public ChannelProducerTemplate<T> {
public:
    // The null stands where a message context would go. That is enough here because the override
    // below keeps each sample and nothing is encoded or sent.
    explicit RecordingProducer(ChannelDescriptor* descriptor) : ChannelProducerTemplate<T>(nullptr, descriptor) {}
    // Keeps a shared reference, so a published sample outlives the call and can be inspected at
    // the end of a test.
    void PublishData(std::shared_ptr<IData> data) override { published.push_back(std::move(data)); }
    // In order of publication. As long as no change was dropped, the entry at index i carries
    // sequence i + 1.
    std::vector<std::shared_ptr<IData>> published;
};

// A turn about +Y in degrees. At 90 degrees it takes +Z to +X, which is what the expected
// positions of the local moves below rest on.
glm::quat AboutY(float degrees) {
    return glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 1.0f, 0.0f));
}

// An observed pose with one acknowledgement entry per (contributor, sequence).
TransformEvent Observed(const glm::vec3& position, const glm::quat& rotation,
                        const std::vector<std::pair<int32_t, int32_t>>& acknowledged) {
    // An empty list gives a pose that acknowledges nothing: it still replaces the base, but all
    // unacknowledged changes replay over it.
    TransformEvent event;
    ProtoUtils::ConvertTo(position, event.mutable_transform()->mutable_position());
    ProtoUtils::ConvertTo(rotation, event.mutable_transform()->mutable_rotation());
    for (const auto& [contributor, sequence] : acknowledged) {
        qv::ch::ContributorInfo* entry = event.add_contributors();
        entry->set_contributor_id(contributor);
        entry->set_sequence(sequence);
    }
    return event;
}

// Joins a dispatcher to a recording producer and to an observer that is fed by hand, so both ends
// of the channel are in the test's hands. Setters record changes, Update() hands them to the
// producer and takes in observed poses, and the getters show the mixed result. No thread or
// transport runs unless a test starts one.
class TransformDispatcherTest : public ::testing::Test {
protected:
    // The observer decides how changes take effect. Without one they go straight into the pose;
    // with one they are kept and replayed over the latest observed pose until that contributor's
    // sequence is acknowledged.
    void Bind(bool withObserver) {
        m_dispatcher.Init("Headpose", kContributor, &m_producer, withObserver ? &m_observer : nullptr);
    }
    // The reference stays valid after the temporary pointer is gone because the producer's list
    // still owns the sample. An index past the end throws instead of reading stray memory.
    const TransformEvent& Published(size_t i) {
        return std::dynamic_pointer_cast<TransformData>(m_producer.published.at(i))->event;
    }
    // Puts the pose in the observer's queue only. The dispatcher does not see it before its next
    // Update().
    void Observe(const TransformEvent& event) { m_observer.PushData(std::make_shared<TransformData>(event)); }

    // Declared first because the producer and the observer take its address. The dispatcher, which
    // is given pointers to both, comes last and is therefore destroyed first.
    ChannelDescriptor m_descriptor{"HeadposeChannel", "Head pose", "Transform", "Headpose", false, true};
    RecordingProducer<TransformEvent> m_producer{&m_descriptor};
    TransformDispatcher::TransformObserver m_observer{nullptr, nullptr, &m_descriptor};
    TransformDispatcher m_dispatcher;
};

// Pins down the wire form of each kind of change. The event carries the raw arguments and the
// flags that tell how to apply them, not the pose that results.
TEST_F(TransformDispatcherTest, EachSetterRecordsItsFlags) {
    Bind(false);
    const glm::vec3 p(1.0f, 2.0f, 3.0f);
    const glm::quat q = AboutY(30.0f);
    // The half of the transform that a setter does not touch is expected to be neutral: zero for
    // the position, the identity for the rotation.
    struct Case {
        const char* setter;
        std::function<bool(TransformDispatcher&)> call;
        glm::vec3 position;
        glm::quat rotation;
        bool absolutePosition, absoluteOrientation, translateRelative, rotateRelative;
    };
    // World-relative changes set no flag at all, so MovePosition and MoveTransform differ only in
    // their rotation. Local changes set the relative flags, and SetTransform sets both absolute
    // ones.
    const Case cases[] = {
        {"SetPosition", [&](auto& d) { return d.SetPosition(p); }, p, kIdentity, true, false, false, false},
        {"SetOrientation", [&](auto& d) { return d.SetOrientation(q); }, glm::vec3(0), q, false, true, false, false},
        {"SetTransform", [&](auto& d) { return d.SetTransform(p, q); }, p, q, true, true, false, false},
        {"MovePosition", [&](auto& d) { return d.MovePosition(p); }, p, kIdentity, false, false, false, false},
        {"RotateOrientation", [&](auto& d) { return d.RotateOrientation(q); }, glm::vec3(0), q, false, false, false,
         false},
        {"RotateOrientationLocally", [&](auto& d) { return d.RotateOrientationLocally(q); }, glm::vec3(0), q, false,
         false, false, true},
        {"MoveTransform", [&](auto& d) { return d.MoveTransform(p, q); }, p, q, false, false, false, false},
        {"MoveTransformLocally", [&](auto& d) { return d.MoveTransformLocally(p, q); }, p, q, false, false, true,
         true},
    };
    // Runs on across the cases because they share one dispatcher: the first publishes sequence 1
    // and the eighth sequence 8.
    int32_t sequence = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(c.call(m_dispatcher)) << c.setter;
        EXPECT_TRUE(m_dispatcher.Update()) << c.setter;
        // The increment is safe inside the assertion, which evaluates its arguments once.
        // Afterwards the new event sits at index sequence - 1.
        ASSERT_EQ(m_producer.published.size(), static_cast<size_t>(++sequence)) << c.setter;
        const TransformEvent& event = Published(sequence - 1);
        glm::vec3 position;
        glm::quat rotation;
        ProtoUtils::ConvertTo(event.transform().position(), &position);
        ProtoUtils::ConvertTo(event.transform().rotation(), &rotation);
        EXPECT_TRUE(Near(position, c.position, kDispatchTolerance));
        // Compared exactly: the argument is carried through unchanged, with no composition that
        // could round it.
        EXPECT_EQ(rotation, c.rotation) << c.setter;
        EXPECT_EQ(event.absolute_position(), c.absolutePosition) << c.setter;
        EXPECT_EQ(event.absolute_orientation(), c.absoluteOrientation) << c.setter;
        EXPECT_EQ(event.translate_relative(), c.translateRelative) << c.setter;
        EXPECT_EQ(event.rotate_relative(), c.rotateRelative) << c.setter;
        ASSERT_EQ(event.contributors_size(), 1) << c.setter;
        EXPECT_EQ(event.contributors(0).contributor_id(), kContributor);
        EXPECT_EQ(event.contributors(0).sequence(), sequence);
    }
    // Each change was published by its own Update(), so nothing is pending and there is no
    // observed pose to take in.
    EXPECT_FALSE(m_dispatcher.Update());
}

TEST_F(TransformDispatcherTest, WithoutObserverChangesApplyAtOnce) {
    Bind(false);
    ASSERT_TRUE(m_dispatcher.SetPosition(1.0f, 2.0f, 3.0f));
    // Read before Update(), so the change must already be in the pose and not wait for
    // publication.
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(1.0f, 2.0f, 3.0f), kDispatchTolerance));
    ASSERT_TRUE(m_dispatcher.Update());
    const TransformEvent& event = Published(0);
    EXPECT_TRUE(event.absolute_position());
    // A change of position alone still carries a full rotation, the identity, so w is 1 and y is
    // 0.
    EXPECT_EQ(event.transform().rotation().w(), 1.0f);
    EXPECT_EQ(event.transform().rotation().y(), 0.0f);
    EXPECT_EQ(event.contributors(0).sequence(), 1);

    // World rotation then local rotation; a local move follows the result.
    ASSERT_TRUE(m_dispatcher.SetOrientation(AboutY(90.0f)));
    // The orientation is now 90 degrees about +Y, so the local step (0, 0, 1) becomes (1, 0, 0) in
    // the world and x goes from 1 to 2.
    ASSERT_TRUE(m_dispatcher.MoveTransformLocally(glm::vec3(0.0f, 0.0f, 1.0f), kIdentity));
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(2.0f, 2.0f, 3.0f), kDispatchTolerance));
    // This step is along the world axes whatever the orientation, so only y changes, from 2 to 3.
    // The turn of -90 degrees undoes the earlier 90 and leaves the identity.
    ASSERT_TRUE(m_dispatcher.MoveTransform(glm::vec3(0.0f, 1.0f, 0.0f), AboutY(-90.0f)));
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(2.0f, 3.0f, 3.0f), kDispatchTolerance));
    EXPECT_TRUE(Near(m_dispatcher.GetOrientation(), kIdentity, kDispatchTolerance));
}

// The start and the delta are quarter turns about different axes, so they do not commute. A
// product taken in the wrong order therefore gives a clearly different orientation.
TEST_F(TransformDispatcherTest, RotationsInWorldAndLocalFrames) {
    const glm::quat start = glm::angleAxis(glm::radians(90.0f), glm::vec3(1.0f, 0.0f, 0.0f));
    const glm::quat delta = AboutY(90.0f);
    // Both ways of applying a change must agree: straight into the pose without an observer, and
    // by replay with one.
    for (bool withObserver : {false, true}) {
        TransformDispatcher dispatcher;
        dispatcher.Init("Headpose", kContributor, &m_producer, withObserver ? &m_observer : nullptr);
        dispatcher.ResetTransform(glm::vec3(0.0f), start);
        ASSERT_TRUE(dispatcher.RotateOrientation(delta));
        // A world rotation is applied after the current one, which puts the delta on the left. The
        // local form below puts it on the right.
        EXPECT_TRUE(Near(dispatcher.GetOrientation(), delta * start, kDispatchTolerance));
        // Must come before the reset. With an observer the first rotation is still recorded and
        // would be replayed over the new base, so the second check would see both turns.
        dispatcher.ClearLocalChanges();
        dispatcher.ResetTransform(glm::vec3(0.0f), start);
        ASSERT_TRUE(dispatcher.RotateOrientationLocally(delta));
        EXPECT_TRUE(Near(dispatcher.GetOrientation(), start * delta, kDispatchTolerance));
    }
}

TEST_F(TransformDispatcherTest, MoveLocallyOnAQuarterTurn) {
    for (bool withObserver : {false, true}) {
        TransformDispatcher dispatcher;
        dispatcher.Init("Headpose", kContributor, &m_producer, withObserver ? &m_observer : nullptr);
        dispatcher.ResetTransform(glm::vec3(0.0f), AboutY(90.0f));
        // The quarter turn about +Y maps the local +Z step to world +X, so the result is (1, 0,
        // 0), both when applied directly and when replayed.
        ASSERT_TRUE(dispatcher.MoveTransformLocally(glm::vec3(0.0f, 0.0f, 1.0f), kIdentity));
        EXPECT_TRUE(Near(dispatcher.GetPosition(), glm::vec3(1.0f, 0.0f, 0.0f), kDispatchTolerance));
        // A zero-length local delta adds nothing.
        ASSERT_TRUE(dispatcher.MoveTransformLocally(glm::vec3(0.0f), kIdentity));
        EXPECT_TRUE(Near(dispatcher.GetPosition(), glm::vec3(1.0f, 0.0f, 0.0f), kDispatchTolerance));
    }
}

// Two moves of 1 along x get the sequences 1 and 2. The expected pose is always the last observed
// one plus whichever of the two are still unacknowledged.
TEST_F(TransformDispatcherTest, ObservedPosesAcknowledgeBySequence) {
    Bind(true);
    ASSERT_TRUE(m_dispatcher.MovePosition(glm::vec3(1.0f, 0.0f, 0.0f)));
    ASSERT_TRUE(m_dispatcher.MovePosition(glm::vec3(1.0f, 0.0f, 0.0f)));
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(2.0f, 0.0f, 0.0f), kDispatchTolerance));
    ASSERT_TRUE(m_dispatcher.Update());
    // Publishing must not alter the pose. The two changes go from pending to unacknowledged and
    // are still replayed, so x stays 2.
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(2.0f, 0.0f, 0.0f), kDispatchTolerance));

    struct Step {
        const char* what;
        TransformEvent observed;
        glm::vec3 expected;
    };
    // The steps build on each other and must stay in this order. The third leaves only sequence 2,
    // giving 5 + 1 = 6; the fourth skips the other contributor's entry, finds 9 for this one and
    // leaves nothing to replay.
    const Step steps[] = {
        // Another contributor's pose becomes the base; both changes replay.
        {"other contributor", Observed({10, 0, 0}, kIdentity, {{kContributor + 1, 5}}), {12, 0, 0}},
        // An acknowledgement below the oldest change removes nothing.
        {"sequence 0", Observed({10, 0, 0}, kIdentity, {{kContributor, 0}}), {12, 0, 0}},
        // Sequence 1 takes the first change; the second still replays.
        {"sequence 1", Observed({5, 0, 0}, kIdentity, {{kContributor, 1}}), {6, 0, 0}},
        // A higher sequence takes every change up to it.
        {"sequence 9", Observed({5, 0, 0}, kIdentity, {{kContributor + 1, 1}, {kContributor, 9}}), {5, 0, 0}},
    };
    for (const Step& step : steps) {
        Observe(step.observed);
        // No new change is pending at this point, so true here comes from the observed pose having
        // been taken in.
        EXPECT_TRUE(m_dispatcher.Update()) << step.what;
        EXPECT_TRUE(Near(m_dispatcher.GetPosition(), step.expected, kDispatchTolerance));
    }
    // Acknowledged changes are gone for good.
    Observe(Observed({0, 0, 0}, kIdentity, {}));
    m_dispatcher.Update();
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(0.0f), kDispatchTolerance));
}

// An absolute change followed by a relative one makes the replay order visible: 10 and then + 1
// gives 11, while the reverse order would end at 10.
TEST_F(TransformDispatcherTest, ReplaysUnacknowledgedBeforePending) {
    Bind(true);
    ASSERT_TRUE(m_dispatcher.SetPosition(10.0f, 0.0f, 0.0f));
    ASSERT_TRUE(m_dispatcher.Update());  // now unacknowledged
    ASSERT_TRUE(m_dispatcher.MovePosition(1.0f, 0.0f, 0.0f));  // pending
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(11.0f, 0.0f, 0.0f), kDispatchTolerance));
    const QVTransform transform = m_dispatcher.GetTransform();
    // Exact comparison works because 10 + 1 has no rounding in float.
    EXPECT_EQ(transform.position.x, 11.0f);
    EXPECT_EQ(transform.rotation.w, 1.0f);

    // A product of length zero replays as the identity.
    ASSERT_TRUE(m_dispatcher.RotateOrientation(glm::quat(0.0f, 0.0f, 0.0f, 0.0f)));
    EXPECT_EQ(m_dispatcher.GetOrientation(), kIdentity);
    // Drops the published change along with the pending ones. No pose was ever observed, so the
    // base is still the origin.
    m_dispatcher.ClearLocalChanges();
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(0.0f), kDispatchTolerance));
}

// The float and vec3 overloads both take degrees, and the angles are read as x, y and z in the way
// glm builds a quaternion from Euler angles.
TEST_F(TransformDispatcherTest, EulerFormsInDegrees) {
    Bind(false);
    ASSERT_TRUE(m_dispatcher.SetOrientation(10.0f, 20.0f, 30.0f));
    EXPECT_TRUE(Near(m_dispatcher.GetOrientation(), glm::quat(glm::radians(glm::vec3(10.0f, 20.0f, 30.0f))),
                     kDispatchTolerance));
    // The angles come back unchanged because y is far from 90 degrees, where x and z could no
    // longer be told apart. The margin is wider than elsewhere since the error of the trigonometry
    // is scaled up to degrees.
    glm::vec3 euler = m_dispatcher.GetOrientationEuler();
    EXPECT_NEAR(euler.x, 10.0f, 1e-3f);
    EXPECT_NEAR(euler.y, 20.0f, 1e-3f);
    EXPECT_NEAR(euler.z, 30.0f, 1e-3f);
    ASSERT_TRUE(m_dispatcher.SetOrientation(glm::vec3(0.0f, 0.0f, 30.0f)));
    // All turns here are about z, so local and world order give the same result: 30 + 15 = 45, and
    // the zero rotation that follows keeps it.
    ASSERT_TRUE(m_dispatcher.RotateOrientationLocally(0.0f, 0.0f, 15.0f));
    ASSERT_TRUE(m_dispatcher.RotateOrientation(glm::vec3(0.0f, 0.0f, 0.0f)));
    EXPECT_NEAR(m_dispatcher.GetOrientationEuler().z, 45.0f, 1e-3f);
}

// One NaN component is enough to refuse the whole call. Nothing is recorded, so neither the pose
// nor the sequence is touched.
TEST_F(TransformDispatcherTest, NaNArgumentsRecordNothing) {
    Bind(true);
    test::LogCapture log(kLogVerbose);
    const glm::vec3 badPosition(0.0f, kNaN, 0.0f);
    const glm::quat badRotation(kNaN, 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(m_dispatcher.SetPosition(badPosition));
    EXPECT_FALSE(m_dispatcher.MovePosition(kNaN, 0.0f, 0.0f));
    EXPECT_FALSE(m_dispatcher.SetOrientation(badRotation));
    EXPECT_FALSE(m_dispatcher.RotateOrientation(0.0f, kNaN, 0.0f));
    // Both arguments are bad, but only the position is reported. That is why six refused calls
    // give exactly three messages of each kind.
    EXPECT_FALSE(m_dispatcher.SetTransform(badPosition, badRotation));
    EXPECT_FALSE(m_dispatcher.MoveTransformLocally(glm::vec3(0.0f), badRotation));
    EXPECT_EQ(log.Count("Headpose received NaN value when setting position", kLogVerbose), 3);
    EXPECT_EQ(log.Count("Headpose received NaN value when setting orientation", kLogVerbose), 3);
    EXPECT_FALSE(m_dispatcher.Update());
    EXPECT_TRUE(m_producer.published.empty());

    // The sequence did not move either.
    ASSERT_TRUE(m_dispatcher.MovePosition(1.0f, 0.0f, 0.0f));
    ASSERT_TRUE(m_dispatcher.Update());
    // Had a refused call used up a number, this first real change would carry a higher sequence.
    EXPECT_EQ(Published(0).contributors(0).sequence(), 1);
}

// Each mode has its own Update() overload: no argument for a plain transform, a data list for an
// indexed one. Calling the wrong one publishes nothing, even with a change pending.
TEST_F(TransformDispatcherTest, UpdateOfTheOtherModeIsRefused) {
    test::LogCapture log(kLogError);
    Bind(false);
    m_dispatcher.SetPosition(1.0f, 0.0f, 0.0f);
    EXPECT_FALSE(m_dispatcher.Update(TransformDispatcher::DataList{}));
    EXPECT_TRUE(m_producer.published.empty());

    ChannelDescriptor indexedDescriptor("Targets", "Targets", "Indexed Transform", "ImageTracking", false, true);
    RecordingProducer<IndexedTransformEvent> producer(&indexedDescriptor);
    TransformDispatcher indexed;
    // Passing a frame id to Init is what selects indexed mode.
    indexed.Init("ImageTracking", kContributor, QVCoordinateFrameUID{{1, 2}}, &producer, nullptr);
    indexed.SetPosition(1.0f, 0.0f, 0.0f);
    EXPECT_FALSE(indexed.Update());
    EXPECT_TRUE(producer.published.empty());
    // The log capture spans both halves of the test, so 2 means one message for each refused call.
    EXPECT_EQ(log.Count("Incorrect Update() method invoked!", kLogError), 2);
}

// In indexed mode many poses share one channel. The dispatcher stamps its frame id on what it
// publishes and takes in only the items that carry the same id.
TEST_F(TransformDispatcherTest, IndexedModeAppliesOnlyItsOwnIndex) {
    ChannelDescriptor descriptor("Targets", "Targets", "Indexed Transform", "ImageTracking", false, true);
    RecordingProducer<IndexedTransformEvent> producer(&descriptor);
    TransformDispatcher::IndexedTransformObserver observer(nullptr, nullptr, &descriptor);
    TransformDispatcher dispatcher;
    const QVCoordinateFrameUID index{{11, 22}};
    dispatcher.Init("ImageTracking", kContributor, index, &producer, &observer);

    ASSERT_TRUE(dispatcher.MovePosition(1.0f, 0.0f, 0.0f));
    // An empty list brings no observed pose, yet the pending change must still go out.
    ASSERT_TRUE(dispatcher.Update(TransformDispatcher::DataList{}));
    ASSERT_EQ(producer.published.size(), 1u);
    auto change = std::dynamic_pointer_cast<IndexedTransformData>(producer.published[0]);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(change->GetTypeName(), "Indexed Transform");
    ASSERT_EQ(change->event.cfuid().data_size(), 2);
    EXPECT_EQ(change->event.cfuid().data(0), 11u);
    EXPECT_EQ(change->event.cfuid().data(1), 22u);
    // Acknowledgement data sits in the nested transform, next to the pose, while the frame id is
    // on the outer event.
    EXPECT_EQ(change->event.transform().contributors(0).sequence(), 1);

    // Builds a list item as an observer would deliver it: a whole pose event wrapped with its
    // frame id.
    auto item = [](const QVCoordinateFrameUID& uid, const TransformEvent& pose) {
        auto data = std::make_shared<IndexedTransformData>();
        *data->event.mutable_transform() = pose;
        ProtoUtils::ConvertTo(uid, data->event.mutable_cfuid());
        return std::shared_ptr<IData>(data);
    };
    // The ids differ in the second word only, 23 against 22, so comparing just the first would
    // match wrongly. The null entry must be skipped without ending or breaking the pass.
    const TransformDispatcher::DataList otherIndex = {
        item(QVCoordinateFrameUID{{11, 23}}, Observed({50, 0, 0}, kIdentity, {{kContributor, 1}})), nullptr};
    EXPECT_FALSE(dispatcher.Update(otherIndex));
    // The foreign item carried this contributor's sequence 1. Had it been honoured the change
    // would be gone; had its pose been taken, x would be near 50.
    EXPECT_TRUE(Near(dispatcher.GetPosition(), glm::vec3(1.0f, 0.0f, 0.0f), kDispatchTolerance));
    EXPECT_EQ(otherIndex.size(), 2u);

    const TransformDispatcher::DataList ownIndex = {
        item(index, Observed({50, 0, 0}, kIdentity, {{kContributor, 1}}))};
    EXPECT_TRUE(dispatcher.Update(ownIndex));
    // The base becomes 50 and sequence 1 is acknowledged, so the move is not added again to give
    // 51.
    EXPECT_TRUE(Near(dispatcher.GetPosition(), glm::vec3(50.0f, 0.0f, 0.0f), kDispatchTolerance));
}

TEST_F(TransformDispatcherTest, UnpublishedChangesAreBounded) {
    // The 44 extra changes push out sequences 1 to 44, which makes 45 the first one left to
    // publish.
    const size_t kChanges = TransformDispatcher::kMaxPendingChanges + 44;
    struct Case {
        const char* what;
        bool observer;
    };
    // Two ways of having no producer: Init was never called, or it was called with an observer
    // alone. The bound holds in both.
    for (const Case& c : {Case{"before Init", false}, Case{"observer without producer", true}}) {
        // Fresh for each case, since the warning is expected once per dispatcher and the count is
        // taken per case.
        TransformDispatcher dispatcher;
        test::LogCapture log(kLogWarning);
        if (c.observer) {
            dispatcher.Init("Headpose", kContributor, static_cast<TransformDispatcher::TransformProducer*>(nullptr),
                            &m_observer);
        }
        // Setters keep returning true past the bound. Room is made by dropping the oldest record,
        // not by refusing the newest.
        for (size_t i = 0; i < kChanges; ++i) {
            ASSERT_TRUE(dispatcher.MovePosition(1.0f, 0.0f, 0.0f));
        }
        // The pose keeps every change; only one warning is logged.
        EXPECT_TRUE(
            Near(dispatcher.GetPosition(), glm::vec3(static_cast<float>(kChanges), 0.0f, 0.0f), kDispatchTolerance));
        EXPECT_EQ(log.Count("has no producer channel, dropping its oldest unpublished pose changes", kLogWarning), 1)
            << c.what;

        RecordingProducer<TransformEvent> producer(&m_descriptor);
        // A later Init with a producer keeps the recorded changes and their numbering, so what was
        // held back can still be published.
        dispatcher.Init("Headpose", kContributor, &producer, c.observer ? &m_observer : nullptr);
        ASSERT_TRUE(dispatcher.Update()) << c.what;
        // One Update() publishes everything that was held, not one change per call.
        ASSERT_EQ(producer.published.size(), TransformDispatcher::kMaxPendingChanges) << c.what;
        auto first = std::dynamic_pointer_cast<TransformData>(producer.published.front());
        EXPECT_EQ(first->event.contributors(0).sequence(), 45) << c.what;
        // Publishing the backlog leaves the pose alone: the dropped changes are still counted in
        // it, although they were never sent.
        EXPECT_TRUE(
            Near(dispatcher.GetPosition(), glm::vec3(static_cast<float>(kChanges), 0.0f, 0.0f), kDispatchTolerance));
    }
}

// Four threads record moves while this one updates. A lost change, a repeated number or numbers
// out of order would all show in the published list.
TEST_F(TransformDispatcherTest, SettersFromSeveralThreadsAreAllKept) {
    Bind(true);
    constexpr int kThreads = 4;
    constexpr int kMoves = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kMoves; ++i) {
                m_dispatcher.MovePosition(1.0f, 0.0f, 0.0f);
            }
        });
    }
    // These calls overlap with the setters, so each one publishes whatever has been recorded by
    // then, possibly nothing.
    for (int pass = 0; pass < 50; ++pass) {
        m_dispatcher.Update();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // Needed after the join: changes recorded since the last pass above are still pending and
    // would otherwise be missing from the count.
    m_dispatcher.Update();
    ASSERT_EQ(m_producer.published.size(), static_cast<size_t>(kThreads * kMoves));
    for (size_t i = 0; i < m_producer.published.size(); ++i) {
        // Numbering a change and queuing it must be one step. If two threads could interleave
        // between them, a higher sequence could be published before a lower one.
        EXPECT_EQ(Published(i).contributors(0).sequence(), static_cast<int32_t>(i + 1));
    }
    // No pose was observed, so all 4 * 500 = 2000 moves are unacknowledged and replay over the
    // origin.
    EXPECT_TRUE(Near(m_dispatcher.GetPosition(), glm::vec3(kThreads * kMoves, 0.0f, 0.0f), kDispatchTolerance));
}

}  // namespace
}  // namespace qv
