// The model-import helper's system-call filter (libseccomp).
#include "sandbox.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace qv::modelimporthelper {

namespace {

// Writes "<text><number>\n" to standard error with nothing but write: it
// runs in the signal handler of a forbidden call.
void WriteNumberLine(const char* text, long number) {
    char line[128];
    size_t length = 0;
    for (const char* c = text; *c != '\0' && length < 96; ++c) {
        line[length++] = *c;
    }
    char digits[24];
    size_t count = 0;
    unsigned long value = number < 0 ? static_cast<unsigned long>(-number) : static_cast<unsigned long>(number);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof(digits));
    if (number < 0) {
        line[length++] = '-';
    }
    while (count > 0) {
        line[length++] = digits[--count];
    }
    line[length++] = '\n';
    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line, length);
}

// The filter traps a forbidden call here: the call was not made. The helper
// ends with its own status, which the server reports as such.
void OnForbiddenCall(int, siginfo_t* info, void*) {
    WriteNumberLine("dorvale-modelimport: the sandbox forbids system call ", info->si_syscall);
    _exit(kExitForbiddenCall);
}

constexpr bool kSanitizerBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// What a forbidden call meets. The thread sanitizer's runtime holds a
// signal until it is safe to run its handler, which inside some calls it
// intercepts (fork) is never: there the kernel ends the helper (SIGSYS)
// without the line on standard error.
const uint32_t kForbidden =
#if defined(__SANITIZE_THREAD__)
    SCMP_ACT_KILL_PROCESS;
#else
    SCMP_ACT_TRAP;
#endif

// Allowed whatever their arguments: none of them names another process, a
// descriptor's owner, a signal or a timer.
constexpr int kAllowed[] = {
    // Descriptors it holds, files it may read.
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(write), SCMP_SYS(writev),
    SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx),
    SCMP_SYS(lseek), SCMP_SYS(fadvise64), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
    SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(getdents64),
    // Memory (mmap, mprotect and madvise below).
    SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk),
    // The threads it has (futex below), randomness, itself.
    SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield), SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(rt_sigreturn), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday), SCMP_SYS(getrandom), SCMP_SYS(getpid),
    SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(exit), SCMP_SYS(exit_group),
    // The kernel's resumption of a sleep or a timed wait that a stop from
    // outside (job control, a debugger) interrupted: it goes on with the
    // call that was allowed, and nothing else.
    SCMP_SYS(restart_syscall),
};

// What the sanitizers' runtimes call while the program runs (their reports
// and their own bookkeeping); prctl below.
constexpr int kSanitizerAllowed[] = {
    SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack), SCMP_SYS(mincore), SCMP_SYS(sysinfo), SCMP_SYS(getrusage),
    SCMP_SYS(uname),
    // A pipe the runtime writes to itself to tell whether memory is readable.
    SCMP_SYS(pipe), SCMP_SYS(pipe2),
};

// prctl in the sanitizer builds: what their runtimes ask of this process
// alone (its name, whether it dumps, names of its mappings). Never an option
// that names another process (PR_SCHED_CORE shares a scheduling cookie with
// one, PR_SET_PTRACER lets one trace the helper) nor a signal
// (PR_SET_PDEATHSIG).
constexpr scmp_datum_t kSanitizerPrctlOptions[] = {PR_GET_NAME, PR_SET_NAME, PR_GET_DUMPABLE, PR_SET_DUMPABLE,
                                                   PR_SET_VMA};

// ioctl: the queries the C library makes of a descriptor (is it a terminal,
// its size, how much waits to be read), answered ENOTTY without reaching
// the kernel: the helper's descriptors are no terminals, and a caller takes
// that answer in its stride. Every other command ends the helper, among them
// those that make a descriptor signal its owner (FIOSETOWN, SIOCSPGRP,
// FIOASYNC) and those that push input into a terminal (TIOCSTI).
constexpr scmp_datum_t kIoctlQueries[] = {TCGETS, TIOCGWINSZ, FIONREAD};

// fcntl: what the C library and the file code ask of a descriptor. Never a
// descriptor's owner or signal (F_SETOWN, F_SETOWN_EX, F_SETSIG: the kernel
// would signal the process they name), leases or directory notices (both
// signal), locks (they hold back other processes), seals or pipe sizes.
constexpr scmp_datum_t kFcntlCommands[] = {F_GETFD, F_SETFD, F_GETFL, F_DUPFD, F_DUPFD_CLOEXEC};

// madvise: advice on its own pages. Never merging pages with other
// processes' (MADV_MERGEABLE), nor poisoning or taking physical pages
// offline (MADV_HWPOISON, MADV_SOFT_OFFLINE), nor removing a file's pages.
constexpr scmp_datum_t kMadviseAdvice[] = {
    MADV_NORMAL, MADV_RANDOM, MADV_SEQUENTIAL, MADV_WILLNEED, MADV_DONTNEED, MADV_FREE, MADV_DONTFORK,
    MADV_DOFORK, MADV_HUGEPAGE, MADV_NOHUGEPAGE, MADV_DONTDUMP, MADV_DODUMP, MADV_WIPEONFORK, MADV_KEEPONFORK,
    MADV_COLD, MADV_PAGEOUT, MADV_POPULATE_READ, MADV_POPULATE_WRITE, MADV_DONTNEED_LOCKED,
};

// futex operations on its own futexes (with FUTEX_PRIVATE_FLAG): waiting,
// waking, requeueing. Never the priority-inheriting ones: they take the
// futex's word for the id of the thread that holds it, whatever process
// that thread is in, and tie that thread to the helper's waiters.
constexpr scmp_datum_t kPrivateFutexOperations[] = {
    FUTEX_WAIT, FUTEX_WAKE, FUTEX_REQUEUE, FUTEX_CMP_REQUEUE, FUTEX_WAKE_OP, FUTEX_WAIT_BITSET, FUTEX_WAKE_BITSET,
};

// futex operations without FUTEX_PRIVATE_FLAG (the C library waits so for a
// thread's end): waiting and waking only. The helper maps no file (mmap
// below), so such a futex is one of its own memory all the same.
constexpr scmp_datum_t kSharedFutexOperations[] = {FUTEX_WAIT, FUTEX_WAKE, FUTEX_WAIT_BITSET, FUTEX_WAKE_BITSET};

// The clocks of its own: the system's clocks, its own process and thread.
// Not another process's or thread's CPU clock (a negative id made from its
// pid) nor a clock device's.
constexpr scmp_datum_t kLastFixedClock = CLOCK_TAI;

bool Add(scmp_filter_ctx filter, uint32_t action, int call, std::initializer_list<scmp_arg_cmp> arguments,
         std::string& error) {
    const int result = seccomp_rule_add_array(filter, action, call, static_cast<unsigned>(arguments.size()),
                                              arguments.size() > 0 ? arguments.begin() : nullptr);
    if (result != 0) {
        error = std::string("the sandbox's rule for system call ") + std::to_string(call) +
                " was refused: " + std::strerror(-result);
        return false;
    }
    return true;
}

bool AddRules(scmp_filter_ctx filter, std::string& error) {
    for (int call : kAllowed) {
        if (!Add(filter, SCMP_ACT_ALLOW, call, {}, error)) {
            return false;
        }
    }
    const auto self = static_cast<scmp_datum_t>(getpid());
    if (kSanitizerBuild) {
        for (int call : kSanitizerAllowed) {
            if (!Add(filter, SCMP_ACT_ALLOW, call, {}, error)) {
                return false;
            }
        }
        // Its own scheduling (0: the calling thread).
        for (int call : {SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler)}) {
            if (!Add(filter, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, 0)}, error) ||
                !Add(filter, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_EQ, self)}, error)) {
                return false;
            }
        }
        for (scmp_datum_t option : kSanitizerPrctlOptions) {
            if (!Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), {SCMP_A0(SCMP_CMP_EQ, option)}, error)) {
                return false;
            }
        }
    }
    for (scmp_datum_t query : kIoctlQueries) {
        if (!Add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), {SCMP_A1(SCMP_CMP_EQ, query)}, error)) {
            return false;
        }
    }
    for (scmp_datum_t command : kFcntlCommands) {
        if (!Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl), {SCMP_A1(SCMP_CMP_EQ, command)}, error)) {
            return false;
        }
    }
    // Its flags, never O_ASYNC (a signal to the descriptor's owner on I/O).
    if (!Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(fcntl),
             {SCMP_A1(SCMP_CMP_EQ, F_SETFL), SCMP_A2(SCMP_CMP_MASKED_EQ, O_ASYNC, 0)}, error)) {
        return false;
    }
    for (scmp_datum_t advice : kMadviseAdvice) {
        if (!Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(madvise), {SCMP_A2(SCMP_CMP_EQ, advice)}, error)) {
            return false;
        }
    }
    // Any clock for a wait's time-out; nothing else beside the operation.
    constexpr scmp_datum_t kFutexOperationBits = ~scmp_datum_t{FUTEX_CLOCK_REALTIME};
    for (scmp_datum_t operation : kPrivateFutexOperations) {
        if (!Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(futex),
                 {SCMP_A1(SCMP_CMP_MASKED_EQ, kFutexOperationBits, operation | FUTEX_PRIVATE_FLAG)}, error)) {
            return false;
        }
    }
    for (scmp_datum_t operation : kSharedFutexOperations) {
        if (!Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(futex),
                 {SCMP_A1(SCMP_CMP_MASKED_EQ, kFutexOperationBits, operation)}, error)) {
            return false;
        }
    }
    for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep)}) {
        if (!Add(filter, SCMP_ACT_ALLOW, call, {SCMP_A0(SCMP_CMP_LE, kLastFixedClock)}, error)) {
            return false;
        }
    }
    // Opening for reading only: no write access, no creating, truncating,
    // appending or unnamed temporary files. O_TMPFILE holds O_DIRECTORY's
    // bit, which alone opens a folder to list it: only the bit of its own
    // is refused.
    constexpr scmp_datum_t kWriting =
        O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | (__O_TMPFILE & ~scmp_datum_t{O_DIRECTORY});
    // Memory that is never executable, and mapped from no file: a file's
    // pages are those of every process that maps it, and a futex in them
    // theirs (a wait there would take a wake-up meant for one of them).
    constexpr scmp_datum_t kExecutable = PROT_EXEC;
    return Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0)}, error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0)}, error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap),
               {SCMP_A2(SCMP_CMP_MASKED_EQ, kExecutable, 0), SCMP_A3(SCMP_CMP_MASKED_EQ, MAP_ANONYMOUS, MAP_ANONYMOUS)},
               error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, kExecutable, 0)}, error) &&
           // A signal to its own threads only (abort).
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), {SCMP_A0(SCMP_CMP_EQ, self)}, error) &&
           // The server's messages and the descriptors of what it opened
           // that come with them (closed on exec).
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(recvmsg), {SCMP_A2(SCMP_CMP_EQ, MSG_CMSG_CLOEXEC)}, error) &&
           // Its own limits and processors, read, never set.
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A0(SCMP_CMP_EQ, 0), SCMP_A2(SCMP_CMP_EQ, 0)},
               error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sched_getaffinity), {SCMP_A0(SCMP_CMP_EQ, 0)}, error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(sched_getaffinity), {SCMP_A0(SCMP_CMP_EQ, self)}, error);
}

}  // namespace

bool EnterSandbox(std::string& error) {
    struct sigaction trap {};
    trap.sa_sigaction = OnForbiddenCall;
    trap.sa_flags = SA_SIGINFO;
    sigemptyset(&trap.sa_mask);
    if (sigaction(SIGSYS, &trap, nullptr) != 0) {
        error = std::string("the sandbox's signal handler could not be set: ") + std::strerror(errno);
        return false;
    }
    scmp_filter_ctx filter = seccomp_init(kForbidden);
    if (filter == nullptr) {
        error = "the sandbox's filter could not be made";
        return false;
    }
    // Every thread, and no new privileges (the library's default, asked for
    // here so that it holds whatever the library's version). A call of
    // another architecture or numbering (i386's int 0x80, x32's numbers)
    // meets what a forbidden call meets: the library's default ends the
    // calling thread alone.
    bool made = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
                seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1) == 0 &&
                seccomp_attr_set(filter, SCMP_FLTATR_ACT_BADARCH, kForbidden) == 0;
    if (!made) {
        error = "the sandbox's filter attributes were refused";
    }
    made = made && AddRules(filter, error);
    if (made) {
        const int loaded = seccomp_load(filter);
        if (loaded != 0) {
            error = std::string("the sandbox's filter could not be loaded: ") + std::strerror(-loaded);
            made = false;
        }
    }
    seccomp_release(filter);
    return made;
}

}  // namespace qv::modelimporthelper
