// TrackerManager: one scene's registry of the trackers that follow device
// data (eye fixation, hands, image targets, input controllers), of the query
// trackers of the planes and meshing devices, and of the meshing clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <utils/threadedworkqueue.h>

#include <dorvalesensing/trackers/eyefixationtracker.h>
#include <dorvalesensing/trackers/handgesturetracker.h>
#include <dorvalesensing/trackers/imagetracker.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>
#include <dorvalesensing/trackers/meshingclientregistry.h>
#include <dorvalesensing/trackers/meshingtracker.h>
#include <dorvalesensing/trackers/planesquerytracker.h>
#include <dorvalesensing/trackers/raycasttracker.h>

namespace qv {

namespace sd {
class QVMeshingRequestMeshInfo;
class QVPlanesQuery;
class QVRaycastQuery;
}

class ChannelObserver;
class IImageTargetProvider;

// Each scene owns one (Scene::GetTrackerManager); the handlers, serializers
// and feature providers of a server hold a shared reference to their scene's
// manager, so it lives as long as the last of them. Tests make their own.
//
// The manager holds the only long-lived references to its trackers; gizmos
// follow them weakly and leave the scene (or return to their pool) once a
// tracker is removed here. Getters return a shared copy, so a caller may go
// on using a tracker that another thread removes meanwhile.
//
// Threads: the main thread (start, stop, default gizmos), the server
// device's thread (input controllers and the per-update poll) and the device
// threads of image tracking, planes and meshing. m_mutex guards every
// container and the eye-fixation slot; each operation holds it for its whole
// look-up-or-change, so a look-up and the insertion it decides on are one
// step. The Update functions call the trackers' UpdateTracker under it (lock
// order: the manager, then a dispatcher's or an observer's lock). Trackers
// that a removal or clear releases are destroyed after the lock is dropped.
// Nothing here calls back into the manager.
class TrackerManager {
public:
    static constexpr size_t kMaxPlanesQueryTrackers = 20;
    // Outstanding mesh-info requests of all clients together; each also holds
    // a volume gizmo, so this caps the meshing volumes too.
    static constexpr size_t kMaxMeshingTrackers = 64;
    // What a creation that was refused returns.
    static constexpr uint64_t kInvalidTrackerHandle = ~uint64_t{0};

    TrackerManager();
    // Clears every kind but the eye slot (ClearTrackers), then stops the
    // work queues.
    ~TrackerManager();
    TrackerManager(const TrackerManager&) = delete;
    TrackerManager& operator=(const TrackerManager&) = delete;

    // Starts the meshing, then the planes queue (server initialisation).
    void StartWorkQueues();
    // Stops the planes, then the meshing queue; each joins its worker and
    // drops queued jobs (server shutdown).
    void StopWorkQueues();
    ThreadedWorkQueue& GetMeshingWorkQueue() { return m_meshingWorkQueue; }
    ThreadedWorkQueue& GetPlanesWorkQueue() { return m_planesWorkQueue; }

    // Eye fixation: one slot, replaced by each creation, kept by
    // ClearTrackers.
    void CreateEyeFixationTracker(std::shared_ptr<TransformDispatcher> dispatcher, ChannelObserver* stateObserver);
    std::shared_ptr<EyeFixationTracker> GetEyeFixationTracker();
    // False when the slot is empty.
    bool UpdateEyeFixationTracker();

    // Hand gestures: one per hand index as the creator makes them; the
    // trackers made here share one newest sample (the hands' observer is one).
    std::shared_ptr<HandGestureTracker> CreateHandGestureTracker(int hand,
                                                                 std::shared_ptr<TransformDispatcher> dispatcher,
                                                                 ChannelObserver* stateObserver);
    // The first tracker of that hand; empty when none.
    std::shared_ptr<HandGestureTracker> GetHandGestureTracker(int hand);
    void RemoveHandGestureTracker(int hand);
    void ClearHandGestureTrackers();
    // Polls every hand tracker; true when any changed.
    bool UpdateHandGestureTrackers();

    // Image targets, by handle: the tracker already registered for handle,
    // else a new one (id = handle).
    std::shared_ptr<ImageTracker> CreateImageTracker(uint64_t handle, std::shared_ptr<TransformDispatcher> dispatcher,
                                                     IImageTargetProvider* provider);
    std::shared_ptr<ImageTracker> GetImageTracker(uint64_t handle);
    void RemoveImageTracker(uint64_t handle);
    void ClearImageTrackers();
    bool UpdateImageTrackers();

    // Input controllers, by the name of their state channel: the tracker
    // already registered under that name, else a new one. Empty, logged,
    // without an observer or a dispatcher.
    std::shared_ptr<InputControllerTracker> CreateInputControllerTracker(
        ChannelObserver* stateObserver, std::shared_ptr<TransformDispatcher> dispatcher);
    std::shared_ptr<InputControllerTracker> GetInputControllerTracker(const std::string& channelName);
    void RemoveInputControllerTracker(const std::string& channelName);
    void ClearInputControllerTrackers();
    bool UpdateInputControllerTrackers();

    // The meshing clients made through this manager's meshing device.
    MeshingClientRegistry& GetMeshingClients() { return m_meshingClients; }
    // What the meshing clients were told about each block; the meshing
    // trackers of this manager share it.
    MeshingBlockStates& GetMeshingBlockStates() { return *m_meshingBlockStates; }
    // Forgets what that client was told and removes its meshing trackers.
    void ForgetMeshingClient(uint64_t clientHandle);

    // Meshing: one tracker per mesh-info request; returns its handle, or
    // kInvalidTrackerHandle (logged) while kMaxMeshingTrackers exist.
    uint64_t CreateMeshingTracker(uint64_t clientHandle, const sd::QVMeshingRequestMeshInfo& request);
    std::shared_ptr<MeshingTracker> GetMeshingTracker(uint64_t handle);
    void RemoveMeshingTracker(uint64_t handle);
    // Every tracker made for that client.
    void RemoveMeshingTrackersOfClient(uint64_t clientHandle);
    void ClearMeshingTrackers();

    // Planes queries: false, handle untouched, while kMaxPlanesQueryTrackers
    // exist (the test and the insertion are one step); else stores the new
    // tracker's handle.
    bool CreatePlanesQueryTracker(const sd::QVPlanesQuery& query, uint64_t& handle);
    std::shared_ptr<PlanesQueryTracker> GetPlanesQueryTracker(uint64_t handle);
    void RemovePlanesQueryTracker(uint64_t handle);
    void ClearPlanesQueryTrackers();

    // Raycast queries: one tracker per request, kept until its result is
    // collected; returns its handle.
    uint64_t CreateRaycastTracker(const sd::QVRaycastQuery& query);
    // The first tracker of that handle; empty when none.
    std::shared_ptr<RaycastTracker> GetRaycastTracker(uint64_t handle);
    void RemoveRaycastTracker(uint64_t handle);
    void ClearRaycastTrackers();

    // Meshing, planes, raycast, input-controller, hand and image trackers,
    // in this order; the eye slot stays.
    void ClearTrackers();

private:
    std::mutex m_mutex;
    // Shared with every meshing tracker, whose jobs may outlive a removal.
    const std::shared_ptr<MeshingBlockStates> m_meshingBlockStates = std::make_shared<MeshingBlockStates>();
    ThreadedWorkQueue m_meshingWorkQueue;
    ThreadedWorkQueue m_planesWorkQueue;
    // Guarded by m_mutex; insertion order.
    std::vector<std::shared_ptr<MeshingTracker>> m_meshingTrackers;
    std::vector<std::shared_ptr<PlanesQueryTracker>> m_planesQueryTrackers;
    std::vector<std::shared_ptr<RaycastTracker>> m_raycastTrackers;
    std::unordered_map<std::string, std::shared_ptr<InputControllerTracker>> m_inputControllerTrackers;
    std::vector<std::shared_ptr<HandGestureTracker>> m_handGestureTrackers;
    // The newest hand sample, shared by the hand trackers made here.
    const std::shared_ptr<HandGestureTracker::SharedSample> m_handSample =
        std::make_shared<HandGestureTracker::SharedSample>();
    std::vector<std::shared_ptr<ImageTracker>> m_imageTrackers;
    std::shared_ptr<EyeFixationTracker> m_eyeFixationTracker;
    // Last, so that it goes first: destroying clients reaches the members
    // above.
    MeshingClientRegistry m_meshingClients{*this};
};

}  // namespace qv
