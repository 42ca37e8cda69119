// LoadImportAccount: the cancel, the element count and the calling thread's
// account.
#include <dorvalemodelimport/loadimportaccount.h>

#include <dorvalemodelimport/modelimportpool.h>
#include <utils/requestorigin.h>
#include <utils/workmemoryaccount.h>

#include "broker/unprivilegedlookup.h"

namespace qv {

namespace {

// Counts up from 0, so the first account gets serial 1; pools key their queues by this number.
std::atomic<uint64_t> g_lastSerial{0};

// Not owning: the Scope that set it holds the shared pointer that keeps the account alive.
thread_local LoadImportAccount* t_current = nullptr;

}  // namespace

LoadImportAccount::LoadImportAccount()
    : m_serial(g_lastSerial.fetch_add(1) + 1),
      m_owner(RequestOrigin::Current()),
      m_memoryParty(WorkMemoryAccount::NewParty()),
      m_start(Clock::now()),
      m_lookUpStop(std::make_shared<importpool::LookUpStop>()) {}

LoadImportAccount::~LoadImportAccount() = default;

void LoadImportAccount::Cancel() {
    // Only the first cancel goes on to the pools; the flag is set before they are told, so an
    // import that checks it afterwards does not queue.
    if (!m_cancelled.exchange(true)) {
        m_lookUpStop->Stop();
        NotifyPools(false);
    }
}

void LoadImportAccount::Close() {
    // Unlike Cancel, this notifies even if already cancelled, since a cancel alone leaves the
    // account's queue in the pools.
    m_cancelled.store(true);
    m_lookUpStop->Stop();
    NotifyPools(true);
}

void LoadImportAccount::NotifyPools(bool forget) {
    std::vector<std::weak_ptr<ModelImportPool>> pools;
    {
        // Copied so that OnAccountCancelled, which takes the pool's own lock, runs without this
        // one held.
        std::lock_guard lock(m_mutex);
        pools = m_pools;
        if (forget) {
            m_pools.clear();
        }
    }
    for (const std::weak_ptr<ModelImportPool>& weak : pools) {
        if (std::shared_ptr<ModelImportPool> pool = weak.lock()) {
            pool->OnAccountCancelled(*this, forget);
        }
    }
}

bool LoadImportAccount::SpendElements(uint64_t count, uint64_t maxElements) {
    uint64_t spent = m_elements.load();
    do {
        // Subtracting avoids overflow in the sum: with 90 spent of 100, a count of 11 exceeds the
        // 10 left and spends nothing.
        if (spent > maxElements || count > maxElements - spent) {
            return false;
        }
    } while (!m_elements.compare_exchange_weak(spent, spent + count));
    return true;
}

uint64_t LoadImportAccount::ElementsLeft(uint64_t maxElements) const {
    const uint64_t spent = m_elements.load();
    return spent >= maxElements ? 0 : maxElements - spent;
}

void LoadImportAccount::AddPool(const std::weak_ptr<ModelImportPool>& pool) {
    std::lock_guard lock(m_mutex);
    for (const std::weak_ptr<ModelImportPool>& known : m_pools) {
        // Compares ownership, which works even for a pool that has expired.
        if (!known.owner_before(pool) && !pool.owner_before(known)) {
            return;
        }
    }
    m_pools.push_back(pool);
}

void LoadImportAccount::SetRoomFolder(const std::string& folder) {
    std::lock_guard lock(m_mutex);
    m_roomFolder = folder;
}

std::string LoadImportAccount::GetRoomFolder() const {
    std::lock_guard lock(m_mutex);
    return m_roomFolder;
}

LoadImportAccount::Scope::Scope(std::shared_ptr<LoadImportAccount> account)
    : m_account(std::move(account)), m_previous(t_current) {
    // A null account hides the outer one until this scope ends.
    t_current = m_account.get();
}

LoadImportAccount::Scope::~Scope() {
    // Nested scopes must end in reverse order, on the thread that opened them.
    t_current = m_previous;
}

std::shared_ptr<LoadImportAccount> LoadImportAccount::Current() {
    return t_current != nullptr ? t_current->shared_from_this() : nullptr;
}

}  // namespace qv
