// The model-import helper's system-call filter (libseccomp).
#include "sandbox.h"

#include <fcntl.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/mman.h>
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

// Allowed whatever their arguments.
constexpr int kAllowed[] = {
    // Descriptors it holds, files it may read.
    SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(preadv), SCMP_SYS(write), SCMP_SYS(writev),
    SCMP_SYS(close), SCMP_SYS(fstat), SCMP_SYS(stat), SCMP_SYS(lstat), SCMP_SYS(newfstatat), SCMP_SYS(statx),
    SCMP_SYS(lseek), SCMP_SYS(fadvise64), SCMP_SYS(access), SCMP_SYS(faccessat), SCMP_SYS(faccessat2),
    SCMP_SYS(readlink), SCMP_SYS(readlinkat), SCMP_SYS(getcwd), SCMP_SYS(getdents64), SCMP_SYS(fcntl),
    // Memory (mmap and mprotect below, never executable).
    SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise),
    // The threads it has, time, randomness, itself.
    SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq), SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity), SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep), SCMP_SYS(gettimeofday),
    SCMP_SYS(getrandom), SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(getppid), SCMP_SYS(exit),
    SCMP_SYS(exit_group),
};

// What the sanitizers' runtimes call while the program runs (their reports
// and their own bookkeeping).
constexpr int kSanitizerAllowed[] = {
    SCMP_SYS(rt_sigaction), SCMP_SYS(sigaltstack), SCMP_SYS(prctl), SCMP_SYS(mincore), SCMP_SYS(sysinfo),
    SCMP_SYS(getrusage), SCMP_SYS(sched_getparam), SCMP_SYS(sched_getscheduler), SCMP_SYS(uname),
    // A pipe the runtime writes to itself to tell whether memory is readable.
    SCMP_SYS(pipe), SCMP_SYS(pipe2),
};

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
    if (kSanitizerBuild) {
        for (int call : kSanitizerAllowed) {
            if (!Add(filter, SCMP_ACT_ALLOW, call, {}, error)) {
                return false;
            }
        }
    }
    // Opening for reading only: no write access, no creating, truncating,
    // appending or unnamed temporary files.
    constexpr scmp_datum_t kWriting = O_WRONLY | O_RDWR | O_CREAT | O_TRUNC | O_APPEND | __O_TMPFILE;
    // Memory that is never executable.
    constexpr scmp_datum_t kExecutable = PROT_EXEC;
    return Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(openat), {SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, 0)}, error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(open), {SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, 0)}, error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), {SCMP_A2(SCMP_CMP_MASKED_EQ, kExecutable, 0)}, error) &&
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), {SCMP_A2(SCMP_CMP_MASKED_EQ, kExecutable, 0)}, error) &&
           // A signal to itself only (abort).
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill),
               {SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))}, error) &&
           // Reading its limits, never setting them.
           Add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), {SCMP_A2(SCMP_CMP_EQ, 0)}, error) &&
           Add(filter, SCMP_ACT_ERRNO(ENOTTY), SCMP_SYS(ioctl), {}, error);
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
    // here so that it holds whatever the library's version).
    bool made = seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
                seccomp_attr_set(filter, SCMP_FLTATR_CTL_NNP, 1) == 0;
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
