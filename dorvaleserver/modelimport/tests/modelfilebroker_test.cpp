// The files a model names outside its folder, read through the server: what a
// model's asset pack is, the broker's rules of what it grants from it (on the
// broker itself), the model's own open under the same rules of permission
// and bound, asset packs of sibling folders loading whole, a file not
// read getting one line that names it, says why and what to do, and a folder
// swapped for a link to "/" while models load never widening what a helper
// reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <assimp/material.h>
#include <assimp/scene.h>

#include <dorvalemodelimport/loadimportaccount.h>
#include <dorvalemodelimport/modelimportpool.h>
#include <dorvalemodelimport/modelimportstream.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalemodelimporttestsupport/importpools.h>
#include <dorvalemodelimporttestsupport/logcapture.h>
#include <dorvalemodelimporttestsupport/modelfixtures.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>
#include <logging/osservices.h>
#include <utilstestsupport/testpoints.h>
#include <utilstestsupport/testwaits.h>

#include "broker/modelfilebroker.h"
#include "broker/openedmodel.h"

namespace qv {
namespace {

using test::TempDirectory;

using test::kTexturedTriangleObj;
// The warnings and errors logged.
std::vector<std::string> Warnings(const test::LogCapture& log) {
    std::vector<std::string> found;
    for (const test::LoggedLine& line : log.Lines()) {
        if (line.level <= kLogWarning) {
            found.push_back(line.text);
        }
    }
    return found;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class ModelFileBrokerTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return m_directory.Path(name); }
    void Folder(const std::string& name) { ASSERT_EQ(mkdir(Path(name).c_str(), 0700), 0) << name; }
    void File(const std::string& name, const std::string& text) { ASSERT_TRUE(test::WriteTextFile(Path(name), text)); }
    // path imported for a load of its own; with room, a load of the room
    // whose folder that is.
    std::unique_ptr<ImportedModel> Import(ModelImportPool& pool, const std::string& path, std::string& error,
                                          const std::string& room = "") {
        auto account = std::make_shared<LoadImportAccount>();
        account->SetRoomFolder(room);
        LoadImportAccount::Scope scope(account);
        return pool.Import(path, error);
    }

    TempDirectory m_directory;
    const std::string m_png = test::MakeImageFile(test::ImageFileFormat::Png, 2, 1);
};

// The same file (device and inode) behind two descriptors.
bool SameFile(int one, int other) {
    struct stat a {};
    struct stat b {};
    return fstat(one, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folders and each request carry the descriptors the server opened, and
// the helper takes none without them: folders without their descriptors and
// a request for a model without its file are refused; an answer to an ask
// carries the granted file or none.
TEST(ModelImportStreamDescriptors, TheFoldersAndRequestsCarryWhatTheServerOpened) {
    TempDirectory directory;
    ASSERT_TRUE(test::WriteTextFile(directory.Path("m.obj"), kTexturedTriangleObj));
    const OwnedDescriptor folder(open(directory.Path("").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const OwnedDescriptor file(open(directory.Path("m.obj").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(folder && file);
    int ends[2] = {-1, -1};
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const OwnedDescriptor server(ends[0]);
    const OwnedDescriptor helper(ends[1]);
    std::vector<std::string> folders;
    std::vector<OwnedDescriptor> received;
    bool end = false;
    std::string error;

    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), modelstream::EncodeFolders({"/rooms/a"}), {folder.Get()}));
    ASSERT_TRUE(modelstream::ReadFolders(helper.Get(), folders, end, error, &received)) << error;
    ASSERT_EQ(received.size(), 1u);
    EXPECT_TRUE(SameFile(received[0].Get(), folder.Get()));
    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), modelstream::EncodeFolders({"/rooms/a"}), {}));
    EXPECT_FALSE(modelstream::ReadFolders(helper.Get(), folders, end, error, &received));
    EXPECT_FALSE(end);
    EXPECT_EQ(error, "1 folders with 0 descriptors");

    modelstream::Request request;
    request.path = "/rooms/a/m.obj";
    modelstream::Request read;
    OwnedDescriptor model;
    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), modelstream::EncodeRequest(request), {file.Get()}));
    ASSERT_TRUE(modelstream::ReadRequest(helper.Get(), read, end, error, &model)) << error;
    EXPECT_EQ(read.path, request.path);
    EXPECT_TRUE(SameFile(model.Get(), file.Get()));
    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), modelstream::EncodeRequest(request), {}));
    EXPECT_FALSE(modelstream::ReadRequest(helper.Get(), read, end, error, &model));
    EXPECT_EQ(error, "a request with 0 descriptors, not its model file's");

    OwnedDescriptor granted;
    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), std::string(modelstream::kGranted, 4), {file.Get()}));
    ASSERT_TRUE(modelstream::ReadAnswer(helper.Get(), granted));
    EXPECT_TRUE(SameFile(granted.Get(), file.Get()));
    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), std::string(modelstream::kNotGranted, 4), {}));
    ASSERT_TRUE(modelstream::ReadAnswer(helper.Get(), granted));
    EXPECT_FALSE(granted);
    // Granted without a file is out of shape.
    ASSERT_TRUE(modelstream::SendWithDescriptors(server.Get(), std::string(modelstream::kGranted, 4), {}));
    EXPECT_FALSE(modelstream::ReadAnswer(helper.Get(), granted));
}

// Asset packs whose models name files in sibling folders load whole through
// the server, with no warning: an OBJ whose material library and texture lie
// in sibling folders, a glTF whose buffer does (each pack the folder above
// the model's), two models of a room in folders of their own sharing a
// texture folder (the room's folder the pack), and a model reached through a
// link in another folder whose material library and texture lie beside what
// the link leads to.
TEST_F(ModelFileBrokerTest, AssetPacksLoadEveryTextureAndBufferWithoutAWarning) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    for (const char* folder : {"pack", "pack/models", "pack/materials", "pack/textures", "pack/buffers", "room",
                               "room/models", "room/models/a", "room/models/b", "room/textures", "linked",
                               "linked/assets", "linked/elsewhere"}) {
        Folder(folder);
    }
    File("pack/materials/chair.mtl", "newmtl Chair\nmap_Kd ../textures/chair.png\n");
    File("pack/textures/chair.png", m_png);
    File("pack/models/chair.obj", std::string("mtllib ../materials/chair.mtl\nusemtl Chair\n") + kTexturedTriangleObj);
    File("pack/buffers/box.bin", test::TriangleGltfBuffer());
    File("pack/models/box.gltf", test::TriangleGltf("../buffers/box.bin"));
    File("room/textures/wood.png", m_png);
    for (const char* model : {"a", "b"}) {
        File(std::string("room/models/") + model + "/m.mtl", "newmtl Wood\nmap_Kd ../../textures/wood.png\n");
        File(std::string("room/models/") + model + "/m.obj", std::string("mtllib m.mtl\nusemtl Wood\n") + kTexturedTriangleObj);
    }
    File("linked/assets/lamp.mtl", "newmtl Lamp\nmap_Kd lamp.png\n");
    File("linked/assets/lamp.png", m_png);
    File("linked/assets/lamp.obj", std::string("mtllib lamp.mtl\nusemtl Lamp\n") + kTexturedTriangleObj);
    ASSERT_EQ(symlink("../assets/lamp.obj", Path("linked/elsewhere/lamp.obj").c_str()), 0);

    struct Case {
        const char* model;
        // The folder of the room it is loaded with; empty: by itself.
        const char* room;
        // The texture reference its material gives; empty for none.
        const char* texture;
        unsigned vertices;
    };
    for (const Case& c : {Case{"pack/models/chair.obj", "", "../textures/chair.png", 3},
                          Case{"pack/models/box.gltf", "", "", 3},
                          Case{"room/models/a/m.obj", "room", "../../textures/wood.png", 3},
                          Case{"room/models/b/m.obj", "room", "../../textures/wood.png", 3},
                          Case{"linked/elsewhere/lamp.obj", "", "lamp.png", 3}}) {
        SCOPED_TRACE(c.model);
        test::LogCapture log;
        std::string error;
        const std::unique_ptr<ImportedModel> model =
            Import(*pool, Path(c.model), error, *c.room != '\0' ? Path(c.room) : std::string());
        ASSERT_NE(model, nullptr) << error;
        ASSERT_GE(model->scene->mNumMeshes, 1u);
        EXPECT_EQ(model->scene->mMeshes[0]->mNumVertices, c.vertices);
        if (*c.texture != '\0') {
            ASSERT_EQ(model->textures.files.count(c.texture), 1u);
            const modelstream::TextureImage& texture = model->textures.files.at(c.texture);
            ASSERT_LT(texture.image, model->textures.images.size()) << texture.refusal;
            EXPECT_EQ(model->textures.images[texture.image].width, 2u);
        }
        EXPECT_EQ(Joined(Warnings(log)), "");
    }
}

// A file the server does not read for a model gets one line (and the
// importer's own warnings for it none) that names it, says why and what to
// do; the model loads without it.
TEST_F(ModelFileBrokerTest, AFileNotReadGetsOneLineThatNamesItSaysWhyAndWhatToDo) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string hidden = std::string(home) + "/.broker-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    ASSERT_TRUE(test::WriteTextFile(hidden + "/key.png", m_png));
    Folder("models");
    Folder("folder.png");
    File("notes.txt", "not a texture");
    ASSERT_EQ(mkfifo(Path("fifo.png").c_str(), 0600), 0);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    // The pack of a model by itself: its folder and the one above.
    const std::string outside = "it lies outside the model's asset pack (\"" + Path("models") + "\", \"" +
                                m_directory.Root() + "\")";
    // Copied beside the model and named so, the file loads; the hidden
    // folder can be a pack, named in the setting; no copy of a file of
    // another kind loads.
    const std::string copyKey = "copy it to \"" + Path("models") +
                                "/key.png\" and have the model name \"key.png\" in its place, or add \"" + hidden +
                                "\" to ModelAssetFolders in the server's manifest";
    const std::string noKind = "no file of its kind is read for a model (images, material libraries, buffers and "
                               "models, by their extension)";
    struct Case {
        const char* label;
        // What the material library names, and the path the line gives.
        std::string named;
        std::string asked;
        std::string why;
        std::string todo;
    };
    const std::string up = Path("models") + "/../";
    const std::string proc = "/proc/" + std::to_string(getpid()) + "/status";
    for (const Case& c :
         {Case{"in a hidden folder of the home folder", hidden + "/key.png", hidden + "/key.png", outside, copyKey},
          Case{"in /etc", "/etc/passwd", "/etc/passwd", outside, noKind},
          // The server's own /proc/self entries (named by its pid: the
          // helper's own are readable in a sanitizer build).
          Case{"in /proc", proc, proc, outside, noKind},
          Case{"a FIFO", "../fifo.png", up + "fifo.png", "it is not a regular file", "name a file the model needs"},
          Case{"a folder", "../folder.png", up + "folder.png", "it is not a regular file",
               "name a file the model needs"},
          Case{"of a kind no model names", "../notes.txt", up + "notes.txt",
               "it is not of a kind a model names (an image, a material library, a buffer or a model, by its "
               "extension)",
               "name such files only"}}) {
        SCOPED_TRACE(c.label);
        File("models/m.mtl", "newmtl M\nmap_Kd " + c.named + "\n");
        File("models/m.obj", std::string("mtllib m.mtl\nusemtl M\n") + kTexturedTriangleObj);
        test::LogCapture log;
        std::string error;
        const std::unique_ptr<ImportedModel> model = Import(*pool, Path("models/m.obj"), error);
        ASSERT_NE(model, nullptr) << error;
        EXPECT_TRUE(model->textures.images.empty());
        EXPECT_EQ(Joined(Warnings(log)), "Model " + Path("models/m.obj") + " names \"" + c.asked +
                                             "\", which is not read: " + c.why + "; " + c.todo + "\n");
    }

    // More files outside than a model may name: the ones past the bound are
    // not read, and one line says so.
    const size_t files = modelstream::kMaxAsks + 8;
    std::string library;
    std::string uses;
    for (size_t i = 0; i < files; ++i) {
        File("t" + std::to_string(i) + ".png", m_png);
        library += "newmtl M" + std::to_string(i) + "\nmap_Kd ../t" + std::to_string(i) + ".png\n";
        uses += "usemtl M" + std::to_string(i) + "\nf 1/1 2/2 3/3\n";
    }
    File("models/many.mtl", library);
    File("models/many.obj", std::string("mtllib many.mtl\n") + kTexturedTriangleObj + uses);
    test::LogCapture log;
    std::string error;
    const std::unique_ptr<ImportedModel> model = Import(*pool, Path("models/many.obj"), error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_EQ(model->textures.images.size(), modelstream::kMaxAsks);
    const std::vector<std::string> warnings = Warnings(log);
    ASSERT_EQ(warnings.size(), 1u) << Joined(warnings);
    EXPECT_NE(warnings[0].find(", which is not read: it is one file more than the 256 a model may name outside its "
                               "folder; put the model's files beside it"),
              std::string::npos)
        << warnings[0];
    std::remove((hidden + "/key.png").c_str());
    rmdir(hidden.c_str());
}

// A room folder the server unpacked below ~/.config/qvhvx/ is the pack of
// its own models: a model of its models/ folder reads its textures/ folder;
// a model lying in the room's folder itself, whose folder above is where
// every room unpacks, reads no other room's files; a model elsewhere that
// names the room's file does not read it.
TEST_F(ModelFileBrokerTest, AnUnpackedRoomFolderIsThePackOfItsOwnModelsAlone) {
    const std::string rooms = GetUserConfigDirectory();
    const std::string room = rooms + "BrokerRoom" + std::to_string(getpid());
    const std::string other = rooms + "OtherRoom" + std::to_string(getpid());
    for (const std::string& folder : {room, room + "/models", room + "/textures", other}) {
        ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) << folder;
    }
    ASSERT_TRUE(test::WriteTextFile(room + "/textures/wood.png", m_png));
    ASSERT_TRUE(test::WriteTextFile(other + "/stone.png", m_png));
    ASSERT_TRUE(test::WriteTextFile(room + "/models/m.mtl", "newmtl W\nmap_Kd ../textures/wood.png\n"));
    ASSERT_TRUE(
        test::WriteTextFile(room + "/models/m.obj", std::string("mtllib m.mtl\nusemtl W\n") + kTexturedTriangleObj));
    ASSERT_TRUE(test::WriteTextFile(room + "/top.mtl", "newmtl S\nmap_Kd ../" + GetFileName(other) + "/stone.png\n"));
    ASSERT_TRUE(test::WriteTextFile(room + "/top.obj", std::string("mtllib top.mtl\nusemtl S\n") + kTexturedTriangleObj));
    File("m.mtl", "newmtl W\nmap_Kd " + room + "/textures/wood.png\n");
    File("m.obj", std::string("mtllib m.mtl\nusemtl W\n") + kTexturedTriangleObj);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    struct Case {
        std::string model;
        std::string room;  // empty: by itself
        size_t textures;
    };
    for (const Case& c : {Case{room + "/models/m.obj", "", 1}, Case{room + "/models/m.obj", room, 1},
                          Case{room + "/top.obj", "", 0}, Case{room + "/top.obj", room, 0}, Case{Path("m.obj"), "", 0}}) {
        SCOPED_TRACE(c.model + " of room " + c.room);
        test::LogCapture log;
        std::string error;
        const std::unique_ptr<ImportedModel> model = Import(*pool, c.model, error, c.room);
        ASSERT_NE(model, nullptr) << error;
        EXPECT_EQ(model->textures.images.size(), c.textures);
        const std::vector<std::string> warnings = Warnings(log);
        ASSERT_EQ(warnings.size(), 1 - c.textures) << Joined(warnings);
        if (c.textures == 0) {
            EXPECT_NE(warnings[0].find(", which is not read: it lies outside the model's asset pack ("),
                      std::string::npos)
                << warnings[0];
        }
    }
    for (const std::string& file : {room + "/textures/wood.png", room + "/models/m.mtl", room + "/models/m.obj",
                                    room + "/top.mtl", room + "/top.obj", other + "/stone.png"}) {
        std::remove(file.c_str());
    }
    for (const std::string& folder : {room + "/textures", room + "/models", room, other}) {
        rmdir(folder.c_str());
    }
}

// A texture of a kind the server does not draw (an OBJ's bump map) is said
// once, naming the file and what to give instead; a glTF whose buffer is
// missing fails with the importer's reason and nothing else is said.
TEST_F(ModelFileBrokerTest, ADroppedBumpMapAndAMissingBufferAreEachOneLine) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    File("bump.png", m_png);
    File("m.mtl", "newmtl A\nmap_bump bump.png\nnewmtl B\nmap_bump bump.png\n");
    File("m.obj", std::string("mtllib m.mtl\n") + kTexturedTriangleObj + "usemtl A\nf 1/1 2/2 3/3\nusemtl B\nf 3/3 2/2 1/1\n");
    {
        test::LogCapture log;
        std::string error;
        ASSERT_NE(Import(*pool, Path("m.obj"), error), nullptr) << error;
        EXPECT_EQ(Joined(Warnings(log)), "Model " + Path("m.obj") +
                                             " names bump.png as a bump (height) map, which is not drawn: the server "
                                             "draws ambient, diffuse, normal, emissive and specular maps; give a "
                                             "normal map instead (\"norm\" in an MTL file)\n");
    }
    File("box.gltf", test::TriangleGltf("absent.bin"));
    test::LogCapture log;
    std::string error;
    EXPECT_EQ(Import(*pool, Path("box.gltf"), error), nullptr);
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Joined(Warnings(log)), "");
}

// Class of fault: the helper's confinement was decided by a path and
// resolved after the check, so a client that kept exchanging its model's
// folder with a link to "/" (renameat2 RENAME_EXCHANGE) while models loaded
// got helpers confined to "/". Here a thread exchanges the folder with such
// a link all along while models load one after another, each on a fresh
// helper: a helper that tries to read a file outside every model folder (as
// an importer a hostile file took over would) never reads it, and a plain
// model whose texture lies in a hidden folder of the home folder never
// gets it. A load reads what the server opened, or fails.
TEST_F(ModelFileBrokerTest, AFolderExchangedWithALinkToTheRootNeverWidensWhatAHelperReads) {
    if (!test::KernelConfinesHelpers()) {
        GTEST_SKIP() << "this kernel has no Landlock: a helper reads what its user may";
    }
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string hidden = std::string(home) + "/.swap-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(hidden.c_str(), 0700), 0);
    ASSERT_TRUE(test::WriteTextFile(hidden + "/secret.png", m_png));
    File("outside", "the user's secret");
    Folder("models");
    File("models/probe-peek-outside.obj", kTexturedTriangleObj);
    File("models/plain.mtl", "newmtl P\nmap_Kd " + hidden + "/secret.png\n");
    File("models/plain.obj", std::string("mtllib plain.mtl\nusemtl P\n") + kTexturedTriangleObj);
    ASSERT_EQ(symlink("/", Path("swap").c_str()), 0);

    std::atomic<bool> stop{false};
    std::atomic<int64_t> exchanges{0};
    std::thread exchanger([&] {
        const std::string models = Path("models");
        const std::string swap = Path("swap");
        while (!stop.load()) {
            if (syscall(SYS_renameat2, AT_FDCWD, models.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) {
                ++exchanges;
            }
        }
    });
    constexpr int kLoads = 150;
    int imported = 0;
    int readOutside = 0;
    int textured = 0;
    test::ImportPoolBounds bounds;
    bounds.helperPath = test::ProbeHelperPath();
    for (int i = 0; i < kLoads; ++i) {
        test::LogCapture log;
        // A fresh pool: a fresh helper, confined anew.
        const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(bounds);
        for (const char* name : {"models/probe-peek-outside.obj", "models/plain.obj"}) {
            std::string error;
            const std::unique_ptr<ImportedModel> model = Import(*pool, Path(name), error);
            imported += model ? 1 : 0;
            textured += model && !model->textures.images.empty() ? 1 : 0;
        }
        for (const test::LoggedLine& line : log.Lines()) {
            readOutside += line.text.find("dorvale-modelimport-probe: read") != std::string::npos ? 1 : 0;
        }
        pool->Shutdown();
    }
    stop.store(true);
    exchanger.join();
    // Put back where the names were.
    struct stat info {};
    if (lstat(Path("models").c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
        syscall(SYS_renameat2, AT_FDCWD, Path("models").c_str(), AT_FDCWD, Path("swap").c_str(), RENAME_EXCHANGE);
    }
    unlink(Path("swap").c_str());
    std::remove((hidden + "/secret.png").c_str());
    rmdir(hidden.c_str());
    std::printf("%d loads of two models with %lld exchanges: %d imported, %d reads outside, %d textures outside\n",
                kLoads, static_cast<long long>(exchanges.load()), imported, readOutside, textured);
    EXPECT_GT(exchanges.load(), 0);
    EXPECT_GT(imported, 0);
    EXPECT_EQ(readOutside, 0);
    EXPECT_EQ(textured, 0);
}

// The pack's folders by the load and the settings: the model's own folders,
// the room's folder for a model below it, else the folder above the one the
// model is read from (none above the root), and the setting's absolute
// folders, each once.
TEST(AssetPackTest, ThePackIsTheModelsFoldersTheRoomsOrTheOneAboveAndTheSettingsFolders) {
    struct Case {
        const char* label;
        std::vector<std::string> modelFolders;
        std::string importPath;
        std::string room;
        std::vector<std::string> setting;
        std::vector<std::string> pack;
    };
    const std::vector<Case> cases = {
        {"by itself", {"/p/models"}, "/p/models/m.obj", "", {}, {"/p/models", "/p"}},
        {"in a room", {"/r/models/a"}, "/r/models/a/m.obj", "/r/", {}, {"/r/models/a", "/r"}},
        {"in the room's folder", {"/r"}, "/r/m.obj", "/r", {}, {"/r"}},
        {"a room's model outside it", {"/e/models"}, "/e/models/m.obj", "/r", {}, {"/e/models", "/e"}},
        {"a room that is a prefix of another name", {"/room2/m"}, "/room2/m/m.obj", "/room", {}, {"/room2/m", "/room2"}},
        {"in the root", {"/"}, "/m.obj", "", {}, {"/"}},
        {"through a link", {"/a/elsewhere", "/a/assets"}, "/a/assets/lamp.obj", "", {},
         {"/a/elsewhere", "/a/assets", "/a"}},
        {"with the setting", {"/p/models"}, "/p/models/m.obj", "", {"/shared/textures/", "relative", "/p", "/x/../y"},
         {"/p/models", "/p", "/shared/textures", "/y"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        importpool::OpenedModel model;
        model.folderNames = c.modelFolders;
        model.importPath = c.importPath;
        EXPECT_EQ(importpool::AssetPackNames(model, c.room, c.setting), c.pack);
    }
}

// What the broker does with one ask: the first bytes of the file when it is
// granted, and the warnings it logged.
struct BrokerAnswer {
    bool granted = false;
    std::string bytes;
    std::string lines;
};

BrokerAnswer AskBroker(ModelFileBroker& broker, const std::string& asked) {
    test::LogCapture log;
    const OwnedDescriptor file = broker.Grant(asked);
    BrokerAnswer answer;
    if (file) {
        answer.granted = true;
        char bytes[64];
        const ssize_t got = read(file.Get(), bytes, sizeof(bytes));
        answer.bytes.assign(bytes, got > 0 ? static_cast<size_t>(got) : 0);
    }
    answer.lines = Joined(Warnings(log));
    return answer;
}

class ModelFileBrokerRulesTest : public ModelFileBrokerTest {
protected:
    void SetUp() override {
        for (const char* folder : {"pack", "pack/models", "pack/textures", "pack/folder.png", "other", "other/models"}) {
            ASSERT_NO_FATAL_FAILURE(Folder(folder));
        }
        ASSERT_NO_FATAL_FAILURE(File("pack/models/m.obj", kTexturedTriangleObj));
        ASSERT_NO_FATAL_FAILURE(File("pack/textures/wood.png", "wood"));
        ASSERT_NO_FATAL_FAILURE(File("outside.png", "outside"));
        ASSERT_NO_FATAL_FAILURE(File("other/models/x.png", "another client's"));
        std::string error;
        ASSERT_TRUE(importpool::OpenModel(Path("pack/models/m.obj"), m_model, error)) << error;
    }

    // A broker of the model pack/models/m.obj with pack (empty: its pack by
    // itself, pack/models and pack), opened now as a load's start opens it.
    std::unique_ptr<ModelFileBroker> MakeBroker(std::vector<std::string> pack = {}) {
        if (pack.empty()) {
            pack = importpool::AssetPackNames(m_model, "", {});
        }
        importpool::OpenAssetPack(m_model, pack, importpool::PackFolderRule());
        return std::make_unique<ModelFileBroker>(m_model, Path("pack/models/m.obj"));
    }

    importpool::OpenedModel m_model;
};

// Class of fault: whatever path a helper asked, the server granted it when
// the file it opened passed checks of the file alone (a regular file of a
// model's kind, outside the system's folders and the home's hidden ones):
// the home folder's photos, another client's model folder, the server's
// working folder through /proc/self/cwd, a "../../" climb. Only a regular
// file beneath a folder of the model's pack is granted: reached from a
// folder whose name begins the path, no link, ".." or /proc path leading
// out, nothing but a regular file of a model's kind within the size bound
// opened. A name with control characters makes no line of its own.
TEST_F(ModelFileBrokerRulesTest, OnlyTheRegularFilesBeneathTheModelsPackAreGranted) {
    ASSERT_EQ(symlink("wood.png", Path("pack/textures/alias.png").c_str()), 0);
    ASSERT_EQ(symlink("../../outside.png", Path("pack/textures/out.png").c_str()), 0);
    ASSERT_EQ(symlink(Path("outside.png").c_str(), Path("pack/textures/absolute.png").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/cwd", Path("pack/textures/cwd").c_str()), 0);
    ASSERT_EQ(symlink("loop.png", Path("pack/textures/loop.png").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("pack/fifo.png").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(File("pack/notes.txt", "not a texture"));
    ASSERT_NO_FATAL_FAILURE(File("pack/large.bin", ""));
    ASSERT_EQ(truncate(Path("pack/large.bin").c_str(), static_cast<off_t>(kMaxModelFileBytes + 1)), 0);
    const std::string outsidePack = "it lies outside the model's asset pack (\"" + Path("pack/models") + "\", \"" +
                                    Path("pack") + "\")";
    // The link or ".." that leads out, named, and where it leads.
    const auto ledOut = [this, &outsidePack](const std::string& link, const std::string& target) {
        return outsidePack + ": the link \"" + Path(link) + "\" leads to \"" + target + "\"";
    };
    struct Case {
        const char* label;
        std::string asked;
        // The granted file's bytes; empty: refused, with why.
        std::string bytes;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"relative to the model's folder", "../textures/wood.png", "wood", ""},
        {"through the model's folder", Path("pack/models/../textures/wood.png"), "wood", ""},
        {"by its name in the pack", Path("pack/textures/wood.png"), "wood", ""},
        {"with // and /./", m_directory.Root() + "//pack/./textures//wood.png", "wood", ""},
        {"through a link within the pack", Path("pack/textures/alias.png"), "wood", ""},
        {"a link out of the pack", Path("pack/textures/out.png"), "", ledOut("pack/textures/out.png", "../../outside.png")},
        {"an absolute link", Path("pack/textures/absolute.png"), "",
         ledOut("pack/textures/absolute.png", Path("outside.png"))},
        {"a link to /proc", Path("pack/textures/cwd/outside.png"), "", ledOut("pack/textures/cwd", "/proc/self/cwd")},
        {"a climb out of the pack", Path("pack/models/../../outside.png"), "",
         outsidePack + ": \"..\" in \"" + Path("pack/models/../..") + "\" leads out of \"" + Path("pack") + "\""},
        {"beside the pack", Path("outside.png"), "", outsidePack},
        {"another client's model folder", Path("other/models/x.png"), "", outsidePack},
        {"the working folder through /proc", "/proc/self/cwd/outside.png", "", outsidePack},
        {"the pack through /proc/<pid>/root", "/proc/" + std::to_string(getpid()) + "/root" +
                                                  Path("pack/textures/wood.png"), "", outsidePack},
        {"a FIFO", Path("pack/fifo.png"), "", "it is not a regular file"},
        {"a folder", Path("pack/folder.png"), "", "it is not a regular file"},
        {"past the size bound", Path("pack/large.bin"), "", "it is too large (more than 536870912 bytes)"},
        {"of a kind no model names", Path("pack/notes.txt"), "",
         "it is not of a kind a model names (an image, a material library, a buffer or a model, by its extension)"},
        {"missing", Path("pack/textures/missing.png"), "", "it cannot be opened (No such file or directory)"},
        {"a link loop", Path("pack/textures/loop.png"), "", "it cannot be opened (Too many levels of symbolic links)"},
        {"a name that would make lines", Path("pack/x\nE forged\".png"), "",
         "it cannot be opened (No such file or directory)"},
    };
    std::unique_ptr<ModelFileBroker> broker = MakeBroker();
    int granted = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const BrokerAnswer answer = AskBroker(*broker, c.asked);
        granted += answer.granted ? 1 : 0;
        EXPECT_EQ(answer.granted, !c.bytes.empty());
        EXPECT_EQ(answer.bytes, c.bytes);
        if (c.bytes.empty()) {
            // One line, the name quoted and escaped in it.
            EXPECT_EQ(std::count(answer.lines.begin(), answer.lines.end(), '\n'), 1) << answer.lines;
            EXPECT_NE(answer.lines.find(", which is not read: " + c.why + ";"), std::string::npos) << answer.lines;
        } else {
            EXPECT_EQ(answer.lines, "");
        }
    }
    EXPECT_NE(AskBroker(*MakeBroker(), Path("pack/x\nE forged\".png")).lines.find("x\\x0aE forged\\\".png\""),
              std::string::npos);
    std::printf("[ figures  ] %zu paths asked, %d granted, %zu refused\n", cases.size(), granted,
                cases.size() - static_cast<size_t>(granted));
}

// Files of another user and of root, as a server run by root meets them: each
// is read only where a server without privileges over files would read it.
struct OwnedFile {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool read;
};
constexpr uid_t kOtherUser = 65534;
const std::vector<OwnedFile> kOwnedFiles = {{"000", kOtherUser, 0000, false}, {"0600", kOtherUser, 0600, false},
                                            {"0644", kOtherUser, 0644, true}, {"root0600", 0, 0600, true},
                                            {"root000", 0, 0000, false}};

class OtherUsersFilesTest : public ModelFileBrokerRulesTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "only a server run by root could read another user's files";
        }
        ModelFileBrokerRulesTest::SetUp();
        // A folder of theirs that lets no one in.
        ASSERT_NO_FATAL_FAILURE(Folder("pack/theirs"));
        ASSERT_NO_FATAL_FAILURE(Own("pack/theirs/in.png", "theirs", kOtherUser, 0644));
        ASSERT_NO_FATAL_FAILURE(Own("pack/theirs/in.obj", kTexturedTriangleObj, kOtherUser, 0644));
        ASSERT_EQ(chown(Path("pack/theirs").c_str(), kOtherUser, kOtherUser), 0);
        ASSERT_EQ(chmod(Path("pack/theirs").c_str(), 0700), 0);
    }

    // name made with text, then given to owner with mode.
    void Own(const std::string& name, const std::string& text, uid_t owner, mode_t mode) {
        ASSERT_NO_FATAL_FAILURE(File(name, text));
        ASSERT_EQ(chown(Path(name).c_str(), owner, owner), 0);
        ASSERT_EQ(chmod(Path(name).c_str(), mode), 0);
    }
};

// Class of fault: a server run by root granted a mode-000 file of another
// user. The broker looks up without the capabilities that pass over files'
// permissions: another user's file is granted only where that user lets
// others reach and read it; root's own file is root's to read.
TEST_F(OtherUsersFilesTest, AnotherUsersFileIsGrantedOnlyWhereThatUserLetsOthersReadIt) {
    std::unique_ptr<ModelFileBroker> broker = MakeBroker();
    for (const OwnedFile& c : kOwnedFiles) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("pack/textures/") + c.name + ".png";
        ASSERT_NO_FATAL_FAILURE(Own(name, c.name, c.owner, c.mode));
        const BrokerAnswer answer = AskBroker(*broker, Path(name));
        EXPECT_EQ(answer.granted, c.read) << answer.lines;
        if (!c.read) {
            EXPECT_NE(answer.lines.find("it cannot be opened (Permission denied); make it readable by the server's "
                                        "user"),
                      std::string::npos)
                << answer.lines;
        }
    }
    // Their folder that lets no one in: its files are not reached.
    const BrokerAnswer answer = AskBroker(*broker, Path("pack/theirs/in.png"));
    EXPECT_FALSE(answer.granted);
    EXPECT_NE(answer.lines.find("(Permission denied)"), std::string::npos) << answer.lines;
}

// Class of fault: a server run by root read another user's mode-000 model for
// the client that named it. The model's own open runs as the broker's
// look-ups do: another user's model loads only where that user lets others
// reach and read it, whether named by its path, through a link of ours or in
// a folder of theirs; a model refused says why and what the server's user
// may read.
TEST_F(OtherUsersFilesTest, AnotherUsersModelLoadsOnlyWhereThatUserLetsOthersReadIt) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    const std::string refused = "the file may not be read by the server's user (a server run by root reads another "
                                "user's file only where that user lets others reach and read it)";
    for (const OwnedFile& c : kOwnedFiles) {
        const std::string name = std::string("pack/models/") + c.name + ".obj";
        ASSERT_NO_FATAL_FAILURE(Own(name, kTexturedTriangleObj, c.owner, c.mode));
        const std::string link = std::string("pack/models/link-") + c.name + ".obj";
        ASSERT_EQ(symlink(Path(name).c_str(), Path(link).c_str()), 0);
        for (const std::string& path : {Path(name), Path(link)}) {
            SCOPED_TRACE(path);
            std::string error;
            const std::unique_ptr<ImportedModel> model = Import(*pool, path, error);
            EXPECT_EQ(model != nullptr, c.read) << error;
            if (!c.read) {
                EXPECT_EQ(error, refused);
            }
        }
    }
    std::string error;
    EXPECT_EQ(Import(*pool, Path("pack/theirs/in.obj"), error), nullptr);
    EXPECT_EQ(error, refused);
}

// Class of fault: the model's open ran on the pool's worker, without bound: a
// model on a file system that does not answer (a hung network or FUSE mount)
// held the worker. An open held as such a file system would hold it fails
// the load at its bound, and its thread counts as a look-up that still waits
// until it ends.
TEST_F(ModelFileBrokerRulesTest, AModelOpenThatDoesNotAnswerFailsAtItsBound) {
    const int before = ModelFileBroker::HungLookUps();
    {
        test::TestPointSchedule schedule;
        const std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("modelimport.model-open");
        importpool::OpenedModel model;
        std::string error;
        importpool::OpenOptions briefly;
        briefly.boundMs = 100;
        EXPECT_FALSE(importpool::OpenModel(Path("pack/models/m.obj"), model, error, briefly));
        EXPECT_EQ(error, "the file's look-up took longer than 100 ms (its file system does not answer); check the "
                         "mount it lies on");
        EXPECT_TRUE(model.folders.empty() && !model.file);
        EXPECT_TRUE(hold->HasArrived());
        EXPECT_EQ(ModelFileBroker::HungLookUps(), before + 1);
        // While it waits, the same file is not looked up again: its file
        // key (a load's first look at it, whose own bound is the stretched
        // default) fails at once, one thread held, naming the bound that
        // was passed.
        EXPECT_EQ(ModelImportPool::FileKey(Path("pack/models/m.obj"), &error), Path("pack/models/m.obj"));
        EXPECT_EQ(error, "the file's look-up took longer than 100 ms (its file system does not answer); check the "
                         "mount it lies on");
        EXPECT_EQ(ModelFileBroker::HungLookUps(), before + 1);
        hold->Release();
    }
    EXPECT_TRUE(test::WaitUntil([before] { return ModelFileBroker::HungLookUps() == before; }));
    importpool::OpenedModel model;
    std::string error;
    EXPECT_TRUE(importpool::OpenModel(Path("pack/models/m.obj"), model, error)) << error;
}

// Class of fault: a load's first looks at its model file (the file key, the
// folders, whether it is the server's own) ran on the load's thread without
// bound, and a cancel did not end them: a load of a model on a file system
// that does not answer sat in the look-up for ever, cancelled or not. Each
// look is a bounded look-up (held here as such a file system would hold
// it), and the load's cancel ends the wait at once, whatever the bound:
// through the file key and through the pool's import alike.
TEST_F(ModelFileBrokerRulesTest, ALoadsCancelEndsItsWaitForALookUpAtOnce) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    struct Case {
        const char* label;
        std::function<std::string(const std::string& path)> look;
    };
    const std::vector<Case> cases = {
        {"the file key",
         [](const std::string& path) {
             std::string error;
             ModelImportPool::FileKey(path, &error);
             return error;
         }},
        {"the import",
         [&pool](const std::string& path) {
             std::string error;
             EXPECT_EQ(pool->Import(path, error), nullptr);
             return error;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const int before = ModelFileBroker::HungLookUps();
        test::TestPointSchedule schedule;
        const std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("modelimport.identify");
        auto account = std::make_shared<LoadImportAccount>();
        std::atomic<bool> returned{false};
        std::string error;
        std::thread load([&] {
            LoadImportAccount::Scope scope(account);
            error = c.look(Path("pack/models/m.obj"));
            returned.store(true);
        });
        ASSERT_TRUE(hold->WaitArrived());
        EXPECT_FALSE(returned.load());
        account->Cancel();
        const bool ended = test::WaitUntil([&returned] { return returned.load(); });
        hold->Release();
        load.join();
        EXPECT_TRUE(ended) << "the cancel did not end the wait";
        EXPECT_EQ(error, "the model import was cancelled");
        EXPECT_TRUE(test::WaitUntil([before] { return ModelFileBroker::HungLookUps() == before; }));
    }
}

// A folder that holds more than one pack is none, whoever names it: the
// root, the home folder, the folder room archives unpack into (and the
// folders above them). A folder the setting adds is the pack's.
TEST_F(ModelFileBrokerRulesTest, AFolderThatHoldsMoreThanAPackIsNone) {
    ASSERT_NO_FATAL_FAILURE(Folder("shared"));
    ASSERT_NO_FATAL_FAILURE(File("shared/stone.png", "stone"));
    const std::string home = GetHomeDirectory();
    const std::string photo = home + "broker-photo-" + std::to_string(getpid()) + ".png";
    ASSERT_TRUE(test::WriteTextFile(photo, "the user's"));
    const std::string rooms = GetUserConfigDirectory();
    std::unique_ptr<ModelFileBroker> broker =
        MakeBroker({Path("pack/models"), "/", home, rooms, GetDirectoryName(rooms.substr(0, rooms.size() - 1)),
                    Path("shared")});
    struct Case {
        std::string asked;
        bool granted;
        // Whether the line advises the setting: only where the file's folder
        // can be a pack (not the home folder).
        bool advisesSetting;
    };
    for (const Case& c : {Case{photo, false, false}, Case{Path("outside.png"), false, true},
                          Case{Path("shared/stone.png"), true, false}}) {
        SCOPED_TRACE(c.asked);
        const BrokerAnswer answer = AskBroker(*broker, c.asked);
        EXPECT_EQ(answer.granted, c.granted) << answer.lines;
        if (!c.granted) {
            EXPECT_NE(answer.lines.find("it lies outside the model's asset pack (\"" + Path("pack/models") + "\", \"" +
                                        Path("shared") + "\"); copy it to \"" + Path("pack/models/") +
                                        GetFileName(c.asked) + "\""),
                      std::string::npos)
                << answer.lines;
            EXPECT_EQ(answer.lines.find("ModelAssetFolders") != std::string::npos, c.advisesSetting) << answer.lines;
        }
    }
    std::remove(photo.c_str());
}

// Class of fault: a plain model saved straight into the home folder read
// anything below it (its pictures, ~/.ssh, another room's unpacked files):
// the helper opened a file below its own folder itself, by a rule made from
// that folder, and no pack rule applied. A model whose folder can be no pack
// (the home folder, the folder room archives unpack into, a folder every
// user may write) has no folder its helper reads below; every file it names
// comes through the broker, which grants only the files directly beside it,
// no hidden file, no link, nothing in a folder below, whatever the path's
// spelling.
TEST_F(ModelFileBrokerTest, AModelWhoseFolderCanBeNoPackReadsOnlyTheFilesDirectlyBesideIt) {
    const std::string tag = std::to_string(getpid());
    ASSERT_NO_FATAL_FAILURE(Folder("everyone"));
    ASSERT_EQ(chmod(Path("everyone").c_str(), 01777), 0);
    struct Place {
        const char* label;
        std::string folder;  // with a trailing separator
        const char* notAPack;
    };
    const std::vector<Place> places = {
        {"the home folder", GetHomeDirectory(), "a home folder"},
        {"the folder room archives unpack into", GetUserConfigDirectory(), "the folder room archives unpack into"},
        {"a folder every user may write", Path("everyone/"), "a folder every user may write"},
    };
    for (const Place& place : places) {
        SCOPED_TRACE(place.label);
        const std::string f = place.folder;
        const std::string sub = "sub-" + tag;
        ASSERT_EQ(mkdir((f + sub).c_str(), 0700), 0);
        ASSERT_TRUE(test::WriteTextFile(f + "m-" + tag + ".obj", kTexturedTriangleObj));
        ASSERT_TRUE(test::WriteTextFile(f + "a-" + tag + ".png", "beside"));
        ASSERT_TRUE(test::WriteTextFile(f + ".h-" + tag + ".png", "hidden"));
        ASSERT_TRUE(test::WriteTextFile(f + sub + "/b.png", "below"));
        ASSERT_EQ(symlink((sub + "/b.png").c_str(), (f + "l-" + tag + ".png").c_str()), 0);
        importpool::OpenedModel model;
        std::string error;
        importpool::OpenOptions withPack;
        withPack.withPack = true;
        ASSERT_TRUE(importpool::OpenModel(f + "m-" + tag + ".obj", model, error, withPack)) << error;
        // The helper reads below none of its folders.
        EXPECT_EQ(model.readBelow, std::vector<bool>{false});
        const std::string where = "the model lies in \"" + GetFullFolderPath(f) + "\", which is no asset pack (" +
                                  place.notAPack + ")";
        struct Ask {
            std::string asked;
            std::string bytes;  // empty: refused, with why
            std::string why;
        };
        const std::vector<Ask> asks = {
            {"a-" + tag + ".png", "beside", ""},
            {f + "a-" + tag + ".png", "beside", ""},
            {sub + "/../a-" + tag + ".png", "beside", ""},
            {".h-" + tag + ".png", "", "it is a hidden file, and " + where},
            {sub + "/b.png", "", "it lies in a folder below \"" + GetFullFolderPath(f) + "\", where the model lies"},
            {"l-" + tag + ".png", "", "it is a link (to \"" + sub + "/b.png\"), and " + where},
        };
        ModelFileBroker broker(model, f + "m-" + tag + ".obj");
        for (const Ask& ask : asks) {
            SCOPED_TRACE(ask.asked);
            const BrokerAnswer answer = AskBroker(broker, ask.asked);
            EXPECT_EQ(answer.bytes, ask.bytes) << answer.lines;
            if (ask.bytes.empty()) {
                EXPECT_NE(answer.lines.find(", which is not read: " + ask.why), std::string::npos) << answer.lines;
            }
        }
        for (const std::string& file : {"m-" + tag + ".obj", "a-" + tag + ".png", ".h-" + tag + ".png",
                                        sub + "/b.png", "l-" + tag + ".png"}) {
            std::remove((f + file).c_str());
        }
        rmdir((f + sub).c_str());
    }
}

// Class of fault: the pack's folders but the model's own were opened by name
// at the import's first ask, so a process that exchanged the folder above the
// model's for a link between the load's start and that ask had the link's
// folder granted. The pack is opened with the model: exchanged afterwards,
// the folder's name leads elsewhere, and nothing there is granted; the pack
// as it was opened still grants its own files.
TEST_F(ModelFileBrokerRulesTest, ThePacksFoldersAreOpenedWhenTheLoadStarts) {
    ASSERT_NO_FATAL_FAILURE(File("other/secret.png", "another's"));
    importpool::OpenedModel model;
    std::string error;
    importpool::OpenOptions withPack;
    withPack.withPack = true;
    ASSERT_TRUE(importpool::OpenModel(Path("pack/models/m.obj"), model, error, withPack)) << error;
    EXPECT_EQ(model.readBelow, std::vector<bool>{true});
    ASSERT_EQ(rename(Path("pack").c_str(), Path("pack-moved").c_str()), 0);
    ASSERT_EQ(symlink(Path("other").c_str(), Path("pack").c_str()), 0);
    ModelFileBroker broker(model, Path("pack/models/m.obj"));
    EXPECT_FALSE(AskBroker(broker, Path("pack/secret.png")).granted);
    EXPECT_FALSE(AskBroker(broker, "../secret.png").granted);
    EXPECT_EQ(AskBroker(broker, "../textures/wood.png").bytes, "wood");
    unlink(Path("pack").c_str());
    ASSERT_EQ(rename(Path("pack-moved").c_str(), Path("pack").c_str()), 0);
}

// Class of fault: a folder every user may write was a pack when a model lay
// in it or one level below: /tmp/x/m.obj was granted another user's
// /tmp/otheruser/shared.png. Such a folder, sticky or not, is no pack: a
// model one level below it has its own folder alone.
TEST_F(ModelFileBrokerTest, AFolderEveryUserMayWriteIsNoPack) {
    for (const mode_t mode : {mode_t{0777}, mode_t{01777}}) {
        SCOPED_TRACE(mode);
        TempDirectory directory;
        const std::string everyone = directory.Path("everyone");
        ASSERT_EQ(mkdir(everyone.c_str(), 0700), 0);
        ASSERT_EQ(chmod(everyone.c_str(), mode), 0);
        for (const char* folder : {"/x", "/x/textures", "/otheruser"}) {
            ASSERT_EQ(mkdir((everyone + folder).c_str(), 0700), 0);
        }
        ASSERT_TRUE(test::WriteTextFile(everyone + "/x/m.obj", kTexturedTriangleObj));
        ASSERT_TRUE(test::WriteTextFile(everyone + "/otheruser/shared.png", "another user's"));
        importpool::OpenedModel model;
        std::string error;
        importpool::OpenOptions withPack;
        withPack.withPack = true;
        ASSERT_TRUE(importpool::OpenModel(everyone + "/x/m.obj", model, error, withPack)) << error;
        EXPECT_EQ(model.readBelow, std::vector<bool>{true});
        ASSERT_NE(model.pack, nullptr);
        EXPECT_EQ(model.pack->Listed(), "\"" + everyone + "/x\"");
        ModelFileBroker broker(model, everyone + "/x/m.obj");
        const BrokerAnswer answer = AskBroker(broker, "../otheruser/shared.png");
        EXPECT_FALSE(answer.granted);
        EXPECT_NE(answer.lines.find("it lies outside the model's asset pack (\"" + everyone + "/x\")"),
                  std::string::npos)
            << answer.lines;
    }
}

// Installs, for every thread of this process, a system-call filter that
// refuses openat2 with error, as a container's filter does; false when the
// kernel refused the filter.
bool RefuseOpenat2(int error) {
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(sizeof(program) / sizeof(program[0])), program};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

// Class of fault: where a container's filter refused openat2 with EPERM or
// E2BIG, a file of the pack was refused as one whose permissions the user
// should fix. The refusal says the system refuses the call, and what to do
// that works without it. Each case runs in a process of its own, whose
// every thread the filter holds.
TEST_F(ModelFileBrokerRulesTest, ASystemThatRefusesTheLookUpBeneathAFolderSaysSo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        int error;
        const char* why;
    };
    for (const Case& c :
         {Case{EPERM, "the system refuses the call that looks a file up beneath a folder alone \\(openat2 failed: "
                      "Operation not permitted; a container's or sandbox's system-call filter refuses it\\)"},
          Case{E2BIG, "the system refuses the call that looks a file up beneath a folder alone \\(openat2 failed: "
                      "Argument list too long; a container's or sandbox's system-call filter refuses it\\)"},
          Case{ENOSYS, "this kernel cannot look a file up beneath a folder alone \\(openat2, Linux 5.6\\)"}}) {
        SCOPED_TRACE(c.error);
        EXPECT_EXIT(
            {
                if (!RefuseOpenat2(c.error)) {
                    std::fprintf(stderr, "no filter\n");
                    std::exit(1);
                }
                const BrokerAnswer answer = AskBroker(*MakeBroker(), "../textures/wood.png");
                std::fprintf(stderr, "%s", answer.lines.c_str());
                // The advice followed: the copy beside the model, named so,
                // is read without the call.
                File("pack/models/wood.png", m_png);
                File("pack/models/m.mtl", "newmtl W\nmap_Kd wood.png\n");
                File("pack/models/m.obj", std::string("mtllib m.mtl\nusemtl W\n") + kTexturedTriangleObj);
                std::string error;
                const std::unique_ptr<ImportedModel> model =
                    Import(*test::MakeImportPool(test::ImportPoolBounds()), Path("pack/models/m.obj"), error);
                const bool read = model && model->textures.files.count("wood.png") == 1 &&
                                  model->textures.files.at("wood.png").image < model->textures.images.size();
                std::fprintf(stderr, "followed: %s\n", read ? "read" : error.c_str());
                std::filesystem::remove_all(m_directory.Root());
                std::exit(answer.granted ? 2 : 0);
            },
            ::testing::ExitedWithCode(0),
            std::string(", which is not read: ") + c.why +
                "; copy it to \"[^\"]*/pack/models/wood.png\" and have the model name \"wood.png\" in its "
                "place(.|\n)*followed: read");
    }
}

// Class of fault: a file on a file system that does not answer (a hung
// network or FUSE mount) held the import's worker without bound. A look-up
// held as such a file system would hold it costs the import its bound, the
// import's later asks are refused at once, and the look-up's thread counts
// as one that still waits until it ends.
TEST_F(ModelFileBrokerRulesTest, ALookUpThatDoesNotAnswerCostsTheImportOneBound) {
    const int before = ModelFileBroker::HungLookUps();
    {
        test::TestPointSchedule schedule;
        const std::shared_ptr<test::ThreadHold> hold = schedule.HoldAt("modelimport.broker-lookup");
        std::unique_ptr<ModelFileBroker> broker = MakeBroker();
        broker->SetLookUpMs(100);
        const BrokerAnswer first = AskBroker(*broker, Path("pack/textures/wood.png"));
        EXPECT_FALSE(first.granted);
        EXPECT_NE(first.lines.find("which is not read: its look-up took longer than 100 ms (its file system does "
                                   "not answer); check the mount it lies on"),
                  std::string::npos)
            << first.lines;
        EXPECT_TRUE(hold->HasArrived());
        EXPECT_EQ(ModelFileBroker::HungLookUps(), before + 1);
        const BrokerAnswer second = AskBroker(*broker, "../textures/wood.png");
        EXPECT_FALSE(second.granted);
        EXPECT_NE(second.lines.find("which is not read: the look-up of an earlier file of the model took longer than "
                                    "100 ms"),
                  std::string::npos)
            << second.lines;
        hold->Release();
    }
    EXPECT_TRUE(test::WaitUntil([before] { return ModelFileBroker::HungLookUps() == before; }));
    // A broker of the next import looks up again.
    EXPECT_TRUE(AskBroker(*MakeBroker(), Path("pack/textures/wood.png")).granted);
}

// Class of fault: asks past the bound were each answered and counted, and
// each refused file got a line, up to 257 lines an import. The helper's
// importer asks at most once more than the bound; an ask past that ends the
// import (PastBound), and the lines of one import are bounded, the rest
// counted in one line at the end.
TEST_F(ModelFileBrokerRulesTest, AnAskPastTheBoundEndsTheImportAndTheLinesAreBounded) {
    test::LogCapture log;
    size_t asks = 0;
    {
        std::unique_ptr<ModelFileBroker> broker = MakeBroker();
        while (!broker->PastBound() && asks < 1000) {
            broker->Grant("/no such folder/" + std::to_string(asks++) + ".png");
        }
    }
    EXPECT_EQ(asks, modelstream::kMaxAsks + 2);
    const std::vector<std::string> warnings = Warnings(log);
    ASSERT_EQ(warnings.size(), ModelFileBroker::kMaxLines + 1) << Joined(warnings);
    EXPECT_EQ(warnings.back(), "Model " + Path("pack/models/m.obj") +
                                   " names 241 more files that are not read (at most 16 are named for a model)");
    EXPECT_NE(ModelFileBroker::PastBoundError().find("asked for more than 256 files"), std::string::npos);
}

}  // namespace
}  // namespace qv
