// Whether a thread is blocked in a given system call, as /proc shows it: for
// tests that must act while another thread waits (a signal during a wait,
// say) and so wait for that wait instead of guessing its start.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>

namespace qv::test {

// Whether thread tid of this process is in one of calls (system call
// numbers, SYS_poll say) right now. False when the thread is gone or running.
inline bool IsThreadInSystemCall(pid_t tid, std::initializer_list<long> calls) {
    std::ifstream in("/proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) {
        return false;
    }
    for (long call : calls) {
        if (number == call) {
            return true;
        }
    }
    return false;
}

}  // namespace qv::test
