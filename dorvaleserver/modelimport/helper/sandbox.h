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
// needs, and no call whose arguments reach another process, a descriptor's
// owner, a signal or a timer aimed elsewhere:
// - reads and writes on descriptors it holds (its socket to the server,
//   standard error, files it opened), file status, seeks, closing; fcntl
//   only to read and set a descriptor's flags (never O_ASYNC) and to
//   duplicate it: no owner, signal, lease, notice, lock or seal;
// - opening files for reading only (openat, and open, which sanitizer
//   runtimes call): any open that could write, create,
//   truncate or append a file is forbidden, as are every call that makes,
//   removes, renames or changes a file, and changing the working folder;
// - memory: mapping anonymous memory (never a file's pages, which other
//   processes share), unmapping, remapping and protecting memory that is
//   never executable, brk, madvise with advice on its own pages (no merging
//   with other processes' pages, no poisoning);
// - threads already there: futexes (its own: waiting, waking and
//   requeueing, never those that inherit priority, whose word names a
//   thread of any process; those without the private flag only to wait and
//   wake), the robust list, rseq, yielding, its own affinity mask, signal
//   masks, the system's clocks and its own CPU clocks, sleeps, getrandom,
//   its own pid and tid, a signal to its own threads (abort), reading its
//   own limits, the resumption of a sleep a stop interrupted;
// - ioctl only to ask whether a descriptor is a terminal, its window size
//   or what waits to be read, always answered ENOTTY (the C library's
//   terminal checks).
// Everything else (sockets and every network call and socket option, exec,
// fork and clone, kill and any signal to another process, every other
// ioctl, ptrace and reading other processes' memory, prctl, capabilities,
// setting limits, priorities or processors, timers, pidfds, perf events,
// mount, keys, BPF, io_uring ...), and any call of another architecture or
// numbering (i386, x32), ends the helper with kExitForbiddenCall, after a
// line on standard error that names the call's number (in thread-sanitizer
// builds the kernel ends it by SIGSYS; so it does, without the line, when a
// forbidden call comes while SIGSYS is blocked).
//
// Sanitizer builds also allow what their runtimes call while they run
// (signal handlers and stacks, prctl options of this process alone, pipes,
// their own scheduling, usage and system information, reading /proc
// through the calls above).
//
// False, with why in error, when the filter could not be loaded. Call once,
// from any thread; in force in every thread from its return on.
bool EnterSandbox(std::string& error);

}  // namespace qv::modelimporthelper
