// CreateResourceViewer: the resource-sharing set-up of a device application:
// the shared-memory link on a device's channels and the file link, a
// transport with a serializer builder on the render context, and the viewer.
#pragma once

#include <memory>
#include <vector>

#include <resourcesharingservice/filelink.h>
#include <resourcesharingservice/resourceviewer.h>
#include <resourcesharingservice/sharedmemorylink.h>

namespace qv::graphics::ResourceSharingService {

// The shared buffer of every frame channel, in bytes (37.5 MiB): the largest
// frame a channel takes.
inline constexpr uint64_t kFrameBufferSize = 39321600;

// On the thread whose render context is context (current there). mule (not
// owned) outlives the viewer. GPU serializers hand their descriptors to the
// clients descriptorSender allows (may be null: none). Empty (logged by the
// part that failed) on failure.
template <typename T>
std::shared_ptr<ResourceViewer> CreateResourceViewer(sd::SparseDeviceMule<T>& mule,
                                                     std::shared_ptr<DriverInterface::RenderDeviceContext> context,
                                                     ExecutionMode mode,
                                                     std::shared_ptr<DescriptorSender> descriptorSender = nullptr) {
    auto memoryLink = std::make_unique<SharedMemoryLink<T>>(&mule, mode, kFrameBufferSize);
    if (!memoryLink->Reset()) {
        return {};
    }
    auto fileLink = std::make_unique<FileLink>();
    if (!fileLink->Reset()) {
        return {};
    }
    std::vector<std::unique_ptr<Link>> links;
    links.push_back(std::move(memoryLink));
    links.push_back(std::move(fileLink));
    std::unique_ptr<SerializerBuilder> builder = std::make_unique<SerializerBuilder>(context);
    builder->SetDescriptorSender(std::move(descriptorSender));
    auto transport = std::make_unique<Transport>();
    if (!transport->Init(links, builder)) {
        return {};
    }
    auto viewer = std::make_shared<ResourceViewer>();
    if (!viewer->Init(std::move(context), std::move(transport))) {
        return {};
    }
    return viewer;
}

}  // namespace qv::graphics::ResourceSharingService
