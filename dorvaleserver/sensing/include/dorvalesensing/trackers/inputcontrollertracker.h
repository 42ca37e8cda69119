// InputControllerTracker: one simulated input controller's pose and the
// newest sample of its state channel.
#pragma once

#include <memory>

#include <dorvalesensing/trackers/statesampletracker.h>

namespace qv {

// The sample is a ProtoMessageDataTemplate<qv::ch::InputControllerDataEvent>.
// The server device sets enabled from whether a device produces the state
// channel; the controller's gizmo is hidden while it is off.
class InputControllerTracker : public StateSampleTracker {
public:
    // stateObserver is the controller's state channel (the manager refuses a
    // null one).
    InputControllerTracker(std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver);
    ~InputControllerTracker() override;
};

}  // namespace qv
