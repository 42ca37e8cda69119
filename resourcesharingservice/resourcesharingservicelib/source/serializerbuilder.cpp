// The serializer builder.
#include <resourcesharingservice/serializerbuilder.h>

#include <logging/logger.h>

#include <resourcesharingservice/codecresourceserializer.h>
#include <resourcesharingservice/defaultresourceserializer.h>
#include <resourcesharingservice/gpuresourceserializer.h>

namespace qv::graphics::ResourceSharingService {

// Chooses and initializes the serializer for a requested type, falling back to the default one
// when the caller allows it. Each helper returns null if initialization fails, and Build decides
// whether that becomes a fallback or goes back to the caller. The default serializer has no
// further fallback, so the result can be null even with allowFallback set. FollowDescriptorPeers
// works apart from the builder: it switches resource configurations between the GPU and default
// types as descriptor peers come and go.
std::shared_ptr<ResourceSerializer> SerializerBuilder::Build(std::shared_ptr<SharedResource> resource,
                                                             const qv::rss::ResourceSerializer& description,
                                                             bool allowFallback) {
    switch (description.type()) {
        case qv::rss::RESOURCE_SERIALIZER_DEFAULT:
            return BuildDefaultSerializer();
        case qv::rss::RESOURCE_SERIALIZER_CODEC: {
            std::shared_ptr<ResourceSerializer> serializer = BuildCodecSerializer(resource, description);
            // Without fallback the null pointer is returned as it is, so callers must test it.
            if (!serializer && allowFallback) {
                LOG_WARNING("Unable to initialize Codec serializer, fallback to Default serializer");
                return BuildDefaultSerializer();
            }
            return serializer;
        }
        case qv::rss::RESOURCE_SERIALIZER_GPU: {
            // Checked only when fallback is allowed; a caller that insists on GPU gets past this
            // even if the handles cannot be passed.
            if (allowFallback && !CanPassGpuHandles()) {
                // A handle is a descriptor number, which means nothing in
                // the client's process unless passed to it.
                LOG_VERBOSE("GPU handles cannot reach the client, using the Default serializer");
                return BuildDefaultSerializer();
            }
            std::shared_ptr<ResourceSerializer> serializer = BuildGPUSerializer();
            if (serializer) {
                return serializer;
            }
            // Without GPU sharing the plain download is the normal path, not
            // a failure: the context said once why it cannot share.
            const bool supported = m_context && m_context->IsGpuSharingSupported();
            if (!allowFallback) {
                LOG_ERROR("Unable to initialize GPU serializer");
                return {};
            }
            if (supported) {
                LOG_WARNING("Unable to initialize GPU serializer, fallback to Default serializer");
            } else {
                LOG_VERBOSE("GPU sharing is not available, using the Default serializer");
            }
            return BuildDefaultSerializer();
        }
        default:
            LOG_ERROR("Unknown serializer");
            return {};
    }
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildDefaultSerializer() {
    // Uses a fresh description, so a fallback carries over no settings of the codec or GPU
    // request.
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_DEFAULT);
    auto serializer = std::make_shared<DefaultResourceSerializer>();
    if (!serializer->Init(description, m_context)) {
        LOG_ERROR("Unable to initialize default serializer");
        return {};
    }
    return serializer;
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildGPUSerializer() {
    qv::rss::ResourceSerializer description;
    description.set_type(qv::rss::RESOURCE_SERIALIZER_GPU);
    auto serializer = std::make_shared<GPUResourceSerializer>();
    if (!serializer->Init(description, m_context)) {
        return {};
    }
    // The sender decides how AsyncSerialize publishes the memory: with one it writes generations,
    // with a null one it writes raw handle values.
    serializer->SetDescriptorSender(m_descriptorSender);
    return serializer;
}

// A description with both width and height is kept. If either is missing, both are taken from the
// surface, which also overwrites a lone width or height.
bool SerializerBuilder::CompleteCodecDescription(const SharedResource& resource,
                                                 qv::rss::ResourceSerializer* description) {
    if (description->has_codec_info() && description->codec_info().has_width() &&
        description->codec_info().has_height()) {
        return true;
    }
    const std::shared_ptr<DriverInterface::SurfaceResource>& surface = resource.GetSurface();
    if (!surface) {
        LOG_ERROR("Failed to find width and height for codec serializer");
        return false;
    }
    qv::rss::CodecResourceSerializerInfo* info = description->mutable_codec_info();
    info->set_width(surface->GetWidth());
    // The layers are counted as stacked in one tall picture: 640 x 480 with 6 layers gives a codec
    // height of 2880.
    info->set_height(surface->GetHeight() * surface->GetLayers());
    return true;
}

std::shared_ptr<ResourceSerializer> SerializerBuilder::BuildCodecSerializer(
    std::shared_ptr<SharedResource> resource, const qv::rss::ResourceSerializer& description) {
    // The caller's description is const and stays as given; the size is filled in on this copy.
    qv::rss::ResourceSerializer copy = description;
    if (!resource || !CompleteCodecDescription(*resource, &copy)) {
        return {};
    }
    auto serializer = std::make_shared<CodecResourceSerializer>();
    if (!serializer->Init(copy, m_context)) {
        LOG_ERROR("Unable to initialize codec serializer");
        return {};
    }
    return serializer;
}

// Call it repeatedly with the same seenGeneration, which holds the state between calls.
// Configurations are touched only when the peer generation changes, so a resource added later
// keeps its own type until the next change.
void FollowDescriptorPeers(DescriptorSender& sender, uint64_t* seenGeneration,
                           const std::vector<std::shared_ptr<SharedResource>>& resources) {
    const uint64_t generation = sender.UpdatePeers();
    if (generation == *seenGeneration) {
        return;
    }
    *seenGeneration = generation;
    // Both are needed: an open sender without peers has nobody to pass descriptors to, so the
    // resources go to the default serializer.
    const bool reachable = sender.IsOpen() && sender.HasPeers();
    const qv::rss::ResourceSerializerType type =
        reachable ? qv::rss::RESOURCE_SERIALIZER_GPU : qv::rss::RESOURCE_SERIALIZER_DEFAULT;
    LOG_VERBOSE("Frames asking for GPU sharing take the %s serializer", reachable ? "GPU" : "Default");
    for (const std::shared_ptr<SharedResource>& resource : resources) {
        // Resources already on the wanted type are skipped, which keeps their other serializer
        // settings.
        if (!resource || resource->GetConfig().serializer().type() == type) {
            continue;
        }
        qv::rss::ResourceSharingConfig config = resource->GetConfig();
        // Clearing first removes settings of the previous type, such as codec information, which
        // would otherwise remain beside the new type.
        config.mutable_serializer()->Clear();
        config.mutable_serializer()->set_type(type);
        resource->SetConfig(config);
    }
}

}  // namespace qv::graphics::ResourceSharingService
