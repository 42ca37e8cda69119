// WakeEvent: a flag one thread raises to end another thread's wait, kept in a
// descriptor (Linux eventfd) so that the waiter can poll it beside others.
#pragma once

#include <cstdint>

#include <systemcalls/owneddescriptor.h>

namespace qv {

// Threads: Signal from any thread; Wait, Clear and the descriptor's polling
// by the one thread that waits. Signals raised before the waiter looks are
// kept (several count as one) until Wait or Clear takes them.
class WakeEvent {
public:
    WakeEvent();
    ~WakeEvent();
    WakeEvent(const WakeEvent&) = delete;
    WakeEvent& operator=(const WakeEvent&) = delete;

    // Raises the flag.
    void Signal();
    // Takes the flag without waiting; true when it was raised.
    bool Clear();
    // Waits up to timeoutNs nanoseconds (0: does not wait) for the flag and
    // takes it; true when it was raised. Without a descriptor (logged at
    // construction) this sleeps the whole time and returns false.
    bool Wait(int64_t timeoutNs);
    // Readable (POLLIN) while the flag is raised; -1 when eventfd failed.
    // Owned by the event.
    int GetDescriptor() const { return m_descriptor.Get(); }

private:
    OwnedDescriptor m_descriptor;
};

}  // namespace qv
