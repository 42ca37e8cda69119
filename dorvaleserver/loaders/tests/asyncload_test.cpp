// Loads on their threads: the loading state while they run, a clear followed
// by loads, stopping a load, a load that clears while another one builds,
// and failures reported through the completion event.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>

#include "dorvale.pb.h"
#include <sparsedeviceevents.pb.h>

#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/selectionmanager.h>

#include <dorvaleloaderstestsupport/heldloads.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalemodelimporttestsupport/logcapture.h>
#include <dorvalescenetestsupport/roomnodes.h>

namespace qv {
namespace {

using test::HasNodeNamed;
using test::HeldUnzip;
using test::LoaderBench;
using test::OneModelSession;
using test::OutcomesByPath;
using test::TempDirectory;
using test::WaitForOutcomeOf;
using test::WriteHeldSession;
using test::WriteTextFile;

const std::string kAsyncRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();
const std::string kModelEvent = sd::ModelLoadCompletedEvent().GetTypeName();
const std::string kSessionLoadEvent = sd::SessionLoadCompletedEvent().GetTypeName();
constexpr int64_t kBoundMs = 5000;

// Gives the loaders an unzip that takes a second to extract, so a test can
// act while an archive load runs.
void UseSlowUnzip(const TempDirectory& dir, LoaderManager& loaders) {
    const std::string path = dir.Path("slowunzip.sh");
    WriteTextFile(path, "#!/bin/sh\ncase \"$1\" in -o) sleep 1;; esac\nexec unzip \"$@\"\n");
    chmod(path.c_str(), 0755);
    loaders.GetUnzipSettings().SetProgram(path);
}

sd::RoomLoadCompletedEvent LastRoomEvent(LoaderBench& bench) {
    sd::RoomLoadCompletedEvent event;
    std::vector<std::string> payloads = bench.Events().Payloads(kAsyncRoomEvent);
    if (!payloads.empty()) {
        event.ParseFromString(payloads.back());
    }
    return event;
}

TEST(AsyncLoad, IsLoadingHoldsUntilTheArchiveLoadEnds) {
    TempDirectory dir;
    const std::string path = dir.Path("Slow.room");
    ASSERT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    UseSlowUnzip(dir, loaders);
    const Uuid id = NodeBase::GetNewID();

    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), id, true, true));
    EXPECT_TRUE(loaders.IsLoading());
    EXPECT_EQ(bench.GetScene().GetNode(id).lock(), nullptr);
    ASSERT_TRUE(bench.Events().WaitFor(kAsyncRoomEvent, 1, kBoundMs));
    ASSERT_TRUE(bench.WaitIdle());
    EXPECT_FALSE(loaders.IsLoading());
    EXPECT_TRUE(LastRoomEvent(bench).success());
    EXPECT_NE(bench.GetScene().GetNode(id).lock(), nullptr);
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
}

// The main loop skips the scene's update, which carries out deferred
// clears, while loads run; nothing here runs that loop at all. The loads
// must still finish, after the clear, and keep what they loaded.
TEST(AsyncLoad, AClearFollowedByLoadsCompletes) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    ASSERT_TRUE(WriteTextFile(dir.Path("RoomInfo.json"), test::SimpleRoomManifest({"cube.obj"})));
    LoaderBench bench;
    bench.AddMarker();
    LoaderManager& loaders = bench.Loaders();

    bench.GetScene().ClearScene(false, true, true);
    ASSERT_TRUE(bench.GetScene().IsClearPending());
    const Uuid modelId = NodeBase::GetNewID();
    const Uuid roomId = NodeBase::GetNewID();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path("cube.obj"), true, Uuid(), 0,
                                                      modelId, false, true));
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(dir.Path("RoomInfo.json"), &bench.Server(), roomId, true, false));
    ASSERT_TRUE(bench.Events().WaitFor(kModelEvent, 1, kBoundMs));
    ASSERT_TRUE(bench.Events().WaitFor(kAsyncRoomEvent, 1, kBoundMs));
    ASSERT_TRUE(bench.WaitIdle(kBoundMs));
    // All of them together within one bound, stretched as the waits are:
    // nothing waited for a clear that no scene update carries out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(test::ScaledWaitMs(kBoundMs)));

    EXPECT_FALSE(bench.GetScene().IsClearPending());
    EXPECT_FALSE(bench.HasMarker());
    EXPECT_NE(bench.GetScene().GetNode(modelId).lock(), nullptr);
    EXPECT_NE(bench.GetScene().GetNode(roomId).lock(), nullptr);
    // A later scene update has no clear left to remove them with.
    bench.GetScene().Update(16);
    EXPECT_NE(bench.GetScene().GetNode(modelId).lock(), nullptr);
}

TEST(AsyncLoad, AStoppedLoadEndsWithAFailedEventAndTheNextLoadRuns) {
    TempDirectory dir;
    const std::string path = dir.Path("Stopped.room");
    ASSERT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    LoaderBench bench;
    bench.AddMarker();
    LoaderManager& loaders = bench.Loaders();
    UseSlowUnzip(dir, loaders);

    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true));
    loaders.StopLoading();
    ASSERT_TRUE(bench.Events().WaitFor(kAsyncRoomEvent, 1, kBoundMs));
    ASSERT_TRUE(bench.WaitIdle());
    EXPECT_FALSE(LastRoomEvent(bench).success());
    EXPECT_NE(loaders.TakeLoadErrors().find("Loading was cancelled"), std::string::npos);
    EXPECT_TRUE(bench.HasMarker());

    // The stop is not carried over to a load that starts afterwards.
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true));
    ASSERT_TRUE(bench.Events().WaitFor(kAsyncRoomEvent, 2, kBoundMs));
    EXPECT_TRUE(LastRoomEvent(bench).success());
}

// A loader manager that goes while its load runs stops the load and waits
// for its thread: the load's end is announced before the destructor returns,
// and nothing of it runs on into the manager that is gone.
TEST(AsyncLoad, AManagerThatGoesStopsItsLoadsAndJoinsTheirThreads) {
    TempDirectory dir;
    const std::string path = dir.Path("Orphan.room");
    ASSERT_TRUE(test::WriteRoomArchive(path, test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    LoaderBench bench;
    bench.AddMarker();
    auto loaders = std::make_unique<LoaderManager>();
    UseSlowUnzip(dir, *loaders);

    ASSERT_TRUE(loaders->GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true));
    ASSERT_TRUE(loaders->IsLoading());
    loaders.reset();
    ASSERT_EQ(bench.Events().Payloads(kAsyncRoomEvent).size(), 1u);
    EXPECT_FALSE(LastRoomEvent(bench).success());
    EXPECT_TRUE(bench.HasMarker());
}

TEST(AsyncLoad, AModelThatDoesNotImportIsReportedByItsEvent) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("model.unknownformat"), "nothing a model importer reads"));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();

    ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path("model.unknownformat"), true,
                                                      Uuid(), 0, NodeBase::GetNewID(), false, true));
    ASSERT_TRUE(bench.Events().WaitFor(kModelEvent, 1, kBoundMs));
    ASSERT_TRUE(bench.WaitIdle());
    sd::ModelLoadCompletedEvent event;
    ASSERT_TRUE(event.ParseFromString(bench.Events().Payloads(kModelEvent).front()));
    EXPECT_FALSE(event.success());
    ASSERT_EQ(event.nodes_size(), 1);
    EXPECT_EQ(event.nodes(0).uuid(), Uuid().ToString());
    // One line, that names the file and says why.
    const std::string errors = loaders.TakeLoadErrors();
    const std::string named = "Unable to load mesh: " + dir.Path("model.unknownformat") + ": ";
    EXPECT_EQ(errors.rfind(named, 0), 0u) << errors;
    EXPECT_GT(errors.size(), named.size()) << "no reason: " << errors;
    EXPECT_EQ(errors.find('\n'), std::string::npos) << errors;

    // A file that is not there is refused at once, with no thread and no
    // event.
    EXPECT_FALSE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path("absent.obj"), true, Uuid(), 0,
                                                       Uuid(), false, true));
    EXPECT_FALSE(loaders.IsLoading());
    EXPECT_NE(loaders.TakeLoadErrors().find("no model file at"), std::string::npos);

    // Nor is a FIFO nobody writes, a device or a directory, which would hold
    // the load for ever.
    for (const std::string& kind : test::SpecialFileKinds()) {
        SCOPED_TRACE(kind);
        const std::string path = dir.Path("special.obj");
        RemoveFile(path);
        RemoveEmptyDirectory(path);
        ASSERT_TRUE(test::MakeSpecialFile(path, kind));
        EXPECT_FALSE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), path, true, Uuid(), 0, Uuid(), false,
                                                           true));
        EXPECT_FALSE(loaders.IsLoading());
        EXPECT_NE(loaders.TakeLoadErrors().find(path + " is not a regular file"), std::string::npos);
    }
    EXPECT_EQ(bench.Events().Payloads(kModelEvent).size(), 1u);
}

// A glTF whose buffer is missing fails through its event, and nothing says
// it finished loading.
TEST(AsyncLoad, AGltfWhoseBufferIsMissingFailsAndNothingSaysItFinished) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(
        dir.Path("box.gltf"),
        R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
        R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
        R"("buffers":[{"uri":"../buffers/box.bin","byteLength":36}],)"
        R"("bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
        R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})"));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    test::LogCapture log;
    ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path("box.gltf"), true, Uuid(), 0,
                                                      NodeBase::GetNewID(), false, true));
    ASSERT_TRUE(bench.Events().WaitFor(kModelEvent, 1, kBoundMs));
    ASSERT_TRUE(bench.WaitIdle());
    sd::ModelLoadCompletedEvent event;
    ASSERT_TRUE(event.ParseFromString(bench.Events().Payloads(kModelEvent).front()));
    EXPECT_FALSE(event.success());
    EXPECT_FALSE(loaders.TakeLoadErrors().empty());
    for (const test::LoggedLine& line : log.Lines()) {
        EXPECT_EQ(line.text.find("finished loading asynchronously"), std::string::npos) << line.text;
    }
}

// The server closes its scene to loads when it shuts down: a room, in either
// form, and a model are refused at once, with nothing counted, no thread, no
// event, and the scene as it was.
TEST(AsyncLoad, AClosedSceneRefusesNewLoadsAtOnce) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    ASSERT_TRUE(WriteTextFile(dir.Path("RoomInfo.json"), test::SimpleRoomManifest({"cube.obj"})));
    ASSERT_TRUE(test::WriteRoomArchive(dir.Path("Closed.room"), test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}));
    LoaderBench bench;
    bench.AddMarker();
    LoaderManager& loaders = bench.Loaders();
    loaders.TakeLoadErrors();
    bench.GetScene().CloseToLoads();

    const struct {
        const char* what;
        std::function<bool()> start;
    } cases[] = {
        {"room archive",
         [&] { return loaders.GetRoomLoader().LoadRoom(dir.Path("Closed.room"), &bench.Server(), Uuid(), true, true); }},
        {"room manifest",
         [&] { return loaders.GetRoomLoader().LoadRoom(dir.Path("RoomInfo.json"), &bench.Server(), Uuid(), true, true); }},
        {"model",
         [&] {
             return loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), dir.Path("cube.obj"), true, Uuid(), 0,
                                                          Uuid(), false, true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(c.start());
        EXPECT_FALSE(loaders.IsLoading());
        EXPECT_NE(loaders.TakeLoadErrors().find("the server is shutting down"), std::string::npos);
    }
    EXPECT_TRUE(bench.HasMarker());
    EXPECT_TRUE(bench.Events().Payloads(kAsyncRoomEvent).empty());
    EXPECT_TRUE(bench.Events().Payloads(kModelEvent).empty());
}


// ---- Overlapping loads ------------------------------------------------------------

// A load of WriteHeldSession's session, held, on a loader bench.
class HeldSessionLoad {
public:
    HeldSessionLoad() : m_unzip(m_dir) {}

    // Starts the load and waits until it is held; false when it is not.
    bool Start() {
        if (!m_unzip.Ready() || WriteHeldSession(m_dir).empty()) {
            return false;
        }
        LoaderManager& loaders = m_bench.Loaders();
        loaders.GetUnzipSettings().SetProgram(m_unzip.Program());
        loaders.TakeLoadErrors();
        return loaders.GetSessionLoader().LoadSession(FirstPath(), &m_bench.Server(), true, false, Uuid(), -1, true) &&
               m_unzip.WaitReached();
    }
    std::string FirstPath() const { return m_dir.Path("first.json"); }
    // The held load's outcome once it ended; false while it has not.
    bool FirstEnded(bool& outSuccess) {
        const std::map<std::string, bool> outcomes = OutcomesByPath(m_bench.Events(), kSessionLoadEvent);
        const auto found = outcomes.find(FirstPath());
        if (found == outcomes.end()) {
            return false;
        }
        outSuccess = found->second;
        return true;
    }
    void Release() { m_unzip.Release(); }
    const TempDirectory& Dir() const { return m_dir; }
    LoaderBench& Bench() { return m_bench; }
    LoaderManager& Loaders() { return m_bench.Loaders(); }

private:
    TempDirectory m_dir;
    LoaderBench m_bench;
    // Goes first: a load still held is let go before the bench waits for it.
    HeldUnzip m_unzip;
};

// A second load starts while the first is held. One that clears the scene
// cancels the first and waits for its end before it clears: the scene then
// holds the second load's nodes alone, each with its media, the first load
// ends cancelled, and none of the first load's errors reaches the reader of
// the second's. A room that is a session hands its clear to a session load
// that runs inside the room's load and waits for the first load only. A
// second load that does not clear runs beside the first, which then
// completes.
TEST(AsyncLoad, ALoadThatClearsTheSceneCancelsTheLoadsBeforeItAndWaitsForThem) {
    enum class Kind { RoomManifest, Session, SessionRoomArchive };
    const struct {
        const char* what;
        Kind kind;
        bool clears;
    } cases[] = {
        {"room that clears", Kind::RoomManifest, true},
        {"session that clears", Kind::Session, true},
        {"room archive holding a session that clears", Kind::SessionRoomArchive, true},
        {"room beside", Kind::RoomManifest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        HeldSessionLoad held;
        ASSERT_TRUE(held.Start());
        LoaderManager& loaders = held.Loaders();
        LoaderBench& bench = held.Bench();
        std::string second;
        std::string secondNode = "SecondModel";
        std::string secondEvent = kAsyncRoomEvent;
        if (c.kind == Kind::RoomManifest) {
            second = held.Dir().Path("Second.json");
            secondNode = "Second";
            ASSERT_TRUE(WriteTextFile(second, test::SimpleRoomManifest({"cube.obj"})));
            ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(second, &bench.Server(), Uuid(), true, c.clears));
        } else if (c.kind == Kind::Session) {
            second = held.Dir().Path("second.json");
            secondEvent = kSessionLoadEvent;
            ASSERT_TRUE(WriteTextFile(second, OneModelSession("bbbbbbbb", secondNode)));
            ASSERT_TRUE(loaders.GetSessionLoader().LoadSession(second, &bench.Server(), true, c.clears, Uuid(), -1,
                                                               true));
        } else {
            second = held.Dir().Path("second.room");
            ASSERT_TRUE(test::WriteRoomArchive(second, OneModelSession("bbbbbbbb", secondNode), {"cube.obj"}));
            ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(second, &bench.Server(), Uuid(), true, c.clears));
        }
        // The second load's end; then the first, if still held, goes on.
        ASSERT_TRUE(WaitForOutcomeOf(bench.Events(), secondEvent, second));
        held.Release();
        ASSERT_TRUE(bench.WaitIdle());

        bool firstSucceeded = false;
        ASSERT_TRUE(held.FirstEnded(firstSucceeded));
        EXPECT_EQ(firstSucceeded, !c.clears);
        EXPECT_TRUE(OutcomesByPath(bench.Events(), secondEvent).at(second));
        EXPECT_EQ(HasNodeNamed(bench.GetScene(), "FirstModel"), !c.clears);
        EXPECT_TRUE(HasNodeNamed(bench.GetScene(), secondNode));
        EXPECT_EQ(loaders.TakeLoadErrors(), "");
    }
}

// Two loads that clear, one after the other, while the first load is held:
// the later one cancels the earlier one, which stops waiting and ends
// without clearing, and then the first; nothing waits for ever and the scene
// holds the last load's nodes alone.
TEST(AsyncLoad, TheLastOfSeveralLoadsThatClearTheSceneWins) {
    HeldSessionLoad held;
    ASSERT_TRUE(held.Start());
    LoaderManager& loaders = held.Loaders();
    LoaderBench& bench = held.Bench();
    const std::string middle = held.Dir().Path("Middle.json");
    const std::string last = held.Dir().Path("last.json");
    ASSERT_TRUE(WriteTextFile(middle, test::SimpleRoomManifest({"cube.obj"})));
    ASSERT_TRUE(WriteTextFile(last, OneModelSession("cccccccc", "LastModel")));

    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(middle, &bench.Server(), Uuid(), true, true));
    ASSERT_TRUE(loaders.GetSessionLoader().LoadSession(last, &bench.Server(), true, true, Uuid(), -1, true));
    ASSERT_TRUE(WaitForOutcomeOf(bench.Events(), kSessionLoadEvent, last));
    held.Release();
    ASSERT_TRUE(bench.WaitIdle());

    bool firstSucceeded = true;
    ASSERT_TRUE(held.FirstEnded(firstSucceeded));
    EXPECT_FALSE(firstSucceeded);
    EXPECT_FALSE(OutcomesByPath(bench.Events(), kAsyncRoomEvent).at(middle));
    EXPECT_TRUE(OutcomesByPath(bench.Events(), kSessionLoadEvent).at(last));
    EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "FirstModel"));
    EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "Middle"));
    EXPECT_TRUE(HasNodeNamed(bench.GetScene(), "LastModel"));
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
}




// A load that does not clear, started after one that clears while that one
// waits for the held first load, builds only once the clear is done: the
// clear, when it comes, does not remove what the later load built.
TEST(AsyncLoad, ALoadStartedAfterALoadThatClearsBuildsAfterItsClear) {
    HeldSessionLoad held;
    ASSERT_TRUE(held.Start());
    LoaderManager& loaders = held.Loaders();
    LoaderBench& bench = held.Bench();
    const std::string middle = held.Dir().Path("Middle.json");
    const std::string later = held.Dir().Path("Later.json");
    ASSERT_TRUE(WriteTextFile(middle, test::SimpleRoomManifest({"cube.obj"})));
    ASSERT_TRUE(WriteTextFile(later, test::SimpleRoomManifest({"cube.obj"})));

    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(middle, &bench.Server(), Uuid(), true, true));
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(later, &bench.Server(), Uuid(), true, false));
    held.Release();
    ASSERT_TRUE(bench.WaitIdle());

    EXPECT_TRUE(OutcomesByPath(bench.Events(), kAsyncRoomEvent).at(middle));
    EXPECT_TRUE(OutcomesByPath(bench.Events(), kAsyncRoomEvent).at(later));
    EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "FirstModel"));
    EXPECT_TRUE(HasNodeNamed(bench.GetScene(), "Middle"));
    EXPECT_TRUE(HasNodeNamed(bench.GetScene(), "Later"));
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
}


}  // namespace
}  // namespace qv
