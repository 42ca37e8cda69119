// WakeEvent on a non-blocking eventfd.
#include <utils/wakeevent.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>

namespace qv {

// Lets one thread wake another through an eventfd counter. Signal adds one to it, Clear reads it
// back to zero, and Wait alternates between Clear and ppoll until a signal is taken or the
// deadline passes. If the descriptor could not be created, Signal does nothing and Wait just
// sleeps out its time.
WakeEvent::WakeEvent() : m_descriptor(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!m_descriptor) {
        LOG_ERROR("WakeEvent failed, eventfd: %s", GetSystemErrorText(errno).c_str());
    }
}

WakeEvent::~WakeEvent() = default;

void WakeEvent::Signal() {
    if (!m_descriptor) {
        return;
    }
    const uint64_t one = 1;
    // EAGAIN means the counter is full: it is raised already.
    RetryInterrupted("write", [&] { return write(m_descriptor.Get(), &one, sizeof(one)); });
}

// One read takes the whole count, so several signals before it give a single true. With no signal
// pending the non-blocking read fails and the result is false.
bool WakeEvent::Clear() {
    if (!m_descriptor) {
        return false;
    }
    uint64_t count = 0;
    return RetryInterrupted("read", [&] { return read(m_descriptor.Get(), &count, sizeof(count)); }).Get() ==
           static_cast<ssize_t>(sizeof(count));
}

bool WakeEvent::Wait(int64_t timeoutNs) {
    if (timeoutNs < 0) {
        timeoutNs = 0;
    }
    if (!m_descriptor) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(timeoutNs));
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(timeoutNs);
    for (;;) {
        // Comes before the time check, so a timeout of 0 still takes a pending signal. After ppoll
        // returns, another thread may have taken the signal first, and then the loop waits on.
        if (Clear()) {
            return true;
        }
        const int64_t remainingNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (remainingNs <= 0) {
            return false;
        }
        pollfd descriptor{m_descriptor.Get(), POLLIN, 0};
        const auto polled = RetryInterrupted("ppoll", [&] {
            // Worked out anew on each run of the lambda, so a repeated call waits only for the
            // time left.
            const int64_t leftNs = std::max<int64_t>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count());
            const timespec wait{static_cast<time_t>(leftNs / 1'000'000'000), static_cast<long>(leftNs % 1'000'000'000)};
            return ppoll(&descriptor, 1, &wait, nullptr);
        });
        if (polled.Failed()) {
            LOG_ERROR("WakeEvent::Wait failed, %s", polled.ErrorText().c_str());
            // Sleeps out the rest, so a caller that waits in a loop doesn't spin when ppoll keeps
            // failing.
            std::this_thread::sleep_until(deadline);
            return false;
        }
    }
}

}  // namespace qv
