// Loads of one room at once, end to end: the stand-in hub and DorvaleServer as
// separate processes. A session restored beside the default room, a room
// named by -l beside a session of -e, two clients adding the same room file
// or copies of it from two folders: each load ends whole, every room with
// all its models under its own room's archive, and the server prints no
// error line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include <hubstandin/hubfixture.h>
#include <utils/osutils.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kTwinExitTimeoutMs = 30000;
constexpr int64_t kTwinLoadTimeoutMs = 60000;
constexpr int64_t kTwinClientTimeoutMs = 90000;
constexpr int kTwinRan = 1;
// The sample room's models.
constexpr size_t kTwinRoomModels = 8;

// The log lines of errors in the server's output ("E " at a line's start,
// after any prompts).
std::vector<std::string> ErrorLinesOf(const std::string& output) {
    const std::string prompt = "Enter Command (type help for command list): ";
    std::vector<std::string> errors;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        while (line.rfind(prompt, 0) == 0) {
            line.erase(0, prompt.size());
        }
        if (line.rfind("E ", 0) == 0) {
            errors.push_back(line);
        }
    }
    return errors;
}

// A room of a saved session: its name, its models whose media the session
// holds, and the archives those media belong to (by the archive's full
// path).
struct SavedTwinRoom {
    std::string name;
    size_t models = 0;
    std::set<std::string> archives;
};

// The rooms of the session saved at path, in the order of its scene graph.
std::vector<SavedTwinRoom> ReadSavedRooms(const std::string& path) {
    std::ifstream file(path);
    Json::Value session;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &session, &errors)) {
        ADD_FAILURE() << "the session " << path << " does not parse: " << errors;
        return {};
    }
    // Media id to its path and root id; a path the session writes relative
    // to its own folder ("./") made full.
    std::map<std::string, std::pair<std::string, std::string>> media;
    for (const Json::Value& entry : session["Media"]) {
        std::string written = entry["Path"].asString();
        if (written.rfind("./", 0) == 0 && entry["RootID"].asString().empty()) {
            written = GetFullPath(EnsureTrailingSeparator(GetDirectoryName(path)) + written.substr(2));
        }
        media[entry["MediaID"].asString()] = {written, entry["RootID"].asString()};
    }
    std::vector<SavedTwinRoom> rooms;
    std::function<void(const Json::Value&, SavedTwinRoom*)> walk = [&](const Json::Value& node, SavedTwinRoom* room) {
        const std::string type = node["NodeType"].asString();
        if (type == "Room") {
            rooms.push_back({node["NodeName"].asString(), 0, {}});
            // Nested rooms are none of the sample room's.
            room = &rooms.back();
        }
        if (room != nullptr && type == "Model") {
            const auto found = media.find(node["Properties"]["MediaID"].asString());
            if (found != media.end()) {
                const auto root = media.find(found->second.second);
                ++room->models;
                room->archives.insert(root != media.end() ? root->second.first : "(no root)");
            }
        }
        for (const Json::Value& child : node["Children"]) {
            walk(child, room);
        }
    };
    for (const Json::Value& node : session["SceneGraph"]) {
        walk(node, nullptr);
    }
    return rooms;
}

// Waits until a file is at path (a session is written beside and renamed
// into place, so a file there is whole).
bool WaitForTwinSession(const std::string& path) {
    ScaledDeadline deadline(kTwinExitTimeoutMs);
    struct stat info {};
    while (stat(path.c_str(), &info) != 0 || info.st_size == 0) {
        if (deadline.Passed()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class SameRoomLoads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("sameroom");
        ASSERT_FALSE(m_workDirectory.empty());
        m_home = standin::test::UsePrivateHome();
        RemoveUnpackedSampleRooms();
    }
    // What the test's loads unpacked goes with it.
    void TearDown() override { RemoveUnpackedSampleRooms(); }

    bool Graphics() const { return GetParam(); }

    // The server's arguments and environment with or without graphics.
    std::vector<std::string> Arguments(std::vector<std::string> arguments) const {
        if (!Graphics()) {
            arguments.insert(arguments.begin(), "-g");
        }
        return arguments;
    }
    std::vector<std::string> Environment() const {
        return Graphics() ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY="};
    }

    // The folders earlier runs unpacked the sample room into: each start
    // unpacks its rooms afresh, so that the loads overlap in their
    // unpacking too.
    void RemoveUnpackedSampleRooms() {
        const std::string config = m_home + ".config/qvhvx/";
        for (const std::string& name : ListDirectory(config)) {
            if (name == "SampleRoom" || name.rfind("SampleRoom.", 0) == 0) {
                std::ostringstream errors;
                RemoveDirectoryRecursive(config + name, errors);
            }
        }
    }

    // A copy of the sample room under its own name in a folder of its own
    // (another checkout's build, say).
    std::string CopyElsewhere(const std::string& folderName) {
        const std::string folder = m_workDirectory + folderName + "/";
        if (mkdir(folder.c_str(), 0700) != 0) {
            ADD_FAILURE() << "cannot make " << folder;
            return "";
        }
        const std::string copy = folder + "SampleRoom.room";
        std::ifstream in(SampleRoomPath(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        if (!in.good() || !(out << in.rdbuf())) {
            ADD_FAILURE() << "cannot copy the sample room to " << copy;
            return "";
        }
        return copy;
    }

    // Saves the scene at path through the console once no load runs, quits
    // the server and hands back its output.
    void SaveAndQuit(HubProcess& hub, ServerProcess& server, const std::string& path, std::string& output) {
        ASSERT_TRUE(WaitForLoadsToEnd(hub)) << "the loads did not end";
        ASSERT_TRUE(server.SendLine("save-session " + path));
        ASSERT_TRUE(WaitForTwinSession(path)) << "no session saved";
        ASSERT_TRUE(server.SendLine("quit"));
        ASSERT_EQ(server.WaitForExit(kTwinExitTimeoutMs), kTwinRan) << server.Output();
        output = server.Output();
    }

    // Every room of the saved session is the sample room, whole: named so,
    // with all its models, all under one archive; the archives they come
    // from, by room.
    std::vector<std::string> ExpectWholeSampleRooms(const std::string& saved, size_t rooms) {
        const std::vector<SavedTwinRoom> found = ReadSavedRooms(saved);
        EXPECT_EQ(found.size(), rooms);
        std::vector<std::string> archives;
        for (const SavedTwinRoom& room : found) {
            SCOPED_TRACE("room " + std::to_string(archives.size()));
            EXPECT_EQ(room.name, "SampleRoom");
            EXPECT_EQ(room.models, kTwinRoomModels);
            EXPECT_EQ(room.archives.size(), 1u);
            archives.push_back(room.archives.empty() ? "" : *room.archives.begin());
        }
        return archives;
    }

    void ExpectNoErrorLine(const std::string& output) {
        const std::vector<std::string> errors = ErrorLinesOf(output);
        EXPECT_TRUE(errors.empty()) << errors.size() << " error lines, the first: " << errors.front() << "\n"
                                    << output;
    }

    std::string m_home;
    std::string m_workDirectory;
};

// Class of fault: a session whose room came from a copy of the sample room
// in another folder, started with -e beside the default room, printed 17
// error lines (its models' media "already registered with a different root
// media ID", "Failed to fully load session"), and with graphics one room
// at times had none of its models: the two archives of one name shared one
// extraction folder, each unpacking replacing the other's. The scene now
// holds the room twice, once from the session and once as the default room,
// each with all its models under its own archive, and nothing fails.
TEST_P(SameRoomLoads, ASessionOfACopiedRoomRestoredBesideTheDefaultRoomLoadsWhole) {
    const std::string copy = CopyElsewhere("elsewhere");
    ASSERT_FALSE(copy.empty());
    const std::string session = m_workDirectory + "copied.session";
    {
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, Arguments({}), Environment()));
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kTwinLoadTimeoutMs)) << "the default room was not loaded";
        // The scene cleared and the copy loaded alone.
        ASSERT_TRUE(server.SendLine("load-room " + copy));
        ASSERT_TRUE(WaitForRoomEvent(hub, 2, kTwinLoadTimeoutMs)) << "the copy was not loaded";
        std::string output;
        ASSERT_NO_FATAL_FAILURE(SaveAndQuit(hub, server, session, output));
        ASSERT_EQ(ExpectWholeSampleRooms(session, 1), std::vector<std::string>{copy});
    }
    RemoveUnpackedSampleRooms();

    HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(
        StartHubAndServer(hub, server, m_workDirectory, Arguments({"-e", session}), Environment()));
    ASSERT_TRUE(WaitForSessionEvent(hub, 1, kTwinLoadTimeoutMs)) << "the session did not end its load";
    ASSERT_TRUE(WaitForRoomEvent(hub, 1, kTwinLoadTimeoutMs)) << "the default room did not end its load";
    EXPECT_TRUE(SessionEvents(hub)[0].success());
    EXPECT_TRUE(RoomEvents(hub)[0].success());
    const std::string saved = m_workDirectory + "restored.session";
    std::string output;
    ASSERT_NO_FATAL_FAILURE(SaveAndQuit(hub, server, saved, output));
    ExpectNoErrorLine(output);
    const std::vector<std::string> archives = ExpectWholeSampleRooms(saved, 2);
    EXPECT_EQ(std::multiset<std::string>(archives.begin(), archives.end()),
              (std::multiset<std::string>{copy, SampleRoomPath()}));
}

// -l names a copy of the sample room in another folder (the same name, not
// the same file) and -e a session saved with the default room in it: three
// loads of rooms of one name at once, two of one archive. The scene holds
// the room three times, whole.
TEST_P(SameRoomLoads, ACopiedRoomOfDashLAndASessionOfDashELoadWholeTogether) {
    const std::string copy = CopyElsewhere("named");
    ASSERT_FALSE(copy.empty());
    const std::string session = m_workDirectory + "default.session";
    {
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, Arguments({}), Environment()));
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kTwinLoadTimeoutMs)) << "the default room was not loaded";
        std::string output;
        ASSERT_NO_FATAL_FAILURE(SaveAndQuit(hub, server, session, output));
    }
    RemoveUnpackedSampleRooms();

    HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory,
                                              Arguments({"-l", copy, "-e", session}), Environment()));
    ASSERT_TRUE(WaitForSessionEvent(hub, 1, kTwinLoadTimeoutMs)) << "the session did not end its load";
    ASSERT_TRUE(WaitForRoomEvent(hub, 2, kTwinLoadTimeoutMs)) << "the rooms did not end their loads";
    EXPECT_TRUE(SessionEvents(hub)[0].success());
    for (const sd::RoomLoadCompletedEvent& event : RoomEvents(hub)) {
        EXPECT_TRUE(event.success()) << event.path();
    }
    const std::string saved = m_workDirectory + "together.session";
    std::string output;
    ASSERT_NO_FATAL_FAILURE(SaveAndQuit(hub, server, saved, output));
    ExpectNoErrorLine(output);
    const std::vector<std::string> archives = ExpectWholeSampleRooms(saved, 3);
    EXPECT_EQ(std::multiset<std::string>(archives.begin(), archives.end()),
              (std::multiset<std::string>{copy, SampleRoomPath(), SampleRoomPath()}));
}

// Two clients add a room at once, beside the default room: the same file
// twice, and two copies of the sample room in two folders. Both loads end
// whole and the scene holds the room three times.
TEST_P(SameRoomLoads, TwoClientsAddingRoomsOfOneNameAtOnceBothEndWhole) {
    const std::string first = CopyElsewhere("first");
    const std::string second = CopyElsewhere("second");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const struct {
        const char* label;
        std::string rooms[2];
    } cases[] = {
        {"one file twice", {first, first}},
        {"two copies", {first, second}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RemoveUnpackedSampleRooms();
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, Arguments({}), Environment()));
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kTwinLoadTimeoutMs)) << "the default room was not loaded";
        std::vector<Process> clients;
        for (const std::string& room : c.rooms) {
            ProcessFactory factory({LOADCLIENT_PATH, hub.Entry().address.ToString(), "DorvaleServer", "add", room});
            factory.CaptureOutput();
            clients.push_back(factory.Spawn());
        }
        for (Process& client : clients) {
            const ProcessResult result = FinishClient(client, kTwinClientTimeoutMs);
            EXPECT_EQ(result.standardOutput, "loaded\n") << result.standardError;
        }
        ASSERT_TRUE(WaitForRoomEvent(hub, 3, kTwinLoadTimeoutMs)) << "the added rooms did not end their loads";
        for (const sd::RoomLoadCompletedEvent& event : RoomEvents(hub)) {
            EXPECT_TRUE(event.success()) << event.path();
        }
        const std::string saved = m_workDirectory + "added.session";
        std::remove(saved.c_str());
        std::string output;
        ASSERT_NO_FATAL_FAILURE(SaveAndQuit(hub, server, saved, output));
        ExpectNoErrorLine(output);
        const std::vector<std::string> archives = ExpectWholeSampleRooms(saved, 3);
        EXPECT_EQ(std::multiset<std::string>(archives.begin(), archives.end()),
                  (std::multiset<std::string>{SampleRoomPath(), c.rooms[0], c.rooms[1]}));
    }
}

INSTANTIATE_TEST_SUITE_P(Graphics, SameRoomLoads, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithGraphics" : "WithoutGraphics";
                         });

}  // namespace
}  // namespace qv::test
