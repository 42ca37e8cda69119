// The output monitors of a child program.
#include "processrunstate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <logging/logger.h>
#include <systemcalls/interruptedcall.h>
#include <utils/osutils.h>

namespace qv {

// Collects what a child writes to its output pipes on one thread per pipe, and keeps the write end
// of its input pipe until that is taken. Each monitor appends to its own string without a lock, so
// the strings may be read only after StopMonitors has joined the threads, as CollectOutput does.
// Stopping sets m_stop first and then writes the eventfd, which wakes a monitor that waits in
// poll.
ProcessRunState::ProcessRunState(bool captureOutput, OwnedDescriptor outputFd, OwnedDescriptor errorFd,
                                 OwnedDescriptor inputFd)
    : m_inputFd(std::move(inputFd)) {
    if (!captureOutput) {
        return;
    }
    // Made before the threads start, because they read m_stopEvent without a lock.
    m_stopEvent.Reset(eventfd(0, EFD_CLOEXEC));
    if (!m_stopEvent) {
        // Without it the monitors still end at the end of their pipes.
        LOG_ERROR("eventfd failed: %s", GetSystemErrorText(errno).c_str());
    }
    if (outputFd) {
        m_outputMonitor = std::make_unique<std::thread>([this, fd = std::move(outputFd)]() mutable {
            MonitorStandardStream(std::move(fd), m_outputText);
        });
    }
    if (errorFd) {
        m_errorMonitor = std::make_unique<std::thread>([this, fd = std::move(errorFd)]() mutable {
            MonitorStandardStream(std::move(fd), m_errorText);
        });
    }
}

ProcessRunState::~ProcessRunState() { StopMonitors(); }

void ProcessRunState::StopMonitors() {
    // The exchange lets only the first call write. The monitors never read the eventfd, so it
    // stays readable and the one write wakes both. A second call, such as the destructor's after
    // CollectOutput, finds no thread left to join.
    if (!m_stop.exchange(true) && m_stopEvent) {
        const uint64_t one = 1;
        RetryInterrupted("write", [&] { return write(m_stopEvent.Get(), &one, sizeof(one)); });
    }
    for (auto* monitor : {&m_outputMonitor, &m_errorMonitor}) {
        if (*monitor) {
            (*monitor)->join();
            monitor->reset();
        }
    }
}

void ProcessRunState::CollectOutput(ProcessResult& result) {
    StopMonitors();
    result.standardOutput = m_outputText;
    result.standardError = m_errorText;
}

OwnedDescriptor ProcessRunState::TakeInputFd() { return std::move(m_inputFd); }

void ProcessRunState::MonitorStandardStream(OwnedDescriptor pipe, std::string& text) {
    const int fd = pipe.Get();
    char buffer[16384];
    // Once stopping, the pipe is read without blocking (it is non-blocking)
    // until nothing more waits in it.
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopEvent.Get(), POLLIN, 0}};
            const auto ready = RetryInterrupted("poll", [&] { return poll(fds, m_stopEvent ? 2 : 1, -1); });
            if (ready.Failed()) {
                LOG_ERROR("error reading stdout/stderr: %s", ready.ErrorText().c_str());
                break;
            }
            stopping = fds[1].revents != 0 || m_stop;
            // When the stop event alone woke it, stopping is now set, so the next round skips poll
            // and drains the pipe.
            if (fds[0].revents == 0) {
                continue;
            }
        }
        const auto count = RetryInterrupted("read", [&] { return read(fd, buffer, sizeof(buffer)); });
        if (count.Get() > 0) {
            text.append(buffer, static_cast<size_t>(count.Get()));
        } else if (count.Get() == 0) {
            break;  // every writer closed the pipe
        } else if (count.Error() == EAGAIN) {
            // The pipe is drained. Waiting for its end instead could last as long as some other
            // process holds the write end open.
            if (stopping) {
                break;
            }
        } else {
            LOG_ERROR("error reading stdout/stderr: %s", count.ErrorText().c_str());
            break;
        }
    }
}

}  // namespace qv
