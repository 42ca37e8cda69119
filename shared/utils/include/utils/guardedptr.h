// GuardedPtr: a shared or weak pointer that threads read and replace whole.
#pragma once

#include <mutex>
#include <utility>

namespace qv {

// Ptr is a std::shared_ptr or std::weak_ptr. Load returns a copy; Store
// replaces the pointer and releases the old one after the lock is dropped,
// so a destructor that runs then cannot deadlock on it. The lock is held only
// for the copy, never while user code runs.
template <typename Ptr>
class GuardedPtr {
public:
    GuardedPtr() = default;
    explicit GuardedPtr(Ptr value) : m_value(std::move(value)) {}
    GuardedPtr(const GuardedPtr&) = delete;
    GuardedPtr& operator=(const GuardedPtr&) = delete;

    Ptr Load() const {
        std::lock_guard lock(m_mutex);
        return m_value;
    }

    void Store(Ptr value) {
        {
            std::lock_guard lock(m_mutex);
            m_value.swap(value);
        }
    }

private:
    mutable std::mutex m_mutex;
    Ptr m_value;
};

}  // namespace qv
