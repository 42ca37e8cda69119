// An event listener paired with a queue.
#include <messaging/eventmonitor.h>

#include <chrono>

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/amessagepipe.h>

namespace qv {

// Moves events from a listener into a queue and lets a caller wait for one of a given type.
// WaitForEvent looks in the queue first, then alternates ConsumeEvents with another look until the
// event turns up, the listener fails or the time is used up. Events of other types stay queued for
// later calls.
bool EventMonitor::ConsumeEvents(int64_t timeoutMs) {
    if (m_listener == nullptr || m_listener->IsInvalid()) {
        return false;
    }
    bool timedOut = false;
    std::unique_ptr<AMessage> event(m_listener->ReceiveNext(timeoutMs, &timedOut));
    if (!event) {
        if (timedOut) {
            return true;
        }
        LOG_ERROR("Error on event listener waiting for events");
        return false;
    }
    m_queue.QueueEvent(std::move(event));
    // A time-out of 0 collects what has already arrived without waiting for more.
    while (AMessage* next = m_listener->ReceiveNext(0, nullptr)) {
        m_queue.QueueEvent(std::unique_ptr<AMessage>(next));
    }
    return true;
}

EventPtr EventMonitor::WaitForEvent(const std::string& typeName, int64_t timeoutMs) {
    if (EventPtr event = m_queue.TakeNextEvent(typeName)) {
        return event;
    }
    const auto start = std::chrono::steady_clock::now();
    int64_t remainingMs = timeoutMs;
    while (ConsumeEvents(remainingMs)) {
        if (EventPtr event = m_queue.TakeNextEvent(typeName)) {
            return event;
        }
        if (timeoutMs != kWaitForeverMs) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // Counted from the start, not per wait: of 1000 ms with 300 gone, 700 remain.
            remainingMs = timeoutMs - std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        }
        if (remainingMs <= 0) {
            break;
        }
    }
    return nullptr;
}

}  // namespace qv
