// MeshingSerializer: the default polls and the two samples built from
// records.
#include <meshingsparsedevice/meshingserializer.h>

#include <memory>

#include <channels/protomessagedatatemplate.h>
#include <logging/logger.h>
#include <protoutils/protoutils.h>

#include "meshing2.pb.h"

namespace qv::sd {

// Turns mesh records into channel samples and supplies default polls that finish a request at
// once. Both polls return 0, which isn't kPending, so the device drops a request after its first
// poll and no sample follows. A subclass that does real work overrides the polls and calls
// SendMeshInfo or SendMesh before it returns a final value. Init has to come first, since the send
// methods publish through the producers it stores.
int MeshingSerializer::PollForMeshInfo(uint64_t, uint64_t) {
    return 0;
}

int MeshingSerializer::PollForMesh(uint64_t, uint64_t) {
    return 0;
}

// Null producers are accepted here and show up later, as false from the matching send method.
bool MeshingSerializer::Init(KindProducer<ch::MeshInfoDataEvent>* meshInfoProducer,
                             KindProducer<ch::MeshDataEvent>* meshProducer) {
    m_meshInfoProducer = meshInfoProducer;
    m_meshProducer = meshProducer;
    return true;
}

bool MeshingSerializer::SendMeshInfo(const MeshInfoRecord& info, uint64_t requestHandle, int result) {
    auto sample = std::make_shared<ProtoMessageDataTemplate<ch::MeshInfoDataEvent>>();
    ch::MeshInfoDataEvent& event = sample->event;
    // The code is unsigned in the message, so a negative result wraps: -1 arrives as 4294967295.
    event.set_result_code(static_cast<uint32_t>(result));
    event.mutable_request_handle()->set_handle(requestHandle);
    // Set ahead of the result test, so that a failed request's sample carries time 0 and not the
    // record's time.
    event.set_timestamp(0);
    if (result == 0) {
        event.set_timestamp(info.timestamp);
        LOG_VERBOSE("data_count=%u", info.blockCount);
        // The pointer is tested along with the count: a record that claims blocks but has a null
        // array gives an empty list instead of a crash.
        for (uint32_t i = 0; i < info.blockCount && info.blocks != nullptr; ++i) {
            const BlockInfoRecord& block = info.blocks[i];
            ch::MeshInfoDataEvent::BlockInfo* entry = event.add_blocks();
            ProtoUtils::ConvertTo(block.blockUid, entry->mutable_cfuid());
            ProtoUtils::ConvertTo(block.extents.center, entry->mutable_extents()->mutable_center());
            ProtoUtils::ConvertTo(block.extents.rotation, entry->mutable_extents()->mutable_rotation());
            ProtoUtils::ConvertTo(block.extents.extents, entry->mutable_extents()->mutable_extents());
            entry->set_timestamp(block.timestamp);
            // The record holds a plain int, and a bare cast could put a number into the message
            // that the enum doesn't define. Such values become Removed.
            entry->set_state(QVMeshingMeshState_IsValid(block.meshState)
                                 ? static_cast<QVMeshingMeshState>(block.meshState)
                                 : QVMeshingMeshState_Removed);
        }
    }
    // Tested only after the sample is built, so a call without a producer costs the whole
    // conversion and then discards it.
    if (m_meshInfoProducer == nullptr) {
        return false;
    }
    m_meshInfoProducer->PublishData(std::move(sample));
    return true;
}

// Two outcomes travel in one sample: the result argument becomes result_code, and the record's own
// result becomes the result field. With argument 4 the sample has code 4, result Failed, time 0
// and no blocks, whatever the record says.
bool MeshingSerializer::SendMesh(const MeshRecord& mesh, uint64_t requestHandle, int result) {
    auto sample = std::make_shared<ProtoMessageDataTemplate<ch::MeshDataEvent>>();
    ch::MeshDataEvent& event = sample->event;
    event.set_result_code(static_cast<uint32_t>(result));
    event.mutable_request_handle()->set_handle(requestHandle);
    event.set_result(QVMeshingResult_Failed);
    event.set_timestamp(0);
    if (result == 0) {
        event.set_result(QVMeshingResult_IsValid(mesh.result) ? static_cast<QVMeshingResult>(mesh.result)
                                                              : QVMeshingResult_Failed);
        event.set_timestamp(mesh.timestamp);
        LOG_VERBOSE("data_count=%u", mesh.blockCount);
        for (uint32_t i = 0; i < mesh.blockCount && mesh.blocks != nullptr; ++i) {
            const BlockMeshRecord& block = mesh.blocks[i];
            ch::MeshDataEvent::Block* entry = event.add_blocks();
            // Each block has its own result, so a mesh that succeeded may contain failed blocks.
            entry->set_result(QVMeshingResult_IsValid(block.result) ? static_cast<QVMeshingResult>(block.result)
                                                                    : QVMeshingResult_Failed);
            ProtoUtils::ConvertTo(block.blockUid, entry->mutable_cfuid());
            entry->set_level(block.level);
            entry->set_flags(block.flags);
            for (uint32_t v = 0; v < block.vertexCount && block.vertices != nullptr; ++v) {
                ProtoUtils::ConvertTo(block.vertices[v], entry->add_vertices());
            }
            for (uint32_t k = 0; k < block.indexCount && block.indices != nullptr; ++k) {
                entry->add_indices(block.indices[k]);
            }
            // Normals and confidences are optional. A null array leaves its list empty, so a
            // receiver must look at the list's size and not assume one entry per vertex.
            for (uint32_t v = 0; v < block.vertexCount && block.normals != nullptr; ++v) {
                ProtoUtils::ConvertTo(block.normals[v], entry->add_normals());
            }
            for (uint32_t v = 0; v < block.vertexCount && block.confidences != nullptr; ++v) {
                entry->add_confidence(block.confidences[v]);
            }
        }
    }
    if (m_meshProducer == nullptr) {
        return false;
    }
    m_meshProducer->PublishData(std::move(sample));
    return true;
}

}  // namespace qv::sd
