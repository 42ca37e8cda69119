// Two server processes of one user loading rooms of one name from different
// archives at once: each with its own stand-in hub, the first held inside its
// load (QV_TEST_HOLD_START_AT names the load's test point) while the second
// loads. Neither replaces the other's extraction folder; each room ends
// whole, with its own archive's models, and no error line.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <hubstandin/hubfixture.h>
#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kTwinServersLoadMs = 60000;
constexpr int64_t kTwinServersExitMs = 30000;
constexpr int kTwinServersRan = 1;

bool WaitForTwinFile(const std::string& path) {
    ScaledDeadline deadline(kTwinServersLoadMs);
    while (!FileExists(path)) {
        if (deadline.Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string TwinFileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// One server with its hub, started on room, held at the test point hold
// names (none when empty) with its hold folder in work.
struct TwinServer {
    void Start(const std::string& work, const std::string& label, const std::string& manifest,
               const std::string& room, const std::string& hold) {
        holdFolder = work + "hold-" + label;
        ASSERT_TRUE(MakeDirectory(holdFolder));
        std::vector<std::string> environment = {"DISPLAY="};
        if (!hold.empty()) {
            environment.push_back("QV_TEST_HOLD_START_AT=" + hold);
            environment.push_back("QV_TEST_HOLD_DIR=" + holdFolder);
        }
        // Two hubs of one user: each server is told its own.
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        environment.push_back("QV_HVX_NAME=" + hub.Entry().name);
        environment.push_back("QV_HVX_ADDRESS=" + hub.Entry().address.ToString());
        ServerProcess::Settings settings;
        settings.arguments = {"-g", "-m", manifest, "-l", room};
        settings.environment = environment;
        settings.workingDirectory = work;
        ASSERT_TRUE(server.Start(settings));
        ASSERT_TRUE(WaitForRequest(hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";
    }
    bool WaitHeld() { return WaitForTwinFile(holdFolder + "/held"); }
    void Release() { std::ofstream(holdFolder + "/release") << "release\n"; }
    // The meshes of its scene once its load ended, and its output.
    void Finish(std::vector<std::string>& meshes, std::string& output) {
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kTwinServersLoadMs)) << "the room did not end its load";
        ASSERT_TRUE(WaitForLoadsToEnd(hub));
        EXPECT_TRUE(RoomEvents(hub)[0].success());
        ASSERT_TRUE(server.SendLine("print-scene"));
        ASSERT_TRUE(server.SendLine("quit"));
        ASSERT_EQ(server.WaitForExit(kTwinServersExitMs), kTwinServersRan) << server.Output();
        output = server.Output();
        meshes = SceneReportNames(output, "Meshes");
    }

    std::string holdFolder;
    HubProcess hub;
    ServerProcess server;
};

// Class of fault: only one process's loads kept their extraction folder, so
// a second server of the user unpacked another archive of the name over the
// folder the first was reading: the first built the second's room. Case by
// case, the first server is held after it settled on the folder (it reads
// it) or after it unpacked into it with its turn still held (the second
// then waits for the turn, held there too, and both go on). The second
// unpacks beside the first's folder; each room holds its own archive's
// models, and neither server prints an error line.
TEST(TwoServers, RoomsOfOneNameFromTwoArchivesLoadedAtOnceEachEndWhole) {
    const struct {
        const char* label;
        const char* firstHold;
        const char* secondHold;
    } cases[] = {
        {"the first reads its folder", "archive.settled", ""},
        {"the first unpacks into it", "archive.unpacked", "archive.turn-waits"},
    };
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string work = MakeWorkDirectory("twoservers");
        ASSERT_FALSE(work.empty());
        const std::string manifest = work + "roomless.json";
        ASSERT_TRUE(WriteServerManifest(manifest, RoomlessSettings()));
        // A name of this run's own: the extraction folders below the
        // private home are shared by the program's tests.
        const std::string name = "TwinServers" + std::to_string(getpid()) + "r" + std::to_string(++run);
        const std::vector<std::vector<std::string>> models = {{"a.obj"}, {"b.obj", "c.obj"}};
        std::vector<std::string> archives;
        for (size_t i = 0; i < models.size(); ++i) {
            const std::string folder = work + (i == 0 ? "one" : "two");
            const std::string path = folder + "/" + name + ".room";
            ASSERT_TRUE(MakeDirectory(folder) &&
                        WriteRoomArchive(path, SimpleRoomManifest(models[i]), models[i]));
            archives.push_back(path);
        }
        TwinServer first;
        TwinServer second;
        ASSERT_NO_FATAL_FAILURE(first.Start(work, "first", manifest, archives[0], c.firstHold));
        ASSERT_TRUE(first.WaitHeld()) << "the first server's load was not held";
        ASSERT_NO_FATAL_FAILURE(second.Start(work, "second", manifest, archives[1], c.secondHold));
        if (*c.secondHold != '\0') {
            ASSERT_TRUE(second.WaitHeld()) << "the second server's load did not wait for the first's turn";
            second.Release();
        } else {
            ASSERT_TRUE(WaitForRoomEvent(second.hub, 1, kTwinServersLoadMs)) << "the second room was not loaded";
        }
        first.Release();
        std::vector<std::string> meshes[2];
        std::string outputs[2];
        ASSERT_NO_FATAL_FAILURE(first.Finish(meshes[0], outputs[0]));
        ASSERT_NO_FATAL_FAILURE(second.Finish(meshes[1], outputs[1]));
        // Each room's meshes (named by their files' paths; the gizmos' are
        // the server's own) come from its own archive's folder: the first's
        // from the extraction folder, the second's from the one beside it.
        const std::string config = standin::test::UsePrivateHome() + ".config/qvhvx/" + name;
        const std::string folders[2] = {config + "/", config + ".2/"};
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i == 0 ? "the first server" : "the second server");
            std::vector<std::string> rooms;
            for (const std::string& mesh : meshes[i]) {
                if (mesh.rfind(config, 0) == 0) {
                    rooms.push_back(mesh);
                }
            }
            std::sort(rooms.begin(), rooms.end());
            std::vector<std::string> expected;
            for (const std::string& model : models[i]) {
                expected.push_back(folders[i] + model);
            }
            EXPECT_EQ(rooms, expected) << outputs[i];
            const std::vector<std::string> errors = ServerLogLines(outputs[i], "E");
            EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors.front();
        }
        EXPECT_EQ(TwinFileText(config + "/RoomInfo.json"), SimpleRoomManifest(models[0]));
        EXPECT_EQ(TwinFileText(config + ".2/RoomInfo.json"), SimpleRoomManifest(models[1]));
    }
}

}  // namespace
}  // namespace qv::test
