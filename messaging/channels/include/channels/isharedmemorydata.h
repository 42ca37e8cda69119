// ISharedMemoryData: the base of channel samples whose data lives in a
// shared buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include <channels/idata.h>

namespace qv {

// A byte count and an owned block of bytes (a local copy of the data, freed
// with the sample), both empty after default construction; the shared-buffer
// announcement keeps them so, its bytes staying in the shared memory. No
// virtual operation of its own: the message and the type name are the
// derived sample's. Like every sample it does not change once published, so
// readers on any thread read the block without a lock.
class ISharedMemoryData : public IData {
public:
    // The bytes of the block; 0 without one.
    uint64_t GetSize() const { return m_size; }
    // Null without a block.
    const uint8_t* GetBytes() const { return m_bytes.get(); }

protected:
    ISharedMemoryData() = default;
    // Takes bytes, a block of size bytes (null: none, size then 0).
    ISharedMemoryData(std::unique_ptr<uint8_t[]> bytes, uint64_t size)
        : m_size(bytes ? size : 0), m_bytes(std::move(bytes)) {}

private:
    uint64_t m_size = 0;
    std::unique_ptr<uint8_t[]> m_bytes;
};

}  // namespace qv
