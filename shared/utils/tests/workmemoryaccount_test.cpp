// Tests of the work-memory account: what it refuses, the order in which it
// serves waiting work (parties in turn, holders first), the waits it ends
// (stop, deadline, a wait that would last for ever) and the holds a scope
// keeps. Each test has an account of its own; threads that wait are told
// apart by the account's count of waiting requests, never by time.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <utils/sanitizerslowdown.h>
#include <utils/workmemoryaccount.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

using Account = WorkMemoryAccount;

// A request on a thread of its own that keeps what it was given until told
// to let it go. The thread is the party's own (its scope's) or, with
// Helper, one that works for the party beside it.
enum class Thread { kOwn, kHelper };

class Requester {
public:
    Requester(Account& account, uint64_t party, int64_t bytes, std::string name, Thread thread = Thread::kHelper,
              std::vector<std::string>* order = nullptr, std::mutex* orderMutex = nullptr)
        : m_name(std::move(name)) {
        m_thread = std::thread([this, &account, party, bytes, thread, order, orderMutex] {
            Account::Request request;
            request.bytes = bytes;
            request.what = m_name;
            request.party = thread == Thread::kOwn ? 0 : party;
            request.stopped = [this] { return m_stop.load(); };
            std::optional<Account::Scope> scope;
            if (thread == Thread::kOwn) {
                scope.emplace(party, nullptr, nullptr);
            }
            Account::Hold hold;
            std::string error;
            const Account::Outcome outcome = account.Charge(request, hold, error);
            if (order != nullptr) {
                std::lock_guard lock(*orderMutex);
                order->push_back(m_name);
            }
            {
                std::unique_lock lock(m_mutex);
                m_outcome = outcome;
                m_error = error;
                m_done = true;
                m_changed.notify_all();
                m_changed.wait(lock, [this] { return m_letGo; });
            }
        });
    }
    ~Requester() {
        LetGo();
        m_thread.join();
    }

    const std::string& Name() const { return m_name; }
    // Waits for the outcome of the request.
    Account::Outcome Outcome() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_done; });
        return m_outcome;
    }
    std::string Error() {
        Outcome();
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    bool Done() {
        std::lock_guard lock(m_mutex);
        return m_done;
    }
    // Ends the hold (after the outcome).
    void LetGo() {
        std::lock_guard lock(m_mutex);
        m_letGo = true;
        m_changed.notify_all();
    }
    void Stop(Account& account) {
        m_stop.store(true);
        account.Wake();
    }

private:
    std::string m_name;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    bool m_letGo = false;
    Account::Outcome m_outcome = Account::Outcome::kHeld;
    std::string m_error;
    std::thread m_thread;
};

// The clock and the machine-load factor of an account of a test's own: its
// grace of a wait for ever passes when the test moves the clock, never by
// itself.
struct SetClock {
    std::atomic<int64_t> elapsedMs{0};
    std::atomic<double> factor{1.0};
    const Account::Clock::time_point start = Account::Clock::now();

    std::function<double()> LoadFactor() {
        return [this] { return factor.load(); };
    }
    std::function<Account::Clock::time_point()> Now() {
        return [this] { return start + std::chrono::milliseconds(elapsedMs.load()); };
    }
};

// The grace of a wait for ever on an idle machine.
constexpr int64_t kGraceMs = Account::kStuckGraceMs * kSanitizerSlowdown;

bool WaitForWaiting(const Account& account, size_t count) {
    return test::WaitUntil([&] { return account.GetWaitingCount() == count; });
}

// A request for party on a thread that works for it besides its own.
Account::Outcome ChargeNow(Account& account, uint64_t party, int64_t bytes, Account::Hold& hold, std::string& error) {
    Account::Request request;
    request.bytes = bytes;
    request.what = "the document a.json";
    request.party = party;
    return account.Charge(request, hold, error);
}

// The same on the party's own thread (in its scope).
Account::Outcome ChargeAs(Account& account, uint64_t party, int64_t bytes, Account::Hold& hold, std::string& error) {
    Account::Scope scope(party, nullptr, nullptr);
    return ChargeNow(account, 0, bytes, hold, error);
}

// Class of fault: work that can never fit waits for ever, or work is held
// past the limit. A request larger than the limit, or larger together with
// what the same piece of work holds already (a document's text while its
// parse is charged), is refused at once, its error naming the work, all it
// needs and the setting; one at the limit is held.
TEST(WorkMemoryAccount, RefusesWorkThatAlonePassesTheLimit) {
    Account account(1000);
    struct Case {
        int64_t bytes;
        int64_t heldBytes;
        Account::Outcome outcome;
        const char* error;
    };
    for (const Case& c :
         {Case{1001, 0, Account::Outcome::kTooLarge,
               "the document a.json needs 1001 bytes of work memory, more than MaxWorkMemoryBytes (1000)"},
          Case{600, 401, Account::Outcome::kTooLarge,
               "the document a.json needs 1001 bytes of work memory, more than MaxWorkMemoryBytes (1000)"},
          Case{1000, 0, Account::Outcome::kHeld, ""}, Case{600, 400, Account::Outcome::kHeld, ""},
          Case{0, 0, Account::Outcome::kHeld, ""}}) {
        SCOPED_TRACE(c.bytes);
        Account::Request request;
        request.bytes = c.bytes;
        request.heldBytes = c.heldBytes;
        request.what = "the document a.json";
        request.party = Account::NewParty();
        Account::Hold hold;
        std::string error;
        EXPECT_EQ(account.Charge(request, hold, error), c.outcome);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(account.GetHeldBytes(), c.outcome == Account::Outcome::kHeld ? c.bytes : 0);
    }
    EXPECT_EQ(account.GetHeldBytes(), 0);
    EXPECT_EQ(account.GetPeakHeldBytes(), 1000);
}

// Class of fault: loads at once multiply what each may hold. Work that would
// pass the limit waits until enough is given back, and then holds it.
TEST(WorkMemoryAccount, WorkThatWouldPassTheLimitWaitsUntilMemoryComesBack) {
    Account account(1000);
    Account::Hold first;
    std::string error;
    ASSERT_EQ(ChargeNow(account, Account::NewParty(), 700, first, error), Account::Outcome::kHeld);
    Requester second(account, Account::NewParty(), 500, "second");
    ASSERT_TRUE(WaitForWaiting(account, 1));
    EXPECT_FALSE(second.Done());
    first.ShrinkTo(600);  // still no room
    EXPECT_FALSE(second.Done());
    first.Release();
    EXPECT_EQ(second.Outcome(), Account::Outcome::kHeld);
    EXPECT_EQ(account.GetHeldBytes(), 500);
    second.LetGo();
    EXPECT_TRUE(test::WaitUntil([&] { return account.GetHeldBytes() == 0; }));
    EXPECT_EQ(account.GetPeakHeldBytes(), 700);
}

// Class of fault: one client's many requests starve another's. While the
// account is full, party A queues three requests, then party B one: B is
// served after A's first, before A's others.
TEST(WorkMemoryAccount, PartiesAreServedInTurn) {
    Account account(100);
    Account::Hold blocker;
    std::string error;
    ASSERT_EQ(ChargeNow(account, Account::NewParty(), 100, blocker, error), Account::Outcome::kHeld);
    const uint64_t a = Account::NewParty();
    const uint64_t b = Account::NewParty();
    std::vector<std::string> order;
    std::mutex orderMutex;
    std::vector<std::unique_ptr<Requester>> requesters;
    for (const char* name : {"a1", "a2", "a3"}) {
        requesters.push_back(std::make_unique<Requester>(account, a, 100, name, Thread::kHelper, &order, &orderMutex));
        ASSERT_TRUE(WaitForWaiting(account, requesters.size()));
    }
    requesters.push_back(std::make_unique<Requester>(account, b, 100, "b1", Thread::kHelper, &order, &orderMutex));
    ASSERT_TRUE(WaitForWaiting(account, 4));
    blocker.Release();
    // Each is let go once it holds, so the next can be served.
    for (size_t served = 1; served <= requesters.size(); ++served) {
        ASSERT_TRUE(test::WaitUntil([&] {
            std::lock_guard lock(orderMutex);
            return order.size() == served;
        }));
        std::string name;
        {
            std::lock_guard lock(orderMutex);
            name = order.back();
        }
        // The one served last has its outcome a moment after it is listed.
        for (auto& requester : requesters) {
            if (requester->Name() == name && requester->Outcome() == Account::Outcome::kHeld) {
                requester->LetGo();
            }
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3"}));
}

// Class of fault: a fresh load takes the memory that the loads under way
// need to go on, so that they wait on one another. A party that holds memory
// is served before one that does not, and a party's first hold leaves a
// quarter of the limit free unless nothing is held.
TEST(WorkMemoryAccount, HoldersGoFirstAndFreshWorkLeavesThemRoom) {
    Account account(100);
    const uint64_t holder = Account::NewParty();
    Account::Hold held;
    std::string error;
    ASSERT_EQ(ChargeNow(account, holder, 50, held, error), Account::Outcome::kHeld);
    // 50 + 30 fits the limit but not what a fresh party may take.
    Requester fresh(account, Account::NewParty(), 30, "fresh");
    ASSERT_TRUE(WaitForWaiting(account, 1));
    Account::Hold more;
    EXPECT_EQ(ChargeNow(account, holder, 40, more, error), Account::Outcome::kHeld);
    EXPECT_FALSE(fresh.Done());
    more.Release();
    EXPECT_FALSE(fresh.Done());
    held.ShrinkTo(45);
    EXPECT_EQ(fresh.Outcome(), Account::Outcome::kHeld);
    EXPECT_EQ(account.GetHeldBytes(), 75);
}

// Class of fault: loads that hold memory each wait for more than is left,
// and none ever goes on. Two parties hold 30 each of 100 and each one's own
// thread asks for 45 more: the younger's request is refused (named, with the
// setting), the elder's waits, and holds once the younger gives its memory
// back. A party whose own thread goes on (the request comes from a thread
// working for it) is not stalled, and the others wait for it.
TEST(WorkMemoryAccount, AWaitThatWouldLastForEverIsRefused) {
    Account account(100);
    const uint64_t elder = Account::NewParty();
    const uint64_t younger = Account::NewParty();
    Account::Hold elderHold;
    Account::Hold youngerHold;
    std::string error;
    ASSERT_EQ(ChargeNow(account, elder, 30, elderHold, error), Account::Outcome::kHeld);
    ASSERT_EQ(ChargeNow(account, younger, 30, youngerHold, error), Account::Outcome::kHeld);
    Requester elderMore(account, elder, 45, "the elder's stream", Thread::kOwn);
    ASSERT_TRUE(WaitForWaiting(account, 1));
    Requester youngerHelper(account, younger, 45, "the younger's helper");
    ASSERT_TRUE(WaitForWaiting(account, 2));
    EXPECT_FALSE(youngerHelper.Done());
    Account::Hold youngerMore;
    EXPECT_EQ(ChargeAs(account, younger, 45, youngerMore, error), Account::Outcome::kWouldWaitForEver);
    EXPECT_EQ(error,
              "the document a.json needs 45 bytes of work memory while the work running at once holds the rest of "
              "MaxWorkMemoryBytes (100) and waits for more itself");
    // The younger's helper was refused with it, the first of its requests.
    EXPECT_EQ(youngerHelper.Outcome(), Account::Outcome::kWouldWaitForEver);
    EXPECT_FALSE(elderMore.Done());
    youngerHold.Release();
    EXPECT_EQ(elderMore.Outcome(), Account::Outcome::kHeld);
}

// A party that waits for something the account does not see counts as
// waiting: with it blocked, the same two requests are refused at once; a
// party that holds and goes on makes the others wait instead.
TEST(WorkMemoryAccount, ABlockedPartyCountsAsWaiting) {
    Account account(100);
    const uint64_t blocked = Account::NewParty();
    const uint64_t waiting = Account::NewParty();
    Account::Hold blockedHold;
    Account::Hold waitingHold;
    std::string error;
    ASSERT_EQ(ChargeNow(account, blocked, 40, blockedHold, error), Account::Outcome::kHeld);
    ASSERT_EQ(ChargeNow(account, waiting, 30, waitingHold, error), Account::Outcome::kHeld);
    {
        Account::WaitingForWork mark(account, blocked);
        Account::Hold more;
        EXPECT_EQ(ChargeAs(account, waiting, 40, more, error), Account::Outcome::kWouldWaitForEver);
    }
    Requester more(account, waiting, 40, "more", Thread::kOwn);
    ASSERT_TRUE(WaitForWaiting(account, 1));
    blockedHold.Release();
    EXPECT_EQ(more.Outcome(), Account::Outcome::kHeld);
}

// A party whose own thread is blocked (its load waits for its import) goes
// on while a thread working for it (the import's worker) goes on: another
// party's request waits. Once that worker waits for memory too, nothing
// would come back: the worker's request is refused, the first of the only
// party that holds, and the other party's request still waits (the worker
// goes on without it) until the blocked party lets go.
TEST(WorkMemoryAccount, AThreadWorkingForABlockedPartyKeepsItGoingUntilItWaitsToo) {
    Account account(100);
    const uint64_t loading = Account::NewParty();
    Account::Hold documents;
    std::string error;
    ASSERT_EQ(ChargeNow(account, loading, 60, documents, error), Account::Outcome::kHeld);
    Account::WaitingForWork blocked(account, loading);
    std::mutex mutex;
    std::condition_variable changed;
    int step = 0;  // 1: the worker charges, 3: it ends; 2: it has its outcome
    Account::Outcome workerOutcome = Account::Outcome::kHeld;
    std::thread worker([&] {
        Account::WorkingFor working(account, loading);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return step == 1; });
        lock.unlock();
        Account::Hold stream;
        std::string refusal;
        const Account::Outcome outcome = ChargeNow(account, loading, 50, stream, refusal);
        lock.lock();
        workerOutcome = outcome;
        step = 2;
        changed.notify_all();
        changed.wait(lock, [&] { return step == 3; });
    });
    const auto advance = [&](int to) {
        std::lock_guard lock(mutex);
        step = to;
        changed.notify_all();
    };
    Requester other(account, Account::NewParty(), 50, "another load's document", Thread::kOwn);
    ASSERT_TRUE(WaitForWaiting(account, 1));
    advance(1);
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return step == 2; });
    }
    EXPECT_EQ(workerOutcome, Account::Outcome::kWouldWaitForEver);
    EXPECT_EQ(account.GetWaitingCount(), 1u);
    documents.Release();
    EXPECT_EQ(other.Outcome(), Account::Outcome::kHeld);
    advance(3);
    worker.join();
}

// Class of fault: on a busy machine a holder's worker starts late, and a
// wait that only looked like one for ever is refused. Two parties hold 30
// each of 100 and each one's own thread asks for 45 more: the younger's
// request is refused once the grace, times the machine's load factor, has
// passed on the account's clock, and not before; a factor that grows while
// the grace runs stretches it too.
TEST(WorkMemoryAccount, TheGraceOfAWaitForEverStretchesWithTheMachinesLoad) {
    struct Case {
        const char* label;
        double factorAtStart;
        double factorLater;
    };
    for (const Case& c : {Case{"idle", 1.0, 1.0}, Case{"busy", 4.0, 4.0}, Case{"busier once it began", 1.0, 4.0}}) {
        SCOPED_TRACE(c.label);
        SetClock clock;
        clock.factor = c.factorAtStart;
        Account account(100, clock.LoadFactor(), clock.Now());
        const uint64_t elder = Account::NewParty();
        const uint64_t younger = Account::NewParty();
        Account::Hold elderHold;
        Account::Hold youngerHold;
        std::string error;
        ASSERT_EQ(ChargeNow(account, elder, 30, elderHold, error), Account::Outcome::kHeld);
        ASSERT_EQ(ChargeNow(account, younger, 30, youngerHold, error), Account::Outcome::kHeld);
        Requester elderMore(account, elder, 45, "the elder's document", Thread::kOwn);
        ASSERT_TRUE(WaitForWaiting(account, 1));
        Requester youngerMore(account, younger, 45, "the younger's document", Thread::kOwn);
        ASSERT_TRUE(WaitForWaiting(account, 2));
        clock.factor = c.factorLater;
        const int64_t stretchedMs = kGraceMs * static_cast<int64_t>(c.factorLater);
        // Wake looks again on the test's thread: what it finds is settled
        // when it returns.
        clock.elapsedMs = kGraceMs;
        account.Wake();
        EXPECT_EQ(account.GetWaitingCount(), 2u);
        clock.elapsedMs = stretchedMs;
        account.Wake();
        EXPECT_EQ(account.GetWaitingCount(), 2u);
        clock.elapsedMs = stretchedMs + 1;
        account.Wake();
        EXPECT_EQ(account.GetWaitingCount(), 1u);
        EXPECT_EQ(youngerMore.Outcome(), Account::Outcome::kWouldWaitForEver);
        EXPECT_FALSE(elderMore.Done());
        youngerHold.Release();
        EXPECT_EQ(elderMore.Outcome(), Account::Outcome::kHeld);
    }
}

// Class of fault: a refusal says "wait" where retrying never helps. A party
// that holds 60 of 100 and asks for 50 more on its own thread, alone, could
// never be served: once the grace has passed its request is refused with an
// error that says the party's work passes the limit together, not that
// other work holds the rest.
TEST(WorkMemoryAccount, ARefusalSaysWhenThePartyAlonePassesTheLimit) {
    SetClock clock;
    Account account(100, clock.LoadFactor(), clock.Now());
    const uint64_t party = Account::NewParty();
    Account::Hold held;
    std::string error;
    ASSERT_EQ(ChargeNow(account, party, 60, held, error), Account::Outcome::kHeld);
    Requester more(account, party, 50, "the document b.json", Thread::kOwn);
    ASSERT_TRUE(WaitForWaiting(account, 1));
    clock.elapsedMs = kGraceMs + 1;
    account.Wake();
    EXPECT_EQ(more.Outcome(), Account::Outcome::kWouldWaitForEver);
    EXPECT_EQ(more.Error(),
              "the document b.json needs 50 bytes of work memory besides the 60 bytes its work holds, more than "
              "MaxWorkMemoryBytes (100) together");
}

// Class of fault: a load that holds memory waits for an earlier load (for
// its clear) where the account cannot see it, and the account refuses the
// earlier load, which needs that memory and fits alone. A party that waits
// behind another (WaitingBehind) is stalled only while the party it waits
// for is: while that one goes on (unknown to the account: it holds nothing
// and waits for nothing here), a third party's request waits on, past any
// grace. Once the earlier party waits here for the memory the later one
// holds, the later one's wait is refused (its wake called, its error
// saying contention), never the earlier party's request, which is held once
// the later party lets go.
TEST(WorkMemoryAccount, AWaitBehindAnEarlierPartyIsRefusedRatherThanTheEarlierPartysRequest) {
    SetClock clock;
    Account account(100, clock.LoadFactor(), clock.Now());
    const uint64_t earlier = Account::NewParty();
    const uint64_t later = Account::NewParty();
    Account::Hold laterHold;
    std::string error;
    ASSERT_EQ(ChargeNow(account, later, 60, laterHold, error), Account::Outcome::kHeld);
    std::atomic<int> woken{0};
    std::optional<Account::WaitingBehind> behind;
    behind.emplace(account, later, "the later load", [&woken] { woken.fetch_add(1); });
    behind->Await({earlier});

    Requester third(account, Account::NewParty(), 50, "a third load's document", Thread::kOwn);
    ASSERT_TRUE(WaitForWaiting(account, 1));
    clock.elapsedMs = 10 * kGraceMs;
    account.Wake();
    EXPECT_FALSE(third.Done());
    third.Stop(account);
    EXPECT_EQ(third.Outcome(), Account::Outcome::kStopped);

    Requester earlierDocument(account, earlier, 70, "the earlier load's manifest", Thread::kOwn);
    ASSERT_TRUE(WaitForWaiting(account, 1));
    clock.elapsedMs = 11 * kGraceMs + 1;
    // The earlier party's thread, woken, refuses the wait behind it.
    account.Wake();
    ASSERT_TRUE(test::WaitUntil([&] { return woken.load() == 1; }));
    EXPECT_TRUE(behind->Refused());
    EXPECT_EQ(behind->Error(),
              "the later load holds 60 bytes of work memory while the work running at once holds the rest of "
              "MaxWorkMemoryBytes (100) and waits for more itself");
    EXPECT_FALSE(earlierDocument.Done());
    behind.reset();
    laterHold.Release();
    EXPECT_EQ(earlierDocument.Outcome(), Account::Outcome::kHeld);
}

// Work that may go without asks without waiting: held only where it leaves
// what it is asked to free, and never before a request that waits; holds of
// one party join into one.
TEST(WorkMemoryAccount, ATryHoldsOnlyWhereItLeavesRoomAndHoldsJoin) {
    Account account(100);
    Account::Hold elsewhere;
    std::string error;
    ASSERT_EQ(ChargeNow(account, Account::NewParty(), 10, elsewhere, error), Account::Outcome::kHeld);
    const uint64_t party = Account::NewParty();
    Account::Request request;
    request.what = "a model read ahead";
    request.party = party;
    request.bytes = 60;
    Account::Hold first;
    EXPECT_FALSE(account.TryCharge(request, 50, first));
    EXPECT_TRUE(account.TryCharge(request, 30, first));
    request.bytes = 20;
    Account::Hold second;
    EXPECT_FALSE(account.TryCharge(request, 25, second));
    EXPECT_TRUE(account.TryCharge(request, 10, second));
    EXPECT_TRUE(first.Join(second));
    EXPECT_EQ(first.Bytes(), 80);
    EXPECT_FALSE(second);
    EXPECT_FALSE(first.Join(elsewhere));
    EXPECT_EQ(elsewhere.Bytes(), 10);
    // A request that waits goes first.
    Requester waiting(account, Account::NewParty(), 50, "waiting");
    ASSERT_TRUE(WaitForWaiting(account, 1));
    request.bytes = 1;
    Account::Hold third;
    EXPECT_FALSE(account.TryCharge(request, 0, third));
    first.ShrinkTo(0);
    EXPECT_EQ(waiting.Outcome(), Account::Outcome::kHeld);
    EXPECT_EQ(account.GetHeldBytes(), 60);
    EXPECT_TRUE(account.TryCharge(request, 0, third));
}

// Class of fault: a cancelled load waits on. A waiting request ends when its
// stop predicate says so (after Wake), when its deadline passes, and when a
// lowered limit is below it alone.
TEST(WorkMemoryAccount, WaitsEndWhenStoppedPastTheirTimeOrPastANewLimit) {
    Account account(100);
    Account::Hold full;
    std::string error;
    ASSERT_EQ(ChargeNow(account, Account::NewParty(), 100, full, error), Account::Outcome::kHeld);

    Requester stopped(account, Account::NewParty(), 50, "stopped");
    ASSERT_TRUE(WaitForWaiting(account, 1));
    stopped.Stop(account);
    EXPECT_EQ(stopped.Outcome(), Account::Outcome::kStopped);
    EXPECT_EQ(stopped.Error(), "stopped was stopped while it waited for work memory");

    Account::Request late;
    late.bytes = 50;
    late.what = "late";
    late.deadline = Account::Clock::now();
    Account::Hold hold;
    EXPECT_EQ(account.Charge(late, hold, error), Account::Outcome::kTimedOut);
    EXPECT_NE(error.find("past its time"), std::string::npos) << error;

    Requester large(account, Account::NewParty(), 80, "large");
    ASSERT_TRUE(WaitForWaiting(account, 1));
    account.SetLimitBytes(60);
    EXPECT_EQ(large.Outcome(), Account::Outcome::kTooLarge);
    EXPECT_EQ(account.GetWaitingCount(), 0u);
}

// What a scope's work charges is kept until the scope's keeper ends; without
// a keeper it ends with the caller's fallback.
TEST(WorkMemoryAccount, AScopeKeepsItsHoldsUntilItsKeeperEnds) {
    Account account(1000);
    std::string error;
    {
        Account::Keeper fallback;
        ASSERT_TRUE(account.ChargeKept(100, "outside", fallback, error)) << error;
        EXPECT_EQ(account.GetHeldBytes(), 100);
    }
    EXPECT_EQ(account.GetHeldBytes(), 0);
    auto keeper = std::make_unique<Account::Keeper>();
    {
        Account::Scope scope(Account::NewParty(), keeper.get(), nullptr);
        Account::Keeper fallback;
        ASSERT_TRUE(account.ChargeKept(200, "inside", fallback, error)) << error;
        EXPECT_EQ(fallback.Bytes(), 0);
    }
    EXPECT_EQ(keeper->Bytes(), 200);
    EXPECT_EQ(account.GetHeldBytes(), 200);
    keeper.reset();
    EXPECT_EQ(account.GetHeldBytes(), 0);
}

// Many threads of several parties charge and give back at once: nothing is
// ever held past the limit, and every request is served. Run under the
// thread sanitizer with the rest.
TEST(WorkMemoryAccount, ConcurrentChargesStayWithinTheLimit) {
    Account account(1000);
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&account, &held, t] {
            const uint64_t party = Account::NewParty();
            for (int round = 0; round < kRounds; ++round) {
                Account::Hold hold;
                std::string error;
                if (ChargeNow(account, party, 100 + 50 * ((t + round) % 7), hold, error) == Account::Outcome::kHeld) {
                    held.fetch_add(1);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(held.load(), kThreads * kRounds);
    EXPECT_LE(account.GetPeakHeldBytes(), 1000);
    EXPECT_EQ(account.GetHeldBytes(), 0);
}

}  // namespace
}  // namespace qv
