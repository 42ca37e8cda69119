// HandGestureTracker: one hand's centre and the newest hand-tracking sample,
// which the trackers of both hands share.
#pragma once

#include <atomic>
#include <memory>

#include <dorvalesensing/trackers/statesampletracker.h>
#include <utils/guardedptr.h>

namespace qv {

// One sample (ProtoMessageDataTemplate<qv::ch::HandTrackingDataEvent>)
// describes both hands and the trackers of both hands poll the same
// observer, so the first to poll consumes it: the trackers of one observer
// share one SharedSample, which keeps the newest sample, and every one of
// them reads that one. Their creator (the tracker manager) gives them the
// same SharedSample; a tracker given none keeps its own. The slot is
// replaced on the server device's thread and read from any thread (guarded).
class HandGestureTracker : public StateSampleTracker {
public:
    // The newest sample of the trackers that share it, and the observer it
    // was taken from (null before the first).
    struct SharedSample {
        GuardedPtr<std::shared_ptr<IData>> sample;
        std::atomic<const ChannelObserver*> source{nullptr};
    };

    // hand: 0 left, 1 right, as the creator passes it. shared: the sample
    // shared with the other hand's tracker on stateObserver; null: its own.
    HandGestureTracker(int hand, std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver,
                       std::shared_ptr<SharedSample> shared = nullptr);
    ~HandGestureTracker() override;

    int GetHand() const { return m_hand; }
    // The newest hand sample of the shared slot.
    std::shared_ptr<IData> GetLatestData() const override;
    // True once a sample of this tracker's observer arrived, whichever hand
    // tracker sharing its slot took it from the observer.
    bool HasData() const override;

protected:
    void StoreSample(std::shared_ptr<IData> sample) override;

private:
    const int m_hand;
    const std::shared_ptr<SharedSample> m_shared;  // never null
};

}  // namespace qv
