// The producer's scoped writer lock on its shared buffer.
#include <messaging/monitoredsharedmemorylock.h>

#include <logging/logger.h>
#include <messaging/isharedbufferproducer.h>

namespace qv {

MonitoredSharedMemoryLock::MonitoredSharedMemoryLock(ISharedBufferProducer* producer,
                                                     const bd::BufferDescriptor& descriptor, int64_t timeoutMs,
                                                     bool* timedOut)
    : m_producer(producer), m_descriptor(descriptor) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (producer == nullptr) {
        return;
    }
    m_accessor = producer->GetAccessorWithSizeCheck(descriptor.buffersize());
    bool lockTimedOut = false;
    if (m_accessor != nullptr) {
        m_memory = m_accessor->Lock(SharedMemory::ReadWrite, timeoutMs, &lockTimedOut);
    }
    if (timedOut != nullptr) {
        *timedOut = lockTimedOut;
    }
    // A caller that asks about time-outs handles a held buffer itself.
    if (m_memory == nullptr && !(lockTimedOut && timedOut != nullptr)) {
        LOG_ERROR("Did not lock memory for %s", producer->GetChannelName().c_str());
    }
}

MonitoredSharedMemoryLock::~MonitoredSharedMemoryLock() {
    if (m_accessor == nullptr || m_memory == nullptr) {
        return;
    }
    if (m_modified) {
        m_accessor->Unlock(m_producer, m_descriptor, m_offset, m_size);
    }
    // A refused range leaves the buffer locked; nobody else would unlock it.
    if (m_accessor->IsLocked()) {
        m_accessor->Unlock();
    }
}

}  // namespace qv
