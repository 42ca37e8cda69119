// Shared-buffer announcements as channel samples.
#include <channels/sharedbufferdatachanneldata.h>

namespace qv {

// Carries a shared-buffer announcement (memory id, buffer descriptor, generation and updated
// range) between its protobuf event and a channel sample. One constructor takes the plain values,
// the other reads them from a received event, and CreateMessage writes them back out.
SharedBufferDataChannelData::SharedBufferDataChannelData(std::string serverMemoryId, bd::BufferDescriptor descriptor,
                                                         uint64_t generation, uint64_t updatedOffset,
                                                         uint64_t updatedSize)
    : m_serverMemoryId(std::move(serverMemoryId)),
      m_descriptor(std::move(descriptor)),
      m_generation(generation),
      m_updatedOffset(updatedOffset),
      m_updatedSize(updatedSize) {}

SharedBufferDataChannelData::SharedBufferDataChannelData(const qv::ch::SharedBufferChannelDataUpdatedEvent& event)
    : SharedBufferDataChannelData(event.server_memory_id(), event.descriptor(), event.generation(),
                                  event.updated_offset(), event.updated_size()) {}

// Builds a new event on each call and hands its ownership to the caller; the sample keeps its own
// values, so it can be turned into a message repeatedly.
std::unique_ptr<google::protobuf::MessageLite> SharedBufferDataChannelData::CreateMessage() const {
    auto event = std::make_unique<qv::ch::SharedBufferChannelDataUpdatedEvent>();
    event->set_server_memory_id(m_serverMemoryId);
    *event->mutable_descriptor() = m_descriptor;
    event->set_generation(m_generation);
    event->set_updated_offset(m_updatedOffset);
    event->set_updated_size(m_updatedSize);
    return event;
}

}  // namespace qv
