// Loads on their threads: the loading state while they run, a clear followed
// by loads, stopping a load, a load that clears while another one builds,
// failures reported through the completion event, and the load commands of
// the server device.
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

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/selectionmanager.h>

#include "commandtestsupport.h"
#include "loadertestsupport.h"

namespace qv {
namespace {

using test::LoaderBench;
using test::TempDirectory;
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs));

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
    EXPECT_EQ(loaders.TakeLoadErrors(), "Unable to load mesh\nFailed to create new mesh node");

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

// A load that does not stop (held here, as one inside a long import call
// would be) ends the process once the server's bounded wait for it is over,
// rather than keep its destruction waiting for ever or destroy the scene
// under it.
TEST(AsyncLoad, ALoadThatDoesNotStopEndsTheProcessAfterTheBoundedWait) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto server = std::make_unique<DorvaleServer>();
            server->SetLoadEndWaitMs(100);
            ActiveLoad held(server->GetLoaderManager().GetNodeLoader());
            server.reset();
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

// ---- Overlapping loads ------------------------------------------------------------

// An unzip that stops before it unpacks "held.room": it writes a line to the
// FIFO "reached" and waits for one on the FIFO "release", both opened here
// for reading and writing so that neither side's open blocks. Stopping the
// load kills it there.
class HeldUnzip {
public:
    explicit HeldUnzip(const TempDirectory& dir)
        : m_reachedPath(dir.Path("reached")), m_releasePath(dir.Path("release")) {
        const std::string script = dir.Path("heldunzip.sh");
        m_ready = mkfifo(m_reachedPath.c_str(), 0600) == 0 && mkfifo(m_releasePath.c_str(), 0600) == 0 &&
                  WriteTextFile(script, "#!/bin/sh\ncase \"$*\" in *held.room*)\n  echo reached > '" + m_reachedPath +
                                            "'\n  read line < '" + m_releasePath + "'\n;; esac\nexec unzip \"$@\"\n") &&
                  chmod(script.c_str(), 0755) == 0;
        m_reached = open(m_reachedPath.c_str(), O_RDWR | O_NONBLOCK);
        m_release = open(m_releasePath.c_str(), O_RDWR | O_NONBLOCK);
        m_ready = m_ready && m_reached >= 0 && m_release >= 0;
        m_script = script;
    }
    ~HeldUnzip() {
        Release();
        close(m_reached);
        close(m_release);
    }
    bool Ready() const { return m_ready; }
    const std::string& Program() const { return m_script; }
    // Waits until the unzip of "held.room" is held, at most kBoundMs.
    bool WaitReached() const {
        pollfd entry{m_reached, POLLIN, 0};
        return poll(&entry, 1, static_cast<int>(kBoundMs)) == 1;
    }
    // Lets the held unzip go on (once it reads, if it is still there).
    void Release() {
        if (!m_released) {
            m_released = write(m_release, "go\n", 3) == 3;
        }
    }

private:
    std::string m_reachedPath;
    std::string m_releasePath;
    std::string m_script;
    int m_reached = -1;
    int m_release = -1;
    bool m_ready = false;
    bool m_released = false;
};

// The outcome of each completion event by the path it names.
std::map<std::string, bool> OutcomesByPath(const test::EventRecorder& events, const std::string& typeName) {
    std::map<std::string, bool> outcomes;
    for (const std::string& payload : events.Payloads(typeName)) {
        sd::SessionLoadCompletedEvent event;  // the room event has the same fields
        if (event.ParseFromString(payload)) {
            outcomes[event.path()] = event.success();
        }
    }
    return outcomes;
}

// Waits until the completion event of typeName for path came, at most
// kBoundMs for each event.
bool WaitForOutcomeOf(const test::EventRecorder& events, const std::string& typeName, const std::string& path) {
    for (size_t count = 1;; ++count) {
        if (OutcomesByPath(events, typeName).count(path) == 1) {
            return true;
        }
        if (!events.WaitFor(typeName, count, kBoundMs)) {
            return false;
        }
    }
}

bool SceneHoldsNodeNamed(Scene& scene, const std::string& name) {
    bool found = false;
    scene.GetRoomSceneGraph()->ForEachNode([&](std::shared_ptr<NodeBase>& node, int) {
        found = found || node->GetName() == name;
    });
    return found;
}

// A session with one model, named modelName, of cube.obj beside it, whose
// media id starts with idPrefix (eight hexadecimal digits).
std::string OneModelSession(const std::string& idPrefix, const std::string& modelName) {
    const std::string id = idPrefix + "-0000-4000-8000-000000000001";
    return R"({"ManifestType": "Session", "Version": 2, "RootPath": "./",
  "Media": [{"MediaID": ")" + id + R"(", "Path": "./cube.obj", "HashType": "SHA256", "Hash": "00"}],
  "SceneGraph": [{"NodeType": "Model", "NodeName": ")" + modelName + R"(", "ObjectType": "Object",
                  "Properties": {"MediaID": ")" + id + R"("}}]})";
}

// Writes "first.json" into dir, a session with the model "FirstModel" of
// cube.obj and, after it among its media, the archive "held.room", which a
// HeldUnzip holds: a load of it is held once its cube is recorded and before
// its scene graph, which names the cube, is read. Its path; empty when it
// cannot be written.
std::string WriteHeldSession(const TempDirectory& dir) {
    std::string session = OneModelSession("aaaaaaaa", "FirstModel");
    session.replace(session.find("}],"), 3, R"(},
    {"MediaID": "aaaaaaaa-0000-4000-8000-000000000002", "Path": "./held.room", "HashType": "SHA256", "Hash": "00"}],)");
    const std::string path = dir.Path("first.json");
    const bool written =
        WriteTextFile(dir.Path("cube.obj"), test::CubeObj()) &&
        test::WriteRoomArchive(dir.Path("held.room"), test::SimpleRoomManifest({"cube.obj"}), {"cube.obj"}) &&
        WriteTextFile(path, session);
    return written ? path : "";
}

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
        EXPECT_EQ(SceneHoldsNodeNamed(bench.GetScene(), "FirstModel"), !c.clears);
        EXPECT_TRUE(SceneHoldsNodeNamed(bench.GetScene(), secondNode));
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
    EXPECT_FALSE(SceneHoldsNodeNamed(bench.GetScene(), "FirstModel"));
    EXPECT_FALSE(SceneHoldsNodeNamed(bench.GetScene(), "Middle"));
    EXPECT_TRUE(SceneHoldsNodeNamed(bench.GetScene(), "LastModel"));
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
}

// ---- The server device's load commands ------------------------------------------

TEST(LoadCommands, RoomsAndModelsLoadThroughTheDeviceAndRefusalsLeaveTheScene) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    ASSERT_TRUE(WriteTextFile(dir.Path("RoomInfo.json"), test::SimpleRoomManifest({"cube.obj"})));
    test::CommandBench bench;
    Scene& scene = bench.GetScene();
    auto marker = std::make_shared<NodeBase>(&scene, "Marker", Uuid());
    ASSERT_TRUE(scene.GetRoomSceneGraph()->AddTopLevelNode(marker));
    bench.Server().GetLoaderManager().TakeLoadErrors();

    sd::LoadRoom badRoom;
    badRoom.set_path(dir.Path("notes.txt"));
    sd::LoadRoom::Error roomError;
    ASSERT_TRUE(bench.Call(badRoom, roomError));
    EXPECT_EQ(roomError.error_message(), "failed to load room data");
    EXPECT_NE(scene.GetNode(marker->GetID()).lock(), nullptr);

    sd::LoadModel badModel;
    badModel.set_path(dir.Path("absent.obj"));
    sd::LoadModel::Error modelError;
    ASSERT_TRUE(bench.Call(badModel, modelError));
    EXPECT_EQ(modelError.error_message(), "failed to create new mesh node");

    sd::IsLoading::Reply state;
    ASSERT_TRUE(bench.Call(sd::IsLoading(), state));
    EXPECT_FALSE(state.is_loading());
    EXPECT_NE(state.load_errors().find("invalid room file extension"), std::string::npos);
    EXPECT_NE(state.load_errors().find("\n"), std::string::npos);
    ASSERT_TRUE(bench.Call(sd::IsLoading(), state));
    EXPECT_EQ(state.load_errors(), "");

    sd::LoadModel model;
    model.set_path(dir.Path("cube.obj"));
    sd::LoadModel::Reply modelReply;
    ASSERT_TRUE(bench.Call(model, modelReply));
    sd::AddRoom room;
    room.set_path(dir.Path("RoomInfo.json"));
    sd::AddRoom::Reply roomReply;
    ASSERT_TRUE(bench.Call(room, roomReply));
    ASSERT_TRUE(bench.Server().GetLoaderManager().WaitForLoads(10000));
    Uuid modelId;
    Uuid roomId;
    ASSERT_TRUE(Uuid::FromString(modelReply.node_id().uuid(), modelId));
    ASSERT_TRUE(Uuid::FromString(roomReply.node_id().uuid(), roomId));
    EXPECT_NE(scene.GetNode(modelId).lock(), nullptr);
    EXPECT_NE(scene.GetNode(roomId).lock(), nullptr);
    EXPECT_NE(scene.GetNode(marker->GetID()).lock(), nullptr);
    // The loaded model is the one selected node.
    std::shared_ptr<const SelectionManager::NodeList> selected =
        bench.GetSensing().GetSelectionManager()->GetSelectedNodes();
    ASSERT_EQ(selected->size(), 1u);
    EXPECT_EQ((*selected)[0].lock()->GetID(), modelId);

    // The clear is done when it is answered; no scene update is left to do
    // it.
    sd::ClearScene::Reply cleared;
    ASSERT_TRUE(bench.Call(sd::ClearScene(), cleared));
    EXPECT_FALSE(scene.IsClearPending());
    EXPECT_EQ(scene.GetNode(modelId).lock(), nullptr);
    EXPECT_EQ(scene.GetNode(marker->GetID()).lock(), nullptr);
}

// What a client makes right after its clear was answered stays: round after
// round a node is made, the scene cleared and a primitive of the next kind
// made at once, then the main loop's scene update runs. The clear takes the
// node made before it and the primitive is there after the update.
TEST(LoadCommands, AClearTakesWhatWasThereAndLeavesWhatCameRightAfter) {
    constexpr int kRounds = 8;
    const sd::PrimitiveType kinds[] = {sd::PrimitiveType_Cube,  sd::PrimitiveType_Quad, sd::PrimitiveType_Cone,
                                       sd::PrimitiveType_Arrow, sd::PrimitiveType_Room, sd::PrimitiveType_Light,
                                       sd::PrimitiveType_IcoSphere};
    test::CommandBench bench;
    Scene& scene = bench.GetScene();
    auto create = [&](sd::PrimitiveType type, const std::string& name) {
        sd::CreatePrimitive request;
        request.set_type(type);
        request.set_name(name);
        sd::CreatePrimitive::Reply reply;
        Uuid id;
        EXPECT_TRUE(bench.Call(request, reply) && Uuid::FromString(reply.node_id().uuid(), id)) << name;
        return id;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const sd::PrimitiveType kind = kinds[round % std::size(kinds)];
        const Uuid before = create(sd::PrimitiveType_Cube, "before");
        sd::ClearScene::Reply cleared;
        ASSERT_TRUE(bench.Call(sd::ClearScene(), cleared));
        const Uuid after = create(kind, "after");
        EXPECT_EQ(scene.GetNode(before).lock(), nullptr);
        ASSERT_FALSE(bench.Server().GetLoaderManager().IsLoading());
        for (int frame = 0; frame < 2; ++frame) {
            scene.Update(16);
        }
        EXPECT_NE(scene.GetNode(after).lock(), nullptr) << sd::PrimitiveType_Name(kind);
        EXPECT_EQ(scene.GetNode(before).lock(), nullptr);
    }
}

// A clear asked for while a client's load runs cancels that load: what the
// load would still have built never reaches the scene, the load ends failed,
// and a primitive made right after the clear stays.
TEST(LoadCommands, AClearCancelsTheLoadsRunningWhenItIsAnswered) {
    TempDirectory dir;
    test::CommandBench bench;
    // After the bench: a load still held is let go before the bench waits.
    HeldUnzip unzip(dir);
    ASSERT_TRUE(unzip.Ready());
    auto events = std::make_shared<test::EventRecorder>();
    ASSERT_TRUE(bench.GetScene().InitEventSender(events));
    const std::string held = WriteHeldSession(dir);
    ASSERT_FALSE(held.empty());
    LoaderManager& loaders = bench.Server().GetLoaderManager();
    loaders.GetUnzipSettings().SetProgram(unzip.Program());

    sd::LoadSession session;
    session.set_path(held);
    sd::LoadSession::Reply sessionReply;
    ASSERT_TRUE(bench.Call(session, sessionReply));
    ASSERT_TRUE(unzip.WaitReached());
    sd::ClearScene::Reply cleared;
    ASSERT_TRUE(bench.Call(sd::ClearScene(), cleared));
    sd::CreatePrimitive primitive;
    primitive.set_type(sd::PrimitiveType_Cube);
    primitive.set_name("after");
    sd::CreatePrimitive::Reply made;
    ASSERT_TRUE(bench.Call(primitive, made));
    unzip.Release();
    ASSERT_TRUE(WaitForOutcomeOf(*events, kSessionLoadEvent, held));
    ASSERT_TRUE(loaders.WaitForLoads(kBoundMs));
    bench.GetScene().Update(16);

    EXPECT_FALSE(OutcomesByPath(*events, kSessionLoadEvent).at(held));
    EXPECT_FALSE(SceneHoldsNodeNamed(bench.GetScene(), "FirstModel"));
    EXPECT_TRUE(SceneHoldsNodeNamed(bench.GetScene(), "after"));
    sd::IsLoading::Reply state;
    ASSERT_TRUE(bench.Call(sd::IsLoading(), state));
    EXPECT_FALSE(state.is_loading());
    EXPECT_EQ(state.load_errors(), "");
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
    EXPECT_FALSE(SceneHoldsNodeNamed(bench.GetScene(), "FirstModel"));
    EXPECT_TRUE(SceneHoldsNodeNamed(bench.GetScene(), "Middle"));
    EXPECT_TRUE(SceneHoldsNodeNamed(bench.GetScene(), "Later"));
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
}

// Through the server device: a client's session load is held when it loads a
// room. The room's load cancels the session's and waits for it, and the
// loading state the client then reads holds none of the cancelled load's
// errors.
TEST(LoadCommands, ARoomLoadedWhileASessionLoadsReadsNoErrorOfTheSession) {
    TempDirectory dir;
    test::CommandBench bench;
    // After the bench: a load still held is let go before the bench waits.
    HeldUnzip unzip(dir);
    ASSERT_TRUE(unzip.Ready());
    auto events = std::make_shared<test::EventRecorder>();
    ASSERT_TRUE(bench.GetScene().InitEventSender(events));
    const std::string first = WriteHeldSession(dir);
    ASSERT_FALSE(first.empty());
    const std::string second = dir.Path("Second.json");
    ASSERT_TRUE(WriteTextFile(second, test::SimpleRoomManifest({"cube.obj"})));
    LoaderManager& loaders = bench.Server().GetLoaderManager();
    loaders.GetUnzipSettings().SetProgram(unzip.Program());
    loaders.TakeLoadErrors();

    sd::LoadSession session;
    session.set_path(first);
    sd::LoadSession::Reply sessionReply;
    ASSERT_TRUE(bench.Call(session, sessionReply));
    ASSERT_TRUE(unzip.WaitReached());
    sd::LoadRoom room;
    room.set_path(second);
    sd::LoadRoom::Reply roomReply;
    ASSERT_TRUE(bench.Call(room, roomReply));
    ASSERT_TRUE(WaitForOutcomeOf(*events, kAsyncRoomEvent, second));
    unzip.Release();
    ASSERT_TRUE(loaders.WaitForLoads(kBoundMs));

    sd::IsLoading::Reply state;
    ASSERT_TRUE(bench.Call(sd::IsLoading(), state));
    EXPECT_FALSE(state.is_loading());
    EXPECT_EQ(state.load_errors(), "");
    EXPECT_FALSE(OutcomesByPath(*events, kSessionLoadEvent).at(first));
    EXPECT_TRUE(OutcomesByPath(*events, kAsyncRoomEvent).at(second));
    Uuid roomId;
    ASSERT_TRUE(Uuid::FromString(roomReply.node_id().uuid(), roomId));
    EXPECT_NE(bench.GetScene().GetNode(roomId).lock(), nullptr);
    EXPECT_FALSE(SceneHoldsNodeNamed(bench.GetScene(), "FirstModel"));
}

}  // namespace
}  // namespace qv
