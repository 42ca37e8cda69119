// RetryInterrupted: the one place where a system call that a signal
// interrupted is made again.
#pragma once

#include <cerrno>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qv {

// What a system call gave once no signal interrupted it: its value, the error
// it failed with (0 when it did not fail) and its name, for the log.
template <typename Value>
class SystemCallResult {
public:
    SystemCallResult(const char* call, Value value, int error) : m_call(call), m_value(value), m_error(error) {}

    Value Get() const { return m_value; }
    bool Failed() const { return m_error != 0; }
    int Error() const { return m_error; }
    const char* Call() const { return m_call; }
    // "recvmsg: Connection reset by peer"; empty when the call did not fail.
    std::string ErrorText() const {
        return Failed() ? std::string(m_call) + ": " + std::system_category().message(m_error) : std::string();
    }

private:
    const char* m_call;
    Value m_value;
    int m_error;
};

// Calls call (a system call that reports failure by a negative value and
// errno) and calls it again as long as a signal handled on this thread
// interrupted it. A call with a time-out is made again whole: one that waits
// until a deadline computes its time-out from the deadline on each call.
// errno stays what the last call set. name must outlive the result (a
// literal).
template <typename Call>
auto RetryInterrupted(const char* name, Call&& call) -> SystemCallResult<decltype(call())> {
    using Value = decltype(call());
    static_assert(std::is_integral_v<Value> && std::is_signed_v<Value>, "a system call's value is a signed number");
    for (;;) {
        const Value value = call();
        if (value >= 0) {
            return SystemCallResult<Value>(name, value, 0);
        }
        const int error = errno;
        if (error != EINTR) {
            return SystemCallResult<Value>(name, value, error != 0 ? error : EIO);
        }
    }
}

}  // namespace qv
