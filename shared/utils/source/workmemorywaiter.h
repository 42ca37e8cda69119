// WorkMemoryAccount::Waiter: a request that waits in the account, on the
// stack of the thread that made it.
#pragma once

#include <cstdint>
#include <string>

#include <utils/workmemoryaccount.h>

namespace qv {

// Guarded by the account's m_mutex; listed in its party's waiting requests
// while state is kWaiting.
struct WorkMemoryAccount::Waiter {
    uint64_t party = 0;
    int64_t bytes = 0;
    // What the same piece of work holds besides (Request::heldBytes).
    int64_t heldBytes = 0;
    const std::string* what = nullptr;
    // Whether the party's own thread waits (a request of the party's scope,
    // or of a party of its own): the party goes on only once it is served.
    bool stalls = false;
    enum class State { kWaiting, kHeld, kRefused } state = State::kWaiting;
    Outcome outcome = Outcome::kHeld;
    std::string error;
};

}  // namespace qv
