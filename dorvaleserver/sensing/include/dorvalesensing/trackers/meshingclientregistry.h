// MeshingClientRegistry: the meshing clients of one tracker manager, keyed
// by handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace qv {

class MeshingClient;
class ThreadedWorkQueue;
class TrackerManager;

// Owned by its tracker manager, which it reaches to forget a client's block
// states and trackers when the client goes. Handles start at 2 and are never
// reused within one registry.
//
// Threads: any (the meshing device's thread in the server). m_mutex guards
// m_clients; it is taken before a client's mutex and before the manager's.
class MeshingClientRegistry {
public:
    // trackers is the owner and outlives the registry.
    explicit MeshingClientRegistry(TrackerManager& trackers) : m_trackers(trackers) {}
    ~MeshingClientRegistry();
    MeshingClientRegistry(const MeshingClientRegistry&) = delete;
    MeshingClientRegistry& operator=(const MeshingClientRegistry&) = delete;

    // A new registered client, or MeshingClient::kInvalidHandle (logged)
    // while MeshingClient::kMaxClients exist. workQueue is not owned and must
    // outlive the client's jobs.
    uint64_t CreateClient(ThreadedWorkQueue* workQueue);
    // Empty when no client has that handle.
    std::weak_ptr<MeshingClient> GetClient(uint64_t handle);
    // Drops the client (when registered) with its requests, then forgets its
    // block states and removes its meshing trackers (in any case).
    void DestroyClient(uint64_t handle);
    // The same for every client; the registry is empty afterwards.
    void DestroyAllClients();
    size_t GetClientCount();

private:
    TrackerManager& m_trackers;
    std::mutex m_mutex;
    std::map<uint64_t, std::shared_ptr<MeshingClient>> m_clients;  // guarded by m_mutex
    std::atomic<uint64_t> m_lastHandle{1};
};

}  // namespace qv
