// WorkMemoryAccount: the holds, the fair queue of the requests that wait, and
// giving freed memory back.
#include <utils/workmemoryaccount.h>

#include <sys/mman.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>

#include <utils/sanitizerslowdown.h>

namespace qv {

namespace {

thread_local const WorkMemoryAccount::Scope* t_scope = nullptr;
// The bytes of the holds ended on this thread since it last gave back its
// heap's free end: what the thread freed, about.
thread_local int64_t t_endedBytes = 0;
std::atomic<uint64_t> g_lastParty{0};

}  // namespace

struct WorkMemoryAccount::Waiter {
    uint64_t party = 0;
    int64_t bytes = 0;
    const std::string* what = nullptr;
    // Whether the party's own thread waits (a request of the party's scope,
    // or of a party of its own): the party goes on only once it is served.
    bool stalls = false;
    enum class State { kWaiting, kHeld, kRefused } state = State::kWaiting;
    Outcome outcome = Outcome::kHeld;
    std::string error;
};

// ---- Hold ---------------------------------------------------------------------

WorkMemoryAccount::Hold::~Hold() {
    Release();
}

WorkMemoryAccount::Hold::Hold(Hold&& other) noexcept
    : m_account(std::exchange(other.m_account, nullptr)),
      m_party(other.m_party),
      m_bytes(std::exchange(other.m_bytes, 0)),
      m_elsewhere(other.m_elsewhere) {}

WorkMemoryAccount::Hold& WorkMemoryAccount::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Release();
        m_account = std::exchange(other.m_account, nullptr);
        m_party = other.m_party;
        m_bytes = std::exchange(other.m_bytes, 0);
        m_elsewhere = other.m_elsewhere;
    }
    return *this;
}

void WorkMemoryAccount::Hold::Release() {
    const bool giveBack = m_account != nullptr && m_bytes >= kGiveBackBytes;
    if (giveBack) {
        GiveBack(m_elsewhere ? 0 : m_bytes);
    }
    EndCharge(!giveBack && !m_elsewhere);
}

void WorkMemoryAccount::Hold::EndCharge(bool countEnded) {
    if (m_account == nullptr) {
        return;
    }
    m_account->ReleaseBytes(m_party, m_bytes);
    if (countEnded) {
        t_endedBytes += m_bytes;
    }
    m_account = nullptr;
    m_bytes = 0;
}

void WorkMemoryAccount::Hold::ShrinkTo(int64_t bytes) {
    if (m_account == nullptr || bytes >= m_bytes) {
        return;
    }
    const int64_t freed = m_bytes - std::max<int64_t>(bytes, 0);
    if (freed >= kGiveBackBytes) {
        GiveBack(m_elsewhere ? 0 : freed);
    }
    m_account->ReleaseBytes(m_party, freed);
    if (freed < kGiveBackBytes && !m_elsewhere) {
        t_endedBytes += freed;
    }
    m_bytes -= freed;
}

bool WorkMemoryAccount::Hold::Join(Hold& other) {
    if (&other == this || other.m_account == nullptr) {
        return true;
    }
    if (m_account == nullptr) {
        *this = std::move(other);
        return true;
    }
    if (other.m_account != m_account || other.m_party != m_party) {
        return false;
    }
    m_bytes += std::exchange(other.m_bytes, 0);
    m_elsewhere = m_elsewhere || other.m_elsewhere;
    other.m_account = nullptr;
    return true;
}

// ---- Keeper -------------------------------------------------------------------

WorkMemoryAccount::Keeper::~Keeper() {
    ReleaseAll();
}

void WorkMemoryAccount::Keeper::Keep(Hold hold) {
    if (!hold) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_holds.push_back(std::move(hold));
}

int64_t WorkMemoryAccount::Keeper::Bytes() const {
    std::lock_guard lock(m_mutex);
    int64_t bytes = 0;
    for (const Hold& hold : m_holds) {
        bytes += hold.Bytes();
    }
    return bytes;
}

void WorkMemoryAccount::Keeper::ReleaseAll() {
    std::vector<Hold> holds;
    {
        std::lock_guard lock(m_mutex);
        holds.swap(m_holds);
    }
    int64_t bytes = 0;
    int64_t ownBytes = 0;  // allocated on this thread
    for (const Hold& hold : holds) {
        bytes += hold.Bytes();
        ownBytes += hold.m_elsewhere ? 0 : hold.Bytes();
    }
    const bool giveBack = bytes >= kGiveBackBytes;
    if (giveBack) {
        GiveBack(ownBytes);
    }
    for (Hold& hold : holds) {
        hold.EndCharge(!giveBack && !hold.m_elsewhere);
    }
}

// ---- Scope and Blocked ------------------------------------------------------

WorkMemoryAccount::Scope::Scope(uint64_t party, Keeper* keeper, std::function<bool()> stopped)
    : m_party(party), m_keeper(keeper), m_stopped(std::move(stopped)), m_outer(t_scope) {
    t_scope = this;
}

WorkMemoryAccount::Scope::~Scope() {
    t_scope = m_outer;
}

const WorkMemoryAccount::Scope* WorkMemoryAccount::CurrentScope() {
    return t_scope;
}

WorkMemoryAccount::Blocked::Blocked(WorkMemoryAccount& account, uint64_t party) : m_account(account), m_party(party) {
    std::lock_guard lock(m_account.m_mutex);
    ++m_account.PartyLocked(m_party).blocked;
    m_account.ServeLocked();
}

WorkMemoryAccount::Blocked::~Blocked() {
    std::lock_guard lock(m_account.m_mutex);
    --m_account.PartyLocked(m_party).blocked;
    m_account.ForgetIfIdleLocked(m_party);
}

WorkMemoryAccount::Working::Working(WorkMemoryAccount& account, uint64_t party) : m_account(account), m_party(party) {
    std::lock_guard lock(m_account.m_mutex);
    ++m_account.PartyLocked(m_party).working;
}

WorkMemoryAccount::Working::~Working() {
    std::lock_guard lock(m_account.m_mutex);
    --m_account.PartyLocked(m_party).working;
    m_account.ForgetIfIdleLocked(m_party);
    // One fewer thread goes on: a wait for ever may be there now.
    m_account.ServeLocked();
}

// ---- the account ----------------------------------------------------------------

WorkMemoryAccount& WorkMemoryAccount::Process() {
    // Never destroyed: holds may end while the process exits.
    static WorkMemoryAccount* account = new WorkMemoryAccount();
    return *account;
}

uint64_t WorkMemoryAccount::NewParty() {
    return g_lastParty.fetch_add(1) + 1;
}

int64_t WorkMemoryAccount::MachineLimitBytes() {
    static const int64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageBytes = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageBytes <= 0) {
            return kMaxDefaultLimitBytes / 4;
        }
        return std::min(kMaxDefaultLimitBytes, static_cast<int64_t>(pages) * pageBytes / kMachineShare);
    }();
    return bytes;
}

void WorkMemoryAccount::GiveBackEnded() {
    const int64_t ended = t_endedBytes;
    t_endedBytes = 0;
    GiveBack(ended);
}

void WorkMemoryAccount::GiveBack([[maybe_unused]] int64_t threadHeapBytes) {
#ifdef __GLIBC__
    // The free pages inside every heap of the process, and the main heap's
    // free end.
    malloc_trim(0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A thread's heap keeps its free end (what a trim does not reach) up to
    // a threshold the allocator raises to twice the largest block it mapped
    // and freed: tens of megabytes. So the free memory of the calling
    // thread's heap is taken in blocks below the smallest threshold for a
    // mapping of their own (they come from that heap, its free end too),
    // their pages are given back, and the blocks are freed again: the heap
    // keeps its free space, without the pages.
    const int64_t blocks = std::min(threadHeapBytes, kMaxThreadHeapGiveBackBytes) / kHeapBlockBytes;
    if (blocks <= 0) {
        return;
    }
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    std::vector<void*> taken;
    taken.reserve(static_cast<size_t>(blocks));
    for (int64_t i = 0; i < blocks; ++i) {
        void* block = std::malloc(kHeapBlockBytes);
        if (block == nullptr) {
            break;
        }
        const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
        const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + kHeapBlockBytes) & ~(page - 1);
        if (end > begin) {
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
        }
        taken.push_back(block);
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
        std::free(*it);
    }
#endif
#endif
}

WorkMemoryAccount::WorkMemoryAccount(int64_t limitBytes)
    : m_limitBytes(limitBytes > 0 ? limitBytes : MachineLimitBytes()) {}

WorkMemoryAccount::~WorkMemoryAccount() = default;

void WorkMemoryAccount::SetLimitBytes(int64_t limitBytes) {
    std::lock_guard lock(m_mutex);
    m_limitBytes = limitBytes > 0 ? limitBytes : MachineLimitBytes();
    // Requests that alone pass the new limit fail now, wherever they wait.
    std::vector<Waiter*> refused;
    for (auto& [id, party] : m_parties) {
        for (Waiter* waiter : party.waiting) {
            if (waiter->bytes > m_limitBytes) {
                refused.push_back(waiter);
            }
        }
    }
    for (Waiter* waiter : refused) {
        waiter->error = RefusalLocked(*waiter, true);
        waiter->outcome = Outcome::kTooLarge;
        waiter->state = Waiter::State::kRefused;
        RemoveWaiterLocked(*waiter);
    }
    if (!refused.empty()) {
        m_changed.notify_all();
    }
    ServeLocked();
}

int64_t WorkMemoryAccount::GetLimitBytes() const {
    std::lock_guard lock(m_mutex);
    return m_limitBytes;
}

int64_t WorkMemoryAccount::GetHeldBytes() const {
    std::lock_guard lock(m_mutex);
    return m_heldBytes;
}

int64_t WorkMemoryAccount::GetPeakHeldBytes() const {
    std::lock_guard lock(m_mutex);
    return m_peakBytes;
}

void WorkMemoryAccount::ResetPeak() {
    std::lock_guard lock(m_mutex);
    m_peakBytes = m_heldBytes;
}

size_t WorkMemoryAccount::GetWaitingCount() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

void WorkMemoryAccount::Wake() {
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

WorkMemoryAccount::Party& WorkMemoryAccount::PartyLocked(uint64_t party) {
    return m_parties[party];
}

void WorkMemoryAccount::ForgetIfIdleLocked(uint64_t party) {
    auto found = m_parties.find(party);
    if (found != m_parties.end() && found->second.heldBytes == 0 && found->second.blocked == 0 &&
        found->second.working == 0 && found->second.waiting.empty()) {
        m_parties.erase(found);
    }
}

std::string WorkMemoryAccount::RefusalLocked(const Waiter& waiter, bool tooLarge) const {
    const std::string needs = *waiter.what + " needs " + std::to_string(waiter.bytes) + " bytes of work memory";
    const std::string limit = std::string(kLimitKey) + " (" + std::to_string(m_limitBytes) + ")";
    if (tooLarge) {
        return needs + ", more than " + limit;
    }
    return needs + " while the work running at once holds the rest of " + limit + " and waits for more itself";
}

void WorkMemoryAccount::RemoveWaiterLocked(Waiter& waiter) {
    auto found = m_parties.find(waiter.party);
    if (found == m_parties.end()) {
        return;
    }
    auto& waiting = found->second.waiting;
    const auto it = std::find(waiting.begin(), waiting.end(), &waiter);
    if (it != waiting.end()) {
        waiting.erase(it);
        --m_waiting;
        if (!waiter.stalls) {
            --found->second.workersWaiting;
        }
    }
    if (waiting.empty()) {
        m_waitingParties.erase(waiter.party);
    }
    ForgetIfIdleLocked(waiter.party);
}

WorkMemoryAccount::Waiter* WorkMemoryAccount::NextLocked() {
    // The parties that hold memory first, in turn from the one after the
    // party served last; then the others, likewise.
    for (const bool holders : {true, false}) {
        const uint64_t last = holders ? m_lastHolderServed : m_lastFreshServed;
        Waiter* first = nullptr;  // the first of the order, should none come after last
        for (const uint64_t id : m_waitingParties) {
            const Party& party = m_parties[id];
            if ((party.heldBytes > 0) != holders) {
                continue;
            }
            if (id > last) {
                return party.waiting.front();
            }
            if (first == nullptr) {
                first = party.waiting.front();
            }
        }
        if (first != nullptr) {
            return first;
        }
    }
    return nullptr;
}

void WorkMemoryAccount::ServeLocked() {
    bool changed = false;
    for (Waiter* next = NextLocked(); next != nullptr; next = NextLocked()) {
        Party& party = m_parties[next->party];
        const bool holder = party.heldBytes > 0;
        // A party's first hold leaves a quarter of the limit to the parties
        // under way, unless it is alone.
        const int64_t room =
            holder || m_heldBytes == 0 ? m_limitBytes - m_heldBytes : m_limitBytes - m_limitBytes / 4 - m_heldBytes;
        if (next->bytes > m_limitBytes) {
            next->error = RefusalLocked(*next, true);
            next->outcome = Outcome::kTooLarge;
            next->state = Waiter::State::kRefused;
        } else if (next->bytes <= room) {
            m_heldBytes += next->bytes;
            m_peakBytes = std::max(m_peakBytes, m_heldBytes);
            party.heldBytes += next->bytes;
            next->state = Waiter::State::kHeld;
            (holder ? m_lastHolderServed : m_lastFreshServed) = next->party;
        } else {
            // It waits, unless nothing would ever come back: every party that
            // holds memory waits for more (here or where Blocked says) and no
            // thread working for any party goes on. The youngest holder that
            // waits here goes on without its request; when none does, the
            // youngest request that waits here.
            Waiter* refused = nullptr;
            Waiter* youngest = nullptr;
            bool stuck = true;
            for (auto& [id, other] : m_parties) {
                if (other.working - other.workersWaiting > 0 || (other.heldBytes > 0 && GoesOn(other))) {
                    stuck = false;
                    break;
                }
                if (!other.waiting.empty()) {
                    youngest = other.waiting.back();
                    if (other.heldBytes > 0) {
                        refused = other.waiting.front();
                    }
                }
            }
            if (refused == nullptr) {
                refused = youngest;
            }
            if (!stuck || refused == nullptr) {
                m_stuckSince.reset();
                break;
            }
            // Refused only once it has looked so for the grace: the waiting
            // requests wake then to look again.
            const Clock::time_point now = Clock::now();
            if (!m_stuckSince) {
                m_stuckSince = now;
                changed = true;
            }
            if (now < StuckDeadlineLocked()) {
                break;
            }
            m_stuckSince.reset();
            refused->error = RefusalLocked(*refused, false);
            refused->outcome = Outcome::kWouldWaitForEver;
            refused->state = Waiter::State::kRefused;
            next = refused;
        }
        RemoveWaiterLocked(*next);
        changed = true;
    }
    if (m_waiting == 0) {
        m_stuckSince.reset();
    }
    if (changed) {
        m_changed.notify_all();
    }
}

WorkMemoryAccount::Clock::time_point WorkMemoryAccount::StuckDeadlineLocked() const {
    if (!m_stuckSince) {
        return Clock::time_point::max();
    }
    return *m_stuckSince + std::chrono::milliseconds(kStuckGraceMs * kSanitizerSlowdown);
}

bool WorkMemoryAccount::GoesOn(const Party& party) {
    const bool ownWaits =
        party.blocked > 0 || std::any_of(party.waiting.begin(), party.waiting.end(),
                                         [](const Waiter* waiter) { return waiter->stalls; });
    return !ownWaits || party.working - party.workersWaiting > 0;
}

void WorkMemoryAccount::ReleaseBytes(uint64_t party, int64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_heldBytes -= bytes;
    auto found = m_parties.find(party);
    if (found != m_parties.end()) {
        found->second.heldBytes -= bytes;
        ForgetIfIdleLocked(party);
    }
    ServeLocked();
}

WorkMemoryAccount::Outcome WorkMemoryAccount::Charge(const Request& request, Hold& out, std::string& error) {
    out.Release();
    if (request.bytes <= 0) {
        return Outcome::kHeld;
    }
    const Scope* scope = t_scope;
    uint64_t party = request.party;
    if (party == 0) {
        party = scope != nullptr ? scope->Party() : NewParty();
    }
    const std::function<bool()>& stopped =
        request.stopped || scope == nullptr || request.party != 0 ? request.stopped : scope->Stopped();

    Waiter waiter;
    waiter.stalls = request.party == 0;
    waiter.party = party;
    waiter.bytes = request.bytes;
    waiter.what = &request.what;
    std::unique_lock lock(m_mutex);
    Party& entry = PartyLocked(party);
    entry.waiting.push_back(&waiter);
    if (!waiter.stalls) {
        ++entry.workersWaiting;
    }
    m_waitingParties.insert(party);
    ++m_waiting;
    ServeLocked();
    while (waiter.state == Waiter::State::kWaiting) {
        if (stopped && stopped()) {
            waiter.state = Waiter::State::kRefused;
            waiter.outcome = Outcome::kStopped;
            waiter.error = request.what + " was stopped while it waited for work memory";
            RemoveWaiterLocked(waiter);
            ServeLocked();
            break;
        }
        const Clock::time_point stuck = StuckDeadlineLocked();
        if (request.deadline == Clock::time_point::max() && stuck == Clock::time_point::max()) {
            m_changed.wait(lock);
        } else if (m_changed.wait_until(lock, std::min(request.deadline, stuck)) == std::cv_status::timeout &&
                   waiter.state == Waiter::State::kWaiting && Clock::now() < request.deadline) {
            // The grace of what looked like a wait for ever is over: looked
            // at again, it is refused or goes on.
            ServeLocked();
        } else if (waiter.state == Waiter::State::kWaiting && Clock::now() >= request.deadline) {
            waiter.state = Waiter::State::kRefused;
            waiter.outcome = Outcome::kTimedOut;
            waiter.error = request.what + " waited for " + std::to_string(request.bytes) +
                           " bytes of work memory (" + kLimitKey + " " + std::to_string(m_limitBytes) +
                           ") past its time";
            RemoveWaiterLocked(waiter);
            ServeLocked();
        }
    }
    if (waiter.state != Waiter::State::kHeld) {
        error = waiter.error;
        return waiter.outcome;
    }
    out.m_account = this;
    out.m_party = party;
    out.m_bytes = request.bytes;
    return Outcome::kHeld;
}

bool WorkMemoryAccount::TryCharge(const Request& request, int64_t leaveFreeBytes, Hold& out) {
    out.Release();
    if (request.bytes <= 0) {
        return true;
    }
    uint64_t party = request.party;
    if (party == 0) {
        party = t_scope != nullptr ? t_scope->Party() : NewParty();
    }
    std::lock_guard lock(m_mutex);
    if (m_waiting > 0 || request.bytes > m_limitBytes - m_heldBytes - std::max<int64_t>(leaveFreeBytes, 0)) {
        return false;
    }
    m_heldBytes += request.bytes;
    m_peakBytes = std::max(m_peakBytes, m_heldBytes);
    PartyLocked(party).heldBytes += request.bytes;
    out.m_account = this;
    out.m_party = party;
    out.m_bytes = request.bytes;
    return true;
}

bool WorkMemoryAccount::ChargeKept(int64_t bytes, const std::string& what, Keeper& fallback, std::string& error) {
    Request request;
    request.bytes = bytes;
    request.what = what;
    Hold hold;
    if (Charge(request, hold, error) != Outcome::kHeld) {
        return false;
    }
    const Scope* scope = t_scope;
    Keeper& keeper = scope != nullptr && scope->GetKeeper() != nullptr ? *scope->GetKeeper() : fallback;
    keeper.Keep(std::move(hold));
    return true;
}

}  // namespace qv
