// Reading console lines with poll and read.
#include "consolelinereader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace qv::sd {

bool ConsoleLineReader::TakeLine(std::string& line) {
    // Only what came since the last look is searched: a line of megabytes
    // read in blocks costs one pass, not one per block.
    const size_t end = m_pending.find('\n', m_searched);
    if (end == std::string::npos) {
        m_searched = m_pending.size();
        return false;
    }
    line.assign(m_pending, 0, end);
    m_pending.erase(0, end + 1);
    m_searched = 0;
    return true;
}

ConsoleLineReader::Result ConsoleLineReader::ReadLine(std::string& line, int timeoutMs) {
    if (TakeLine(line)) {
        return Result::kLine;
    }
    if (m_ended) {
        if (m_pending.empty()) {
            return Result::kEnd;
        }
        line.swap(m_pending);
        m_pending.clear();
        m_searched = 0;
        return Result::kLine;
    }
    if (m_fd < 0) {
        m_ended = true;
        return ReadLine(line, 0);
    }
    pollfd input{m_fd, POLLIN, 0};
    const int ready = poll(&input, 1, timeoutMs);
    if (ready < 0) {
        if (errno == EINTR) {
            return Result::kTimeout;
        }
        m_ended = true;
        return ReadLine(line, 0);
    }
    if (ready == 0) {
        return Result::kTimeout;
    }
    if ((input.revents & POLLNVAL) != 0) {
        m_ended = true;
        return ReadLine(line, 0);
    }
    char buffer[65536];
    const ssize_t count = read(m_fd, buffer, sizeof(buffer));
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) {
        return Result::kTimeout;
    }
    if (count <= 0) {
        m_ended = true;
        return ReadLine(line, 0);
    }
    m_pending.append(buffer, static_cast<size_t>(count));
    return TakeLine(line) ? Result::kLine : Result::kTimeout;
}

}  // namespace qv::sd
