// LoadImportAccount: a load's import account: the model imports of one load,
// which are cancelled, bounded in time and counted together.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <utils/runclock.h>

namespace qv {

class ModelImportPool;
namespace importpool {
class LookUpStop;
}

// A load (a room, a session, a model a client names) owns one; a load
// started inside another (a session a room load hands over) shares its
// parent's. The import pool serves the accounts' owners (GetOwner) in turn,
// and an owner's accounts in turn among themselves, runs an account's
// imports in parallel, ends them when the account is cancelled, bounds them
// all by one deadline from the account's start, and lets the account's
// models hold no more elements than its budget.
//
// Threads: any. The flags and the element count are atomics; m_mutex guards
// m_pools and m_roomFolder only and is never held while a pool is called.
class LoadImportAccount : public std::enable_shared_from_this<LoadImportAccount> {
public:
    // The run clock, as the pool's: a stop of the server does not use up
    // the load's deadline.
    using Clock = RunClock;

    LoadImportAccount();
    ~LoadImportAccount();
    LoadImportAccount(const LoadImportAccount&) = delete;
    LoadImportAccount& operator=(const LoadImportAccount&) = delete;

    // Increasing in the order accounts were made.
    uint64_t GetSerial() const { return m_serial; }
    // Who the load is for: the origin of the client request that made the
    // account (RequestOrigin::Current on the thread that made it), empty
    // for a load no client asked for (the command line's, the default
    // room). The pool takes turns among the owners: a client's many loads
    // share one turn (an empty owner is the account's own).
    const std::string& GetOwner() const { return m_owner; }
    // The load's party in the work-memory account (WorkMemoryAccount): what
    // its imports hold until their models are built is charged to it.
    uint64_t GetMemoryParty() const { return m_memoryParty; }
    Clock::time_point GetStart() const { return m_start; }

    // Ends the account's queued and running imports (their helpers are ended)
    // and fails those asked for later at once. Idempotent.
    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }
    // The load is over: as Cancel, and the pools forget the account (imports
    // it queued ahead and never took are dropped).
    void Close();

    // Counts count more elements of the load against maxElements; false,
    // counting nothing, when they would pass it.
    bool SpendElements(uint64_t count, uint64_t maxElements);
    // What the load may still hold under maxElements.
    uint64_t ElementsLeft(uint64_t maxElements) const;

    // Stopped by the cancel: the look-ups of the load's model files (their
    // identification before they are queued) end their waits at once.
    importpool::LookUpStop* GetLookUpStop() const { return m_lookUpStop.get(); }

    // A pool that runs this account's imports; it hears of the cancel.
    void AddPool(const std::weak_ptr<ModelImportPool>& pool);

    // The folder of the room the load reads (its manifest's folder, or the
    // folder its archive was unpacked into), absolute: the asset pack of the
    // load's models that lie below it, whose imports may be granted its
    // files outside their own folders (ModelFileBroker). Empty (the
    // default): a load of no room, whose models' packs are their folders'
    // parents.
    void SetRoomFolder(const std::string& folder);
    std::string GetRoomFolder() const;

    // Marks the calling thread as working for account (null: for none) until
    // the scope ends; scopes nest.
    class Scope {
    public:
        explicit Scope(std::shared_ptr<LoadImportAccount> account);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<LoadImportAccount> m_account;
        LoadImportAccount* m_previous;
    };
    // The calling thread's account (Scope); null outside every scope.
    static std::shared_ptr<LoadImportAccount> Current();

private:
    // Tells the pools; with forget they drop the account.
    void NotifyPools(bool forget);

    const uint64_t m_serial;
    const std::string m_owner;
    const uint64_t m_memoryParty;
    const Clock::time_point m_start;
    std::atomic<bool> m_cancelled{false};
    std::atomic<uint64_t> m_elements{0};
    const std::shared_ptr<importpool::LookUpStop> m_lookUpStop;
    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<ModelImportPool>> m_pools;  // guarded by m_mutex
    std::string m_roomFolder;                             // guarded by m_mutex
};

}  // namespace qv
