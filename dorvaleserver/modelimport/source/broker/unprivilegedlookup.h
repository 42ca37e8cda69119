// Files a client names, looked up with the server's user's own permissions:
// on threads kept for look-ups alone, which gave up the capabilities that
// pass over files' permissions, each look-up within a bound.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
    // Its LookUpStop was stopped (a cancelled load): it was not waited for
    // further, or not started.
    kStopped,
    // A look-up of the same file (its key) passed its bound and still
    // waits: this one was not started, as it would wait there too.
    kStillWaiting,
};

struct LookUpCompletion;

// Ends look-up waits early from another thread: a load's cancel ends the
// waits of its look-ups at once, whatever the file system does. Once
// stopped, every wait that runs with it returns kStopped at once and every
// later one without starting (the look-ups already running go on on their
// threads, counted as those that still wait until they end). Any thread.
class LookUpStop {
public:
    void Stop();
    bool IsStopped() const;

    // RunLookUp's: registers a wait (false, registering nothing, when
    // stopped already), and takes it off once it ended.
    bool Add(const std::shared_ptr<LookUpCompletion>& waiting);
    void Remove(const std::shared_ptr<LookUpCompletion>& waiting);

private:
    mutable std::mutex m_mutex;
    bool m_stopped = false;                                  // guarded by m_mutex
    std::vector<std::shared_ptr<LookUpCompletion>> m_waits;  // guarded by m_mutex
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
//
// stop (when given) ends the wait early (kStopped). key (when not empty)
// names the file looked up (its full path): while a look-up of that key
// passed its bound and still waits, another of it is not started
// (kStillWaiting), so that a file on a file system that does not answer
// costs one bound and one thread however often it is asked for; boundMs is
// then set to the bound that earlier look-up passed.
LookUpOutcome RunLookUp(std::function<void(bool dropped)> lookUp, int64_t& boundMs, std::string& failure,
                        LookUpStop* stop = nullptr, const std::string& key = std::string());

// Look-ups that passed their bound and still wait, in the process.
int HungLookUps();

}  // namespace qv::importpool
