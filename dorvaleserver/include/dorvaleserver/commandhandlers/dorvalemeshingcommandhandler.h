// DorvaleMeshingCommandHandler: the server's answers to the platform's
// meshing calls: meshing clients, mesh-info requests (a tracker and its
// volume gizmo) and mesh requests (a generation job), queued with the
// meshing device until their results are published.
#pragma once

#include <memory>

#include <meshingsparsedevice/meshingcommandhandler.h>
#include <utils/threadedworkqueue.h>

namespace qv {

class GizmoPool;
class MeshingClient;
class Scene;
class TrackerManager;

// Built by the server for the manifest's meshing device, owned by that
// device and destroyed on its thread; every command runs on that thread.
// Clients and trackers live in the scene's TrackerManager; the handler owns the work queue on which every client's
// mesh generation runs (one worker) and the pool of MeshingVolume gizmos.
// It takes no lock of its own.
//
// Result codes of the replies: 0 done; 4 refused (a cap reached: see
// MeshingClient::kMaxClients, MeshingClient::kMaxRequestsPerClient,
// TrackerManager::kMaxMeshingTrackers); 5 no client with that handle.
class DorvaleMeshingCommandHandler : public sd::MeshingCommandHandler {
public:
    static constexpr uint32_t kResultOk = 0;
    static constexpr uint32_t kResultFailed = 4;
    static constexpr uint32_t kResultNoClient = 5;

    // scene is not owned and outlives the handler (the server's scene); its
    // tracker manager is shared. Without a scene the handler keeps clients
    // and trackers of its own. Starts the work queue.
    explicit DorvaleMeshingCommandHandler(Scene* scene);
    // Reset, then stops the work queue (a running job ends first, queued
    // ones are dropped), then lets the pool go.
    ~DorvaleMeshingCommandHandler() override;

    // The application has gone: Reset.
    void OnShimUnregistered() override;
    // Destroys every client (their requests, block states and trackers),
    // forgets every client's block states and lets the pool's free volumes
    // go. Requests still queued with the device end with a failure event.
    void Reset();

    bool OnQVMeshingCreateClient(const sd::QVMeshingCreateClient& request) override;
    bool OnQVMeshingDestroyClient(const sd::QVMeshingDestroyClient& request) override;
    bool OnQVMeshingUpdateSettings(const sd::QVMeshingUpdateSettings& request) override;
    bool OnQVMeshingRequestMeshInfo(const sd::QVMeshingRequestMeshInfo& request) override;
    bool OnQVMeshingRequestMesh(const sd::QVMeshingRequestMesh& request) override;

    std::shared_ptr<GizmoPool> GetGizmoPool() const { return m_gizmoPool; }
    ThreadedWorkQueue& GetWorkQueue() { return m_workQueue; }
    const std::shared_ptr<TrackerManager>& GetTrackerManager() const { return m_trackers; }

private:
    // The registered client of handle, logged as missing when there is none.
    std::shared_ptr<MeshingClient> FindClient(uint64_t handle);

    Scene* const m_scene;
    const std::shared_ptr<TrackerManager> m_trackers;
    ThreadedWorkQueue m_workQueue;
    std::shared_ptr<GizmoPool> m_gizmoPool;
};

}  // namespace qv
