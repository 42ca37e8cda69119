// The meshing device through the hub: the default answers, the polling of
// the two request queues and the samples its serializer publishes.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <devicekind/kindtestsupport.h>
#include <meshingsparsedevice/meshingcommandhandler.h>
#include <meshingsparsedevice/meshingsparsedevice.h>

#include "channels.pb.h"

namespace qv::sd {
namespace {

using test::ChannelWatcher;
using test::KindClient;
using test::KindRunner;

// Runs the meshing device through a hub and a client and checks three things: the fixed replies,
// how the queues shrink from pass to pass, and what the published samples contain. Tests start the
// device with a serializer of their choice and keep a plain pointer to it, valid only while the
// device owns it. Access to the device or its serializer after the start goes through the runner's
// Run, while replies and samples are read on the client's side.
constexpr const char* kDeviceName = "MeshingUnderTest";

// Answers each (client, request) poll with the next value scripted for the
// request (1 when none is left) and records the polls in order.
class ScriptedSerializer : public MeshingSerializer {
public:
    // Keyed by request number for mesh information and by request number plus 100 for meshes, as
    // the two poll overrides below do it.
    std::map<uint64_t, std::vector<int>> script;
    std::vector<uint64_t> polled;

    int PollForMeshInfo(uint64_t, uint64_t request) override { return Next(request); }
    // The offset keeps the two queues apart in one script and one list: mesh request 1 is looked
    // up and recorded as 101.
    int PollForMesh(uint64_t, uint64_t request) override { return Next(request + 100); }

private:
    int Next(uint64_t request) {
        polled.push_back(request);
        // Indexing the map creates an empty list for a request that has no script, so such a
        // request stays pending for good.
        std::vector<int>& values = script[request];
        if (values.empty()) {
            return 1;
        }
        // Copied before the erase, which invalidates the reference that front returns.
        const int value = values.front();
        values.erase(values.begin());
        return value;
    }
};

class MeshingDeviceTest : public test::KindTest {
protected:
    // The null handler makes the device use its default one. A failed ASSERT here returns from
    // Start only, and the calling test goes on.
    void Start(std::unique_ptr<MeshingSerializer> serializer) {
        ASSERT_TRUE(m_runner.Start(LoadDataManifest("MeshingSparseDevice.json", kDeviceName),
                                   std::unique_ptr<MeshingCommandHandler>(), std::move(serializer)));
        m_requests = std::make_unique<KindClient>(*m_client, kDeviceName);
        ASSERT_TRUE(m_requests->IsValid());
    }
    void TearDown() override {
        m_runner.Stop();
        KindTest::TearDown();
    }

    KindRunner<MeshingSparseDevice> m_runner;
    std::unique_ptr<KindClient> m_requests;
};

TEST_F(MeshingDeviceTest, TheDefaultHandlerAnswersFixedHandles) {
    Start(nullptr);
    QVMeshingCreateClient create;
    create.mutable_settings()->set_flags(0);
    create.mutable_settings()->set_reserved_param_a(0.0f);
    create.mutable_settings()->set_reserved_param_b(0.0f);
    QVMeshingCreateClient::Reply created;
    ASSERT_TRUE(m_requests->Call(create, created));
    EXPECT_EQ(created.result(), 0u);
    EXPECT_EQ(created.client_handle().handle(), 2u);

    QVMeshingRequestMesh mesh;
    // No client 99 was ever created, which shows that the default reply doesn't depend on the
    // handle.
    mesh.mutable_client_handle()->set_handle(99);
    QVMeshingRequestMesh::Reply meshReply;
    ASSERT_TRUE(m_requests->Call(mesh, meshReply));
    EXPECT_EQ(meshReply.request_handle().handle(), 3u);

    QVMeshingDestroyClient destroy;
    destroy.mutable_client_handle()->set_handle(99);
    QVMeshingDestroyClient::Reply destroyed;
    ASSERT_TRUE(m_requests->Call(destroy, destroyed));
    EXPECT_EQ(destroyed.result(), 0u);
    // The defaults queue nothing.
    EXPECT_TRUE(m_runner.Run([](MeshingSparseDevice& device) { return device.GetMeshRequests().empty(); }));

    // Settings lacking a required field do not decode: refused, not served.
    QVMeshingCreateClient partial;
    // Only flags is set here, whereas the first request also filled both reserved parameters.
    partial.mutable_settings()->set_flags(2);
    EXPECT_NE(m_requests->ErrorOf(partial), "");
}

TEST_F(MeshingDeviceTest, PendingRequestsStayInOrderAndFinishedOnesLeave) {
    auto owned = std::make_unique<ScriptedSerializer>();
    // Taken before ownership moves to the device, because owned is null after the move.
    ScriptedSerializer* serializer = owned.get();
    // Request 1: pending, then done; 2: failed at once; 3: pending twice.
    serializer->script = {{1, {1, 0}}, {2, {5}}, {3, {1, 1, 0}}, {101, {0}}};
    Start(std::move(owned));
    // All five pairs are added within one Run call; the expected first pass of 1 2 3 relies on no
    // update coming in between.
    m_runner.Run([](MeshingSparseDevice& device) {
        device.AddMeshInfoRequest(7, 1);
        device.AddMeshInfoRequest(7, 2);
        device.AddMeshInfoRequest(8, 3);
        device.AddMeshRequest(7, 1);
        device.AddMeshRequest(7, 1);  // a duplicate is polled too
        return true;
    });
    // Request 3 has the longest script, with three values, so three passes empty the mesh
    // information queue and the fourth is a margin.
    m_runner.WaitPasses(4);
    const std::vector<MeshingSparseDevice::Request> left =
        m_runner.Run([](MeshingSparseDevice& device) { return device.GetMeshInfoRequests(); });
    EXPECT_TRUE(left.empty());
    // Polled per pass: 1 2 3 | 1 3 | 3, and the mesh pair twice in the first
    // pass (the second poll finds its script empty: pending, then 1 forever).
    std::vector<uint64_t> infoPolls;
    int meshPolls = 0;
    // The list is copied inside Run because the device's polling keeps appending to it.
    for (uint64_t request : m_runner.Run([serializer](MeshingSparseDevice&) { return serializer->polled; })) {
        if (request >= 100) {
            ++meshPolls;
        } else {
            infoPolls.push_back(request);
        }
    }
    EXPECT_EQ(infoPolls, (std::vector<uint64_t>{1, 2, 3, 1, 3, 3}));
    // Only a lower bound: the mesh pair that remains is polled again on each pass, and the number
    // of passes isn't fixed.
    EXPECT_GE(meshPolls, 2);
    // Equal pairs are separate entries. The first takes the scripted 0 and leaves; the second
    // finds nothing scripted, gets 1 and stays, so finishing one doesn't remove the other.
    EXPECT_EQ(m_runner.Run([](MeshingSparseDevice& device) { return device.GetMeshRequests().size(); }), 1u);
}

TEST_F(MeshingDeviceTest, SamplesCarryBlocksOnlyForASuccess) {
    auto owned = std::make_unique<MeshingSerializer>();
    MeshingSerializer* serializer = owned.get();
    Start(std::move(owned));
    // Both watchers are set up before anything is sent, so they are there for the first sample.
    ChannelWatcher meshes(*m_client, m_hub->Addresses(), "qv.ch.MeshDataEvent", "Mesh");
    ChannelWatcher infos(*m_client, m_hub->Addresses(), "qv.ch.MeshInfoDataEvent", "Mesh Info");
    ASSERT_TRUE(meshes.IsValid());
    ASSERT_TRUE(infos.IsValid());

    // The records below hold bare pointers into these vectors, which must stay alive and unchanged
    // until the sends are done.
    const std::vector<glm::vec3> vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<uint16_t> indices = {0, 1, 2};
    BlockMeshRecord block;
    block.blockUid.data[0] = 11;
    block.blockUid.data[1] = 12;
    block.level = 7;
    block.flags = 0x19;
    // The counts must match the arrays assigned below. Normals and confidences stay null, which is
    // why their lists are expected to be empty.
    block.indexCount = 3;
    block.vertexCount = 3;
    block.vertices = vertices.data();
    block.indices = indices.data();
    MeshRecord record;
    record.timestamp = 1234;
    record.blockCount = 1;
    record.blocks = &block;
    BlockInfoRecord blockInfo;
    blockInfo.meshState = QVMeshingMeshState_Unchanged;
    MeshInfoRecord info{99, 1, &blockInfo};

    // Two samples per channel, a success and then a failure, and the watchers read them in that
    // order. The && chain stops at the first send that returns false.
    ASSERT_TRUE(m_runner.Run([&](MeshingSparseDevice&) {
        return serializer->SendMesh(record, 5, 0) && serializer->SendMesh(record, 6, 4) &&
               serializer->SendMeshInfo(info, 8, 0) && serializer->SendMeshInfo(info, 9, 5);
    }));
    ch::MeshDataEvent ok;
    ASSERT_TRUE(meshes.Next(ok));
    EXPECT_EQ(ok.request_handle().handle(), 5u);
    // The record's result was left at its default of 0, which is the value of Success.
    EXPECT_EQ(ok.result(), QVMeshingResult_Success);
    EXPECT_EQ(ok.timestamp(), 1234u);
    ASSERT_EQ(ok.blocks_size(), 1);
    EXPECT_EQ(ok.blocks(0).cfuid().data(1), 12u);
    EXPECT_EQ(ok.blocks(0).level(), 7u);
    EXPECT_EQ(ok.blocks(0).flags(), 0x19u);
    EXPECT_EQ(ok.blocks(0).vertices_size(), 3);
    EXPECT_EQ(ok.blocks(0).indices_size(), 3);
    EXPECT_EQ(ok.blocks(0).normals_size(), 0);
    EXPECT_EQ(ok.blocks(0).confidence_size(), 0);
    ch::MeshDataEvent failed;
    ASSERT_TRUE(meshes.Next(failed));
    // The code 4 passed to SendMesh arrives unchanged. The same record with time 1234 and one
    // block was passed in, yet neither is sent for a failure.
    EXPECT_EQ(failed.result_code(), 4u);
    EXPECT_EQ(failed.result(), QVMeshingResult_Failed);
    EXPECT_EQ(failed.timestamp(), 0u);
    EXPECT_EQ(failed.blocks_size(), 0);

    ch::MeshInfoDataEvent infoOk;
    ASSERT_TRUE(infos.Next(infoOk));
    EXPECT_EQ(infoOk.timestamp(), 99u);
    ASSERT_EQ(infoOk.blocks_size(), 1);
    EXPECT_EQ(infoOk.blocks(0).state(), QVMeshingMeshState_Unchanged);
    ch::MeshInfoDataEvent infoFailed;
    ASSERT_TRUE(infos.Next(infoFailed));
    EXPECT_EQ(infoFailed.result_code(), 5u);
    EXPECT_EQ(infoFailed.request_handle().handle(), 9u);
    // The record held one block here as well; a non-zero result keeps it out of the sample.
    EXPECT_EQ(infoFailed.blocks_size(), 0);
}

}  // namespace
}  // namespace qv::sd
