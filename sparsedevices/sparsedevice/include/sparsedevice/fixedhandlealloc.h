// Hands out and tracks the small integer handles 0 to N-1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>

namespace qv {

// Keeps only which handles are in use; the lowest free handle is handed out
// first. Not locked: the owner keeps calls on one allocator from overlapping.
template <size_t N>
class FixedHandleAlloc {
public:
    FixedHandleAlloc() = default;
    virtual ~FixedHandleAlloc() = default;

    // The lowest handle not in use, marked used; false (handle untouched)
    // when all N are in use.
    virtual bool Allocate(uint64_t* handle) {
        if (handle == nullptr || m_usedHandles.size() >= N) {
            return false;
        }
        uint64_t candidate = 0;
        for (uint64_t used : m_usedHandles) {
            if (used > candidate) {
                break;
            }
            ++candidate;
        }
        m_usedHandles.insert(candidate);
        *handle = candidate;
        return true;
    }

    // Marks a handle the caller chose; false when it is in use or N or more.
    virtual bool Reserve(uint64_t handle) {
        if (handle >= N || IsAllocated(handle)) {
            return false;
        }
        m_usedHandles.insert(handle);
        return true;
    }

    // False when the handle was not in use.
    virtual bool Release(uint64_t handle) { return m_usedHandles.erase(handle) > 0; }

    virtual bool IsAllocated(uint64_t handle) { return m_usedHandles.count(handle) > 0; }

    // Releases every handle, 0 to N-1 in order; true.
    virtual bool ReleaseAll() {
        for (uint64_t handle = 0; handle < N; ++handle) {
            Release(handle);
        }
        return true;
    }

    // The handles in use, ascending.
    virtual std::set<uint64_t> GetAllocatedHandles() { return m_usedHandles; }

private:
    std::set<uint64_t> m_usedHandles;
};

}  // namespace qv
