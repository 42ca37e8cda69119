// Loading rooms and models through the loaders against reading the same
// model files with the model importer alone (ImportRoomModels,
// ImportBigModel: Importer::ReadFile with the flags the mesh node reads
// with), in the same run:
// - the sample room from its packed archive, as a user's first load meets it
//   (LoadRoomArchiveFirstTime: the extraction folder removed before each
//   load, untimed, so each load launches unzip once and checks, stamps and
//   moves what it unpacked) and as a repeat load (LoadRoomArchiveUnpackedAlready:
//   the folder and its stamp are there, nothing is launched); the first
//   load's counters give a bare launch of unzip on the same archive into a
//   fresh folder, timed in the same iterations, and its share of the load;
// - the sample room's unpacked manifest (no archive at all);
// - one model of about 100k triangles through the node loader;
// - the route every load's models take (ImportInChild: the scene's pool of
//   warm import helpers, the sample room's models in parallel) against the
//   importer in this process (ImportInProcess), in wall time per model;
// - a model of an asset pack whose textures lie beside it against one whose
//   textures lie in the pack's sibling folders, granted by the server's file
//   broker (ImportPackModel).
// Each load starts from an empty scene with its resources freed, so nothing
// is served from the resource manager's cache. The references count their
// thread's minor page faults ("faults/iteration", "faults/model"): memory
// the server gives back under them would show as pages faulted in afresh.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/postprocess.h>
#include <assimp/scene.h>

#include <logging/logger.h>
#include <sparsedevice/ieventsender.h>
#include <sampleroom/sampleroomlayout.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalescene/core/scene.h>
#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvaleloaders/loadermanager.h>

#include "benchhome.h"
#include "sampleroombench.h"

namespace {

using namespace qv;

// The mesh node's import flags.
constexpr unsigned kImportFlags = aiProcess_CalcTangentSpace | aiProcess_JoinIdenticalVertices |
                                  aiProcess_Triangulate | aiProcess_GenNormals | aiProcess_PreTransformVertices |
                                  aiProcess_SortByPType | aiProcess_GenUVCoords | aiProcess_TransformUVCoords;
const std::vector<std::string> kRoomModels = {"Floor.obj",    "Ceiling.obj",  "WallNorth.obj", "WallSouth.obj",
                                              "WallWest.obj", "WallEast.obj", "Table.obj",     "Cabinet.obj"};

struct Fixture {
    // Scratch files: the private home main made (the extraction folders are
    // in its configuration folder too).
    std::string work = bench::UsePrivateHome();
    std::string archive;   // the sample room
    std::string unpacked;  // its extraction folder
    std::string bigModel;  // ~100k triangles
    DorvaleServer server;

    Fixture() {
        server.GetScene().InitEventSender(std::make_shared<bench::NoEvents>());
        archive = QV_SAMPLEROOM_ARCHIVE;
        std::string folder;
        RoomLoader::GetExtractionPath(archive, folder);
        unpacked = folder;
        bigModel = work + "grid.obj";
        WriteGrid(bigModel, 224);  // 2 x 224 x 224 = 100352 triangles
    }

    // A wavy height field of n x n quads.
    static void WriteGrid(const std::string& path, int n) {
        std::ofstream out(path);
        for (int z = 0; z <= n; ++z) {
            for (int x = 0; x <= n; ++x) {
                out << "v " << x * 0.01 << " " << 0.05 * std::sin(x * 0.1) * std::cos(z * 0.1) << " " << z * 0.01
                    << "\n";
            }
        }
        for (int z = 0; z < n; ++z) {
            for (int x = 0; x < n; ++x) {
                const int a = z * (n + 1) + x + 1;
                const int b = a + 1;
                const int c = a + n + 1;
                const int d = c + 1;
                out << "f " << a << " " << c << " " << b << "\nf " << b << " " << c << " " << d << "\n";
            }
        }
    }

    // An empty scene whose resources are freed.
    void Reset() {
        server.GetScene().ClearScene(true, false, false);
        server.GetScene().CleanResources(true, false);
    }
};

Fixture& GetFixture() {
    static Fixture fixture;
    return fixture;
}

// The minor page faults of the calling thread so far: a reference whose
// iterations fault in pages afresh (memory given back under it) shows them.
int64_t ThreadMinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

// Removes a folder and what it holds; false when it is still there.
bool RemoveFolder(const std::string& folder) {
    std::ostringstream errors;
    RemoveDirectoryRecursive(folder, errors);
    return !IsDirectory(folder);
}

void LoadRoomArchiveUnpackedAlready(benchmark::State& state) {
    Fixture& f = GetFixture();
    RoomLoader& rooms = f.server.GetLoaderManager().GetRoomLoader();
    // Unpacked once, outside the timing.
    if (!FileExists(f.unpacked + "RoomInfo.json")) {
        rooms.LoadRoom(f.archive, &f.server, Uuid(), false, false);
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.Reset();
        state.ResumeTiming();
        if (!rooms.LoadRoom(f.archive, &f.server, Uuid(), false, false)) {
            state.SkipWithError("the room did not load");
            break;
        }
    }
}

// Manual time: the load only. Each iteration also launches unzip alone on
// the same archive into a fresh folder, as the loader launches it (output
// captured), for the launch's share of a first load.
void LoadRoomArchiveFirstTime(benchmark::State& state) {
    Fixture& f = GetFixture();
    RoomLoader& rooms = f.server.GetLoaderManager().GetRoomLoader();
    const std::string bare = f.work + "bareunzip";
    using Clock = std::chrono::steady_clock;
    Clock::duration loads{};
    Clock::duration launches{};
    for (auto _ : state) {
        f.Reset();
        if (!RemoveFolder(f.unpacked) || !RemoveFolder(bare)) {
            state.SkipWithError("an extraction folder could not be removed");
            break;
        }
        Clock::time_point start = Clock::now();
        const bool loaded = rooms.LoadRoom(f.archive, &f.server, Uuid(), false, false);
        const Clock::duration load = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(load).count());
        loads += load;
        start = Clock::now();
        const ProcessResult unzipped =
            ProcessFactory({"unzip", "-o", "-q", f.archive, "-d", bare}).CaptureOutput().Spawn().Wait(60000);
        launches += Clock::now() - start;
        if (!loaded || unzipped.kind != ProcessResult::Exited || unzipped.code != 0) {
            state.SkipWithError(loaded ? "unzip failed" : "the room did not load");
            break;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["unzip_ms"] = std::chrono::duration<double, std::milli>(launches).count() / iterations;
    state.counters["unzip_share"] = std::chrono::duration<double>(launches).count() /
                                    std::chrono::duration<double>(loads).count();
}

void LoadRoomManifest(benchmark::State& state) {
    Fixture& f = GetFixture();
    RoomLoader& rooms = f.server.GetLoaderManager().GetRoomLoader();
    // Unpacked once, outside the timing.
    if (!FileExists(f.unpacked + "RoomInfo.json")) {
        rooms.LoadRoom(f.archive, &f.server, Uuid(), false, false);
    }
    for (auto _ : state) {
        state.PauseTiming();
        f.Reset();
        state.ResumeTiming();
        if (!rooms.LoadRoom(f.unpacked + "RoomInfo.json", &f.server, Uuid(), false, false)) {
            state.SkipWithError("the room did not load");
            break;
        }
    }
}

void ImportRoomModels(benchmark::State& state) {
    Fixture& f = GetFixture();
    if (!FileExists(f.unpacked + "RoomInfo.json")) {
        f.server.GetLoaderManager().GetRoomLoader().LoadRoom(f.archive, &f.server, Uuid(), false, false);
    }
    const int64_t faults = ThreadMinorFaults();
    for (auto _ : state) {
        for (const std::string& model : kRoomModels) {
            Assimp::Importer importer;
            const aiScene* scene = importer.ReadFile(f.unpacked + model, kImportFlags);
            if (scene == nullptr) {
                state.SkipWithError("the importer did not read a model");
                return;
            }
            benchmark::DoNotOptimize(scene);
        }
    }
    state.counters["faults/iteration"] =
        static_cast<double>(ThreadMinorFaults() - faults) / static_cast<double>(state.iterations());
}

void LoadBigModel(benchmark::State& state) {
    Fixture& f = GetFixture();
    NodeLoader& nodes = f.server.GetLoaderManager().GetNodeLoader();
    for (auto _ : state) {
        state.PauseTiming();
        f.Reset();
        state.ResumeTiming();
        Uuid id;
        if (!nodes.LoadNode(&f.server.GetScene(), f.bigModel, true, Uuid(), id, 0, Uuid(), false, false)) {
            state.SkipWithError("the model did not load");
            break;
        }
    }
}

void ImportBigModel(benchmark::State& state) {
    Fixture& f = GetFixture();
    for (auto _ : state) {
        Assimp::Importer importer;
        const aiScene* scene = importer.ReadFile(f.bigModel, kImportFlags);
        if (scene == nullptr) {
            state.SkipWithError("the importer did not read the model");
            break;
        }
        benchmark::DoNotOptimize(scene);
    }
}

BENCHMARK(ImportRoomModels)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadRoomManifest)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadRoomArchiveUnpackedAlready)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadRoomArchiveFirstTime)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(ImportBigModel)->Unit(benchmark::kMillisecond);
BENCHMARK(LoadBigModel)->Unit(benchmark::kMillisecond);

// One model read in this process (Importer::ReadFile with the mesh node's
// flags) against the route every load takes (the scene's ModelImportPool: a
// warm helper process per model at once, their streams, the checks), per
// model: the sample room's eight models (argument 0) and a mesh of about 1 MB
// (argument 1). In process the models are read one after another, as the
// server read its own; through the pool they are asked for as a room load
// asks (queued ahead for one load, then taken in order) and run in
// parallel. Times are wall times (the helpers' work is not this thread's),
// and "wall_ms/model" is the wall time of an iteration over its models.
void ModelImportRoute(benchmark::State& state, bool child) {
    Fixture& f = GetFixture();
    if (!FileExists(f.unpacked + "RoomInfo.json")) {
        f.server.GetLoaderManager().GetRoomLoader().LoadRoom(f.archive, &f.server, Uuid(), false, false);
    }
    std::vector<std::string> models;
    if (state.range(0) == 0) {
        for (const std::string& model : kRoomModels) {
            models.push_back(f.unpacked + model);
        }
    } else {
        models.push_back(f.work + "grid1mb.obj");
        if (!FileExists(models.back())) {
            Fixture::WriteGrid(models.back(), 110);  // 1.0 MB, 24,200 triangles
        }
    }
    ModelImportPool& pool = f.server.GetScene().GetModelImports();
    using Clock = std::chrono::steady_clock;
    Clock::duration wall{};
    const int64_t faults = ThreadMinorFaults();
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        // One load's imports.
        auto account = std::make_shared<LoadImportAccount>();
        LoadImportAccount::Scope scope(account);
        if (child) {
            pool.Prefetch(models);
        }
        for (const std::string& model : models) {
            std::string error;
            std::unique_ptr<ImportedModel> imported;
            Assimp::Importer importer;
            const aiScene* scene = child ? (imported = pool.Import(model, error)) ? imported->scene.get() : nullptr
                                         : importer.ReadFile(model, kImportFlags);
            if (scene == nullptr) {
                state.SkipWithError(("the model did not import: " + error).c_str());
                return;
            }
            benchmark::DoNotOptimize(scene);
        }
        account->Close();
        wall += Clock::now() - start;
    }
    state.counters["models"] = static_cast<double>(models.size());
    state.counters["wall_ms/model"] = std::chrono::duration<double, std::milli>(wall).count() /
                                      static_cast<double>(state.iterations() * models.size());
    state.counters["faults/model"] = static_cast<double>(ThreadMinorFaults() - faults) /
                                     static_cast<double>(state.iterations() * models.size());
}

void ImportInProcess(benchmark::State& state) {
    ModelImportRoute(state, false);
}

void ImportInChild(benchmark::State& state) {
    ModelImportRoute(state, true);
}

// The helpers start with the first import; the warm-up keeps their start
// out of the figures, as a running server keeps them warm between loads.
BENCHMARK(ImportInProcess)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ImportInChild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

// A 1 x 1 RGBA PNG.
constexpr unsigned char kPixelPng[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
    0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D,
    0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
constexpr int kPackTextures = 8;

// A model of an asset pack in folder (made once): models/m.obj, a mesh of
// about 1 MB whose eight materials each name a texture; its material
// library and textures beside it, or (siblings) in the pack's materials/ and
// textures/ folders, each of those files asked of the server then.
std::string MakePackModel(const std::string& folder, bool siblings) {
    const std::string model = folder + "models/m.obj";
    if (FileExists(model)) {
        return model;
    }
    for (const char* sub : {"", "models/", "materials/", "textures/"}) {
        MakeDirectory(folder + sub);
    }
    const std::string materials = siblings ? "../materials/" : "";
    const std::string textures = siblings ? "../textures/" : "";
    std::ofstream library(folder + (siblings ? "materials/" : "models/") + "m.mtl");
    for (int i = 0; i < kPackTextures; ++i) {
        library << "newmtl M" << i << "\nmap_Kd " << textures << "t" << i << ".png\n";
        std::ofstream(folder + (siblings ? "textures/" : "models/") + "t" + std::to_string(i) + ".png",
                      std::ios::binary)
            .write(reinterpret_cast<const char*>(kPixelPng), sizeof(kPixelPng));
    }
    Fixture::WriteGrid(folder + "models/grid.obj", 110);
    std::ifstream grid(folder + "models/grid.obj");
    std::ofstream out(model);
    out << "mtllib " << materials << "m.mtl\n";
    int material = 0;
    int faces = 0;
    for (std::string line; std::getline(grid, line);) {
        if (line.rfind("f ", 0) == 0 && faces++ % 3000 == 0 && material < kPackTextures) {
            out << "usemtl M" << material++ << "\n";
        }
        out << line << "\n";
    }
    return model;
}

// The broker's cost: one model of an asset pack through the pool (a warm
// helper), its eight textures and material library beside it (argument 0:
// the helper reads them itself) against the same files in the pack's
// sibling folders (argument 1: the helper asks the server for each, which
// looks it up beneath the pack on a thread of its own, checks and opens
// it), in wall time per model.
void ImportPackModel(benchmark::State& state) {
    Fixture& f = GetFixture();
    const bool siblings = state.range(0) == 1;
    const std::string model = MakePackModel(f.work + (siblings ? "pack-siblings/" : "pack-beside/"), siblings);
    ModelImportPool& pool = f.server.GetScene().GetModelImports();
    size_t textures = 0;
    for (auto _ : state) {
        auto account = std::make_shared<LoadImportAccount>();
        LoadImportAccount::Scope scope(account);
        std::string error;
        const std::unique_ptr<ImportedModel> imported = pool.Import(model, error);
        if (!imported) {
            state.SkipWithError(("the model did not import: " + error).c_str());
            return;
        }
        textures = imported->textures.images.size();
        benchmark::DoNotOptimize(imported->scene.get());
        account->Close();
    }
    state.counters["textures"] = static_cast<double>(textures);
}

BENCHMARK(ImportPackModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinWarmUpTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    // Before anything reads the home directory.
    qv::bench::UsePrivateHome();
    // The loaders' warnings per load are not what is measured.
    qv::Logger::Get().SetVerbosity(qv::kLogError);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
