// SharedResource: a surface handed to other processes once per frame, with
// the fence of the work that drew it, its per-frame context, the sharing
// configuration that names its serializer, its identifier and its expiry.
#pragma once

#include <cstdint>
#include <memory>

#include "resourcesharingservice.pb.h"

#include <graphicsdriverinterface/resource.h>
#include <utils/uuid.h>

namespace qv::graphics::ResourceSharingService {

// The monotonic clock in nanoseconds.
int64_t GetMonotonicTimeNs();

// No lock. Made and changed on the thread that owns the render context (the
// server's main thread); while the transport sends it, a serializer's worker
// may read the surface, fence, configuration and identifier, and the transport
// waits for every result before the owner changes it again. Held through
// std::shared_ptr.
class SharedResource {
public:
    // How long a resource lives after its construction or its last SetContext.
    static constexpr int64_t kLifetimeNs = 1000000000;

    // Null config and context give empty messages; a null uuid draws a new
    // random identifier.
    SharedResource(std::shared_ptr<DriverInterface::SurfaceResource> surface,
                   const qv::rss::ResourceSharingConfig* config, const qv::rss::ResourceContext* context,
                   const Uuid* uuid);

    // Empty for a resource announced by a peer before a surface was made.
    const std::shared_ptr<DriverInterface::SurfaceResource>& GetSurface() const { return m_surface; }
    void SetSurface(std::shared_ptr<DriverInterface::SurfaceResource> surface) { m_surface = std::move(surface); }
    // Empty until one is attached.
    const std::shared_ptr<DriverInterface::FenceResource>& GetFence() const { return m_fence; }
    void SetFence(std::shared_ptr<DriverInterface::FenceResource> fence) { m_fence = std::move(fence); }

    const qv::rss::ResourceContext& GetContext() const { return m_context; }
    // Copies the context and restarts the deadline.
    void SetContext(const qv::rss::ResourceContext& context);
    const qv::rss::ResourceSharingConfig& GetConfig() const { return m_config; }
    // Copies the configuration; the deadline is not touched.
    void SetConfig(const qv::rss::ResourceSharingConfig& config) { m_config = config; }

    const Uuid& GetUuid() const { return m_uuid; }
    // From the deadline on (kLifetimeNs after construction or SetContext).
    bool IsExpired() const { return GetMonotonicTimeNs() >= m_deadlineNs; }
    int64_t GetDeadlineNs() const { return m_deadlineNs; }

private:
    std::shared_ptr<DriverInterface::SurfaceResource> m_surface;
    std::shared_ptr<DriverInterface::FenceResource> m_fence;
    qv::rss::ResourceContext m_context;
    qv::rss::ResourceSharingConfig m_config;
    const Uuid m_uuid;
    int64_t m_deadlineNs;
};

// The words of an identifier as the messages carry them: uuid_high is the
// first word, uuid_low the second.
inline Uuid UuidFromWords(uint64_t high, uint64_t low) { return Uuid(high, low); }

}  // namespace qv::graphics::ResourceSharingService
