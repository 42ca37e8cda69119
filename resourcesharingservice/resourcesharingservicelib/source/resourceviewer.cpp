// The resource viewer: per-frame collection, fencing and hand-over.
#include <resourcesharingservice/resourceviewer.h>

#include <logging/logger.h>

namespace qv::graphics::ResourceSharingService {

// Runs the per-frame exchange of shared resources over one transport. Submit gathers resources by
// name, and Sync sends them behind a common fence, then receives the configured names and rebuilds
// the ready list. Received resources are kept by identifier across frames until they expire.
// Shutdown drops the transport, after which the destructor has nothing left to stop.
ResourceViewer::~ResourceViewer() {
    if (m_transport) {
        m_transport->Shutdown();
    }
}

bool ResourceViewer::Init(std::shared_ptr<DriverInterface::RenderDeviceContext> context,
                          std::unique_ptr<Transport> transport) {
    m_context = std::move(context);
    m_transport = std::move(transport);
    return true;
}

std::shared_ptr<SharedResource> ResourceViewer::AddResource(std::shared_ptr<DriverInterface::SurfaceResource> surface,
                                                            const qv::rss::ResourceSharingConfig* config,
                                                            const qv::rss::ResourceContext* context) {
    auto resource = std::make_shared<SharedResource>(std::move(surface), config, context, nullptr);
    m_resources.push_back(resource);
    return resource;
}

// Only queues the resource; it is sent by the next Sync, in one group with the others of the same
// name.
bool ResourceViewer::Submit(const std::string& name, std::shared_ptr<SharedResource> resource) {
    m_outgoing[name].push_back(std::move(resource));
    return true;
}

bool ResourceViewer::SetReceiveNames(const std::vector<std::string>& names) {
    m_receiveNames = names;
    return true;
}

void ResourceViewer::WaitForReads() {
    if (m_transport) {
        m_transport->WaitForReads();
    }
}

void ResourceViewer::WaitForDeliveries() {
    if (m_transport) {
        m_transport->WaitForDeliveries();
    }
}

bool ResourceViewer::Sync() {
    // A read of the frame before may still wait on its fence.
    WaitForReads();
    // Released only after WaitForReads, since a read may still be using this fence.
    if (m_frameFence) {
        m_frameFence->Release();
        m_frameFence.reset();
    }
    if (!m_outgoing.empty() && m_transport && m_context) {
        m_frameFence = m_context->CreateFenceResource({});
        // The flush puts the fence behind the rendering commands queued so far, so waiting on it
        // covers the contents of all groups sent below.
        m_context->Flush(m_frameFence, {});
        for (auto& [name, group] : m_outgoing) {
            for (const std::shared_ptr<SharedResource>& resource : group) {
                resource->SetFence(m_frameFence);
            }
            if (!m_transport->Send(name, group)) {
                LOG_ERROR("Unable to send resources");
                // One failed group drops the remaining ones too. Receiving is skipped, so m_ready
                // keeps the previous frame's list.
                m_outgoing.clear();
                return false;
            }
        }
    }
    m_outgoing.clear();
    m_ready.clear();
    if (!m_transport) {
        return true;
    }
    for (const std::string& name : m_receiveNames) {
        m_receiveScratch.clear();
        m_transport->Receive(name, &m_receiveScratch);
        for (const std::shared_ptr<SharedResource>& resource : m_receiveScratch) {
            // A newer resource with the same identifier replaces the older one, so each identifier
            // appears once in m_ready.
            m_received[resource->GetUuid()] = resource;
        }
    }
    for (auto it = m_received.begin(); it != m_received.end();) {
        if (it->second->IsExpired()) {
            // erase returns the next iterator, so the loop must not advance again after it.
            it = m_received.erase(it);
            continue;
        }
        // A failed wait is only logged, and the resource is still listed as ready.
        if (const auto& fence = it->second->GetFence(); fence && !fence->Wait()) {
            LOG_WARNING("Fence wait failed");
        }
        m_ready.push_back(it->second);
        ++it;
    }
    return true;
}

bool ResourceViewer::Shutdown() {
    if (!m_transport) {
        return true;
    }
    const bool result = m_transport->Shutdown();
    // Clearing the pointer makes a second Shutdown return true and keeps the destructor from
    // stopping the transport twice.
    m_transport.reset();
    return result;
}

}  // namespace qv::graphics::ResourceSharingService
