// PersistentCoordFrameSerializer: the base's answers and the batching.
#include <persistentcoordframesparsedevice/persistentcoordframeserializer.h>

#include <algorithm>
#include <utility>

#include <channels/protomessagedatatemplate.h>
#include <protoutils/protoutils.h>

namespace qv::sd {

// Packs frame records into protobuf samples and hands them to the channel producer that Init
// stored, so SendPcfs can succeed only after Init got a non-null one.
bool PersistentCoordFrameSerializer::Init(PcfProducer* producer, EventDispatcher*) {
    m_producer = producer;
    return true;
}

bool PersistentCoordFrameSerializer::SendPcfs(const std::vector<PCFRecord>& records) {
    // Tested before the loop, so even an empty list fails when there is no producer.
    if (m_producer == nullptr) {
        return false;
    }
    for (size_t first = 0; first < records.size(); first += kMaxFramesPerSample) {
        // With 70 records the ranges start at 0, 32 and 64, and the last one ends at 70.
        const size_t end = std::min(records.size(), first + kMaxFramesPerSample);
        auto sample = std::make_shared<ProtoMessageDataTemplate<ch::PcfDataEvent>>();
        Pcf* pcf = sample->event.mutable_pcf();
        for (size_t i = first; i < end; ++i) {
            const PCFRecord& record = records[i];
            PcfData* frame = pcf->add_frames();
            ProtoUtils::ConvertTo(record.uid, frame->mutable_coordinate_frame_uid());
            ProtoUtils::ConvertTo(record.pose, frame->mutable_transform());
            // Calling mutable_state creates the submessage, so has_state stays false for records
            // without a state.
            if (record.state) {
                PcfState* state = frame->mutable_state();
                state->set_value_1(record.state->values[0]);
                state->set_value_2(record.state->values[1]);
                state->set_value_3(record.state->values[2]);
                state->set_value_4(record.state->values[3]);
            }
        }
        m_producer->PublishData(std::move(sample));
    }
    return true;
}

}  // namespace qv::sd
