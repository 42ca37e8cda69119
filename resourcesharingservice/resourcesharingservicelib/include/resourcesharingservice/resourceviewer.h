// ResourceViewer: the front end of resource sharing. It makes shared
// resources, collects them per destination name during a frame, and once per
// frame fences the frame's GPU work and hands every group to the transport;
// it can also pull resources from named sources.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <graphicsdriverinterface/renderdevicecontext.h>
#include <resourcesharingservice/sharedresource.h>
#include <resourcesharingservice/transport.h>

namespace qv::graphics::ResourceSharingService {

// No lock: every operation runs on the thread whose render context is the
// viewer's (the server's main thread). After Sync a serializer may still read
// a submitted resource on its own thread (a frame in flight to a device's
// shared memory): the caller calls WaitForReads before it draws into a
// submitted surface again; the next Sync waits for the reads as well.
class ResourceViewer {
public:
    ResourceViewer() = default;
    ~ResourceViewer();
    ResourceViewer(const ResourceViewer&) = delete;
    ResourceViewer& operator=(const ResourceViewer&) = delete;

    // Takes the transport over. True.
    bool Init(std::shared_ptr<DriverInterface::RenderDeviceContext> context, std::unique_ptr<Transport> transport);
    // A new resource with a new identifier, kept alive by the viewer.
    std::shared_ptr<SharedResource> AddResource(std::shared_ptr<DriverInterface::SurfaceResource> surface,
                                                const qv::rss::ResourceSharingConfig* config,
                                                const qv::rss::ResourceContext* context);
    // Queues resource for name at the next Sync. A resource goes at most once
    // to one name per frame. True.
    bool Submit(const std::string& name, std::shared_ptr<SharedResource> resource);
    // The source names each Sync pulls from. True.
    bool SetReceiveNames(const std::vector<std::string>& names);
    // The received resources that passed the last Sync.
    const std::vector<std::shared_ptr<SharedResource>>& GetReceivedResources() const { return m_ready; }
    // Once per frame after the frame's rendering was issued: releases the
    // previous frame's fence, fences this frame's work, sends every group and
    // pulls the receive names. False (logged "Unable to send resources") when
    // a group failed; every queued group is dropped then.
    bool Sync();
    // Returns once no serializer reads a surface submitted before; usually at
    // once, as the reads start when Sync hands the frame over (a frame that a
    // device's thread has not written yet keeps a copy instead).
    void WaitForReads();
    // Returns once every frame in flight was delivered (or failed); for
    // measurements: a frame loop never waits for the devices.
    void WaitForDeliveries();
    // Shuts the transport down and destroys it; the result of its Shutdown
    // (true when there was none).
    bool Shutdown();

private:
    std::unique_ptr<Transport> m_transport;
    std::unordered_map<std::string, std::vector<std::shared_ptr<SharedResource>>> m_outgoing;
    std::map<Uuid, std::shared_ptr<SharedResource>> m_received;
    std::vector<std::shared_ptr<SharedResource>> m_ready;
    std::vector<std::shared_ptr<SharedResource>> m_resources;
    std::vector<std::string> m_receiveNames;
    std::vector<std::shared_ptr<SharedResource>> m_receiveScratch;
    std::shared_ptr<DriverInterface::RenderDeviceContext> m_context;
    std::shared_ptr<DriverInterface::FenceResource> m_frameFence;
};

}  // namespace qv::graphics::ResourceSharingService
