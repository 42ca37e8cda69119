// HandGestureTracker: the hand index and the process-wide hand sample.
#include <dorvaleserver/sceneutils/trackers/handgesturetracker.h>

#include <utility>

#include <utils/guardedptr.h>

namespace qv {
namespace {

// Keeps a single hand sample for the whole process in a function-local static, built on first use.
// StoreSample and GetLatestData both go through it, so a sample stored through one tracker is what
// another returns, whatever its m_hand.
GuardedPtr<std::shared_ptr<IData>>& SharedHandSample() {
    static GuardedPtr<std::shared_ptr<IData>> sample;
    return sample;
}

}  // namespace

HandGestureTracker::HandGestureTracker(int hand, std::shared_ptr<TransformDispatcher> dispatcher,
                                       ChannelObserver* stateObserver)
    : StateSampleTracker(std::move(dispatcher), stateObserver), m_hand(hand) {}

HandGestureTracker::~HandGestureTracker() = default;

std::shared_ptr<IData> HandGestureTracker::GetLatestData() const {
    return SharedHandSample().Load();
}

void HandGestureTracker::StoreSample(std::shared_ptr<IData> sample) {
    SharedHandSample().Store(std::move(sample));
}

}  // namespace qv
