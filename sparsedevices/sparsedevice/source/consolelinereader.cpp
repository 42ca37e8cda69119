// Reading console lines with poll and read.
#include "consolelinereader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <systemcalls/interruptedcall.h>

namespace qv::sd {

// Hands out the first whole line held in m_pending and leaves what follows it there. When there is
// none, line stays untouched.
bool ConsoleLineReader::TakeLine(std::string& line) {
    // Only what came since the last look is searched: a line of megabytes
    // read in blocks costs one pass, not one per block.
    const size_t end = m_pending.find('\n', m_searched);
    if (end == std::string::npos) {
        // With "ab" pending this becomes 2; when "c\nd" arrives, the next search starts at 2,
        // finds the line end at 3, hands out "abc" and keeps "d".
        m_searched = m_pending.size();
        return false;
    }
    line.assign(m_pending, 0, end);
    m_pending.erase(0, end + 1);
    // The bytes left over moved to the front and have not been searched, and they may hold further
    // whole lines.
    m_searched = 0;
    return true;
}

// The second half matches the end-of-input case of ReadLine, where a rest without a line end
// counts as a line.
bool ConsoleLineReader::HasLine() const {
    return m_pending.find('\n', m_searched) != std::string::npos || (m_ended && !m_pending.empty());
}

ConsoleLineReader::Result ConsoleLineReader::ReadLine(std::string& line, int timeoutMs) {
    // The deadline is set once, so input trickling in without a line end cannot stretch the wait.
    // A negative timeoutMs waits without limit, and the deadline is then not used.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    while (true) {
        // Lines already read are handed out before the descriptor is touched, even with a time-out
        // of 0 or after the input has ended.
        if (TakeLine(line)) {
            return Result::kLine;
        }
        if (m_ended) {
            if (m_pending.empty()) {
                return Result::kEnd;
            }
            line.swap(m_pending);
            // The swap put the caller's old text into m_pending; left there, it would be handed
            // out as another line.
            m_pending.clear();
            m_searched = 0;
            return Result::kLine;
        }
        if (m_fd < 0) {
            m_ended = true;
            continue;
        }
        pollfd input{m_fd, POLLIN, 0};
        const auto ready = RetryInterrupted("poll", [&] {
            // The time left is worked out anew for each try, so a poll repeated after a signal
            // waits only for the remainder.
            const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count();
            return poll(&input, 1, timeoutMs < 0 ? -1 : static_cast<int>(std::max<int64_t>(leftMs, 0)));
        });
        // Only a failed poll or an invalid descriptor ends the input here. A hang-up goes on to
        // read, which still delivers the bytes left before it reports the end.
        if (ready.Failed() || (ready.Get() > 0 && (input.revents & POLLNVAL) != 0)) {
            m_ended = true;
            continue;
        }
        if (ready.Get() == 0) {
            return Result::kTimeout;
        }
        char buffer[65536];
        const auto got = RetryInterrupted("read", [&] { return read(m_fd, buffer, sizeof(buffer)); });
        // A non-blocking descriptor can have nothing to read even after poll reported it. That is
        // not the end of input, so the reader stays usable, though this time-out may come before
        // the deadline.
        if (got.Error() == EAGAIN) {
            return Result::kTimeout;
        }
        const ssize_t count = got.Get();
        if (count <= 0) {
            // End of file and read errors are treated alike; the next round hands out a rest
            // without a line end, or kEnd.
            m_ended = true;
            continue;
        }
        // A part of a line waits for the rest until the deadline.
        m_pending.append(buffer, static_cast<size_t>(count));
    }
}

}  // namespace qv::sd
