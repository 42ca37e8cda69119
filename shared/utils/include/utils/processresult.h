// ProcessResult: the outcome of a child program; ProcessException: a start
// that failed.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace qv {

struct ProcessResult {
    enum Kind : int32_t {
        // Not finished: code 0, or the error of a kill that failed.
        Running = 0,
        // Ended normally: code is the exit status. A child ended by
        // Process::Kill also reports Exited, with code -1.
        Exited = 1,
        // Ended by a signal: code is the signal number.
        Crashed = 2,
        // The wait or the exit-status query failed: code is the errno value,
        // or kUnknownCode when there is no process handle or no status (a
        // process that is not this process's child).
        Failed = 3,
    };
    static constexpr int32_t kUnknownCode = INT32_MIN;  // 0x80000000

    int32_t code = 0;
    int32_t kind = Running;
    // Empty unless the output was captured.
    std::string standardOutput;
    std::string standardError;
};

class ProcessException : public std::exception {
public:
    explicit ProcessException(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

}  // namespace qv
