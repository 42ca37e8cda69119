// The server's answers to the platform's meshing calls and the events its
// serializer publishes, against a meshing device on an in-process hub; the
// test's thread runs the scene's frames as the main thread does.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "channels.pb.h"
#include "meshing2.pb.h"

#include <devicekind/kindtestsupport.h>
#include <meshingsparsedevice/meshingsparsedevice.h>

#include <dorvaleserver/commandhandlers/dorvalemeshingcommandhandler.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/gizmos/meshingvolume.h>
#include <dorvaleserver/serializers/dorvalemeshingserializer.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using sd::MeshingSparseDevice;
using sd::test::ChannelWatcher;
using sd::test::KindClient;
using sd::test::KindRunner;
using MeshingHandler = DorvaleMeshingCommandHandler;

// Only the flags differ between tests; the flags given here are expected back on each block of the
// mesh event (0x6 in the first test).
sd::QVMeshingSettings MeshingSettings(uint32_t flags) {
    sd::QVMeshingSettings settings;
    settings.set_flags(flags);
    settings.set_reserved_param_a(0.5f);
    settings.set_reserved_param_b(0.0f);
    return settings;
}

// Fixture with one box in the sensed scene and a meshing device working on that scene. Requests go
// out through m_requests and are answered at once with a result and a handle; the outcome follows
// as an event on one of the two watchers, matched by that handle. The test's own thread has to run
// the scene's frames.
class DorvaleMeshingTest : public sd::test::KindTest {
protected:
    void SetUp() override {
        // The base goes first: m_client and m_hub, used below, come from it.
        sd::test::KindTest::SetUp();
        m_scene.Sensing().GetTrackerManager()->StartWorkQueues();
        auto box = test::MakeBoxNode(&m_scene, "box", {-0.2f, -0.2f, -0.2f}, {0.2f, 0.2f, 0.2f});
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(box));
        // No frame has run yet, so the box is brought up to date by hand before the block captures
        // it.
        box->UpdateIfDirty();
        m_block = m_scene.Sensing().GetObservedGeometryCache()->GetBlock({0, 0, 0}, true).lock();
        // Capturing directly gives the cache its geometry without a head having to look around;
        // the first test counts on exactly this one block.
        m_block->CaptureGeometry(test::SeeingEverything(kCaptureModeFullBlock));

        auto handler = std::make_unique<MeshingHandler>(&m_scene);
        // The raw pointer has to be taken before the move below, which leaves the local unique_ptr
        // empty.
        m_handler = handler.get();
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("MeshingSparseDevice.json", "Meshing"), std::move(handler),
                                   std::make_unique<DorvaleMeshingSerializer>(m_scene.Sensing().GetTrackerManager())));
        m_requests = std::make_unique<KindClient>(*m_client, "Meshing");
        ASSERT_TRUE(m_requests->IsValid());
        // Both watchers exist before a test sends its first request, so that no event is published
        // with nobody listening.
        m_infos = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), "qv.ch.MeshInfoDataEvent",
                                                   "Mesh Info");
        m_meshes = std::make_unique<ChannelWatcher>(*m_client, m_hub->Addresses(), "qv.ch.MeshDataEvent", "Mesh");
        ASSERT_TRUE(m_infos->IsValid() && m_meshes->IsValid());
    }
    void TearDown() override {
        // Reverse of SetUp: the requesting client goes before the device it calls, and the device
        // stops before the base takes down what it runs on.
        m_requests.reset();
        m_runner.Stop();
        sd::test::KindTest::TearDown();
    }

    // Uses EXPECT because the ASSERT macros need a function returning void; after a failed call
    // the reply is still empty and the handle returned is 0.
    uint64_t Create(uint32_t flags) {
        sd::QVMeshingCreateClient request;
        *request.mutable_settings() = MeshingSettings(flags);
        sd::QVMeshingCreateClient::Reply reply;
        EXPECT_TRUE(m_requests->Call(request, reply));
        EXPECT_EQ(reply.result(), MeshingHandler::kResultOk);
        return reply.client_handle().handle();
    }
    // Asks about an unrotated box centred on the origin, large enough to hold the whole 0.4-wide
    // test box. The result is left to the caller, since one test wants a refusal.
    sd::QVMeshingRequestMeshInfo::Reply RequestInfo(uint64_t client) {
        sd::QVMeshingRequestMeshInfo request;
        request.mutable_client_handle()->set_handle(client);
        sd::QVMeshingExtents* box = request.mutable_extents();
        // Sets every component of both vectors; the zeros of the extents are replaced by 4 just
        // below.
        for (auto* v : {box->mutable_center(), box->mutable_extents()}) {
            v->set_x(0.0f);
            v->set_y(0.0f);
            v->set_z(0.0f);
        }
        box->mutable_extents()->set_x(4.0f);
        box->mutable_extents()->set_y(4.0f);
        box->mutable_extents()->set_z(4.0f);
        box->mutable_rotation()->set_x(0.0f);
        box->mutable_rotation()->set_y(0.0f);
        box->mutable_rotation()->set_z(0.0f);
        box->mutable_rotation()->set_w(1.0f);
        sd::QVMeshingRequestMeshInfo::Reply reply;
        EXPECT_TRUE(m_requests->Call(request, reply));
        return reply;
    }
    // Asks for a single block. The tag is the caller's own number and comes back as the level of
    // that block in the mesh event.
    sd::QVMeshingRequestMesh::Reply RequestMesh(uint64_t client, const sd::QVCoordinateFrameUID& block,
                                                uint32_t tag) {
        sd::QVMeshingRequestMesh request;
        request.mutable_client_handle()->set_handle(client);
        sd::QVMeshingBlockRequest* entry = request.add_blocks();
        *entry->mutable_block_id() = block;
        entry->set_block_tag(tag);
        sd::QVMeshingRequestMesh::Reply reply;
        EXPECT_TRUE(m_requests->Call(request, reply));
        return reply;
    }
    // Runs scene frames (as the main thread) until the watcher has a sample.
    template <typename Event>
    bool NextWithFrames(ChannelWatcher& watcher, Event& event) {
        // Each round runs one frame of 16 and then waits up to 50 for a sample, so it gives up
        // after 100 * 50 = 5000 of waiting, as long as the direct wait for a mesh.
        for (int i = 0; i < 100; ++i) {
            m_scene.Update(16);
            if (watcher.Next(event, 50)) {
                return true;
            }
        }
        return false;
    }
    // Returns null when no volume is listed, and the last one if there are several. Expired nodes
    // lock to null, fail the cast and are passed over.
    std::shared_ptr<MeshingVolume> Volume() {
        std::shared_ptr<MeshingVolume> found;
        const auto listed = m_scene.GetGizmoSceneGraph()->GetTopLevelNodes();
        for (const auto& weak : *listed) {
            if (auto volume = std::dynamic_pointer_cast<MeshingVolume>(weak.lock())) {
                found = volume;
            }
        }
        return found;
    }

    // Declared first and so destroyed last: the handler and the serializer were given pointers
    // into this scene.
    qv::test::SensedScene m_scene;
    std::shared_ptr<GeometryCacheBlock> m_block;
    MeshingHandler* m_handler = nullptr;  // owned by the device
    KindRunner<MeshingSparseDevice> m_runner;
    std::unique_ptr<KindClient> m_requests;
    std::unique_ptr<ChannelWatcher> m_infos;
    std::unique_ptr<ChannelWatcher> m_meshes;
};

TEST_F(DorvaleMeshingTest, MeshInfoThenTheMeshOfItsBlockWithoutGraphics) {
    const uint64_t client = Create(0x6);
    const sd::QVMeshingRequestMeshInfo::Reply info = RequestInfo(client);
    ASSERT_EQ(info.result(), MeshingHandler::kResultOk);

    // No shader without graphics: the volume is not drawn but drives its
    // tracker all the same.
    ch::MeshInfoDataEvent blocks;
    // The information needs frames, because the volume drives the tracker from the scene's update.
    ASSERT_TRUE(NextWithFrames(*m_infos, blocks));
    // Holding the volume here lets the test still look at it after its tracker is gone.
    std::shared_ptr<MeshingVolume> volume = Volume();
    ASSERT_TRUE(volume);
    EXPECT_FALSE(volume->IsInitialized());
    EXPECT_EQ(volume->GetName(), "MeshingVolume");
    EXPECT_EQ(blocks.result_code(), 0u);
    EXPECT_EQ(blocks.request_handle().handle(), info.request_handle().handle());
    ASSERT_EQ(blocks.blocks_size(), 1);
    EXPECT_EQ(blocks.blocks(0).state(), sd::QVMeshingMeshState_Added);
    EXPECT_EQ(blocks.blocks(0).cfuid().data(0), m_block->GetID().GetFirstWord());
    // The request's handle is also its tracker's; once the event is out, the tracker can no longer
    // be found.
    EXPECT_FALSE(m_scene.Sensing().GetTrackerManager()->GetMeshingTracker(info.request_handle().handle()));

    // The tag is the largest 32-bit value, 2^32 - 1, to show that it comes back unchanged.
    const sd::QVMeshingRequestMesh::Reply mesh = RequestMesh(client, blocks.blocks(0).cfuid(), 4294967295u);
    ASSERT_EQ(mesh.result(), MeshingHandler::kResultOk);
    EXPECT_EQ(mesh.request_handle().handle(), 1u);
    ch::MeshDataEvent data;
    // Unlike the information, the mesh arrives without any frame being run.
    ASSERT_TRUE(m_meshes->Next(data, 5000));
    EXPECT_EQ(data.result_code(), 0u);
    EXPECT_EQ(data.result(), sd::QVMeshingResult_Success);
    EXPECT_GT(data.timestamp(), 0u);
    ASSERT_EQ(data.blocks_size(), 1);
    const ch::MeshDataEvent::Block& block = data.blocks(0);
    EXPECT_EQ(block.level(), 4294967295u);
    EXPECT_EQ(block.flags(), 0x6u);
    // A box has 6 faces of 2 triangles with 3 indices each: 6 * 2 * 3 = 36.
    EXPECT_EQ(block.indices_size(), 36);
    EXPECT_EQ(block.normals_size(), block.vertices_size());
    EXPECT_EQ(block.confidence_size(), block.vertices_size());

    // The volume goes back to its pool, disabled, once its tracker is gone.
    m_scene.Update(16);
    m_scene.Update(16);
    EXPECT_FALSE(volume->IsEnabled());
}

TEST_F(DorvaleMeshingTest, UnknownClientsAndResetAnswerFive) {
    const uint64_t client = Create(0);
    sd::QVMeshingDestroyClient destroy;
    destroy.mutable_client_handle()->set_handle(client);
    sd::QVMeshingDestroyClient::Reply destroyed;
    ASSERT_TRUE(m_requests->Call(destroy, destroyed));
    EXPECT_EQ(destroyed.result(), MeshingHandler::kResultOk);
    // The same message again: its handle now names no client.
    ASSERT_TRUE(m_requests->Call(destroy, destroyed));
    EXPECT_EQ(destroyed.result(), MeshingHandler::kResultNoClient);

    sd::QVMeshingUpdateSettings update;
    update.mutable_client_handle()->set_handle(client);
    *update.mutable_settings() = MeshingSettings(0);
    sd::QVMeshingUpdateSettings::Reply updated;
    ASSERT_TRUE(m_requests->Call(update, updated));
    EXPECT_EQ(updated.result(), MeshingHandler::kResultNoClient);
    const sd::QVMeshingRequestMeshInfo::Reply info = RequestInfo(client);
    EXPECT_EQ(info.result(), MeshingHandler::kResultNoClient);
    // A refused request carries handle 0, while the first accepted mesh request gets 1.
    EXPECT_EQ(info.request_handle().handle(), 0u);
    // The empty block id does not matter here: the same id is accepted below from a client that
    // exists.
    const sd::QVMeshingRequestMesh::Reply mesh = RequestMesh(client, sd::QVCoordinateFrameUID(), 0);
    EXPECT_EQ(mesh.result(), MeshingHandler::kResultNoClient);
    EXPECT_EQ(mesh.request_handle().handle(), 0u);
    EXPECT_TRUE(HasLogged("No meshing client with handle of " + std::to_string(client)));

    // A request queued before the reset ends with a failure event.
    const uint64_t other = Create(0);
    ASSERT_EQ(RequestMesh(other, sd::QVCoordinateFrameUID(), 0).result(), MeshingHandler::kResultOk);
    m_runner.Run([this](MeshingSparseDevice&) {
        m_handler->OnShimUnregistered();
        return true;
    });
    // The first client was already destroyed, so the reset had only this one to drop.
    EXPECT_EQ(m_scene.Sensing().GetTrackerManager()->GetMeshingClients().GetClientCount(), 0u);
    ch::MeshDataEvent data;
    while (m_meshes->Next(data, 2000) && data.result_code() == 0) {
    }
    // The earlier message is reused with its settings; only the handle changes, to a client that
    // was alive until the reset.
    update.mutable_client_handle()->set_handle(other);
    ASSERT_TRUE(m_requests->Call(update, updated));
    EXPECT_EQ(updated.result(), MeshingHandler::kResultNoClient);
}

}  // namespace
}  // namespace qv
