// HeartbeatWatch: the watch on the hub's heartbeat, on a thread of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <utils/machineload.h>
#include <utils/messageaddress.h>
#include <utils/runclock.h>

namespace qv {
class AMessagePipeProvider;
}  // namespace qv

namespace qv::sd {

// Listens to the hub's heartbeat events and says when none came for the
// time-out. On a thread of its own rather than in the application's main
// loop: a main loop held up (a frame that waits for a device thread, which
// waits on a dead hub for a request's whole time-out) would otherwise notice
// the loss only once the hub's silence had ended that wait, tens of seconds
// late; noticed here, the loss ends every wait on the hub at once.
//
// The silence is the hub's, not the process's own: it is counted on the
// process's run clock (utils/runclock.h), so a process stopped (SIGSTOP,
// Ctrl-Z at its terminal, a debugger) for any time does not count that time
// against the hub, whose beats wait in the socket meanwhile. The time-out
// stretches with the machine's load (utils/machineload.h, looked at once it
// seems to have passed), and before the hub is taken for lost the watch
// reads what has arrived and waits kLastLookMs more (stretched alike) for a
// beat: on continuing after a stop, the beats the hub sent meanwhile reach
// the listener a moment after the watch's own wait ends.
//
// Threads: Start and Stop on one thread (the application's main thread);
// the listener is made, read and disposed of on the watch's thread, which
// also calls onHeartbeat and onLost.
class HeartbeatWatch {
public:
    // The last look's length before the stretch by the load: a few of the
    // stand-in hub's beat periods (1 s), and short beside the time-out.
    static constexpr int64_t kLastLookMs = 1000;

    struct Settings {
        // The hub's heartbeat event address and the listener's name.
        MessageAddress address;
        std::string name;
        // No heartbeat for this long of the process's run time is a lost
        // hub, when checking is on: stretched by the load, then the last
        // look.
        int64_t timeoutNs = 10'000'000'000;
        bool checkEnabled = true;
        // Each heartbeat event received.
        std::function<void()> onHeartbeat;
        // Once, when the time-out and the last look passed; the watch then
        // ends.
        std::function<void()> onLost;
        // The machine's load factor and the clock the silence is counted
        // on; tests give their own.
        std::function<double()> loadFactor = MachineLoadFactor;
        std::function<RunClock::time_point()> now = RunClock::now;
    };

    HeartbeatWatch() = default;
    // Stops the thread.
    ~HeartbeatWatch();
    HeartbeatWatch(const HeartbeatWatch&) = delete;
    HeartbeatWatch& operator=(const HeartbeatWatch&) = delete;

    // Starts the thread, which opens its listener on provider (the hub's)
    // and subscribes it to the heartbeat; returns once it did. False when
    // the listener could not be made (nothing then runs); the caller logs.
    // The time-out counts from the start.
    bool Start(AMessagePipeProvider* provider, Settings settings);
    // Ends the watch and joins its thread; nothing is called afterwards.
    // Idempotent.
    void Stop();
    // Started and not stopped since (it may have ended after onLost).
    bool IsStarted() const { return m_thread.joinable(); }

private:
    void Watch(AMessagePipeProvider* provider);

    Settings m_settings;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    // The start handshake: the thread made its listener (or failed to).
    std::mutex m_mutex;
    std::condition_variable m_started;
    bool m_ready = false;      // guarded by m_mutex
    bool m_listening = false;  // guarded by m_mutex
};

}  // namespace qv::sd
