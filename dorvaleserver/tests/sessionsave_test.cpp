// Session saves through the server device: the request's filters, and saves
// while clients, loads and the frame loop change the scene.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/nodes/geometrycachedata.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/scenesensing.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionexporter.h>
#include <dorvaleloaders/sessionfiltermask.h>

#include "commandtestsupport.h"

#include <dorvaleloaderstestsupport/interleavinghost.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvaleloaderstestsupport/sessionfiles.h>
#include <dorvalescenetestsupport/meshnodes.h>
#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>

namespace qv {
namespace {

using test::CommandBench;
using test::DanglingReferences;
using test::InterleavingHost;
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

// True when a record of the cache's blocks names the node of id.
bool IsObserved(SceneSensing& sensing, const std::string& id) {
    for (const auto& weak : sensing.GetObservedGeometryCache()->GetNonEmptyBlocks()) {
        if (std::shared_ptr<GeometryCacheBlock> block = weak.lock()) {
            const GeometryCacheBlock::RecordListPtr records = block->GetData();
            for (const GeometryCacheData& record : *records) {
                const std::shared_ptr<NodeBase> source = record.GetSource().lock();
                if (source && source->GetID().ToString() == id) {
                    return true;
                }
            }
        }
    }
    return false;
}

// A save on another thread reads the scene while clients change it, the
// frame loop updates it and the observed-geometry capture rewrites the
// cache's records on their own threads, and loads build on theirs. Each
// round the save is held right before one of its looks at the scene (media,
// scene graph, gizmos, PCFs, observed geometry, by turns), and while it
// waits a client makes a primitive before the view, moves the latest nodes,
// loads a model of media the scene has not seen and waits until the frame
// loop captured it, and deletes a node or clears the scene by turns; then
// the save goes on, and the client saves through the server device too. The
// room holds many plain nodes, so that each save reads for a while. No file
// names media or nodes it does not hold, and the files load back without an
// error.
TEST(SessionSaveRace, SavesWhileClientsAndTheFrameLoopChangeTheSceneLoadBackWhole) {
    constexpr int kLooks = 5;
    constexpr int kRounds = 4 * kLooks;
    constexpr int kPlainNodes = 400;
    constexpr int kDeleteEvery = 4;
    constexpr int kClearEvery = 7;
    constexpr int kLoadBackEvery = 8;
    const sd::PrimitiveType kinds[] = {sd::PrimitiveType_Cube, sd::PrimitiveType_Quad, sd::PrimitiveType_Cone,
                                       sd::PrimitiveType_IcoSphere, sd::PrimitiveType_Arrow};
    TempDirectory dir;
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
    struct StopFrames {
        std::atomic<bool>& stop;
        std::thread& frames;
        ~StopFrames() {
            stop.store(true);
            frames.join();
        }
    } stopFrames{stop, frames};

    std::vector<std::string> saved;
    std::vector<std::string> ids;
    auto node = [](const std::string& id) {
        sd::NodeID nodeId;
        nodeId.set_uuid(id);
        return nodeId;
    };
    for (int round = 0; round < kRounds; ++round) {
        const int heldAt = 1 + round % kLooks;
        SCOPED_TRACE("round " + std::to_string(round) + ", the save held before its look " + std::to_string(heldAt));
        const std::string heldPath = dir.Path("held" + std::to_string(round) + ".session");
        auto hold = std::make_shared<test::ThreadHold>();
        std::future<bool> heldSave = std::async(std::launch::async, [&bench, hold, heldAt, heldPath] {
            InterleavingHost host(bench.Server(), heldAt, [&hold] { hold->Hold(); });
            return SessionExporter().SaveSession(heldPath, host, kSessionFilterAll);
        });
        // Released before the save is waited for, also when the round fails.
        struct Release {
            std::shared_ptr<test::ThreadHold> hold;
            ~Release() { hold->Release(); }
        } release{hold};
        ASSERT_TRUE(hold->WaitArrived()) << "the save never looked at the scene";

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
        // Another file each round: media the scene has not seen.
        const std::string model = dir.Path("model" + std::to_string(round) + ".obj");
        ASSERT_TRUE(test::WriteTextFile(model, test::CubeObj() + "# round " + std::to_string(round) + "\n"));
        sd::LoadModel load;
        load.set_path(model);
        sd::LoadModel::Reply loading;
        ASSERT_TRUE(bench.Call(load, loading));
        ASSERT_TRUE(loaders.WaitForLoads(test::ScaledWaitMs(10000)));
        const std::string loaded = loading.node_id().uuid();
        ids.push_back(loaded);
        ASSERT_TRUE(test::WaitUntil([&] { return IsObserved(bench.GetSensing(), loaded); }))
            << "the frame loop never captured the model";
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
        hold->Release();
        ASSERT_TRUE(heldSave.get());
        saved.push_back(heldPath);

        sd::SaveSession save;
        save.set_path(dir.Path("client" + std::to_string(round) + ".session"));
        sd::SaveSession::Reply written;
        ASSERT_TRUE(bench.Call(save, written));
        saved.push_back(save.path());
    }
    ASSERT_TRUE(loaders.WaitForLoads(test::ScaledWaitMs(10000)));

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
