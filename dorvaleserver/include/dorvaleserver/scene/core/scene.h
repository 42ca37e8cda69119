// Scene: the simulated room and everything placed in it.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <sparsedevice/ieventsender.h>

namespace qv {

// So far only the event sender through which scene events reach clients, and
// the scene-changed mark that the graphs set.
class Scene {
public:
    Scene() = default;
    virtual ~Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    // Stores the sender once; refuses an empty one and a second one. Any thread.
    bool InitEventSender(std::shared_ptr<sd::IEventSender> sender);
    // Empty until a sender was stored; publishers then send nothing. Any thread.
    std::shared_ptr<sd::IEventSender> GetEventSender() const;

    // A node of the room changed; set by the scene graphs from any thread.
    void SetSceneChanged() { m_sceneChanged.store(true); }

private:
    std::atomic<bool> m_sceneChanged{false};
    mutable std::mutex m_eventSenderMutex;
    std::shared_ptr<sd::IEventSender> m_eventSender;
};

}  // namespace qv
