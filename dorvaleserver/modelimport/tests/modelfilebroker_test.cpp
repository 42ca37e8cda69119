// The files a model names outside its folder, read through the server: asset
// packs of sibling folders load whole, a file not read gets one line that
// names it, says why and what to do, and a folder swapped for a link to "/"
// while models load never widens what a helper reads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
#include <dorvalemodelimporttestsupport/tempfiles.h>

namespace qv {
namespace {

using test::TempDirectory;

constexpr const char* kTexturedTriangle = "vt 0 0\nvt 1 0\nvt 0 1\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1/1 2/2 3/3\n";

// A glTF of one triangle whose positions lie in the buffer at bufferUri (36
// bytes: Buffer()).
std::string Gltf(const std::string& bufferUri) {
    return R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
           R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
           R"("buffers":[{"uri":")" +
           bufferUri +
           R"(","byteLength":36}],"bufferViews":[{"buffer":0,"byteOffset":0,"byteLength":36}],)"
           R"("accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3",)"
           R"("min":[0,0,0],"max":[1,1,0]}]})";
}

std::string Buffer() {
    const float positions[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    return std::string(reinterpret_cast<const char*>(positions), sizeof(positions));
}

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
    std::unique_ptr<ImportedModel> Import(ModelImportPool& pool, const std::string& path, std::string& error) {
        LoadImportAccount::Scope scope(std::make_shared<LoadImportAccount>());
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
    ASSERT_TRUE(test::WriteTextFile(directory.Path("m.obj"), kTexturedTriangle));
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
// in sibling folders, a glTF whose buffer does, two models of a room in
// folders of their own sharing a texture folder, and a model reached through
// a link in another folder whose material library and texture lie beside
// what the link leads to.
TEST_F(ModelFileBrokerTest, AssetPacksLoadEveryTextureAndBufferWithoutAWarning) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    for (const char* folder : {"pack", "pack/models", "pack/materials", "pack/textures", "pack/buffers", "room",
                               "room/models", "room/models/a", "room/models/b", "room/textures", "linked",
                               "linked/assets", "linked/elsewhere"}) {
        Folder(folder);
    }
    File("pack/materials/chair.mtl", "newmtl Chair\nmap_Kd ../textures/chair.png\n");
    File("pack/textures/chair.png", m_png);
    File("pack/models/chair.obj", std::string("mtllib ../materials/chair.mtl\nusemtl Chair\n") + kTexturedTriangle);
    File("pack/buffers/box.bin", Buffer());
    File("pack/models/box.gltf", Gltf("../buffers/box.bin"));
    File("room/textures/wood.png", m_png);
    for (const char* model : {"a", "b"}) {
        File(std::string("room/models/") + model + "/m.mtl", "newmtl Wood\nmap_Kd ../../textures/wood.png\n");
        File(std::string("room/models/") + model + "/m.obj", std::string("mtllib m.mtl\nusemtl Wood\n") + kTexturedTriangle);
    }
    File("linked/assets/lamp.mtl", "newmtl Lamp\nmap_Kd lamp.png\n");
    File("linked/assets/lamp.png", m_png);
    File("linked/assets/lamp.obj", std::string("mtllib lamp.mtl\nusemtl Lamp\n") + kTexturedTriangle);
    ASSERT_EQ(symlink("../assets/lamp.obj", Path("linked/elsewhere/lamp.obj").c_str()), 0);

    struct Case {
        const char* model;
        // The texture reference its material gives; empty for none.
        const char* texture;
        unsigned vertices;
    };
    for (const Case& c : {Case{"pack/models/chair.obj", "../textures/chair.png", 3},
                          Case{"pack/models/box.gltf", "", 3}, Case{"room/models/a/m.obj", "../../textures/wood.png", 3},
                          Case{"room/models/b/m.obj", "../../textures/wood.png", 3},
                          Case{"linked/elsewhere/lamp.obj", "lamp.png", 3}}) {
        SCOPED_TRACE(c.model);
        test::LogCapture log;
        std::string error;
        const std::unique_ptr<ImportedModel> model = Import(*pool, Path(c.model), error);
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
    const std::string beside = "copy it beside the model";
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
         {Case{"in a hidden folder of the home folder", hidden + "/key.png", hidden + "/key.png",
               "it lies in a hidden folder of the home folder", beside},
          Case{"in /etc", "/etc/passwd", "/etc/passwd", "it lies in /etc, a folder of the system's", beside},
          // The server's own /proc/self entries (named by its pid: the
          // helper's own are readable in a sanitizer build).
          Case{"in /proc", proc, proc,
               "it lies on a file system of the kernel's, not in a folder of files", beside},
          Case{"a FIFO", "../fifo.png", up + "fifo.png", "it is not a regular file", "name a file the model needs"},
          Case{"a folder", "../folder.png", up + "folder.png", "it is a folder", "name a file the model needs"},
          Case{"of a kind no model names", "../notes.txt", up + "notes.txt",
               "it is not of a kind a model names (an image, a material library, a buffer or a model, by its "
               "extension)",
               "name such files only, or copy it beside the model"}}) {
        SCOPED_TRACE(c.label);
        File("models/m.mtl", "newmtl M\nmap_Kd " + c.named + "\n");
        File("models/m.obj", std::string("mtllib m.mtl\nusemtl M\n") + kTexturedTriangle);
        test::LogCapture log;
        std::string error;
        const std::unique_ptr<ImportedModel> model = Import(*pool, Path("models/m.obj"), error);
        ASSERT_NE(model, nullptr) << error;
        EXPECT_TRUE(model->textures.images.empty());
        EXPECT_EQ(Joined(Warnings(log)), "Model " + Path("models/m.obj") + " names " + c.asked +
                                             ", which is not read: " + c.why + "; " + c.todo + "\n");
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
    File("models/many.obj", std::string("mtllib many.mtl\n") + kTexturedTriangle + uses);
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

// A room folder the server unpacked below ~/.config/qvhvx/ lies in a hidden
// folder of the home folder: its own models read its shared folders, a
// model elsewhere that names the same file does not.
TEST_F(ModelFileBrokerTest, AnUnpackedRoomFolderIsReadByItsOwnModelsOnly) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string room = std::string(home) + "/.config/qvhvx/BrokerRoom" + std::to_string(getpid());
    for (const std::string& folder : {std::string(home) + "/.config", std::string(home) + "/.config/qvhvx", room,
                                      room + "/models", room + "/textures"}) {
        ASSERT_TRUE(mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) << folder;
    }
    ASSERT_TRUE(test::WriteTextFile(room + "/textures/wood.png", m_png));
    ASSERT_TRUE(test::WriteTextFile(room + "/models/m.mtl", "newmtl W\nmap_Kd ../textures/wood.png\n"));
    ASSERT_TRUE(test::WriteTextFile(room + "/models/m.obj", std::string("mtllib m.mtl\nusemtl W\n") + kTexturedTriangle));
    File("m.mtl", "newmtl W\nmap_Kd " + room + "/textures/wood.png\n");
    File("m.obj", std::string("mtllib m.mtl\nusemtl W\n") + kTexturedTriangle);
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    {
        test::LogCapture log;
        std::string error;
        const std::unique_ptr<ImportedModel> model = Import(*pool, room + "/models/m.obj", error);
        ASSERT_NE(model, nullptr) << error;
        EXPECT_EQ(model->textures.images.size(), 1u);
        EXPECT_EQ(Joined(Warnings(log)), "");
    }
    test::LogCapture log;
    std::string error;
    const std::unique_ptr<ImportedModel> model = Import(*pool, Path("m.obj"), error);
    ASSERT_NE(model, nullptr) << error;
    EXPECT_TRUE(model->textures.images.empty());
    EXPECT_EQ(Joined(Warnings(log)), "Model " + Path("m.obj") + " names " + room +
                                         "/textures/wood.png, which is not read: it lies in a hidden folder of the "
                                         "home folder; copy it beside the model\n");
    for (const char* file : {"/textures/wood.png", "/models/m.mtl", "/models/m.obj"}) {
        std::remove((room + file).c_str());
    }
    for (const char* folder : {"/textures", "/models", ""}) {
        rmdir((room + folder).c_str());
    }
}

// A texture of a kind the server does not draw (an OBJ's bump map) is said
// once, naming the file and what to give instead; a glTF whose buffer is
// missing fails with the importer's reason and nothing else is said.
TEST_F(ModelFileBrokerTest, ADroppedBumpMapAndAMissingBufferAreEachOneLine) {
    const std::shared_ptr<ModelImportPool> pool = test::MakeImportPool(test::ImportPoolBounds());
    File("bump.png", m_png);
    File("m.mtl", "newmtl A\nmap_bump bump.png\nnewmtl B\nmap_bump bump.png\n");
    File("m.obj", std::string("mtllib m.mtl\n") + kTexturedTriangle + "usemtl A\nf 1/1 2/2 3/3\nusemtl B\nf 3/3 2/2 1/1\n");
    {
        test::LogCapture log;
        std::string error;
        ASSERT_NE(Import(*pool, Path("m.obj"), error), nullptr) << error;
        EXPECT_EQ(Joined(Warnings(log)), "Model " + Path("m.obj") +
                                             " names bump.png as a bump (height) map, which is not drawn: the server "
                                             "draws ambient, diffuse, normal, emissive and specular maps; give a "
                                             "normal map instead (\"norm\" in an MTL file)\n");
    }
    File("box.gltf", Gltf("absent.bin"));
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
    File("models/probe-peek-outside.obj", kTexturedTriangle);
    File("models/plain.mtl", "newmtl P\nmap_Kd " + hidden + "/secret.png\n");
    File("models/plain.obj", std::string("mtllib plain.mtl\nusemtl P\n") + kTexturedTriangle);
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

}  // namespace
}  // namespace qv
