// DorvaleMeshingSerializer: mesh-info events from the trackers and mesh
// events from the clients' generated data.
#include <dorvaleserver/serializers/dorvalemeshingserializer.h>

#include <memory>

#include <channels/protomessagedatatemplate.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>
#include <utils/uuid.h>

#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/meshingtracker.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include "channels.pb.h"
#include "meshing2.pb.h"

namespace qv {

// Answers polls for meshing results by turning them into protobuf events. Both polls return
// kPending and publish nothing while the work is unfinished; otherwise they publish one event, if
// there is a producer, and return its result code. Mesh info comes from a tracker found by handle,
// mesh data from a client's stored request. Each poll lets go of its tracker or request once the
// result is final, so a finished result is meant to be collected once.
int DorvaleMeshingSerializer::PollForMeshInfo(uint64_t /*clientHandle*/, uint64_t trackerHandle) {
    LOG_VERBOSE("Polling for mesh info");
    auto sample = std::make_shared<ProtoMessageDataTemplate<ch::MeshInfoDataEvent>>();
    ch::MeshInfoDataEvent& event = sample->event;
    TrackerManager& trackers = *m_trackers;
    if (std::shared_ptr<MeshingTracker> tracker = trackers.GetMeshingTracker(trackerHandle)) {
        event.set_result_code(tracker->FillMeshInfo(event));
    } else {
        LOG_ERROR("Failed to retrieve mesh tracker %llu", static_cast<unsigned long long>(trackerHandle));
        // An unknown handle still gets an event, carrying the handle that was asked for, so the
        // requester can match the failure to its request.
        event.set_result_code(5);
        event.mutable_request_handle()->set_handle(trackerHandle);
        event.set_timestamp(0);
    }
    // Read back from the event so that the found and not-found cases share the code below.
    const uint32_t result = event.result_code();
    // The half-filled sample is simply dropped, and the tracker stays for the next poll.
    if (result == kPending) {
        return kPending;
    }
    // The one-shot tracker goes before its answer is out, so a client that
    // has the answer never finds the tracker still there.
    trackers.RemoveMeshingTracker(trackerHandle);
    if (auto* producer = GetMeshInfoProducer()) {
        producer->PublishData(std::move(sample));
    }
    return static_cast<int>(result);
}

int DorvaleMeshingSerializer::PollForMesh(uint64_t clientHandle, uint64_t requestId) {
    LOG_VERBOSE("Polling for mesh data");
    // The locked pointer keeps the client alive until this method returns, which the use of data
    // below depends on.
    std::shared_ptr<MeshingClient> client = m_trackers->GetMeshingClients().GetClient(clientHandle).lock();
    MeshRequest* data = nullptr;
    // Without a client, data stays null and the code is 5, so the request ends with a failed event
    // rather than staying pending.
    const uint32_t result = client ? client->GetMeshData(requestId, &data) : 5;
    if (result == kPending) {
        return kPending;
    }
    auto sample = std::make_shared<ProtoMessageDataTemplate<ch::MeshDataEvent>>();
    ch::MeshDataEvent& event = sample->event;
    event.set_result_code(result);
    event.mutable_request_handle()->set_handle(requestId);
    // Failed is the starting value; only the branch that has copied all the blocks changes it to
    // success.
    event.set_result(sd::QVMeshingResult_Failed);
    event.set_timestamp(0);
    if (result == MeshingClient::kResultOk && data != nullptr) {
        event.set_timestamp(data->retrievedAtMs);
        for (const MeshBlockData& block : data->blockData) {
            ch::MeshDataEvent::Block* entry = event.add_blocks();
            entry->set_result(sd::QVMeshingResult_Success);
            // An entry without a block gets a default Uuid, so cfuid still holds two words.
            const Uuid id = block.block ? block.block->GetID() : Uuid();
            entry->mutable_cfuid()->add_data(id.GetFirstWord());
            entry->mutable_cfuid()->add_data(id.GetSecondWord());
            entry->set_level(block.tag);
            entry->set_flags(data->settings.flags);
            entry->mutable_vertices()->Reserve(static_cast<int>(block.vertices.size()));
            for (const glm::vec3& vertex : block.vertices) {
                ProtoUtils::ConvertTo(vertex, entry->add_vertices());
            }
            entry->mutable_indices()->Reserve(static_cast<int>(block.indices.size()));
            for (uint16_t index : block.indices) {
                entry->add_indices(index);
            }
            // Normals and confidences go out only if the request's settings asked for them;
            // otherwise the lists stay empty.
            if (data->settings.withNormals) {
                for (const glm::vec3& normal : block.normals) {
                    ProtoUtils::ConvertTo(normal, entry->add_normals());
                }
            }
            if (data->settings.withConfidence) {
                for (float confidence : block.confidences) {
                    entry->add_confidence(confidence);
                }
            }
        }
        event.set_result(sd::QVMeshingResult_Success);
    } else if (result != MeshingClient::kResultFailed) {
        LOG_WARNING("Invalid QVResult value, setting mesh data result to failed");
    }
    if (client) {
        // Comes after the blocks are copied, since data is read from the client's request.
        client->ReleaseMeshDataRequest(requestId);
    }
    if (auto* producer = GetMeshProducer()) {
        producer->PublishData(std::move(sample));
    }
    return static_cast<int>(result);
}

}  // namespace qv
