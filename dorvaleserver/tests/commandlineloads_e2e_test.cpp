// Rooms and sessions named on the command line, end to end: the stand-in hub
// and DorvaleServer as separate processes. A session named by -e loads whole
// beside the default room, however the two loads interleave; the default
// room named by -l loads once; without graphics both load too; a file that
// cannot be loaded fails the start before anything else.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <utils/osutils.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kNamedExitTimeoutMs = 30000;
constexpr int64_t kNamedLoadTimeoutMs = 60000;
constexpr int kNamedRan = 1;
constexpr int kNamedRejected = 255;  // main's -1

bool OutputHolds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Waits until a file is at path (a session is written beside and renamed
// into place, so a file there is whole).
bool WaitForSavedFile(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(kNamedExitTimeoutMs));
    struct stat info {};
    while (stat(path.c_str(), &info) != 0 || info.st_size == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class CommandLineLoads : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("cmdloads");
        ASSERT_FALSE(m_workDirectory.empty());
        m_home = standin::test::UsePrivateHome();
    }

    // A session of the scene the server starts with arguments in (rooms:
    // the default room and any other it names), saved at path through the
    // console.
    void SaveStartScene(const std::string& path, std::vector<std::string> arguments, size_t rooms) {
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, std::move(arguments)));
        ASSERT_TRUE(WaitForRoomEvent(hub, rooms, kNamedLoadTimeoutMs)) << "the start rooms were not loaded";
        ASSERT_TRUE(server.SendLine("save-session " + path));
        ASSERT_TRUE(WaitForSavedFile(path)) << "no session saved";
        ASSERT_TRUE(server.SendLine("quit"));
        ASSERT_EQ(server.WaitForExit(kNamedExitTimeoutMs), kNamedRan) << server.Output();
    }

    std::string m_home;
    std::string m_workDirectory;
};

// The session, saved in the default room, is loaded beside a new load of
// that room, both unpacking the room's archive at the start (its folder is
// removed before each start): every round, the session loads whole and
// reports no lost media.
TEST_F(CommandLineLoads, ASessionNamedBesideTheDefaultRoomLoadsWholeEveryTime) {
    const std::string session = m_workDirectory + "my.session";
    ASSERT_NO_FATAL_FAILURE(SaveStartScene(session, {}, 1));
    constexpr int kRounds = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(ForgetUnpackedRoom(SampleRoomPath()));
        HubProcess hub;
        ServerProcess server;
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, {"-e", session}));
        ASSERT_TRUE(WaitForSessionEvent(hub, 1, kNamedLoadTimeoutMs)) << "the session did not end its load";
        ASSERT_TRUE(WaitForRoomEvent(hub, 1, kNamedLoadTimeoutMs)) << "the default room did not end its load";
        EXPECT_TRUE(SessionEvents(hub)[0].success());
        EXPECT_TRUE(RoomEvents(hub)[0].success());
        ASSERT_TRUE(server.SendLine("quit"));
        ASSERT_EQ(server.WaitForExit(kNamedExitTimeoutMs), kNamedRan) << server.Output();
        const std::string output = server.Output();
        EXPECT_FALSE(OutputHolds(output, "failed to load Media ID")) << output;
        EXPECT_FALSE(OutputHolds(output, "Failed to fully load session")) << output;
    }
}

// -l names the manifest's default room (through a link: the same file by
// another name): it is loaded once. The server device has run its start
// (which loads the default room) before the server answers a request.
TEST_F(CommandLineLoads, TheDefaultRoomNamedByDashLLoadsOnce) {
    const std::string link = m_workDirectory + "Default.room";
    ASSERT_EQ(symlink(SampleRoomPath().c_str(), link.c_str()), 0);
    HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, {"-l", link}));
    ASSERT_TRUE(WaitForRoomEvent(hub, 1, kNamedLoadTimeoutMs)) << "the room was not loaded";
    ASSERT_TRUE(WaitForServerFrames(hub, 1)) << "the server does not answer";
    ASSERT_TRUE(server.SendLine("quit"));
    ASSERT_EQ(server.WaitForExit(kNamedExitTimeoutMs), kNamedRan) << server.Output();
    // A load that was started always ends with its event, also when the quit
    // cancelled it.
    EXPECT_EQ(RoomEvents(hub).size(), 1u) << server.Output();
    EXPECT_TRUE(OutputHolds(server.Output(), "is the room named on the command line, loaded once")) << server.Output();
}

// Without graphics the room of -l and the session of -e load as with them:
// beside the default room, the room (a copy of the sample room, another
// file) is loaded, and a session saved then loads.
TEST_F(CommandLineLoads, WithoutGraphicsTheNamedRoomAndSessionLoad) {
    const std::string room = CopySampleRoom("noGraphicsRoom");
    ASSERT_FALSE(room.empty());
    const std::string session = m_workDirectory + "both.session";
    ASSERT_NO_FATAL_FAILURE(SaveStartScene(session, {"-g", "-l", room}, 2));

    HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, m_workDirectory, {"-g", "-e", session}, {"DISPLAY="}));
    ASSERT_TRUE(WaitForSessionEvent(hub, 1, kNamedLoadTimeoutMs)) << "the session was not loaded";
    EXPECT_TRUE(SessionEvents(hub)[0].success());
    ASSERT_TRUE(server.SendLine("quit"));
    ASSERT_EQ(server.WaitForExit(kNamedExitTimeoutMs), kNamedRan) << server.Output();
}

// Class of fault: a room or session on the command line that its loader
// would refuse at once: missing, a name of no room or session kind, a
// directory, a FIFO (no regular file). Each fails the start with the
// command line's status before the hub is looked for (none runs here),
// naming the file, with graphics and without.
TEST_F(CommandLineLoads, AFileThatCannotBeLoadedFailsTheStart) {
    ASSERT_EQ(mkdir((m_workDirectory + "folder.room").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_workDirectory + "folder.session").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((m_workDirectory + "fifo.room").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((m_workDirectory + "fifo.session").c_str(), 0600), 0);
    std::ofstream(m_workDirectory + "notes.txt") << "{}";
    const struct {
        const char* option;
        const char* file;
        const char* reason;
    } cases[] = {
        {"-l", "absent.room", "no room file at "},
        {"-l", "notes.txt", "invalid room file extension "},
        {"-l", "folder.room", " is not a regular file"},
        {"-l", "fifo.room", " is not a regular file"},
        {"-e", "absent.session", "no session file at "},
        {"-e", "notes.txt", "invalid session manifest extension in "},
        {"-e", "folder.session", " is not a regular file"},
        {"-e", "fifo.session", " is not a regular file"},
    };
    for (const auto& c : cases) {
        for (const bool graphics : {true, false}) {
            SCOPED_TRACE(std::string(c.option) + " " + c.file + (graphics ? "" : " -g"));
            ServerProcess server;
            ServerProcess::Settings settings;
            settings.arguments = {c.option, m_workDirectory + c.file};
            if (!graphics) {
                settings.arguments.push_back("-g");
            }
            settings.environment = {"QV_HVX_NAME=" + standin::test::UniqueName("nohub")};
            settings.workingDirectory = m_workDirectory;
            ASSERT_TRUE(server.Start(settings));
            EXPECT_EQ(server.WaitForExit(kNamedExitTimeoutMs), kNamedRejected) << server.Output();
            const std::string output = server.Output();
            EXPECT_TRUE(OutputHolds(output, c.reason)) << output;
            EXPECT_TRUE(OutputHolds(output, m_workDirectory + c.file)) << output;
            EXPECT_FALSE(OutputHolds(output, "Did not detect a running hub")) << output;
        }
    }
}

}  // namespace
}  // namespace qv::test
