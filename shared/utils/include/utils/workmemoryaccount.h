// WorkMemoryAccount: one account of the memory that work in flight holds
// (documents being parsed, what a load builds before it joins the scene,
// decoded images, archive listings), charged before the memory is taken and
// served to the waiting work in turn.
#pragma once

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

namespace qv {

// Every bound on one document, one import or one image holds for that one
// piece of work; loads at once multiply them. This account adds them up:
// work charges what it is about to hold (Charge) and gives it back when the
// memory is freed (a Hold ends), and nothing is held past the limit.
//
// Work that would pass the limit waits its turn. The waiting work is served
// by party (a load with everything it runs: its threads, its imports), the
// parties in turn and each party's requests in order, so no party's many
// requests hold back another's one; a party that holds memory already is
// served before a party that holds none, since what it holds comes back only
// once it can go on. Work that alone would pass the limit is refused, its
// error naming it and the setting. Work that could wait for ever is refused
// too: when every party that holds memory is stalled (its own thread waits
// here for more, or waits where Blocked says, and no thread that works for
// it (Working) goes on meanwhile) and no thread that works for any party
// goes on either, nothing would come back, and the request of the youngest
// of the holders that waits here is refused (or, when none waits here, the
// youngest request that does); its party goes on without it and gives back
// what it holds when it ends. A request made for a party by another thread
// (Request::party given: an import's worker) does not stall the party,
// whose own thread goes on meanwhile, but while it waits its thread counts
// as stopped among the party's Working threads. The refusal comes once
// the wait for ever has lasted kStuckGraceMs: the marks above change on
// threads of their own (a worker ends its import a moment before the load
// it ran it for goes on, an import is queued a moment before a worker takes
// it), and what looks like a wait for ever in such a moment is not one.
//
// A request that starts a party's holding leaves a quarter of the limit
// free, unless nothing is held: the parties under way can go on with what
// they need next (a model's stream, an image) without waiting on one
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
// it and must not call into the account.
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
    // a request is refused as one that would wait for ever (times the
    // sanitizer builds' slowdown).
    static constexpr int64_t kStuckGraceMs = 250;

    using Clock = std::chrono::steady_clock;

    // What one piece of work asks for.
    struct Request {
        int64_t bytes = 0;
        // Names the work in errors: "the document /rooms/big.json".
        std::string what;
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
        kWouldWaitForEver,
        kStopped,
        kTimedOut,
    };

    // Memory charged to the account until it ends (destroyed, Release or
    // moved over). End it once the memory it stands for is freed. Movable;
    // one thread at a time.
    class Hold {
    public:
        Hold() = default;
        ~Hold();
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        int64_t Bytes() const { return m_bytes; }
        explicit operator bool() const { return m_account != nullptr; }
        // Gives the memory back to the system when the hold is large, then
        // ends the charge.
        void Release();
        // Lowers the charge to bytes (the work freed part of it); more than it
        // holds changes nothing.
        void ShrinkTo(int64_t bytes);
        // Takes over what other holds, of the same account and party (or
        // when this one holds nothing); other holds nothing then. False,
        // changing nothing, for another account's or party's.
        bool Join(Hold& other);
        // What the hold stands for was allocated on another thread than the
        // one that will end it (a model an import's worker read, freed by
        // the load): ending it gives back what every heap holds free, never
        // the ending thread's own heap's end, and is not counted as freed
        // there (GiveBackEnded).
        void MarkAllocatedElsewhere() { m_elsewhere = true; }

    private:
        friend class WorkMemoryAccount;
        // Ends the charge; memory was given back, or need not be. countEnded:
        // the calling thread gives it back later (GiveBackEnded).
        void EndCharge(bool countEnded);

        WorkMemoryAccount* m_account = nullptr;
        uint64_t m_party = 0;
        int64_t m_bytes = 0;
        bool m_elsewhere = false;
    };

    // Holds that end together, when the keeper does (a load's, ended when the
    // load has freed what it built). Any thread, one at a time.
    class Keeper {
    public:
        Keeper() = default;
        // ReleaseAll.
        ~Keeper();
        Keeper(const Keeper&) = delete;
        Keeper& operator=(const Keeper&) = delete;

        void Keep(Hold hold);
        int64_t Bytes() const;
        // Ends every hold kept, giving memory back once for all of them when
        // they are large together.
        void ReleaseAll();

    private:
        mutable std::mutex m_mutex;
        std::vector<Hold> m_holds;  // guarded by m_mutex
    };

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

    // While it lives, party counts as waiting although none of its requests
    // waits here: it waits for something the account cannot see (its import,
    // which a worker of the pool runs), so that a wait for ever is still
    // found.
    class Blocked {
    public:
        Blocked(WorkMemoryAccount& account, uint64_t party);
        ~Blocked();
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;

    private:
        WorkMemoryAccount& m_account;
        uint64_t m_party;
    };

    // While it lives, a thread works for party besides the party's own (a
    // pool's worker running one of its imports): the party goes on while
    // such a thread does, whatever its own thread waits for, and so does
    // whatever waits behind that thread's work. The thread's own requests
    // wait here without stopping the others' count.
    class Working {
    public:
        Working(WorkMemoryAccount& account, uint64_t party);
        ~Working();
        Working(const Working&) = delete;
        Working& operator=(const Working&) = delete;

    private:
        WorkMemoryAccount& m_account;
        uint64_t m_party;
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

    // limitBytes 0 or less: MachineLimitBytes.
    explicit WorkMemoryAccount(int64_t limitBytes = 0);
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
    // of work memory, more than MaxWorkMemoryBytes (200)"). A request of 0
    // bytes or less holds nothing and succeeds at once. out ends what it held
    // before.
    Outcome Charge(const Request& request, Hold& out, std::string& error);
    // Charges request's bytes only when they fit now and leave leaveFreeBytes
    // of the limit free (nothing else waits before it either); false, holding
    // nothing, otherwise. Never waits. Work that may go without (a model
    // read ahead of its load's need) asks so.
    bool TryCharge(const Request& request, int64_t leaveFreeBytes, Hold& out);

    // Charges bytes for the calling thread's scope and keeps the hold in the
    // scope's keeper; without a scope or keeper, in fallback (which ends it
    // when the caller is done). False with error as Charge.
    bool ChargeKept(int64_t bytes, const std::string& what, Keeper& fallback, std::string& error);

    // Wakes the waiting requests to ask their stop predicates again.
    void Wake();

private:
    struct Waiter;
    struct Party {
        int64_t heldBytes = 0;
        int blocked = 0;
        int working = 0;          // threads working for it (Working)
        int workersWaiting = 0;   // of their requests, those that wait here
        std::vector<Waiter*> waiting;  // in the order they came
    };
    // Whether party goes on without what waits here: its own thread does not
    // wait (here or Blocked), or a thread working for it goes on.
    static bool GoesOn(const Party& party);

    void ReleaseBytes(uint64_t party, int64_t bytes);
    // Admits what fits in turn and refuses what could wait for ever (once it
    // has looked so for kStuckGraceMs); under m_mutex. Notifies when
    // anything changed.
    void ServeLocked();
    // When a wait for ever that is not yet refused may be refused; max()
    // when none looks so. Under m_mutex.
    Clock::time_point StuckDeadlineLocked() const;
    // The request to serve next; null when none waits.
    Waiter* NextLocked();
    void RemoveWaiterLocked(Waiter& waiter);
    Party& PartyLocked(uint64_t party);
    void ForgetIfIdleLocked(uint64_t party);
    std::string RefusalLocked(const Waiter& waiter, bool tooLarge) const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int64_t m_limitBytes;
    int64_t m_heldBytes = 0;
    int64_t m_peakBytes = 0;
    size_t m_waiting = 0;
    std::map<uint64_t, Party> m_parties;  // those that hold, wait or are blocked
    std::set<uint64_t> m_waitingParties;  // of those, the ones with waiting requests
    // The party served last, of those that held memory and of those that did
    // not: the next turn goes to the one after it.
    uint64_t m_lastHolderServed = 0;
    uint64_t m_lastFreshServed = 0;
    // Since when every party that holds memory looked stalled; empty: not so
    // at the last look.
    std::optional<Clock::time_point> m_stuckSince;
};

}  // namespace qv
