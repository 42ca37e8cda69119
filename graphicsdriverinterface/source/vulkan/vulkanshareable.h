// VulkanShareable: a GPU object usable from every Vulkan context of its
// group, with a native handle (or handles) of its own in each context.
//
// Threads: the group calls AddContext and RemoveContext with its own lock
// held; they take the table's mutex (after the group's) to change the table.
// FindHandles takes the table's mutex only; nothing holds it while calling
// into the group.
#pragma once

#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace qv::graphics::DriverInterface {

class VulkanRenderDeviceContext;
using VulkanContextPtr = std::shared_ptr<VulkanRenderDeviceContext>;

class VulkanShareable : public std::enable_shared_from_this<VulkanShareable> {
public:
    virtual ~VulkanShareable() = default;
    // Makes the object's handles in context; false when it cannot (logged
    // where the reason is known) or context has them already.
    virtual bool AddContext(const VulkanContextPtr& context) = 0;
    // Destroys the object's handles in context; false when it has none.
    virtual bool RemoveContext(const VulkanContextPtr& context) = 0;

    // Set by the context once the group took the object.
    void SetRegistered() { m_registered = true; }

protected:
    // Unregisters from context's group when registered (a failed Init never
    // was). Called by Release after the handles are gone.
    void LeaveGroup(const VulkanContextPtr& context);

private:
    bool m_registered = false;
};

template <typename... H>
class VulkanShareableTemplate : public VulkanShareable {
public:
    bool AddContext(const VulkanContextPtr& context) override {
        {
            std::lock_guard lock(m_tableMutex);
            if (m_table.count(context) != 0) {
                return false;
            }
        }
        std::tuple<H...> handles{};
        const bool created =
            std::apply([&](H&... out) { return CreateVkHandles(context, &out...); }, handles);
        if (!created) {
            return false;
        }
        std::lock_guard lock(m_tableMutex);
        m_table.emplace(context, handles);
        return true;
    }

    bool RemoveContext(const VulkanContextPtr& context) override {
        std::tuple<H...> handles;
        {
            std::lock_guard lock(m_tableMutex);
            auto found = m_table.find(context);
            if (found == m_table.end()) {
                return false;
            }
            handles = found->second;
            m_table.erase(found);
        }
        return std::apply([&](H... in) { return ClearVkHandles(context, in...); }, handles);
    }

    // Copies context's handles out; false (outputs untouched) for none.
    bool FindHandles(const VulkanContextPtr& context, H&... handles) {
        std::lock_guard lock(m_tableMutex);
        auto found = m_table.find(context);
        if (found == m_table.end()) {
            return false;
        }
        std::tie(handles...) = found->second;
        return true;
    }

    // Destroys the handles of every context and empties the table.
    bool ClearAllHandles() {
        std::lock_guard lock(m_tableMutex);
        bool cleared = true;
        for (auto& [context, handles] : m_table) {
            cleared = std::apply([&](H... in) { return ClearVkHandles(context, in...); }, handles) && cleared;
        }
        m_table.clear();
        return cleared;
    }

    // Whether context has handles of this object.
    bool HasContext(const VulkanContextPtr& context) {
        std::lock_guard lock(m_tableMutex);
        return m_table.count(context) != 0;
    }

protected:
    virtual bool CreateVkHandles(const VulkanContextPtr& context, H*... handles) = 0;
    virtual bool ClearVkHandles(const VulkanContextPtr& context, H... handles) = 0;

private:
    std::mutex m_tableMutex;
    std::unordered_map<VulkanContextPtr, std::tuple<H...>> m_table;
};

}  // namespace qv::graphics::DriverInterface
