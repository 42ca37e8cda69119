// Files a client names, looked up with the server's user's own permissions:
// on threads kept for look-ups alone, which gave up the capabilities that
// pass over files' permissions, each look-up within a bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qv::importpool {

// The bound on one look-up: a local file system answers in microseconds, a
// network one well within a second.
inline constexpr int64_t kLookUpMs = 5000;
// Look-ups that passed their bound and whose threads still wait, at most:
// while this many wait, no other look-up starts.
inline constexpr int kMaxHungLookUps = 16;

// kLookUpMs, stretched in sanitizer builds and by the machine's load.
int64_t StretchedLookUpMs();

enum class LookUpOutcome {
    kDone,
    // boundMs passed first: the look-up still waits on its thread.
    kTimedOut,
    // kMaxHungLookUps look-ups still wait: this one was not started.
    kTooManyHung,
    // No look-up thread could be started: this one was not run.
    kNoThread,
};

// Runs lookUp on a look-up thread and waits for it at most boundMs. The
// thread gave up, for itself alone (capset is each thread's own, the raw
// call), CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH when it started: whatever
// lookUp opens the kernel allows as it would the server's user without
// privileges, the search permission of every folder on the way included, so
// a server run by root reaches another user's file only where that user lets
// others reach and read it. lookUp's argument says whether the thread holds
// neither (false: lookUp must open nothing).
//
// What lookUp writes it must own (through what it captures, shared): after
// kDone the caller reads it (the look-up's writes happen before the return);
// after kTimedOut the caller reads nothing of it again, and the thread drops
// it when the look-up ends. The thread is kept for the next look-up for 30 s;
// one that waits on a file system that does not answer holds its thread, and
// the next look-up gets another. failure says why for kNoThread.
LookUpOutcome RunLookUp(std::function<void(bool dropped)> lookUp, int64_t boundMs, std::string& failure);

// Look-ups that passed their bound and still wait, in the process.
int HungLookUps();

}  // namespace qv::importpool
