// MeshingClient: mesh requests and the generation of mesh blocks from the
// cache's records.
#include <dorvalesensing/trackers/meshingclient.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <utility>

#include <glm/mat3x3.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include <logging/logger.h>
#include <utils/threadedworkqueue.h>
#include <utils/uuid.h>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/scenesensing.h>

#include "meshing2.pb.h"

namespace qv {
namespace {

// Wall-clock milliseconds since the Unix epoch. The system clock can be set back, so the
// difference of two readings is not a reliable duration.
uint64_t ClientNowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// uint64_t is unsigned long on some platforms, where passing it straight to %llu would not match
// the format.
unsigned long long Ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The unit normal of a transformed direction; zero stays zero.
glm::vec3 Normalised(const glm::vec3& v) {
    const float length = glm::length(v);
    // A NaN length fails the first test and an infinite one the second, so both give a zero normal
    // instead of spreading NaN into the mesh.
    return length > 0.0f && std::isfinite(length) ? v / length : glm::vec3(0.0f);
}

// Room for `needed` elements, growing by at least half again: a block filled
// record by record reallocates a few times, not once per record, and a
// buffer kept from an earlier block not at all.
template <typename T>
void ReserveFor(std::vector<T>& buffer, size_t needed) {
    if (buffer.capacity() < needed) {
        // With capacity 100, needing 101 reserves 150, while needing 400 reserves 400.
        buffer.reserve(std::max(needed, buffer.capacity() + buffer.capacity() / 2));
    }
}

// One record's weld: source vertex to block vertex, in open addressing over
// slots kept from record to record (a stamp tells this record's from older
// ones, so beginning a record clears nothing). Per thread: the extraction
// allocates nothing once its thread met its largest record, whatever state
// the C allocator is in. At most 2 x 65,536 slots of 12 bytes (a record
// welds at most kMaxBlockVertices vertices, at half the slots).
class RecordWeld {
public:
    static constexpr uint32_t kNone = ~uint32_t{0};

    // Empties the weld for a record of at most `vertices` block vertices.
    void Begin(size_t vertices) {
        // Picks a power of two of at least twice the vertices, so a probe always meets a stale
        // slot and ends. For 20 vertices the loop goes 16, 32, 64, giving 6 bits, mask 63 and
        // shift 26.
        size_t slots = 16;
        int bits = 4;
        while (slots < 2 * vertices) {
            slots *= 2;
            ++bits;
        }
        // The table only grows. A smaller record uses just its first slots, because m_mask and
        // m_shift follow this record's size and not the table's.
        if (m_slots.size() < slots) {
            m_slots.assign(slots, Slot{});
            m_stamp = 0;
        }
        if (++m_stamp == 0) {
            // Wrapped after 2^32 records: no slot may look current.
            std::fill(m_slots.begin(), m_slots.end(), Slot{});
            m_stamp = 1;
        }
        m_mask = slots - 1;
        // Home keeps the top bits of the 32-bit product. With 16 slots the shift is 28, and
        // sources 1, 2 and 3 start at slots 9, 3 and 13.
        m_shift = 32 - bits;
    }
    uint32_t Find(uint32_t source) const {
        for (size_t i = Home(source);; i = (i + 1) & m_mask) {
            const Slot& slot = m_slots[i];
            // A stale slot proves the source absent, since Add fills the first stale slot on the
            // same path and nothing is removed within a record.
            if (slot.stamp != m_stamp) {
                return kNone;
            }
            if (slot.source == source) {
                return slot.vertex;
            }
        }
    }
    // source is not in the weld yet.
    void Add(uint32_t source, uint32_t vertex) {
        size_t i = Home(source);
        while (m_slots[i].stamp == m_stamp) {
            i = (i + 1) & m_mask;
        }
        m_slots[i] = Slot{m_stamp, source, vertex};
    }

private:
    struct Slot {
        uint32_t stamp = 0;
        uint32_t source = 0;
        uint32_t vertex = 0;
    };
    // Fibonacci hashing: neighbouring vertex numbers land far apart.
    size_t Home(uint32_t source) const { return (source * 2654435769u) >> m_shift; }

    std::vector<Slot> m_slots;
    uint32_t m_stamp = 0;
    size_t m_mask = 0;
    int m_shift = 28;
};

// One per thread, so several workers can run FullCopyMesh at once without a lock.
thread_local RecordWeld t_recordWeld;

// Counts capacity, not size, because that is the memory a spare block holds on to. m_spareBytes is
// raised and lowered by this value, so a block's buffers must not change while it sits in
// m_spareBlocks.
size_t CapacityBytes(const MeshBlockData& data) {
    return data.indices.capacity() * sizeof(uint16_t) + data.vertices.capacity() * sizeof(glm::vec3) +
           data.normals.capacity() * sizeof(glm::vec3) + data.confidences.capacity() * sizeof(float);
}

}  // namespace

// The raw flags are kept beside the decoded ones. Bits 0, 3 and 4 are only carried along under
// their numbers: flags 0x18 sets bit3 and bit4 and leaves bit0 false.
MeshingSettings MeshingSettings::FromMessage(const sd::QVMeshingSettings& message) {
    MeshingSettings settings;
    settings.flags = message.flags();
    settings.bit0 = (settings.flags & 0x1) != 0;
    settings.withNormals = (settings.flags & kWithNormals) != 0;
    settings.withConfidence = (settings.flags & kWithConfidence) != 0;
    settings.reverseWinding = (settings.flags & kReverseWinding) != 0;
    settings.bit3 = (settings.flags & 0x8) != 0;
    settings.bit4 = (settings.flags & 0x10) != 0;
    settings.parameterA = message.reserved_param_a();
    settings.parameterB = message.reserved_param_b();
    return settings;
}

// One client.

MeshingClient::MeshingClient(uint64_t handle, ThreadedWorkQueue* workQueue)
    : m_handle(handle), m_workQueue(workQueue) {
    LOG_VERBOSE("Creating a meshing client %llu", Ull(handle));
}

MeshingClient::~MeshingClient() {
    LOG_VERBOSE("Releasing a meshing client %llu", Ull(m_handle));
    ReleaseAllMeshDataRequests();
}

void MeshingClient::SetSettings(const sd::QVMeshingSettings& settings) {
    std::lock_guard lock(m_mutex);
    m_settings = MeshingSettings::FromMessage(settings);
}

MeshingSettings MeshingClient::GetSettings() {
    std::lock_guard lock(m_mutex);
    return m_settings;
}

// Records the request under the mutex and leaves the extraction to the work queue. Returns the new
// id, or 0 when the client already has kMaxRequestsPerClient requests; released requests free
// their places.
uint64_t MeshingClient::RequestMeshData(Scene* scene, const sd::QVMeshingRequestMesh& message) {
    uint64_t requestId = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_requests.size() >= kMaxRequestsPerClient) {
            LOG_ERROR("Too many mesh requests outstanding (%zu) for client %llu, refusing another",
                      kMaxRequestsPerClient, Ull(m_handle));
            return 0;
        }
        requestId = m_nextRequestId.fetch_add(1);
        LOG_VERBOSE("Requesting Mesh Data %llu, client %llu", Ull(requestId), Ull(m_handle));
        MeshRequest& request = m_requests[requestId];
        request.clientHandle = message.client_handle().handle();
        request.requestId = requestId;
        // A copy, so a later SetSettings affects new requests only.
        request.settings = m_settings;
        request.blockRequests.reserve(message.blocks_size());
        for (const sd::QVMeshingBlockRequest& block : message.blocks()) {
            const auto& words = block.block_id().data();
            // A block id with fewer than two words is filled up with zeros instead of being
            // refused.
            request.blockRequests.push_back({words.size() > 0 ? words.Get(0) : 0, words.size() > 1 ? words.Get(1) : 0,
                                             block.block_tag()});
        }
    }
    if (m_workQueue != nullptr) {
        // Queued work does not keep the client alive; if the client is gone when its turn comes,
        // the work does nothing.
        std::weak_ptr<MeshingClient> weak = weak_from_this();
        m_workQueue->SubmitWork([weak, scene, requestId] {
            if (std::shared_ptr<MeshingClient> client = weak.lock()) {
                client->GenerateMeshData(scene, requestId);
            }
        });
    }
    return requestId;
}

// Works in three steps: copy the request under the mutex, extract the blocks without it, publish
// under it again. Other calls are not held up by the extraction, but the request may be released
// meanwhile, so it is looked up a second time.
void MeshingClient::GenerateMeshData(Scene* scene, uint64_t requestId) {
    std::vector<MeshBlockRequest> wanted;
    MeshingSettings settings;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(requestId);
        if (found == m_requests.end()) {
            LOG_ERROR("Invalid requestId %llu, client %llu", Ull(requestId), Ull(m_handle));
            return;
        }
        wanted = found->second.blockRequests;
        settings = found->second.settings;
    }

    std::vector<MeshBlockData> generated;
    // Buffers of released requests, refilled rather than allocated afresh.
    std::vector<MeshBlockData> spare;
    if (!wanted.empty()) {
        std::lock_guard lock(m_mutex);
        while (!m_spareBlocks.empty() && spare.size() < wanted.size()) {
            // Has to come before the move, which takes the buffers away and with them the capacity
            // to subtract.
            m_spareBytes -= CapacityBytes(m_spareBlocks.back());
            spare.push_back(std::move(m_spareBlocks.back()));
            m_spareBlocks.pop_back();
        }
    }
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(scene);
    if (cache && !wanted.empty()) {
        ObservedGeometryCache::BlockMapPtr map = cache->GetBlockMap();
        for (const auto& [key, weakBlock] : *map) {
            std::shared_ptr<GeometryCacheBlock> block = weakBlock.lock();
            // A dead or empty block stays in wanted and so is reported back as not delivered.
            if (!block || block->IsEmpty()) {
                continue;
            }
            const Uuid id = block->GetID();
            auto match = std::find_if(wanted.begin(), wanted.end(), [&id](const MeshBlockRequest& request) {
                return request.idFirstWord == id.GetFirstWord() && request.idSecondWord == id.GetSecondWord();
            });
            if (match == wanted.end()) {
                continue;
            }
            if (spare.empty()) {
                generated.emplace_back();
            } else {
                generated.push_back(std::move(spare.back()));
                spare.pop_back();
            }
            MeshBlockData& data = generated.back();
            ExtractBlock(block, match->tag, settings, data);
            // Each entry is served once. If a client lists an id twice, one visit to the block
            // fills the first entry and leaves the second in wanted.
            wanted.erase(match);
            std::this_thread::yield();
        }
    }

    std::lock_guard lock(m_mutex);
    // Stands before the early return so that unused spare buffers go back even when the request
    // has been released.
    KeepSpareLocked(spare);
    auto found = m_requests.find(requestId);
    if (found == m_requests.end()) {
        return;  // released while it was generated
    }
    found->second.blockData = std::move(generated);
    // What is left are the blocks that were asked for but not generated. All three fields change
    // under one lock, so GetMeshData cannot see a request that is half filled.
    found->second.blockRequests = std::move(wanted);
    found->second.pending = false;
}

void MeshingClient::ExtractBlock(const std::shared_ptr<GeometryCacheBlock>& block, uint32_t tag,
                                 const MeshingSettings& settings, MeshBlockData& data) {
    data.block = block;
    data.tag = tag;
    // clear keeps the capacity, which is what makes a block taken from the spares worth reusing.
    data.indices.clear();
    data.vertices.clear();
    data.normals.clear();
    data.confidences.clear();
    FullCopyMesh(*block, data, settings.withNormals);
    GenerateMeshedDataBlock(data, settings);
}

// The caller holds m_mutex. Accepted blocks are moved out of the vector; refused ones stay there
// and are freed with it. A block too big for the remaining room is skipped, and a smaller one
// after it can still be kept.
void MeshingClient::KeepSpareLocked(std::vector<MeshBlockData>& blocks) {
    for (MeshBlockData& data : blocks) {
        const size_t bytes = CapacityBytes(data);
        // Only buffers: a block kept here would outlive its request.
        if (data.block || bytes == 0 || m_spareBytes + bytes > kMaxSpareBlockBytes) {
            continue;
        }
        m_spareBytes += bytes;
        m_spareBlocks.push_back(std::move(data));
    }
}

// Appends the faces of all usable records to one block. Vertices are welded within a record only,
// since each record has its own transform; the indices run on from what earlier records added.
void MeshingClient::FullCopyMesh(const GeometryCacheBlock& block, MeshBlockData& data, bool withNormals) {
    GeometryCacheBlock::RecordListPtr records = block.GetData();
    RecordWeld& weld = t_recordWeld;
    for (const GeometryCacheData& record : *records) {
        GeometryCacheData::FaceSetPtr faces = record.GetFaces();
        const size_t faceCount = faces->size();
        if (faceCount == 0) {
            continue;
        }
        std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
        std::shared_ptr<NodeBase> source = record.GetSource().lock();
        // A record whose mesh entry or source node is gone adds nothing, and the rest of the block
        // is still built.
        if (!entry || !source) {
            continue;
        }
        const std::vector<uint32_t>& sourceIndices = entry->GetIndices();
        const std::vector<glm::vec3>& positions = entry->GetPositions();
        const std::vector<glm::vec3>& sourceNormals = entry->GetNormals();
        const glm::mat4& transform = record.GetTransform();
        // The inverse transpose keeps normals perpendicular to the surface under uneven scale. A
        // scale of (2, 1, 1) gives factors (0.5, 1, 1), which changes lengths, hence the
        // Normalised call below.
        const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(transform)));

        // The record adds at most this many vertices: each face's corners,
        // no more than the entry has, no more than a block holds.
        const size_t mostAdded = std::min({3 * faceCount, positions.size(), size_t{kMaxBlockVertices}});
        ReserveFor(data.indices, data.indices.size() + 3 * faceCount);
        ReserveFor(data.vertices, data.vertices.size() + mostAdded);
        if (withNormals) {
            ReserveFor(data.normals, data.normals.size() + mostAdded);
        }
        weld.Begin(mostAdded);
        for (uint32_t face : *faces) {
            // Face 4 has its corners at indices 12, 13 and 14. The last index and each vertex
            // number are checked before use.
            const size_t first = 3 * static_cast<size_t>(face);
            if (first + 2 >= sourceIndices.size() || sourceIndices[first] >= positions.size() ||
                sourceIndices[first + 1] >= positions.size() || sourceIndices[first + 2] >= positions.size()) {
                continue;  // a face the entry does not have
            }
            const uint32_t corners[3] = {sourceIndices[first], sourceIndices[first + 1], sourceIndices[first + 2]};
            // The corners not welded yet, each counted once: the face is
            // kept only when they all fit.
            size_t fresh = 0;
            for (size_t k = 0; k < 3; ++k) {
                // Corners 7, 7, 9 with none welded yet give fresh = 2, because k = 1 repeats
                // corner 0.
                const bool repeated = (k > 0 && corners[k] == corners[0]) || (k > 1 && corners[k] == corners[1]);
                fresh += !repeated && weld.Find(corners[k]) == RecordWeld::kNone ? 1 : 0;
            }
            // Tested before anything is appended, so a discarded face leaves no stray vertices. In
            // a full block, a face whose corners are all welded has fresh = 0 and is still kept.
            if (data.vertices.size() + fresh > kMaxBlockVertices) {
                LOG_WARNING("Current face has generated indices outside the acceptable range, discarding face");
                continue;
            }
            for (size_t k = 0; k < 3; ++k) {
                const uint32_t v = corners[k];
                uint32_t index = weld.Find(v);
                if (index == RecordWeld::kNone) {
                    index = static_cast<uint32_t>(data.vertices.size());
                    weld.Add(v, index);
                    data.vertices.push_back(glm::vec3(transform * glm::vec4(positions[v], 1.0f)));
                    if (withNormals) {
                        glm::vec3 normal(0.0f);
                        // A shared vertex gets its normal from the first face that welds it; later
                        // faces reuse that vertex and do not average.
                        if (v < sourceNormals.size()) {
                            normal = sourceNormals[v];
                        } else {
                            // An entry without normals: the face's own.
                            normal = glm::cross(positions[corners[1]] - positions[corners[0]],
                                                positions[corners[2]] - positions[corners[0]]);
                        }
                        data.normals.push_back(Normalised(normalMatrix * normal));
                    }
                }
                data.indices.push_back(static_cast<uint16_t>(index));
            }
        }
    }
}

// Runs on a filled block. Swapping the first and third corner turns 0, 1, 2 into 2, 1, 0, which
// flips the facing; the normals stay as they are.
void MeshingClient::GenerateMeshedDataBlock(MeshBlockData& data, const MeshingSettings& settings) {
    if (settings.reverseWinding) {
        for (size_t k = 0; k + 2 < data.indices.size(); k += 3) {
            std::swap(data.indices[k], data.indices[k + 2]);
        }
    }
    if (settings.withConfidence) {
        // Every vertex gets the constant 1.0, with no measurement behind it. When confidence is
        // not asked for, the buffer stays empty as ExtractBlock left it.
        data.confidences.assign(data.vertices.size(), 1.0f);
    }
}

// On success the pointer leads into m_requests and is used after the mutex is given up. Adding or
// erasing other requests does not move a map element, so it holds until this request is released.
uint32_t MeshingClient::GetMeshData(uint64_t requestId, MeshRequest** request) {
    *request = nullptr;
    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(requestId);
    if (found == m_requests.end()) {
        LOG_ERROR("Invalid requestId %llu, client %llu", Ull(requestId), Ull(m_handle));
        return kResultFailed;
    }
    if (found->second.pending) {
        return kResultPending;
    }
    found->second.retrievedAtMs = ClientNowMs();
    *request = &found->second;
    return kResultOk;
}

// Moves the request out under the mutex, drops the block references without it, then locks again
// to hand back the buffers. The references must go first, because KeepSpareLocked refuses data
// that still has a block.
void MeshingClient::ReleaseMeshDataRequest(uint64_t requestId) {
    MeshRequest dropped;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_requests.find(requestId);
        if (found == m_requests.end()) {
            LOG_ERROR("Invalid requestId %llu, client %llu", Ull(requestId), Ull(m_handle));
            return;
        }
        LOG_VERBOSE("Releasing meshing data requestID %llu, client %llu", Ull(requestId), Ull(m_handle));
        dropped = std::move(found->second);
        m_requests.erase(found);
    }
    // The blocks go without the client's mutex (a block's end may take the
    // cache's locks); their buffers serve the next requests.
    for (MeshBlockData& data : dropped.blockData) {
        data.block.reset();
    }
    std::lock_guard lock(m_mutex);
    KeepSpareLocked(dropped.blockData);
}

void MeshingClient::ReleaseAllMeshDataRequests() {
    // Declared before the lock, so it is destroyed after the mutex is released and the blocks end
    // outside it. The buffers are freed here, not kept as spares.
    std::map<uint64_t, MeshRequest> dropped;
    std::lock_guard lock(m_mutex);
    LOG_VERBOSE("Releasing all meshing data requests");
    dropped.swap(m_requests);
}

// Counts pending and finished requests alike until they are released, the same number
// RequestMeshData holds against its limit.
size_t MeshingClient::GetRequestCount() {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

}  // namespace qv
