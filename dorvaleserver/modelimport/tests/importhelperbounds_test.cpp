// What no helper's import may cost the others: a helper outlives the pool
// worker that started it, a helper that announces its stream and stalls
// gives its charge back within the stall bound, two helpers keep one for
// another load whatever the first runs, the last free helper goes to a
// load that runs none, every phase of an import is bounded, eight stalled
// imports leave a helper to another load (and past the most helpers one
// past its bound gives its helper up), a client's many loads delay another
// client's model by one bound at most, a bound counts what a helper read,
// not what it was granted, a model past an added helper's memory loads on
// another, a worker between two imports keeps its warm helper, a helper
// may list its own folder,
// and what no stream can hold is refused: an announcement past any
// stream's bound, a mesh naming a material of a model without any.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <assimp/scene.h>

#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvalemodelimport/modelimportstream.h>
#include <utils/requestorigin.h>
#include <utils/sanitizerslowdown.h>
#include <utils/workmemoryaccount.h>
#include <systemcalls/owneddescriptor.h>
#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalemodelimporttestsupport/logcapture.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv {
namespace {

constexpr const char* kBoundsTriangle = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";

using BoundsClock = std::chrono::steady_clock;

int64_t MsSinceAsked(BoundsClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(BoundsClock::now() - start).count();
}

class ImportHelperBoundsTest : public ::testing::Test {
protected:
    std::string Model(const std::string& name, const std::string& text = kBoundsTriangle) {
        const std::string path = m_directory.Path(name);
        EXPECT_TRUE(test::WriteTextFile(path, text));
        return path;
    }
    void Folder(const std::string& name) { ASSERT_EQ(mkdir(m_directory.Path(name).c_str(), 0700), 0); }

    // A pool of the probe, helpers and memory as given (the test bounds'
    // memory when not).
    static std::shared_ptr<ModelImportPool> ProbePool(int64_t helpers, int64_t helperMemoryBytes = 0,
                                                      int64_t totalMemoryBytes = 0) {
        test::ImportPoolBounds bounds;
        bounds.helpers = helpers;
        if (helperMemoryBytes > 0) {
            bounds.helperMemoryBytes = helperMemoryBytes;
            bounds.totalMemoryBytes = totalMemoryBytes;
        }
        bounds.helperPath = test::ProbeHelperPath();
        return test::MakeImportPool(bounds);
    }

    // Imports path in account (a load of its own when null) on another
    // thread: "imported", or the error.
    static test::PendingImport ImportElsewhere(ModelImportPool& pool, const std::string& path,
                                                    std::shared_ptr<LoadImportAccount> account = nullptr) {
        return test::PendingImport(pool, path, std::move(account));
    }

    static bool Ready(test::PendingImport& outcome, int64_t timeoutMs = 20000) {
        return outcome.Ready(timeoutMs);
    }

    test::TempDirectory m_directory;
};

// Whether a helper of this process sleeps in its import now.
bool SomeHelperSleeps(size_t count) {
    size_t sleeping = 0;
    for (pid_t pid : test::HelperProcesses()) {
        sleeping += test::IsInSystemCall(pid, SYS_clock_nanosleep) ? 1 : 0;
    }
    return sleeping >= count;
}

// Class of fault: a helper's parent-death signal follows the thread that
// spawned it, and a helper started ahead of need by one idle worker was
// handed to another worker's import; when the first worker ended (its idle
// time over), the import failed with "ended by signal 9". Here worker one
// starts the helper ahead, runs a held import on its own helper while a
// second worker's held import takes the helper started ahead, then ends
// (its idle time made short) and its thread is gone before the second
// import is let go: that import loads.
TEST_F(ImportHelperBoundsTest, AHelperStartedAheadOutlivesTheWorkerThatStartedIt) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(3);
    for (const char* folder : {"a", "b", "c"}) {
        Folder(folder);
    }
    // A folder change: the one worker starts a helper ahead once idle.
    ASSERT_EQ(ImportElsewhere(*pool, Model("a/x.obj")).Get(), "imported");
    ASSERT_EQ(ImportElsewhere(*pool, Model("b/x.obj")).Get(), "imported");
    ASSERT_TRUE(test::WaitUntil([&] {
        const ModelImportPool::Counts counts = pool->GetCounts();
        return counts.sparesStarted == 1 && counts.helpersRunning == 2;
    }));

    // That worker (the only one) runs the first held import on b's helper;
    // its thread is named at the request.
    test::TestPointSchedule schedule;
    std::atomic<pid_t> firstWorker{0};
    schedule.At("modelimport.request", pool.get(), [&firstWorker] { firstWorker.store(gettid()); });
    const std::string first = Model("b/probe-held-1.obj");
    test::PendingImport firstImport = ImportElsewhere(*pool, first);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(1); }));
    ASSERT_NE(firstWorker.load(), 0);
    std::vector<pid_t> before = test::HelperProcesses();

    // A second worker's import takes the helper started ahead.
    const std::string second = Model("c/probe-held-2.obj");
    test::PendingImport secondImport = ImportElsewhere(*pool, second);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(2); }));
    EXPECT_EQ(pool->GetCounts().sparesStarted, 1);
    EXPECT_EQ(pool->GetCounts().helpersStarted, 3);

    // The first worker's import ends, then the worker, its thread with it.
    pool->SetIdleMs(50);
    ASSERT_TRUE(test::WriteTextFile(first + ".release", ""));
    ASSERT_TRUE(Ready(firstImport));
    EXPECT_EQ(firstImport.Get(), "imported");
    const std::string task = "/proc/self/task/" + std::to_string(firstWorker.load());
    ASSERT_TRUE(test::WaitUntil([&task] {
        struct stat info {};
        return stat(task.c_str(), &info) != 0;
    }));

    const BoundsClock::time_point released = BoundsClock::now();
    ASSERT_TRUE(test::WriteTextFile(second + ".release", ""));
    ASSERT_TRUE(Ready(secondImport));
    EXPECT_EQ(secondImport.Get(), "imported");
    std::cout << "the second import loaded " << MsSinceAsked(released) << " ms after its release, its starter gone\n";
}

// Class of fault: the stream a helper announces is charged before a byte
// of it comes, and nothing bounded how long it was held without bytes. A
// helper announces all but a few bytes of the work-memory limit and sends
// nothing more: another load's model waits for the account only until the
// stall bound, the stalled import fails naming the bound, and the account
// holds nothing once the model is gone.
TEST_F(ImportHelperBoundsTest, AStalledStreamGivesItsChargeBackWithinTheBound) {
    const int64_t limit = int64_t{64} << 20;
    const test::WorkMemoryLimit setLimit(limit);
    WorkMemoryAccount& account = WorkMemoryAccount::Process();
    const int64_t heldBefore = account.GetHeldBytes();
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2);
    constexpr int64_t kStallMs = 500;
    pool->SetStallMs(kStallMs);

    const std::string stalled = Model("probe-announce-" + std::to_string(limit - heldBefore - 16) + ".obj");
    test::PendingImport stalledImport = ImportElsewhere(*pool, stalled);
    ASSERT_TRUE(test::WaitUntil([&] { return account.GetHeldBytes() >= limit - 16; }));
    const BoundsClock::time_point asked = BoundsClock::now();
    test::PendingImport cube = ImportElsewhere(*pool, Model("cube.obj"));
    ASSERT_TRUE(Ready(cube));
    EXPECT_EQ(cube.Get(), "imported");
    const int64_t waitedMs = MsSinceAsked(asked);
    ASSERT_TRUE(Ready(stalledImport));
    const std::string error = stalledImport.Get();
    EXPECT_EQ(error.rfind("the model importer sent nothing for ", 0), 0u) << error;
    EXPECT_NE(error.find(" ms in the middle of its stream"), std::string::npos) << error;
    EXPECT_EQ(account.GetHeldBytes(), heldBefore);
    std::cout << "the other load's model loaded " << waitedMs << " ms after it was asked for (stall bound "
              << kStallMs << " ms before stretching): " << error << "\n";
}

// Two helpers at least, whatever the count asked for beside the memory
// rule: one load whose imports hang holds one of them, and another load's
// model loads on the other. Without a count (0, as a setting of 0 leaves
// to the pool) and with memory for one helper only.
TEST_F(ImportHelperBoundsTest, AnotherLoadsModelLoadsWhileOneLoadsImportsHang) {
    struct Case {
        const char* label;
        int64_t helpers;
        int64_t helperMemoryBytes;
        int64_t totalMemoryBytes;
    };
    for (const Case& c : {Case{"no count", 0, int64_t{1} << 30, int64_t{8} << 30},
                          Case{"memory for one", 2, int64_t{2} << 30, int64_t{2} << 30},
                          Case{"more asked, memory for one", 6, int64_t{3} << 30, int64_t{3} << 30}}) {
        SCOPED_TRACE(c.label);
        const std::shared_ptr<ModelImportPool> pool = ProbePool(c.helpers, c.helperMemoryBytes, c.totalMemoryBytes);
        auto hanging = std::make_shared<LoadImportAccount>();
        std::vector<test::PendingImport> hung;
        for (int m = 0; m < 3; ++m) {
            hung.push_back(ImportElsewhere(*pool, Model("probe-hang-" + std::to_string(m) + ".obj"), hanging));
        }
        ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().helpersRunning >= 1; }));
        const BoundsClock::time_point asked = BoundsClock::now();
        test::PendingImport cube = ImportElsewhere(*pool, Model("cube.obj"));
        ASSERT_TRUE(Ready(cube));
        EXPECT_EQ(cube.Get(), "imported");
        const int64_t waitedMs = MsSinceAsked(asked);
        EXPECT_LE(pool->GetCounts().helpersPeak, 2);
        hanging->Close();
        for (auto& outcome : hung) {
            ASSERT_TRUE(Ready(outcome));
            EXPECT_EQ(outcome.Get(), "the model import was cancelled");
        }
        std::cout << c.label << ": the other load's model loaded in " << waitedMs << " ms\n";
    }
}

// A load that runs an import does not take the last free helper while a
// load that runs none waits: three helpers run a hung import of load A and
// held imports of loads X and Y (Y served last); A asks for another model,
// then B for its one; once X's import ends, the freed helper goes to B's
// model, though A's comes first in the turn.
TEST_F(ImportHelperBoundsTest, TheLastFreeHelperGoesToALoadThatRunsNone) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(3);
    // No helper is added for B's waiting model here (another test's case).
    pool->SetGrowAfterMs(test::kTestImportTimeoutMs);
    // Made in this order, Y's turn comes just before X's, X's before A's.
    const auto y = std::make_shared<LoadImportAccount>();
    const auto x = std::make_shared<LoadImportAccount>();
    const auto a = std::make_shared<LoadImportAccount>();
    const auto b = std::make_shared<LoadImportAccount>();
    test::PendingImport hungA = ImportElsewhere(*pool, Model("probe-hang-a1.obj"), a);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(1); }));
    const std::string heldX = Model("probe-held-x.obj");
    test::PendingImport importX = ImportElsewhere(*pool, heldX, x);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(2); }));
    const std::string heldY = Model("probe-held-y.obj");
    test::PendingImport importY = ImportElsewhere(*pool, heldY, y);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(3); }));

    test::PendingImport secondA = ImportElsewhere(*pool, Model("probe-hang-a2.obj"), a);
    ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsQueued == 1; }));
    test::PendingImport cube = ImportElsewhere(*pool, Model("cube.obj"), b);
    ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsQueued == 2; }));
    ASSERT_TRUE(test::WriteTextFile(heldX + ".release", ""));
    ASSERT_TRUE(Ready(importX));
    EXPECT_EQ(importX.Get(), "imported");
    const bool ready = Ready(cube);
    a->Close();
    ASSERT_TRUE(test::WriteTextFile(heldY + ".release", ""));
    ASSERT_TRUE(ready);
    EXPECT_EQ(cube.Get(), "imported");
    EXPECT_EQ(hungA.Get(), "the model import was cancelled");
    EXPECT_EQ(secondA.Get(), "the model import was cancelled");
    EXPECT_EQ(importY.Get(), "imported");
}

// Class of fault: only the stream's silence was bounded, so a helper held
// its helper (and what its stream was charged) by stalling in an ask for a
// file, or by sending a byte of its stream now and then, until the
// import's time-out. Each phase with the pool's time-out far away: the
// import fails by the phase's own bound, naming it, and the work memory
// charged for a stream goes back.
TEST_F(ImportHelperBoundsTest, EveryPhaseOfAHelpersImportIsBounded) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2);
    constexpr int64_t kStallMs = 500;
    pool->SetStallMs(kStallMs);
    WorkMemoryAccount& account = WorkMemoryAccount::Process();
    const int64_t heldBefore = account.GetHeldBytes();
    constexpr uint64_t kTrickledBytes = uint64_t{1} << 20;
    struct Case {
        const char* label;
        std::string model;
        std::string start;  // the error's beginning
        std::string part;   // and a part of it after the bound
    };
    const Case cases[] = {
        {"inside an ask", "probe-stall-ask.obj", "the model importer sent nothing for ",
         " ms in the middle of an ask for a file or of its stream's announcement"},
        {"a silent stream", "probe-announce-1048576.obj", "the model importer sent nothing for ",
         " ms in the middle of its stream"},
        // A byte each 100 ms: never silent for the stall bound.
        {"a trickling stream", "probe-trickle-" + std::to_string(kTrickledBytes) + "-100.obj",
         "the model importer sent ", " of the " + std::to_string(kTrickledBytes) + " bytes of its stream within the "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        test::PendingImport outcome = ImportElsewhere(*pool, Model(c.model));
        ASSERT_TRUE(Ready(outcome));
        const std::string error = outcome.Get();
        EXPECT_EQ(error.rfind(c.start, 0), 0u) << error;
        EXPECT_NE(error.find(c.part), std::string::npos) << error;
        EXPECT_EQ(account.GetHeldBytes(), heldBefore);
        std::cout << c.label << ": " << error << "\n";
    }
}

// Class of fault: nothing bounded a helper before its stream's
// announcement but the import's time-out, so that two such imports held
// both helpers for it. With two helpers and none to be added (as where the
// pool runs its most), two loads' imports stall before anything is sent:
// past their importing bound they go on while nobody waits; once a third
// load's model waits, one of them gives its helper up (failing with the
// bound's message), the model loads, and the other goes on until its load
// closes.
TEST_F(ImportHelperBoundsTest, AnImportPastItsBoundGivesItsHelperUpOnlyToALoadThatWaits) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2, int64_t{1} << 30, int64_t{2} << 30);
    constexpr int64_t kImportBaseMs = 200;
    pool->SetImportBaseMs(kImportBaseMs);
    pool->SetGrowAfterMs(50);
    pool->SetMostExtraHelpers(0);
    const auto a = std::make_shared<LoadImportAccount>();
    const auto b = std::make_shared<LoadImportAccount>();
    test::PendingImport stalledA = ImportElsewhere(*pool, Model("probe-stall-import-a.obj"), a);
    test::PendingImport stalledB = ImportElsewhere(*pool, Model("probe-stall-import-b.obj"), b);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(2); }));
    // Well past the bound (the model files are a few bytes) with nobody
    // waiting: both go on.
    const BoundsClock::time_point stalled = BoundsClock::now();
    ASSERT_TRUE(test::WaitUntil([&] { return MsSinceAsked(stalled) > 4 * test::ScaledWaitMs(kImportBaseMs); }));
    EXPECT_FALSE(stalledA.Ready(0));
    EXPECT_FALSE(stalledB.Ready(0));
    EXPECT_EQ(pool->GetCounts().importsGivenUp, 0);

    const BoundsClock::time_point asked = BoundsClock::now();
    test::PendingImport cube = ImportElsewhere(*pool, Model("cube.obj"));
    ASSERT_TRUE(Ready(cube));
    EXPECT_EQ(cube.Get(), "imported");
    const int64_t cubeMs = MsSinceAsked(asked);
    const ModelImportPool::Counts counts = pool->GetCounts();
    EXPECT_EQ(counts.importsGivenUp, 1);
    EXPECT_EQ(counts.helpersAdded, 0);
    EXPECT_LE(counts.helpersPeak, 2);
    // One gave its helper up, the other still runs.
    ASSERT_TRUE(test::WaitUntil([&] { return stalledA.Ready(0) || stalledB.Ready(0); }));
    test::PendingImport& given = stalledA.Ready(0) ? stalledA : stalledB;
    test::PendingImport& going = stalledA.Ready(0) ? stalledB : stalledA;
    const std::string error = given.Get();
    EXPECT_EQ(error.rfind("the model importer did not import the model's ", 0), 0u) << error;
    EXPECT_NE(error.find(" ms while other loads waited for a helper"), std::string::npos) << error;
    EXPECT_FALSE(going.Ready(0));
    a->Close();
    b->Close();
    EXPECT_EQ(going.Get(), "the model import was cancelled");
    std::cout << "the waiting load's model loaded in " << cubeMs << " ms; " << error << "\n";
}

// Class of fault: loads served in turn shared two helpers, so two loads
// whose imports stalled held every other load's model until their
// time-out. Eight imports that stall in their import (and never end by
// themselves), from one load and from eight: another load's model loads
// while all eight still run, on a helper added for it where the eight hold
// all but none, and the pool never runs more than MostHelpers.
TEST_F(ImportHelperBoundsTest, EightStalledImportsLeaveAHelperToAnotherLoad) {
    constexpr int kStalled = 8;
    for (const bool oneLoad : {true, false}) {
        SCOPED_TRACE(oneLoad ? "from one load" : "from eight loads");
        const std::shared_ptr<ModelImportPool> pool = ProbePool(2, int64_t{1} << 30, int64_t{16} << 30);
        std::vector<std::shared_ptr<LoadImportAccount>> loads;
        std::vector<test::PendingImport> stalled;
        for (int s = 0; s < kStalled; ++s) {
            if (loads.empty() || !oneLoad) {
                loads.push_back(std::make_shared<LoadImportAccount>());
            }
            stalled.push_back(ImportElsewhere(
                *pool, Model("probe-stall-import-" + std::to_string(oneLoad) + "-" + std::to_string(s) + ".obj"),
                loads.back()));
        }
        // One load runs all helpers but one; eight loads run one each.
        const size_t running = oneLoad ? 1 : kStalled;
        ASSERT_TRUE(test::WaitUntil([running] { return SomeHelperSleeps(running); }));
        const BoundsClock::time_point asked = BoundsClock::now();
        test::PendingImport cube = ImportElsewhere(*pool, Model("cube-" + std::to_string(oneLoad) + ".obj"));
        ASSERT_TRUE(Ready(cube));
        EXPECT_EQ(cube.Get(), "imported");
        const int64_t cubeMs = MsSinceAsked(asked);
        for (test::PendingImport& outcome : stalled) {
            EXPECT_FALSE(outcome.Ready(0));
        }
        const ModelImportPool::Counts counts = pool->GetCounts();
        EXPECT_LE(counts.helpersPeak, ModelImportPool::MostHelpers(2));
        EXPECT_EQ(counts.importsGivenUp, 0);
        if (oneLoad) {
            EXPECT_EQ(counts.helpersAdded, 0);
        } else {
            EXPECT_GE(counts.helpersAdded, kStalled + 1 - 2);
        }
        for (const auto& load : loads) {
            load->Close();
        }
        for (test::PendingImport& outcome : stalled) {
            EXPECT_EQ(outcome.Get(), "the model import was cancelled");
        }
        std::cout << (oneLoad ? "one load" : "eight loads") << " stalled: the other load's model loaded in " << cubeMs
                  << " ms, " << counts.helpersPeak << " helpers at most, " << counts.helpersAdded << " added\n";
    }
}

// Class of fault: turns went round the loads, not their clients, so that a
// helper an import past its bound gave up went to the next load in the
// queue: behind K loads of one client whose imports hang, another client's
// model waited about (K - 9) / 10 + 1 bounds. Three helpers and none to be
// added: client A's loads (8, then 24) each stall in their import, and so
// does one load of client C; A holds two helpers (its most) and C the
// third. Client B's model then loads within one stretched importing bound
// and the grow wait of its ask, beyond what it takes alone, however many
// loads A queued; A's imports end at their bound, one after another, while
// A's own loads wait.
TEST_F(ImportHelperBoundsTest, AClientsQueuedLoadsDelayAnotherClientsModelByOneBoundAtMost) {
    constexpr int64_t kImportBaseMs = 300;
    constexpr int64_t kGrowAfterMs = 50;
    for (const int queued : {8, 24}) {
        SCOPED_TRACE(queued);
        const std::shared_ptr<ModelImportPool> pool = ProbePool(3);
        pool->SetImportBaseMs(kImportBaseMs);
        pool->SetGrowAfterMs(kGrowAfterMs);
        pool->SetMostExtraHelpers(0);
        const auto loadOf = [](const char* client) {
            const RequestOrigin::Scope origin(client);
            return std::make_shared<LoadImportAccount>();
        };
        const std::string round = std::to_string(queued);
        // What B's model takes alone: a helper's start and its import.
        const BoundsClock::time_point aloneAsked = BoundsClock::now();
        ASSERT_EQ(ImportElsewhere(*pool, Model("alone-" + round + ".obj"), loadOf("client B")).Get(), "imported");
        const int64_t aloneMs = MsSinceAsked(aloneAsked);

        std::vector<std::shared_ptr<LoadImportAccount>> loadsOfA;
        std::vector<test::PendingImport> stalledA;
        for (int l = 0; l < queued; ++l) {
            loadsOfA.push_back(loadOf("client A"));
            stalledA.push_back(ImportElsewhere(
                *pool, Model("probe-stall-import-a" + round + "-" + std::to_string(l) + ".obj"), loadsOfA.back()));
        }
        ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(2); }));
        const std::shared_ptr<LoadImportAccount> loadOfC = loadOf("client C");
        test::PendingImport stalledC = ImportElsewhere(*pool, Model("probe-stall-import-c" + round + ".obj"), loadOfC);
        ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(3); }));

        const BoundsClock::time_point asked = BoundsClock::now();
        test::PendingImport cube = ImportElsewhere(*pool, Model("cube-" + round + ".obj"), loadOf("client B"));
        ASSERT_TRUE(Ready(cube));
        EXPECT_EQ(cube.Get(), "imported");
        const int64_t cubeMs = MsSinceAsked(asked);
        // Beyond the bound and the grow wait, slack of a bound's length for
        // a processor shared with other tests (on two, the model once came
        // 234 ms past a slack of 100 ms); the fault's 24 loads took two
        // and a half bounds.
        EXPECT_LE(cubeMs, aloneMs + test::ScaledWaitMs(kImportBaseMs + kGrowAfterMs) + test::ScaledWaitMs(kImportBaseMs))
            << "alone it took " << aloneMs << " ms";
        EXPECT_LE(pool->GetCounts().helpersPeak, 3);

        // A's waiting loads end A's imports past their bound.
        ASSERT_TRUE(test::WaitUntil([&] {
            return std::count_if(stalledA.begin(), stalledA.end(), [](test::PendingImport& a) { return a.Ready(0); }) >=
                   3;
        }));
        int givenUp = 0;
        for (test::PendingImport& outcome : stalledA) {
            if (outcome.Ready(0)) {
                const std::string error = outcome.Get();
                EXPECT_EQ(error.rfind("the model importer did not import the model's ", 0), 0u) << error;
                ++givenUp;
            }
        }
        for (const auto& load : loadsOfA) {
            load->Close();
        }
        loadOfC->Close();
        std::cout << queued << " loads of one client: another client's model loaded in " << cubeMs << " ms ("
                  << aloneMs << " ms alone, an importing bound of " << kImportBaseMs << " ms before stretching); "
                  << givenUp << " of the first client's imports ended at their bound meanwhile\n";
    }
}

// Class of fault: an import's bound grew by the size of every file granted
// to it, read or not: one ask for a sparse file of 512 MiB in the model's
// pack gave an import that then hung a bound of about 534 s. A helper asks
// for such a file (reads a page of it) and stalls in its import; its
// client's second load waits (the client holds all the helpers it may):
// the stalled import ends at the bound its model file and what it read
// give, the bytes it read far below the file's.
TEST_F(ImportHelperBoundsTest, AGrantedFileTheHelperDoesNotReadAddsNothingToItsBound) {
    constexpr int64_t kImportBaseMs = 300;
    constexpr int64_t kSparseBytes = int64_t{512} << 20;
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2);
    pool->SetImportBaseMs(kImportBaseMs);
    pool->SetGrowAfterMs(50);
    Folder("pack");
    Folder("pack/models");
    Folder("pack/buffers");
    const std::string sparse = m_directory.Path("pack/buffers/large.bin");
    {
        const OwnedDescriptor file(open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file && ftruncate(file.Get(), kSparseBytes) == 0);
    }
    const std::string stalled = Model("pack/models/probe-ask-then-stall.obj");
    ASSERT_TRUE(test::WriteTextFile(stalled + ".asks", sparse + "\n"));
    test::LogCapture log;
    std::shared_ptr<LoadImportAccount> first;
    std::shared_ptr<LoadImportAccount> second;
    {
        const RequestOrigin::Scope origin("client A");
        first = std::make_shared<LoadImportAccount>();
        second = std::make_shared<LoadImportAccount>();
    }
    test::PendingImport stalledImport = ImportElsewhere(*pool, stalled, first);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(1); }));
    const BoundsClock::time_point asked = BoundsClock::now();
    test::PendingImport cube = ImportElsewhere(*pool, Model("pack/models/cube.obj"), second);
    ASSERT_TRUE(Ready(stalledImport));
    const int64_t endedMs = MsSinceAsked(asked);
    const std::string error = stalledImport.Get();
    EXPECT_EQ(error.rfind("the model importer did not import the model's ", 0), 0u) << error;
    EXPECT_EQ(log.Count("dorvale-modelimport-probe: asked " + sparse + ": granted, read 4096 bytes"), 1u);
    // "... (and <n> bytes it read) within <ms> ms ...": a page and the
    // request's bytes, far below the file's.
    const size_t readAt = error.find("(and ");
    ASSERT_NE(readAt, std::string::npos) << error;
    const int64_t read = std::atoll(error.c_str() + readAt + 5);
    EXPECT_GE(read, 4096);
    EXPECT_LT(read, int64_t{1} << 20);
    EXPECT_LE(endedMs, test::ScaledWaitMs(kImportBaseMs + 1024 + 50) + test::ScaledWaitMs(100));
    ASSERT_TRUE(Ready(cube));
    EXPECT_EQ(cube.Get(), "imported");
    std::cout << "the import granted a sparse file of " << kSparseBytes << " bytes ended " << endedMs
              << " ms after its client's next load asked: " << error << "\n";
}

// Class of fault: the helpers added for waiting owners shrank what every
// helper's memory was by default (the total over the helpers and eight),
// so a model that loaded under the last defaults was refused. They take a
// smaller share of their own now, and a model that passes it goes back for
// one of the others: with two helpers of 1 GiB held by other clients'
// stalled imports, a model that takes 400 MiB is run on a helper added for
// its client (of 128 MiB), passes its memory there, and loads on one of
// the two once a stalled import gives its helper up.
TEST_F(ImportHelperBoundsTest, AModelThatPassesAnAddedHelpersMemoryLoadsOnAnother) {
    if (kSanitizerSlowdown > 1) {
        GTEST_SKIP() << "helpers have no address-space limit in sanitizer builds";
    }
    constexpr int64_t kImportBaseMs = 300;
    const std::shared_ptr<ModelImportPool> pool = ProbePool(2, int64_t{1} << 30, int64_t{2} << 30);
    pool->SetImportBaseMs(kImportBaseMs);
    pool->SetGrowAfterMs(50);
    const auto loadOf = [](const char* client) {
        const RequestOrigin::Scope origin(client);
        return std::make_shared<LoadImportAccount>();
    };
    const std::shared_ptr<LoadImportAccount> a = loadOf("client A");
    const std::shared_ptr<LoadImportAccount> c = loadOf("client C");
    test::PendingImport stalledA = ImportElsewhere(*pool, Model("probe-stall-import-a.obj"), a);
    test::PendingImport stalledC = ImportElsewhere(*pool, Model("probe-stall-import-c.obj"), c);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(2); }));
    test::LogCapture log;
    test::PendingImport large = ImportElsewhere(*pool, Model("probe-alloc-400.obj"), loadOf("client B"));
    ASSERT_TRUE(Ready(large));
    EXPECT_EQ(large.Get(), "imported");
    const ModelImportPool::Counts counts = pool->GetCounts();
    EXPECT_EQ(counts.importsMovedForMemory, 1);
    EXPECT_GE(counts.helpersAdded, 1);
    EXPECT_EQ(counts.importsGivenUp, 1);
    EXPECT_EQ(log.Count("dorvale-modelimport-probe: took 400 MiB (102400 pages)"), 1u);
    a->Close();
    c->Close();
    EXPECT_FALSE(stalledA.Get().empty());
    EXPECT_FALSE(stalledC.Get().empty());
}

// Class of fault: a worker that had completed an import and not yet gone
// back to wait for the next was not counted as free, so that an import
// asked for in that moment started another worker, which started a fresh
// helper while the warm one waited (and no helper was started ahead after
// a folder change: the helper-started-ahead test failed on a busy
// machine). The worker is held there while the next model of the same
// folder is asked for: that import does not finish meanwhile (no other
// worker takes it), and it imports on the warm helper once the worker goes
// on.
TEST_F(ImportHelperBoundsTest, AWorkerBetweenTwoImportsTakesTheNextOnItsWarmHelper) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(3);
    test::TestPointSchedule schedule;
    const std::shared_ptr<test::ThreadHold> between = schedule.HoldAt("modelimport.between-imports", pool.get());
    EXPECT_EQ(ImportElsewhere(*pool, Model("first.obj")).Get(), "imported");
    ASSERT_TRUE(between->WaitArrived());
    const std::string second = Model("second.obj");
    std::string outcome;
    EXPECT_FALSE(test::FinishesWhileHeld(*between, [&] { outcome = ImportElsewhere(*pool, second).Get(); }));
    EXPECT_EQ(outcome, "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 1);
}

// Class of fault: a worker whose helper had ended (its import failed) took
// a load's next model while the worker whose helper had just imported that
// load's previous model of the same folder came back for it, and started a
// fresh helper: each first load of a room unpacked afresh paid a helper's
// start (and its competition for the processors) on top of the warm one's
// imports. One worker's held import of folder a, a second worker whose
// import crashed (no helper left), then the first worker held between
// imports while the load asks for its next model of folder a: the second
// worker leaves it (the wait for a warm helper made long here), and it
// imports on the warm helper once the first goes on, no helper started.
TEST_F(ImportHelperBoundsTest, AFreeWorkerWithoutAHelperLeavesALoadsNextModelToTheWarmHelper) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(3);
    pool->SetWarmWaitMs(test::ScaledWaitMs(test::kTestImportTimeoutMs));
    Folder("a");
    Folder("b");
    auto load = std::make_shared<LoadImportAccount>();
    const std::string held = Model("a/probe-held-1.obj");
    test::PendingImport first = ImportElsewhere(*pool, held, load);
    ASSERT_TRUE(test::WaitUntil([] { return SomeHelperSleeps(1); }));
    // The crashed import's worker goes on past the point between imports
    // before the first worker is held there.
    test::TestPointSchedule schedule;
    std::atomic<bool> crashedWorkerPassed{false};
    schedule.At("modelimport.between-imports", pool.get(), [&crashedWorkerPassed] { crashedWorkerPassed.store(true); });
    // (A sanitizer's handler turns the probe's SIGSEGV into SIGABRT.)
    const std::string crashed = ImportElsewhere(*pool, Model("b/probe-crash.obj")).Get();
    EXPECT_EQ(crashed.rfind("the model importer ended by signal ", 0), 0u) << crashed;
    ASSERT_EQ(pool->GetCounts().helpersStarted, 2);
    ASSERT_TRUE(test::WaitUntil([&crashedWorkerPassed] { return crashedWorkerPassed.load(); }));

    const std::shared_ptr<test::ThreadHold> between = schedule.HoldAt("modelimport.between-imports", pool.get());
    ASSERT_TRUE(test::WriteTextFile(held + ".release", ""));
    ASSERT_TRUE(Ready(first));
    EXPECT_EQ(first.Get(), "imported");
    ASSERT_TRUE(between->WaitArrived());
    const std::string next = Model("a/next.obj");
    std::string outcome;
    EXPECT_FALSE(test::FinishesWhileHeld(*between, [&] { outcome = ImportElsewhere(*pool, next, load).Get(); }));
    EXPECT_EQ(outcome, "imported");
    EXPECT_EQ(pool->GetCounts().helpersStarted, 2);
    load->Close();
}

// The sandbox lets a helper open its own folder to list it (O_DIRECTORY
// shares a bit with O_TMPFILE, which it refuses): the model loads.
TEST_F(ImportHelperBoundsTest, AHelperListsItsOwnFolder) {
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    test::LogCapture log;
    EXPECT_EQ(ImportElsewhere(*pool, Model("probe-list.obj")).Get(), "imported");
    // ".", ".." and the model.
    EXPECT_EQ(log.Count("dorvale-modelimport-probe: listed 3 entries of its folder"), 1u);
}

// A stream announced at a size past any stream's bound (2^61 bytes and up,
// whose bound is past 64 bits) is refused as malformed before anything is
// charged for it, not refused by the charge alone.
TEST_F(ImportHelperBoundsTest, AnAnnouncementPastAnyStreamsBoundIsMalformed) {
    EXPECT_EQ(modelstream::HeldBytesBound(0), modelstream::kHeldSlackBytes);
    const uint64_t largest = modelstream::HeldBytesBound(modelstream::kMaxBoundedStreamBytes);
    EXPECT_TRUE(modelstream::HeldBytesWithinBound(modelstream::kMaxBoundedStreamBytes, largest));
    EXPECT_FALSE(modelstream::HeldBytesWithinBound(modelstream::kMaxBoundedStreamBytes, largest + 1));
    EXPECT_FALSE(modelstream::HeldBytesWithinBound(modelstream::kMaxBoundedStreamBytes + 1, 0));
    const std::shared_ptr<ModelImportPool> pool = ProbePool(1);
    WorkMemoryAccount& account = WorkMemoryAccount::Process();
    for (uint64_t announced : {uint64_t{1} << 61, (uint64_t{1} << 62) + 5, UINT64_MAX}) {
        SCOPED_TRACE(announced);
        account.ResetPeak();
        const int64_t heldBefore = account.GetHeldBytes();
        EXPECT_EQ(ImportElsewhere(*pool, Model("probe-announce-" + std::to_string(announced) + ".obj")).Get(),
                  "the model importer handed back a malformed result: a chunk out of shape");
        EXPECT_EQ(account.GetPeakHeldBytes(), heldBefore);
    }
}

// A mesh of a model without materials names a material that is not there:
// the stream is refused, naming the mesh and the index.
TEST_F(ImportHelperBoundsTest, AMeshOfAModelWithoutMaterialsIsRefused) {
    aiScene scene;
    auto* mesh = new aiMesh();
    mesh->mNumVertices = 3;
    mesh->mVertices = new aiVector3D[3]{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh->mNumFaces = 1;
    mesh->mFaces = new aiFace[1];
    mesh->mFaces[0].mNumIndices = 3;
    mesh->mFaces[0].mIndices = new unsigned[3]{0, 1, 2};
    scene.mNumMeshes = 1;
    scene.mMeshes = new aiMesh*[1]{mesh};
    scene.mRootNode = new aiNode("root");
    struct Case {
        unsigned materialIndex;
        std::string reason;
    };
    for (const Case& c : {Case{0, "mesh 0 names material 0 of 0"}, Case{7, "mesh 0 names material 7 of 0"}}) {
        SCOPED_TRACE(c.materialIndex);
        mesh->mMaterialIndex = c.materialIndex;
        ASSERT_EQ(modelstream::CheckWritable(scene), "");
        std::string stream;
        modelstream::StreamWriter writer(stream);
        ASSERT_TRUE(modelstream::WriteScene(writer, {}, scene, {}));
        modelstream::ReadOutcome outcome;
        std::string error;
        EXPECT_FALSE(modelstream::ReadStream(stream, outcome, error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(outcome.scene, nullptr);
    }
}

}  // namespace
}  // namespace qv
