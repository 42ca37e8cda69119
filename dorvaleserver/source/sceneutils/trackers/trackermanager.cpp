// TrackerManager: the tracker maps and their per-pass updates.
#include <dorvaleserver/sceneutils/trackers/trackermanager.h>

#include <logging/logger.h>

namespace qv {

// Owns the process's one TrackerManager, which keeps controller trackers in a map by channel name
// and runs two work queues. Create adds a tracker under its observer's name, Get finds it, and the
// update pass polls each one and reports whether any pose changed. m_mutex guards the map
// throughout.
TrackerManager& TrackerManager::GetInstance() {
    static TrackerManager manager;
    return manager;
}

void TrackerManager::Start() {
    m_workQueue.Start();
    m_updateQueue.Start();
}

void TrackerManager::Stop() {
    m_workQueue.Stop();
    m_updateQueue.Stop();
}

std::shared_ptr<InputControllerTracker> TrackerManager::CreateInputControllerTracker(
    InputControllerTracker::StateObserver* observer, std::shared_ptr<TransformDispatcher> dispatcher) {
    // Both arguments are checked before anything is built, so a refused call leaves the map as it
    // was.
    if (observer == nullptr) {
        LOG_ERROR("Invalid state channel passed to CreateInputControllerTracker");
        return nullptr;
    }
    if (!dispatcher) {
        LOG_ERROR("Invalid transform dispatcher passed to CreateInputControllerTracker");
        return nullptr;
    }
    auto tracker = std::make_shared<InputControllerTracker>(observer, std::move(dispatcher));
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second tracker under the same name replaces the first. Holders of the old one keep it
    // alive, but the update pass no longer reaches it.
    m_inputControllerTrackers[observer->GetName()] = tracker;
    return tracker;
}

std::shared_ptr<InputControllerTracker> TrackerManager::GetInputControllerTracker(const std::string& channelName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_inputControllerTrackers.find(channelName);
    return found != m_inputControllerTrackers.end() ? found->second : nullptr;
}

void TrackerManager::ClearInputControllerTrackers() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_inputControllerTrackers.clear();
}

bool TrackerManager::UpdateInputControllerTrackers() {
    // Held while each tracker reads its dispatcher, so a dispatcher must not call back into
    // methods that take this lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;
    for (auto& [name, tracker] : m_inputControllerTrackers) {
        // Update stands on the left of || so that it runs for each tracker; the other way round,
        // the first change would skip the rest.
        changed = tracker->Update() || changed;
    }
    return changed;
}

bool TrackerManager::UpdateHandGestureTrackers() {
    return false;
}

bool TrackerManager::UpdateImageTrackers() {
    return false;
}

bool TrackerManager::UpdateEyeFixationTracker() {
    return false;
}

}  // namespace qv
