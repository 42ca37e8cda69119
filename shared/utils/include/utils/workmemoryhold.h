// WorkMemoryHold and WorkMemoryKeeper: memory charged to the work-memory
// account, held until the memory it stands for is freed.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

namespace qv {

class WorkMemoryAccount;

// Memory charged to the account until it ends (destroyed, Release or moved
// over). End it once the memory it stands for is freed. Movable; one thread
// at a time. WorkMemoryAccount::Hold names it.
class WorkMemoryHold {
public:
    WorkMemoryHold() = default;
    ~WorkMemoryHold();
    WorkMemoryHold(WorkMemoryHold&& other) noexcept;
    WorkMemoryHold& operator=(WorkMemoryHold&& other) noexcept;
    WorkMemoryHold(const WorkMemoryHold&) = delete;
    WorkMemoryHold& operator=(const WorkMemoryHold&) = delete;

    int64_t Bytes() const { return m_bytes; }
    explicit operator bool() const { return m_account != nullptr; }
    // Gives the memory back to the system when the hold is large, then ends
    // the charge.
    void Release();
    // Lowers the charge to bytes (the work freed part of it); more than it
    // holds changes nothing.
    void ShrinkTo(int64_t bytes);
    // Takes over what other holds, of the same account and party (or when
    // this one holds nothing); other holds nothing then. False, changing
    // nothing, for another account's or party's.
    bool Join(WorkMemoryHold& other);
    // What the hold stands for was allocated on another thread than the one
    // that will end it (a model an import's worker read, freed by the load):
    // ending it gives back what every heap holds free, never the ending
    // thread's own heap's end, and is not counted as freed there
    // (WorkMemoryAccount::GiveBackEnded).
    void MarkAllocatedElsewhere() { m_elsewhere = true; }

private:
    friend class WorkMemoryAccount;
    friend class WorkMemoryKeeper;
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
// WorkMemoryAccount::Keeper names it.
class WorkMemoryKeeper {
public:
    WorkMemoryKeeper() = default;
    // ReleaseAll.
    ~WorkMemoryKeeper();
    WorkMemoryKeeper(const WorkMemoryKeeper&) = delete;
    WorkMemoryKeeper& operator=(const WorkMemoryKeeper&) = delete;

    void Keep(WorkMemoryHold hold);
    int64_t Bytes() const;
    // Ends every hold kept, giving memory back once for all of them when
    // they are large together.
    void ReleaseAll();

private:
    mutable std::mutex m_mutex;
    std::vector<WorkMemoryHold> m_holds;  // guarded by m_mutex
};

}  // namespace qv
