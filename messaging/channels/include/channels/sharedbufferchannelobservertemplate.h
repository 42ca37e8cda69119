// The observer of a "Shared Buffer Data" channel: queues the announcements
// and owns the accessor through which a reader maps the announced memory.
#pragma once

#include <cstdint>
#include <string>

#include <logging/logger.h>
#include <channels/channelobservertemplate.h>
#include <channels/sharedbufferhubclient.h>
#include <messaging/sharedmemoryaccessor.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

namespace qv {

// A reader takes the newest announcement (GetLatestData), gets the accessor
// for the size it needs, locks it for reading at the announced generation
// (SharedMemoryReadLock) and reads the announced range. The observer never
// creates or resizes memory.
//
// Readers serialise their use of the accessor (one lock at a time).
template <typename T, typename D>
class SharedBufferChannelObserverTemplate : public ChannelObserverTemplate<T, D> {
public:
    // No pointer is owned; the descriptor is not null.
    SharedBufferChannelObserverTemplate(AMessageContext* context, AMessagePipeEventListener* listener,
                                        ChannelDescriptor* descriptor)
        : ChannelObserverTemplate<T, D>(context, listener, descriptor),
          m_accessor(CreateSharedBufferHubClient(descriptor->GetName(), this->GetId()), descriptor->GetName(),
                     descriptor->IsResizable()) {}

    // The accessor once the memory exists and holds size bytes; a resizable
    // memory of another size is looked up at the hub again first. Null on
    // failure (logged).
    SharedMemoryAccessor* GetAccessorWithSizeCheck(uint64_t size) {
        const char* name = this->GetName().c_str();
        if (!m_accessor.Exists()) {
            LOG_ERROR("SharedBufferChannel %s does not yet exist", name);
            return nullptr;
        }
        uint64_t current = m_accessor.GetSize();
        if (m_accessor.IsResizable() && (current < size || current / 2 > size)) {
            LOG_INFO("Shared Memory requested size for observer channel %s is different than cached size, requesting "
                     "reset",
                     name);
            if (!m_accessor.Reset()) {
                LOG_ERROR("SharedBufferChannel %s failed to find updated shared memory buffer", name);
                return nullptr;
            }
            current = m_accessor.GetSize();
        }
        if (current >= size) {
            return &m_accessor;
        }
        LOG_ERROR("Shared Memory requested size for observer channel %s is greater than its actual size and shared "
                  "memory cannot be resized",
                  name);
        return nullptr;
    }

private:
    SharedMemoryAccessor m_accessor;
};

}  // namespace qv
