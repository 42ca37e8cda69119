// The work memory of model imports: what a helper hands back is charged to
// the process's account before the server reads a byte of it, so imports at
// once wait their turn within "MaxWorkMemoryBytes" and all complete, one that
// alone passes it is refused unread naming the file and the setting, a
// load that holds memory while it waits for its import is answered, never
// left waiting for ever, and the models a load read ahead give way to the one
// it waits for as often as they hold what it needs.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/scene.h>

#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <utils/workmemoryaccount.h>
#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv {
namespace {

using Account = WorkMemoryAccount;

// A wavy height field of n x n quads, two triangles each.
std::string GridObj(int n) {
    std::ostringstream out;
    for (int z = 0; z <= n; ++z) {
        for (int x = 0; x <= n; ++x) {
            out << "v " << x * 0.01 << " " << 0.05 * std::sin(x * 0.1) * std::cos(z * 0.1) << " " << z * 0.01 << "\n";
        }
    }
    for (int z = 0; z < n; ++z) {
        for (int x = 0; x < n; ++x) {
            const int a = z * (n + 1) + x + 1;
            out << "f " << a << " " << a + n + 1 << " " << a + 1 << "\nf " << a + 1 << " " << a + n + 1 << " "
                << a + n + 2 << "\n";
        }
    }
    return out.str();
}

// What importing one model costs the account, measured alone.
struct ImportCost {
    int64_t peak = 0;    // the most it held: its stream and what reading it holds
    int64_t kept = 0;    // what the imported model holds
    int64_t stream = 0;  // the bytes its helper handed back
};

class ImportWorkMemoryTest : public ::testing::Test {
protected:
    std::string Model(const std::string& name, const std::string& text) {
        const std::string path = m_directory.Path(name);
        EXPECT_TRUE(test::WriteTextFile(path, text));
        return path;
    }

    // Imports path alone, in a pool of its own.
    static ImportCost Measure(const std::string& path) {
        const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
        Account& account = Account::Process();
        const int64_t before = account.GetHeldBytes();
        account.ResetPeak();
        std::string error;
        const std::unique_ptr<ImportedModel> model = pool->Import(path, error);
        EXPECT_NE(model, nullptr) << error;
        ImportCost cost;
        cost.peak = account.GetPeakHeldBytes() - before;
        cost.kept = model ? model->memory.Bytes() : 0;
        cost.stream = pool->GetCounts().largestStreamBytes;
        return cost;
    }

    // Imports path in a load of its own on another thread: "imported", or
    // the error.
    static test::PendingImport ImportElsewhere(ModelImportPool& pool, const std::string& path) {
        return test::PendingImport(pool, path);
    }

    static bool Ready(test::PendingImport& outcome) { return outcome.Ready(60000); }

    test::TempDirectory m_directory;
};

// Class of fault: what the server held while it read the helpers' streams
// was bounded per import, and imports at once multiplied it. Five loads
// import a model each at once while other work holds all but half an
// import of the limit: the three the helpers run announce their streams and
// wait, none read; once the other work lets go they take their turns, all
// five are imported, and the account never held more than the limit.
TEST_F(ImportWorkMemoryTest, ImportsAtOnceWaitTheirTurnWithinTheLimitAndAllComplete) {
    const std::string grid = GridObj(60);
    std::vector<std::string> paths;
    for (int i = 0; i < 5; ++i) {
        paths.push_back(Model("grid" + std::to_string(i) + ".obj", grid));
    }
    const ImportCost cost = Measure(paths[0]);
    ASSERT_GT(cost.peak, 0);
    const int64_t limit = cost.peak * 5 / 2;
    const test::WorkMemoryLimit setLimit(limit);
    Account& account = Account::Process();
    test::ImportPoolBounds bounds;
    bounds.helpers = 3;
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);

    Account::Request other;
    other.bytes = limit - account.GetHeldBytes() - cost.peak / 2;
    other.what = "other work";
    Account::Hold held;
    std::string error;
    ASSERT_EQ(account.Charge(other, held, error), Account::Outcome::kHeld) << error;
    account.ResetPeak();
    std::vector<test::PendingImport> imports;
    for (const std::string& path : paths) {
        imports.push_back(ImportElsewhere(*pool, path));
    }
    const bool waiting = test::WaitUntil([&] { return account.GetWaitingCount() == 3; });
    EXPECT_TRUE(waiting) << account.GetWaitingCount() << " imports wait";
    EXPECT_EQ(pool->GetCounts().bytesHandedBack, 0);
    held.Release();
    for (auto& outcome : imports) {
        ASSERT_TRUE(Ready(outcome));
        EXPECT_EQ(outcome.Get(), "imported");
    }
    EXPECT_LE(account.GetPeakHeldBytes(), limit);
    EXPECT_EQ(pool->GetCounts().bytesHandedBack, 5 * cost.stream);
}

// An import that alone needs more than the limit is refused before its
// stream is read, its error naming the file and the setting.
TEST_F(ImportWorkMemoryTest, AnImportThatAlonePassesTheLimitIsRefusedUnread) {
    const std::string path = Model("grid.obj", GridObj(40));
    const ImportCost cost = Measure(path);
    // The stream and the model read from it, as the helper announced them,
    // are charged at once.
    ASSERT_GT(cost.peak, cost.stream);
    const int64_t limit = cost.peak - 1;
    const test::WorkMemoryLimit setLimit(limit);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    std::string error;
    EXPECT_EQ(pool->Import(path, error), nullptr);
    EXPECT_EQ(error, "the model " + path + " needs " + std::to_string(cost.peak) +
                         " bytes of work memory, more than MaxWorkMemoryBytes (" + std::to_string(limit) + ")");
    EXPECT_EQ(pool->GetCounts().bytesHandedBack, 0);
}

// Class of fault: a load that holds work memory (its documents) and waits
// for its import, whose worker waits for memory only that load would give
// back, waited for ever (until the import's time-out). The load holds all
// but half an import of the limit: its import is refused at once as one
// that would wait for ever, naming the file, what the load holds besides
// and the setting.
TEST_F(ImportWorkMemoryTest, ALoadThatHoldsWhatItsImportNeedsIsAnsweredNotLeftWaiting) {
    const std::string path = Model("grid.obj", GridObj(60));
    const ImportCost cost = Measure(path);
    const int64_t limit = cost.peak * 2;
    const test::WorkMemoryLimit setLimit(limit);
    Account& account = Account::Process();
    test::ImportPoolBounds bounds;
    bounds.timeoutMs = test::ScaledWaitMs(60000);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
    const auto load = std::make_shared<LoadImportAccount>();
    test::PendingImport outcome(*pool, path, [&] {
        LoadImportAccount::Scope imports(load);
        Account::Keeper documents;
        Account::Scope memory(load->GetMemoryParty(), &documents, nullptr);
        std::string error;
        if (!account.ChargeKept(limit - account.GetHeldBytes() - cost.peak / 2, "the documents", documents, error)) {
            return error;
        }
        return pool->Import(path, error) ? std::string("imported") : error;
    });
    if (!Ready(outcome)) {
        load->Cancel();
        FAIL() << "the import waited for work memory its own load holds";
    }
    const std::string error = outcome.Get();
    EXPECT_EQ(error.rfind("the model " + path + " needs ", 0), 0u) << error;
    // The load alone would pass the limit with it: waiting never helps.
    EXPECT_NE(error.find(" bytes its work holds, more than MaxWorkMemoryBytes (" + std::to_string(limit) +
                         ") together"),
              std::string::npos)
        << error;
}

// Models a load queued ahead and has not taken give way to the one it waits
// for: three small models imported ahead hold memory, a large one queued
// after them finds no room ahead and is put back; when the load asks for
// it, it would need what the three hold: they are dropped, it is imported,
// and the three are imported again when the load asks for them.
TEST_F(ImportWorkMemoryTest, ModelsReadAheadGiveWayToTheOneItsLoadWaitsFor) {
    std::vector<std::string> smalls;
    for (int i = 0; i < 3; ++i) {
        smalls.push_back(Model("small" + std::to_string(i) + ".obj", GridObj(40)));
    }
    const std::string large = Model("large.obj", GridObj(100));
    const ImportCost small = Measure(smalls[0]);
    const ImportCost big = Measure(large);
    const int64_t limit = big.peak + small.kept;
    // Premises: the three fit ahead, the large one does not fit ahead of
    // them, and with them held it does not fit at all.
    ASSERT_LE(3 * small.peak, limit - limit / 4);
    ASSERT_GT(3 * small.kept + big.peak, limit - limit / 4);
    ASSERT_GT(3 * small.kept + big.peak, limit);
    const test::WorkMemoryLimit setLimit(limit);
    test::ImportPoolBounds bounds;
    bounds.helpers = 4;
    bounds.timeoutMs = test::ScaledWaitMs(60000);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
    const auto load = std::make_shared<LoadImportAccount>();
    LoadImportAccount::Scope scope(load);
    pool->Prefetch(smalls);
    ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsRun == 3; }));
    pool->Prefetch({large});
    ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsRun == 4; }));
    EXPECT_EQ(pool->GetCounts().bytesHandedBack, 3 * small.stream);
    std::string error;
    const std::unique_ptr<ImportedModel> imported = pool->Import(large, error);
    ASSERT_NE(imported, nullptr) << error;
    EXPECT_GT(imported->scene->mMeshes[0]->mNumFaces, 0u);
    for (const std::string& path : smalls) {
        EXPECT_NE(pool->Import(path, error), nullptr) << error;
    }
    EXPECT_EQ(pool->GetCounts().importsRun, 8);
}

// Class of fault: the models a load read ahead gave way to the one it waits
// for once only. A model read ahead between the drop and the charge after
// it (the worker held there meanwhile) took memory again, and the import,
// stuck once more, was refused, though dropping that model too admits it.
TEST_F(ImportWorkMemoryTest, ModelsReadAheadGiveWayAsOftenAsTheyTakeMemoryAgain) {
    const std::string first = Model("ahead1.obj", GridObj(40));
    const std::string second = Model("ahead2.obj", GridObj(40));
    const std::string large = Model("large.obj", GridObj(100));
    const ImportCost small = Measure(first);
    const ImportCost big = Measure(large);
    const int64_t limit = big.peak + small.kept / 2;
    // Premises: a small model fits ahead when nothing else is held, and the
    // large one fits alone but not beside a small one.
    ASSERT_LE(small.peak, limit - limit / 4);
    ASSERT_GT(small.kept + big.peak, limit);
    const test::WorkMemoryLimit setLimit(limit);
    test::ImportPoolBounds bounds;
    // The large import and a model read ahead run at once (an account runs
    // on all helpers but one).
    bounds.helpers = 3;
    bounds.timeoutMs = test::ScaledWaitMs(60000);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
    const auto load = std::make_shared<LoadImportAccount>();
    LoadImportAccount::Scope scope(load);
    pool->Prefetch({first});
    ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsRun == 1; }));

    // Made before the schedule, ended after it: a worker held at the
    // point is let go before a pending import shuts the pool down.
    std::optional<test::PendingImport> outcome;
    test::TestPointSchedule schedule;
    const std::shared_ptr<test::ThreadHold> dropped = schedule.HoldAt("modelimport.ahead-dropped", pool.get());
    outcome.emplace(*pool, large, load);
    ASSERT_TRUE(dropped->WaitArrived(60000));
    // The first model gave way; before the large one is charged again, the
    // load's next model is read ahead and takes memory.
    pool->Prefetch({second});
    ASSERT_TRUE(test::WaitUntil([&] { return pool->GetCounts().importsRun == 2; }));
    EXPECT_EQ(pool->GetCounts().bytesHandedBack, 2 * small.stream);
    dropped->Release();
    ASSERT_TRUE(Ready(*outcome));
    EXPECT_EQ(outcome->Get(), "imported");
    std::string error;
    for (const std::string& path : {first, second}) {
        EXPECT_NE(pool->Import(path, error), nullptr) << error;
    }
}

}  // namespace
}  // namespace qv
