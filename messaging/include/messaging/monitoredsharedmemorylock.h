// MonitoredSharedMemoryLock: a producer's scoped writer lock on its shared
// buffer, which announces and publishes the write when it ends.
#pragma once

#include <cstdint>

#include "bufferdescriptors.pb.h"

#include <messaging/sharedmemoryaccessor.h>

namespace qv {

class ISharedBufferProducer;

// Runs on the producer's thread. The producer's size check supplies the
// accessor for the descriptor's buffer size; the lock maps it for reading and
// writing. The writer fills GetMemory(), then states the range it wrote and
// marks the lock modified; only a modified lock raises the generation,
// announces the write and publishes it when it ends. A range the accessor
// refuses is not published, and the buffer is unlocked all the same.
class MonitoredSharedMemoryLock {
public:
    // producer may be null (no memory then).
    MonitoredSharedMemoryLock(ISharedBufferProducer* producer, const bd::BufferDescriptor& descriptor,
                              int64_t timeoutMs, bool* timedOut = nullptr);
    ~MonitoredSharedMemoryLock();
    MonitoredSharedMemoryLock(const MonitoredSharedMemoryLock&) = delete;
    MonitoredSharedMemoryLock& operator=(const MonitoredSharedMemoryLock&) = delete;

    // The whole buffer, or null when it was not locked.
    void* GetMemory() const { return m_memory; }
    SharedMemoryAccessor* GetAccessor() const { return m_accessor; }

    // Bytes from the start of the buffer; 0 unless set.
    void SetOffset(uint64_t offset) { m_offset = offset; }
    // Bytes written; SharedMemoryAccessor::kToEnd (the default) means to the
    // end of the buffer.
    void SetSize(uint64_t size) { m_size = size; }
    void SetModified(bool modified) { m_modified = modified; }

private:
    ISharedBufferProducer* m_producer;
    bd::BufferDescriptor m_descriptor;
    SharedMemoryAccessor* m_accessor = nullptr;  // the producer's
    void* m_memory = nullptr;
    bool m_modified = false;
    uint64_t m_offset = 0;
    uint64_t m_size = SharedMemoryAccessor::kToEnd;
};

}  // namespace qv
