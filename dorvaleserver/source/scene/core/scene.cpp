// Scene: the event sender.
#include <dorvaleserver/scene/core/scene.h>

#include <utility>

#include <logging/logger.h>

namespace qv {

// Holds the scene's event sender, which can be set once: a null sender or a second call is logged
// and returns false. Both methods lock m_eventSenderMutex, and the getter returns null until a
// sender is set.
bool Scene::InitEventSender(std::shared_ptr<sd::IEventSender> sender) {
    if (!sender) {
        LOG_ERROR("Failed to initialize event sender, event sender cannot be null");
        return false;
    }
    std::lock_guard lock(m_eventSenderMutex);
    if (m_eventSender) {
        LOG_ERROR("Failed to initialize event sender, event sender already initialized");
        return false;
    }
    m_eventSender = std::move(sender);
    return true;
}

std::shared_ptr<sd::IEventSender> Scene::GetEventSender() const {
    std::lock_guard lock(m_eventSenderMutex);
    return m_eventSender;
}

}  // namespace qv
