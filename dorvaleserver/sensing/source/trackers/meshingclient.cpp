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

uint64_t ClientNowMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

unsigned long long Ull(uint64_t value) {
    return static_cast<unsigned long long>(value);
}

// The unit normal of a transformed direction; zero stays zero.
glm::vec3 Normalised(const glm::vec3& v) {
    const float length = glm::length(v);
    return length > 0.0f && std::isfinite(length) ? v / length : glm::vec3(0.0f);
}

}  // namespace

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
        request.settings = m_settings;
        request.blockRequests.reserve(message.blocks_size());
        for (const sd::QVMeshingBlockRequest& block : message.blocks()) {
            const auto& words = block.block_id().data();
            request.blockRequests.push_back({words.size() > 0 ? words.Get(0) : 0, words.size() > 1 ? words.Get(1) : 0,
                                             block.block_tag()});
        }
    }
    if (m_workQueue != nullptr) {
        std::weak_ptr<MeshingClient> weak = weak_from_this();
        m_workQueue->SubmitWork([weak, scene, requestId] {
            if (std::shared_ptr<MeshingClient> client = weak.lock()) {
                client->GenerateMeshData(scene, requestId);
            }
        });
    }
    return requestId;
}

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
    std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(scene);
    if (cache && !wanted.empty()) {
        ObservedGeometryCache::BlockMapPtr map = cache->GetBlockMap();
        for (const auto& [key, weakBlock] : *map) {
            std::shared_ptr<GeometryCacheBlock> block = weakBlock.lock();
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
            MeshBlockData& data = generated.emplace_back();
            data.block = block;
            data.tag = match->tag;
            FullCopyMesh(*block, data, settings.withNormals);
            GenerateMeshedDataBlock(data, settings);
            wanted.erase(match);
            std::this_thread::yield();
        }
    }

    std::lock_guard lock(m_mutex);
    auto found = m_requests.find(requestId);
    if (found == m_requests.end()) {
        return;  // released while it was generated
    }
    found->second.blockData = std::move(generated);
    found->second.blockRequests = std::move(wanted);
    found->second.pending = false;
}

void MeshingClient::FullCopyMesh(const GeometryCacheBlock& block, MeshBlockData& data, bool withNormals) {
    GeometryCacheBlock::RecordListPtr records = block.GetData();
    for (const GeometryCacheData& record : *records) {
        GeometryCacheData::FaceSetPtr faces = record.GetFaces();
        const size_t faceCount = faces->size();
        if (faceCount == 0) {
            continue;
        }
        data.indices.reserve(data.indices.size() + 3 * faceCount);
        data.vertices.reserve(data.vertices.size() + 3 * faceCount);
        if (withNormals) {
            data.normals.reserve(data.normals.size() + 3 * faceCount);
        }
        std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
        std::shared_ptr<NodeBase> source = record.GetSource().lock();
        if (!entry || !source) {
            continue;
        }
        const std::vector<uint32_t>& sourceIndices = entry->GetIndices();
        const std::vector<glm::vec3>& positions = entry->GetPositions();
        const std::vector<glm::vec3>& sourceNormals = entry->GetNormals();
        const glm::mat4& transform = record.GetTransform();
        const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(transform)));

        std::unordered_map<uint32_t, uint16_t> welded;
        welded.reserve(3 * faceCount);
        for (uint32_t face : *faces) {
            const size_t first = 3 * static_cast<size_t>(face);
            if (first + 2 >= sourceIndices.size() || sourceIndices[first] >= positions.size() ||
                sourceIndices[first + 1] >= positions.size() || sourceIndices[first + 2] >= positions.size()) {
                continue;  // a face the entry does not have
            }
            const size_t indexMark = data.indices.size();
            const size_t vertexMark = data.vertices.size();
            uint32_t added[3];
            int addedCount = 0;
            bool fits = true;
            for (size_t k = 0; k < 3 && fits; ++k) {
                const uint32_t v = sourceIndices[first + k];
                if (auto known = welded.find(v); known != welded.end()) {
                    data.indices.push_back(known->second);
                    continue;
                }
                const size_t next = data.vertices.size();
                if (next >= kMaxBlockVertices) {
                    LOG_WARNING("Current face has generated indices outside the acceptable range, discarding face");
                    fits = false;
                    break;
                }
                data.indices.push_back(static_cast<uint16_t>(next));
                welded.emplace(v, static_cast<uint16_t>(next));
                added[addedCount++] = v;
                data.vertices.push_back(glm::vec3(transform * glm::vec4(positions[v], 1.0f)));
                if (withNormals) {
                    glm::vec3 normal(0.0f);
                    if (v < sourceNormals.size()) {
                        normal = sourceNormals[v];
                    } else {
                        // An entry without normals: the face's own.
                        normal = glm::cross(positions[sourceIndices[first + 1]] - positions[sourceIndices[first]],
                                            positions[sourceIndices[first + 2]] - positions[sourceIndices[first]]);
                    }
                    data.normals.push_back(Normalised(normalMatrix * normal));
                }
            }
            if (!fits) {
                data.indices.resize(indexMark);
                data.vertices.resize(vertexMark);
                if (withNormals) {
                    data.normals.resize(vertexMark);
                }
                for (int i = 0; i < addedCount; ++i) {
                    welded.erase(added[i]);
                }
            }
        }
    }
}

void MeshingClient::GenerateMeshedDataBlock(MeshBlockData& data, const MeshingSettings& settings) {
    if (settings.reverseWinding) {
        for (size_t k = 0; k + 2 < data.indices.size(); k += 3) {
            std::swap(data.indices[k], data.indices[k + 2]);
        }
    }
    if (settings.withConfidence) {
        data.confidences.assign(data.vertices.size(), 1.0f);
    }
}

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

void MeshingClient::ReleaseMeshDataRequest(uint64_t requestId) {
    MeshRequest dropped;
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

void MeshingClient::ReleaseAllMeshDataRequests() {
    std::map<uint64_t, MeshRequest> dropped;
    std::lock_guard lock(m_mutex);
    LOG_VERBOSE("Releasing all meshing data requests");
    dropped.swap(m_requests);
}

size_t MeshingClient::GetRequestCount() {
    std::lock_guard lock(m_mutex);
    return m_requests.size();
}

}  // namespace qv
