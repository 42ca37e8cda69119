// ISharedMemoryData: the base of channel samples whose data lives in a
// shared buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <channels/idata.h>

namespace qv {

// A byte count and an optional owned block of bytes (a local copy of the
// data, freed with the sample), both empty after default construction; the
// shared-buffer announcement keeps them so, its bytes staying in the shared
// memory. A sample made from a size alone counts bytes that stay in the
// shared memory, with no copy of its own. No
// virtual operation of its own: the message and the type name are the
// derived sample's. Like every sample it does not change once published, so
// readers on any thread read the block without a lock.
class ISharedMemoryData : public IData {
public:
    // The bytes of the data, whether or not a copy is held.
    uint64_t GetSize() const { return m_size; }
    // The local copy; null without one.
    const uint8_t* GetBytes() const { return m_bytes.get(); }

protected:
    ISharedMemoryData() = default;
    // size bytes, without a local copy.
    explicit ISharedMemoryData(uint64_t size) : m_size(size) {}
    // Takes bytes, a copy of size bytes (null: no copy, the size kept).
    ISharedMemoryData(std::unique_ptr<uint8_t[]> bytes, uint64_t size) : m_size(size), m_bytes(std::move(bytes)) {}

private:
    uint64_t m_size = 0;
    std::unique_ptr<uint8_t[]> m_bytes;
};

}  // namespace qv
