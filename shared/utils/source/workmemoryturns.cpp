// WorkMemoryAccount's queue: charging, the turns the waiting requests are
// served in, and the refusals a turn makes.
#include <utils/workmemoryaccount.h>

#include <algorithm>
#include <utility>

#include <utils/sanitizerslowdown.h>

#include "workmemorywaiter.h"

namespace qv {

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

void WorkMemoryAccount::ServeLocked(bool onWaitingThread) {
    bool changed = false;
    for (Waiter* next = NextLocked(); next != nullptr; next = NextLocked()) {
        Party& party = m_parties[next->party];
        const bool holder = party.heldBytes > 0;
        // A party's first hold leaves a quarter of the limit to the parties
        // under way, unless it is alone.
        const int64_t room =
            holder || m_heldBytes == 0 ? m_limitBytes - m_heldBytes : m_limitBytes - m_limitBytes / 4 - m_heldBytes;
        if (next->bytes + next->heldBytes > m_limitBytes) {
            RefuseLocked(*next, Outcome::kTooLarge, TooLargeLocked(*next));
            changed = true;
            continue;
        }
        if (next->bytes <= room) {
            m_heldBytes += next->bytes;
            m_peakBytes = std::max(m_peakBytes, m_heldBytes);
            party.heldBytes += next->bytes;
            next->state = Waiter::State::kHeld;
            (holder ? m_lastHolderServed : m_lastFreshServed) = next->party;
            RemoveWaiterLocked(*next);
            changed = true;
            continue;
        }
        // It waits, unless nothing would ever come back.
        const Stall stall = FindWaitForEverLocked();
        if (stall.request == nullptr && stall.behind == nullptr) {
            m_stuck.reset();
            break;
        }
        // Refused only once it has looked so for the grace: the waiting
        // requests wake then to look again.
        if (!m_stuck) {
            m_stuck.emplace(kStuckGraceMs * kSanitizerSlowdown, m_loadFactor, m_now);
            changed = true;
            break;
        }
        if (!StuckGraceOverLocked() || (stall.behind != nullptr && !onWaitingThread)) {
            break;
        }
        m_stuck.reset();
        changed = true;
        if (stall.behind != nullptr) {
            RefuseBehindLocked(*stall.behind);
        } else {
            RefuseLocked(*stall.request, Outcome::kWouldWaitForEver, WouldWaitForEverLocked(*stall.request));
        }
    }
    if (m_waiting == 0) {
        m_stuck.reset();
    }
    if (changed) {
        m_changed.notify_all();
    }
}

void WorkMemoryAccount::WakeRefusedBehind(std::unique_lock<std::mutex>& lock) {
    if (m_refusedBehind.empty()) {
        return;
    }
    std::vector<std::function<void()>> wakes;
    wakes.swap(m_refusedBehind);
    lock.unlock();
    for (const std::function<void()>& wake : wakes) {
        if (wake) {
            wake();
        }
    }
    lock.lock();
}

WorkMemoryAccount::Outcome WorkMemoryAccount::Charge(const Request& request, Hold& out, std::string& error) {
    out.Release();
    if (request.bytes <= 0) {
        return Outcome::kHeld;
    }
    const Scope* scope = CurrentScope();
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
    waiter.heldBytes = std::max<int64_t>(request.heldBytes, 0);
    waiter.what = &request.what;
    std::unique_lock lock(m_mutex);
    if (waiter.bytes + waiter.heldBytes > m_limitBytes) {
        error = TooLargeLocked(waiter);
        return Outcome::kTooLarge;
    }
    Party& entry = PartyLocked(party);
    entry.waiting.push_back(&waiter);
    if (!waiter.stalls) {
        ++entry.workersWaiting;
    }
    m_waitingParties.insert(party);
    ++m_waiting;
    ServeLocked(true);
    WakeRefusedBehind(lock);
    while (waiter.state == Waiter::State::kWaiting) {
        if (stopped && stopped()) {
            RefuseLocked(waiter, Outcome::kStopped, request.what + " was stopped while it waited for work memory");
        } else if (Clock::now() >= request.deadline) {
            RefuseLocked(waiter, Outcome::kTimedOut,
                         request.what + " waited for " + std::to_string(request.bytes) + " bytes of work memory (" +
                             kLimitKey + " " + std::to_string(m_limitBytes) + ") past its time");
        } else if (StuckDueLocked() <= m_now()) {
            // The grace of what looked like a wait for ever seems over:
            // looked at again, it is refused, stretched or goes on.
            ServeLocked(true);
            WakeRefusedBehind(lock);
            if (waiter.state == Waiter::State::kWaiting && StuckDueLocked() <= m_now()) {
                // Nothing changed: the lock is let go a moment all the same.
                m_changed.wait_for(lock, std::chrono::milliseconds(1));
            }
            continue;
        } else {
            // Until the request's time or the grace, on their clocks.
            Clock::duration wait = Clock::duration::max();
            if (request.deadline != Clock::time_point::max()) {
                wait = request.deadline - Clock::now();
            }
            if (const Clock::time_point due = StuckDueLocked(); due != Clock::time_point::max()) {
                // At least a millisecond: a clock of a test's own moves only
                // when the test moves it.
                wait = std::min(wait, std::max<Clock::duration>(due - m_now(), std::chrono::milliseconds(1)));
            }
            if (wait == Clock::duration::max()) {
                m_changed.wait(lock);
            } else {
                m_changed.wait_for(lock, wait);
            }
            continue;
        }
        // Refused here: what it left may let another go.
        ServeLocked(true);
        WakeRefusedBehind(lock);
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
        party = CurrentScope() != nullptr ? CurrentScope()->Party() : NewParty();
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

bool WorkMemoryAccount::ChargeKept(int64_t bytes, const std::string& what, Keeper& fallback, std::string& error,
                                   int64_t heldBytes) {
    Request request;
    request.bytes = bytes;
    request.what = what;
    request.heldBytes = heldBytes;
    Hold hold;
    if (Charge(request, hold, error) != Outcome::kHeld) {
        return false;
    }
    const Scope* scope = CurrentScope();
    Keeper& keeper = scope != nullptr && scope->GetKeeper() != nullptr ? *scope->GetKeeper() : fallback;
    keeper.Keep(std::move(hold));
    return true;
}

}  // namespace qv
