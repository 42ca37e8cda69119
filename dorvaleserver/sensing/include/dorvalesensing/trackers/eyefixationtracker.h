// EyeFixationTracker: the eye-fixation point and the newest eye-tracking
// state sample.
#pragma once

#include <memory>

#include <dorvalesensing/trackers/statesampletracker.h>

namespace qv {

// The sample is a ProtoMessageDataTemplate<qv::ch::EyeTrackingStateDataEvent>
// from the server device's eye-tracking state channel.
class EyeFixationTracker : public StateSampleTracker {
public:
    EyeFixationTracker(std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver);
    ~EyeFixationTracker() override;
};

}  // namespace qv
