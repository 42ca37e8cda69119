// The output monitors of a child program.
#include "processrunstate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <logging/logger.h>
#include <utils/osutils.h>

namespace qv {

ProcessRunState::ProcessRunState(bool captureOutput, int outputFd, int errorFd, int inputFd) : m_inputFd(inputFd) {
    if (!captureOutput) {
        return;
    }
    m_stopEvent = eventfd(0, EFD_CLOEXEC);
    if (m_stopEvent < 0) {
        // Without it the monitors still end at the end of their pipes.
        LOG_ERROR("eventfd failed: %s", GetSystemErrorText(errno).c_str());
    }
    if (outputFd >= 0) {
        m_outputMonitor = std::make_unique<std::thread>(
            [this, outputFd] { MonitorStandardStream(outputFd, m_outputText); });
    }
    if (errorFd >= 0) {
        m_errorMonitor = std::make_unique<std::thread>(
            [this, errorFd] { MonitorStandardStream(errorFd, m_errorText); });
    }
}

ProcessRunState::~ProcessRunState() {
    StopMonitors();
    if (m_inputFd >= 0) {
        close(m_inputFd);
    }
    if (m_stopEvent >= 0) {
        close(m_stopEvent);
    }
}

void ProcessRunState::StopMonitors() {
    if (!m_stop.exchange(true) && m_stopEvent >= 0) {
        uint64_t one = 1;
        while (write(m_stopEvent, &one, sizeof(one)) < 0 && errno == EINTR) {
        }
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

int ProcessRunState::TakeInputFd() {
    int fd = m_inputFd;
    m_inputFd = -1;
    return fd;
}

void ProcessRunState::MonitorStandardStream(int fd, std::string& text) {
    char buffer[16384];
    // Once stopping, the pipe is read without blocking (it is non-blocking)
    // until nothing more waits in it.
    bool stopping = false;
    for (;;) {
        if (!stopping) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopEvent, POLLIN, 0}};
            int ready = poll(fds, m_stopEvent >= 0 ? 2 : 1, -1);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                LOG_ERROR("error reading stdout/stderr: %s", GetSystemErrorText(errno).c_str());
                break;
            }
            stopping = fds[1].revents != 0 || m_stop;
            if (fds[0].revents == 0) {
                continue;
            }
        }
        ssize_t count = read(fd, buffer, sizeof(buffer));
        if (count > 0) {
            text.append(buffer, static_cast<size_t>(count));
        } else if (count == 0) {
            break;  // every writer closed the pipe
        } else if (errno == EAGAIN) {
            if (stopping) {
                break;
            }
        } else if (errno != EINTR) {
            LOG_ERROR("error reading stdout/stderr: %s", GetSystemErrorText(errno).c_str());
            break;
        }
    }
    close(fd);
}

}  // namespace qv
