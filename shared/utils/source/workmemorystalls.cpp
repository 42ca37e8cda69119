// WorkMemoryAccount's finding of a wait for ever: the marks of where a
// party's threads wait or work, which parties go on, the wait to refuse and
// the grace before it is.
#include <utils/workmemoryaccount.h>

#include <algorithm>
#include <utility>

#include "workmemorywaiter.h"

namespace qv {

// ---- the marks ------------------------------------------------------------------

WorkMemoryAccount::WaitingForWork::WaitingForWork(WorkMemoryAccount& account, uint64_t party)
    : m_account(account), m_party(party) {
    std::lock_guard lock(m_account.m_mutex);
    ++m_account.PartyLocked(m_party).waitingForWork;
    m_account.ServeLocked();
}

WorkMemoryAccount::WaitingForWork::~WaitingForWork() {
    std::lock_guard lock(m_account.m_mutex);
    --m_account.PartyLocked(m_party).waitingForWork;
    m_account.ForgetIfIdleLocked(m_party);
}

WorkMemoryAccount::WorkingFor::WorkingFor(WorkMemoryAccount& account, uint64_t party)
    : m_account(account), m_party(party) {
    std::lock_guard lock(m_account.m_mutex);
    ++m_account.PartyLocked(m_party).working;
}

WorkMemoryAccount::WorkingFor::~WorkingFor() {
    std::lock_guard lock(m_account.m_mutex);
    --m_account.PartyLocked(m_party).working;
    m_account.ForgetIfIdleLocked(m_party);
    // One fewer thread goes on: a wait for ever may be there now.
    m_account.ServeLocked();
}

WorkMemoryAccount::WaitingBehind::WaitingBehind(WorkMemoryAccount& account, uint64_t party, std::string what,
                                                std::function<void()> wake)
    : m_account(account), m_party(party), m_what(std::move(what)), m_wake(std::move(wake)) {
    std::lock_guard lock(m_account.m_mutex);
    m_account.PartyLocked(m_party).behind.push_back(this);
    m_account.ServeLocked();
}

WorkMemoryAccount::WaitingBehind::~WaitingBehind() {
    std::lock_guard lock(m_account.m_mutex);
    auto& behind = m_account.PartyLocked(m_party).behind;
    behind.erase(std::remove(behind.begin(), behind.end(), this), behind.end());
    m_account.ForgetIfIdleLocked(m_party);
}

void WorkMemoryAccount::WaitingBehind::Await(const std::vector<uint64_t>& parties) {
    std::vector<uint64_t> awaited;
    for (const uint64_t party : parties) {
        if (party != 0 && party != m_party) {
            awaited.push_back(party);
        }
    }
    std::lock_guard lock(m_account.m_mutex);
    if (awaited == m_awaited) {
        return;
    }
    m_awaited = std::move(awaited);
    m_account.ServeLocked();
}

bool WorkMemoryAccount::WaitingBehind::Refused() const {
    return m_refused.load(std::memory_order_acquire);
}

std::string WorkMemoryAccount::WaitingBehind::Error() const {
    return Refused() ? m_error : std::string();
}

void WorkMemoryAccount::RefuseBehindLocked(WaitingBehind& behind) {
    Party& party = PartyLocked(behind.m_party);
    behind.m_error = behind.m_what + " holds " + std::to_string(party.heldBytes) +
                     " bytes of work memory while the work running at once holds the rest of " + kLimitKey + " (" +
                     std::to_string(m_limitBytes) + ") and waits for more itself";
    behind.m_refused.store(true, std::memory_order_release);
    // Its thread goes on from here: it no longer stalls the party.
    party.behind.erase(std::remove(party.behind.begin(), party.behind.end(), &behind), party.behind.end());
    m_refusedBehind.push_back(behind.m_wake);
}

// ---- finding a wait for ever ------------------------------------------------------

std::set<uint64_t> WorkMemoryAccount::PartiesGoingOnLocked() const {
    std::set<uint64_t> going;
    // The parties whose own threads wait behind other parties and nowhere
    // else: they go on while a party they wait for does.
    std::vector<uint64_t> behindOnly;
    for (const auto& [id, party] : m_parties) {
        const bool waitsHere = std::any_of(party.waiting.begin(), party.waiting.end(),
                                           [](const Waiter* waiter) { return waiter->stalls; });
        if (party.working - party.workersWaiting > 0 ||
            (!waitsHere && party.waitingForWork == 0 && party.behind.empty())) {
            going.insert(id);
        } else if (!waitsHere && party.waitingForWork == 0) {
            behindOnly.push_back(id);
        }
    }
    // A party the account does not know holds nothing and waits for nothing
    // here: it goes on (or has ended, and what waits for it goes on soon).
    const auto goesOn = [&](uint64_t id) { return going.count(id) > 0 || m_parties.count(id) == 0; };
    for (bool grew = true; grew;) {
        grew = false;
        for (auto it = behindOnly.begin(); it != behindOnly.end();) {
            const std::vector<WaitingBehind*>& marks = m_parties.at(*it).behind;
            const bool marksGoOn = std::all_of(marks.begin(), marks.end(), [&](const WaitingBehind* mark) {
                return mark->m_awaited.empty() || std::any_of(mark->m_awaited.begin(), mark->m_awaited.end(), goesOn);
            });
            if (marksGoOn) {
                going.insert(*it);
                it = behindOnly.erase(it);
                grew = true;
            } else {
                ++it;
            }
        }
    }
    return going;
}

WorkMemoryAccount::Stall WorkMemoryAccount::FindWaitForEverLocked() const {
    const std::set<uint64_t> going = PartiesGoingOnLocked();
    Waiter* youngestRequest = nullptr;
    Waiter* holderRequest = nullptr;
    WaitingBehind* behind = nullptr;
    // The parties in the order they were made: the last found is the
    // youngest.
    for (const auto& [id, party] : m_parties) {
        if (party.working - party.workersWaiting > 0 || (party.heldBytes > 0 && going.count(id) > 0)) {
            return {};
        }
        if (!party.waiting.empty()) {
            youngestRequest = party.waiting.back();
            if (party.heldBytes > 0) {
                holderRequest = party.waiting.front();
            }
        }
        if (party.heldBytes > 0 && !party.behind.empty()) {
            behind = party.behind.back();
        }
    }
    if (youngestRequest == nullptr) {
        // Nothing waits here: nothing to refuse.
        return {};
    }
    Stall stall;
    if (behind != nullptr) {
        // The party it waits for goes first once this one's memory is back.
        stall.behind = behind;
    } else {
        stall.request = holderRequest != nullptr ? holderRequest : youngestRequest;
    }
    return stall;
}

WorkMemoryAccount::Clock::time_point WorkMemoryAccount::StuckDueLocked() const {
    // The grace is over once its time is past, not at it.
    return m_stuck ? m_stuck->Due() + Clock::duration(1) : Clock::time_point::max();
}

bool WorkMemoryAccount::StuckGraceOverLocked() {
    return m_stuck && m_stuck->Passed();
}

}  // namespace qv
