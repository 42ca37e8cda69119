// Mesh extraction: the meshing client's generation of mesh blocks from the
// observed-geometry cache (ExtractBlock: FullCopyMesh and the finishing
// step, normals and confidences on) over every non-empty block, each into
// the block data it filled before, as a client refills the buffers of the
// requests it released; against a plain weld-and-copy of the
// same records' faces (a hash map from source to output vertex and a
// transform of each new position, its buffers new each time), in the same
// run; counter "triangles/s", over the calling thread's CPU time, which does
// all the work, and "faults_per_iteration", the thread's minor page faults
// per iteration (fresh memory the allocator maps and the kernel fills). Two
// scenes: the sample room (block size 1.0) and a 100k-triangle grid model.
// Then the poll that turns a generated request of the room into its channel
// event ("poll to publish": look-up, event built, handed to the producer,
// encoded and sent, released).
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <logging/logger.h>
#include <sampleroom/sampleroomlayout.h>
#include <channels/channelproducertemplate.h>
#include <devicekind/kindchannels.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/zmqmessagemanager.h>
#include <sparsedevice/ieventsender.h>
#include <utils/messageaddress.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include <dorvalegeometrytestsupport/gridmesh.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/trackers/meshingclient.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvaleserver/serializers/dorvalemeshingserializer.h>
#include <dorvalesensing/scenesensing.h>

#include "meshing2.pb.h"

#include "sampleroombench.h"

namespace {

using namespace qv;

// A view that sees everything, capturing whole models.
CaptureView Everything() {
    CaptureView view;
    view.captureMode = kCaptureModeFullMesh | kCaptureModeFullBlock;
    const float h = 1000.0f;
    view.bounds.SetFromCorners(glm::vec3(-h), glm::vec3(h));
    view.planes = {Plane({0, 0, 1}, {0, 0, -h}), Plane({1, 0, 0}, {-h, 0, 0}), Plane({-1, 0, 0}, {h, 0, 0}),
                   Plane({0, 1, 0}, {0, -h, 0}), Plane({0, -1, 0}, {0, h, 0}), Plane({0, 0, -1}, {0, 0, h})};
    return view;
}

struct Scenes {
    DorvaleServer server;
    Scene grid;
    // The grid scene's sensing; the scene keeps it too.
    std::shared_ptr<SceneSensing> gridSensing = SceneSensing::Attach(grid);
    std::vector<std::shared_ptr<GeometryCacheBlock>> roomBlocks;
    std::vector<std::shared_ptr<GeometryCacheBlock>> gridBlocks;

    Scenes() {
        bench::LoadSampleRoom(server, QV_SAMPLEROOM_ARCHIVE);
        roomBlocks = Capture(server.GetScene());

        // 224 x 224 quads: 100,352 triangles over a 4 m square.
        test::GridMeshArrays arrays =
            test::MakeGridMesh(224, [](int i, int j) { return glm::vec3(i / 56.0f - 2.0f, 0.3f, j / 56.0f - 2.0f); });
        auto entry = std::make_shared<MeshEntry>();
        entry->CopyFromIndexedMeshArray(arrays.indices, arrays.positions, {}, glm::mat4(1.0f));
        auto node = std::make_shared<MeshNode>(&grid, "Grid",
                                               std::make_shared<Mesh>("Grid", Mesh::EntryList{entry}),
                                               std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        grid.GetRoomSceneGraph()->AddTopLevelNode(node);
        node->UpdateIfDirty();
        gridBlocks = Capture(grid);
    }
    ~Scenes() {
        server.GetSensing().GetObservedGeometryCache()->Shutdown();
        gridSensing->GetObservedGeometryCache()->Shutdown();
    }

    static std::vector<std::shared_ptr<GeometryCacheBlock>> Capture(Scene& scene) {
        std::shared_ptr<ObservedGeometryCache> cache = SceneSensing::CacheOf(&scene);
        AABB box;
        box.SetFromCorners(glm::vec3(-3.0f, -1.0f, -3.0f), glm::vec3(3.0f, 3.0f, 3.0f));
        std::vector<std::shared_ptr<GeometryCacheBlock>> blocks;
        for (const auto& weak : cache->GetOrCreateBlocks(box)) {
            std::shared_ptr<GeometryCacheBlock> block = weak.lock();
            block->CaptureGeometry(Everything());
            if (!block->IsEmpty()) {
                blocks.push_back(block);
            }
        }
        return blocks;
    }
};

Scenes& Get() {
    static Scenes scenes;
    return scenes;
}

const std::vector<std::shared_ptr<GeometryCacheBlock>>& BlocksOf(int scene) {
    return scene == 0 ? Get().roomBlocks : Get().gridBlocks;
}

// The calling thread's minor page faults so far.
long ThreadMinorFaults() {
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void BM_MeshExtraction(benchmark::State& state) {
    const auto& blocks = BlocksOf(static_cast<int>(state.range(0)));
    MeshingSettings settings;
    settings.withNormals = true;
    settings.withConfidence = true;
    // Filled once before the timing, as the buffers a client kept from the
    // requests it served before: a client's first request fills them afresh.
    std::vector<MeshBlockData> kept(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        MeshingClient::ExtractBlock(blocks[i], 0, settings, kept[i]);
    }
    size_t triangles = 0;
    const long faults = ThreadMinorFaults();
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            MeshingClient::ExtractBlock(blocks[i], 0, settings, kept[i]);
            triangles += kept[i].indices.size() / 3;
            benchmark::DoNotOptimize(kept[i].vertices.data());
        }
    }
    state.counters["triangles/s"] = benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
    state.counters["faults_per_iteration"] = benchmark::Counter(static_cast<double>(ThreadMinorFaults() - faults),
                                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_MeshExtraction)->Arg(0)->Arg(1)->ArgName("grid")->Unit(benchmark::kMillisecond);

// The reference: the same faces welded and copied, positions only.
void BM_PlainWeldAndCopy(benchmark::State& state) {
    const auto& blocks = BlocksOf(static_cast<int>(state.range(0)));
    size_t triangles = 0;
    const long faults = ThreadMinorFaults();
    for (auto _ : state) {
        for (const auto& block : blocks) {
            std::vector<uint32_t> indices;
            std::vector<glm::vec3> vertices;
            for (const GeometryCacheData& record : *block->GetData()) {
                std::shared_ptr<MeshEntry> entry = record.GetEntry().lock();
                const std::vector<uint32_t>& source = entry->GetIndices();
                const std::vector<glm::vec3>& positions = entry->GetPositions();
                std::unordered_map<uint32_t, uint32_t> welded;
                for (uint32_t face : *record.GetFaces()) {
                    for (int k = 0; k < 3; ++k) {
                        const uint32_t v = source[3 * face + k];
                        auto [it, added] = welded.emplace(v, static_cast<uint32_t>(vertices.size()));
                        if (added) {
                            vertices.push_back(glm::vec3(record.GetTransform() * glm::vec4(positions[v], 1.0f)));
                        }
                        indices.push_back(it->second);
                    }
                }
            }
            triangles += indices.size() / 3;
            benchmark::DoNotOptimize(vertices.data());
        }
    }
    state.counters["triangles/s"] = benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
    state.counters["faults_per_iteration"] = benchmark::Counter(static_cast<double>(ThreadMinorFaults() - faults),
                                                                benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PlainWeldAndCopy)->Arg(0)->Arg(1)->ArgName("grid")->Unit(benchmark::kMillisecond);

// The meshing device's mesh channel: its producer sends on a publisher of
// this process, to which a subscriber listens as the hub does.
class MeshChannel {
public:
    MeshChannel() {
        const std::string name = "meshbench." + std::to_string(getpid());
        m_context = ZMQMessageManager::Instance().GetMessageContext(MessageAddress(MessageAddress::LOOPBACK, name, ""));
        AMessagePipeProvider* provider = m_context->GetPipeProvider();
        const MessageAddress address(MessageAddress::LOOPBACK, name, "mesh");
        m_sender = provider->GetEventSender(address, "", false);
        m_listener = provider->GetEventListener(address, "", true);
        if (m_sender == nullptr || m_listener == nullptr) {
            return;
        }
        m_listener->Subscribe("");
        m_producer = std::make_unique<sd::KindProducer<ch::MeshDataEvent>>(m_context, &m_descriptor);
        m_producer->SetEventSender(m_sender);
        // The subscription reaches the publisher asynchronously: hellos until
        // one comes through.
        for (int attempt = 0; attempt < 2000 && !m_connected; ++attempt) {
            m_producer->SendHello();
            m_connected = Drain(5) > 0;
        }
        Drain(50);
    }
    ~MeshChannel() {
        m_producer.reset();
        if (m_context != nullptr) {
            if (m_listener != nullptr) {
                m_context->GetPipeProvider()->DisposePipe(m_listener);
            }
            if (m_sender != nullptr) {
                m_context->GetPipeProvider()->DisposePipe(m_sender);
            }
        }
    }

    bool IsConnected() const { return m_connected; }
    sd::KindProducer<ch::MeshDataEvent>* Producer() { return m_producer.get(); }
    // Takes every message that came, waiting waitMs for the first; how many.
    int Drain(int waitMs = 0) {
        int count = 0;
        for (int wait = waitMs; std::unique_ptr<AMessage>(m_listener->ReceiveNext(wait, nullptr)); wait = 0) {
            ++count;
        }
        return count;
    }

private:
    AMessageContext* m_context = nullptr;
    AMessagePipeEventSender* m_sender = nullptr;
    AMessagePipeEventListener* m_listener = nullptr;
    ChannelDescriptor m_descriptor{"Mesh", "Mesh", ChannelTypeName<ch::MeshDataEvent>::kValue, "", false, true};
    std::unique_ptr<sd::KindProducer<ch::MeshDataEvent>> m_producer;
    bool m_connected = false;
};

// A request of every room block, generated as the server's meshing worker
// does (outside the timing), then the serializer's poll that builds its
// event, hands it to the mesh channel's producer (encoded and sent to a
// subscriber) and releases the request. The client has no work queue of its
// own: the benchmark generates each request itself, as the queue's job
// would.
void BM_PollToPublish(benchmark::State& state) {
    Scenes& scenes = Get();
    MeshChannel channel;
    if (!channel.IsConnected()) {
        state.SkipWithError("the mesh channel's subscriber never heard its publisher");
        return;
    }
    const std::shared_ptr<TrackerManager>& trackers = scenes.server.GetSensing().GetTrackerManager();
    const uint64_t handle = trackers->GetMeshingClients().CreateClient(nullptr);
    std::shared_ptr<MeshingClient> client = trackers->GetMeshingClients().GetClient(handle).lock();
    sd::QVMeshingSettings settings;
    settings.set_flags(0x6);
    settings.set_reserved_param_a(0.0f);
    settings.set_reserved_param_b(0.0f);
    client->SetSettings(settings);
    sd::QVMeshingRequestMesh request;
    for (const auto& block : scenes.roomBlocks) {
        sd::QVMeshingBlockRequest* entry = request.add_blocks();
        entry->mutable_block_id()->add_data(block->GetID().GetFirstWord());
        entry->mutable_block_id()->add_data(block->GetID().GetSecondWord());
        entry->set_block_tag(0);
    }
    DorvaleMeshingSerializer serializer(trackers);
    serializer.Init(nullptr, channel.Producer());
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t id = client->RequestMeshData(&scenes.server.GetScene(), request);
        client->GenerateMeshData(&scenes.server.GetScene(), id);
        channel.Drain();
        state.ResumeTiming();
        if (serializer.PollForMesh(handle, id) != static_cast<int>(MeshingClient::kResultOk)) {
            state.SkipWithError("the poll did not publish the mesh");
            break;
        }
    }
    trackers->GetMeshingClients().DestroyClient(handle);
    // What one poll publishes (the iteration time is one poll's).
    state.counters["blocks_per_poll"] = static_cast<double>(scenes.roomBlocks.size());
}
BENCHMARK(BM_PollToPublish)->Unit(benchmark::kMicrosecond);

}  // namespace

QV_BENCHMARK_MAIN();
