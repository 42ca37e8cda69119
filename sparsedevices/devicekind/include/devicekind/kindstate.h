// The state-publish pattern of the device kinds: setters store a value and
// mark the state dirty only when it changed; the device's update pass
// publishes one sample of the whole state while it is dirty.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <channels/channelproducer.h>
#include <channels/protomessagedatatemplate.h>
#include <logging/logger.h>

namespace qv::sd {

// Stores value in field and sets dirty when they differ (a NaN always
// differs); whether it stored. The caller holds the mutex guarding field.
template <typename T>
bool StoreIfChanged(T& field, const T& value, std::atomic<bool>& dirty) {
    if (field == value) {
        return false;
    }
    field = value;
    dirty.store(true);
    return true;
}

// Device thread, once per update pass. When channel exists and dirty is set:
// logs verboseText at verbose level, then under mutex builds one sample of
// Event with fill(Event&), publishes it on channel and clears dirty. So at
// most one sample leaves per pass and none while nothing changed. Whether a
// sample was published.
template <typename Event, typename Fill>
bool PublishStateIfDirty(ChannelProducer* channel, std::atomic<bool>& dirty, std::mutex& mutex,
                         const char* verboseText, Fill&& fill) {
    if (channel == nullptr || !dirty.load()) {
        return false;
    }
    LOG_VERBOSE("%s", verboseText);
    std::lock_guard<std::mutex> lock(mutex);
    auto sample = std::make_shared<ProtoMessageDataTemplate<Event>>();
    fill(sample->event);
    channel->PublishData(std::move(sample));
    dirty.exchange(false);
    return true;
}

}  // namespace qv::sd
