// HandGestureTracker: one hand's centre and the newest hand-tracking sample,
// which all hand trackers share.
#pragma once

#include <memory>

#include <dorvaleserver/sceneutils/trackers/statesampletracker.h>

namespace qv {

// One sample (ProtoMessageDataTemplate<qv::ch::HandTrackingDataEvent>)
// describes both hands and both trackers poll the same observer, so the first
// to poll consumes it: the newest sample is kept once for the process, and
// every hand tracker reads that one. The slot is replaced on the server
// device's thread and read from any thread (guarded).
class HandGestureTracker : public StateSampleTracker {
public:
    // hand: 0 left, 1 right, as the creator passes it.
    HandGestureTracker(int hand, std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver);
    ~HandGestureTracker() override;

    int GetHand() const { return m_hand; }
    // The process-wide newest hand sample.
    std::shared_ptr<IData> GetLatestData() const override;
    // True once a sample of this tracker's observer arrived, whichever hand
    // tracker took it from the observer.
    bool HasData() const override;

protected:
    void StoreSample(std::shared_ptr<IData> sample) override;

private:
    const int m_hand;
};

}  // namespace qv
