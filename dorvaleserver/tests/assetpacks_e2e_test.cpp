// Asset-pack layouts through a server process: the stand-in hub and
// DorvaleServer as separate processes, each case a room manifest whose models
// name files in sibling folders, through links, of kinds the server does not
// draw, missing or refused. The console's scene report says what loaded (its
// meshes and textures), the server's output which warning and error lines
// the load gave.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalemodelimporttestsupport/modelfixtures.h>
#include <hubstandin/hubfixture.h>
#include <utils/osutils.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kAssetLoadTimeoutMs = 60000;
constexpr int64_t kAssetExitTimeoutMs = 30000;
constexpr int kAssetServerRan = 1;

// A room manifest (the older format) placing each of models.
std::string AssetRoom(const std::vector<std::string>& models) {
    std::string text = R"({"models": [)";
    for (size_t i = 0; i < models.size(); ++i) {
        text += (i > 0 ? ", \"" : "\"") + models[i] + "\"";
    }
    text += "], \"objects\": [";
    for (size_t i = 0; i < models.size(); ++i) {
        text += std::string(i > 0 ? ", " : "") + "{\"name\": \"Object" + std::to_string(i) +
                "\", \"modelIndex\": " + std::to_string(i) +
                R"(, "position": {"x": 0, "y": 0, "z": 0}, "rotation": {"x": 0, "y": 0, "z": 0, "w": 1},
                   "scale": {"x": 1, "y": 1, "z": 1}})";
    }
    return text + "]}";
}

class AssetPacksEndToEnd : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        m_work = MakeWorkDirectory("assets");
        ASSERT_FALSE(m_work.empty());
    }
    void Folder(const std::string& name) { ASSERT_TRUE(MakeDirectory(m_work + name)) << name; }
    void File(const std::string& name, const std::string& text) {
        std::ofstream out(m_work + name, std::ios::binary);
        out << text;
        ASSERT_TRUE(out.good()) << name;
    }

    // Loads the room manifest at room (a path below the work folder) in a
    // server of its own and hands back the server's output with its scene
    // report after the load, and whether the load succeeded.
    void LoadInServer(const std::string& room, std::string& output, bool& succeeded) {
        const std::string manifest = m_work + "roomless.json";
        ASSERT_TRUE(WriteServerManifest(manifest, RoomlessSettings()));
        std::vector<std::string> arguments = {"-m", manifest, "-l", m_work + room};
        std::vector<std::string> environment;
        if (!GetParam()) {
            arguments.insert(arguments.begin(), "-g");
            environment.push_back("DISPLAY=");
        }
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_work, arguments, environment));
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kAssetLoadTimeoutMs)) << "the room did not end its load";
        ASSERT_TRUE(WaitForLoadsToEnd(hub));
        succeeded = RoomEvents(hub)[0].success();
        ASSERT_TRUE(server.SendLine("print-scene"));
        ASSERT_TRUE(server.SendLine("quit"));
        ASSERT_EQ(server.WaitForExit(kAssetExitTimeoutMs), kAssetServerRan) << server.Output();
        output = server.Output();
    }

    std::string m_work;
    const std::string m_png = MakeImageFile(ImageFileFormat::Png, 2, 1);
};

std::string Joined(const std::vector<std::string>& items, const char* separator) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : separator) + item;
    }
    return text;
}

// Each layout loads what its models name through the server: every mesh and
// buffer, and every texture the server draws, with no warning or error line,
// except where a file is missing, not drawn or refused, which gets one line
// that names it (and, for a file refused or missing, says why and what to
// do).
TEST_P(AssetPacksEndToEnd, EachLayoutLoadsWhatItNamesWithOnlyTheLinesItShould) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const std::string hidden = std::string(home) + "/.assets-" + std::to_string(getpid()) + "-" +
                               (GetParam() ? "gl" : "nogl");
    ASSERT_TRUE(MakeDirectory(hidden));
    {
        std::ofstream key(hidden + "/key.png", std::ios::binary);
        key << m_png;
        ASSERT_TRUE(key.good());
    }
    for (const char* folder : {"pack", "pack/models", "pack/materials", "pack/textures", "pack/buffers", "room",
                               "room/models", "room/models/a", "room/models/b", "room/textures", "linked",
                               "linked/assets", "linked/elsewhere", "bump", "missing", "hidden", "fifo",
                               "fifo/models", "fifo/pipes"}) {
        ASSERT_NO_FATAL_FAILURE(Folder(folder));
    }
    // (a) and (b): an OBJ whose library and texture lie in sibling folders,
    // a glTF whose buffer does.
    File("pack/materials/chair.mtl", "newmtl Chair\nmap_Kd ../textures/chair.png\n");
    File("pack/textures/chair.png", m_png);
    File("pack/models/chair.obj", std::string("mtllib ../materials/chair.mtl\nusemtl Chair\n") + kTexturedTriangleObj);
    File("pack/buffers/box.bin", TriangleGltfBuffer());
    File("pack/models/box.gltf", TriangleGltf("../buffers/box.bin"));
    File("pack/chair.json", AssetRoom({"models/chair.obj"}));
    File("pack/box.json", AssetRoom({"models/box.gltf"}));
    // (c) two models in folders of their own sharing a texture folder.
    File("room/textures/wood.png", m_png);
    for (const char* model : {"a", "b"}) {
        File(std::string("room/models/") + model + "/m.mtl", "newmtl Wood\nmap_Kd ../../textures/wood.png\n");
        File(std::string("room/models/") + model + "/m.obj",
             std::string("mtllib m.mtl\nusemtl Wood\n") + kTexturedTriangleObj);
    }
    File("room/room.json", AssetRoom({"models/a/m.obj", "models/b/m.obj"}));
    // (d) a model reached through a link in another folder.
    File("linked/assets/lamp.mtl", "newmtl Lamp\nmap_Kd lamp.png\n");
    File("linked/assets/lamp.png", m_png);
    File("linked/assets/lamp.obj", std::string("mtllib lamp.mtl\nusemtl Lamp\n") + kTexturedTriangleObj);
    ASSERT_EQ(symlink("../assets/lamp.obj", (m_work + "linked/elsewhere/lamp.obj").c_str()), 0);
    File("linked/lamp.json", AssetRoom({"elsewhere/lamp.obj"}));
    // (e) a bump map beside a diffuse map.
    File("bump/bump.png", m_png);
    File("bump/paint.png", m_png);
    File("bump/m.mtl", "newmtl Paint\nmap_Kd paint.png\nmap_bump bump.png\n");
    File("bump/m.obj", std::string("mtllib m.mtl\nusemtl Paint\n") + kTexturedTriangleObj);
    File("bump/bump.json", AssetRoom({"m.obj"}));
    // (f) a glTF whose buffer is missing.
    File("missing/box.gltf", TriangleGltf("../buffers/absent.bin"));
    File("missing/missing.json", AssetRoom({"box.gltf"}));
    // (g) textures that are refused: in a hidden folder of the home folder,
    // a FIFO in a sibling folder; and a FIFO beside the model, which the
    // importer finds is no file itself.
    File("hidden/m.mtl", "newmtl Key\nmap_Kd " + hidden + "/key.png\n");
    File("hidden/m.obj", std::string("mtllib m.mtl\nusemtl Key\n") + kTexturedTriangleObj);
    File("hidden/hidden.json", AssetRoom({"m.obj"}));
    ASSERT_EQ(mkfifo((m_work + "fifo/pipes/pipe.png").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((m_work + "fifo/models/pipe.png").c_str(), 0600), 0);
    File("fifo/models/m.mtl", "newmtl Pipe\nmap_Kd ../pipes/pipe.png\n");
    File("fifo/models/m.obj", std::string("mtllib m.mtl\nusemtl Pipe\n") + kTexturedTriangleObj);
    File("fifo/models/beside.mtl", "newmtl Pipe\nmap_Kd pipe.png\n");
    File("fifo/models/beside.obj", std::string("mtllib beside.mtl\nusemtl Pipe\n") + kTexturedTriangleObj);
    File("fifo/sibling.json", AssetRoom({"models/m.obj"}));
    File("fifo/beside.json", AssetRoom({"models/beside.obj"}));
    // (h) a texture that does not exist, named beside its model.
    File("missing/gone.mtl", "newmtl Gone\nmap_Kd absent.png\n");
    File("missing/gone.obj", std::string("mtllib gone.mtl\nusemtl Gone\n") + kTexturedTriangleObj);
    File("missing/gone.json", AssetRoom({"gone.obj"}));

    struct Case {
        const char* layout;
        const char* room;
        bool succeeds;
        std::vector<std::string> meshes;
        std::vector<std::string> textures;
        // The warning and error lines, in order, each by the parts it holds.
        std::vector<std::vector<std::string>> lines;
    };
    const std::string refused = ", which is not read: ";
    const std::vector<Case> cases = {
        {"(a) OBJ, ../materials, ../textures", "pack/chair.json", true, {"pack/models/chair.obj"}, {"chair.png"}, {}},
        {"(b) glTF, ../buffers", "pack/box.json", true, {"pack/models/box.gltf"}, {}, {}},
        // One texture, which both models' materials share.
        {"(c) models/a, models/b, shared textures", "room/room.json", true,
         {"room/models/a/m.obj", "room/models/b/m.obj"}, {"wood.png"}, {}},
        {"(d) a model through a link", "linked/lamp.json", true, {"linked/elsewhere/lamp.obj"}, {"lamp.png"}, {}},
        {"(e) a bump map", "bump/bump.json", true, {"bump/m.obj"}, {"paint.png"},
         {{"m.obj names bump.png as a bump (height) map, which is not drawn: ", "give a normal map instead"}}},
        {"(f) a glTF whose buffer is missing", "missing/missing.json", false, {}, {},
         {{"Unable to load mesh: ", "box.gltf: GLTF: could not open referenced file \"../buffers/absent.bin\""}}},
        {"(g) a texture outside the pack, in a hidden folder", "hidden/hidden.json", true, {"hidden/m.obj"}, {},
         {{"m.obj names \"" + hidden + "/key.png\"" + refused + "it lies outside the model's asset pack (",
           "\"" + m_work + "hidden\")", "; copy it into the model's asset pack, or name its folder in "
           "ModelAssetFolders"}}},
        {"(g) a FIFO in a sibling folder", "fifo/sibling.json", true, {"fifo/models/m.obj"}, {},
         {{"m.obj names \"" + m_work + "fifo/models/../pipes/pipe.png\"" + refused + "it is not a regular file; ",
           "name a file the model needs"}}},
        {"(g) a FIFO beside the model", "fifo/beside.json", true, {"fifo/models/beside.obj"}, {},
         {{"Failed to load texture " + m_work + "fifo/models/pipe.png, the file is not a regular file; name an "
           "image file"}}},
        {"(h) a texture that does not exist", "missing/gone.json", true, {"missing/gone.obj"}, {},
         {{"Failed to load texture " + m_work + "missing/absent.png, the file does not exist; put the image at that "
           "path (in the model's asset pack), or correct the path the model gives"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.layout);
        std::string output;
        bool succeeded = false;
        ASSERT_NO_FATAL_FAILURE(LoadInServer(c.room, output, succeeded));
        // The room's own: meshes of files below the work folder (named by
        // their path there), textures of image files (named by the file's
        // name; the server's own are named in words).
        std::vector<std::string> meshes;
        for (const std::string& mesh : SceneReportNames(output, "Meshes")) {
            if (mesh.rfind(m_work, 0) == 0) {
                meshes.push_back(mesh.substr(m_work.size()));
            }
        }
        std::sort(meshes.begin(), meshes.end());
        std::vector<std::string> textures;
        for (const std::string& texture : SceneReportNames(output, "Textures")) {
            if (texture.size() > 4 && texture.compare(texture.size() - 4, 4, ".png") == 0) {
                textures.push_back(texture);
            }
        }
        // Every warning and error but the one about the room manifest's
        // older format, which each of these rooms is written in.
        std::vector<std::string> lines;
        for (const std::string& line : ServerLogLines(output, "WE")) {
            if (line.find(c.room + std::string(" is a deprecated room file format")) == std::string::npos) {
                lines.push_back(line);
            }
        }
        // What the log says of a load's or a model's end.
        std::vector<std::string> ends;
        for (const std::string& line : ServerLogLines(output, "IV")) {
            const bool end = line.find("inished") != std::string::npos || line.find("oaded") != std::string::npos;
            const bool load = line.find("room") != std::string::npos || line.find("mesh") != std::string::npos ||
                              line.find("model") != std::string::npos;
            if (end && load) {
                ends.push_back(line);
            }
        }
        std::printf("%s%s: %s, meshes [%s], textures [%s], %zu lines%s%s; ends [%s]\n",
                    GetParam() ? "[graphics] " : "", c.layout, succeeded ? "loaded" : "failed",
                    Joined(meshes, ", ").c_str(), Joined(textures, ", ").c_str(), lines.size(),
                    lines.empty() ? "" : ": ", Joined(lines, " / ").c_str(), Joined(ends, " / ").c_str());
        EXPECT_EQ(succeeded, c.succeeds);
        EXPECT_EQ(meshes, c.meshes) << output;
        EXPECT_EQ(textures, c.textures) << output;
        ASSERT_EQ(lines.size(), c.lines.size()) << Joined(lines, "\n");
        for (size_t i = 0; i < lines.size(); ++i) {
            for (const std::string& part : c.lines[i]) {
                EXPECT_NE(lines[i].find(part), std::string::npos) << lines[i] << "\nlacks: " << part;
            }
        }
        // Nothing says a failed load finished.
        if (!c.succeeds) {
            EXPECT_TRUE(ends.empty()) << Joined(ends, "\n");
        }
    }
    std::remove((hidden + "/key.png").c_str());
    rmdir(hidden.c_str());
}

INSTANTIATE_TEST_SUITE_P(Graphics, AssetPacksEndToEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithGraphics" : "WithoutGraphics";
                         });

}  // namespace
}  // namespace qv::test
