// ConsoleLineReader: reads lines from a file descriptor (standard input)
// with a time-out, so that the thread reading it can be stopped and joined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv::sd {

// One thread uses a reader. The descriptor is not owned.
class ConsoleLineReader {
public:
    enum class Result {
        kLine,     // a whole line (without its line end)
        kTimeout,  // nothing complete arrived in time
        kEnd,      // end of input, a closed or unusable descriptor
    };

    explicit ConsoleLineReader(int fd) : m_fd(fd) {}

    // Waits at most timeoutMs for a whole line (a part of one that came
    // meanwhile is kept for the next call). A last line without a line end
    // is handed out at the end of input; after that, kEnd for good.
    Result ReadLine(std::string& line, int timeoutMs);
    // Whether the next ReadLine hands out a line without waiting for input:
    // one was read with an earlier one.
    bool HasLine() const;

private:
    bool TakeLine(std::string& line);

    int m_fd;
    std::string m_pending;
    size_t m_searched = 0;  // bytes of m_pending known to hold no line end
    bool m_ended = false;
};

}  // namespace qv::sd
