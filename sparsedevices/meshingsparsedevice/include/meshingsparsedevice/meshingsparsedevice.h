// MeshingSparseDevice: the simulated meshing service: mesh information (the
// blocks in a box) and meshes of chosen blocks, answered later on the "Mesh
// Info" and "Mesh" channels.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <sparsedevice/sparsedevice.h>

#include <meshingsparsedevice/meshingserializer.h>

namespace qv::sd {

class MeshingCommandHandler;

// A scheduler: the command handler queues (client handle, request handle)
// pairs, and every update pass polls each pending pair once through the
// serializer, dropping those whose poll did not answer pending. The work
// itself is the server's.
//
// Threads: everything runs on the device thread; each queue has its own
// mutex, held while its pairs are polled (a poll must not queue into the
// queue it is polled from).
class MeshingSparseDevice : public SparseDevice {
public:
    using Request = std::pair<uint64_t, uint64_t>;  // client handle, request handle

    // Takes handler and serializer (null: the kind's defaults) and owns both.
    explicit MeshingSparseDevice(std::unique_ptr<MeshingCommandHandler> handler = nullptr,
                                 std::unique_ptr<MeshingSerializer> serializer = nullptr);
    ~MeshingSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& data, SparseDeviceApplication* application) override;
    bool OnUpdate() override;
    void OnDeviceUnregistered(const std::string& deviceName) override;

    // Appends to the queue; no check for duplicates.
    void AddMeshInfoRequest(uint64_t clientHandle, uint64_t requestHandle);
    void AddMeshRequest(uint64_t clientHandle, uint64_t requestHandle);
    std::vector<Request> GetMeshInfoRequests();
    std::vector<Request> GetMeshRequests();

private:
    std::unique_ptr<MeshingSerializer> m_serializer;
    std::mutex m_meshInfoMutex;  // guards m_meshInfoRequests
    std::vector<Request> m_meshInfoRequests;
    std::mutex m_meshMutex;  // guards m_meshRequests
    std::vector<Request> m_meshRequests;
};

}  // namespace qv::sd
