// The look-up threads: each gives up the capabilities that pass over files'
// permissions once, then runs look-ups one after another; a look-up's
// caller waits for it within its bound.
#include "unprivilegedlookup.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include <utils/machineload.h>
#include <utils/sanitizerslowdown.h>

namespace qv::importpool {

namespace {

// Look-ups that passed their bound and whose thread still waits.
std::atomic<int> g_hungLookUps{0};

// Gives up, for the calling thread alone, the capabilities that pass over
// files' permissions: capset is each thread's own (the raw call: glibc's
// wrappers that change a process's ids reach every thread, this does not),
// so what the thread opens afterwards the kernel allows only as it would
// the server's user without privileges. True when the thread holds neither
// afterwards.
bool DropFileOverrides() {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    constexpr int kOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};
    bool held = false;
    for (const int capability : kOverrides) {
        const uint32_t bit = 1u << (capability % 32);
        __user_cap_data_struct& word = data[capability / 32];
        held = held || (word.effective & bit) != 0 || (word.permitted & bit) != 0;
        word.effective &= ~bit;
        word.permitted &= ~bit;
        word.inheritable &= ~bit;
    }
    if (!held) {
        return true;
    }
    if (::syscall(SYS_capset, &header, data) != 0 || ::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    return std::none_of(std::begin(kOverrides), std::end(kOverrides), [&data](int capability) {
        return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
    });
}

// The threads look-ups run on: started as needed, each giving up the
// capabilities that pass over files' permissions once (DropFileOverrides),
// and kept for kIdleMs without work: a waiting thread that is woken runs at
// once, where a new one waits for its first turn of the scheduler, which
// on a busy machine costs milliseconds a look-up. A look-up that hangs holds
// its thread; the next one gets another. Any thread submits; the object is
// never destroyed (threads still waiting use it until the process ends).
class LookUpThreads {
public:
    static constexpr int64_t kIdleMs = 30000;

    static LookUpThreads& Get() {
        static LookUpThreads* const threads = new LookUpThreads();
        return *threads;
    }

    // Runs job on a look-up thread, a new one when none waits; throws
    // std::system_error (job not run) when none can be started.
    void Submit(std::function<void(bool dropped)> job) {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
        if (m_jobs.size() > m_waiting) {
            try {
                std::thread([this] { Serve(); }).detach();
            } catch (const std::system_error&) {
                m_jobs.pop_back();
                throw;
            }
        }
        m_work.notify_one();
    }

private:
    void Serve() {
        const bool dropped = DropFileOverrides();
        std::unique_lock lock(m_mutex);
        for (;;) {
            ++m_waiting;
            m_work.wait_for(lock, std::chrono::milliseconds(kIdleMs), [this] { return !m_jobs.empty(); });
            --m_waiting;
            if (m_jobs.empty()) {
                return;
            }
            std::function<void(bool)> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            job(dropped);
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::function<void(bool)>> m_jobs;  // guarded by m_mutex
    size_t m_waiting = 0;                          // guarded by m_mutex: threads waiting for a job
};

// The keys of the look-ups that passed their bound and still wait (each as
// often as such look-ups of it wait), each with the bound it passed (ms).
std::mutex g_hungKeysMutex;
std::multimap<std::string, int64_t>& HungKeys() {
    static auto* const keys = new std::multimap<std::string, int64_t>();
    return *keys;
}

}  // namespace

// Whether a look-up ended, shared by its caller, its thread and the stop it
// runs with. Once abandoned (its bound passed, or stopped) the caller waits
// no more, and the thread's end counts it off the hung ones.
struct LookUpCompletion {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;       // guarded by mutex
    bool stopped = false;    // guarded by mutex
    bool abandoned = false;  // guarded by mutex
    // Its key, while it is abandoned and waits (in HungKeys()).
    std::string hungKey;  // guarded by mutex
};

void LookUpStop::Stop() {
    std::vector<std::shared_ptr<LookUpCompletion>> waits;
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
        waits = m_waits;
    }
    for (const std::shared_ptr<LookUpCompletion>& waiting : waits) {
        std::lock_guard lock(waiting->mutex);
        waiting->stopped = true;
        waiting->finished.notify_all();
    }
}

bool LookUpStop::IsStopped() const {
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

bool LookUpStop::Add(const std::shared_ptr<LookUpCompletion>& waiting) {
    std::lock_guard lock(m_mutex);
    if (m_stopped) {
        return false;
    }
    m_waits.push_back(waiting);
    return true;
}

void LookUpStop::Remove(const std::shared_ptr<LookUpCompletion>& waiting) {
    std::lock_guard lock(m_mutex);
    m_waits.erase(std::remove(m_waits.begin(), m_waits.end(), waiting), m_waits.end());
}

int64_t StretchedLookUpMs() {
    return static_cast<int64_t>(
        std::ceil(static_cast<double>(kLookUpMs * kSanitizerSlowdown) * MachineLoadFactor()));
}

LookUpOutcome RunLookUp(std::function<void(bool dropped)> lookUp, int64_t& boundMs, std::string& failure,
                        LookUpStop* stop, const std::string& key) {
    if (stop != nullptr && stop->IsStopped()) {
        return LookUpOutcome::kStopped;
    }
    if (g_hungLookUps.load() >= kMaxHungLookUps) {
        return LookUpOutcome::kTooManyHung;
    }
    if (!key.empty()) {
        std::lock_guard lock(g_hungKeysMutex);
        if (const auto hung = HungKeys().find(key); hung != HungKeys().end()) {
            boundMs = hung->second;
            return LookUpOutcome::kStillWaiting;
        }
    }
    auto completion = std::make_shared<LookUpCompletion>();
    if (stop != nullptr && !stop->Add(completion)) {
        return LookUpOutcome::kStopped;
    }
    struct Unregister {
        LookUpStop* stop;
        const std::shared_ptr<LookUpCompletion>& completion;
        ~Unregister() {
            if (stop != nullptr) {
                stop->Remove(completion);
            }
        }
    } unregister{stop, completion};
    try {
        LookUpThreads::Get().Submit([completion, lookUp = std::move(lookUp)](bool dropped) {
            lookUp(dropped);
            std::lock_guard lock(completion->mutex);
            completion->done = true;
            if (completion->abandoned) {
                --g_hungLookUps;
                if (!completion->hungKey.empty()) {
                    std::lock_guard keys(g_hungKeysMutex);
                    HungKeys().erase(HungKeys().find(completion->hungKey));
                }
            }
            completion->finished.notify_all();
        });
    } catch (const std::system_error& error) {
        failure = error.what();
        return LookUpOutcome::kNoThread;
    }
    std::unique_lock lock(completion->mutex);
    if (completion->finished.wait_for(lock, std::chrono::milliseconds(boundMs),
                                      [&completion] { return completion->done || completion->stopped; }) &&
        completion->done) {
        return LookUpOutcome::kDone;
    }
    completion->abandoned = true;
    ++g_hungLookUps;
    // A stopped one may be quick yet: only one past its bound keeps its
    // file's later look-ups from starting.
    if (!key.empty() && !completion->stopped) {
        completion->hungKey = key;
        std::lock_guard keys(g_hungKeysMutex);
        HungKeys().emplace(key, boundMs);
    }
    return completion->stopped ? LookUpOutcome::kStopped : LookUpOutcome::kTimedOut;
}

int HungLookUps() {
    return g_hungLookUps.load();
}

}  // namespace qv::importpool
