// WorkMemoryHold and WorkMemoryKeeper, and giving the memory their holds
// stood for back to the system.
#include <utils/workmemoryhold.h>

#include <sys/mman.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <utils/workmemoryaccount.h>

namespace qv {

namespace {

// The bytes of the holds ended on this thread since it last gave back its
// heap's free end: what the thread freed, about.
thread_local int64_t t_endedBytes = 0;

}  // namespace

// ---- WorkMemoryHold -----------------------------------------------------------

WorkMemoryHold::~WorkMemoryHold() {
    Release();
}

WorkMemoryHold::WorkMemoryHold(WorkMemoryHold&& other) noexcept
    : m_account(std::exchange(other.m_account, nullptr)),
      m_party(other.m_party),
      m_bytes(std::exchange(other.m_bytes, 0)),
      m_elsewhere(other.m_elsewhere) {}

WorkMemoryHold& WorkMemoryHold::operator=(WorkMemoryHold&& other) noexcept {
    if (this != &other) {
        Release();
        m_account = std::exchange(other.m_account, nullptr);
        m_party = other.m_party;
        m_bytes = std::exchange(other.m_bytes, 0);
        m_elsewhere = other.m_elsewhere;
    }
    return *this;
}

void WorkMemoryHold::Release() {
    const bool giveBack = m_account != nullptr && m_bytes >= WorkMemoryAccount::kGiveBackBytes;
    if (giveBack) {
        WorkMemoryAccount::GiveBack(m_elsewhere ? 0 : m_bytes);
    }
    EndCharge(!giveBack && !m_elsewhere);
}

void WorkMemoryHold::EndCharge(bool countEnded) {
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

void WorkMemoryHold::ShrinkTo(int64_t bytes) {
    if (m_account == nullptr || bytes >= m_bytes) {
        return;
    }
    const int64_t freed = m_bytes - std::max<int64_t>(bytes, 0);
    if (freed >= WorkMemoryAccount::kGiveBackBytes) {
        WorkMemoryAccount::GiveBack(m_elsewhere ? 0 : freed);
    }
    m_account->ReleaseBytes(m_party, freed);
    if (freed < WorkMemoryAccount::kGiveBackBytes && !m_elsewhere) {
        t_endedBytes += freed;
    }
    m_bytes -= freed;
}

bool WorkMemoryHold::Join(WorkMemoryHold& other) {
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

// ---- WorkMemoryKeeper ----------------------------------------------------------

WorkMemoryKeeper::~WorkMemoryKeeper() {
    ReleaseAll();
}

void WorkMemoryKeeper::Keep(WorkMemoryHold hold) {
    if (!hold) {
        return;
    }
    std::lock_guard lock(m_mutex);
    m_holds.push_back(std::move(hold));
}

int64_t WorkMemoryKeeper::Bytes() const {
    std::lock_guard lock(m_mutex);
    int64_t bytes = 0;
    for (const WorkMemoryHold& hold : m_holds) {
        bytes += hold.Bytes();
    }
    return bytes;
}

void WorkMemoryKeeper::ReleaseAll() {
    std::vector<WorkMemoryHold> holds;
    {
        std::lock_guard lock(m_mutex);
        holds.swap(m_holds);
    }
    int64_t bytes = 0;
    int64_t ownBytes = 0;  // allocated on this thread
    for (const WorkMemoryHold& hold : holds) {
        bytes += hold.Bytes();
        ownBytes += hold.m_elsewhere ? 0 : hold.Bytes();
    }
    const bool giveBack = bytes >= WorkMemoryAccount::kGiveBackBytes;
    if (giveBack) {
        WorkMemoryAccount::GiveBack(ownBytes);
    }
    for (WorkMemoryHold& hold : holds) {
        hold.EndCharge(!giveBack && !hold.m_elsewhere);
    }
}

// ---- giving memory back ---------------------------------------------------------

void WorkMemoryAccount::GiveBackEnded() {
    const int64_t ended = t_endedBytes;
    t_endedBytes = 0;
    GiveBack(ended);
}

void WorkMemoryAccount::GiveBack([[maybe_unused]] int64_t threadHeapBytes) {
    // In sanitizer builds the sanitizer's allocator serves malloc and the C
    // library's heaps hold nothing to give back. Nor may they be touched
    // there: the library's allocator is then set up by its first call, here,
    // and that setup marks the calling thread as attached to the main heap
    // without counting it. Two load threads whose first trims met both held
    // the heap on one count, and the second to end failed the library's
    // check in its thread-exit code ("malloc assertion failure in
    // __malloc_arena_thread_freeres: a->attached_threads > 0"), or the
    // trims met the heap half set up (a SIGSEGV in mtrim).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The free pages inside every heap of the process, and the main heap's
    // free end.
    malloc_trim(0);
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
}

}  // namespace qv
