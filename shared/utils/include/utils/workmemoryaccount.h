// WorkMemoryAccount: one account of the memory that work in flight holds
// (the text and the parse of the documents being read, the streams and the
// models of the imports), charged before the memory is taken and served to
// the waiting work in turn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <utils/machineload.h>
#include <utils/runclock.h>
#include <utils/workmemoryhold.h>

namespace qv {

// Every bound on one document or one import holds for that one piece of
// work; loads at once multiply them. This account adds them up: work charges
// what it is about to hold (Charge) and gives it back when the memory is
// freed (a Hold ends), and nothing is held past the limit.
//
// Work that would pass the limit waits its turn. The waiting work is served
// by party (a load with everything it runs: its threads, its imports), the
// parties in turn and each party's requests in order, so no party's many
// requests hold back another's one; a party that holds memory already is
// served before a party that holds none, since what it holds comes back only
// once it can go on.
//
// Work that alone would pass the limit is refused at once (kTooLarge), its
// error naming it, what it needs with what the same piece of work holds
// already (Request::heldBytes: a document's text while its parse is
// charged), and the setting.
//
// Work that could wait for ever is refused too (kWouldWaitForEver): when
// every party that holds memory is stalled and no thread that works for any
// party goes on, nothing would come back. A party is stalled when one of its
// own threads waits (here for more, for work done for it elsewhere:
// WaitingForWork, or behind other parties that are stalled themselves:
// WaitingBehind) and no thread that works for it (WorkingFor) goes on. What
// is refused is the wait whose end lets the others go on: the wait of the
// youngest holder that waits behind another party (its memory comes back,
// and the party it waits for goes first), else the first request of the
// youngest holder that waits here, else the youngest request that does. The
// party goes on without it and gives back what it holds when it ends. Its
// error says whether the party would pass the limit on its own (it needs
// more besides what it holds than the limit leaves) or other work holds the
// rest. A request made for a party by another thread (Request::party given:
// an import's worker) does not stall the party, whose own thread goes on
// meanwhile, but while it waits its thread counts as stopped among the
// party's WorkingFor threads. The refusal comes once the wait for ever has
// lasted kStuckGraceMs, stretched as the other bounds on time are (the
// sanitizer builds' slowdown, the machine's load: utils/machineload.h): the
// marks above change on threads of their own (a worker ends its import a
// moment before the load it ran it for goes on, an import is queued a
// moment before a worker takes it, a worker starts late on a busy machine),
// and what looks like a wait for ever in such a moment is not one.
//
// A request that starts a party's holding leaves a quarter of the limit
// free, unless nothing is held: the parties under way can go on with what
// they need next (a model's stream) without waiting on one
// another.
//
// Memory freed goes back to the system before the account frees its charge
// (GiveBack, for a hold of kGiveBackBytes or more, on the thread that ends
// it): the allocator keeps what a thread freed in that thread's heap, which
// another party's thread would not reuse, so the resident size would grow
// past the account otherwise.
//
// One account for the process (Process), whose limit a server sets from its
// setting "MaxWorkMemoryBytes"; tests make their own.
//
// Threads: any. m_mutex guards everything below it; it is not held while
// memory is given back. A waiting request's stop predicate is called under
// it and must not call into the account. A WaitingBehind's wake is called on
// a thread that waits in Charge, with no lock of the account held.
class WorkMemoryAccount {
public:
    static constexpr const char* kLimitKey = "MaxWorkMemoryBytes";
    // The largest default limit; a machine of less than 8 GiB gets an eighth
    // of its memory.
    static constexpr int64_t kMaxDefaultLimitBytes = int64_t{1} << 30;
    static constexpr int64_t kMachineShare = 8;
    // A hold at least this large gives the freed memory back to the system
    // before it ends (a trim costs a tenth of a millisecond or so, the pages
    // it gives back a fault each when used again: small holds keep theirs).
    static constexpr int64_t kGiveBackBytes = int64_t{16} << 20;
    // The blocks GiveBack takes a thread's heap's free end in: below the
    // smallest size the allocator maps on its own (128 KiB), so they come
    // from the heap. The most it takes, whatever it is asked.
    static constexpr int64_t kHeapBlockBytes = int64_t{120} << 10;
    static constexpr int64_t kMaxThreadHeapGiveBackBytes = int64_t{4} << 30;
    // How long every party that holds memory must have looked stalled before
    // a wait is refused as one that would wait for ever (times the sanitizer
    // builds' slowdown and the machine's load factor).
    static constexpr int64_t kStuckGraceMs = 250;

    // The run clock: a stop of the process uses up neither a wait's
    // deadline nor the grace of a wait for ever.
    using Clock = RunClock;

    // What one piece of work asks for.
    struct Request {
        int64_t bytes = 0;
        // Names the work in errors: "the document /rooms/big.json".
        std::string what;
        // What the same piece of work holds already and needs together with
        // these bytes (a document's text and the parse charged before): the
        // request is refused as too large when the two pass the limit.
        int64_t heldBytes = 0;
        // The party it belongs to, for a thread that works for it besides its
        // own; 0: the calling thread's (Scope), or one of its own without a
        // scope (the calling thread is the party's own: its wait stalls it).
        uint64_t party = 0;
        // Called under the account's lock while the request waits, each time
        // the account or Wake wakes it; true ends the wait (kStopped). Empty:
        // the calling thread's scope's, or none.
        std::function<bool()> stopped;
        Clock::time_point deadline = Clock::time_point::max();
    };

    enum class Outcome {
        kHeld,
        kTooLarge,  // more than the limit alone
        // Its error says whether its party alone passes the limit, or other
        // work holds the rest.
        kWouldWaitForEver,
        kStopped,
        kTimedOut,
    };

    // Memory charged to the account (workmemoryhold.h).
    using Hold = WorkMemoryHold;
    using Keeper = WorkMemoryKeeper;

    // The calling thread works for party until the scope ends: its requests
    // without a party of their own are that party's, stopped when stopped
    // says so, and ChargeKept keeps their holds in keeper (null: ends them
    // with the read that made them). Scopes nest.
    class Scope {
    public:
        Scope(uint64_t party, Keeper* keeper, std::function<bool()> stopped);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

        uint64_t Party() const { return m_party; }
        Keeper* GetKeeper() const { return m_keeper; }
        const std::function<bool()>& Stopped() const { return m_stopped; }

    private:
        uint64_t m_party;
        Keeper* m_keeper;
        std::function<bool()> m_stopped;
        const Scope* m_outer;
    };
    // The calling thread's scope; null outside every scope.
    static const Scope* CurrentScope();

    // While it lives, party's own thread waits for work done for it
    // elsewhere (its import, which a worker of the pool runs): the party is
    // stalled unless a thread working for it (WorkingFor) goes on.
    class WaitingForWork {
    public:
        WaitingForWork(WorkMemoryAccount& account, uint64_t party);
        ~WaitingForWork();
        WaitingForWork(const WaitingForWork&) = delete;
        WaitingForWork& operator=(const WaitingForWork&) = delete;

    private:
        WorkMemoryAccount& m_account;
        uint64_t m_party;
    };

    // While it lives, a thread works for party besides the party's own (a
    // pool's worker running one of its imports): the party goes on while
    // such a thread does, whatever its own thread waits for, and so does
    // whatever waits behind that thread's work. The thread's own requests
    // wait here without stopping the others' count.
    class WorkingFor {
    public:
        WorkingFor(WorkMemoryAccount& account, uint64_t party);
        ~WorkingFor();
        WorkingFor(const WorkingFor&) = delete;
        WorkingFor& operator=(const WorkingFor&) = delete;

    private:
        WorkMemoryAccount& m_account;
        uint64_t m_party;
    };

    // While it lives, party's own thread waits behind other parties (a load
    // that waits for an earlier load's clear), holding what the party holds:
    // the party is stalled when every party it waits for is (a party the
    // account does not know holds nothing and waits for nothing here: it
    // goes on). When a wait for ever comes to it, this wait is refused:
    // Refused turns true, Error names what (a text such as "a load that
    // waits for an earlier load to clear the scene"), and wake is called so
    // that the waiting thread looks (on a thread that waits in Charge, with
    // no lock of the account held; possibly after this mark ended). The
    // thread that waits sets and changes what it waits for (Await) and asks
    // Refused; Refused and Error any thread.
    class WaitingBehind {
    public:
        WaitingBehind(WorkMemoryAccount& account, uint64_t party, std::string what, std::function<void()> wake);
        ~WaitingBehind();
        WaitingBehind(const WaitingBehind&) = delete;
        WaitingBehind& operator=(const WaitingBehind&) = delete;

        // The parties waited for now (party 0 and the party itself are
        // left out).
        void Await(const std::vector<uint64_t>& parties);
        bool Refused() const;
        // The refusal; empty until Refused.
        std::string Error() const;

    private:
        friend class WorkMemoryAccount;
        WorkMemoryAccount& m_account;
        uint64_t m_party;
        std::string m_what;
        std::function<void()> m_wake;
        std::vector<uint64_t> m_awaited;  // guarded by the account's m_mutex
        std::atomic<bool> m_refused{false};
        std::string m_error;  // written before m_refused turns true, once
    };

    // The process's account.
    static WorkMemoryAccount& Process();
    // A party of its own, never 0; one counter for the process.
    static uint64_t NewParty();
    // The default limit: an eighth of the machine's memory, at most
    // kMaxDefaultLimitBytes. Read once.
    static int64_t MachineLimitBytes();
    // Gives what the allocator holds free back to the system: the free pages
    // of every heap, and up to threadHeapBytes of the calling thread's heap's
    // free end, which the allocator keeps otherwise (call it on the thread
    // that allocated what was freed). Any thread.
    static void GiveBack(int64_t threadHeapBytes = 0);
    // GiveBack of what the holds ended on the calling thread since it last
    // gave back held (a load thread's last step: what its work freed).
    static void GiveBackEnded();

    // limitBytes 0 or less: MachineLimitBytes. The grace of a wait for ever
    // stretches by loadFactor, on the clock now (tests give their own).
    explicit WorkMemoryAccount(int64_t limitBytes = 0, std::function<double()> loadFactor = MachineLoadFactor,
                               std::function<Clock::time_point()> now = Clock::now);
    // Every hold has ended.
    ~WorkMemoryAccount();
    WorkMemoryAccount(const WorkMemoryAccount&) = delete;
    WorkMemoryAccount& operator=(const WorkMemoryAccount&) = delete;

    // 0 or less: MachineLimitBytes. A lower limit makes the requests that
    // alone pass it fail; the others wait until enough is given back.
    void SetLimitBytes(int64_t limitBytes);
    int64_t GetLimitBytes() const;
    int64_t GetHeldBytes() const;
    // The most held at once since the account was made or ResetPeak.
    int64_t GetPeakHeldBytes() const;
    void ResetPeak();
    // The requests that wait now.
    size_t GetWaitingCount() const;

    // Blocks until request's bytes are held in out, or fails: with error
    // naming request.what, the bytes, and the setting ("... needs 300 bytes
    // of work memory, more than MaxWorkMemoryBytes (200)", the bytes with
    // request.heldBytes; "... needs 30 bytes of work memory while the work
    // running at once holds the rest of MaxWorkMemoryBytes (200) and waits
    // for more itself"). A request of 0 bytes or less holds nothing and
    // succeeds at once. out ends what it held before.
    Outcome Charge(const Request& request, Hold& out, std::string& error);
    // Charges request's bytes only when they fit now and leave leaveFreeBytes
    // of the limit free (nothing else waits before it either); false, holding
    // nothing, otherwise. Never waits. Work that may go without (a model
    // read ahead of its load's need) asks so.
    bool TryCharge(const Request& request, int64_t leaveFreeBytes, Hold& out);

    // Charges bytes for the calling thread's scope and keeps the hold in the
    // scope's keeper; without a scope or keeper, in fallback (which ends it
    // when the caller is done). heldBytes as Request::heldBytes. False with
    // error as Charge.
    bool ChargeKept(int64_t bytes, const std::string& what, Keeper& fallback, std::string& error,
                    int64_t heldBytes = 0);

    // Wakes the waiting requests to ask their stop predicates again, and
    // looks again for a wait for ever whose grace is over.
    void Wake();

private:
    friend class WorkMemoryHold;
    struct Waiter;
    struct Party {
        int64_t heldBytes = 0;
        int waitingForWork = 0;    // its own threads' WaitingForWork marks
        std::vector<WaitingBehind*> behind;  // its own threads' marks not yet refused
        int working = 0;          // threads working for it (WorkingFor)
        int workersWaiting = 0;   // of their requests, those that wait here
        std::vector<Waiter*> waiting;  // in the order they came
    };
    // The wait to refuse when a request cannot be served: one of these, or
    // none.
    struct Stall {
        Waiter* request = nullptr;
        WaitingBehind* behind = nullptr;
    };

    void ReleaseBytes(uint64_t party, int64_t bytes);
    // Admits what fits in turn and refuses what could wait for ever (once it
    // has looked so for the grace); under m_mutex. A wait behind other
    // parties is refused only onWaitingThread (a thread that waits in
    // Charge, which calls the wakes of m_refusedBehind once it has let go of
    // m_mutex); elsewhere it is left to such a thread. Notifies when
    // anything changed.
    void ServeLocked(bool onWaitingThread = false);
    // Calls the wakes of the waits behind refused since, with lock let go
    // meanwhile.
    void WakeRefusedBehind(std::unique_lock<std::mutex>& lock);
    // The request to serve next; null when none waits.
    Waiter* NextLocked();
    // The wait to refuse when every party that holds memory is stalled and
    // no thread working for a party goes on; none otherwise.
    Stall FindWaitForEverLocked() const;
    // The parties that go on: not stalled, as the class comment says.
    std::set<uint64_t> PartiesGoingOnLocked() const;
    // When a wait for ever that is not yet refused seems due (its grace
    // over, at the load known now); max() when none looks so.
    Clock::time_point StuckDueLocked() const;
    // Whether the grace of the wait for ever is over (the load looked at
    // again).
    bool StuckGraceOverLocked();
    void RefuseLocked(Waiter& waiter, Outcome outcome, std::string error);
    void RefuseBehindLocked(WaitingBehind& behind);
    void RemoveWaiterLocked(Waiter& waiter);
    Party& PartyLocked(uint64_t party);
    void ForgetIfIdleLocked(uint64_t party);
    std::string TooLargeLocked(const Waiter& waiter) const;
    std::string WouldWaitForEverLocked(const Waiter& waiter) const;

    const std::function<double()> m_loadFactor;
    const std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_limitBytes;
    int64_t m_heldBytes = 0;
    int64_t m_peakBytes = 0;
    size_t m_waiting = 0;
    std::map<uint64_t, Party> m_parties;  // those that hold, wait or are marked
    std::set<uint64_t> m_waitingParties;  // of those, the ones with waiting requests
    // The party served last, of those that held memory and of those that did
    // not: the next turn goes to the one after it.
    uint64_t m_lastHolderServed = 0;
    uint64_t m_lastFreshServed = 0;
    // Since when every party that holds memory looked stalled, the grace
    // stretched by the load; empty: not so at the last look.
    std::optional<BasicLoadStretchedDeadline<Clock>> m_stuck;
    // The wakes of the waits behind refused and not yet woken.
    std::vector<std::function<void()>> m_refusedBehind;
};

}  // namespace qv
