// Received events held by type name.
#include <messaging/eventqueue.h>

#include <logging/logger.h>

namespace qv {

// Holds received events in one list per type name, oldest first, behind a single mutex. Events are
// added at the back and leave from the front, singly or as a whole list, and an empty type name
// asks for whichever type has events. A list emptied by taking stays in the map until Clear.
void EventQueue::QueueEvent(std::unique_ptr<AMessage> event) {
    if (!event) {
        return;
    }
    LOG_TRACE("Queueing %s event", event->GetTypeName().c_str());
    std::lock_guard lock(m_mutex);
    std::list<EventPtr>& events = m_events[event->GetTypeName()];
    events.emplace_back(std::move(event));
}

// The caller must hold m_mutex, as the result may point at a key inside m_events. An empty name
// yields the first non-empty list in map order, which need not hold the oldest event.
const std::string* EventQueue::FindTypeLocked(const std::string& typeName) {
    if (!typeName.empty()) {
        return &typeName;
    }
    for (const auto& entry : m_events) {
        if (!entry.second.empty()) {
            return &entry.first;
        }
    }
    return nullptr;
}

void EventQueue::TakeAllEvents(std::list<EventPtr>& out, const std::string& typeName) {
    out.clear();
    std::lock_guard lock(m_mutex);
    const std::string* type = FindTypeLocked(typeName);
    if (type == nullptr) {
        return;
    }
    auto found = m_events.find(*type);
    if (found == m_events.end() || found->second.empty()) {
        return;
    }
    // out is empty here, so the swap leaves an empty list in the map.
    out.swap(found->second);
    LOG_VERBOSE("Taking %u %s events", static_cast<unsigned>(out.size()), typeName.c_str());
}

EventPtr EventQueue::TakeNextEvent(const std::string& typeName) {
    std::lock_guard lock(m_mutex);
    const std::string* type = FindTypeLocked(typeName);
    if (type == nullptr) {
        return nullptr;
    }
    auto found = m_events.find(*type);
    if (found == m_events.end() || found->second.empty()) {
        return nullptr;
    }
    EventPtr event = std::move(found->second.front());
    found->second.pop_front();
    LOG_VERBOSE("Taking %s event", event->GetTypeName().c_str());
    return event;
}

void EventQueue::Clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

}  // namespace qv
