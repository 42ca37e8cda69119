// A fixed-capacity ring buffer that overwrites its oldest item when full.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <logging/logger.h>

namespace qv {

// Items occupy Size() consecutive slots from the read index, wrapping at the
// capacity. The slots are allocated once, at construction or by Resize. Not
// thread-safe: the owner serialises every call.
template <typename T>
class CircularBuffer {
public:
    static constexpr uint64_t kDefaultCapacity = 20;

    // A capacity of 0 is replaced by kDefaultCapacity, with a warning.
    explicit CircularBuffer(uint64_t capacity = kDefaultCapacity) : m_capacity(capacity) {
        if (m_capacity == 0) {
            LOG_WARNING("Zero capacity passed to circular buffer. Using the default of %llu instead.",
                        static_cast<unsigned long long>(kDefaultCapacity));
            m_capacity = kDefaultCapacity;
        }
        m_slots = std::make_unique<T[]>(m_capacity);
    }
    ~CircularBuffer() { Clear(); }
    CircularBuffer(const CircularBuffer&) = delete;
    CircularBuffer& operator=(const CircularBuffer&) = delete;

    uint64_t Size() const { return m_size; }
    uint64_t Capacity() const { return m_capacity; }
    bool Empty() const { return m_size == 0; }
    bool Full() const { return m_size == m_capacity; }

    // When full, the new item takes the oldest item's slot.
    void Push(const T& item) {
        m_slots[m_writeIndex] = item;
        m_writeIndex = Next(m_writeIndex);
        if (m_size == m_capacity) {
            m_readIndex = m_writeIndex;
        } else {
            ++m_size;
        }
    }

    // Moves the oldest item into out; false (out untouched) when empty.
    bool PopFront(T& out) {
        if (m_size == 0) {
            return false;
        }
        out = std::move(m_slots[m_readIndex]);
        m_slots[m_readIndex] = T();
        m_readIndex = Next(m_readIndex);
        --m_size;
        return true;
    }

    // Moves the newest item into out; false (out untouched) when empty.
    bool PopBack(T& out) {
        if (m_size == 0) {
            return false;
        }
        m_writeIndex = m_writeIndex == 0 ? m_capacity - 1 : m_writeIndex - 1;
        out = std::move(m_slots[m_writeIndex]);
        m_slots[m_writeIndex] = T();
        --m_size;
        return true;
    }

    void Clear() {
        for (uint64_t i = 0, slot = m_readIndex; i < m_size; ++i, slot = Next(slot)) {
            m_slots[slot] = T();
        }
        m_size = 0;
        m_readIndex = 0;
        m_writeIndex = 0;
    }

    // Keeps the newest min(Size(), newCapacity) items in their order, at the
    // end of the new slots. A capacity of 0 or the current one is ignored,
    // with a warning.
    void Resize(uint64_t newCapacity) {
        if (newCapacity == 0 || newCapacity == m_capacity) {
            LOG_WARNING("Resize ignored. Reason: %s",
                        newCapacity == 0 ? "capacity is zero" : "new capacity is identical to current");
            return;
        }
        auto slots = std::make_unique<T[]>(newCapacity);
        uint64_t count = m_size < newCapacity ? m_size : newCapacity;
        for (uint64_t i = 0; i < count; ++i) {
            PopBack(slots[newCapacity - 1 - i]);
        }
        Clear();
        m_slots = std::move(slots);
        m_capacity = newCapacity;
        m_size = count;
        m_readIndex = count == 0 ? 0 : newCapacity - count;
        m_writeIndex = 0;
    }

private:
    uint64_t Next(uint64_t slot) const { return slot + 1 == m_capacity ? 0 : slot + 1; }

    uint64_t m_size = 0;
    uint64_t m_readIndex = 0;
    uint64_t m_writeIndex = 0;
    uint64_t m_capacity;
    std::unique_ptr<T[]> m_slots;
};

}  // namespace qv
