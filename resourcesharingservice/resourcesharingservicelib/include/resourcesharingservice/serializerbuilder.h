// SerializerBuilder: makes the serializer a resource's configuration asks
// for, falling back to the default serializer where asked.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <graphicsdriverinterface/renderdevicecontext.h>
#include <resourcesharingservice/descriptorpassing.h>
#include <resourcesharingservice/resourceserializer.h>

namespace qv::graphics::ResourceSharingService {

// Used on the transport's thread, with context current there. Virtual so
// that a transport can be given another maker of serializers.
class SerializerBuilder {
public:
    // Every serializer made is initialised on context.
    explicit SerializerBuilder(std::shared_ptr<DriverInterface::RenderDeviceContext> context)
        : m_context(std::move(context)) {}
    virtual ~SerializerBuilder() = default;

    // By description's type; with allowFallback a codec or GPU serializer
    // that cannot be made is replaced by the default one. Empty (logged) on
    // failure and for unknown types. allowFallback is the sending side's
    // (the transport's Send): there a GPU serializer is made only when the
    // handles can reach the client (CanPassGpuHandles), else the client gets
    // the default serializer's download.
    std::shared_ptr<ResourceSerializer> Build(std::shared_ptr<SharedResource> resource,
                                              const qv::rss::ResourceSerializer& description, bool allowFallback);

    virtual std::shared_ptr<ResourceSerializer> BuildDefaultSerializer();
    // Empty when the context does not support GPU sharing (Build says so).
    // Given the sender, GPU serializers hand their descriptors to the clients
    // it allows. May be null.
    void SetDescriptorSender(std::shared_ptr<DescriptorSender> sender) { m_descriptorSender = std::move(sender); }
    // Whether GPU handles reach a client in another process: a descriptor
    // sender is open and knows a client.
    virtual bool CanPassGpuHandles() const {
        return m_descriptorSender && m_descriptorSender->IsOpen() && m_descriptorSender->HasPeers();
    }
    virtual std::shared_ptr<ResourceSerializer> BuildGPUSerializer();
    // Fills a missing codec width and height from the resource's surface
    // (height times layers) and makes the codec serializer; empty (logged)
    // when it cannot be made.
    virtual std::shared_ptr<ResourceSerializer> BuildCodecSerializer(std::shared_ptr<SharedResource> resource,
                                                                     const qv::rss::ResourceSerializer& description);

    // The codec description with the width and height filled in; false
    // (logged) when they are missing and the resource has no surface.
    static bool CompleteCodecDescription(const SharedResource& resource, qv::rss::ResourceSerializer* description);

protected:
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    std::shared_ptr<DescriptorSender> m_descriptorSender;
};

// For the sending side's resources made to ask for the GPU serializer: they
// ask for it while its handles can reach a client (CanPassGpuHandles with
// sender), else for the default serializer. The transport keeps a serializer
// while the type asked for stays, so a client process that comes or goes
// makes it remake theirs (a fallback to the default serializer would
// otherwise hold for good). *seenGeneration is the caller's record of the
// sender's peers (0 at first); nothing is touched while they are unchanged.
// Forgets the peers whose process ended. The transport's thread, once a
// frame before the resources are submitted.
void FollowDescriptorPeers(DescriptorSender& sender, uint64_t* seenGeneration,
                           const std::vector<std::shared_ptr<SharedResource>>& resources);

}  // namespace qv::graphics::ResourceSharingService
