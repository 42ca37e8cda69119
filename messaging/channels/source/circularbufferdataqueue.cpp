// The locked sample queue of an observer channel.
#include <channels/circularbufferdataqueue.h>

#include <logging/logger.h>

namespace qv {

// Wraps a ring buffer in a mutex so that one thread can push samples while another takes them out.
// When the buffer is full, a push gives up the oldest sample, so a slow reader loses history and
// not news. The takers remove what they return.
void CircularBufferDataQueue::PushNewData(const std::shared_ptr<IData>& data) {
    std::lock_guard lock(m_mutex);
    PushNewDataImplementation(data);
}

// Takes no lock itself; PushNewData calls it with m_mutex held.
void CircularBufferDataQueue::PushNewDataImplementation(const std::shared_ptr<IData>& data) {
    if (m_buffer.Full()) {
        LOG_VERBOSE("Observer buffer full - older data will be discarded.");
    }
    m_buffer.Push(data);
}

bool CircularBufferDataQueue::TakeAllData(std::list<std::shared_ptr<IData>>& out) {
    std::lock_guard lock(m_mutex);
    // Read before the loop, which leaves the buffer empty.
    bool any = !m_buffer.Empty();
    std::shared_ptr<IData> item;
    while (m_buffer.PopFront(item)) {
        // Appends, so what the caller already had in out stays in front.
        out.push_back(std::move(item));
    }
    return any;
}

std::shared_ptr<IData> CircularBufferDataQueue::TakeLatestData() {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<IData> item;
    // On an empty buffer item stays null, and that null is the answer.
    m_buffer.PopBack(item);
    return item;
}

std::shared_ptr<IData> CircularBufferDataQueue::TakeOldestData() {
    std::lock_guard lock(m_mutex);
    std::shared_ptr<IData> item;
    m_buffer.PopFront(item);
    return item;
}

void CircularBufferDataQueue::ClearData() {
    std::lock_guard lock(m_mutex);
    m_buffer.Clear();
}

void CircularBufferDataQueue::SetCapacity(uint64_t capacity) {
    std::lock_guard lock(m_mutex);
    m_buffer.Resize(capacity);
}

uint64_t CircularBufferDataQueue::GetSize() const {
    std::lock_guard lock(m_mutex);
    return m_buffer.Size();
}

uint64_t CircularBufferDataQueue::GetCapacity() const {
    std::lock_guard lock(m_mutex);
    return m_buffer.Capacity();
}

}  // namespace qv
