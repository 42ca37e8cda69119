// WorkMemoryAccount: the process's account and its limit, the parties it
// knows, the scopes threads work for a party in, and the refusals' texts.
#include <utils/workmemoryaccount.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "workmemorywaiter.h"

namespace qv {

namespace {

// Tracks the bytes of work memory held against one limit, in total and per party, along with the
// requests waiting for room. Releasing bytes, changing the limit and Wake each end up offering
// room to the waiters through ServeLocked. A refusal stores its outcome and text in the waiter and
// takes it off the lists. Methods ending in Locked rely on the caller holding m_mutex. Separately,
// each thread has a chain of scopes whose innermost one is the current scope.
thread_local const WorkMemoryAccount::Scope* t_scope = nullptr;
std::atomic<uint64_t> g_lastParty{0};

}  // namespace

// ---- Scope ----------------------------------------------------------------------

WorkMemoryAccount::Scope::Scope(uint64_t party, Keeper* keeper, std::function<bool()> stopped)
    : m_party(party), m_keeper(keeper), m_stopped(std::move(stopped)), m_outer(t_scope) {
    // The initializer list has already saved the previous scope in m_outer. Scopes must therefore
    // end on the thread that made them, in reverse order, or the destructor would restore the
    // wrong one.
    t_scope = this;
}

WorkMemoryAccount::Scope::~Scope() {
    t_scope = m_outer;
}

const WorkMemoryAccount::Scope* WorkMemoryAccount::CurrentScope() {
    return t_scope;
}

// ---- the account ----------------------------------------------------------------

WorkMemoryAccount& WorkMemoryAccount::Process() {
    // Never destroyed: holds may end while the process exits.
    static WorkMemoryAccount* account = new WorkMemoryAccount();
    return *account;
}

uint64_t WorkMemoryAccount::NewParty() {
    // fetch_add returns the value before the addition, so the first party is 1.
    return g_lastParty.fetch_add(1) + 1;
}

int64_t WorkMemoryAccount::MachineLimitBytes() {
    // Worked out once and kept for the life of the process.
    static const int64_t bytes = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageBytes = sysconf(_SC_PAGESIZE);
        // sysconf returns -1 when it can't tell, and a quarter of the largest default is used
        // instead.
        if (pages <= 0 || pageBytes <= 0) {
            return kMaxDefaultLimitBytes / 4;
        }
        return std::min(kMaxDefaultLimitBytes, static_cast<int64_t>(pages) * pageBytes / kMachineShare);
    }();
    return bytes;
}

WorkMemoryAccount::WorkMemoryAccount(int64_t limitBytes, std::function<double()> loadFactor,
                                     std::function<Clock::time_point()> now)
    : m_loadFactor(std::move(loadFactor)),
      m_now(std::move(now)),
      m_limitBytes(limitBytes > 0 ? limitBytes : MachineLimitBytes()) {}

WorkMemoryAccount::~WorkMemoryAccount() = default;

void WorkMemoryAccount::SetLimitBytes(int64_t limitBytes) {
    std::lock_guard lock(m_mutex);
    // A limit of zero or less selects the machine's default, as in the constructor.
    m_limitBytes = limitBytes > 0 ? limitBytes : MachineLimitBytes();
    // Requests that alone pass the new limit fail now, wherever they wait.
    std::vector<Waiter*> refused;
    // Waiters are collected first and refused afterwards, because RefuseLocked erases from the
    // very lists this loop walks and may erase the party too.
    for (auto& [id, party] : m_parties) {
        for (Waiter* waiter : party.waiting) {
            // What the waiter already holds counts too: with a limit of 100, asking for 60 while
            // holding 50 is refused.
            if (waiter->bytes + waiter->heldBytes > m_limitBytes) {
                refused.push_back(waiter);
            }
        }
    }
    for (Waiter* waiter : refused) {
        RefuseLocked(*waiter, Outcome::kTooLarge, TooLargeLocked(*waiter));
    }
    if (!refused.empty()) {
        m_changed.notify_all();
    }
    // A higher limit, or the refusals above, may let other waiters go on.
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
    // Starts again from what is held now, not from zero, so the peak is never below the held
    // bytes.
    m_peakBytes = m_heldBytes;
}

size_t WorkMemoryAccount::GetWaitingCount() const {
    std::lock_guard lock(m_mutex);
    return m_waiting;
}

void WorkMemoryAccount::Wake() {
    std::lock_guard lock(m_mutex);
    ServeLocked();
    // Notifies whether or not anything was served, so that every waiting thread looks at its state
    // again.
    m_changed.notify_all();
}

// The bytes must match what was charged to this party. Otherwise its count doesn't return to zero
// and its entry is never forgotten.
void WorkMemoryAccount::ReleaseBytes(uint64_t party, int64_t bytes) {
    std::lock_guard lock(m_mutex);
    m_heldBytes -= bytes;
    auto found = m_parties.find(party);
    if (found != m_parties.end()) {
        found->second.heldBytes -= bytes;
        // May erase the entry, so found must not be used after this.
        ForgetIfIdleLocked(party);
    }
    ServeLocked();
}

// Creates the entry if the party has none yet.
WorkMemoryAccount::Party& WorkMemoryAccount::PartyLocked(uint64_t party) {
    return m_parties[party];
}

void WorkMemoryAccount::ForgetIfIdleLocked(uint64_t party) {
    auto found = m_parties.find(party);
    // An entry goes only when the party holds nothing and nothing of it is working, waiting or
    // queued. Erasing it invalidates references obtained from PartyLocked.
    if (found != m_parties.end() && found->second.heldBytes == 0 && found->second.waitingForWork == 0 &&
        found->second.behind.empty() && found->second.working == 0 && found->second.waiting.empty()) {
        m_parties.erase(found);
    }
}

void WorkMemoryAccount::RemoveWaiterLocked(Waiter& waiter) {
    auto found = m_parties.find(waiter.party);
    if (found == m_parties.end()) {
        return;
    }
    auto& waiting = found->second.waiting;
    const auto it = std::find(waiting.begin(), waiting.end(), &waiter);
    // The counts change only if the waiter was still listed, so removing it a second time does no
    // harm.
    if (it != waiting.end()) {
        waiting.erase(it);
        --m_waiting;
        if (!waiter.stalls) {
            --found->second.workersWaiting;
        }
    }
    // Keeps m_waitingParties free of parties without a waiter.
    if (waiting.empty()) {
        m_waitingParties.erase(waiter.party);
    }
    ForgetIfIdleLocked(waiter.party);
}

// Doesn't notify: the caller does so once after its refusals.
void WorkMemoryAccount::RefuseLocked(Waiter& waiter, Outcome outcome, std::string error) {
    waiter.error = std::move(error);
    waiter.outcome = outcome;
    waiter.state = Waiter::State::kRefused;
    RemoveWaiterLocked(waiter);
}

std::string WorkMemoryAccount::TooLargeLocked(const Waiter& waiter) const {
    return *waiter.what + " needs " + std::to_string(waiter.bytes + waiter.heldBytes) +
           " bytes of work memory, more than " + kLimitKey + " (" + std::to_string(m_limitBytes) + ")";
}

std::string WorkMemoryAccount::WouldWaitForEverLocked(const Waiter& waiter) const {
    const std::string needs = *waiter.what + " needs " + std::to_string(waiter.bytes) + " bytes of work memory";
    const std::string limit = std::string(kLimitKey) + " (" + std::to_string(m_limitBytes) + ")";
    // What its party holds comes back only once the party goes on, which it
    // cannot without this: no other work's end would make room.
    const auto found = m_parties.find(waiter.party);
    const int64_t partyHeld = found != m_parties.end() ? found->second.heldBytes : 0;
    // With a limit of 100, a party holding 70 and a waiter holding 10 that asks for 30 come to
    // 110, so the text names the 80 bytes held. Had the party held 50, the sum of 90 would fit,
    // and the text below blames the other running work.
    if (partyHeld + waiter.heldBytes + waiter.bytes > m_limitBytes) {
        return needs + " besides the " + std::to_string(partyHeld + waiter.heldBytes) +
               " bytes its work holds, more than " + limit + " together";
    }
    return needs + " while the work running at once holds the rest of " + limit + " and waits for more itself";
}

}  // namespace qv
