// Mesh extraction: the meshing client's generation of mesh blocks from the
// observed-geometry cache (FullCopyMesh and the finishing step, normals and
// confidences on) over every non-empty block, against a plain weld-and-copy
// of the same records' faces (a hash map from source to output vertex and a
// transform of each new position), in the same run; counter "triangles" per
// second. Two scenes: the sample room (block size 1.0) and a 100k-triangle
// grid model. Then the poll that turns a generated request of the room into
// its channel event ("poll to publish": look-up, event built, handed to the
// producer, released).
#include <benchmark/benchmark.h>

#include "benchhome.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <logging/logger.h>
#include <sampleroom/sampleroomlayout.h>
#include <sparsedevice/ieventsender.h>
#include <utils/threadedworkqueue.h>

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

void BM_MeshExtraction(benchmark::State& state) {
    const auto& blocks = BlocksOf(static_cast<int>(state.range(0)));
    MeshingSettings settings;
    settings.withNormals = true;
    settings.withConfidence = true;
    size_t triangles = 0;
    for (auto _ : state) {
        for (const auto& block : blocks) {
            MeshBlockData data;
            MeshingClient::FullCopyMesh(*block, data, true);
            MeshingClient::GenerateMeshedDataBlock(data, settings);
            triangles += data.indices.size() / 3;
            benchmark::DoNotOptimize(data.vertices.data());
        }
    }
    state.counters["triangles"] = benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeshExtraction)->Arg(0)->Arg(1)->ArgName("grid")->Unit(benchmark::kMillisecond);

// The reference: the same faces welded and copied, positions only.
void BM_PlainWeldAndCopy(benchmark::State& state) {
    const auto& blocks = BlocksOf(static_cast<int>(state.range(0)));
    size_t triangles = 0;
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
    state.counters["triangles"] = benchmark::Counter(static_cast<double>(triangles), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainWeldAndCopy)->Arg(0)->Arg(1)->ArgName("grid")->Unit(benchmark::kMillisecond);

// A generated request of every room block, then the serializer's poll that
// builds its event and releases it (no producer: the hand-over is a pointer
// move).
void BM_PollToPublish(benchmark::State& state) {
    Scenes& scenes = Get();
    ThreadedWorkQueue queue;
    const std::shared_ptr<TrackerManager>& trackers = scenes.server.GetSensing().GetTrackerManager();
    const uint64_t handle = trackers->GetMeshingClients().CreateClient(&queue);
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
    for (auto _ : state) {
        state.PauseTiming();
        const uint64_t id = client->RequestMeshData(&scenes.server.GetScene(), request);
        client->GenerateMeshData(&scenes.server.GetScene(), id);
        state.ResumeTiming();
        benchmark::DoNotOptimize(serializer.PollForMesh(handle, id));
    }
    trackers->GetMeshingClients().DestroyClient(handle);
}
BENCHMARK(BM_PollToPublish)->Unit(benchmark::kMicrosecond);

}  // namespace

QV_BENCHMARK_MAIN();
