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

#include <dorvaleserver/sceneutils/trackers/eyefixationtracker.h>
#include <dorvaleserver/sceneutils/trackers/handgesturetracker.h>
#include <dorvaleserver/sceneutils/trackers/imagetracker.h>
#include <dorvaleserver/sceneutils/trackers/inputcontrollertracker.h>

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
// off the shared observer, and both read it.
TEST(StateSampleTrackerTest, HandTrackersShareOneSample) {
    ChannelDescriptor descriptor("Hand Tracking Data", "Hands", "Hand Tracking Data", "", false, true);
    HandObserver observer(nullptr, nullptr, &descriptor);
    auto rightDispatcher = MakeDispatcher();
    HandGestureTracker left(0, MakeDispatcher(), &observer);
    HandGestureTracker right(1, rightDispatcher, &observer);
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
}

// The device thread stores samples while other threads read them (run under
// ThreadSanitizer). Readers start with the device behind a latch; each read
// gets a whole sample the device stored, never an older one than the last
// read, and a whole pose.
TEST(StateSampleTrackerTest, SamplesAreReadWhileTheyAreReplaced) {
    constexpr int kSamples = 5000;
    constexpr int kReaders = 2;
    ChannelDescriptor descriptor("Hand Tracking Data", "Hands", "Hand Tracking Data", "", false, true);
    HandObserver observer(nullptr, nullptr, &descriptor);
    ChannelDescriptor eyeDescriptor("Eye Tracking State", "Eye", "Eye Tracking State", "", false, true);
    EyeObserver eyeObserver(nullptr, nullptr, &eyeDescriptor);
    auto dispatcher = MakeDispatcher();
    HandGestureTracker left(0, dispatcher, &observer);
    HandGestureTracker right(1, MakeDispatcher(), &observer);
    EyeFixationTracker eye(dispatcher, &eyeObserver);

    std::latch start(kReaders + 1);
    std::atomic<bool> done{false};
    std::thread device([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kSamples; ++i) {
            observer.PushData(std::make_shared<HandSample>());
            eyeObserver.PushData(MakeEyeSample(static_cast<float>(i)));
            dispatcher->SetPosition(glm::vec3(static_cast<float>(i)));
            left.UpdateTracker();
            right.UpdateTracker();
            eye.UpdateTracker();
        }
        done.store(true);
    });
    std::vector<int> backwards(kReaders, 0), torn(kReaders, 0), reads(kReaders, 0);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&, r] {
            start.arrive_and_wait();
            float last = -1.0f;
            while (!done.load()) {
                const float confidence = ConfidenceOf(eye.GetLatestData());
                backwards[r] += confidence < last ? 1 : 0;
                last = confidence;
                const glm::vec3 position = eye.GetWorldPosition();
                torn[r] += position.x == position.y && position.y == position.z ? 0 : 1;
                reads[r] += right.GetLatestData() ? 1 : 0;
                left.GetWorldTransform();
            }
        });
    }
    device.join();
    for (std::thread& reader : readers) {
        reader.join();
    }
    for (int r = 0; r < kReaders; ++r) {
        EXPECT_EQ(backwards[r], 0) << "reader " << r << " got an older sample after a newer one";
        EXPECT_EQ(torn[r], 0) << "reader " << r << " got a pose half written";
    }
    EXPECT_FLOAT_EQ(ConfidenceOf(eye.GetLatestData()), kSamples - 1.0f);
    EXPECT_TRUE(right.GetLatestData());
    EXPECT_EQ(eye.GetWorldPosition(), glm::vec3(kSamples - 1.0f));
}

}  // namespace
}  // namespace qv
