// MeshingClientRegistry: creation, look-up and removal of meshing clients.
#include <dorvalesensing/trackers/meshingclientregistry.h>

#include <utility>

#include <logging/logger.h>

#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/trackermanager.h>

namespace qv {

// Owns the meshing clients in a map keyed by handle, and one mutex guards the map and the handle
// counter. Look-ups give out weak references, so a caller must lock one before use and may find
// the client gone. Removing clients also releases their mesh data requests and makes the trackers
// forget their handles, while the destructor just drops the clients.
MeshingClientRegistry::~MeshingClientRegistry() {
    std::map<uint64_t, std::shared_ptr<MeshingClient>> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_clients);
}

uint64_t MeshingClientRegistry::CreateClient(ThreadedWorkQueue* workQueue) {
    std::lock_guard lock(m_mutex);
    if (m_clients.size() >= MeshingClient::kMaxClients) {
        LOG_ERROR("Too many meshing clients (%zu), refusing another", MeshingClient::kMaxClients);
        return MeshingClient::kInvalidHandle;
    }
    // Handles count up and are not given again after a removal, so a stale handle does not reach a
    // newer client.
    const uint64_t handle = ++m_lastHandle;
    m_clients.emplace(handle, std::make_shared<MeshingClient>(handle, workQueue));
    return handle;
}

std::weak_ptr<MeshingClient> MeshingClientRegistry::GetClient(uint64_t handle) {
    std::lock_guard lock(m_mutex);
    auto found = m_clients.find(handle);
    return found != m_clients.end() ? found->second : nullptr;
}

void MeshingClientRegistry::DestroyClient(uint64_t handle) {
    // Declared before the lock, so it is destroyed after the unlock: if this is the last
    // reference, the client's destructor runs without m_mutex held.
    std::shared_ptr<MeshingClient> dropped;
    std::lock_guard lock(m_mutex);
    if (auto found = m_clients.find(handle); found != m_clients.end()) {
        dropped = std::move(found->second);
        dropped->ReleaseAllMeshDataRequests();
        m_clients.erase(found);
    }
    m_trackers.ForgetMeshingClient(handle);
}

void MeshingClientRegistry::DestroyAllClients() {
    std::map<uint64_t, std::shared_ptr<MeshingClient>> dropped;
    std::lock_guard lock(m_mutex);
    for (auto& [handle, client] : m_clients) {
        client->ReleaseAllMeshDataRequests();
        m_trackers.ForgetMeshingClient(handle);
    }
    dropped.swap(m_clients);
}

size_t MeshingClientRegistry::GetClientCount() {
    std::lock_guard lock(m_mutex);
    return m_clients.size();
}

}  // namespace qv
