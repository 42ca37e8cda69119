// Every format the model importer registers, fed files made by rule: noise
// behind each format's magic bytes, small well-formed files and their seeded
// mutations, node trees nested past the depths that crashed the importer.
// Each import ends with a clear error or a scene that passes the scene
// checks, and this process lives; a room naming such a model is refused.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <assimp/scene.h>

#include <sparsedeviceevents.pb.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalemodelimport/modelfilevalidator.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvaleloaders/loadermanager.h>
#include <utils/sanitizerslowdown.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvaleloaderstestsupport/modelformatfiles.h>
#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::ModelFile;
using test::TempDirectory;

// A file that hangs the importer is ended by the time-out, a clear end as any
// other; files made here import in well under a second.
constexpr int64_t kImportTimeoutMs = 5000 * kSanitizerSlowdown;
constexpr int64_t kImportMemoryBytes = int64_t{2} << 30;
constexpr size_t kImportThreads = 4;

struct Ended {
    std::string label;
    std::string path;
    bool imported = false;
    std::string error;
};

// Writes each file into directory and imports them all, several at once.
std::vector<Ended> ImportAll(const TempDirectory& directory, const std::vector<ModelFile>& files) {
    std::vector<Ended> ends(files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        ends[i].label = files[i].label + " (." + files[i].extension + ")";
        ends[i].path = directory.Path("m" + std::to_string(i) + "." + files[i].extension);
        EXPECT_TRUE(test::WriteTextFile(ends[i].path, files[i].bytes)) << ends[i].path;
    }
    test::ImportPoolBounds bounds;
    bounds.helpers = kImportThreads;
    bounds.timeoutMs = kImportTimeoutMs;
    bounds.helperMemoryBytes = kImportMemoryBytes;
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (size_t t = 0; t < kImportThreads; ++t) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < ends.size(); i = next++) {
                std::unique_ptr<ImportedModel> model = pool->Import(ends[i].path, ends[i].error);
                const aiScene* scene = model ? model->scene.get() : nullptr;
                std::string invalid;
                ends[i].imported = scene != nullptr;
                if (scene && !ModelFileValidator::CheckScene(*scene, invalid)) {
                    ends[i].error = "a scene that fails its checks: " + invalid;
                    ends[i].imported = false;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return ends;
}

// How each import ended, by kind, for the test's output: how many were
// imported, refused by the importer or the checks, and each file that ended
// the helper.
std::string Summary(const std::vector<Ended>& ends) {
    size_t imported = 0;
    size_t refused = 0;
    std::string text;
    for (const Ended& end : ends) {
        if (end.imported) {
            ++imported;
        } else if (end.error.rfind("the model importer ", 0) == 0) {
            text += "  " + end.label + ": " + end.error + "\n";
        } else {
            ++refused;
        }
    }
    return "  " + std::to_string(imported) + " imported, " + std::to_string(refused) + " refused\n" + text;
}

// A clear end: a scene, or a reason that is neither empty nor a sign that
// the stream between the helper and this process is at fault.
void ExpectClearEnds(const std::vector<Ended>& ends) {
    for (const Ended& end : ends) {
        SCOPED_TRACE(end.label);
        if (!end.imported) {
            EXPECT_FALSE(end.error.empty());
            EXPECT_EQ(end.error.find("handed back a malformed result"), std::string::npos) << end.error;
            EXPECT_EQ(end.error.find("a scene that fails"), std::string::npos) << end.error;
            EXPECT_EQ(end.error.find("could not be started"), std::string::npos) << end.error;
            // No importer reading these files makes a call outside its
            // sandbox: such an end would mean the sandbox forbids what
            // importing needs.
            EXPECT_EQ(end.error.find("sandbox"), std::string::npos) << end.error;
        }
    }
    std::cout << ends.size() << " imports:\n" << Summary(ends);
}

TEST(ModelFormats, NoiseBehindEachRegisteredFormatsMagicBytes) {
    const std::vector<std::string> extensions = test::RegisteredModelExtensions();
    ASSERT_GE(extensions.size(), 40u);
    std::mt19937 random(70);
    std::vector<ModelFile> files;
    for (const std::string& extension : extensions) {
        const std::vector<ModelFile> noise = test::NoiseModelFiles(extension, random);
        files.insert(files.end(), noise.begin(), noise.end());
    }
    TempDirectory directory;
    ExpectClearEnds(ImportAll(directory, files));
}

TEST(ModelFormats, WellFormedFilesOfEachFormatAndTheirMutations) {
    TempDirectory directory;
    const std::vector<ModelFile> seeds = test::SeedModelFiles(directory.Path(""));
    // Every registered format has a well-formed file, but for the binary
    // formats no exporter writes (noise covers those).
    const std::set<std::string> binaryOnly = {"3d",  "blend", "bsp", "hmp", "iqm", "lwo", "lxo", "md2",
                                              "md3", "mdc",   "mdl", "mesh", "ms3d", "ndo", "pk3", "pmx",
                                              "q3o", "q3s",   "sib", "ter", "uc",   "zgl"};
    std::set<std::string> covered;
    for (const ModelFile& seed : seeds) {
        covered.insert(seed.extension);
    }
    for (const std::string& extension : test::RegisteredModelExtensions()) {
        EXPECT_TRUE(covered.count(extension) > 0 || binaryOnly.count(extension) > 0) << extension;
    }

    std::mt19937 random(71);
    std::vector<ModelFile> files = seeds;
    for (const ModelFile& seed : seeds) {
        const std::vector<ModelFile> mutated = test::MutatedModelFiles(seed, 2, random);
        files.insert(files.end(), mutated.begin(), mutated.end());
    }
    const std::vector<Ended> ends = ImportAll(directory, files);
    ExpectClearEnds(ends);
    // The round trip through the helper keeps what the formats that carry
    // it hold.
    const std::set<std::string> mustLoad = {"exported obj (.obj)", "exported collada (.dae)", "exported glb2 (.glb)",
                                            "exported plyb (.ply)", "exported stlb (.stl)", "exported assbin (.assbin)",
                                            "off (.off)", "ac3d (.ac)"};
    for (const Ended& end : ends) {
        if (mustLoad.count(end.label) > 0) {
            EXPECT_TRUE(end.imported) << end.label << ": " << end.error;
        }
    }
}

TEST(ModelFormats, NodeTreesNestedPastTheDepthsThatCrashedTheImporter) {
    TempDirectory directory;
    ExpectClearEnds(ImportAll(directory, test::DeepModelFiles(1.2)));
}

// Out-of-range indices: every number of every well-formed text file in turn
// would be many imports; a face index far past the vertices stands for them
// where it crashed the importer.
TEST(ModelFormats, AFaceIndexPastTheVerticesIsAnErrorAsAModelAndInARoom) {
    TempDirectory directory;
    const std::vector<ModelFile> files = {test::AseWithFaceIndex(99999), test::AseWithFaceIndex(0xFFFFFFFFu),
                                          test::DeepModelFiles(1.2).front()};
    test::LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    loaders.TakeLoadErrors();
    const std::string roomLoaded = sd::RoomLoadCompletedEvent().GetTypeName();
    const std::string modelLoaded = sd::ModelLoadCompletedEvent().GetTypeName();
    size_t loads = 0;
    for (const ModelFile& file : files) {
        SCOPED_TRACE(file.label);
        const std::string name = "m" + std::to_string(loads) + "." + file.extension;
        ASSERT_TRUE(test::WriteTextFile(directory.Path(name), file.bytes));
        ASSERT_TRUE(test::WriteTextFile(directory.Path("r.json"), test::SimpleRoomManifest({name})));
        ++loads;
        test::LogCapture log;
        ASSERT_TRUE(loaders.GetNodeLoader().LoadNodeAsync(&bench.GetScene(), directory.Path(name), true, Uuid(), 0,
                                                          NodeBase::GetNewID(), false, true));
        ASSERT_TRUE(bench.Events().WaitFor(modelLoaded, loads, kImportTimeoutMs));
        sd::ModelLoadCompletedEvent model;
        ASSERT_TRUE(model.ParseFromString(bench.Events().Payloads(modelLoaded).back()));
        EXPECT_FALSE(model.success());

        ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(directory.Path("r.json"), &bench.Server(), Uuid(), true, true));
        ASSERT_TRUE(bench.Events().WaitFor(roomLoaded, loads, kImportTimeoutMs));
        ASSERT_TRUE(bench.WaitIdle(kImportTimeoutMs));
        sd::RoomLoadCompletedEvent room;
        ASSERT_TRUE(room.ParseFromString(bench.Events().Payloads(roomLoaded).back()));
        EXPECT_FALSE(room.success());

        // Once for the model, once for the room, each naming the file.
        size_t named = 0;
        for (const test::LoggedLine& line : log.Lines()) {
            named += line.level == kLogError && line.text.rfind("Unable to load mesh: ", 0) == 0 &&
                             line.text.find(name) != std::string::npos
                         ? 1
                         : 0;
        }
        EXPECT_EQ(named, 2u);
        EXPECT_NE(loaders.TakeLoadErrors().find("Unable to load mesh"), std::string::npos);
    }
}

}  // namespace
}  // namespace qv
