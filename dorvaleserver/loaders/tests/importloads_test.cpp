// Loads and their model imports: a room's imports end with the load a clear
// or a later room cancels, so the next room loads at once; many loads into
// one scene never run more helpers than its setting; a model reached
// through a link into the server's data folder is read by a helper, beside
// a hostile material library; a room of many objects naming one model
// imports it once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvaleloaders/loadermanager.h>
#include <utilstestsupport/testwaits.h>
#include <gltestsupport/logrecorder.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::TempDirectory;

// A bench whose scene imports through the test helper, helpers at most.
class ImportBench {
public:
    explicit ImportBench(int64_t helpers) {
        m_state.SetInt64(InputLimits::kModelImportHelpersKey, helpers);
        m_bench.GetScene().GetInputLimits().InitSettings(&m_state);
        Pool().SetHelperPath(test::ProbeHelperPath());
    }
    ~ImportBench() { m_bench.GetScene().GetInputLimits().ClearSettings(); }

    test::LoaderBench& Bench() { return m_bench; }
    ModelImportPool& Pool() { return m_bench.GetScene().GetModelImports(); }
    RoomLoader& Rooms() { return m_bench.Loaders().GetRoomLoader(); }

    // A room folder in directory/name holding the given models (a cube
    // each), an object per model; the manifest's path.
    static std::string WriteRoom(const TempDirectory& directory, const std::string& name,
                                 const std::vector<std::string>& models) {
        const std::string folder = directory.Path(name);
        EXPECT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (const std::string& model : models) {
            EXPECT_TRUE(test::WriteTextFile(folder + "/" + model, test::CubeObj()));
        }
        EXPECT_TRUE(test::WriteTextFile(folder + "/RoomInfo.json", test::SimpleRoomManifest(models)));
        return folder + "/RoomInfo.json";
    }

private:
    cfg::ConfigurationState m_state;
    test::LoaderBench m_bench;
};

// A room whose one model hangs: a clear ends the load (its helper with it)
// and the next room loads at once; so do a later room that clears the
// scene and a stop of the loads (as the server's shutdown stops them). The
// console is told once that the load was cancelled, with no error line
// that would read as a broken room.
TEST(ImportLoads, AClearOrALaterRoomEndsAHungImportAndTheNextRoomLoadsAtOnce) {
    TempDirectory directory;
    const std::string hung = ImportBench::WriteRoom(directory, "hung", {"a.obj", "probe-hang.obj", "b.obj"});
    const std::string plain = ImportBench::WriteRoom(directory, "plain", {"c.obj", "d.obj"});
    enum class End { kClear, kLaterRoom, kStop };
    for (const End end : {End::kClear, End::kLaterRoom, End::kStop}) {
        SCOPED_TRACE(static_cast<int>(end));
        ImportBench bench(2);
        test::LogRecorder log;
        ASSERT_TRUE(bench.Rooms().LoadRoom(hung, &bench.Bench().Server(), Uuid(), true, true));
        // A helper sleeps in the hung model's import.
        ASSERT_TRUE(test::WaitUntil([] {
            for (pid_t helper : test::HelperProcesses()) {
                if (test::IsInSystemCall(helper, SYS_clock_nanosleep)) {
                    return true;
                }
            }
            return false;
        }));
        EXPECT_TRUE(bench.Bench().Loaders().IsLoading());
        if (end == End::kClear) {
            bench.Bench().Loaders().ClearScene(bench.Bench().GetScene());
            ASSERT_TRUE(bench.Bench().WaitIdle(5000));
        } else if (end == End::kStop) {
            bench.Bench().Loaders().StopLoading();
            ASSERT_TRUE(bench.Bench().WaitIdle(5000));
        }
        ASSERT_TRUE(bench.Rooms().LoadRoom(plain, &bench.Bench().Server(), Uuid(), false, true));
        ASSERT_TRUE(bench.Bench().WaitIdle(5000));
        bench.Bench().Loaders().TakeLoadErrors();
        const std::string events = "qv.sd.RoomLoadCompletedEvent";
        EXPECT_TRUE(bench.Bench().Events().WaitFor(events, 2, 5000));
        for (const std::string& error : log.Texts(kLogError)) {
            for (const char* word : {"cancel", "load", "Load", "mesh", "hang"}) {
                EXPECT_EQ(error.find(word), std::string::npos) << error;
            }
        }
        const std::vector<std::string> told = log.Texts(kLogInfo);
        EXPECT_EQ(std::count(told.begin(), told.end(), "Loading was cancelled"), 1);
    }
}

// Two rooms of twelve models and eight single models, loaded at once into
// one scene of two helpers: every load ends well, and no more than two
// helpers ever run.
TEST(ImportLoads, ManyLoadsIntoOneSceneNeverRunMoreHelpersThanItsSetting) {
    TempDirectory directory;
    std::vector<std::string> models;
    for (int m = 0; m < 12; ++m) {
        models.push_back((m % 4 == 0 ? "probe-slow-10-" : "m") + std::to_string(m) + ".obj");
    }
    const std::string first = ImportBench::WriteRoom(directory, "first", models);
    const std::string second = ImportBench::WriteRoom(directory, "second", models);
    ImportBench bench(2);
    std::atomic<bool> done{false};
    std::atomic<int64_t> mostRunning{0};
    std::thread watcher([&] {
        // Looks until the loads are over; their own wait bounds it.
        while (!done.load()) {
            mostRunning.store(std::max(mostRunning.load(), bench.Pool().GetCounts().helpersRunning));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto& server = bench.Bench().Server();
    EXPECT_TRUE(bench.Rooms().LoadRoom(first, &server, Uuid(), true, false));
    EXPECT_TRUE(bench.Rooms().LoadRoom(second, &server, Uuid(), true, false));
    for (int m = 0; m < 8; ++m) {
        const std::string path = directory.Path("single" + std::to_string(m) + ".obj");
        ASSERT_TRUE(test::WriteTextFile(path, test::CubeObj()));
        EXPECT_TRUE(bench.Bench().Loaders().GetNodeLoader().LoadNodeAsync(&bench.Bench().GetScene(), path, true,
                                                                          Uuid(), 0, Uuid(), false, false));
    }
    const bool idle = bench.Bench().WaitIdle(60000);
    done.store(true);
    watcher.join();
    ASSERT_TRUE(idle);
    EXPECT_EQ(bench.Bench().Loaders().TakeLoadErrors(), "");
    EXPECT_LE(mostRunning.load(), 2);
    EXPECT_LE(bench.Pool().GetCounts().helpersPeak, 2);
    // Each room has files of its own: every file imported once.
    EXPECT_EQ(bench.Pool().GetCounts().importsRun, 2 * 12 + 8);
}

// Class of fault: a model counted as the server's own through a link a
// client placed was read in the server, with the material library beside
// the link. The link's model goes to a helper, which looks for the files
// the model names beside what the link leads to: the library of more
// materials than the load may hold, beside the link, is never read.
TEST(ImportLoads, ALinkIntoTheDataFolderBesideAHostileLibraryIsReadByAHelper) {
    TempDirectory directory;
    ASSERT_EQ(mkdir(directory.Path("data").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(directory.Path("data/models").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(directory.Path("client").c_str(), 0755), 0);
    ASSERT_TRUE(test::WriteTextFile(directory.Path("data/models/gizmo.obj"),
                                    "mtllib gizmo.mtl\nusemtl Shipped\n" + test::CubeObj()));
    ASSERT_TRUE(test::WriteTextFile(directory.Path("data/models/gizmo.mtl"), "newmtl Shipped\nKd 1 1 1\n"));
    std::string hostile;
    for (int m = 0; m < 30000; ++m) {
        hostile += "newmtl M" + std::to_string(m) + "\n";
    }
    ASSERT_TRUE(test::WriteTextFile(directory.Path("client/gizmo.mtl"), hostile));
    const std::string link = directory.Path("client/gizmo.obj");
    ASSERT_EQ(symlink(directory.Path("data/models/gizmo.obj").c_str(), link.c_str()), 0);
    const std::string data = directory.Path("data/");
    struct DataFolderSetting {
        explicit DataFolderSetting(const std::string& folder) { setenv("QV_HVX_DATA", folder.c_str(), 1); }
        ~DataFolderSetting() { unsetenv("QV_HVX_DATA"); }
    } dataFolder(data);

    test::LoaderBench bench;
    test::LogCapture log;
    Uuid id;
    ASSERT_TRUE(bench.Loaders().GetNodeLoader().LoadNode(&bench.GetScene(), link, true, Uuid(), id, 0, Uuid(), false,
                                                         false))
        << bench.Loaders().TakeLoadErrors();
    EXPECT_EQ(bench.GetScene().GetModelImports().GetCounts().helpersStarted, 1);
    for (const test::LoggedLine& line : log.Lines()) {
        EXPECT_EQ(line.text.find(directory.Path("client/gizmo.mtl")), std::string::npos) << line.text;
    }
    // The shipped model by its own path is the server's own: read here.
    ASSERT_TRUE(bench.Loaders().GetNodeLoader().LoadNode(&bench.GetScene(), data + "models/gizmo.obj", true, Uuid(),
                                                         id, 0, Uuid(), false, false));
    EXPECT_EQ(bench.GetScene().GetModelImports().GetCounts().helpersStarted, 1);
}

// Class of fault: a room of many objects naming a few models imported each
// model once per object. Four hundred objects over two model files: two
// imports; loading the room again imports nothing, and a changed file is
// imported again.
TEST(ImportLoads, ARoomOfManyObjectsImportsEachModelOnce) {
    TempDirectory directory;
    ASSERT_EQ(mkdir(directory.Path("many").c_str(), 0755), 0);
    ASSERT_TRUE(test::WriteTextFile(directory.Path("many/a.obj"), test::CubeObj()));
    ASSERT_TRUE(test::WriteTextFile(directory.Path("many/b.obj"), test::CubeObj()));
    std::string manifest = R"({"models": ["a.obj", "b.obj"], "objects": [)";
    for (int o = 0; o < 400; ++o) {
        manifest += std::string(o > 0 ? ", " : "") + R"({"name": "O)" + std::to_string(o) +
                    R"(", "modelIndex": )" + std::to_string(o % 2) +
                    R"(, "position": {"x": 0, "y": 0, "z": 0}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1},
                       "scale": {"x": 1, "y": 1, "z": 1}})";
    }
    ASSERT_TRUE(test::WriteTextFile(directory.Path("many/RoomInfo.json"), manifest + "]}"));
    test::LoaderBench bench;
    RoomLoader& rooms = bench.Loaders().GetRoomLoader();
    ModelImportPool& pool = bench.GetScene().GetModelImports();
    ASSERT_TRUE(rooms.LoadRoom(directory.Path("many/RoomInfo.json"), &bench.Server(), Uuid(), false, true))
        << bench.Loaders().TakeLoadErrors();
    EXPECT_EQ(pool.GetCounts().importsRun, 2);
    ASSERT_TRUE(rooms.LoadRoom(directory.Path("many/RoomInfo.json"), &bench.Server(), Uuid(), false, true));
    EXPECT_EQ(pool.GetCounts().importsRun, 2);
    ASSERT_TRUE(test::WriteTextFile(directory.Path("many/b.obj"), test::CubeObj() + "# changed\n"));
    ASSERT_TRUE(rooms.LoadRoom(directory.Path("many/RoomInfo.json"), &bench.Server(), Uuid(), false, true));
    EXPECT_EQ(pool.GetCounts().importsRun, 3);
}

}  // namespace
}  // namespace qv
