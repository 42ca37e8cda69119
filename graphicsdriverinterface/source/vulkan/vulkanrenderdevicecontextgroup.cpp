// VulkanRenderDeviceContextGroup: members, shareables, current contexts.
#include "vulkanrenderdevicecontextgroup.h"

#include <algorithm>

#include <logging/logger.h>

#include "vulkanrenderdevicecontext.h"

namespace qv::graphics::DriverInterface {

// Keeps each member context paired with each registered shareable, whichever arrives first: adding
// a context walks the shareables, and adding a shareable walks the contexts. The walk and the
// append happen under one lock, so two additions at once can neither miss a pair nor introduce it
// twice. Membership is judged by pointer identity, and adding a duplicate or removing a stranger
// is logged and refused before anything changes. Current contexts are kept by thread id and can
// only name members.
bool VulkanRenderDeviceContextGroup::AddContext(const VulkanContextPtr& context) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_contexts.begin(), m_contexts.end(), context) != m_contexts.end()) {
        LOG_ERROR("Existing context found");
        return false;
    }
    for (const auto& shareable : m_shareables) {
        shareable->AddContext(context);
    }
    m_contexts.push_back(context);
    return true;
}

bool VulkanRenderDeviceContextGroup::RemoveContext(const VulkanContextPtr& context) {
    std::lock_guard lock(m_mutex);
    auto found = std::find(m_contexts.begin(), m_contexts.end(), context);
    if (found == m_contexts.end()) {
        LOG_ERROR("Unable to find context");
        return false;
    }
    // Several threads may have the same context current, so the walk does not stop at the first
    // match. The iterator returned by erase already points to the next entry and must not be
    // advanced again.
    for (auto current = m_currentContexts.begin(); current != m_currentContexts.end();) {
        current = current->second == context ? m_currentContexts.erase(current) : std::next(current);
    }
    for (const auto& shareable : m_shareables) {
        shareable->RemoveContext(context);
    }
    m_contexts.erase(found);
    return true;
}

bool VulkanRenderDeviceContextGroup::AddShareable(const std::shared_ptr<VulkanShareable>& shareable) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_shareables.begin(), m_shareables.end(), shareable) != m_shareables.end()) {
        LOG_ERROR("Existing shareable found");
        return false;
    }
    for (const auto& context : m_contexts) {
        shareable->AddContext(context);
    }
    m_shareables.push_back(shareable);
    return true;
}

bool VulkanRenderDeviceContextGroup::RemoveShareable(const std::shared_ptr<VulkanShareable>& shareable) {
    std::lock_guard lock(m_mutex);
    auto found = std::find(m_shareables.begin(), m_shareables.end(), shareable);
    if (found == m_shareables.end()) {
        LOG_ERROR("Failed to find shareable");
        return false;
    }
    // Members are not told here; VulkanSemaphoreResource::Release, for one, clears its per-context
    // handles before it leaves the group.
    m_shareables.erase(found);
    return true;
}

bool VulkanRenderDeviceContextGroup::MakeContextCurrent(const VulkanContextPtr& context) {
    std::lock_guard lock(m_mutex);
    if (std::find(m_contexts.begin(), m_contexts.end(), context) == m_contexts.end()) {
        LOG_ERROR("Unable to find context");
        return false;
    }
    // Replaces the thread's earlier entry, if there is one. The entry then lasts until the thread
    // makes another context current or the context is removed.
    m_currentContexts[std::this_thread::get_id()] = context;
    return true;
}

VulkanContextPtr VulkanRenderDeviceContextGroup::GetCurrentContext() {
    std::lock_guard lock(m_mutex);
    auto found = m_currentContexts.find(std::this_thread::get_id());
    return found == m_currentContexts.end() ? VulkanContextPtr() : found->second;
}

size_t VulkanRenderDeviceContextGroup::GetContextCount() {
    std::lock_guard lock(m_mutex);
    return m_contexts.size();
}

size_t VulkanRenderDeviceContextGroup::GetShareableCount() {
    std::lock_guard lock(m_mutex);
    return m_shareables.size();
}

// The flag is cleared first, so a second call does nothing. The temporary from shared_from_this
// keeps the object alive while the group drops its own reference.
void VulkanShareable::LeaveGroup(const VulkanContextPtr& context) {
    if (m_registered) {
        m_registered = false;
        context->GetSharedGroup()->RemoveShareable(shared_from_this());
    }
}

}  // namespace qv::graphics::DriverInterface
