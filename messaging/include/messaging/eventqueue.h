// Received events held by type name until someone takes them.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <messaging/amessage.h>

namespace qv {

using EventPtr = std::shared_ptr<AMessage>;

// May be filled and emptied from different threads: every operation runs
// under the queue's mutex, and taken events are shared pointers that outlive
// the lock.
class EventQueue {
public:
    // Takes ownership; a null event is ignored.
    void QueueEvent(std::unique_ptr<AMessage> event);
    // Moves every queued event of the type into out, oldest first (out is
    // replaced). An empty type name stands for some type that has events.
    void TakeAllEvents(std::list<EventPtr>& out, const std::string& typeName);
    // The oldest event of the type, or empty. An empty type name stands for
    // some type that has events.
    EventPtr TakeNextEvent(const std::string& typeName);
    void Clear();

private:
    // Under m_mutex: the type to take from, "" when nothing is queued.
    const std::string* FindTypeLocked(const std::string& typeName);

    std::mutex m_mutex;
    std::unordered_map<std::string, std::list<EventPtr>> m_events;
};

}  // namespace qv
