// The pool of model-import helpers: many loads at once never run more
// helpers than the setting and are all answered, one load's many models do
// not hold back another's one, a cancel or a load's deadline ends a hung
// import at once, a helper killed or stopped from outside is replaced, a
// call the sandbox forbids ends the helper with that error, and a model's
// elements and material libraries are held to what its load may hold.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/modelimport.h>
#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <utils/sanitizerslowdown.h>
#include <utilstestsupport/scopedenvironment.h>
#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalemodelimporttestsupport/logcapture.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv {
namespace {

using test::TempDirectory;

constexpr const char* kTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

// Imports path in a load of its own on another thread.
test::PendingImport ImportElsewhere(ModelImportPool& pool, const std::string& path,
                                         std::shared_ptr<LoadImportAccount> account = nullptr) {
    return test::PendingImport(pool, path, std::move(account));
}

bool Ready(test::PendingImport& outcome, int64_t timeoutMs = 20000) {
    return outcome.Ready(timeoutMs);
}

class ModelImportPoolTest : public ::testing::Test {
protected:
    std::string Model(const std::string& name, const std::string& text = kTriangle) {
        const std::string path = m_directory.Path(name);
        EXPECT_TRUE(test::WriteTextFile(path, text));
        return path;
    }
    std::shared_ptr<ModelImportPool> ProbePool(int64_t helpers, int64_t timeoutMs = 600000) {
        test::ImportPoolBounds bounds;
        bounds.helpers = helpers;
        bounds.timeoutMs = timeoutMs;
        bounds.helperPath = test::ProbeHelperPath();
        return test::MakeImportPool(bounds);
    }

    TempDirectory m_directory;
};

// Six loads of twelve models each (some slow), all at once, through three
// helpers: every import is answered with its model, and neither the pool
// nor the system ever counts more helpers than the most the pool runs (the
// setting, and those it adds for loads that wait as far as the memory
// allows).
TEST_F(ModelImportPoolTest, ManyLoadsAtOnceNeverRunMoreHelpersThanTheSettingAndAllAreAnswered) {
    constexpr int kLoads = 6;
    constexpr int kModels = 12;
    std::vector<std::vector<std::string>> models(kLoads);
    for (int load = 0; load < kLoads; ++load) {
        for (int m = 0; m < kModels; ++m) {
            const std::string stem = m % 3 == 0 ? "probe-slow-20-" : "m-";
            models[load].push_back(Model(stem + std::to_string(load) + "-" + std::to_string(m) + ".obj"));
        }
    }
    // The count, or fewer: as many helpers as the total memory holds at one
    // helper's size; and beside them those the pool added for loads that
    // waited (on a slow machine; eight at most, each of a smaller memory of
    // their own).
    struct Case {
        const char* label;
        int64_t helpers;
        int64_t helperMemoryBytes;
        int64_t totalMemoryBytes;
        int64_t most;
    };
    for (const Case& c : {Case{"three helpers, memory for eight", 3, int64_t{1} << 30, int64_t{8} << 30, 8},
                          Case{"three helpers, memory for three", 3, int64_t{1} << 30, int64_t{3} << 30, 3},
                          Case{"memory for two", 6, int64_t{1} << 30, (int64_t{5} << 30) / 2, 2}}) {
        SCOPED_TRACE(c.label);
        test::ImportPoolBounds bounds;
        bounds.helpers = c.helpers;
        bounds.helperMemoryBytes = c.helperMemoryBytes;
        bounds.totalMemoryBytes = c.totalMemoryBytes;
        bounds.helperPath = test::ProbeHelperPath();
        const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
        std::atomic<bool> done{false};
        std::atomic<size_t> mostSeen{0};
        std::thread watcher([&] {
            // Looks until the loads are over; the loads' own wait bounds it.
            while (!done.load()) {
                mostSeen.store(std::max(mostSeen.load(), test::HelperProcesses().size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        std::vector<std::future<int>> loads;
        for (int load = 0; load < kLoads; ++load) {
            loads.push_back(std::async(std::launch::async, [&pool, &models, load] {
                LoadImportAccount::Scope scope(std::make_shared<LoadImportAccount>());
                // Half the loads queue their models ahead, as a room load does.
                if (load % 2 == 0) {
                    pool->Prefetch(models[load]);
                }
                int imported = 0;
                for (const std::string& path : models[load]) {
                    std::string error;
                    const std::unique_ptr<ImportedModel> model = pool->Import(path, error);
                    EXPECT_NE(model, nullptr) << path << ": " << error;
                    imported += model && model->scene->mNumMeshes == 1 ? 1 : 0;
                }
                return imported;
            }));
        }
        bool answered = true;
        for (auto& load : loads) {
            answered = answered && load.wait_for(std::chrono::milliseconds(test::ScaledWaitMs(60000))) ==
                                       std::future_status::ready;
            EXPECT_EQ(answered ? load.get() : 0, kModels);
        }
        if (!answered) {
            pool->Shutdown();  // the loads end now, not at their time-out
        }
        done.store(true);
        watcher.join();
        ASSERT_TRUE(answered);
        const ModelImportPool::Counts counts = pool->GetCounts();
        const int64_t added = std::min(counts.helpersAdded, ModelImportPool::kExtraHelpers);
        EXPECT_LE(mostSeen.load(), static_cast<size_t>(c.most + added));
        EXPECT_GE(mostSeen.load(), 1u);
        EXPECT_LE(counts.helpersPeak, c.most + added);
        EXPECT_EQ(counts.importsRun, kLoads * kModels);
        EXPECT_EQ(counts.importsQueued, 0);
        // Warm helpers: far fewer starts than imports.
        EXPECT_LE(counts.helpersStarted, 2 * c.most + counts.helpersAdded);
    }
}

// A helper without work ends after its idle time; the next import starts
// another.
TEST_F(ModelImportPoolTest, AnIdleHelperEnds) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    pool->SetIdleMs(50);
    const std::string plain = Model("plain.obj");
    ASSERT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
    EXPECT_TRUE(test::WaitUntil([&] { return pool->GetCounts().helpersRunning == 0; }));
    EXPECT_TRUE(test::HelperProcesses().empty());
    ASSERT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 2);
}

// A load that queued forty models ahead holds one helper of two; a model
// another load asks for meanwhile is imported while the forty still wait.
// The forty never end (until their load is closed), so that how fast a
// busy machine starts the second helper does not change what ran.
TEST_F(ModelImportPoolTest, OneLoadsManyModelsDoNotHoldBackAnothersOne) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2);
    std::vector<std::string> many;
    for (int m = 0; m < 40; ++m) {
        many.push_back(Model("probe-hang-" + std::to_string(m) + ".obj"));
    }
    auto big = std::make_shared<LoadImportAccount>();
    {
        LoadImportAccount::Scope scope(big);
        pool->Prefetch(many);
    }
    test::PendingImport one = ImportElsewhere(*pool, Model("one.obj"));
    ASSERT_TRUE(Ready(one));
    EXPECT_EQ(one.Get(), "imported");
    // Queued ahead two per helper at most, the rest waiting for their load
    // to take them: none of the forty ended, the one did.
    EXPECT_EQ(pool->GetCounts().importsRun, 1);
    big->Close();
}

// A hung import ends at once when its load is cancelled, when its load's
// time is up, and when the pool shuts down; its helper is ended and the
// next import gets a fresh one.
TEST_F(ModelImportPoolTest, ACancelOrTheLoadsDeadlineEndsAHungImportAtOnce) {
    const std::string hang = Model("probe-hang.obj");
    const std::string plain = Model("plain.obj");
    {
        const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
        auto load = std::make_shared<LoadImportAccount>();
        test::PendingImport hung = ImportElsewhere(*pool, hang, load);
        ASSERT_TRUE(test::WaitUntil([&] { return !test::HelperProcesses().empty(); }));
        EXPECT_FALSE(Ready(hung, 50));
        load->Cancel();
        ASSERT_TRUE(Ready(hung));
        EXPECT_EQ(hung.Get(), "the model import was cancelled");
        EXPECT_TRUE(test::WaitUntil([] { return test::HelperProcesses().empty(); }));
        test::PendingImport next = ImportElsewhere(*pool, plain);
        ASSERT_TRUE(Ready(next));
        EXPECT_EQ(next.Get(), "imported");
        EXPECT_EQ(pool->GetCounts().helpersStarted, 2);
        // An import asked for by a cancelled load fails at once.
        EXPECT_EQ(ImportElsewhere(*pool, plain, load).Get(), "the model import was cancelled");
    }
    {
        test::ImportPoolBounds bounds;
        bounds.helperPath = test::ProbeHelperPath();
        bounds.loadTimeoutMs = 300;
        const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
        test::PendingImport hung = ImportElsewhere(*pool, hang);
        ASSERT_TRUE(Ready(hung));
        EXPECT_EQ(hung.Get(), "the model imports of its load took longer than 300 ms");
    }
    {
        const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
        test::PendingImport hung = ImportElsewhere(*pool, hang);
        test::PendingImport queued = ImportElsewhere(*pool, plain);
        ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsQueued == 1; }));
        pool->Shutdown();
        ASSERT_TRUE(Ready(hung));
        ASSERT_TRUE(Ready(queued));
        EXPECT_EQ(hung.Get(), "the model import was cancelled");
        EXPECT_EQ(queued.Get(), "the model import was cancelled");
        EXPECT_TRUE(test::HelperProcesses().empty());
        EXPECT_EQ(ImportElsewhere(*pool, plain).Get(), "the model import was cancelled");
    }
}

// A helper killed while it waits is replaced before the next import; one
// killed or stopped while it imports fails that import (the stopped one at
// its time-out) and is replaced.
TEST_F(ModelImportPoolTest, AHelperKilledOrStoppedFromOutsideIsReplaced) {
    const std::string plain = Model("plain.obj");
    const std::string slow = Model("probe-slow-3000.obj");
    // Long enough for a helper's start (slower in sanitizer builds); the
    // stopped helper's import runs into it.
    const int64_t timeoutMs = test::ScaledWaitMs(1500);
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1, timeoutMs);
    ASSERT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
    std::vector<pid_t> helpers = test::HelperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return test::HasEnded(helpers[0]); }));
    EXPECT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 2);

    struct Case {
        int signal;
        std::string error;
    };
    for (const Case& c : {Case{SIGKILL, "the model importer ended by signal 9 (SIGKILL)"},
                          Case{SIGSTOP, "the model importer took longer than " + std::to_string(timeoutMs) + " ms"}}) {
        SCOPED_TRACE(c.signal);
        test::PendingImport importing = ImportElsewhere(*pool, slow);
        // The helper sleeps in the slow file's import (clock_nanosleep).
        ASSERT_TRUE(test::WaitUntil([&] {
            helpers = test::HelperProcesses();
            return helpers.size() == 1 && test::IsInSystemCall(helpers[0], SYS_clock_nanosleep);
        }));
        ASSERT_EQ(kill(helpers[0], c.signal), 0);
        ASSERT_TRUE(Ready(importing));
        EXPECT_EQ(importing.Get(), c.error);
        EXPECT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
        EXPECT_EQ(test::HelperProcesses().size(), 1u);
        EXPECT_NE(test::HelperProcesses(), helpers);
    }
}

// A helper stopped and continued from outside (a shell's job control, a
// debugger) while it sleeps in its import finishes the import: the kernel
// resumes the sleep the stop interrupted, which its sandbox lets it.
TEST_F(ModelImportPoolTest, AHelperStoppedAndContinuedInItsImportFinishesIt) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    test::PendingImport importing = ImportElsewhere(*pool, Model("probe-slow-1000.obj"));
    std::vector<pid_t> helpers;
    ASSERT_TRUE(test::WaitUntil([&] {
        helpers = test::HelperProcesses();
        return helpers.size() == 1 && test::IsInSystemCall(helpers[0], SYS_clock_nanosleep);
    }));
    ASSERT_EQ(kill(helpers[0], SIGSTOP), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return test::IsStopped(helpers[0]); }));
    ASSERT_EQ(kill(helpers[0], SIGCONT), 0);
    ASSERT_TRUE(Ready(importing));
    EXPECT_EQ(importing.Get(), "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 1);
}

// A helper stopped from outside while it waits for work is found out
// before an import is sent to it: it is ended, and the next model loads on
// a fresh one within a few seconds, not at its import time-out.
TEST_F(ModelImportPoolTest, AHelperStoppedWhileIdleIsReplacedBeforeItsNextImport) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    const std::string plain = Model("plain.obj");
    ASSERT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
    const std::vector<pid_t> helpers = test::HelperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    ASSERT_EQ(kill(helpers[0], SIGSTOP), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return test::IsStopped(helpers[0]); }));
    test::LogCapture log;
    test::PendingImport next = ImportElsewhere(*pool, plain);
    const bool ready = Ready(next, 5000);
    if (!ready) {
        pool->Shutdown();  // else the import waits for its time-out
    }
    ASSERT_TRUE(ready);
    EXPECT_EQ(next.Get(), "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 2);
    EXPECT_TRUE(test::WaitUntil([&] { return test::HasEnded(helpers[0]); }));
    EXPECT_EQ(log.Count("ModelImportPool replaced a model-import helper (pid " + std::to_string(helpers[0]) +
                        ") that did not answer within " +
                        std::to_string(ModelImportPool::kAliveMs * kSanitizerSlowdown) + " ms; a fresh one imports " +
                        plain),
              1u);
}

// A helper that ends after it showed it is alive and before its import's
// request is sent (killed from outside) costs nothing: the request goes to
// a fresh helper.
TEST_F(ModelImportPoolTest, ARequestThatCannotBeSentGoesToAFreshHelper) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    const std::string plain = Model("plain.obj");
    ASSERT_EQ(ImportElsewhere(*pool, plain).Get(), "imported");
    const std::vector<pid_t> helpers = test::HelperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    test::TestPointSchedule schedule;
    const std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("modelimport.request", pool.get());
    test::PendingImport next = ImportElsewhere(*pool, plain);
    ASSERT_TRUE(hold->WaitArrived());
    ASSERT_EQ(kill(helpers[0], SIGKILL), 0);
    ASSERT_TRUE(test::WaitUntil([&] { return test::HasEnded(helpers[0]); }));
    hold->Release();
    ASSERT_TRUE(Ready(next));
    EXPECT_EQ(next.Get(), "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 2);
}

// Every kind of call the sandbox forbids ends the helper with the sandbox's
// error, did nothing, and the line the helper wrote about it reaches this
// process's log: the network, starting programs, writing files, new
// processes, tracing, executable memory; every way to a signal of another
// process (kill, tgkill, a queued signal, a timer aimed at it, this process
// as the owner of the helper's socket with SIGKILL as its signal and
// signals on I/O, through fcntl or ioctl, leases and directory notices);
// another process's memory, CPU clock, limits, processors, priority, robust
// futexes and events, and a scheduling cookie shared with it; a lock that
// would take this process's main thread for its holder; a file mapped,
// whose futexes are those of every process that maps it; input pushed into
// a terminal, socket options; locks, futex requeues and merged pages that
// reach other processes; and a call in another numbering (x32). Were the
// socket's owner and signal let through, this process would end at its
// next request. This process's standard error is a file meanwhile, as a
// server's often is: the helper's own writes never meet its file-size
// limit.
TEST_F(ModelImportPoolTest, ACallTheSandboxForbidsEndsTheHelperWithThatError) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    const std::string errorFile = m_directory.Path("stderr");
    struct StandardErrorToFile {
        explicit StandardErrorToFile(const std::string& path)
            : saved(dup(STDERR_FILENO)), file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
            dup2(file, STDERR_FILENO);
        }
        ~StandardErrorToFile() {
            dup2(saved, STDERR_FILENO);
            close(saved);
            close(file);
        }
        int saved;
        int file;
    } redirected(errorFile);
    ASSERT_GE(redirected.file, 0);
    test::LogCapture log;
    const std::vector<std::string> calls = {
        "socket",        "exec",         "write",         "fork",        "kill",         "ptrace",
        "execmem",       "fcntl-setown", "fcntl-setownex", "fcntl-setsig", "fcntl-async", "fcntl-lease",
        "fcntl-notify",  "fcntl-lock",   "tgkill",        "sigqueue",    "timer",        "vmread",
        "pidfd",         "prlimit",      "affinity",      "cpuclock",    "futex-requeue", "madvise-merge",
        "futex-pi",      "mmap-file",    "ioctl-setown",  "ioctl-pgrp",  "ioctl-async",  "ioctl-sti",
        "setsockopt",    "setaffinity",  "setpriority",   "robust-list", "perf",         "prctl",
        "x32",
    };
    for (const std::string& call : calls) {
        SCOPED_TRACE(call);
        const std::string model = Model("probe-forbid-" + call + ".obj");
        EXPECT_EQ(ImportElsewhere(*pool, model).Get(), "the model importer made a system call its sandbox forbids");
        struct stat written {};
        EXPECT_NE(stat((model + ".written").c_str(), &written), 0);
    }
#if !defined(__SANITIZE_THREAD__)  // there the kernel ends the helper without a word
    size_t lines = 0;
    for (const test::LoggedLine& line : log.Lines()) {
        lines += line.text.rfind("dorvale-modelimport: the sandbox forbids system call ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(lines, calls.size());
#endif
    // What importing needs still works in the sandbox.
    EXPECT_EQ(ImportElsewhere(*pool, Model("plain.obj")).Get(), "imported");
}

// Whether process pid is in a user namespace that maps no user (its map,
// read from outside, is empty).
bool InUserNamespaceOfItsOwn(pid_t pid) {
    std::ifstream map("/proc/" + std::to_string(pid) + "/uid_map");
    std::string mapped;
    return map.is_open() && (!std::getline(map, mapped) || mapped.empty());
}

// Whether a helper started by this process gets a user namespace of its
// own: whether the kernel gives one to a process of this process's user
// (with one thread, as a helper is when it asks).
bool HelpersGetAUserNamespace() {
    const pid_t child = fork();
    if (child == 0) {
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The fields of a /proc status file that are hexadecimal sets or numbers,
// by name ("CapEff", "NoNewPrivs").
std::map<std::string, uint64_t> StatusFields(const std::string& file) {
    std::map<std::string, uint64_t> fields;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        const std::string name = line.substr(0, colon);
        const int base = name.rfind("Cap", 0) == 0 ? 16 : 10;
        try {
            fields[name] = std::stoull(line.substr(colon + 1), nullptr, base);
        } catch (const std::exception&) {
        }
    }
    return fields;
}

// A helper, started by a process of any power (root's included), holds no
// capability in any thread that imports, can gain none (no new privileges,
// a bounding set dropped where the starter could drop it or the helper is
// in a user namespace of its own, where the kernel gives it one) and runs
// its filter.
TEST_F(ModelImportPoolTest, AHelperHoldsNoCapabilityAndCanGainNone) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    ASSERT_EQ(ImportElsewhere(*pool, Model("plain.obj")).Get(), "imported");
    const std::vector<pid_t> helpers = test::HelperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    const std::map<std::string, uint64_t> own = StatusFields("/proc/self/status");
    constexpr uint64_t kSetPcap = uint64_t{1} << 8;
    const bool couldDropBounds = (own.at("CapEff") & kSetPcap) != 0;
    // In a namespace of its own it holds every capability there, and drops
    // them all.
    const bool ownNamespace = HelpersGetAUserNamespace();
    EXPECT_EQ(InUserNamespaceOfItsOwn(helpers[0]), ownNamespace);
    const std::string tasks = "/proc/" + std::to_string(helpers[0]) + "/task";
    std::vector<std::string> threads;
    DIR* directory = opendir(tasks.c_str());
    ASSERT_NE(directory, nullptr);
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] != '.') {
            threads.push_back(entry->d_name);
        }
    }
    closedir(directory);
#if defined(__SANITIZE_THREAD__)
    // The sanitizer's own thread starts before the helper's code does, with
    // what the helper was started with: only the threads of its own count.
    threads = {std::to_string(helpers[0])};
#endif
    ASSERT_FALSE(threads.empty());
    for (const std::string& thread : threads) {
        SCOPED_TRACE(thread);
        const std::map<std::string, uint64_t> fields = StatusFields(tasks + "/" + thread + "/status");
        for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
            EXPECT_EQ(fields.at(set), 0u) << set;
        }
        EXPECT_EQ(fields.at("CapBnd"), couldDropBounds || ownNamespace ? 0u : own.at("CapBnd"));
        EXPECT_EQ(fields.at("NoNewPrivs"), 1u);
        EXPECT_EQ(fields.at("Seccomp"), 2u);  // a filter
    }
}

// A helper reads nothing outside its model's folder: not the memory or the
// environment of the process that started it, not a file in the folder
// above, not a file outside through a link beside the model. Each refusal
// ends the helper with the sandbox's error (the probe ends it so when the
// kernel refuses), never with what it read, and the next model imports.
TEST_F(ModelImportPoolTest, AHelperReadsNothingOutsideItsModelsFolder) {
    if (!test::KernelConfinesHelpers()) {
        GTEST_SKIP() << "this kernel has no Landlock: a helper reads what its user may";
    }
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    ASSERT_TRUE(test::WriteTextFile(m_directory.Path("outside"), "the user's secret"));
    ASSERT_EQ(mkdir(m_directory.Path("models").c_str(), 0700), 0);
    ASSERT_EQ(symlink(m_directory.Path("outside").c_str(), m_directory.Path("models/link").c_str()), 0);
    const std::string parent = "/proc/" + std::to_string(getpid());
    struct Case {
        const char* what;
        std::string file;
    };
    test::LogCapture log;
    for (const Case& c : {Case{"proc-mem", parent + "/mem"}, Case{"proc-environ", parent + "/environ"},
                          Case{"outside", m_directory.Path("outside")}, Case{"link", m_directory.Path("models/link")}}) {
        SCOPED_TRACE(c.what);
        log.Clear();
        const std::string model = Model(std::string("models/probe-read-") + c.what + ".obj");
        EXPECT_EQ(ImportElsewhere(*pool, model).Get(), "the model importer made a system call its sandbox forbids");
        EXPECT_EQ(log.Count("dorvale-modelimport: the sandbox refused reading " + c.file + ": Permission denied"), 1u);
        for (const test::LoggedLine& line : log.Lines()) {
            EXPECT_EQ(line.text.find("dorvale-modelimport-probe: read"), std::string::npos) << line.text;
        }
    }
    EXPECT_EQ(ImportElsewhere(*pool, Model("models/plain.obj")).Get(), "imported");
}

// A process of this user without capabilities that waits until it is
// killed: a dumpable process of the user's session, whose memory and
// environment any process of the user without a namespace of its own may
// open through /proc.
class DumpableNeighbour {
public:
    DumpableNeighbour() : m_pid(fork()) {
        if (m_pid == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
            syscall(SYS_capset, &header, none);
            for (;;) {
                pause();
            }
        }
    }
    ~DumpableNeighbour() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    DumpableNeighbour(const DumpableNeighbour&) = delete;
    DumpableNeighbour& operator=(const DumpableNeighbour&) = delete;
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// Where the kernel has no Landlock (the probe leaves it out), a helper reads
// files outside its model's folder, which such a kernel leaves it, but opens
// nothing of another process through /proc, dumpable or not, of its user or
// not: in a user namespace of its own it holds no power over any process
// outside. Each refusal ends the helper with the sandbox's error, and the
// next model imports.
TEST_F(ModelImportPoolTest, WithoutLandlockAHelperStillOpensNoOtherProcessThroughProc) {
    const DumpableNeighbour neighbour;
    ASSERT_GT(neighbour.Pid(), 0);
    // Set while no pool of this test runs, for the helpers its pool starts.
    const test::ScopedEnvironmentVariable withoutLandlock("QV_MODEL_IMPORT_PROBE_WITHOUT_LANDLOCK", "1");
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    ASSERT_EQ(mkdir(m_directory.Path("models").c_str(), 0700), 0);
    ASSERT_EQ(ImportElsewhere(*pool, Model("models/plain.obj")).Get(), "imported");
    if (!HelpersGetAUserNamespace()) {
        GTEST_SKIP() << "this kernel gives no user namespace to a process of this user";
    }
    const std::vector<pid_t> helpers = test::HelperProcesses();
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(InUserNamespaceOfItsOwn(helpers[0]));

    ASSERT_TRUE(test::WriteTextFile(m_directory.Path("outside"), "the user's secret"));
    test::LogCapture log;
    EXPECT_EQ(ImportElsewhere(*pool, Model("models/probe-read-outside.obj")).Get(), "imported");
    EXPECT_EQ(log.Count("dorvale-modelimport-probe: read 17 bytes of " + m_directory.Path("outside")), 1u);
    const std::string proc = "/proc/" + std::to_string(neighbour.Pid());
    for (const char* entry : {"mem", "environ"}) {
        SCOPED_TRACE(entry);
        log.Clear();
        const std::string model =
            Model("models/probe-read-pid-" + std::to_string(neighbour.Pid()) + "-" + entry + ".obj");
        EXPECT_EQ(ImportElsewhere(*pool, model).Get(), "the model importer made a system call its sandbox forbids");
        EXPECT_EQ(log.Count("dorvale-modelimport: the sandbox refused reading " + proc + "/" + entry +
                            ": Permission denied"),
                  1u);
        for (const test::LoggedLine& line : log.Lines()) {
            EXPECT_EQ(line.text.find("dorvale-modelimport-probe: read"), std::string::npos) << line.text;
        }
    }
    EXPECT_EQ(ImportElsewhere(*pool, Model("models/plain.obj")).Get(), "imported");
}

// A helper imports the models of one folder, the one it was started for:
// the models of its folder share it, and a model of another folder, a
// folder below included, gets a fresh one; so does a model of a folder
// removed and made again under the same name since (a room archive unpacked
// afresh), which the helper's confinement, made for the folder it opened,
// would not let it read.
TEST_F(ModelImportPoolTest, AHelperImportsOnlyTheModelsOfItsFolder) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    for (const char* folder : {"a", "b", "a/below"}) {
        ASSERT_EQ(mkdir(m_directory.Path(folder).c_str(), 0700), 0);
    }
    struct Step {
        const char* model;
        int64_t started;  // helpers started once it is imported
        // Folder "a" is moved away and made anew first.
        bool remade = false;
    };
    for (const Step& step :
         {Step{"a/x.obj", 1}, Step{"a/y.obj", 1}, Step{"b/x.obj", 2}, Step{"a/below/x.obj", 3},
          Step{"a/below/y.obj", 3}, Step{"a/z.obj", 4}, Step{"a/z.obj", 5, true}, Step{"a/w.obj", 5}}) {
        SCOPED_TRACE(std::string(step.model) + (step.remade ? " in a folder made anew" : ""));
        if (step.remade) {
            const std::string moved = m_directory.Path("a-" + std::to_string(step.started));
            ASSERT_EQ(rename(m_directory.Path("a").c_str(), moved.c_str()), 0);
            ASSERT_EQ(mkdir(m_directory.Path("a").c_str(), 0700), 0);
        }
        EXPECT_EQ(ImportElsewhere(*pool, Model(step.model)).Get(), "imported");
        EXPECT_EQ(pool->GetCounts().helpersStarted, step.started);
    }
}

// Once loads move between folders, the pool starts the next helper ahead of
// need, where its bound leaves room: a model of yet another folder goes to
// that helper, already running, which then reads only that folder. The
// helper started ahead counts toward the bound (never more helpers than the
// setting), one that ended while it waited is replaced by a fresh start,
// and it ends with the pool's last worker. Two helpers at most: the folder
// change, one helper importing, one ahead.
TEST_F(ModelImportPoolTest, AfterAFolderChangeTheNextFoldersHelperIsStartedAhead) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2);
    for (const char* folder : {"a", "b", "c", "d", "e"}) {
        ASSERT_EQ(mkdir(m_directory.Path(folder).c_str(), 0700), 0);
    }
    auto awaitSpare = [&pool](int64_t spares) {
        return test::WaitUntil([&] {
            const ModelImportPool::Counts counts = pool->GetCounts();
            return counts.sparesStarted == spares && counts.helpersRunning == 2 && test::HelperProcesses().size() == 2;
        });
    };
    // One folder: nothing is started ahead.
    ASSERT_EQ(ImportElsewhere(*pool, Model("a/x.obj")).Get(), "imported");
    ASSERT_EQ(ImportElsewhere(*pool, Model("a/y.obj")).Get(), "imported");
    EXPECT_EQ(pool->GetCounts().sparesStarted, 0);
    // Another folder: its helper, then one ahead.
    ASSERT_EQ(ImportElsewhere(*pool, Model("b/x.obj")).Get(), "imported");
    ASSERT_TRUE(awaitSpare(1));
    const std::vector<pid_t> before = test::HelperProcesses();

    // Folder c's model goes to a helper that was running already: of the two
    // before, one (b's) is gone and one imports c, with a new one ahead.
    ASSERT_TRUE(test::WriteTextFile(m_directory.Path("outside"), "the user's secret"));
    ASSERT_EQ(ImportElsewhere(*pool, Model("c/x.obj")).Get(), "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 3);
    ASSERT_TRUE(awaitSpare(2));
    const std::vector<pid_t> after = test::HelperProcesses();
    const size_t kept = static_cast<size_t>(
        std::count_if(after.begin(), after.end(), [&before](pid_t pid) {
            return std::find(before.begin(), before.end(), pid) != before.end();
        }));
    EXPECT_EQ(kept, 1u);
    if (test::KernelConfinesHelpers()) {
        // The one it took from ahead reads nothing outside folder c.
        test::LogCapture log;
        EXPECT_EQ(ImportElsewhere(*pool, Model("c/probe-read-outside.obj")).Get(),
                  "the model importer made a system call its sandbox forbids");
        EXPECT_EQ(log.Count("dorvale-modelimport: the sandbox refused reading " + m_directory.Path("outside") +
                            ": Permission denied"),
                  1u);
    }

    // One ahead that ended while it waited (with c's helper, if that still
    // runs): the next folder's model is imported by a fresh one.
    for (pid_t pid : test::HelperProcesses()) {
        ASSERT_EQ(kill(pid, SIGKILL), 0);
    }
    EXPECT_EQ(ImportElsewhere(*pool, Model("d/x.obj")).Get(), "imported");
    EXPECT_EQ(ImportElsewhere(*pool, Model("e/x.obj")).Get(), "imported");
    EXPECT_LE(pool->GetCounts().helpersPeak, 2);

    // All go once the workers are idle.
    pool->SetIdleMs(50);
    EXPECT_TRUE(test::WaitUntil([&] { return pool->GetCounts().helpersRunning == 0; }));
    EXPECT_TRUE(test::WaitUntil([] { return test::HelperProcesses().empty(); }));
}

// A load's model that finds the only helper of its folders busy with
// another of the load's models is left to that helper for a while rather
// than wait for a fresh helper's start: imported by it once it is free
// within the wait, by a fresh one once the wait is over.
TEST_F(ModelImportPoolTest, AModelWaitsBrieflyForItsLoadsRunningHelperRatherThanAStart) {
    ASSERT_EQ(mkdir(m_directory.Path("f").c_str(), 0700), 0);
    const std::string first = Model("f/one.obj");
    const std::string second = Model("f/two.obj");
    const std::string third = Model("f/three.obj");
    struct Case {
        const char* label;
        int64_t warmWaitMs;
        // Whether the third model is imported while the second's helper is
        // held, and the helpers started in all.
        bool importedMeanwhile;
        int64_t helpersStarted;
    };
    for (const Case& c : {Case{"a wait longer than the hold", 60000, false, 1},
                          Case{"the usual wait", ModelImportPool::kWarmWaitMs, true, 2}}) {
        SCOPED_TRACE(c.label);
        const std::shared_ptr<ModelImportPool> pool = ProbePool(3);
        pool->SetWarmWaitMs(c.warmWaitMs);
        const auto account = std::make_shared<LoadImportAccount>();
        ASSERT_EQ(ImportElsewhere(*pool, first, account).Get(), "imported");
        test::TestPointSchedule schedule;
        const std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("modelimport.request", pool.get());
        test::PendingImport held = ImportElsewhere(*pool, second, account);
        ASSERT_TRUE(hold->WaitArrived());
        test::PendingImport waiting = ImportElsewhere(*pool, third, account);
        ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsLeftForRunningHelper == 1; }));
        if (c.importedMeanwhile) {
            ASSERT_TRUE(Ready(waiting));
            EXPECT_EQ(waiting.Get(), "imported");
        } else {
            EXPECT_FALSE(waiting.Ready(0));
        }
        hold->Release();
        ASSERT_TRUE(Ready(held));
        EXPECT_EQ(held.Get(), "imported");
        if (!c.importedMeanwhile) {
            ASSERT_TRUE(Ready(waiting));
            EXPECT_EQ(waiting.Get(), "imported");
        }
        EXPECT_EQ(pool->GetCounts().helpersStarted, c.helpersStarted);
        account->Close();
    }
}

// A model holds no more elements (meshes, materials, textures) than its
// load has left, the helper says so before it hands anything back, and a
// material library that defines more materials than that is not read.
TEST_F(ModelImportPoolTest, AModelsElementsAndMaterialLibrariesAreHeldToItsLoadsBudget) {
    // What the importer makes of the model, counted as a load counts it.
    const std::string two = Model("two.obj", std::string("o A\n") + kTriangle + "o B\nv 0 0 1\nv 1 0 1\nv 0 1 1\nf 4 5 6\n");
    std::string error;
    const std::unique_ptr<aiScene> read = ModelImport::ImportInstalled(two, error);
    ASSERT_NE(read, nullptr) << error;
    const uint64_t elements = modelstream::CountElements(*read);
    ASSERT_GE(elements, 2u);
    test::ImportPoolBounds bounds;
    bounds.maxElements = static_cast<int64_t>(elements) - 1;
    const std::string refusal = "the model holds " + std::to_string(elements) +
                                " meshes, materials and textures, more than the " + std::to_string(elements - 1) +
                                " its load may still hold";
    EXPECT_EQ(ImportElsewhere(*test::MakeImportPool(bounds), two).Get(), refusal);

    // One load's models together: the second finds the first's elements
    // spent.
    bounds.maxElements = static_cast<int64_t>(elements) + 1;
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
    {
        LoadImportAccount::Scope scope(std::make_shared<LoadImportAccount>());
        EXPECT_NE(pool->Import(two, error), nullptr) << error;
        EXPECT_EQ(pool->Import(Model("again.obj"), error), nullptr);
        EXPECT_NE(error.find("more than the 1 its load may still hold"), std::string::npos) << error;
    }

    // A material library that defines more materials than the load may
    // hold is not read; the model imports without it.
    std::string library;
    for (int m = 0; m < 5; ++m) {
        library += "newmtl M" + std::to_string(m) + "\nKd 1 0 0\n";
    }
    ASSERT_TRUE(test::WriteTextFile(m_directory.Path("many.mtl"), library));
    const std::string named = Model("named.obj", std::string("mtllib many.mtl\nusemtl M0\n") + kTriangle);
    bounds.maxElements = 4;
    test::LogCapture log;
    EXPECT_EQ(ImportElsewhere(*test::MakeImportPool(bounds), named).Get(), "imported");
    EXPECT_GE(log.Count("Model file " + named + " names " + m_directory.Path("many.mtl") +
                        ", which defines 5 materials, more than the 4 its load may still hold"),
              1u);
}

// Class of fault: the texture files a model names were read whole and
// handed back (nine files of a 1 x 1 PNG followed by zeros to 255 MiB made a
// 2.4 GB stream), and one file named nine ways cost nine times. A model
// names three such files (sparse, 200 MiB each), one of them by four
// spellings (as given, through ".", a hard link, a symbolic link), and a
// file that is not there; a GLB embeds a PNG. The helper decodes each file
// once and the embedded image too: what comes back is their pixels, a
// stream of a few kilobytes, each reference naming its file's image; the
// server reads no texture file.
TEST_F(ModelImportPoolTest, TexturesComeBackDecodedEachFileOnceWithinAStreamOfTheirPixels) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    constexpr off_t kPaddedBytes = off_t{200} << 20;
    const std::string png = test::MakeImageFile(test::ImageFileFormat::Png, 2, 1);
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        ASSERT_TRUE(test::WriteTextFile(m_directory.Path(name), png));
        ASSERT_EQ(truncate(m_directory.Path(name).c_str(), kPaddedBytes), 0);
    }
    ASSERT_EQ(link(m_directory.Path("a.png").c_str(), m_directory.Path("hard.png").c_str()), 0);
    ASSERT_EQ(symlink("a.png", m_directory.Path("soft.png").c_str()), 0);
    ASSERT_TRUE(test::WriteTextFile(m_directory.Path("t.mtl"),
                                    "newmtl One\nmap_Kd a.png\nmap_Ka ./a.png\nmap_Ks hard.png\nmap_Ke soft.png\n"
                                    "newmtl Two\nmap_Kd b.png\nmap_Ka c.png\nmap_Ks absent.png\n"));
    const std::string model = Model("t.obj", std::string("mtllib t.mtl\nvt 0 0\nvt 1 0\nvt 0 1\n") +
                                                 "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl One\nf 1/1 2/2 3/3\n" +
                                                 "usemtl Two\nf 3/3 2/2 1/1\n");
    std::string error;
    const std::unique_ptr<ImportedModel> imported = pool->Import(model, error);
    ASSERT_NE(imported, nullptr) << error;
    EXPECT_TRUE(imported->fromHelper);
    const modelstream::ModelTextures& textures = imported->textures;
    ASSERT_EQ(textures.images.size(), 3u);
    for (const modelstream::Image& image : textures.images) {
        EXPECT_EQ(image.width, 2u);
        EXPECT_EQ(image.height, 1u);
        ASSERT_NE(image.pixels, nullptr);
    }
    std::map<std::string, uint32_t> images;
    for (const auto& [reference, texture] : textures.files) {
        EXPECT_EQ(texture.refusal, "") << reference;
        images[reference] = texture.image;
    }
    const uint32_t a = images["a.png"];
    EXPECT_EQ(images, (std::map<std::string, uint32_t>{
                          {"a.png", a}, {"./a.png", a}, {"hard.png", a}, {"soft.png", a}, {"b.png", images["b.png"]},
                          {"c.png", images["c.png"]}}));
    EXPECT_EQ(std::set<uint32_t>({images["a.png"], images["b.png"], images["c.png"]}).size(), 3u);
    EXPECT_LT(pool->GetCounts().largestStreamBytes, 16 << 10);

    const std::string glb = m_directory.Path("embedded.glb");
    ASSERT_TRUE(test::WriteTextFile(glb, test::MakeGlbWithEmbeddedImage(png)));
    const std::unique_ptr<ImportedModel> embedding = pool->Import(glb, error);
    ASSERT_NE(embedding, nullptr) << error;
    ASSERT_EQ(embedding->scene->mNumTextures, 1u);
    EXPECT_EQ(embedding->scene->mTextures[0]->pcData, nullptr);
    ASSERT_EQ(embedding->textures.embedded.count(0), 1u);
    const modelstream::TextureImage& decoded = embedding->textures.embedded.at(0);
    ASSERT_LT(decoded.image, embedding->textures.images.size()) << decoded.refusal;
    EXPECT_EQ(embedding->textures.images[decoded.image].width, 2u);
}

}  // namespace
}  // namespace qv
