// SharedMutex on a robust, process-shared, recursive pthread mutex kept in a
// named POSIX shared-memory object.
#include <utils/sharedmutex.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>
#include <unordered_map>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <logging/logger.h>
#include <utils/osutils.h>

#include "namedshmobject_posix.h"

namespace qv {

// The content of the object "/qv.<uid>.mutex.<name>". Other processes map the
// same bytes: the layout is fixed.
struct SharedMutex::Shared {
    uint32_t magic;    // kMagic once the creator has initialised the mutex
    uint32_t version;  // kVersion
    pthread_mutex_t mutex;
};

namespace {

constexpr uint32_t kMagic = 0x51564D58;
constexpr uint32_t kVersion = 1;
// How long an opener waits for the creator to size the object and publish
// the magic; the creator does both right after creating it.
constexpr auto kInitialisationWait = std::chrono::seconds(2);

std::string ObjectName(const std::string& name) { return detail::MakeShmObjectName("mutex", name); }

// How often the calling thread holds each named mutex of this process, by
// name (objects of one name share one mutex). The mutex itself tells no one
// how often a thread holds it: Close releases exactly this many holds, and a
// release without a hold is refused here rather than by the mutex.
std::unordered_map<std::string, uint32_t>& HoldsOfThisThread() {
    thread_local std::unordered_map<std::string, uint32_t> holds;
    return holds;
}

// pthread_mutex_clocklock. ThreadSanitizer sees pthread_mutex_lock and
// pthread_mutex_unlock but, in the runtimes this builds with, not this call:
// the lock is announced to it by hand, as its interceptor of a timed lock
// would.
int ClockLock(pthread_mutex_t* mutex, const struct timespec& deadline) {
#if defined(__SANITIZE_THREAD__)
    __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
    const int result = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#if defined(__SANITIZE_THREAD__)
    const bool locked = result == 0 || result == EOWNERDEAD;
    __tsan_mutex_post_lock(mutex, locked ? __tsan_mutex_try_lock : __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed,
                           0);
#endif
    return result;
}

bool InitialiseMutex(pthread_mutex_t* mutex) {
    pthread_mutexattr_t attributes;
    if (pthread_mutexattr_init(&attributes) != 0) {
        return false;
    }
    bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(mutex, &attributes) == 0;
    pthread_mutexattr_destroy(&attributes);
    return ok;
}

}  // namespace

SharedMutex::~SharedMutex() {
    if (IsOpen()) {
        Close();
    }
}

// Maps the object and, as its creator, initialises the mutex and publishes
// the magic; as an opener, waits for the magic. On failure the object is
// closed, errno holds the reason and the caller logs.
bool SharedMutex::OpenOrCreate(bool create, const char* action) {
    std::string objectName = ObjectName(m_name);
    bool created = false;
    int error = detail::OpenNamedShmObject(objectName, create, &m_fd, &created);
    if (error != 0) {
        errno = error;
        return false;
    }
    m_openerPid = getpid();
    auto fail = [&](int code) {
        if (m_shared != nullptr) {
            munmap(m_shared, sizeof(Shared));
            m_shared = nullptr;
        }
        detail::CloseNamedShmObject(objectName, m_fd, m_openerPid);
        errno = code;
        return false;
    };
    if (created) {
        if (ftruncate(m_fd.Get(), sizeof(Shared)) != 0) {
            return fail(errno);
        }
    } else {
        // Never map past the end of the object: wait for the creator to size it.
        auto deadline = std::chrono::steady_clock::now() + kInitialisationWait;
        for (;;) {
            struct stat st {};
            if (fstat(m_fd.Get(), &st) != 0) {
                return fail(errno);
            }
            if (static_cast<size_t>(st.st_size) >= sizeof(Shared)) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                LOG_ERROR("Failed to %s mutex %s, it was never initialised", action, m_name.c_str());
                return fail(EPROTO);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    void* address = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.Get(), 0);
    if (address == MAP_FAILED) {
        return fail(errno);
    }
    m_shared = static_cast<Shared*>(address);
    std::atomic_ref<uint32_t> magic(m_shared->magic);
    if (created) {
        m_shared->version = kVersion;
        if (!InitialiseMutex(&m_shared->mutex)) {
            return fail(EINVAL);
        }
        magic.store(kMagic, std::memory_order_release);
        return true;
    }
    auto deadline = std::chrono::steady_clock::now() + kInitialisationWait;
    while (magic.load(std::memory_order_acquire) != kMagic) {
        if (std::chrono::steady_clock::now() >= deadline) {
            LOG_ERROR("Failed to %s mutex %s, it was never initialised", action, m_name.c_str());
            return fail(EPROTO);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_shared->version != kVersion) {
        LOG_ERROR("Failed to %s mutex %s, unknown layout version %u", action, m_name.c_str(), m_shared->version);
        return fail(EPROTO);
    }
    return true;
}

bool SharedMutex::Create() {
    if (IsOpen()) {
        LOG_ERROR("Failed to create mutex %s, already open", m_name.c_str());
        return false;
    }
    if (!OpenOrCreate(true, "create")) {
        if (errno != EPROTO) {
            LOG_ERROR("Failed to create mutex %s: %s", m_name.c_str(), GetSystemErrorText(errno).c_str());
        }
        return false;
    }
    return true;
}

bool SharedMutex::Open() {
    if (IsOpen()) {
        LOG_ERROR("Failed to open mutex %s, already open", m_name.c_str());
        return false;
    }
    if (!OpenOrCreate(false, "open")) {
        if (errno != EPROTO) {
            LOG_ERROR("Failed to open mutex %s, does not exist: %s", m_name.c_str(), GetSystemErrorText(errno).c_str());
        }
        return false;
    }
    return true;
}

bool SharedMutex::Exists() const { return detail::NamedShmObjectExists(ObjectName(m_name)); }

bool SharedMutex::Close() {
    if (!IsOpen()) {
        return false;
    }
    // Give up every hold of the calling thread (taken through any object of
    // this name); a refusal means the count went stale, as in a forked child.
    auto& holds = HoldsOfThisThread();
    if (auto held = holds.find(m_name); held != holds.end()) {
        for (uint32_t i = 0; i < held->second; ++i) {
            if (pthread_mutex_unlock(&m_shared->mutex) != 0) {
                break;
            }
        }
        holds.erase(held);
    }
    munmap(m_shared, sizeof(Shared));
    m_shared = nullptr;
    detail::CloseNamedShmObject(ObjectName(m_name), m_fd, m_openerPid);
    return true;
}

bool SharedMutex::Delete() {
    if (IsOpen()) {
        Close();
    }
    return !Exists();
}

bool SharedMutex::Lock(uint64_t timeoutMs, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!IsOpen()) {
        LOG_ERROR("Failed to lock mutex %s, not open", m_name.c_str());
        return false;
    }
    int result;
    if (timeoutMs >= kInfinite) {
        result = pthread_mutex_lock(&m_shared->mutex);
    } else {
        struct timespec deadline {};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        result = ClockLock(&m_shared->mutex, deadline);
    }
    switch (result) {
    case 0:
        ++HoldsOfThisThread()[m_name];
        return true;
    case ETIMEDOUT:
        if (timedOut != nullptr) {
            *timedOut = true;
        }
        return false;
    case EOWNERDEAD:
        // The holder died; we hold the mutex now. Callers never unlock after
        // a failed Lock, so reporting failure here would keep it held for
        // good: count it as acquired.
        pthread_mutex_consistent(&m_shared->mutex);
        ++HoldsOfThisThread()[m_name];
        LOG_WARNING("Mutex %s was abandoned by its holder; the data it guards may be inconsistent",
                    m_name.c_str());
        return true;
    default:
        LOG_ERROR("Failed to acquire mutex %s: %s", m_name.c_str(), GetSystemErrorText(result).c_str());
        return false;
    }
}

bool SharedMutex::Lock() { return Lock(kInfinite, nullptr); }

bool SharedMutex::Unlock(uint64_t /*timeoutMs*/, bool* timedOut) {
    if (timedOut != nullptr) {
        *timedOut = false;
    }
    if (!IsOpen()) {
        LOG_ERROR("Failed to unlock mutex %s, not open", m_name.c_str());
        return false;
    }
    auto& holds = HoldsOfThisThread();
    auto held = holds.find(m_name);
    if (held == holds.end()) {
        LOG_ERROR("Failed to release mutex %s, the calling thread does not hold it", m_name.c_str());
        return false;
    }
    if (--held->second == 0) {
        holds.erase(held);
    }
    int result = pthread_mutex_unlock(&m_shared->mutex);
    if (result != 0) {
        LOG_ERROR("Failed to release mutex %s: %s", m_name.c_str(), GetSystemErrorText(result).c_str());
        return false;
    }
    return true;
}

bool SharedMutex::Unlock() { return Unlock(0, nullptr); }

}  // namespace qv
