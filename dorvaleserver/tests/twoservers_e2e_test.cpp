// Two server processes of one user loading rooms of one name from different
// archives at once: each with its own stand-in hub, the first held inside its
// load (QV_TEST_HOLD_START_AT names the load's test point) while the second
// loads. Neither replaces the other's extraction folder; each room ends
// whole, with its own archive's models, and no error line. Another process
// in an unpacking turn (one holding the lock, a server stopped inside its
// unpacking) holds a load up only for the bound.
#include <gtest/gtest.h>

#include <json/json.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <dorvaleloaders/extractionlock.h>
#include <dorvaleloaders/unzipsettings.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <hubstandin/hubfixture.h>
#include <logging/osservices.h>
#include <utils/machineload.h>
#include <utils/osutils.h>
#include <utils/sanitizerslowdown.h>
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

// One server with its hub, started on room (none when empty), held at the
// test point hold names (none when empty) with its hold folder in work.
struct TwinServer {
    void Start(const std::string& work, const std::string& label, const std::string& manifest,
               const std::string& room, const std::string& hold) {
        holdFolder = work + "hold-" + label;
        ASSERT_TRUE(MakeDirectory(holdFolder));
        std::vector<std::string> environment = extraEnvironment;
        environment.push_back("DISPLAY=");
        if (!hold.empty()) {
            environment.push_back("QV_TEST_HOLD_START_AT=" + hold);
            environment.push_back("QV_TEST_HOLD_DIR=" + holdFolder);
        }
        // Two hubs of one user: each server is told its own.
        ASSERT_TRUE(hub.Start(HubProcess::Settings()));
        environment.push_back("QV_HVX_NAME=" + hub.Entry().name);
        environment.push_back("QV_HVX_ADDRESS=" + hub.Entry().address.ToString());
        ServerProcess::Settings settings;
        settings.arguments = {"-g", "-m", manifest};
        if (!room.empty()) {
            settings.arguments.insert(settings.arguments.end(), {"-l", room});
        }
        settings.environment = environment;
        settings.workingDirectory = work;
        ASSERT_TRUE(server.Start(settings));
        ASSERT_TRUE(WaitForRequest(hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";
    }
    bool WaitHeld() { return WaitForTwinFile(holdFolder + "/held"); }
    // Whether the server process is stopped (SIGSTOP), by its state in /proc.
    bool IsStopped() const {
        std::ifstream stat("/proc/" + std::to_string(server.Id()) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const size_t end = text.rfind(')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'T';
    }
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

    // NAME=value entries the server gets besides those Start gives it.
    std::vector<std::string> extraEnvironment;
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

// Milliseconds since start.
int64_t MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Who holds the turn of an extraction folder in the test below.
enum class TurnHolder { kLockHolder, kStoppedServer };

class HeldTurn : public ::testing::TestWithParam<TurnHolder> {};

// Class of fault: another process in an extraction folder's unpacking turn
// held every load of a room of that name without end, saying so only at the
// verbose level: a process holding the turn's lock, and a server stopped
// (SIGSTOP) while it unpacked, whose neighbour's load had not ended after
// 60 s. Case by case (a test each: each waits the bound, stretched by the
// load, beside a server's start and loads, and the two together outlasted
// the test's time-out on a busy machine), that other process holds the turn
// of the folder while a second server loads another archive of the name
// through its console, after a control load of a room of a name of its own.
// The load ends within the bound (the server's wait for another process's
// turn and a load's time), whole, from the folder beside the held one,
// which its holder keeps: the stopped server, continued after the second
// server's load (longer than its heartbeat's time-out, with the time-out it
// has by default), lives on and ends its own load whole from it. The
// figures (time to load against the bound and the control) are printed.
TEST_P(HeldTurn, AnotherProcessInAnUnpackingTurnHoldsALoadUpOnlyForTheBound) {
    const TurnHolder holder = GetParam();
    const char* const label =
        holder == TurnHolder::kLockHolder ? "a process holding the turn" : "a server stopped inside its unpacking";
    const int run = holder == TurnHolder::kLockHolder ? 1 : 2;
    const std::string work = MakeWorkDirectory("heldturn");
    ASSERT_FALSE(work.empty());
    const std::string manifest = work + "roomless.json";
    ASSERT_TRUE(WriteServerManifest(manifest, RoomlessSettings()));
    const std::string name = "HeldTurn" + std::to_string(getpid()) + "r" + std::to_string(run);
    const std::vector<std::vector<std::string>> models = {{"a.obj"}, {"b.obj", "c.obj"}};
    std::vector<std::string> archives;
    for (size_t i = 0; i < models.size(); ++i) {
        const std::string folder = work + (i == 0 ? "one" : "two");
        const std::string path = folder + "/" + name + ".room";
        ASSERT_TRUE(MakeDirectory(folder) && WriteRoomArchive(path, SimpleRoomManifest(models[i]), models[i]));
        archives.push_back(path);
    }
    const std::string control = work + "Control" + name + ".room";
    ASSERT_TRUE(WriteRoomArchive(control, SimpleRoomManifest(models[1]), models[1]));
    // Made here: this process locks in it before a server does.
    const std::string config = GetUserConfigDirectory() + name;

    ExtractionLock lock;
    TwinServer stopped;
    if (holder == TurnHolder::kLockHolder) {
        std::string error;
        ASSERT_TRUE(lock.Open(config, error)) << error;
        ASSERT_EQ(lock.TryTakeTurn(error), ExtractionLock::TurnResult::kTaken) << error;
    } else {
        // Held with its turn on the folder it just unpacked into, stopped
        // there, and told to go on once it is continued. Continued, it
        // finds the beats its hub sent while it was stopped: its watch
        // does not count the stop.
        ASSERT_NO_FATAL_FAILURE(stopped.Start(work, "stopped", manifest, archives[0], "archive.unpacked"));
        ASSERT_TRUE(stopped.WaitHeld()) << "the first server's load was not held";
        ASSERT_TRUE(stopped.server.Signal(SIGSTOP));
        ASSERT_TRUE(WaitUntil([&] { return stopped.IsStopped(); })) << "the first server did not stop";
        stopped.Release();
    }
    // The stopped server stays stopped past its heartbeat's time-out (10 s).
    const auto stoppedAt = std::chrono::steady_clock::now();
    const auto endHold = [&] {
        if (holder == TurnHolder::kLockHolder) {
            lock.EndTurn();
        } else {
            std::this_thread::sleep_until(stoppedAt + std::chrono::seconds(12));
            stopped.server.Signal(SIGCONT);
        }
    };

    TwinServer second;
    ASSERT_NO_FATAL_FAILURE(second.Start(work, "second", manifest, "", ""));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.server.SendLine("load-room " + control));
    ASSERT_TRUE(WaitForRoomEvent(second.hub, 1, kTwinServersLoadMs)) << "the control room was not loaded";
    const int64_t controlMs = MsSince(start);
    // The server's bound as it stretches it, at the load of now.
    const int64_t turnWaitMs = UnzipSettings::kDefaultTurnWaitMs * kSanitizerSlowdown;
    const double loadFactor = MachineLoadFactor();
    start = std::chrono::steady_clock::now();
    ASSERT_TRUE(second.server.SendLine("load-room " + archives[1]));
    const bool loaded = WaitForRoomEvent(second.hub, 2, turnWaitMs + kTwinServersLoadMs);
    const int64_t heldMs = MsSince(start);
    EXPECT_TRUE(loaded) << "the load still waits for the other process's turn after " << heldMs << " ms";
    std::printf("[ figures  ] %s: loaded in %lld ms against a bound of %lld ms (x%.2f for the load: %lld ms); "
                "the control load took %lld ms\n",
                label, static_cast<long long>(heldMs), static_cast<long long>(turnWaitMs), loadFactor,
                static_cast<long long>(static_cast<double>(turnWaitMs) * loadFactor),
                static_cast<long long>(controlMs));
    endHold();
    if (!loaded) {
        // The load ends once the hold does.
        ASSERT_TRUE(WaitForRoomEvent(second.hub, 2, kTwinServersLoadMs));
    }
    EXPECT_TRUE(RoomEvents(second.hub)[1].success());
    std::vector<std::string> meshes;
    std::string output;
    ASSERT_NO_FATAL_FAILURE(second.Finish(meshes, output));
    std::vector<std::string> rooms;
    std::copy_if(meshes.begin(), meshes.end(), std::back_inserter(rooms),
                 [&](const std::string& mesh) { return mesh.rfind(config, 0) == 0; });
    std::sort(rooms.begin(), rooms.end());
    EXPECT_EQ(rooms, (std::vector<std::string>{config + ".2/b.obj", config + ".2/c.obj"})) << output;
    const std::vector<std::string> errors = ServerLogLines(output, "E");
    EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors.front();
    const std::vector<std::string> warnings = ServerLogLines(output, "W");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
        return line.find(config + " is held by another process") != std::string::npos;
    })) << "no warning names the held folder:\n" << output;

    if (holder == TurnHolder::kLockHolder) {
        EXPECT_FALSE(FileExists(config)) << "the load unpacked into the held folder";
    } else {
        ASSERT_NO_FATAL_FAILURE(stopped.Finish(meshes, output));
        rooms.clear();
        std::copy_if(meshes.begin(), meshes.end(), std::back_inserter(rooms),
                     [&](const std::string& mesh) { return mesh.rfind(config, 0) == 0; });
        EXPECT_EQ(rooms, std::vector<std::string>{config + "/a.obj"}) << output;
        EXPECT_EQ(TwinFileText(config + "/RoomInfo.json"), SimpleRoomManifest(models[0]));
    }
    EXPECT_EQ(TwinFileText(config + ".2/RoomInfo.json"), SimpleRoomManifest(models[1]));
}

INSTANTIATE_TEST_SUITE_P(TwoServers, HeldTurn, ::testing::Values(TurnHolder::kLockHolder, TurnHolder::kStoppedServer),
                         [](const ::testing::TestParamInfo<TurnHolder>& info) {
                             return info.param == TurnHolder::kLockHolder ? "ByALockHolder" : "ByAStoppedServer";
                         });

}  // namespace
}  // namespace qv::test
