// The transform trackers: change detection against a device's dispatcher,
// pose hand-over, and the newest state sample of the eye, hand and
// controller trackers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include <gltestsupport/logrecorder.h>
#include <channels/channelobservertemplate.h>
#include <channels/transformdispatcher.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include <dorvalesensing/trackers/eyefixationtracker.h>
#include <dorvalesensing/trackers/handgesturetracker.h>
#include <dorvalesensing/trackers/imagetracker.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include "channels.pb.h"

namespace qv {
namespace {

using EyeObserver = ChannelObserverTemplate<ch::EyeTrackingStateDataEvent>;
using HandObserver = ChannelObserverTemplate<ch::HandTrackingDataEvent>;
using EyeSample = ProtoMessageDataTemplate<ch::EyeTrackingStateDataEvent>;
using HandSample = ProtoMessageDataTemplate<ch::HandTrackingDataEvent>;

std::shared_ptr<EyeSample> MakeEyeSample(float confidence) {
    auto sample = std::make_shared<EyeSample>();
    sample->event.mutable_state()->set_fixation_confidence(confidence);
    return sample;
}

float ConfidenceOf(const std::shared_ptr<IData>& data) {
    auto sample = std::dynamic_pointer_cast<EyeSample>(data);
    return sample ? sample->event.state().fixation_confidence() : -1.0f;
}

// A dispatcher of no channel: every change applies at once.
std::shared_ptr<TransformDispatcher> MakeDispatcher(const glm::vec3& position = glm::vec3(0.0f),
                                                    const glm::quat& rotation = glm::quat(1, 0, 0, 0)) {
    auto dispatcher = std::make_shared<TransformDispatcher>();
    dispatcher->ResetTransform(position, rotation);
    return dispatcher;
}

TEST(TransformTrackerTest, ReportsAMoveOnceAndOnlyAMove) {
    auto dispatcher = MakeDispatcher(glm::vec3(1, 2, 3), glm::quat(0.6f, 0.8f, 0.0f, 0.0f));
    TransformTracker tracker(dispatcher);
    // Moved since construction? No: a still pose never reports.
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(tracker.UpdateTracker());
    }

    struct Step {
        const char* what;
        glm::vec3 position;
        glm::quat rotation;
    } steps[] = {
        {"1 mm along x", glm::vec3(1.001f, 2, 3), glm::quat(0.6f, 0.8f, 0, 0)},
        // q and -q turn alike, but the tracker compares components.
        {"negated quaternion", glm::vec3(1.001f, 2, 3), glm::quat(-0.6f, -0.8f, 0, 0)},
        {"back", glm::vec3(1, 2, 3), glm::quat(0.6f, 0.8f, 0, 0)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        dispatcher->ResetTransform(step.position, step.rotation);
        EXPECT_TRUE(tracker.UpdateTracker());
        EXPECT_FALSE(tracker.UpdateTracker());
    }
}

TEST(TransformTrackerTest, ReadsAndWritesTheDevicePose) {
    auto dispatcher = MakeDispatcher(glm::vec3(0, 1.6f, 0));
    TransformTracker tracker(dispatcher);
    const glm::quat turn = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));

    tracker.SetWorldPosition(glm::vec3(1, 1.6f, 0));
    tracker.SetLocalRotation(turn);
    EXPECT_EQ(dispatcher->GetPosition(), glm::vec3(1, 1.6f, 0));
    EXPECT_EQ(dispatcher->GetOrientation(), turn);
    EXPECT_EQ(tracker.GetLocalPosition(), glm::vec3(1, 1.6f, 0));
    EXPECT_EQ(tracker.GetWorldTransform(),
              glm::translate(glm::mat4(1.0f), glm::vec3(1, 1.6f, 0)) * glm::mat4_cast(turn));
    EXPECT_EQ(tracker.GetLocalTransform(), tracker.GetWorldTransform());

    // Scale belongs to no device transform.
    tracker.SetWorldScale(glm::vec3(5.0f));
    tracker.SetLocalScale(glm::vec3(5.0f));
    EXPECT_EQ(tracker.GetWorldScale(), glm::vec3(1.0f));
    EXPECT_EQ(tracker.GetLocalScale(), glm::vec3(1.0f));

    tracker.SetLocalTransform(glm::vec3(0, 0, -2), glm::quat(1, 0, 0, 0));
    EXPECT_EQ(dispatcher->GetPosition(), glm::vec3(0, 0, -2));
    EXPECT_EQ(dispatcher->GetOrientation(), glm::quat(1, 0, 0, 0));

    // NaN is handed on and refused by the dispatcher.
    tracker.SetWorldPosition(glm::vec3(NAN, 0, 0));
    EXPECT_EQ(dispatcher->GetPosition(), glm::vec3(0, 0, -2));

    EXPECT_TRUE(tracker.IsEnabled());
    tracker.SetEnabled(false);
    EXPECT_FALSE(tracker.IsEnabled());
}

// A value equal to the current one never reaches the dispatcher. Without a
// channel the dispatcher keeps every change it is given, and says so once it
// has to drop some: repeating the current pose must not get it there.
TEST(TransformTrackerTest, AnUnchangedValueIsNotHandedOn) {
    test::LogRecorder log(kLogWarning);
    auto dispatcher = MakeDispatcher(glm::vec3(1, 2, 3));
    TransformTracker tracker(dispatcher);
    const size_t calls = TransformDispatcher::kMaxPendingChanges + 10;
    for (size_t i = 0; i < calls; ++i) {
        tracker.SetWorldPosition(glm::vec3(1, 2, 3));
        tracker.SetWorldRotation(glm::quat(1, 0, 0, 0));
        tracker.SetLocalTransform(glm::vec3(1, 2, 3), glm::quat(1, 0, 0, 0));
    }
    EXPECT_FALSE(log.Contains("dropping its oldest unpublished pose changes"));
    for (size_t i = 0; i < calls; ++i) {
        tracker.SetWorldPosition(glm::vec3(static_cast<float>(i), 2, 3));
    }
    EXPECT_TRUE(log.Contains("dropping its oldest unpublished pose changes"));
}

TEST(TransformTrackerTest, IdsComeFromOneCounterOrTheCreator) {
    TransformTracker first(MakeDispatcher());
    TransformTracker second(MakeDispatcher());
    EXPECT_GE(first.GetID(), 1u);
    EXPECT_EQ(second.GetID(), first.GetID() + 1);
    ImageTracker image(42, MakeDispatcher(), nullptr);
    EXPECT_EQ(image.GetID(), 42u);
    EXPECT_EQ(image.GetHandle(), 42u);
    image.RemoveTarget();  // no provider: nothing to tell

    // Trackers made on several threads never share an id.
    std::vector<std::vector<uint64_t>> ids(4);
    std::vector<std::thread> threads;
    for (auto& list : ids) {
        threads.emplace_back([&list] {
            for (int i = 0; i < 200; ++i) {
                list.push_back(TransformTracker(nullptr).GetID());
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::vector<uint64_t> all;
    for (const auto& list : ids) {
        all.insert(all.end(), list.begin(), list.end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(TransformTrackerTest, WithoutADispatcherNothingMoves) {
    TransformTracker tracker(nullptr);
    tracker.SetWorldPosition(glm::vec3(1, 2, 3));
    EXPECT_EQ(tracker.GetWorldPosition(), glm::vec3(0.0f));
    EXPECT_EQ(tracker.GetWorldRotation(), glm::quat(1, 0, 0, 0));
    EXPECT_EQ(tracker.GetWorldTransform(), glm::mat4(1.0f));
    EXPECT_FALSE(tracker.UpdateTracker());
}

TEST(StateSampleTrackerTest, KeepsTheNewestSampleAndReportsIt) {
    ChannelDescriptor descriptor("Eye Tracking State", "Eye", "Eye Tracking State", "", false, true);
    EyeObserver observer(nullptr, nullptr, &descriptor);
    EyeFixationTracker tracker(MakeDispatcher(), &observer);
    EXPECT_FALSE(tracker.HasData());
    EXPECT_FALSE(tracker.GetLatestData());
    EXPECT_FALSE(tracker.UpdateTracker());

    for (float confidence : {0.1f, 0.2f, 0.3f}) {
        observer.PushData(MakeEyeSample(confidence));
    }
    EXPECT_TRUE(tracker.UpdateTracker());
    EXPECT_FLOAT_EQ(ConfidenceOf(tracker.GetLatestData()), 0.3f);
    EXPECT_EQ(observer.GetQueueSize(), 0u);  // the older ones are dropped

    // A silent channel: no change, the sample and HasData stay.
    EXPECT_FALSE(tracker.UpdateTracker());
    EXPECT_TRUE(tracker.HasData());
    EXPECT_FLOAT_EQ(ConfidenceOf(tracker.GetLatestData()), 0.3f);

    // Without an observer only the pose counts.
    auto dispatcher = MakeDispatcher();
    InputControllerTracker blind(dispatcher, nullptr);
    EXPECT_FALSE(blind.UpdateTracker());
    dispatcher->SetPosition(glm::vec3(0, 0, 1));
    EXPECT_TRUE(blind.UpdateTracker());
    EXPECT_FALSE(blind.HasData());
}

// One hand sample describes both hands: the first tracker to poll takes it
// off the shared observer, and both read it. The trackers of another tracker
// manager (another server's), on an observer of their own, never see it.
TEST(StateSampleTrackerTest, HandTrackersShareOneSample) {
    ChannelDescriptor descriptor("Hand Tracking Data", "Hands", "Hand Tracking Data", "", false, true);
    HandObserver observer(nullptr, nullptr, &descriptor);
    HandObserver otherObserver(nullptr, nullptr, &descriptor);
    TrackerManager manager;
    TrackerManager otherManager;
    auto rightDispatcher = MakeDispatcher();
    HandGestureTracker& left = *manager.CreateHandGestureTracker(0, MakeDispatcher(), &observer);
    HandGestureTracker& right = *manager.CreateHandGestureTracker(1, rightDispatcher, &observer);
    HandGestureTracker& otherLeft = *otherManager.CreateHandGestureTracker(0, MakeDispatcher(), &otherObserver);
    HandGestureTracker alone(1, MakeDispatcher(), &observer);
    EXPECT_EQ(left.GetHand(), 0);
    EXPECT_EQ(right.GetHand(), 1);

    auto sample = std::make_shared<HandSample>();
    sample->event.mutable_data()->mutable_left_hand_state()->set_hand_confidence(0.75f);
    observer.PushData(sample);
    rightDispatcher->SetPosition(glm::vec3(0.2f, 1.2f, -0.4f));

    EXPECT_TRUE(left.UpdateTracker());    // the sample
    EXPECT_TRUE(right.UpdateTracker());   // only its own move
    EXPECT_FALSE(right.UpdateTracker());
    EXPECT_EQ(left.GetLatestData(), sample);
    EXPECT_EQ(right.GetLatestData(), sample);
    EXPECT_TRUE(left.HasData());
    EXPECT_TRUE(right.HasData());  // the sample its observer delivered, taken by the other hand
    EXPECT_FALSE(otherLeft.UpdateTracker());
    EXPECT_FALSE(otherLeft.GetLatestData());
    EXPECT_FALSE(otherLeft.HasData());
    EXPECT_FALSE(alone.GetLatestData()) << "a tracker made without a shared sample keeps its own";
}

// A head-pose channel of its own: what the dispatcher publishes is dropped,
// and the test delivers the poses the channel would send back.
class DroppingTransformProducer : public TransformDispatcher::TransformProducer {
public:
    explicit DroppingTransformProducer(ChannelDescriptor* descriptor)
        : TransformDispatcher::TransformProducer(nullptr, descriptor) {}
    void PublishData(std::shared_ptr<IData>) override {}
};

// The device thread moves the pose and stores samples while other threads
// read them through the trackers (run under ThreadSanitizer too). Readers and
// the device start together behind a latch, and the device goes on until
// every reader has read often enough. Each round publishes a batch of moves,
// which readers then replay over the last observed pose, and then takes the
// observed pose that acknowledges them: a reader that looked between the
// dispatcher's new base pose and the removal of the moves it includes would
// count them twice. So each read must be a pose the device set (all three
// coordinates equal, never ahead of the moves begun, never behind the last
// read) and a sample the device stored, never older than the last read.
TEST(StateSampleTrackerTest, SamplesAreReadWhileTheyAreReplaced) {
    constexpr int kMovesPerRound = 32;
    constexpr int kMinRounds = 200;
    constexpr int kMinReadsPerReader = 20000;
    constexpr int kReaders = 2;
    constexpr int32_t kContributor = 3;
    ChannelDescriptor descriptor("Hand Tracking Data", "Hands", "Hand Tracking Data", "", false, true);
    HandObserver observer(nullptr, nullptr, &descriptor);
    ChannelDescriptor eyeDescriptor("Eye Tracking State", "Eye", "Eye Tracking State", "", false, true);
    EyeObserver eyeObserver(nullptr, nullptr, &eyeDescriptor);
    ChannelDescriptor poseDescriptor("Eye Fixation", "Eye", "Transform", "Eye", false, true);
    DroppingTransformProducer poseProducer(&poseDescriptor);
    TransformDispatcher::TransformObserver poseObserver(nullptr, nullptr, &poseDescriptor);
    auto dispatcher = std::make_shared<TransformDispatcher>();
    dispatcher->Init("Eye Fixation", kContributor, &poseProducer, &poseObserver);
    auto handSample = std::make_shared<HandGestureTracker::SharedSample>();
    HandGestureTracker left(0, dispatcher, &observer, handSample);
    HandGestureTracker right(1, MakeDispatcher(), &observer, handSample);
    EyeFixationTracker eye(dispatcher, &eyeObserver);

    std::latch start(kReaders + 1);
    std::atomic<int> movesBegun{0};
    std::atomic<int> readersDone{0};
    std::atomic<bool> done{false};
    int rounds = 0;
    std::thread device([&] {
        start.arrive_and_wait();
        for (; rounds < kMinRounds || readersDone.load() < kReaders; ++rounds) {
            for (int m = 0; m < kMovesPerRound; ++m) {
                movesBegun.fetch_add(1);
                dispatcher->MovePosition(glm::vec3(1.0f));
            }
            dispatcher->Update();  // published: replayed until acknowledged
            const int moves = movesBegun.load();
            auto pose = std::make_shared<ProtoMessageDataTemplate<ch::TransformChannelDataEvent>>();
            pose->event.mutable_transform()->mutable_position()->set_x(static_cast<float>(moves));
            pose->event.mutable_transform()->mutable_position()->set_y(static_cast<float>(moves));
            pose->event.mutable_transform()->mutable_position()->set_z(static_cast<float>(moves));
            pose->event.mutable_transform()->mutable_rotation()->set_w(1.0f);
            ch::ContributorInfo* acknowledged = pose->event.add_contributors();
            acknowledged->set_contributor_id(kContributor);
            acknowledged->set_sequence(moves);
            poseObserver.PushData(pose);
            dispatcher->Update();  // the observed pose, which includes every move

            observer.PushData(std::make_shared<HandSample>());
            eyeObserver.PushData(MakeEyeSample(static_cast<float>(rounds)));
            left.UpdateTracker();
            right.UpdateTracker();
            eye.UpdateTracker();
        }
        done.store(true);
    });
    struct Faults {
        int backwards = 0;
        int torn = 0;
        int ahead = 0;
        int behind = 0;
    };
    std::vector<Faults> faults(kReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            start.arrive_and_wait();
            float lastConfidence = -1.0f;
            float lastPosition = 0.0f;
            for (int reads = 1; !done.load(); ++reads) {
                const float confidence = ConfidenceOf(eye.GetLatestData());
                faults[r].backwards += confidence < lastConfidence ? 1 : 0;
                lastConfidence = confidence;
                const glm::vec3 position = eye.GetWorldPosition();
                const int begun = movesBegun.load();
                faults[r].torn += position.x == position.y && position.y == position.z ? 0 : 1;
                faults[r].ahead += position.x > static_cast<float>(begun) ? 1 : 0;
                faults[r].behind += position.x < lastPosition ? 1 : 0;
                lastPosition = position.x;
                right.GetLatestData();
                left.GetWorldTransform();
                if (reads == kMinReadsPerReader) {
                    readersDone.fetch_add(1);
                }
            }
        });
    }
    device.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(faults[r].backwards, 0) << "reader " << r << " got an older sample after a newer one";
        EXPECT_EQ(faults[r].torn, 0) << "reader " << r << " got a pose half written";
        EXPECT_EQ(faults[r].ahead, 0) << "reader " << r << " got a pose with moves counted twice";
        EXPECT_EQ(faults[r].behind, 0) << "reader " << r << " got a pose older than one it had read";
    }
    EXPECT_FLOAT_EQ(ConfidenceOf(eye.GetLatestData()), rounds - 1.0f);
    EXPECT_TRUE(right.GetLatestData());
    EXPECT_EQ(eye.GetWorldPosition(), glm::vec3(static_cast<float>(movesBegun.load())));
}

}  // namespace
}  // namespace qv
