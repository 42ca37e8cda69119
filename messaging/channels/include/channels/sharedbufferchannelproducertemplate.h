// The producer of a "Shared Buffer Data" channel: owns the accessor of the
// channel's hub-managed shared memory and announces every completed write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bufferdescriptors.pb.h"
#include "portablesharedmemoryconfiguration.pb.h"

#include <logging/logger.h>
#include <channels/channelproducertemplate.h>
#include <messaging/isharedbufferproducer.h>
#include <channels/sharedbufferhubclient.h>
#include <messaging/sharedmemoryaccessor.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

namespace qv {

// A writer takes a MonitoredSharedMemoryLock on the producer with the
// descriptor of its data: the lock finds, creates or resizes the memory
// (GetAccessorWithSizeCheck), the writer fills it and marks the range, and
// the lock's end raises the generation and publishes the announcement
// (PublishSharedBufferData) after the memory's mutex is released. The memory
// is created by the first write, not by the constructor.
//
// Used on the device's thread only: the accessor is not locked in-process.
template <typename T, typename D>
class SharedBufferChannelProducerTemplate : public ChannelProducerTemplate<T, D>, public ISharedBufferProducer {
public:
    // The descriptor (not null, not owned) names the memory and says whether
    // it may be resized.
    SharedBufferChannelProducerTemplate(AMessageContext* context, ChannelDescriptor* descriptor)
        : ChannelProducerTemplate<T, D>(context, descriptor),
          m_accessor(CreateSharedBufferHubClient(descriptor->GetName(), this->GetId()), descriptor->GetName(),
                     descriptor->IsResizable()) {}

    const std::string& GetChannelName() const override { return this->GetName(); }

    // The accessor once the memory exists and fits size: created when
    // missing, and, when resizable, resized when it is smaller than size or
    // more than twice as large. Null on failure (logged).
    SharedMemoryAccessor* GetAccessorWithSizeCheck(uint64_t size) override {
        const char* name = this->GetName().c_str();
        if (!m_accessor.Exists()) {
            LOG_INFO("Shared Memory didn't exist for channel %s, attempting to create it", name);
            // This system never fills the configuration: the memory is
            // portable only when the hub says so.
            const bool complete = m_configuration.IsInitialized();
            if (!m_accessor.Create(size, complete ? &m_configuration : nullptr)) {
                LOG_ERROR("SharedBufferChannel %s failed to create shared memory buffer", name);
                return nullptr;
            }
        }
        const uint64_t current = m_accessor.GetSize();
        if (m_accessor.IsResizable()) {
            if (current >= size && current / 2 <= size) {
                return &m_accessor;
            }
            LOG_INFO("Shared Memory requested size for producer channel %s (%llu) is different than cached size "
                     "(%llu), requesting resize",
                     name, static_cast<unsigned long long>(size), static_cast<unsigned long long>(current));
            if (m_accessor.Resize(size)) {
                return &m_accessor;
            }
            LOG_ERROR("SharedBufferChannel %s failed to resize shared memory buffer", name);
            return nullptr;
        }
        if (current >= size) {
            return &m_accessor;
        }
        LOG_ERROR("Shared Memory requested size for producer channel %s is greater than its actual size and shared "
                  "memory cannot be resized",
                  name);
        return nullptr;
    }

    void PublishSharedBufferData(const bd::BufferDescriptor& descriptor, uint64_t generation, uint64_t offset,
                                 uint64_t size) override {
        PublishBufferUpdate(descriptor, generation, offset, size);
    }

    // Publishes the announcement of a completed write on the channel; the
    // memory id is the accessor's memory name.
    void PublishBufferUpdate(bd::BufferDescriptor descriptor, uint64_t generation, uint64_t offset, uint64_t size) {
        this->PublishData(std::make_shared<D>(m_accessor.GetName(), std::move(descriptor), generation, offset, size));
    }

private:
    SharedMemoryAccessor m_accessor;
    hvx::PortableSharedMemoryConfiguration m_configuration;
};

}  // namespace qv
