// WakeEvent on a non-blocking eventfd.
#include <utils/wakeevent.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv {

WakeEvent::WakeEvent() {
    m_descriptor = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_descriptor < 0) {
        LOG_ERROR("WakeEvent failed, eventfd: %s", GetSystemErrorText(errno).c_str());
    }
}

WakeEvent::~WakeEvent() {
    if (m_descriptor >= 0) {
        close(m_descriptor);
    }
}

void WakeEvent::Signal() {
    if (m_descriptor < 0) {
        return;
    }
    const uint64_t one = 1;
    // EAGAIN means the counter is full: it is raised already.
    while (write(m_descriptor, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

bool WakeEvent::Clear() {
    if (m_descriptor < 0) {
        return false;
    }
    uint64_t count = 0;
    ssize_t got;
    while ((got = read(m_descriptor, &count, sizeof(count))) < 0 && errno == EINTR) {
    }
    return got == sizeof(count);
}

bool WakeEvent::Wait(int64_t timeoutNs) {
    if (timeoutNs < 0) {
        timeoutNs = 0;
    }
    if (m_descriptor < 0) {
        std::this_thread::sleep_for(std::chrono::nanoseconds(timeoutNs));
        return false;
    }
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(timeoutNs);
    for (;;) {
        if (Clear()) {
            return true;
        }
        const int64_t remainingNs =
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
        if (remainingNs <= 0) {
            return false;
        }
        pollfd descriptor{m_descriptor, POLLIN, 0};
        const timespec wait{static_cast<time_t>(remainingNs / 1'000'000'000),
                            static_cast<long>(remainingNs % 1'000'000'000)};
        if (ppoll(&descriptor, 1, &wait, nullptr) < 0 && errno != EINTR) {
            LOG_ERROR("WakeEvent::Wait failed, ppoll: %s", GetSystemErrorText(errno).c_str());
            std::this_thread::sleep_until(deadline);
            return false;
        }
    }
}

}  // namespace qv
