// The sample of a "Shared Buffer Data" channel: the announcement of one
// completed write into a shared buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bufferdescriptors.pb.h"
#include "channels.pb.h"

#include <channels/isharedmemorydata.h>
#include <channels/protomessagedatatemplate.h>

namespace qv {

// The bytes themselves stay in the shared memory (the ISharedMemoryData part
// stays empty); the sample names the memory, describes its contents and gives
// the generation the write produced and the range it wrote.
class SharedBufferDataChannelData : public ISharedMemoryData {
public:
    static constexpr const char* kChannelTypeName =
        ChannelTypeName<qv::ch::SharedBufferChannelDataUpdatedEvent>::kValue;

    SharedBufferDataChannelData(std::string serverMemoryId, bd::BufferDescriptor descriptor, uint64_t generation,
                                uint64_t updatedOffset, uint64_t updatedSize);
    // From a received announcement.
    explicit SharedBufferDataChannelData(const qv::ch::SharedBufferChannelDataUpdatedEvent& event);

    std::unique_ptr<google::protobuf::MessageLite> CreateMessage() const override;
    std::string GetTypeName() const override { return kChannelTypeName; }

    // The shared memory's name (the channel's name).
    const std::string& GetServerMemoryId() const { return m_serverMemoryId; }
    const bd::BufferDescriptor& GetDescriptor() const { return m_descriptor; }
    // The memory's generation after the write.
    uint64_t GetGeneration() const { return m_generation; }
    uint64_t GetUpdatedOffset() const { return m_updatedOffset; }
    uint64_t GetUpdatedSize() const { return m_updatedSize; }

private:
    std::string m_serverMemoryId;
    bd::BufferDescriptor m_descriptor;
    uint64_t m_generation;
    uint64_t m_updatedOffset;
    uint64_t m_updatedSize;
};

}  // namespace qv
