// The model-import helper's sandbox: the system calls it may make once it
// reads files a client named.
#pragma once

#include <string>

namespace qv::modelimporthelper {

// The exit status of a helper that made a system call the sandbox forbids.
constexpr int kExitForbiddenCall = 5;

// Puts every thread of this process under a system-call filter and sets no
// new privileges (setuid and file capabilities are ignored from then on).
// What remains allowed is what reading files and importing them in memory
// needs:
// - reads and writes on descriptors it holds (its socket to the server,
//   standard error, files it opened), file status, seeks, closing;
// - opening files for reading only (openat, and open, which sanitizer
//   runtimes call): any open that could write, create,
//   truncate or append a file is forbidden, as are every call that makes,
//   removes, renames or changes a file, and changing the working folder;
// - memory: mapping, unmapping, remapping and protecting memory that is never
//   executable, brk, madvise;
// - threads already there: futexes, the robust list, rseq, yielding, the
//   affinity mask, signal masks, clocks and sleeps, getrandom, its own
//   pid and tid, a signal to itself (abort), reading its limits;
// - ioctl, always refused with ENOTTY (the C library's terminal checks).
// Everything else (sockets and every network call, exec, fork and clone,
// kill of another process, ptrace, prctl, setting limits, mount, keys, BPF,
// io_uring ...) ends the helper with kExitForbiddenCall, after a line on
// standard error that names the call's number (in thread-sanitizer builds
// the kernel ends it by SIGSYS).
//
// Sanitizer builds also allow what their runtimes call while they run
// (signal handlers and stacks, prctl, reading /proc through the calls above).
//
// False, with why in error, when the filter could not be loaded. Call once,
// from any thread; in force in every thread from its return on.
bool EnterSandbox(std::string& error);

}  // namespace qv::modelimporthelper
