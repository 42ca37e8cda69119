// Session saves through the server device: the request's filters, and saves
// while clients, loads and the frame loop change the scene.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include "dorvale.pb.h"

#include <utils/osutils.h>

#include <dorvalescene/camera/meshingcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvalesensing/nodes/geometrycachedata.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/scenesensing.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionfiltermask.h>

#include "commandtestsupport.h"

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvaleloaderstestsupport/sessionfiles.h>
#include <dorvalescenetestsupport/meshnodes.h>

namespace qv {
namespace {

using test::CommandBench;
using test::DanglingReferences;
using test::Keys;
using test::kSessionSections;
using test::LoaderBench;
using test::ReadSession;
using test::TempDirectory;
using test::WithHeader;

// The request's filters, in order: None drops what came before, All takes
// everything, an unknown value changes nothing, no filters means all.
TEST(SessionExporterTest, RequestFiltersBecomeTheMask) {
    CommandBench bench;
    TempDirectory dir;
    const std::set<std::string> all(kSessionSections.begin(), kSessionSections.end());
    const struct {
        const char* label;
        std::vector<int> filters;
        std::set<std::string> sections;
    } cases[] = {
        {"no filters", {}, all},
        {"all", {sd::SessionFilter_All}, all},
        {"cameras and PCFs", {sd::SessionFilter_Cameras, sd::SessionFilter_PCFs}, {"Cameras", "PCFs"}},
        {"none after cameras", {sd::SessionFilter_Cameras, sd::SessionFilter_None}, {}},
        {"all after none", {sd::SessionFilter_None, sd::SessionFilter_All}, all},
        {"scene", {sd::SessionFilter_Scene}, {"Media", "SceneGraph"}},
        {"gizmo transforms", {sd::SessionFilter_GizmoTransforms}, {"Gizmos"}},
        {"gizmo properties", {sd::SessionFilter_GizmoProperties}, {"Gizmos"}},
        {"observed geometry", {sd::SessionFilter_ObservedGeometry}, {"ObservedGeometry"}},
        {"unknown value", {sd::SessionFilter_PCFs, 99}, {"PCFs"}},
    };
    for (const auto& c : cases) {
        sd::SaveSession request;
        request.set_path(dir.Path("filters.json"));
        for (int filter : c.filters) {
            request.add_filters(static_cast<sd::SessionFilter>(filter));
        }
        sd::SaveSession::Reply reply;
        ASSERT_TRUE(bench.Call(request, reply)) << c.label;
        EXPECT_EQ(Keys(ReadSession(request.path())), WithHeader(c.sections)) << c.label;
    }

    sd::SaveSession refused;
    refused.set_path(dir.Path("notes.txt"));
    sd::SaveSession::Error error;
    ASSERT_TRUE(bench.Call(refused, error));
    EXPECT_EQ(error.error_message(), "failed to save session data");
    EXPECT_FALSE(FileExists(refused.path()));
}

// The server device saves between other clients' requests while the frame
// loop updates the scene and the observed-geometry capture rewrites the
// cache's records on its own threads, loads build on theirs, and another
// reader saves beside all of them. The room holds many plain nodes, so that
// each save reads for a while; round after round a client makes a primitive
// of the next kind before the view, moves the latest nodes, loads a model,
// deletes a node and clears the scene by turns, and saves. No file names
// media or nodes it does not hold, whatever the scene went through while a
// save read it, and the files load back without an error.
TEST(SessionSaveRace, SavesWhileClientsAndTheFrameLoopChangeTheSceneLoadBackWhole) {
    constexpr int kRounds = 24;
    constexpr int kPlainNodes = 400;
    constexpr int kLoadEvery = 3;
    constexpr int kDeleteEvery = 5;
    constexpr int kClearEvery = 8;
    constexpr int kLoadBackEvery = 8;
    const sd::PrimitiveType kinds[] = {sd::PrimitiveType_Cube, sd::PrimitiveType_Quad, sd::PrimitiveType_Cone,
                                       sd::PrimitiveType_IcoSphere, sd::PrimitiveType_Arrow};
    TempDirectory dir;
    const std::string model = dir.Path("cube.obj");
    ASSERT_TRUE(test::WriteTextFile(model, test::CubeObj()));
    CommandBench bench;
    Scene& scene = bench.GetScene();
    LoaderManager& loaders = bench.Server().GetLoaderManager();
    bench.GetSensing().GetObservedGeometrySettings().SetCaptureMode(kCaptureModeFullMesh | kCaptureModeFullBlock);
    std::shared_ptr<MeshingCamera> camera = test::MakeMeshingCamera(&scene);
    camera->SetWorldPosition(glm::vec3(0.0f, 0.0f, 3.0f));
    auto fill = [&] {
        auto room = std::make_shared<RoomNode>(&scene, "room", Uuid());
        for (int i = 0; i < kPlainNodes; ++i) {
            room->AddChild(std::make_shared<NodeBase>(&scene, "plain", Uuid()), false);
        }
        scene.GetRoomSceneGraph()->AddTopLevelNode(room);
    };
    fill();

    std::atomic<bool> stop{false};
    // The main loop's part: the scene's update and the sensors' capture, the
    // view turning a little every frame.
    std::thread frames([&] {
        for (int frame = 0; !stop.load(); ++frame) {
            camera->SetWorldRotation(glm::angleAxis(0.02f * static_cast<float>(frame % 40) - 0.4f,
                                                    glm::vec3(0.0f, 1.0f, 0.0f)));
            if (!loaders.IsLoading()) {
                scene.Update(16);
                scene.UpdateSensing(16, camera);
            }
            std::this_thread::yield();
        }
    });
    std::vector<std::string> saved;
    std::mutex savedMutex;
    std::atomic<bool> clientsDone{false};
    std::thread reader([&] {
        for (int i = 0; !clientsDone.load(); ++i) {
            const std::string path = dir.Path("reader" + std::to_string(i) + ".session");
            if (bench.Server().SaveSession(path, kSessionFilterAll)) {
                std::lock_guard lock(savedMutex);
                saved.push_back(path);
            }
        }
    });

    std::vector<std::string> ids;
    auto node = [](const std::string& id) {
        sd::NodeID nodeId;
        nodeId.set_uuid(id);
        return nodeId;
    };
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        sd::CreatePrimitive create;
        create.set_type(kinds[round % std::size(kinds)]);
        sd::CreatePrimitive::Reply created;
        ASSERT_TRUE(bench.Call(create, created));
        ids.push_back(created.node_id().uuid());
        for (size_t i = ids.size() > 4 ? ids.size() - 4 : 0; i < ids.size(); ++i) {
            sd::SetNodePosition move;
            *move.mutable_node_id() = node(ids[i]);
            move.mutable_position()->set_x(0.5f * static_cast<float>((round + i) % 5) - 1.0f);
            move.mutable_position()->set_y(0.0f);
            move.mutable_position()->set_z(-0.5f * static_cast<float>(i % 3));
            // A node deleted or cleared meanwhile is refused: either answer.
            bench.Dispatch(move.GetTypeName(), move.SerializeAsString());
        }
        if (round % kLoadEvery == 0) {
            sd::LoadModel load;
            load.set_path(model);
            sd::LoadModel::Reply loading;
            ASSERT_TRUE(bench.Call(load, loading));
            ids.push_back(loading.node_id().uuid());
        }
        if (round % kDeleteEvery == kDeleteEvery - 1) {
            sd::DeleteNodes remove;
            *remove.add_node_ids() = node(ids[ids.size() / 2]);
            bench.Dispatch(remove.GetTypeName(), remove.SerializeAsString());
        }
        if (round % kClearEvery == kClearEvery - 1) {
            sd::ClearScene::Reply cleared;
            ASSERT_TRUE(bench.Call(sd::ClearScene(), cleared));
            fill();
        }
        sd::SaveSession save;
        save.set_path(dir.Path("client" + std::to_string(round) + ".session"));
        sd::SaveSession::Reply written;
        ASSERT_TRUE(bench.Call(save, written));
        std::lock_guard lock(savedMutex);
        saved.push_back(save.path());
    }
    clientsDone.store(true);
    reader.join();
    ASSERT_TRUE(loaders.WaitForLoads(10000));
    stop.store(true);
    frames.join();

    LoaderBench check;
    for (size_t i = 0; i < saved.size(); ++i) {
        SCOPED_TRACE(saved[i]);
        const std::vector<std::string> dangling = DanglingReferences(ReadSession(saved[i]));
        EXPECT_TRUE(dangling.empty()) << dangling.size() << ", the first: " << dangling.front();
        if (i % kLoadBackEvery == 0 || !dangling.empty()) {
            EXPECT_TRUE(check.Loaders().GetSessionLoader().LoadSession(saved[i], &check.Server(), false, true, Uuid(),
                                                                       kSessionFilterAll, false));
            EXPECT_EQ(check.Loaders().TakeLoadErrors(), "");
        }
    }
}

}  // namespace
}  // namespace qv
