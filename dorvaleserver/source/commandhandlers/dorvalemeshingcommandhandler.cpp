// DorvaleMeshingCommandHandler: the five meshing commands against the scene.
#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>

#include <logging/logger.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmopool.h>
#include <dorvalesensing/gizmos/meshingvolume.h>
#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/meshingtracker.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>

namespace qv {
namespace {

// Matches the %llu format on platforms where uint64_t is unsigned long.
unsigned long long MeshingUll(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The pool's factory: a volume added to the scene at once. What it draws is
// built later on the main thread (see QueryVolumeGizmo), so the volume
// drives its tracker also when it cannot be drawn.
std::shared_ptr<PooledGizmoNode> MakeMeshingVolume(Scene* scene, std::shared_ptr<GizmoPool> pool) {
    auto volume = std::make_shared<MeshingVolume>(scene, std::move(pool));
    // The null test comes first, so AddGizmo is never called on a null scene. Either failure is
    // only logged, and the pool still gets its volume.
    if (scene == nullptr || !scene->AddGizmo(volume)) {
        LOG_ERROR("Failed to initialize meshing volume gizmo");
    }
    return volume;
}

}  // namespace

// The pool gets the factory above and calls it for its volumes. The queue starts in the body, once
// the members are built, and is running before the first client is created with it.
DorvaleMeshingCommandHandler::DorvaleMeshingCommandHandler(Scene* scene)
    : m_scene(scene),
      m_trackers(SceneSensing::TrackerManagerOf(scene)),
      m_gizmoPool(std::make_shared<GizmoPool>(scene, &MakeMeshingVolume)) {
    m_workQueue.Start();
}

// The registry hands out a weak reference; locking it keeps the client alive for as long as the
// caller holds the result. An unknown or destroyed handle gives null and a log line, so callers
// need only choose their reply.
std::shared_ptr<MeshingClient> DorvaleMeshingCommandHandler::FindClient(uint64_t handle) {
    std::shared_ptr<MeshingClient> client = m_trackers->GetMeshingClients().GetClient(handle).lock();
    if (!client) {
        LOG_ERROR("No meshing client with handle of %llu", MeshingUll(handle));
    }
    return client;
}

// The order matters: clients were created with a pointer to the work queue, so Reset destroys them
// while it still runs. Only then is the queue stopped, and the pool is released last, after its
// gizmos have been returned.
DorvaleMeshingCommandHandler::~DorvaleMeshingCommandHandler() {
    Reset();
    m_workQueue.Stop();
    m_gizmoPool.reset();
}

void DorvaleMeshingCommandHandler::OnShimUnregistered() {
    Reset();
}

// Drops all that clients have built up: the clients, the remembered block states and the volumes
// in use. The work queue keeps running, so after OnShimUnregistered new clients can be created on
// the same handler.
void DorvaleMeshingCommandHandler::Reset() {
    m_trackers->GetMeshingClients().DestroyAllClients();
    m_trackers->GetMeshingBlockStates().ForgetAll();
    m_gizmoPool->ReleaseAllGizmos();
}

bool DorvaleMeshingCommandHandler::OnQVMeshingCreateClient(const sd::QVMeshingCreateClient& request) {
    LOG_VERBOSE("DorvaleMeshingCommandHandler::OnQVMeshingCreate");
    sd::QVMeshingCreateClient::Reply reply;
    // The client only borrows the queue, which this handler owns and must keep running for as long
    // as clients exist.
    const uint64_t handle = m_trackers->GetMeshingClients().CreateClient(&m_workQueue);
    reply.mutable_client_handle()->set_handle(handle);
    if (handle == MeshingClient::kInvalidHandle) {
        reply.set_result(kResultFailed);
    } else if (std::shared_ptr<MeshingClient> client = FindClient(handle)) {
        client->SetSettings(request.settings());
        reply.set_result(kResultOk);
    } else {
        reply.set_result(kResultNoClient);
    }
    return Answer(reply);
}

bool DorvaleMeshingCommandHandler::OnQVMeshingDestroyClient(const sd::QVMeshingDestroyClient& request) {
    LOG_VERBOSE("DorvaleMeshingCommandHandler::OnQVMeshingDestroyClient");
    const uint64_t handle = request.client_handle().handle();
    sd::QVMeshingDestroyClient::Reply reply;
    // The lookup only tests that the handle is known, so that an unknown one is answered with
    // kResultNoClient and destroys nothing.
    if (FindClient(handle)) {
        m_trackers->GetMeshingClients().DestroyClient(handle);
        reply.set_result(kResultOk);
    } else {
        reply.set_result(kResultNoClient);
    }
    return Answer(reply);
}

bool DorvaleMeshingCommandHandler::OnQVMeshingUpdateSettings(const sd::QVMeshingUpdateSettings& request) {
    LOG_VERBOSE("DorvaleMeshingCommandHandler::OnQVMeshingUpdateSettings");
    sd::QVMeshingUpdateSettings::Reply reply;
    if (std::shared_ptr<MeshingClient> client = FindClient(request.client_handle().handle())) {
        // Replaces the settings given at creation through the same call that
        // OnQVMeshingCreateClient uses.
        client->SetSettings(request.settings());
        reply.set_result(kResultOk);
    } else {
        reply.set_result(kResultNoClient);
    }
    return Answer(reply);
}

bool DorvaleMeshingCommandHandler::OnQVMeshingRequestMeshInfo(const sd::QVMeshingRequestMeshInfo& request) {
    LOG_VERBOSE("DorvaleMeshingCommandHandler::OnQVMeshingRequestMeshInfo");
    const uint64_t handle = request.client_handle().handle();
    sd::QVMeshingRequestMeshInfo::Reply reply;
    if (!FindClient(handle)) {
        reply.set_result(kResultNoClient);
        // Zero stands for no request, as in OnQVMeshingRequestMesh.
        reply.mutable_request_handle()->set_handle(0);
        return Answer(reply);
    }
    TrackerManager& trackers = *m_trackers;
    // The tracker's handle doubles as the request handle: the client receives it in the reply, and
    // the device polls under it.
    const uint64_t trackerHandle = trackers.CreateMeshingTracker(handle, request);
    if (trackerHandle == TrackerManager::kInvalidTrackerHandle) {
        reply.set_result(kResultFailed);
    } else {
        if (std::shared_ptr<MeshingTracker> tracker = trackers.GetMeshingTracker(trackerHandle)) {
            // Ties a pooled volume to the tracker, which the volume drives. Without a tracker
            // behind the handle no volume is taken.
            m_gizmoPool->AcquireGizmo(tracker);
        }
        reply.set_result(kResultOk);
    }
    reply.mutable_request_handle()->set_handle(trackerHandle);
    // Also a refused one: its poll publishes the failure.
    if (sd::MeshingSparseDevice* device = GetKindDevice()) {
        device->AddMeshInfoRequest(handle, trackerHandle);
    }
    return Answer(reply);
}

bool DorvaleMeshingCommandHandler::OnQVMeshingRequestMesh(const sd::QVMeshingRequestMesh& request) {
    LOG_VERBOSE("DorvaleMeshingCommandHandler::OnQVMeshingRequestMesh");
    const uint64_t handle = request.client_handle().handle();
    sd::QVMeshingRequestMesh::Reply reply;
    std::shared_ptr<MeshingClient> client = FindClient(handle);
    if (!client) {
        reply.set_result(kResultNoClient);
        reply.mutable_request_handle()->set_handle(0);
        return Answer(reply);
    }
    // Mesh data comes from the client itself, so no tracker or volume is involved here.
    const uint64_t requestId = client->RequestMeshData(m_scene, request);
    reply.mutable_request_handle()->set_handle(requestId);
    // Unlike a refused mesh info request, this one is not recorded with the device, so the reply
    // alone tells the client of the failure.
    if (requestId == 0) {
        reply.set_result(kResultFailed);
        return Answer(reply);
    }
    reply.set_result(kResultOk);
    if (sd::MeshingSparseDevice* device = GetKindDevice()) {
        // Recorded under both handles, since the request id was issued by this one client.
        device->AddMeshRequest(handle, requestId);
    }
    return Answer(reply);
}

}  // namespace qv
