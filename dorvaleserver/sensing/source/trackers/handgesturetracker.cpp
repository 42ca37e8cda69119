// HandGestureTracker: the hand index and the process-wide hand sample.
#include <dorvaleserver/sceneutils/trackers/handgesturetracker.h>

#include <atomic>
#include <utility>

#include <utils/guardedptr.h>

namespace qv {
namespace {

GuardedPtr<std::shared_ptr<IData>>& SharedHandSample() {
    static GuardedPtr<std::shared_ptr<IData>> sample;
    return sample;
}

// The observer the shared sample was taken from; null before the first.
std::atomic<const ChannelObserver*>& SharedHandSampleSource() {
    static std::atomic<const ChannelObserver*> source{nullptr};
    return source;
}

}  // namespace

HandGestureTracker::HandGestureTracker(int hand, std::shared_ptr<TransformDispatcher> dispatcher,
                                       ChannelObserver* stateObserver)
    : StateSampleTracker(std::move(dispatcher), stateObserver), m_hand(hand) {}

HandGestureTracker::~HandGestureTracker() = default;

std::shared_ptr<IData> HandGestureTracker::GetLatestData() const {
    return SharedHandSample().Load();
}

bool HandGestureTracker::HasData() const {
    if (StateSampleTracker::HasData()) {
        return true;
    }
    const ChannelObserver* observer = GetStateObserver();
    return observer != nullptr && SharedHandSampleSource().load() == observer && SharedHandSample().Load() != nullptr;
}

void HandGestureTracker::StoreSample(std::shared_ptr<IData> sample) {
    SharedHandSample().Store(std::move(sample));
    SharedHandSampleSource().store(GetStateObserver());
}

}  // namespace qv
