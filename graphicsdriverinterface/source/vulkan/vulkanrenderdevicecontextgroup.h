// VulkanRenderDeviceContextGroup: the Vulkan contexts that share objects, the
// shareable objects introduced to each of them, and which context each thread
// made current.
//
// Threads: any; m_mutex guards every member and is held for the whole of each
// operation, the shareables' AddContext/RemoveContext included (they must not
// call back into the group). Strong references: a member context and a
// registered shareable live until removed.
#pragma once

#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "vulkanshareable.h"

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContextGroup {
public:
    // Introduces every registered shareable to context, then appends it.
    bool AddContext(const VulkanContextPtr& context);
    // Forgets it as any thread's current context, withdraws it from every
    // shareable, removes it.
    bool RemoveContext(const VulkanContextPtr& context);
    // Introduces shareable to every member, then appends it.
    bool AddShareable(const std::shared_ptr<VulkanShareable>& shareable);
    bool RemoveShareable(const std::shared_ptr<VulkanShareable>& shareable);
    // Records context as the calling thread's current context.
    bool MakeContextCurrent(const VulkanContextPtr& context);
    // The calling thread's current context; empty for none.
    VulkanContextPtr GetCurrentContext();

    size_t GetContextCount();
    size_t GetShareableCount();

private:
    std::mutex m_mutex;
    std::vector<VulkanContextPtr> m_contexts;
    std::unordered_map<std::thread::id, VulkanContextPtr> m_currentContexts;
    std::vector<std::shared_ptr<VulkanShareable>> m_shareables;
};

}  // namespace qv::graphics::DriverInterface
