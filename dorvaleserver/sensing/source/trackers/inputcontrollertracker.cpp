// InputControllerTracker: construction (the rest is StateSampleTracker's).
#include <dorvalesensing/trackers/inputcontrollertracker.h>

#include <utility>

namespace qv {

// Construction only forwards to StateSampleTracker: the dispatcher is moved into the base and the
// observer is handed over as a raw pointer.
InputControllerTracker::InputControllerTracker(std::shared_ptr<TransformDispatcher> dispatcher,
                                               ChannelObserver* stateObserver)
    : StateSampleTracker(std::move(dispatcher), stateObserver) {}

InputControllerTracker::~InputControllerTracker() = default;

}  // namespace qv
