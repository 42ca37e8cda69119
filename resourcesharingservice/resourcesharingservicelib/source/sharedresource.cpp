// Shared resources: construction, context and expiry.
#include <resourcesharingservice/sharedresource.h>

#include <chrono>

namespace qv::graphics::ResourceSharingService {

// Gives a shared resource its identity, its own copies of context and config, and a steady-clock
// deadline that lies kLifetimeNs after its last SetContext, or after construction if there was
// none.
int64_t GetMonotonicTimeNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A null uuid means a generated one; a null config or context leaves that member at its default.
SharedResource::SharedResource(std::shared_ptr<DriverInterface::SurfaceResource> surface,
                               const qv::rss::ResourceSharingConfig* config, const qv::rss::ResourceContext* context,
                               const Uuid* uuid)
    : m_surface(std::move(surface)),
      m_uuid(uuid != nullptr ? *uuid : Uuid::Generate()),
      m_deadlineNs(GetMonotonicTimeNs() + kLifetimeNs) {
    if (context != nullptr) {
        m_context = *context;
    }
    if (config != nullptr) {
        m_config = *config;
    }
}

void SharedResource::SetContext(const qv::rss::ResourceContext& context) {
    // MergeFrom alone would let fields absent from the new context keep their old values.
    m_context.Clear();
    m_context.MergeFrom(context);
    m_deadlineNs = GetMonotonicTimeNs() + kLifetimeNs;
}

}  // namespace qv::graphics::ResourceSharingService
