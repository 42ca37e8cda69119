// The host converters' kept threads.
#include "bandworkers.h"

#include <algorithm>
#include <system_error>

#include <logging/logger.h>

namespace qv::codec {

namespace {

// Past four threads a frame's conversion is short beside the wake-ups and
// the encoding that follows it, and the machine's other threads (the
// encoder, the renderer) want the cores.
constexpr uint32_t kMaxThreads = 3;

}  // namespace

BandWorkers::BandWorkers(uint32_t threads) : m_wanted(threads) {}

BandWorkers::~BandWorkers() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

uint32_t BandWorkers::DefaultThreads() {
    const uint32_t hardware = std::thread::hardware_concurrency();
    return std::min(hardware > 1 ? hardware - 1 : 0u, kMaxThreads);
}

void BandWorkers::Start() {
    m_started = true;
    for (uint32_t i = 0; i < m_wanted; ++i) {
        try {
            m_threads.emplace_back([this] { Work(); });
        } catch (const std::system_error& error) {
            // Fewer threads then; the caller takes what they leave.
            LOG_WARNING("BandWorkers started %zu of %u threads: %s", m_threads.size(), m_wanted, error.what());
            break;
        }
    }
}

void BandWorkers::TakeBands() {
    for (uint32_t band = m_nextBand.fetch_add(1, std::memory_order_relaxed); band < m_bands;
         band = m_nextBand.fetch_add(1, std::memory_order_relaxed)) {
        const uint32_t first = band * m_bandSize;
        const uint32_t end = std::min(first + m_bandSize, m_count);
        // Acquire: the arrived units' bytes are seen once the count is.
        for (uint32_t arrived = m_arrived.load(std::memory_order_acquire); arrived < end;
             arrived = m_arrived.load(std::memory_order_acquire)) {
            m_arrived.wait(arrived, std::memory_order_acquire);
        }
        if (m_failed.load(std::memory_order_relaxed)) {
            return;
        }
        (*m_work)(first, end);
    }
}

void BandWorkers::Run(uint32_t count, uint32_t bandSize, const std::function<void(uint32_t, uint32_t)>& work) {
    Run(count, bandSize, work, count, nullptr);
}

bool BandWorkers::Run(uint32_t count, uint32_t bandSize, const std::function<void(uint32_t, uint32_t)>& work,
                      uint32_t arriveSize, const std::function<bool(uint32_t, uint32_t)>& arrive) {
    bandSize = std::max(bandSize, 1u);
    arriveSize = std::max(arriveSize, 1u);
    const uint32_t bands = count / bandSize + (count % bandSize != 0 ? 1 : 0);
    // Calls arrive for [0, count) in its steps; false at the first failure.
    const auto arriveAll = [&] {
        for (uint32_t first = 0; arrive && first < count; first += arriveSize) {
            const uint32_t end = first + std::min(arriveSize, count - first);
            if (!arrive(first, end)) {
                return false;
            }
            m_arrived.store(end, std::memory_order_release);
            m_arrived.notify_all();
        }
        return true;
    };
    if (bands > 1 && !m_started) {
        Start();
    }
    if (bands <= 1 || m_threads.empty()) {
        if (!arriveAll()) {
            return false;
        }
        work(0, count);
        return true;
    }
    // No thread is inside a run between runs, so these are the caller's to
    // set; the lock below publishes them to the threads that join.
    m_work = &work;
    m_count = count;
    m_bandSize = bandSize;
    m_bands = bands;
    m_nextBand.store(0, std::memory_order_relaxed);
    m_failed.store(false, std::memory_order_relaxed);
    m_arrived.store(arrive ? 0 : count, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        ++m_generation;
    }
    m_wake.notify_all();
    const bool arrived = arriveAll();
    if (!arrived) {
        // The threads waiting for units that will not come give up.
        m_failed.store(true, std::memory_order_relaxed);
        m_arrived.store(count, std::memory_order_release);
        m_arrived.notify_all();
    }
    TakeBands();
    // Every band is taken: close the run to latecomers and wait for the
    // threads still converting theirs (their writes are seen after the lock).
    std::unique_lock<std::mutex> lock(m_mutex);
    m_open = false;
    m_left.wait(lock, [this] { return m_inside == 0; });
    m_work = nullptr;
    return arrived;
}

void BandWorkers::Work() {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this, &seen] { return m_stop || (m_open && m_generation != seen); });
        if (m_stop) {
            return;
        }
        seen = m_generation;
        ++m_inside;
        lock.unlock();
        TakeBands();
        lock.lock();
        if (--m_inside == 0) {
            m_left.notify_one();
        }
    }
}

}  // namespace qv::codec
