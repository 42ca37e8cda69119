// TrackerManager: the process-wide owner of the trackers that let scene
// objects follow device data.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <utils/threadedworkqueue.h>

#include <dorvaleserver/sceneutils/trackers/inputcontrollertracker.h>

namespace qv {

// Every call locks the manager's mutex; trackers are updated on the server
// device's thread. Start and Stop run on the main thread (initialisation and
// shutdown).
//
// So far the input-controller trackers and the two work queues; the
// hand-gesture, eye-fixation and image trackers come with the trackers, and
// their update calls report no change meanwhile.
class TrackerManager {
public:
    // Created on first use (thread-safe).
    static TrackerManager& GetInstance();

    // Starts and stops the manager's two work queues (Stop joins them).
    void Start();
    void Stop();

    // A new tracker kept under the observer's channel name (replacing an
    // earlier one of that name); empty, logged, without an observer or a
    // dispatcher.
    std::shared_ptr<InputControllerTracker> CreateInputControllerTracker(
        InputControllerTracker::StateObserver* observer, std::shared_ptr<TransformDispatcher> dispatcher);
    // Empty when there is none of that channel name.
    std::shared_ptr<InputControllerTracker> GetInputControllerTracker(const std::string& channelName);
    void ClearInputControllerTrackers();

    // Each updates its trackers; true when any of them changed.
    bool UpdateInputControllerTrackers();
    bool UpdateHandGestureTrackers();
    bool UpdateImageTrackers();
    bool UpdateEyeFixationTracker();

private:
    TrackerManager() = default;

    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<InputControllerTracker>> m_inputControllerTrackers;
    ThreadedWorkQueue m_workQueue;
    ThreadedWorkQueue m_updateQueue;
};

}  // namespace qv
