// BandWorkers: threads kept for the host converters, which split a picture
// into bands of rows and convert them side by side.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qv::codec {

// Owned by one converter and called by one thread at a time (the converter's
// caller). The threads start with the first Run that needs them and are
// joined by the destructor; between runs they sleep.
//
// A run cuts the rows into bands that the caller and the kept threads take
// in turn from a shared counter. The caller never waits for a thread that
// has not woken yet (on a busy machine it may not get a core for a while):
// it takes the bands left itself, and waits only for bands already begun.
class BandWorkers {
public:
    // threads: how many threads to keep besides the caller's.
    explicit BandWorkers(uint32_t threads);
    ~BandWorkers();
    BandWorkers(const BandWorkers&) = delete;
    BandWorkers& operator=(const BandWorkers&) = delete;

    // Calls work(first, end) for bands of bandSize units (the last may be
    // shorter) covering [0, count), each band once, on the calling thread
    // and the kept ones; returns when all are done. Without threads (none
    // could be started) the caller does them all.
    void Run(uint32_t count, uint32_t bandSize, const std::function<void(uint32_t, uint32_t)>& work);
    // The same for units that arrive while the run goes on: the caller first
    // calls arrive(first, end) for [0, count) in order, in steps of
    // arriveSize units (the last may be shorter), and the kept threads work
    // each band once all its units have arrived; then the caller takes the
    // bands left. When arrive fails, nothing more arrives, the bands not yet
    // begun are not worked and the run returns false once the begun ones
    // are done; else true.
    bool Run(uint32_t count, uint32_t bandSize, const std::function<void(uint32_t, uint32_t)>& work,
             uint32_t arriveSize, const std::function<bool(uint32_t, uint32_t)>& arrive);

    // How many threads to keep on this machine: its hardware threads less
    // the caller's, at most kMaxThreads.
    static uint32_t DefaultThreads();

private:
    void Start();
    void Work();
    // Takes bands until none is left. Any thread inside a run.
    void TakeBands();

    const uint32_t m_wanted;
    bool m_started = false;  // Run's thread only
    std::vector<std::thread> m_threads;

    // Set by Run before it opens the run, read by the threads inside it.
    const std::function<void(uint32_t, uint32_t)>* m_work = nullptr;
    uint32_t m_count = 0;
    uint32_t m_bandSize = 1;
    uint32_t m_bands = 0;
    std::atomic<uint32_t> m_nextBand{0};
    // The units arrived so far; a thread whose band has not all arrived
    // waits on it. m_failed: an arrival failed, no band is begun any more.
    std::atomic<uint32_t> m_arrived{0};
    std::atomic<bool> m_failed{false};

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_left;
    // Guarded by m_mutex: a run is open while m_open; m_inside threads have
    // joined it and not left; m_generation counts the runs.
    bool m_open = false;
    uint32_t m_inside = 0;
    uint64_t m_generation = 0;
    bool m_stop = false;
};

}  // namespace qv::codec
