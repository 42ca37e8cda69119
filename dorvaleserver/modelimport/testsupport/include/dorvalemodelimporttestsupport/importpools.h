// Test helpers for model imports: a pool of the test's own bounds, an
// import on a thread of its own waited for within bounds, the helper built
// for tests, whether the kernel confines helpers to their
// folder, and the helpers this process runs as the system lists them.
#pragma once

#include <dirent.h>
#include <linux/landlock.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <utils/workmemoryaccount.h>
#include <utilstestsupport/testwaits.h>

namespace qv::test {

// How long a test's import may take at most (scaled as the tests' waits):
// far past what any test waits for one, so that an import that hangs where
// a test did not expect it fails that test with the pool's time-out, not
// the test program's.
// Scaled by the machine's load too, it stays within a test's CTest
// time-out (300 s, times the sanitizer builds' slowdown).
constexpr int64_t kTestImportTimeoutMs = 40000;

struct ImportPoolBounds {
    int64_t helpers = 2;
    int64_t timeoutMs = ScaledWaitMs(kTestImportTimeoutMs);
    int64_t loadTimeoutMs = 2 * ScaledWaitMs(kTestImportTimeoutMs);
    int64_t helperMemoryBytes = int64_t{2} << 30;
    int64_t totalMemoryBytes = int64_t{8} << 30;
    int64_t maxElements = 20000;
    // Empty: the helper the server finds; else every file goes to this one.
    std::string helperPath;
};

inline std::shared_ptr<ModelImportPool> MakeImportPool(const ImportPoolBounds& bounds) {
    auto pool = ModelImportPool::Create([bounds] {
        ModelImportSettings settings;
        settings.helpers = bounds.helpers;
        settings.timeoutMs = bounds.timeoutMs;
        settings.loadTimeoutMs = bounds.loadTimeoutMs;
        settings.helperMemoryBytes = bounds.helperMemoryBytes;
        settings.totalMemoryBytes = bounds.totalMemoryBytes;
        settings.maxElements = bounds.maxElements;
        return settings;
    });
    if (!bounds.helperPath.empty()) {
        pool->SetHelperPath(bounds.helperPath);
    }
    return pool;
}

// One import run on a thread of its own, in account (a load of its own when
// null), for a test that waits for its outcome: "imported", or the error.
// Every wait is bounded; one that ends without the outcome fails the test,
// saying which import. Destroyed before the outcome came (the test failed
// or returned early), it shuts its pool down first, which ends every import
// of it at once, so that no test waits out the pool's time-out in its
// teardown; it waits a bounded time for the thread then, and leaves it
// (failing the test) rather than hang.
class PendingImport {
public:
    PendingImport(ModelImportPool& pool, const std::string& path, std::shared_ptr<LoadImportAccount> account = nullptr)
        : PendingImport(pool, path, [pool = pool.shared_from_this(), path, account = std::move(account)] {
              LoadImportAccount::Scope scope(account ? account : std::make_shared<LoadImportAccount>());
              std::string error;
              return pool->Import(path, error) ? std::string("imported") : error;
          }) {}
    // Runs import instead (what it imports named by what), for an import
    // that sets up more first: its outcome as Get gives it.
    PendingImport(ModelImportPool& pool, std::string what, std::function<std::string()> import)
        : m_pool(pool.shared_from_this()), m_path(std::move(what)), m_state(std::make_shared<State>()) {
        m_thread = std::thread([import = std::move(import), state = m_state] {
            std::string outcome = import();
            std::lock_guard lock(state->mutex);
            state->outcome = std::move(outcome);
            state->done = true;
            state->changed.notify_all();
        });
    }
    PendingImport(PendingImport&&) = default;
    PendingImport& operator=(PendingImport&&) = delete;
    PendingImport(const PendingImport&) = delete;
    PendingImport& operator=(const PendingImport&) = delete;

    ~PendingImport() {
        if (!m_thread.joinable()) {
            return;
        }
        if (!Ready(0)) {
            m_pool->Shutdown();
        }
        if (Ready(kEndAfterShutdownMs)) {
            m_thread.join();
            return;
        }
        ADD_FAILURE() << "the import of " << m_path << " did not end within " << kEndAfterShutdownMs
                      << " ms (scaled) of its pool's shutdown";
        m_thread.detach();
    }

    // Whether the outcome came within timeoutMs (scaled).
    bool Ready(int64_t timeoutMs = 20000) {
        std::unique_lock lock(m_state->mutex);
        return m_state->changed.wait_for(lock, std::chrono::milliseconds(ScaledWaitMs(timeoutMs)),
                                         [this] { return m_state->done; });
    }

    // The outcome, waited for up to timeoutMs (scaled); without it the test
    // fails, and this says so instead.
    std::string Get(int64_t timeoutMs = 60000) {
        if (!Ready(timeoutMs)) {
            ADD_FAILURE() << "the import of " << m_path << " had no outcome within " << timeoutMs << " ms (scaled)";
            return "no outcome within " + std::to_string(timeoutMs) + " ms";
        }
        std::lock_guard lock(m_state->mutex);
        return m_state->outcome;
    }

private:
    static constexpr int64_t kEndAfterShutdownMs = 30000;
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
        std::string outcome;
    };

    std::shared_ptr<ModelImportPool> m_pool;
    std::string m_path;
    std::shared_ptr<State> m_state;
    std::thread m_thread;
};

// Sets the process's work-memory limit ("MaxWorkMemoryBytes") while it
// lives (0 or less: leaves it), then puts back the one before.
class WorkMemoryLimit {
public:
    explicit WorkMemoryLimit(int64_t bytes) : m_before(WorkMemoryAccount::Process().GetLimitBytes()) {
        if (bytes > 0) {
            WorkMemoryAccount::Process().SetLimitBytes(bytes);
        }
    }
    ~WorkMemoryLimit() { WorkMemoryAccount::Process().SetLimitBytes(m_before); }
    WorkMemoryLimit(const WorkMemoryLimit&) = delete;
    WorkMemoryLimit& operator=(const WorkMemoryLimit&) = delete;

private:
    int64_t m_before;
};

// The helper built for tests: files named "probe-..." make it hang, crash or
// make calls its sandbox forbids (the helper's probe.h).
inline std::string ProbeHelperPath() {
    return QV_MODEL_IMPORT_PROBE_PATH;
}

// Whether this kernel confines a helper's reading to its model's folder
// (it has Landlock); without it a helper reads what its user may.
inline bool KernelConfinesHelpers() {
    return syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) > 0;
}

// The helpers this process runs now, as the system lists them: its children
// whose program is a model-import helper.
inline std::vector<pid_t> HelperProcesses() {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (dirent* entry = readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) {
            continue;
        }
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const size_t close = line.rfind(')');
        const size_t open = line.find('(');
        if (close == std::string::npos || open == std::string::npos) {
            continue;
        }
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && comm.rfind("dorvale-modelim", 0) == 0 && state != 'Z') {
            found.push_back(pid);
        }
    }
    closedir(proc);
    return found;
}

// Whether a thread of process pid is blocked in system call number call
// (/proc's view).
inline bool IsInSystemCall(pid_t pid, long call) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = opendir(tasks.c_str());
    if (directory == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        std::ifstream in(tasks + "/" + entry->d_name + "/syscall");
        long number = -1;
        found = found || (in >> number && number == call);
    }
    closedir(directory);
    return found;
}

// Whether process pid is stopped (by SIGSTOP, say), as /proc shows it.
inline bool IsStopped(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
}

// Whether process pid has ended with all its threads (a zombie its parent
// has not reaped, or gone): its descriptors are closed then, not before
// (a leader that has ended waits for its other threads as a zombie).
inline bool HasEnded(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const size_t close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z') {
        return false;
    }
    DIR* tasks = opendir((proc + "/task").c_str());
    if (tasks == nullptr) {
        return true;
    }
    size_t threads = 0;
    while (dirent* entry = readdir(tasks)) {
        threads += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
    return threads <= 1;
}

}  // namespace qv::test
