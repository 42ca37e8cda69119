// HandGestureTracker: the hand index and the shared hand sample.
#include <dorvalesensing/trackers/handgesturetracker.h>

#include <utility>

namespace qv {

// Trackers given the same SharedSample read and write one latest sample. A null argument is
// replaced by a fresh one, so the other methods use m_shared without a check.
HandGestureTracker::HandGestureTracker(int hand, std::shared_ptr<TransformDispatcher> dispatcher,
                                       ChannelObserver* stateObserver, std::shared_ptr<SharedSample> shared)
    : StateSampleTracker(std::move(dispatcher), stateObserver),
      m_hand(hand),
      m_shared(shared ? std::move(shared) : std::make_shared<SharedSample>()) {}

HandGestureTracker::~HandGestureTracker() = default;

std::shared_ptr<IData> HandGestureTracker::GetLatestData() const {
    return m_shared->sample.Load();
}

bool HandGestureTracker::HasData() const {
    if (StateSampleTracker::HasData()) {
        return true;
    }
    const ChannelObserver* observer = GetStateObserver();
    // The shared sample counts only if its last writer had the same observer as this tracker.
    return observer != nullptr && m_shared->source.load() == observer && m_shared->sample.Load() != nullptr;
}

void HandGestureTracker::StoreSample(std::shared_ptr<IData> sample) {
    // Stored before the source, so HasData does not see the new source ahead of its sample.
    m_shared->sample.Store(std::move(sample));
    m_shared->source.store(GetStateObserver());
}

}  // namespace qv
