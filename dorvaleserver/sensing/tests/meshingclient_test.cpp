// Meshing clients: the registry, requests and their polls, and the mesh
// blocks generated from the observed-geometry cache.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <memory>
#include <vector>

#include <glm/geometric.hpp>

#include <utils/threadedworkqueue.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/meshingclientregistry.h>
#include <dorvalesensing/trackers/trackermanager.h>

#include "meshing2.pb.h"

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::MakeBoxNode;
using test::MakeMeshNode;
using test::MakeWallX;
using test::SeeingEverything;

// Holds the work queue's worker until Open, so that jobs queued behind it
// wait.
class WorkQueueGate {
public:
    // The job captures its own copy of the shared future, so it refers to the promise's state and
    // never to the gate object, which may be gone by the time the job returns.
    explicit WorkQueueGate(ThreadedWorkQueue& queue) {
        std::shared_future<void> opened = m_open.get_future().share();
        queue.SubmitWork([opened] { opened.wait(); });
    }
    // A test that leaves early through an ASSERT still lets the worker go, so it is not stuck on
    // the gate when TearDown stops the queue.
    ~WorkQueueGate() { Open(); }
    void Open() {
        // Tests open the gate by hand and the destructor opens it again; a second set_value would
        // throw. The flag is a plain bool, so open the gate from one thread only.
        if (!m_opened) {
            m_opened = true;
            m_open.set_value();
        }
    }

private:
    std::promise<void> m_open;
    bool m_opened = false;
};

// Runs every job queued so far.
void Drain(ThreadedWorkQueue& queue) {
    // The marker job goes in last, so once it has run, the jobs queued before it are through. Open
    // any gate first, or the marker never gets its turn and this waits forever.
    std::promise<void> done;
    queue.SubmitWork([&done] { done.set_value(); });
    done.get_future().wait();
}

// Takes the flags as raw bits. In the tests below 0x6 asks for normals and confidences, and 0x20
// reverses the faces.
sd::QVMeshingSettings Settings(uint32_t flags) {
    sd::QVMeshingSettings settings;
    settings.set_flags(flags);
    settings.set_reserved_param_a(0.0f);
    settings.set_reserved_param_b(0.0f);
    return settings;
}

// Holds a scene with its geometry cache and a work queue of its own, so a test decides when jobs
// run. The usual order is AddToRoom, CapturedBlock, then a request, since a mesh is made from what
// the block captured.
class MeshingClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_cache = m_scene.Sensing().GetObservedGeometryCache();
        m_queue.Start();
    }
    void TearDown() override {
        // Clients are created with a pointer to m_queue, which is destroyed before the scene that
        // holds their registry. They are removed here while the queue still exists.
        Clients().DestroyAllClients();
        m_queue.Stop();
    }

    MeshingClientRegistry& Clients() { return m_scene.Sensing().GetTrackerManager()->GetMeshingClients(); }
    void AddToRoom(const std::shared_ptr<NodeBase>& node) {
        ASSERT_TRUE(m_scene.GetRoomSceneGraph()->AddTopLevelNode(node));
        // No frame runs in these tests, so changes made before the node was added, such as a
        // scale, are brought up to date by hand.
        node->UpdateIfDirty();
    }
    // The block of key, captured whole.
    std::shared_ptr<GeometryCacheBlock> CapturedBlock(const glm::vec3& key) {
        // The key is a point in the room: with blocks of 1 m centred on whole metres, {1, 0, 0}
        // picks the block from 0.5 to 1.5 along x.
        std::shared_ptr<GeometryCacheBlock> block = m_cache->GetBlock(key, true).lock();
        block->CaptureGeometry(SeeingEverything(kCaptureModeFullBlock));
        return block;
    }
    sd::QVMeshingRequestMesh RequestFor(const std::vector<std::shared_ptr<GeometryCacheBlock>>& blocks,
                                        uint64_t clientHandle) {
        sd::QVMeshingRequestMesh request;
        request.mutable_client_handle()->set_handle(clientHandle);
        // Tags count up from 7 in the order of the blocks, so a pair gets 7 and 8. A start other
        // than 0 shows that the tag really travelled from the request to the mesh.
        uint32_t tag = 7;
        for (const auto& block : blocks) {
            sd::QVMeshingBlockRequest* entry = request.add_blocks();
            entry->mutable_block_id()->add_data(block->GetID().GetFirstWord());
            entry->mutable_block_id()->add_data(block->GetID().GetSecondWord());
            entry->set_block_tag(tag++);
        }
        return request;
    }
    std::shared_ptr<MeshingClient> NewClient(uint32_t flags) {
        const uint64_t handle = Clients().CreateClient(&m_queue);
        std::shared_ptr<MeshingClient> client = Clients().GetClient(handle).lock();
        // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void;
        // hence also the check before the settings are applied.
        EXPECT_TRUE(client);
        if (client) {
            client->SetSettings(Settings(flags));
        }
        return client;
    }
    // Generates request synchronously and returns its one block.
    MeshBlockData MeshOf(const std::shared_ptr<GeometryCacheBlock>& block, uint32_t flags) {
        // Each call makes another client that stays registered until TearDown, so the calls in one
        // test count towards kMaxClients.
        std::shared_ptr<MeshingClient> client = NewClient(flags);
        const uint64_t id = client->RequestMeshData(&m_scene, RequestFor({block}, client->GetHandle()));
        // The request only queues a job; waiting here is what makes the helper synchronous.
        // Calling it while a WorkQueueGate is closed would never return.
        Drain(m_queue);
        MeshRequest* data = nullptr;
        EXPECT_EQ(client->GetMeshData(id, &data), MeshingClient::kResultOk);
        EXPECT_TRUE(data != nullptr && data->blockData.size() == 1u);
        // Returns a copy, because data points at the request held by the client. If an expectation
        // above failed, the caller gets an empty mesh instead of a null access.
        return data != nullptr && !data->blockData.empty() ? data->blockData[0] : MeshBlockData();
    }

    qv::test::SensedScene m_scene;
    std::shared_ptr<ObservedGeometryCache> m_cache;
    ThreadedWorkQueue m_queue;
};

// A closed unit cube of 8 vertices and 12 faces in one entry.
std::shared_ptr<MeshNode> MakeCube(Scene* scene) {
    // Corners at 0.2 either side of the origin keep the whole cube inside the block around {0, 0,
    // 0}.
    const std::vector<glm::vec3> p = {{-0.2f, -0.2f, -0.2f}, {0.2f, -0.2f, -0.2f}, {0.2f, 0.2f, -0.2f},
                                      {-0.2f, 0.2f, -0.2f},  {-0.2f, -0.2f, 0.2f}, {0.2f, -0.2f, 0.2f},
                                      {0.2f, 0.2f, 0.2f},    {-0.2f, 0.2f, 0.2f}};
    // Every three indices are one face, wound counter-clockwise as seen from outside. Faces share
    // corners by index, so 36 indices use just 8 vertices.
    return MakeMeshNode(scene, "cube", p,
                        {{0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                          3, 6, 2, 3, 7, 6, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5}});
}

TEST_F(MeshingClientTest, ACubeIsWeldedAndTheFlagsShapeItsBlock) {
    AddToRoom(MakeCube(&m_scene));
    std::shared_ptr<GeometryCacheBlock> block = CapturedBlock({0, 0, 0});
    ASSERT_FALSE(block->IsEmpty());

    struct Case {
        uint32_t flags;
        bool normals;
        bool confidences;
        bool reversed;
    };
    // The mesh without flags is the reference for the order of the corners in the loop below.
    const std::vector<MeshBlockData> plain = {MeshOf(block, 0)};
    // 0x19 sets bits that must change nothing checked here, so it expects the same result as 0.
    for (const Case& c : {Case{0x0, false, false, false}, Case{0x6, true, true, false},
                          Case{0x19, false, false, false}, Case{0x20, false, false, true}}) {
        SCOPED_TRACE(c.flags);
        const MeshBlockData mesh = MeshOf(block, c.flags);
        // The 36 face corners come down to the 8 shared positions, and normals and confidences,
        // when asked for, are one per vertex.
        EXPECT_EQ(mesh.vertices.size(), 8u);
        ASSERT_EQ(mesh.indices.size(), 36u);
        EXPECT_EQ(mesh.tag, 7u);
        EXPECT_EQ(mesh.normals.size(), c.normals ? 8u : 0u);
        EXPECT_EQ(mesh.confidences, std::vector<float>(c.confidences ? 8 : 0, 1.0f));
        for (const glm::vec3& normal : mesh.normals) {
            EXPECT_NEAR(glm::length(normal), 1.0f, 1e-5f);
        }
        // Reversing swaps the first and third corner of a face and keeps the faces in order, so
        // (a, b, d) becomes (d, b, a) at the same place in the list.
        for (size_t k = 0; k < 36; k += 3) {
            const uint16_t a = plain[0].indices[k];
            const uint16_t b = plain[0].indices[k + 1];
            const uint16_t d = plain[0].indices[k + 2];
            if (c.reversed) {
                // The extra parentheses around the second vector keep the commas in its braces
                // from being read as separate macro arguments.
                EXPECT_EQ(std::vector<uint16_t>(mesh.indices.begin() + k, mesh.indices.begin() + k + 3),
                          (std::vector<uint16_t>{d, b, a}));
            } else {
                EXPECT_EQ(std::vector<uint16_t>(mesh.indices.begin() + k, mesh.indices.begin() + k + 3),
                          (std::vector<uint16_t>{a, b, d}));
            }
        }
    }
}

TEST_F(MeshingClientTest, NormalsFollowTheInverseTransposeUnderNonUniformScale) {
    // One triangle in the plane x + y = 0.3, its normal (1, 1, 0) / sqrt 2;
    // stretched twice along x, the surface's normal becomes (1, 2, 0) / sqrt 5.
    std::shared_ptr<MeshNode> node = MakeMeshNode(&m_scene, "slope", {{0.3f, 0, 0}, {0, 0.3f, 0}, {0, 0.3f, 0.3f}},
                                                  {{0, 1, 2}});
    // Scaling the normal like a position would give (2, 1, 0), whose dot product with the expected
    // direction is 4 / 5, far outside the tolerance.
    node->SetLocalScale({2.0f, 1.0f, 1.0f});
    AddToRoom(node);
    const MeshBlockData mesh = MeshOf(CapturedBlock({0, 0, 0}), MeshingSettings::kWithNormals);
    ASSERT_EQ(mesh.normals.size(), 3u);
    const glm::vec3 expected = glm::normalize(glm::vec3(1.0f, 2.0f, 0.0f));
    for (const glm::vec3& normal : mesh.normals) {
        // The absolute value accepts either side of the triangle; only the direction of the line
        // is checked.
        EXPECT_NEAR(std::abs(glm::dot(normal, expected)), 1.0f, 1e-5f);
    }
    // 0.3 * 2 = 0.6 is past the block's edge at 0.5, so a face reaching out of its block is kept
    // whole and not clipped.
    EXPECT_NEAR(mesh.vertices[0].x, 0.6f, 1e-5f);
}

TEST_F(MeshingClientTest, ABlockBeyondSixteenBitIndicesKeepsOnlyFacesThatFit) {
    // 300 x 300 quads: 90,601 vertices, 180,000 faces, all in one block.
    m_scene.Sensing().GetObservedGeometrySettings().SetBlockSize(8.0f);
    // Clearing after the size change drops any block made with the old size, and both come before
    // the capture.
    m_cache->Clear();
    AddToRoom(MakeWallX(&m_scene, "grid", 0.5f, -1.0f, -1.0f, 1.0f, 1.0f, 300, 300));
    const MeshBlockData mesh = MeshOf(CapturedBlock({0, 0, 0}), 0);
    // 301 x 301 vertices are more than a 16-bit index can address, so the mesh is filled up to the
    // limit and no further.
    EXPECT_EQ(mesh.vertices.size(), MeshingClient::kMaxBlockVertices);
    EXPECT_EQ(mesh.indices.size() % 3, 0u);
    // Faces with a corner among the dropped vertices are lost, so the count has to lie below
    // 180,000; the lower bound catches a mesh that gave up on far more than it had to.
    EXPECT_GT(mesh.indices.size(), 3u * 100000u);
    EXPECT_LT(mesh.indices.size(), 3u * 180000u);
    for (uint16_t index : mesh.indices) {
        // ASSERT stops at the first bad index; EXPECT could print one failure for each of several
        // hundred thousand.
        ASSERT_LT(index, mesh.vertices.size());
    }
}

// Vertices, normals and confidences are compared exactly, because the same block must give the
// same floats each time. The tag is left out: the second block of a pair carries 8, while the
// reference meshes were made with 7.
void ExpectSameMesh(const MeshBlockData& mesh, const MeshBlockData& expected) {
    EXPECT_EQ(mesh.block, expected.block);
    EXPECT_EQ(mesh.indices, expected.indices);
    EXPECT_EQ(mesh.vertices, expected.vertices);
    EXPECT_EQ(mesh.normals, expected.normals);
    EXPECT_EQ(mesh.confidences, expected.confidences);
}

// A client refills the buffers of the requests it released, and a thread its
// weld: each block's mesh is the one a fresh client generates, whichever
// buffer (of a larger or a smaller block) it took and whatever the thread
// welded before. Each record welds its own vertices: a box of two entries
// over the same 8 positions is 16 vertices.
TEST_F(MeshingClientTest, RefilledBuffersGiveTheMeshesOfFreshOnes) {
    AddToRoom(MakeBoxNode(&m_scene, "box", {0.1f, 0.1f, 0.1f}, {0.4f, 0.4f, 0.4f}));
    // Blocks of 1 m centred on whole metres: the box in the first, the wall
    // in the next along x.
    AddToRoom(MakeWallX(&m_scene, "wall", 1.0f, -0.4f, -0.4f, 0.4f, 0.4f, 20, 20));
    std::shared_ptr<GeometryCacheBlock> boxBlock = CapturedBlock({0, 0, 0});
    std::shared_ptr<GeometryCacheBlock> wallBlock = CapturedBlock({1, 0, 0});
    // If both keys led to one block, the choice between box and wall by block below would mean
    // nothing.
    ASSERT_NE(boxBlock, wallBlock);
    // The references come from a new client each, so no buffer released by an earlier request is
    // behind them.
    const MeshBlockData box = MeshOf(boxBlock, 0x6);
    const MeshBlockData wall = MeshOf(wallBlock, 0x6);
    EXPECT_EQ(box.vertices.size(), 16u);
    EXPECT_EQ(box.indices.size(), 36u);
    // 20 x 20 quads have 21 x 21 = 441 vertices and 2 x 400 faces, which is 2,400 indices.
    EXPECT_EQ(wall.vertices.size(), 21u * 21u);
    EXPECT_EQ(wall.indices.size(), 6u * 20u * 20u);

    std::shared_ptr<MeshingClient> client = NewClient(0x6);
    // The order takes a buffer from large to small and back: the wall's 441 vertices, then the
    // box's 16, then both at once, then each alone again. Data left over from the larger mesh
    // would show up in the smaller one.
    const std::vector<std::vector<std::shared_ptr<GeometryCacheBlock>>> rounds = {
        {wallBlock}, {boxBlock}, {boxBlock, wallBlock}, {wallBlock}, {boxBlock}};
    for (size_t round = 0; round < rounds.size(); ++round) {
        SCOPED_TRACE(round);
        const uint64_t id = client->RequestMeshData(&m_scene, RequestFor(rounds[round], client->GetHandle()));
        Drain(m_queue);
        MeshRequest* data = nullptr;
        ASSERT_EQ(client->GetMeshData(id, &data), MeshingClient::kResultOk);
        ASSERT_EQ(data->blockData.size(), rounds[round].size());
        for (const MeshBlockData& mesh : data->blockData) {
            // Each mesh names the block it came from, which tells which reference belongs to it,
            // also in the round with two blocks.
            ExpectSameMesh(mesh, mesh.block == boxBlock ? box : wall);
        }
        // Releasing is what makes the buffers available to the next round; without it the client
        // would have nothing to refill.
        client->ReleaseMeshDataRequest(id);
    }

    // A buffer kept by its caller and refilled: the same again.
    MeshBlockData reused;
    MeshingSettings settings;
    // These two fields ask for the same as the flags 0x6 used for the references.
    settings.withNormals = true;
    settings.withConfidence = true;
    for (const auto& block : {wallBlock, boxBlock, wallBlock, boxBlock}) {
        // Runs on the test's own thread without a client or the queue, so the weld is reused on
        // this thread as well as on the worker.
        MeshingClient::ExtractBlock(block, 7, settings, reused);
        ExpectSameMesh(reused, block == boxBlock ? box : wall);
    }
}

TEST_F(MeshingClientTest, PollsArePendingUntilTheJobEndsAndNeverWaitForIt) {
    AddToRoom(MakeCube(&m_scene));
    std::shared_ptr<GeometryCacheBlock> block = CapturedBlock({0, 0, 0});
    std::shared_ptr<MeshingClient> client = NewClient(0);
    // Closed before the first request, so its job cannot finish ahead of the polls that expect it
    // to be pending.
    WorkQueueGate gate(m_queue);
    const uint64_t first = client->RequestMeshData(&m_scene, RequestFor({block}, client->GetHandle()));
    // A request without blocks is valid: it gets its own id and ends with an empty mesh list.
    const uint64_t second = client->RequestMeshData(&m_scene, RequestFor({}, client->GetHandle()));
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    MeshRequest* data = nullptr;
    // A pending poll returns at once and leaves data untouched.
    EXPECT_EQ(client->GetMeshData(first, &data), MeshingClient::kResultPending);
    EXPECT_EQ(data, nullptr);
    // Settings changed after the request do not reach it.
    client->SetSettings(Settings(0x6));
    gate.Open();
    // Only after the gate is open; the other way round this would wait on a worker that is still
    // held.
    Drain(m_queue);
    ASSERT_EQ(client->GetMeshData(first, &data), MeshingClient::kResultOk);
    ASSERT_NE(data, nullptr);
    EXPECT_GT(data->retrievedAtMs, 0u);
    // The request carries the settings as they were when it was made, here 0, and so its mesh has
    // no normals.
    EXPECT_EQ(data->settings.flags, 0u);
    ASSERT_EQ(data->blockData.size(), 1u);
    EXPECT_TRUE(data->blockData[0].normals.empty());
    ASSERT_EQ(client->GetMeshData(second, &data), MeshingClient::kResultOk);
    EXPECT_TRUE(data->blockData.empty());

    client->ReleaseMeshDataRequest(first);
    // A released id is unknown from then on. The finished second request still counts until it is
    // released too.
    EXPECT_EQ(client->GetMeshData(first, &data), MeshingClient::kResultFailed);
    EXPECT_EQ(client->GetRequestCount(), 1u);
}

TEST_F(MeshingClientTest, DestroyingAClientWithQueuedJobsIsSafe) {
    AddToRoom(MakeCube(&m_scene));
    std::shared_ptr<GeometryCacheBlock> block = CapturedBlock({0, 0, 0});
    WorkQueueGate gate(m_queue);
    std::weak_ptr<MeshingClient> weak;
    uint64_t handle = 0;
    {
        // The inner scope ends the test's own reference, which leaves the registry as the owner;
        // otherwise the client could not expire below.
        std::shared_ptr<MeshingClient> client = NewClient(0x6);
        handle = client->GetHandle();
        weak = client;
        for (int i = 0; i < 3; ++i) {
            client->RequestMeshData(&m_scene, RequestFor({block}, handle));
        }
    }
    Clients().DestroyClient(handle);
    // Three jobs are still waiting behind the gate at this point, so a queued job must not own its
    // client.
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(Clients().GetClient(handle).expired());
    gate.Open();
    // The three jobs run now, with their client already gone, and have to finish without it.
    Drain(m_queue);
}

TEST_F(MeshingClientTest, HandlesCountOnAndTheRegistryIsCapped) {
    const uint64_t first = Clients().CreateClient(&m_queue);
    EXPECT_GE(first, 2u);
    EXPECT_EQ(Clients().CreateClient(&m_queue), first + 1);
    // Fills the registry to its limit, so the next creation has to be refused.
    while (Clients().GetClientCount() < MeshingClient::kMaxClients) {
        ASSERT_NE(Clients().CreateClient(&m_queue), MeshingClient::kInvalidHandle);
    }
    EXPECT_EQ(Clients().CreateClient(&m_queue), MeshingClient::kInvalidHandle);
    Clients().DestroyClient(first);
    // The destroyed client freed one place, but its handle is not given out again: the new one
    // lies above both earlier handles. An old handle can therefore never reach a newer client.
    EXPECT_GT(Clients().CreateClient(&m_queue), first + 1);

    std::shared_ptr<MeshingClient> client = Clients().GetClient(first + 1).lock();
    ASSERT_TRUE(client);
    // Holds the worker so that no request can finish while the client is filled to its limit.
    WorkQueueGate gate(m_queue);
    for (size_t i = 0; i < MeshingClient::kMaxRequestsPerClient; ++i) {
        ASSERT_NE(client->RequestMeshData(&m_scene, RequestFor({}, first + 1)), 0u);
    }
    // Request ids start at 1, so 0 is free to mean that the request was refused.
    EXPECT_EQ(client->RequestMeshData(&m_scene, RequestFor({}, first + 1)), 0u);
    // The clients are dropped while their jobs are still held; the gate opens as it goes out of
    // scope, before TearDown stops the queue.
    Clients().DestroyAllClients();
    EXPECT_EQ(Clients().GetClientCount(), 0u);
}

}  // namespace
}  // namespace qv
