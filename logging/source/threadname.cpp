// Per-thread name storage.
#include <logging/threadname.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qv {

namespace {
// Keeps a log name for each thread in thread-local storage, so no lock is needed. A thread without
// a name gets its kernel thread id at the first read and keeps it until named.
thread_local char t_threadName[256] = {};
}

void SetLogThreadName(const std::string& name) {
    // The kernel keeps 15 characters for debuggers and ps.
    char shortName[16];
    snprintf(shortName, sizeof(shortName), "%s", name.c_str());
    // Longer names would be refused, hence the shortened copy.
    pthread_setname_np(pthread_self(), shortName);
    snprintf(t_threadName, sizeof(t_threadName), "%s", name.c_str());
}

std::string GetLogThreadName() {
    if (t_threadName[0] == '\0') {
        snprintf(t_threadName, sizeof(t_threadName), "%u", static_cast<unsigned>(syscall(SYS_gettid)));
    }
    return t_threadName;
}

}  // namespace qv
