// The bounded, locked queue of samples behind every observer channel.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <channels/idata.h>
#include <utils/circularbuffer.h>

namespace qv {

// The device's thread pushes, any thread takes. Every operation holds the
// queue's mutex for its whole length; the only lock taken under it is the
// logger's.
class CircularBufferDataQueue {
public:
    explicit CircularBufferDataQueue(uint64_t capacity = CircularBuffer<std::shared_ptr<IData>>::kDefaultCapacity)
        : m_buffer(capacity) {}

    // A full queue drops its oldest sample first.
    void PushNewData(const std::shared_ptr<IData>& data);
    // Appends every queued sample, oldest first, to the end of out and empties
    // the queue; false (out unchanged) when the queue was empty.
    bool TakeAllData(std::list<std::shared_ptr<IData>>& out);
    // The newest sample, removed; older ones stay. Empty when none.
    std::shared_ptr<IData> TakeLatestData();
    // The oldest sample, removed. Empty when none.
    std::shared_ptr<IData> TakeOldestData();
    void ClearData();
    // See CircularBuffer::Resize.
    void SetCapacity(uint64_t capacity);
    uint64_t GetSize() const;
    uint64_t GetCapacity() const;

private:
    void PushNewDataImplementation(const std::shared_ptr<IData>& data);

    mutable std::mutex m_mutex;
    CircularBuffer<std::shared_ptr<IData>> m_buffer;
};

}  // namespace qv
