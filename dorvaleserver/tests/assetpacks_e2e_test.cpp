// Asset-pack layouts through a server process: the stand-in hub and
// DorvaleServer as separate processes, each case a room manifest whose models
// name files in sibling folders, through links, of kinds the server does not
// draw, missing or refused. One server loads the cases in turn, each in place
// of the one before. The console's scene report after each load says what
// loaded (its meshes and textures), the server's output up to that report
// which warning and error lines the load gave.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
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

    // Starts a server of its own (with graphics or without, as the test's
    // parameter says) that has loaded no room, its standard error joined to
    // its standard output: warning and error lines then stand in the output
    // where the server wrote them, among the console's reports.
    void StartServer(HubProcess& hub, ServerProcess& server) {
        const std::string manifest = m_work + "roomless.json";
        ASSERT_TRUE(WriteServerManifest(manifest, RoomlessSettings()));
        ServerProcess::Settings settings;
        settings.launcher = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        settings.arguments = {"-m", manifest};
        if (!GetParam()) {
            settings.arguments.insert(settings.arguments.begin(), "-g");
            settings.environment.push_back("DISPLAY=");
        }
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        settings.environment.push_back("QV_HVX_NAME=" + hub.Entry().name);
        settings.workingDirectory = m_work;
        ASSERT_TRUE(server.Start(settings));
        ASSERT_TRUE(WaitForRequest(hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";
    }

    // Loads the room manifest at room (a path below the work folder) in
    // place of the scene the server held, as its loads-th room load, and
    // prints the scene report once it ended and what the room before held
    // was let go; whether it succeeded.
    void LoadInServer(HubProcess& hub, ServerProcess& server, const std::string& room, size_t loads,
                      bool& succeeded) {
        ASSERT_TRUE(server.SendLine("load-room " + m_work + room));
        ASSERT_TRUE(WaitForRoomEvent(hub, loads, kAssetLoadTimeoutMs)) << "the room did not end its load";
        ASSERT_TRUE(WaitForLoadsToEnd(hub));
        succeeded = RoomEvents(hub)[loads - 1].success();
        // The meshes and textures of the room before go at the server's next
        // update after the load (the main thread frees them): two frames
        // more hold a whole update.
        ASSERT_TRUE(WaitForServerFrames(hub, 2)) << "the server did not update after the load";
        ASSERT_TRUE(server.SendLine("print-scene"));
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

// The server's output cut after each scene report: the part that ends with
// the n-th report holds what the server said from the end of the report
// before it (or from its start) on; the last part what it said after the
// last report. A report ends with the bottom border of its last block.
std::vector<std::string> SplitAfterSceneReports(const std::string& output) {
    std::vector<std::string> parts(1);
    std::istringstream lines(output);
    std::string line;
    bool inLastBlock = false;
    while (std::getline(lines, line)) {
        parts.back() += line + "\n";
        const size_t last = line.find_last_not_of("| ");
        const size_t first = line.find_first_not_of("| ");
        if (line.rfind('|', 0) == 0 && last != std::string::npos &&
            line.compare(first, last + 1 - first, "Textures") == 0) {
            inLastBlock = true;
        } else if (inLastBlock && line.rfind('`', 0) == 0) {
            inLastBlock = false;
            parts.emplace_back();
        }
    }
    return parts;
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
         {{"Unable to load mesh: ", "box.gltf: GLTF: could not open referenced file \"../buffers/absent.bin\"",
           "; put the file at " + m_work + "buffers/absent.bin (in the model's asset pack), or correct the path the "
           "model gives"}}},
        {"(g) a texture outside the pack, in a hidden folder", "hidden/hidden.json", true, {"hidden/m.obj"}, {},
         {{"m.obj names \"" + hidden + "/key.png\"" + refused + "it lies outside the model's asset pack (",
           "\"" + m_work + "hidden\")", "; copy it to \"" + m_work +
           "hidden/key.png\" and have the model name \"key.png\" in its place, or add \"" + hidden +
           "\" to ModelAssetFolders in the server's manifest"}}},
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
    // One server loads the layouts in turn, each in place of the one before;
    // what it says of each is the part of its output up to that layout's
    // scene report.
    HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartServer(hub, server));
    std::vector<bool> loaded(cases.size(), false);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].layout);
        bool succeeded = false;
        ASSERT_NO_FATAL_FAILURE(LoadInServer(hub, server, cases[i].room, i + 1, succeeded));
        loaded[i] = succeeded;
    }
    ASSERT_TRUE(server.SendLine("quit"));
    ASSERT_EQ(server.WaitForExit(kAssetExitTimeoutMs), kAssetServerRan) << server.Output();
    const std::vector<std::string> parts = SplitAfterSceneReports(server.Output());
    ASSERT_EQ(parts.size(), cases.size() + 1) << server.Output();
    // Nothing after the last report (the server's quit) warns or fails.
    EXPECT_EQ(ServerLogLines(parts.back(), "WE"), std::vector<std::string>()) << parts.back();
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.layout);
        const std::string& output = parts[i];
        const bool succeeded = loaded[i];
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
        for (size_t line = 0; line < lines.size(); ++line) {
            for (const std::string& part : c.lines[line]) {
                EXPECT_NE(lines[line].find(part), std::string::npos) << lines[line] << "\nlacks: " << part;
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
