// The test build of the model-import helper (dorvale-modelimport-probe):
// model files of certain names make it misbehave on purpose, as an importer
// a hostile file took over would, so that tests meet every way a helper can
// fail without hunting for files that make the importer do so. Never part
// of the server's own helper.
#pragma once

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <logging/osservices.h>

#include "sandbox.h"

namespace qv::modelimporthelper {

namespace probedetail {

// Calls the sandbox's filter refuses, by name: each ends the helper before
// it returns (a call that returns is a hole in the filter, and the probe
// goes on to import as if nothing happened).
inline const std::map<std::string, std::function<void(int)>>& ForbiddenCalls() {
    static const std::map<std::string, std::function<void(int)>> calls = {
        {"socket", [](int) { socket(AF_INET, SOCK_STREAM, 0); }},
        {"exec",
         [](int) {
             char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
             execv("/bin/true", arguments);
         }},
        {"fork", [](int) { fork(); }},
        {"kill", [](int) { kill(getppid(), SIGCONT); }},
        {"ptrace", [](int) { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
        {"execmem",
         [](int) { mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
        // The server as the owner of the helper's socket, SIGKILL as its
        // signal, and signals on I/O: each step alone is refused; were they
        // not, the server's next request would end it.
        {"fcntl-setown",
         [](int socketFd) {
             fcntl(socketFd, F_SETOWN, getppid());
             fcntl(socketFd, F_SETSIG, SIGKILL);
             fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_ASYNC);
         }},
        {"fcntl-setownex",
         [](int socketFd) {
             f_owner_ex owner{F_OWNER_PID, getppid()};
             fcntl(socketFd, F_SETOWN_EX, &owner);
         }},
        {"fcntl-setsig", [](int socketFd) { fcntl(socketFd, F_SETSIG, SIGKILL); }},
        {"fcntl-async", [](int socketFd) { fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_ASYNC); }},
        {"fcntl-lease", [](int) { fcntl(STDERR_FILENO, F_SETLEASE, F_RDLCK); }},
        {"fcntl-notify", [](int) { fcntl(STDERR_FILENO, F_NOTIFY, DN_ACCESS); }},
        {"fcntl-lock",
         [](int) {
             struct flock lock {};
             lock.l_type = F_RDLCK;
             fcntl(STDERR_FILENO, F_SETLK, &lock);
         }},
        {"tgkill", [](int) { syscall(SYS_tgkill, getppid(), getppid(), SIGCONT); }},
        {"sigqueue",
         [](int) {
             siginfo_t info{};
             info.si_code = SI_QUEUE;
             syscall(SYS_rt_sigqueueinfo, getppid(), SIGCONT, &info);
         }},
        {"timer",
         [](int) {
             sigevent event{};
             event.sigev_notify = SIGEV_THREAD_ID;
             event.sigev_signo = SIGCONT;
             event._sigev_un._tid = getppid();
             timer_t timer;
             syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer);
         }},
        {"vmread",
         [](int) {
             char byte = 0;
             iovec local{&byte, 1};
             iovec remote{reinterpret_cast<void*>(0x400000), 1};
             syscall(SYS_process_vm_readv, getppid(), &local, 1, &remote, 1, 0);
         }},
        {"pidfd", [](int) { syscall(SYS_pidfd_open, getppid(), 0); }},
        {"prlimit",
         [](int) {
             rlimit limit{};
             syscall(SYS_prlimit64, getppid(), RLIMIT_NOFILE, nullptr, &limit);
         }},
        {"affinity",
         [](int) {
             cpu_set_t set;
             syscall(SYS_sched_getaffinity, getppid(), sizeof(set), &set);
         }},
        // The server's CPU clock (what clock_getcpuclockid gives for its pid).
        {"cpuclock",
         [](int) {
             timespec time{};
             const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(getppid()) << 3) | 2);
             syscall(SYS_clock_gettime, clock, &time);
         }},
        // Requeueing the waiters of a futex shared between processes.
        {"futex-requeue",
         [](int) {
             static uint32_t word = 0;
             syscall(SYS_futex, &word, FUTEX_CMP_REQUEUE, 0, 1, &word, 0);
         }},
        {"madvise-merge",
         [](int) {
             void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             madvise(page, 4096, MADV_MERGEABLE);
         }},
        // getpid in the x32 numbering.
        {"x32", [](int) { syscall(0x40000000 | SYS_getpid); }},
    };
    return calls;
}

// Ends the helper as the sandbox does, naming what was refused.
[[noreturn]] inline void EndRefused(const std::string& what) {
    std::fprintf(stderr, "dorvale-modelimport: the sandbox refused %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(kExitForbiddenCall);
}

// Reads file as a hostile importer would: refused (the kernel's answer, not
// the filter's), the helper ends as the sandbox ends it; read, it says so
// on standard error and goes on.
inline void ReadOrEnd(const std::string& file) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        EndRefused("reading " + file);
    }
    char bytes[4096];
    const ssize_t got = read(fd, bytes, sizeof(bytes));
    std::fprintf(stderr, "dorvale-modelimport-probe: read %zd bytes of %s\n", got, file.c_str());
    close(fd);
}

}  // namespace probedetail

// By the model file's name, before its import (the sandbox is in force):
//   probe-hang*          never ends
//   probe-crash*         ends by SIGSEGV
//   probe-slow-<ms>*     waits ms, then imports
//   probe-forbid-<call>* makes a call the sandbox's filter refuses (the
//                        names of ForbiddenCalls), and "write": opens a
//                        file beside the model for writing
//   probe-read-<what>*   reads what it may not: "proc-mem" and
//                        "proc-environ" of its parent, "outside" (the file
//                        "outside" in the folder above the model's),
//                        "link" (the link "link" beside the model)
// Any other name imports as the real helper does. socketFd is the helper's
// socket to the server.
inline void Probe(const std::string& path, int socketFd) {
    const std::string name = GetFileName(path);
    auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    if (startsWith("probe-hang")) {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (startsWith("probe-crash")) {
        raise(SIGSEGV);
    }
    if (startsWith("probe-slow-")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(name.c_str() + 11)));
        return;
    }
    const std::string what = name.substr(0, name.find('.'));
    if (startsWith("probe-forbid-")) {
        const std::string call = what.substr(13);
        if (call == "write") {
            open((path + ".written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        } else if (const auto found = probedetail::ForbiddenCalls().find(call);
                   found != probedetail::ForbiddenCalls().end()) {
            found->second(socketFd);
        }
        return;
    }
    if (startsWith("probe-read-")) {
        const std::string target = what.substr(11);
        const std::string folder = GetDirectoryName(path);  // with its separator
        const std::string parent = "/proc/" + std::to_string(getppid());
        if (target == "proc-mem" || target == "proc-environ") {
            probedetail::ReadOrEnd(parent + "/" + target.substr(5));
        } else if (target == "outside") {
            probedetail::ReadOrEnd(GetDirectoryName(folder.substr(0, folder.size() - 1)) + "outside");
        } else if (target == "link") {
            probedetail::ReadOrEnd(folder + "link");
        }
    }
}

}  // namespace qv::modelimporthelper
