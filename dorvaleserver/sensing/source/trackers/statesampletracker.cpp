// StateSampleTracker: the pose poll plus the newest state sample.
#include <dorvalesensing/trackers/statesampletracker.h>

#include <list>
#include <utility>

#include <channels/channelobserver.h>

namespace qv {

StateSampleTracker::StateSampleTracker(std::shared_ptr<TransformDispatcher> dispatcher,
                                       ChannelObserver* stateObserver)
    : TransformTracker(std::move(dispatcher)), m_stateObserver(stateObserver) {}

StateSampleTracker::~StateSampleTracker() = default;

bool StateSampleTracker::UpdateTracker() {
    const bool changed = TransformTracker::UpdateTracker();
    if (m_stateObserver == nullptr) {
        return changed;
    }
    // One take under the queue's lock: a sample queued between a take of the
    // newest and a clear would otherwise be dropped unseen.
    std::list<std::shared_ptr<IData>> samples;
    m_stateObserver->TakeAllData(samples);
    if (samples.empty() || !samples.back()) {
        return changed;
    }
    StoreSample(std::move(samples.back()));
    m_hasData.store(true);
    return true;
}

}  // namespace qv
