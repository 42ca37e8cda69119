// The server device's load requests: rooms, models and sessions loaded and
// refused, clears against the loads they cancel, a session saved at the text
// bound, and the server's end while a load does not stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dorvale.pb.h"
#include <sparsedeviceevents.pb.h>

#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/scenesensing.h>
#include <dorvalesensing/selectionmanager.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/loaderstate.h>
#include <dorvaleserver/app/dorvaleserver.h>

#include "commandtestsupport.h"

#include <dorvaleloaderstestsupport/heldloads.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalescenetestsupport/roomnodes.h>

namespace qv {
namespace {

using test::CommandBench;
using test::HasNodeNamed;
using test::HeldUnzip;
using test::OutcomesByPath;
using test::RoomNodeNames;
using test::TempDirectory;
using test::WaitForOutcomeOf;
using test::WriteHeldSession;
using test::WriteTextFile;

const std::string kAsyncRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();
const std::string kSessionLoadEvent = sd::SessionLoadCompletedEvent().GetTypeName();
constexpr size_t kTextBound = InputLimits::kDefaultMaxClientTextBytes;

TEST(LoadCommands, RoomsAndModelsLoadThroughTheDeviceAndRefusalsLeaveTheScene) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    ASSERT_TRUE(WriteTextFile(dir.Path("RoomInfo.json"), test::SimpleRoomManifest({"cube.obj"})));
    CommandBench bench;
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
    CommandBench bench;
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
    CommandBench bench;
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
    ASSERT_TRUE(loaders.WaitForLoads(test::ScaledWaitMs(test::kHeldLoadWaitMs)));
    bench.GetScene().Update(16);

    EXPECT_FALSE(OutcomesByPath(*events, kSessionLoadEvent).at(held));
    EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "FirstModel"));
    EXPECT_TRUE(HasNodeNamed(bench.GetScene(), "after"));
    sd::IsLoading::Reply state;
    ASSERT_TRUE(bench.Call(sd::IsLoading(), state));
    EXPECT_FALSE(state.is_loading());
    EXPECT_EQ(state.load_errors(), "");
}

// Through the server device: a client's session load is held when it loads a
// room. The room's load cancels the session's and waits for it, and the
// loading state the client then reads holds none of the cancelled load's
// errors.
TEST(LoadCommands, ARoomLoadedWhileASessionLoadsReadsNoErrorOfTheSession) {
    TempDirectory dir;
    CommandBench bench;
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
    ASSERT_TRUE(loaders.WaitForLoads(test::ScaledWaitMs(test::kHeldLoadWaitMs)));

    sd::IsLoading::Reply state;
    ASSERT_TRUE(bench.Call(sd::IsLoading(), state));
    EXPECT_FALSE(state.is_loading());
    EXPECT_EQ(state.load_errors(), "");
    EXPECT_FALSE(OutcomesByPath(*events, kSessionLoadEvent).at(first));
    EXPECT_TRUE(OutcomesByPath(*events, kAsyncRoomEvent).at(second));
    Uuid roomId;
    ASSERT_TRUE(Uuid::FromString(roomReply.node_id().uuid(), roomId));
    EXPECT_NE(bench.GetScene().GetNode(roomId).lock(), nullptr);
    EXPECT_FALSE(HasNodeNamed(bench.GetScene(), "FirstModel"));
}

// Names set by requests at the bound are saved by a request and load back
// whole; one byte more is refused where it comes in.
TEST(FileTextBounds, ASessionSavedAtTheBoundLoadsBack) {
    CommandBench bench;
    TempDirectory dir;
    const std::string atBound(kTextBound, 'a');
    sd::CreatePrimitive create;
    create.set_type(sd::PrimitiveType_Cube);
    create.set_name(atBound);
    sd::CreatePrimitive::Reply created;
    ASSERT_TRUE(bench.Call(create, created));
    sd::SetNodeName rename;
    rename.mutable_node_id()->set_uuid(created.node_id().uuid());
    rename.set_name(std::string(kTextBound, 'b'));
    sd::SetNodeName::Reply renamed;
    ASSERT_TRUE(bench.Call(rename, renamed));
    rename.set_name(std::string(kTextBound + 1, 'c'));
    sd::SetNodeName::Error refused;
    ASSERT_TRUE(bench.Call(rename, refused));
    EXPECT_EQ(refused.error_message(), "Invalid name, a text of 4097 bytes, more than MaxClientTextBytes (4096)");
    sd::CreatePrimitive::Reply second;
    ASSERT_TRUE(bench.Call(create, second));

    // A path whose directory takes most of the bound.
    const std::string folder = dir.Path(std::string(200, 'd'));
    ASSERT_TRUE(MakeDirectory(folder));
    sd::SaveSession save;
    save.set_path(folder + "/scene.session");
    sd::SaveSession::Reply saved;
    ASSERT_TRUE(bench.Call(save, saved));

    Scene& scene = bench.GetScene();
    const std::vector<std::string> before = RoomNodeNames(scene);
    ASSERT_EQ(before.size(), 2u);
    scene.ClearScene(true, true, true);
    ASSERT_TRUE(RoomNodeNames(scene).empty());
    LoaderManager& loaders = bench.Server().GetLoaderManager();
    ASSERT_TRUE(loaders.GetSessionLoader().LoadSession(save.path(), &bench.Server(), false, true, Uuid(),
                                                        kSessionFilterAll, false))
        << loaders.TakeLoadErrors();
    std::vector<std::string> after = RoomNodeNames(scene);
    std::sort(after.begin(), after.end());
    std::vector<std::string> expected = before;
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(after == expected) << "the names came back changed";
    EXPECT_EQ(expected, (std::vector<std::string>{atBound, std::string(kTextBound, 'b')}));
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

}  // namespace
}  // namespace qv
