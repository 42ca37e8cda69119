// EyeFixationTracker: construction (the rest is StateSampleTracker's).
#include <dorvalesensing/trackers/eyefixationtracker.h>

#include <utility>

namespace qv {

// Passes both arguments on to StateSampleTracker, which does all the work with them; the
// dispatcher is moved, the observer stays a raw pointer.
EyeFixationTracker::EyeFixationTracker(std::shared_ptr<TransformDispatcher> dispatcher,
                                       ChannelObserver* stateObserver)
    : StateSampleTracker(std::move(dispatcher), stateObserver) {}

EyeFixationTracker::~EyeFixationTracker() = default;

}  // namespace qv
