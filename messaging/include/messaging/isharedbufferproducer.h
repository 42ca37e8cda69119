// ISharedBufferProducer: what a shared-memory accessor and its scoped writer
// lock need of the producer channel that writes a shared buffer.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

namespace bd {
class BufferDescriptor;
}

class SharedMemoryAccessor;

// Implemented by the shared-buffer producer channel, which owns the accessor
// of its buffer. Called on the producer's own thread.
class ISharedBufferProducer {
public:
    virtual ~ISharedBufferProducer() = default;

    // Names the producer in log records.
    virtual const std::string& GetChannelName() const = 0;
    // The producer's accessor, its buffer created or resized to hold size
    // bytes; null when that failed (already logged). Owned by the producer.
    virtual SharedMemoryAccessor* GetAccessorWithSizeCheck(uint64_t size) = 0;
    // Publishes one completed write: the descriptor as the writer gave it, the
    // buffer's generation after the write (0 when the counter could not be
    // raised) and the byte range written.
    virtual void PublishSharedBufferData(const bd::BufferDescriptor& descriptor, uint64_t generation,
                                         uint64_t offset, uint64_t size) = 0;
};

}  // namespace qv
