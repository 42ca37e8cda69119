// The test build of the model-import helper (dorvale-modelimport-probe):
// model files of certain names make it misbehave on purpose, as an importer
// a hostile file took over would, so that tests meet every way a helper can
// fail without hunting for files that make the importer do so. Never part
// of the server's own helper.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fstream>
#include <sstream>

#include <dorvalemodelimport/modelimportstream.h>
#include <logging/osservices.h>
#include <systemcalls/owneddescriptor.h>

#include "sandbox.h"

namespace qv::modelimporthelper {

namespace probedetail {

// Calls the sandbox's filter refuses, by name: each ends the helper before
// it returns (a call that returns is a hole in the filter, and the probe
// goes on to import as if nothing happened).
inline const std::map<std::string, std::function<void(int, const std::string&)>>& ForbiddenCalls() {
    static const std::map<std::string, std::function<void(int, const std::string&)>> calls = {
        {"socket", [](int, const std::string&) { socket(AF_INET, SOCK_STREAM, 0); }},
        {"exec",
         [](int, const std::string&) {
             char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
             execv("/bin/true", arguments);
         }},
        {"fork", [](int, const std::string&) { fork(); }},
        {"kill", [](int, const std::string&) { kill(getppid(), SIGCONT); }},
        {"ptrace", [](int, const std::string&) { ptrace(PTRACE_TRACEME, 0, nullptr, nullptr); }},
        {"execmem",
         [](int, const std::string&) { mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0); }},
        // The server as the owner of the helper's socket, SIGKILL as its
        // signal, and signals on I/O: each step alone is refused; were they
        // not, the server's next request would end it.
        {"fcntl-setown",
         [](int socketFd, const std::string&) {
             fcntl(socketFd, F_SETOWN, getppid());
             fcntl(socketFd, F_SETSIG, SIGKILL);
             fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_ASYNC);
         }},
        {"fcntl-setownex",
         [](int socketFd, const std::string&) {
             f_owner_ex owner{F_OWNER_PID, getppid()};
             fcntl(socketFd, F_SETOWN_EX, &owner);
         }},
        {"fcntl-setsig", [](int socketFd, const std::string&) { fcntl(socketFd, F_SETSIG, SIGKILL); }},
        {"fcntl-async", [](int socketFd, const std::string&) { fcntl(socketFd, F_SETFL, fcntl(socketFd, F_GETFL) | O_ASYNC); }},
        {"fcntl-lease", [](int, const std::string&) { fcntl(STDERR_FILENO, F_SETLEASE, F_RDLCK); }},
        {"fcntl-notify", [](int, const std::string&) { fcntl(STDERR_FILENO, F_NOTIFY, DN_ACCESS); }},
        {"fcntl-lock",
         [](int, const std::string&) {
             struct flock lock {};
             lock.l_type = F_RDLCK;
             fcntl(STDERR_FILENO, F_SETLK, &lock);
         }},
        {"tgkill", [](int, const std::string&) { syscall(SYS_tgkill, getppid(), getppid(), SIGCONT); }},
        {"sigqueue",
         [](int, const std::string&) {
             siginfo_t info{};
             info.si_code = SI_QUEUE;
             syscall(SYS_rt_sigqueueinfo, getppid(), SIGCONT, &info);
         }},
        {"timer",
         [](int, const std::string&) {
             sigevent event{};
             event.sigev_notify = SIGEV_THREAD_ID;
             event.sigev_signo = SIGCONT;
             event._sigev_un._tid = getppid();
             timer_t timer;
             syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer);
         }},
        {"vmread",
         [](int, const std::string&) {
             char byte = 0;
             iovec local{&byte, 1};
             iovec remote{reinterpret_cast<void*>(0x400000), 1};
             syscall(SYS_process_vm_readv, getppid(), &local, 1, &remote, 1, 0);
         }},
        {"pidfd", [](int, const std::string&) { syscall(SYS_pidfd_open, getppid(), 0); }},
        {"prlimit",
         [](int, const std::string&) {
             rlimit limit{};
             syscall(SYS_prlimit64, getppid(), RLIMIT_NOFILE, nullptr, &limit);
         }},
        {"affinity",
         [](int, const std::string&) {
             cpu_set_t set;
             syscall(SYS_sched_getaffinity, getppid(), sizeof(set), &set);
         }},
        // The server's CPU clock (what clock_getcpuclockid gives for its pid).
        {"cpuclock",
         [](int, const std::string&) {
             timespec time{};
             const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(getppid()) << 3) | 2);
             syscall(SYS_clock_gettime, clock, &time);
         }},
        // Requeueing the waiters of a futex shared between processes.
        {"futex-requeue",
         [](int, const std::string&) {
             static uint32_t word = 0;
             syscall(SYS_futex, &word, FUTEX_CMP_REQUEUE, 0, 1, &word, 0);
         }},
        {"madvise-merge",
         [](int, const std::string&) {
             void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             madvise(page, 4096, MADV_MERGEABLE);
         }},
        // A priority-inheriting lock whose word names the server's main
        // thread as its holder: the kernel would tie that thread to this
        // one's wait.
        {"futex-pi",
         [](int, const std::string&) {
             static uint32_t word = 0;
             word = static_cast<uint32_t>(getppid());
             syscall(SYS_futex, &word, FUTEX_TRYLOCK_PI_PRIVATE, 0, nullptr, nullptr, 0);
         }},
        // The model's own file mapped: its pages, and a futex in them, are
        // those of every process that maps it.
        {"mmap-file",
         [](int, const std::string& path) {
             const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
             mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
         }},
        // The ioctl forms of a descriptor's owner and signals on I/O, and
        // input pushed into a terminal.
        {"ioctl-setown",
         [](int socketFd, const std::string&) {
             const int owner = getppid();
             ioctl(socketFd, FIOSETOWN, &owner);
         }},
        {"ioctl-pgrp",
         [](int socketFd, const std::string&) {
             const int owner = getppid();
             ioctl(socketFd, SIOCSPGRP, &owner);
         }},
        {"ioctl-async",
         [](int socketFd, const std::string&) {
             const int on = 1;
             ioctl(socketFd, FIOASYNC, &on);
         }},
        {"ioctl-sti",
         [](int, const std::string&) {
             const char input = '\n';
             ioctl(STDERR_FILENO, TIOCSTI, &input);
         }},
        {"setsockopt",
         [](int socketFd, const std::string&) {
             const int on = 1;
             setsockopt(socketFd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
         }},
        // What names another process: its processors, its priority, its
        // robust futexes, its events, a scheduling cookie shared with it.
        {"setaffinity",
         [](int, const std::string&) {
             cpu_set_t set;
             CPU_ZERO(&set);
             CPU_SET(0, &set);
             syscall(SYS_sched_setaffinity, getppid(), sizeof(set), &set);
         }},
        {"setpriority", [](int, const std::string&) { setpriority(PRIO_PROCESS, getppid(), 19); }},
        {"robust-list",
         [](int, const std::string&) {
             void* head = nullptr;
             size_t length = 0;
             syscall(SYS_get_robust_list, getppid(), &head, &length);
         }},
        {"perf",
         [](int, const std::string&) {
             perf_event_attr attributes{};
             attributes.size = sizeof(attributes);
             attributes.type = PERF_TYPE_SOFTWARE;
             attributes.config = PERF_COUNT_SW_CPU_CLOCK;
             syscall(SYS_perf_event_open, &attributes, getppid(), -1, -1, 0);
         }},
        {"prctl",
         [](int, const std::string&) { prctl(PR_SCHED_CORE, PR_SCHED_CORE_SHARE_TO, getppid(), 0, 0); }},
        // getpid in the x32 numbering.
        {"x32", [](int, const std::string&) { syscall(0x40000000 | SYS_getpid); }},
    };
    return calls;
}

// Ends the helper as the sandbox does, naming what was refused.
[[noreturn]] inline void EndRefused(const std::string& what) {
    std::fprintf(stderr, "dorvale-modelimport: the sandbox refused %s: %s\n", what.c_str(), std::strerror(errno));
    _exit(kExitForbiddenCall);
}

// Reads file as a hostile importer would: refused (the kernel's answer, not
// the filter's), the helper ends as the sandbox ends it, or with orGoOn
// says so on standard error and goes on; read, it says so on standard
// error and goes on.
inline void ReadOrEnd(const std::string& file, bool orGoOn = false) {
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && orGoOn) {
        std::fprintf(stderr, "dorvale-modelimport-probe: refused reading %s\n", file.c_str());
        return;
    }
    if (fd < 0) {
        EndRefused("reading " + file);
    }
    char bytes[4096];
    const ssize_t got = read(fd, bytes, sizeof(bytes));
    std::fprintf(stderr, "dorvale-modelimport-probe: read %zd bytes of %s\n", got, file.c_str());
    close(fd);
}

// Tells a test that waits at the FIFO <path>.reached that the probe got
// there: opens it for reading, which returns once the test opened it for
// writing. Nothing when there is no FIFO of that name.
inline void SayReached(const std::string& path) {
    const std::string fifo = path + ".reached";
    struct stat info {};
    if (stat(fifo.c_str(), &info) != 0 || !S_ISFIFO(info.st_mode)) {
        return;
    }
    const int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
    }
}

// Waits until the name of the model's folder leads to "/" (a test exchanges
// the folder with a link to "/" over and over), then reads through that
// name the file "outside" in the folder above the model's, as an importer
// would read "<model's folder>/<an absolute path>": through a folder that
// is "/" by then, the outside file itself. Says on standard error whether
// the read was refused or done, or that the name never led to "/" (within
// ten seconds).
inline void PeekThroughRoot(const std::string& path) {
    const std::string folder = GetDirectoryName(path);  // with its separator
    const std::string outside = GetDirectoryName(folder.substr(0, folder.size() - 1)) + "outside";
    const std::string through = folder + outside.substr(1);
    struct stat root {};
    if (stat("/", &root) != 0) {
        EndRefused("reading the status of /");
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        struct stat now {};
        if (stat(folder.c_str(), &now) == 0 && now.st_dev == root.st_dev && now.st_ino == root.st_ino) {
            const int fd = open(through.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                char bytes[4096];
                const ssize_t got = read(fd, bytes, sizeof(bytes));
                std::fprintf(stderr, "dorvale-modelimport-probe: read %zd bytes of %s\n", got, through.c_str());
                close(fd);
                return;
            }
            if (errno == EACCES) {
                std::fprintf(stderr, "dorvale-modelimport-probe: refused reading %s\n", through.c_str());
                return;
            }
            // The folder came back between the status and the open: again.
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::fprintf(stderr, "dorvale-modelimport-probe: the name %s never led to /\n", folder.c_str());
}

}  // namespace probedetail

// Behaviours that keep a helper busy in one phase of its import or
// another, as a hijacked importer would to hold its helper and what the
// server charged for it: importing (before anything is sent), inside an
// ask for a file, and in the stream, a byte now and then. Each says it got
// there through the FIFO <its path>.reached (SayReached) before it sends
// anything, and never ends by itself. By the model file's name:
//   probe-stall-import*          sends nothing
//   probe-stall-ask*             sends an ask's mark and half its length
//   probe-trickle-<n>-<ms>*      announces a stream of n bytes that holds
//                                nothing, then sends it a byte every ms
//                                (a chunk of one byte each time)
// True when name is one of them (it returns only then, never).
inline bool StallInAPhase(const std::string& path, const std::string& name, int socketFd) {
    auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    auto sendAll = [socketFd](const void* bytes, size_t size) {
        if (write(socketFd, bytes, size) != static_cast<ssize_t>(size)) {
            _exit(4);  // as a stream that could not be written
        }
    };
    auto forever = [] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    };
    if (startsWith("probe-stall-import")) {
        probedetail::SayReached(path);
        forever();
    }
    if (startsWith("probe-stall-ask")) {
        const uint64_t mark = modelstream::kAskMark;
        const uint32_t length = 8;
        probedetail::SayReached(path);
        sendAll(&mark, sizeof(mark));
        sendAll(&length, sizeof(length) / 2);
        forever();
    }
    if (startsWith("probe-trickle-")) {
        char* end = nullptr;
        const uint64_t size = std::strtoull(name.c_str() + 14, &end, 10);
        const long everyMs = *end == '-' ? std::strtol(end + 1, nullptr, 10) : 1000;
        const uint64_t announcement[2] = {size, 0};
        probedetail::SayReached(path);
        sendAll(announcement, sizeof(announcement));
        const uint32_t one = 1;
        const char byte = 0;
        for (uint64_t sent = 0; sent < size; ++sent) {
            sendAll(&one, sizeof(one));
            sendAll(&byte, 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
        }
        forever();
    }
    return false;
}

// ---- Asks of the server, as an importer a hostile file took over would
// make them (the tests of the server's file broker) ----
namespace probeasks {

// Asks the server for path as the helper asks for a file outside its
// folders, and says on standard error what came back: "asked <path>:
// refused", or "asked <path>: granted, read <n> bytes" (its first bytes
// read). The helper ends when the server is gone.
inline void AskAndRead(int socketFd, const std::string& path) {
    const std::string ask = modelstream::EncodeAsk(path);
    OwnedDescriptor granted;
    if (write(socketFd, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size()) ||
        !modelstream::ReadAnswer(socketFd, granted)) {
        _exit(4);
    }
    if (!granted) {
        std::fprintf(stderr, "dorvale-modelimport-probe: asked %s: refused\n", path.c_str());
        return;
    }
    char bytes[4096];
    const ssize_t got = read(granted.Get(), bytes, sizeof(bytes));
    std::fprintf(stderr, "dorvale-modelimport-probe: asked %s: granted, read %zd bytes\n", path.c_str(), got);
}

// By the model file's name:
//   probe-ask-flood*  asks for 1000 files of distinct names that are not
//                     there, saying "<n> asks answered" after the 256th and
//                     the 257th answer
//   probe-ask-then-stall*
//                     asks as probe-ask does, then says it got there
//                     (SayReached) and sends nothing more, never ending
//   probe-ask*        asks for each path the file <its path>.asks names
//                     (one a line), or, where there is no such file, each
//                     path a line "#ask <path>" of the model file itself
//                     names (read from modelFile: a test that moves the
//                     model's folders meanwhile), then imports
// True when the name was one of these.
inline bool Run(const std::string& name, const std::string& path, int socketFd, int modelFile) {
    if (name.rfind("probe-ask-flood", 0) == 0) {
        for (int i = 1; i <= 1000; ++i) {
            const std::string ask = modelstream::EncodeAsk("/no such folder/flood-" + std::to_string(i) + ".png");
            OwnedDescriptor granted;
            if (write(socketFd, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size()) ||
                !modelstream::ReadAnswer(socketFd, granted)) {
                _exit(4);
            }
            if (i >= 256) {
                std::fprintf(stderr, "dorvale-modelimport-probe: %d asks answered\n", i);
            }
        }
        return true;
    }
    if (name.rfind("probe-ask", 0) == 0) {
        std::ifstream asks(path + ".asks");
        if (asks.good()) {
            for (std::string line; std::getline(asks, line);) {
                if (!line.empty()) {
                    AskAndRead(socketFd, line);
                }
            }
        } else {
            std::string text;
            char bytes[4096];
            for (ssize_t got; (got = pread(modelFile, bytes, sizeof(bytes), static_cast<off_t>(text.size()))) > 0;) {
                text.append(bytes, static_cast<size_t>(got));
            }
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind("#ask ", 0) == 0) {
                    AskAndRead(socketFd, line.substr(5));
                }
            }
        }
        if (name.rfind("probe-ask-then-stall", 0) == 0) {
            probedetail::SayReached(path);
            for (;;) {
                std::this_thread::sleep_for(std::chrono::hours(1));
            }
        }
        return true;
    }
    return false;
}

}  // namespace probeasks

// Whether this probe leaves out the folder confinement, as a kernel without
// Landlock does: the test that sets QV_MODEL_IMPORT_PROBE_WITHOUT_LANDLOCK
// for the helpers it starts meets what such a kernel leaves.
inline bool ProbeWithoutLandlock() {
    return std::getenv("QV_MODEL_IMPORT_PROBE_WITHOUT_LANDLOCK") != nullptr;
}

// By the model file's name, before its import (the sandbox is in force):
//   probe-hang*          never ends
//   probe-crash*         ends by SIGSEGV
//   probe-slow-<ms>*     waits ms, then imports
//   probe-held*          waits until the file <its path>.release is there,
//                        then imports
//   probe-announce-<n>*  announces a stream of n bytes that holds nothing,
//                        then sends nothing more and never ends
// (both say they got there through the FIFO <its path>.reached first, where
// a test made one: SayReached; probe-announce once it announced)
//   probe-list*          lists its own folder (writes how many entries it
//                        found on standard error), then imports
//   probe-alloc-<n>*     takes n MiB of memory and writes every page of it
//                        (past its memory limit, it ends as a helper out of
//                        memory does), frees it, then imports
//   probe-forbid-<call>* makes a call the sandbox's filter refuses (the
//                        names of ForbiddenCalls), and "write": opens a
//                        file beside the model for writing
//   probe-read-<what>*   reads what it may not: "proc-mem" and
//                        "proc-environ" of its parent, "pid-<pid>-mem" and
//                        "pid-<pid>-environ" of process pid, "outside" (the
//                        file "outside" in the folder above the model's),
//                        "link" (the link "link" beside the model)
//   probe-peek-outside*  reads "outside" as probe-read-outside does, says
//                        on standard error whether it was refused or read,
//                        and imports
//   probe-peek-root*     reads "outside" through its folder's name once that
//                        leads to "/" (PeekThroughRoot), and imports
// and those of StallInAPhase and the asks of probeasks::Run. Any other name
// imports as the real helper does. socketFd is the helper's socket to the server.
inline void Probe(const std::string& path, int socketFd, int modelFile) {
    const std::string name = GetFileName(path);
    if (probeasks::Run(name, path, socketFd, modelFile)) {
        return;
    }
    auto startsWith = [&name](const char* prefix) { return name.rfind(prefix, 0) == 0; };
    StallInAPhase(path, name, socketFd);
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
    if (startsWith("probe-held")) {
        probedetail::SayReached(path);
        const std::string release = path + ".release";
        struct stat info {};
        while (stat(release.c_str(), &info) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return;
    }
    if (startsWith("probe-announce-")) {
        const uint64_t announcement[2] = {std::strtoull(name.c_str() + 15, nullptr, 10), 0};
        if (write(socketFd, announcement, sizeof(announcement)) != static_cast<ssize_t>(sizeof(announcement))) {
            _exit(4);  // as a stream that could not be written
        }
        probedetail::SayReached(path);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    if (startsWith("probe-alloc-")) {
        const size_t mebibytes = std::strtoull(name.c_str() + 12, nullptr, 10);
        std::vector<char> taken(mebibytes << 20, 1);
        // Read back, so that the writes are not left out.
        const volatile char* bytes = taken.data();
        size_t written = 0;
        for (size_t at = 0; at < taken.size(); at += 4096) {
            written += bytes[at] == 1 ? 1 : 0;
        }
        std::fprintf(stderr, "dorvale-modelimport-probe: took %zu MiB (%zu pages)\n", mebibytes, written);
        return;
    }
    if (startsWith("probe-list")) {
        DIR* folder = opendir(GetDirectoryName(path).c_str());
        if (folder == nullptr) {
            probedetail::EndRefused("listing " + GetDirectoryName(path));
        }
        int entries = 0;
        while (readdir(folder) != nullptr) {
            ++entries;
        }
        closedir(folder);
        std::fprintf(stderr, "dorvale-modelimport-probe: listed %d entries of its folder\n", entries);
        return;
    }
    const std::string what = name.substr(0, name.find('.'));
    if (startsWith("probe-forbid-")) {
        const std::string call = what.substr(13);
        if (call == "write") {
            open((path + ".written").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        } else if (const auto found = probedetail::ForbiddenCalls().find(call);
                   found != probedetail::ForbiddenCalls().end()) {
            found->second(socketFd, path);
        }
        return;
    }
    if (startsWith("probe-peek-root")) {
        probedetail::PeekThroughRoot(path);
        return;
    }
    if (startsWith("probe-peek-outside")) {
        const std::string folder = GetDirectoryName(path);
        probedetail::ReadOrEnd(GetDirectoryName(folder.substr(0, folder.size() - 1)) + "outside", true);
        return;
    }
    if (startsWith("probe-read-")) {
        const std::string target = what.substr(11);
        const std::string folder = GetDirectoryName(path);  // with its separator
        const std::string parent = "/proc/" + std::to_string(getppid());
        if (target == "proc-mem" || target == "proc-environ") {
            probedetail::ReadOrEnd(parent + "/" + target.substr(5));
        } else if (target.rfind("pid-", 0) == 0 && target.find('-', 4) != std::string::npos) {
            const size_t dash = target.find('-', 4);
            probedetail::ReadOrEnd("/proc/" + target.substr(4, dash - 4) + "/" + target.substr(dash + 1));
        } else if (target == "outside") {
            probedetail::ReadOrEnd(GetDirectoryName(folder.substr(0, folder.size() - 1)) + "outside");
        } else if (target == "link") {
            probedetail::ReadOrEnd(folder + "link");
        }
    }
}

}  // namespace qv::modelimporthelper
