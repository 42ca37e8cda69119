// Handler functions per event type name.
#include <messaging/eventdispatcher.h>

#include <algorithm>
#include <list>

#include <logging/logger.h>
#include <messaging/amessage.h>
#include <messaging/eventqueue.h>

namespace qv {

// Keeps a list of shared handler pointers per event type name and calls them in the order they
// were registered. A registration pairs the type name with the pointer, and unregistering searches
// for that same pointer. DispatchEvent runs one event through the handlers of its type;
// ProcessEvents takes the queued events type by type and passes each one to DispatchEvent. A
// failing handler or event stops nothing, it only turns the result false.
EventHandlerRegistration EventDispatcher::RegisterHandler(const std::string& typeName, EventHandlerPtr handler) {
    m_handlers[typeName].push_back(handler);
    return EventHandlerRegistration{typeName, std::move(handler)};
}

EventHandlerRegistration EventDispatcher::RegisterHandler(const std::string& typeName, EventHandler handler) {
    return RegisterHandler(typeName, std::make_shared<EventHandler>(std::move(handler)));
}

// Compares pointers, so a handler added twice under one name loses only its earliest entry per
// call. An emptied list stays in the map, and ProcessEvents keeps taking events of that type.
void EventDispatcher::UnregisterHandler(const std::string& typeName, const EventHandlerPtr& handler) {
    auto found = m_handlers.find(typeName);
    if (found == m_handlers.end()) {
        return;
    }
    std::vector<EventHandlerPtr>& handlers = found->second;
    auto entry = std::find(handlers.begin(), handlers.end(), handler);
    if (entry != handlers.end()) {
        handlers.erase(entry);
    }
}

void EventDispatcher::UnregisterHandler(const EventHandlerRegistration& registration) {
    UnregisterHandler(registration.typeName, registration.handler);
}

bool EventDispatcher::DispatchEvent(AMessage* event) {
    if (event == nullptr) {
        LOG_ERROR("DispatchEvent failed, no event");
        return false;
    }
    // A copy: handlers may register or unregister handlers while they run,
    // and each stays alive for its call even when it unregisters itself.
    const std::vector<EventHandlerPtr> handlers = m_handlers[event->GetTypeName()];
    // Stays true when the type has no handlers.
    bool handled = true;
    for (const EventHandlerPtr& handler : handlers) {
        if (handler && *handler) {
            // The call stands left of && so that each handler runs even after one failed: true,
            // false, true gives false.
            handled = (*handler)(event) && handled;
        }
    }
    return handled;
}

bool EventDispatcher::ProcessEvents(EventQueue& queue) {
    bool processed = true;
    // The type names first: dispatching may add entries to the map.
    std::vector<std::string> typeNames;
    typeNames.reserve(m_handlers.size());
    for (const auto& entry : m_handlers) {
        typeNames.push_back(entry.first);
    }
    for (const std::string& typeName : typeNames) {
        std::list<EventPtr> events;
        // The events leave the queue before a handler runs, so one that a handler queues for this
        // type waits for a later round.
        queue.TakeAllEvents(events, typeName);
        for (const EventPtr& event : events) {
            if (!DispatchEvent(event.get())) {
                LOG_ERROR("Failed to process event message %s", event->GetTypeName().c_str());
                processed = false;
            }
        }
    }
    return processed;
}

}  // namespace qv
