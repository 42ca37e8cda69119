// An event listener paired with a queue: moves what the listener has into the
// queue and waits for the first event of a type.
#pragma once

#include <cstdint>
#include <string>

#include <messaging/eventqueue.h>

namespace qv {

class AMessagePipeEventListener;

// Used by the thread that owns the listener.
class EventMonitor {
public:
    // The listener is borrowed; its provider owns it.
    explicit EventMonitor(AMessagePipeEventListener* listener) : m_listener(listener) {}

    // Waits up to the time-out for an event, then queues it and everything
    // else already waiting. True also when nothing came in time; false when
    // the listener failed or is invalid.
    bool ConsumeEvents(int64_t timeoutMs);
    // The oldest event of the type, already queued or arriving within the
    // time-out; empty otherwise. Events of other types stay queued.
    EventPtr WaitForEvent(const std::string& typeName, int64_t timeoutMs);

    EventQueue& GetQueue() { return m_queue; }

private:
    AMessagePipeEventListener* m_listener;
    EventQueue m_queue;
};

}  // namespace qv
