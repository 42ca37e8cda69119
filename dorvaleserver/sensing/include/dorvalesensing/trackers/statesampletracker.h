// StateSampleTracker: a transform tracker that also keeps the newest sample
// of a device's state channel (eye-tracking state, hand data, controller
// state).
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <dorvalesensing/trackers/transformtracker.h>
#include <utils/guardedptr.h>

namespace qv {

class ChannelObserver;
class IData;

// UpdateTracker (server device's thread) takes every sample queued on the
// observer at once and keeps the newest, so older ones are dropped and none
// that arrives meanwhile is lost. The sample is kept in the tracker unless a
// subclass keeps it elsewhere (StoreSample); readers on any thread get a
// shared copy.
class StateSampleTracker : public TransformTracker {
public:
    // stateObserver is owned by the server device and outlives the tracker;
    // may be null (the tracker then follows the pose only).
    StateSampleTracker(std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver);
    ~StateSampleTracker() override;

    // True when the pose moved (see TransformTracker) or at least one new
    // sample arrived since the last call.
    bool UpdateTracker() override;

    // True once any sample arrived; never false again.
    virtual bool HasData() const { return m_hasData.load(); }
    ChannelObserver* GetStateObserver() const { return m_stateObserver; }
    // The newest sample; empty before the first.
    virtual std::shared_ptr<IData> GetLatestData() const { return m_latestData.Load(); }

protected:
    // Keeps sample as the newest one; server device's thread.
    virtual void StoreSample(std::shared_ptr<IData> sample) { m_latestData.Store(std::move(sample)); }

private:
    ChannelObserver* const m_stateObserver;  // not owned
    std::atomic<bool> m_hasData{false};
    GuardedPtr<std::shared_ptr<IData>> m_latestData;
};

}  // namespace qv
