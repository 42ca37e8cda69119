// GPUResourceSerializer: hands frames over as exported GPU memory. The
// sender keeps one surface on exportable memory, copies each frame into it on
// the GPU and sends only the memory's description (memory and semaphore
// handles, size, adapter id); a receiver on the same adapter imports that
// memory and copies the frame out.
//
// A descriptor number means nothing in another process: with a descriptor
// sender, the memory and semaphore descriptors are offered to clients over
// its socket (DescriptorSender) under the resource's identifier, and the
// description carries the socket's name and the offer's generation in place
// of the numbers; the receiver asks the socket for the resource's offer.
// Several serializers (one per resource) share one sender, each with its own
// offer. Without a sender, the numbers go as they are, good in this process
// only.
//
// Threads: no thread of its own; every call runs on the caller's thread with
// the Init context current (the server's main thread), and both futures are
// ready when the call returns. The only ordering with the peer is the
// memory's semaphore, which the two sides alternate on.
#pragma once

#include <cstdint>
#include <memory>

#include <resourcesharingservice/descriptorpassing.h>

#include <graphicsdriverinterface/adapterinfo.h>
#include <resourcesharingservice/resourceserializer.h>

namespace qv::graphics::ResourceSharingService {

class GPUResourceSerializer : public ResourceSerializer {
public:
    // The largest surface side and layer count a received description may
    // name.
    static constexpr int kMaxSide = 16384;
    static constexpr int kMaxLayers = 2048;

    // False when the context does not support GPU sharing.
    bool Init(const qv::rss::ResourceSerializer& description,
              std::shared_ptr<DriverInterface::RenderDeviceContext> context) override;
    // Releases the shared surface.
    bool Uninit() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::RESOURCE_SERIALIZER_GPU; }
    const qv::rss::ResourceSerializer& GetInfo() const override { return m_description; }
    // The payload is 8 bytes of the serializer's own; the description goes
    // in the message's gpu_info.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* message, const void** data,
                                                             uint64_t* size) override;
    // Ignores the payload. A peer on another adapter gets
    // RESULT_ADAPTER_MISMATCH; a description whose memory size cannot hold
    // the described surface is refused (RESULT_FAILURE) before any import.
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& message,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const void* data, uint64_t size) override;

    const std::shared_ptr<DriverInterface::SurfaceResource>& GetSharedSurface() const { return m_sharedSurface; }

    // Before the first frame: the sender that hands the shared memory's
    // descriptors to clients in other processes (may be null: none).
    void SetDescriptorSender(std::shared_ptr<DescriptorSender> sender) { m_descriptorSender = std::move(sender); }
    // How long a receiver waits for the sender's answer (the sender answers
    // once per frame it sends).
    static constexpr int kDescriptorWaitMs = 2000;

private:
    // A new shared surface on fresh exportable memory like source, signalled
    // once so the first wait passes, offered as key's; false when none can be
    // made.
    bool MakeSharedSurface(const std::shared_ptr<DriverInterface::SurfaceResource>& source, const Uuid& key);
    // Withdraws this serializer's offer and releases the shared surface.
    void ReleaseSharedSurface();
    void FlushContext();

    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    qv::rss::ResourceSerializer m_description;
    std::shared_ptr<DriverInterface::SurfaceResource> m_sharedSurface;
    DriverInterface::AdapterInfo m_adapterInfo;
    uint64_t m_payload = 0;
    // Sending: the offer of the shared surface's memory, under the
    // identifier of the resource it was made for; generation 0 while none.
    std::shared_ptr<DescriptorSender> m_descriptorSender;
    Uuid m_offerKey;
    uint64_t m_generation = 0;
    // Receiving: the descriptors of the imported memory and their generation
    // (0: the memory was imported by number).
    ReceivedDescriptors m_received;
};

}  // namespace qv::graphics::ResourceSharingService
