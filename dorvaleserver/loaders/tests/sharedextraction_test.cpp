// Archives of one name from different folders, loaded at once or side by
// side: a folder a load or a scene uses is never replaced by another
// archive's unpacking, which goes into a folder numbered beside it; each
// load then reads its own archive's files and registers its models under
// its own room.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sparsedeviceevents.pb.h>

#include <utils/osutils.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvaleloaders/extractionfolders.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/roomloader.h>
#include <dorvaleloaders/unzipsettings.h>

#include <utilstestsupport/testpoints.h>

#include <dorvaleloaderstestsupport/heldloads.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::LoaderBench;
using test::TempDirectory;
using test::WriteTextFile;

std::string WholeFileOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Room archives of one name in folders of their own, each with models of
// its own: the archive in folder "one" holds a.obj, the one in "two" b.obj
// and c.obj, the one in "three" d.obj.
struct SameNamedArchives {
    explicit SameNamedArchives(const TempDirectory& dir, const std::string& name) {
        const std::vector<std::vector<std::string>> models = {{"a.obj"}, {"b.obj", "c.obj"}, {"d.obj"}};
        const char* folders[] = {"one", "two", "three"};
        for (size_t i = 0; i < models.size(); ++i) {
            const std::string folder = dir.Path(folders[i]);
            const std::string path = folder + "/" + name;
            EXPECT_TRUE(MakeDirectory(folder) &&
                        test::WriteRoomArchive(path, test::SimpleRoomManifest(models[i]), models[i]))
                << path;
            paths.push_back(path);
            modelFiles.push_back(models[i]);
        }
    }
    std::vector<std::string> paths;
    std::vector<std::vector<std::string>> modelFiles;
};

// Whether folder holds what archive index of archives unpacks: its
// manifest and each of its models, and no model of the others.
bool HoldsArchive(const std::string& folder, const SameNamedArchives& archives, size_t index) {
    if (WholeFileOf(folder + "/RoomInfo.json") != test::SimpleRoomManifest(archives.modelFiles[index])) {
        return false;
    }
    for (size_t other = 0; other < archives.modelFiles.size(); ++other) {
        for (const std::string& model : archives.modelFiles[other]) {
            if (FileExists(folder + "/" + model) != (other == index)) {
                return false;
            }
        }
    }
    return true;
}

// Class of fault: an archive of the name of one in use (another checkout's
// sample room beside the default room) was unpacked over it, under the
// readers of the first. Case by case, what uses the folder the first
// archive unpacked into: a load that settled on it and runs, or the media
// record of a scene whose load kept it. The second archive of the name then
// unpacks into "<folder>.2", the third into "<folder>.3", and the folders
// in use stay as they are. A repeat load of the second archive takes the
// numbered folder that holds it without unpacking, even once the first
// folder is free. A folder nobody uses (its load ended, no scene lists it)
// is the next archive's to replace, as the unpacked-folder cache is.
TEST(SharedExtraction, AFolderInUseIsNeverReplacedByAnotherArchiveOfItsName) {
    enum class Use { HeldByALoad, KeptByAScene, Idle };
    const struct {
        const char* label;
        Use use;
    } cases[] = {
        {"held by a running load", Use::HeldByALoad},
        {"kept by a scene", Use::KeptByAScene},
        {"used by nobody", Use::Idle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory dir;
        const SameNamedArchives archives(dir, "Twin.room");
        const std::string runs = dir.Path("runs");
        const std::string program = dir.Path("countingunzip.sh");
        ASSERT_TRUE(WriteTextFile(program, "#!/bin/sh\necho run >> '" + runs + "'\nexec unzip \"$@\"\n"));
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        UnzipSettings unzip;
        unzip.SetProgram(program);
        const std::string folder = dir.Path("config/Twin");
        auto unpack = [&](size_t index, ExtractionClaim& claim) {
            ArchiveUnpack outcome;
            EXPECT_TRUE(RoomLoader::UnpackRoomZip(archives.paths[index], folder + "/", unzip, nullptr, &outcome))
                << outcome.error;
            claim = std::move(outcome.claim);
            return outcome.folder;
        };

        ExtractionClaim first;
        EXPECT_EQ(unpack(0, first), folder + "/");
        auto record = std::make_shared<MediaRecord>();
        if (c.use != Use::HeldByALoad) {
            Uuid id;
            ASSERT_TRUE(record->AddMediaID(archives.paths[0], MediaRecord::HashType::SHA256, id, Uuid(), Uuid(),
                                           folder + "/"));
            first.Keep(record);
        }
        if (c.use == Use::Idle) {
            // The scene was cleared.
            record->ClearMediaRecord();
        }
        ExtractionClaim second;
        ExtractionClaim third;
        if (c.use == Use::Idle) {
            EXPECT_EQ(unpack(1, second), folder + "/");
            EXPECT_TRUE(HoldsArchive(folder, archives, 1));
            EXPECT_FALSE(FileExists(folder + ".2"));
            continue;
        }
        EXPECT_EQ(unpack(1, second), folder + ".2/");
        EXPECT_EQ(unpack(2, third), folder + ".3/");
        EXPECT_TRUE(HoldsArchive(folder, archives, 0));
        EXPECT_TRUE(HoldsArchive(folder + ".2", archives, 1));
        EXPECT_TRUE(HoldsArchive(folder + ".3", archives, 2));
        EXPECT_EQ(WholeFileOf(runs), "run\nrun\nrun\n");

        // Every load ended and the scene was cleared: the second archive is
        // still found where it is, and reused.
        first.Detach();
        record->ClearMediaRecord();
        second.Detach();
        ExtractionClaim repeat;
        EXPECT_EQ(unpack(1, repeat), folder + ".2/");
        EXPECT_TRUE(HoldsArchive(folder, archives, 0));
        EXPECT_EQ(WholeFileOf(runs), "run\nrun\nrun\n");
    }
}

const std::string kSharedRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();

// Every mesh node below node.
void CollectMeshNodes(const std::shared_ptr<NodeBase>& node, std::vector<std::shared_ptr<MeshNode>>& out) {
    for (const std::weak_ptr<NodeBase>& weak : *node->GetChildren()) {
        std::shared_ptr<NodeBase> child = weak.lock();
        if (!child) {
            continue;
        }
        if (auto mesh = std::dynamic_pointer_cast<MeshNode>(child)) {
            out.push_back(mesh);
        }
        CollectMeshNodes(child, out);
    }
}

// Class of fault: two loads of rooms of one name from two folders at once
// (a session's room and the default room, two clients): the second unpacked
// over the first while the first read its folder, so the first built the
// second's room or lost its models, and the models of one were refused by
// the media record as already registered under the other's room. The first
// load is held right after it settled on its folder; the second loads whole
// meanwhile; then the first goes on. Both rooms are whole, each with its own
// models, each model with a mesh and a media id under its own room's
// archive, and no load reports an error.
TEST(SharedExtraction, TwoLoadsOfSameNamedArchivesAtOnceEachEndWhole) {
    TempDirectory dir;
    const SameNamedArchives archives(dir, "SharedTwin.room");
    const std::string config = test::LoaderTestHome() + ".config/qvhvx/";
    for (const char* leftover : {"SharedTwin", "SharedTwin.2"}) {
        ExtractionFolders::RemoveFolder(config + leftover);
    }
    LoaderBench bench;
    RoomLoader& rooms = bench.Loaders().GetRoomLoader();
    const Uuid ids[2] = {NodeBase::GetNewID(), NodeBase::GetNewID()};
    {
        test::TestPointSchedule schedule;
        const std::shared_ptr<test::ThreadHold> settled = schedule.HoldAt("archive.settled");
        ASSERT_TRUE(rooms.LoadRoom(archives.paths[0], &bench.Server(), ids[0], true, false));
        ASSERT_TRUE(settled->WaitArrived()) << bench.Loaders().TakeLoadErrors();
        EXPECT_TRUE(rooms.LoadRoom(archives.paths[1], &bench.Server(), ids[1], false, false));
        settled->Release();
        ASSERT_TRUE(bench.WaitIdle());
    }
    EXPECT_EQ(bench.Loaders().TakeLoadErrors(), "");
    EXPECT_EQ(test::OutcomesByPath(bench.Events(), kSharedRoomEvent),
              (std::map<std::string, bool>{{archives.paths[0], true}, {archives.paths[1], true}}));
    EXPECT_TRUE(HoldsArchive(config + "SharedTwin", archives, 0));
    EXPECT_TRUE(HoldsArchive(config + "SharedTwin.2", archives, 1));

    std::shared_ptr<MediaRecord> record = bench.GetScene().GetMediaRecord();
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(archives.paths[i]);
        std::shared_ptr<NodeBase> room = bench.GetScene().GetNode(ids[i]).lock();
        ASSERT_NE(room, nullptr);
        std::vector<std::shared_ptr<MeshNode>> meshes;
        CollectMeshNodes(room, meshes);
        ASSERT_EQ(meshes.size(), archives.modelFiles[i].size());
        Uuid archiveId;
        ASSERT_TRUE(record->GetMediaIDForPath(archives.paths[i], archiveId));
        for (const std::shared_ptr<MeshNode>& node : meshes) {
            const std::shared_ptr<Mesh> mesh = node->GetMesh();
            ASSERT_NE(mesh, nullptr) << node->GetName();
            Uuid root;
            EXPECT_TRUE(record->GetRootMediaIDForMediaID(mesh->GetMediaID(), root)) << node->GetName();
            EXPECT_EQ(root, archiveId) << node->GetName();
        }
    }
    bench.GetScene().GetMediaRecord()->ClearMediaRecord();
    for (const char* leftover : {"SharedTwin", "SharedTwin.2"}) {
        ExtractionFolders::RemoveFolder(config + leftover);
    }
}

}  // namespace
}  // namespace qv
