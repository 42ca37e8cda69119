// The receiving end of a channel: takes the channel's events that its device
// picked out, notes hellos and queues samples for readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <channels/channel.h>
#include <channels/circularbufferdataqueue.h>

namespace qv {

class AChannelMessage;
class AMessageContext;
class AMessagePipeEventListener;

// HandleMessage and HandleMessages run on the device's thread; the queue
// operations (PushData to SetQueueCapacity) may run on any thread.
class ChannelObserver : public Channel {
public:
    static constexpr uint64_t kDefaultQueueCapacity = 20;

    // Neither pointer is owned. Subscribes the listener (the device's one
    // data-event listener) to the hello event; a null listener subscribes
    // nothing.
    ChannelObserver(AMessageContext* context, AMessagePipeEventListener* listener);

    // True for the hello event's type name; typed observers add their own.
    virtual bool AcceptsMessageType(const std::string& typeName) const;
    // A hello marks the channel as seen and is not queued (true); anything
    // else is refused (false). The message stays the caller's.
    virtual bool HandleMessage(AChannelMessage* message);
    // HandleMessage on each message in order; always true.
    bool HandleMessages(const std::vector<AChannelMessage*>& messages);

    void PushData(const std::shared_ptr<IData>& data) { m_queue.PushNewData(data); }
    bool TakeAllData(std::list<std::shared_ptr<IData>>& out) { return m_queue.TakeAllData(out); }
    std::shared_ptr<IData> TakeLatestData() { return m_queue.TakeLatestData(); }
    std::shared_ptr<IData> TakeOldestData() { return m_queue.TakeOldestData(); }
    void ClearData() { m_queue.ClearData(); }
    void SetQueueCapacity(uint64_t capacity) { m_queue.SetCapacity(capacity); }
    uint64_t GetQueueSize() const { return m_queue.GetSize(); }
    uint64_t GetQueueCapacity() const { return m_queue.GetCapacity(); }
    // Not implemented: logs a warning.
    void RequestInitialDataState();

    // Set by the first hello of the channel's producer; never cleared.
    bool IsHelloSeen() const { return m_helloSeen.load(std::memory_order_relaxed); }
    // The reader this channel's events arrive on.
    AMessagePipeEventListener* GetListener() const { return m_listener; }
    AMessageContext* GetMessageContext() const { return m_context; }

protected:
    // Subscribes the listener to the events whose header begins with typeName.
    void Subscribe(const std::string& typeName);

private:
    std::atomic<bool> m_helloSeen{false};
    AMessagePipeEventListener* m_listener;
    AMessageContext* m_context;
    CircularBufferDataQueue m_queue;
};

}  // namespace qv
