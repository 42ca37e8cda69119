// Handler functions per event type name, called for each event of that type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class AMessage;
class AMessageContext;
class EventQueue;

// Gets the event for the length of the call (borrowed); true = handled.
using EventHandler = std::function<bool(AMessage*)>;
// Handlers are told apart by the identity of the shared object.
using EventHandlerPtr = std::shared_ptr<EventHandler>;

// What RegisterHandler returns and UnregisterHandler takes back.
struct EventHandlerRegistration {
    std::string typeName;
    EventHandlerPtr handler;
};

// Used by one thread (its device's); handlers run on that thread and may
// register or unregister handlers while they run.
class EventDispatcher {
public:
    // The context is borrowed and kept for the dispatcher's users.
    explicit EventDispatcher(AMessageContext* messageContext) : m_messageContext(messageContext) {}

    AMessageContext* GetMessageContext() const { return m_messageContext; }

    // Appends the handler to the type's list; the same handler may be
    // registered more than once.
    EventHandlerRegistration RegisterHandler(const std::string& typeName, EventHandlerPtr handler);
    // Wraps the function in a new shared object and registers that.
    EventHandlerRegistration RegisterHandler(const std::string& typeName, EventHandler handler);
    // Removes the first entry that is the same shared object, if any.
    void UnregisterHandler(const std::string& typeName, const EventHandlerPtr& handler);
    void UnregisterHandler(const EventHandlerRegistration& registration);

    // Calls every handler of the event's type in registration order, also
    // after one returned false; the AND of their results, true when there is
    // none. Changes to the handlers during the call apply to the next event.
    bool DispatchEvent(AMessage* event);
    // For each type name the dispatcher knows, in byte order, takes that
    // type's queued events and dispatches them oldest first. Events of other
    // types stay queued. False when any dispatch failed.
    bool ProcessEvents(EventQueue& queue);

private:
    AMessageContext* m_messageContext;
    std::map<std::string, std::vector<EventHandlerPtr>> m_handlers;
};

}  // namespace qv
