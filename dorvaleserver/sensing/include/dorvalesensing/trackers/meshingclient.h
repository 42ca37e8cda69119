// MeshingClient: one meshing client an application made: its settings, its
// outstanding mesh requests, and the mesh data generated for them from the
// observed-geometry cache.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <glm/vec3.hpp>

namespace qv {

namespace sd {
class QVMeshingRequestMesh;
class QVMeshingSettings;
}

class GeometryCacheBlock;
class Scene;
class ThreadedWorkQueue;

// The settings word and its bits as a client applies them.
struct MeshingSettings {
    static constexpr uint32_t kWithNormals = 0x2;
    static constexpr uint32_t kWithConfidence = 0x4;
    static constexpr uint32_t kReverseWinding = 0x20;

    uint32_t flags = 0;
    bool bit0 = false;
    bool withNormals = false;
    bool withConfidence = false;
    bool reverseWinding = false;
    bool bit3 = false;
    bool bit4 = false;
    float parameterA = 0.0f;
    float parameterB = 0.0f;

    static MeshingSettings FromMessage(const sd::QVMeshingSettings& message);
};

// One requested block: its id as two words and the client's tag.
struct MeshBlockRequest {
    uint64_t idFirstWord = 0;
    uint64_t idSecondWord = 0;
    uint32_t tag = 0;
};

// The mesh of one block: world positions, three 16-bit indices per triangle,
// and per vertex a unit normal and a confidence when the settings ask.
struct MeshBlockData {
    std::shared_ptr<GeometryCacheBlock> block;  // keeps the block while the data lives
    uint32_t tag = 0;
    std::vector<uint16_t> indices;
    std::vector<glm::vec3> vertices;
    std::vector<glm::vec3> normals;
    std::vector<float> confidences;
};

// One outstanding mesh request.
struct MeshRequest {
    uint64_t clientHandle = 0;
    uint64_t requestId = 0;
    MeshingSettings settings;    // as when the request was made
    uint64_t retrievedAtMs = 0;  // the last GetMeshData that handed it out; 0 before
    bool pending = true;         // until the generation job has stored its data
    std::vector<MeshBlockRequest> blockRequests;  // not served (yet)
    std::vector<MeshBlockData> blockData;         // in generation order
};

// Clients live in a MeshingClientRegistry (one per tracker manager) keyed by
// handle. The meshing command handler creates and destroys them and owns the
// work queue on which every client's generation jobs run, one at a time.
//
// A generation job holds only a weak reference to its client: a client
// destroyed before or while its job runs is simply not served. The job
// copies the request's block list under the client's mutex, builds the mesh
// data without it, then stores the data under it; so a poll (GetMeshData)
// never waits for a generation: it reads "pending" meanwhile.
//
// Threads: the meshing device's thread creates, destroys, changes settings,
// requests and polls; the work-queue thread generates. Locks, in order: the
// registry mutex, a client's mutex, the meshing block-state mutex, the
// tracker manager's mutex. The record GetMeshData points at changes no more
// once it is no longer pending, until the caller releases it on the same
// thread.
class MeshingClient : public std::enable_shared_from_this<MeshingClient> {
public:
    // Registered clients at a time in one registry, across all
    // applications; a creation beyond is refused.
    static constexpr size_t kMaxClients = 32;
    // Outstanding mesh requests of one client; a request beyond is refused.
    static constexpr size_t kMaxRequestsPerClient = 64;
    // Vertices one block can hold with 16-bit indices.
    static constexpr size_t kMaxBlockVertices = 65536;
    // The buffers of released requests' blocks a client keeps for its next
    // requests, in bytes of their capacity: a full block of kMaxBlockVertices
    // with normals and confidences takes about 2 MiB.
    static constexpr size_t kMaxSpareBlockBytes = size_t{8} << 20;
    // What a refused creation returns.
    static constexpr uint64_t kInvalidHandle = ~uint64_t{0};

    // Result codes of GetMeshData.
    static constexpr uint32_t kResultOk = 0;
    static constexpr uint32_t kResultPending = 1;
    static constexpr uint32_t kResultFailed = 4;

    MeshingClient(uint64_t handle, ThreadedWorkQueue* workQueue);
    ~MeshingClient();
    MeshingClient(const MeshingClient&) = delete;
    MeshingClient& operator=(const MeshingClient&) = delete;

    uint64_t GetHandle() const { return m_handle; }
    void SetSettings(const sd::QVMeshingSettings& settings);
    MeshingSettings GetSettings();

    // Records the request (pending, with a copy of the settings) and queues
    // its generation; the new request id (1, 2, ... per client), or 0
    // (logged) while kMaxRequestsPerClient are outstanding. scene must
    // outlive the job.
    uint64_t RequestMeshData(Scene* scene, const sd::QVMeshingRequestMesh& request);
    // kResultOk with *request pointing at the record (valid until released),
    // kResultPending with null while it is generated, kResultFailed (logged)
    // with null for an unknown id.
    uint32_t GetMeshData(uint64_t requestId, MeshRequest** request);
    void ReleaseMeshDataRequest(uint64_t requestId);
    void ReleaseAllMeshDataRequests();
    size_t GetRequestCount();

    // The generation of one request (the job's body; tests call it directly).
    // Its blocks refill the buffers of requests released before (up to
    // kMaxSpareBlockBytes kept a client) rather than allocating afresh.
    void GenerateMeshData(Scene* scene, uint64_t requestId);
    // The mesh of block into data, the finishing as settings ask: data is
    // emptied first, keeping its buffers, so that data refilled block after
    // block allocates only to grow.
    static void ExtractBlock(const std::shared_ptr<GeometryCacheBlock>& block, uint32_t tag,
                             const MeshingSettings& settings, MeshBlockData& data);
    // Appends the faces of every record of block to data: world positions,
    // vertices welded per record, normals through the inverse transpose of the
    // record's transform, renormalised. Faces that would need a vertex past
    // kMaxBlockVertices are left out (warning). The weld's table is the
    // calling thread's, kept from call to call.
    static void FullCopyMesh(const GeometryCacheBlock& block, MeshBlockData& data, bool withNormals);
    // Reverses the winding and adds the confidences as settings ask.
    static void GenerateMeshedDataBlock(MeshBlockData& data, const MeshingSettings& settings);

private:
    const uint64_t m_handle;
    ThreadedWorkQueue* const m_workQueue;  // not owned
    std::atomic<uint64_t> m_nextRequestId{1};
    // Moves the buffers of blocks (their block pointers already reset)
    // into m_spareBlocks, within kMaxSpareBlockBytes. With m_mutex.
    void KeepSpareLocked(std::vector<MeshBlockData>& blocks);

    std::mutex m_mutex;  // guards m_settings, m_requests and the spares
    MeshingSettings m_settings;
    std::map<uint64_t, MeshRequest> m_requests;
    // Emptied block data of released requests, for the next generation.
    std::vector<MeshBlockData> m_spareBlocks;
    size_t m_spareBytes = 0;  // their buffers' capacity
};

}  // namespace qv
