// The server's console end to end: the stand-in hub and DorvaleServer as
// separate processes, commands typed into the server's standard input.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalemodelimporttestsupport/tempfiles.h>
#include <hubstandin/hubfixture.h>
#include <logging/fileloghandler.h>
#include <logging/osservices.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kConsoleExitTimeoutMs = 30000;
constexpr int kConsoleDevicesStarted = 1;

bool ConsoleContains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class ConsoleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("console");
        ASSERT_FALSE(m_workDirectory.empty());
        StartHubAndServer(m_hub, m_server, m_workDirectory, m_arguments);
    }

    // Types the lines, then "quit"; returns what the server printed once it
    // ended cleanly.
    std::string Type(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            EXPECT_TRUE(m_server.SendLine(line)) << line;
        }
        // A stop while the default room still loads waits for the loader,
        // which on a busy machine can outlast the clean-shutdown window: the
        // stop comes once the room is in (as in the server's own test).
        WaitForRoomEvent(m_hub, 1, 10000);
        EXPECT_TRUE(m_server.SendLine("quit"));
        EXPECT_EQ(m_server.WaitForExit(kConsoleExitTimeoutMs), kConsoleDevicesStarted) << m_server.Output();
        const std::string output = m_server.Output();
        EXPECT_FALSE(ConsoleContains(output, "did not shut down cleanly")) << output;
        return output;
    }

    std::vector<std::string> m_arguments;  // the server's command line
    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

// An unknown word is named, with the known word it is near to when there is
// one, and the pointer to help.
TEST_F(ConsoleEndToEnd, HelpSwitchesAndUnknownWords) {
    const std::string output = Type({"help", "key-bindings", "", "scene-aabb", "light-mesh", "nonsense-word",
                                     "load-room", "swich-camera", "switch-camera", "Quit now"});
    for (const std::string expected :
         {"Enter Command (type help for command list): ", "Sparse Device Input Commands:",
          "Dorvale Server Input Commands:", "***** SCENE MANIPULATION *****", "Dorvale Server Navigation Key Bindings:",
          "scene-aabb enabled", "light mesh enabled", "Room path required",
          "Unknown command nonsense-word; type help for the list of commands",
          "Unknown command swich-camera (did you mean switch-camera?); type help for the list of commands",
          "Unknown command Quit (did you mean quit?)"}) {
        EXPECT_TRUE(ConsoleContains(output, expected)) << expected << "\n" << output;
    }
    EXPECT_LT(output.find("Sparse Device Input Commands:"), output.find("Dorvale Server Input Commands:"));
    // The two rows that reach the description's column stand alone.
    for (const std::string word : {"observed-planar-features", "print-device-view-camera"}) {
        EXPECT_FALSE(ConsoleContains(output, word + "-")) << output;
        EXPECT_TRUE(ConsoleContains(output, "\n" + word + "\n")) << output;
    }
    // Only the three unknown words are reported, each as a user's slip (a
    // warning), not as an error of the server.
    const std::string invalid = "Unknown command ";
    for (size_t at = output.find(invalid); at != std::string::npos; at = output.find(invalid, at + 1)) {
        const size_t lineStart = output.rfind('\n', at) == std::string::npos ? 0 : output.rfind('\n', at) + 1;
        const std::string line = output.substr(lineStart, output.find('\n', at) - lineStart);
        EXPECT_NE(line.find("W ["), std::string::npos) << line;
        EXPECT_EQ(line.find("E ["), std::string::npos) << line;
    }
    size_t count = 0;
    for (size_t at = output.find(invalid); at != std::string::npos; at = output.find(invalid, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u) << output;
}

// Input that comes faster than it is answered is answered in proportion: 20,000
// lines of help (100 kB) and 100,000 unknown words give the help screen once a
// burst and one error line with the count of the rest, on the console and in
// the log, where each line used to give a screen or an error of its own (151
// and 40 MB); and the console still answers.
TEST_F(ConsoleEndToEnd, AFloodOfInputIsAnsweredInProportion) {
    const std::string logPath = FileLogHandler::GetDefaultLogFilePath();
    std::error_code error;
    const auto logBefore = std::filesystem::file_size(logPath, error);
    std::string flood;
    for (int i = 0; i < 20000; ++i) {
        flood += "help\n";
    }
    for (int i = 0; i < 100000; ++i) {
        flood += "nonsense-" + std::to_string(i % 10) + "\n";
    }
    flood += "scene-aabb";
    ASSERT_TRUE(m_server.SendLine(flood));
    const std::string output = Type({});
    constexpr size_t kAnswerBound = 512 * 1024;
    EXPECT_LT(output.size(), kAnswerBound) << output.substr(0, 4096);
    const auto logAfter = std::filesystem::file_size(logPath, error);
    ASSERT_FALSE(error) << logPath;
    EXPECT_LT(logAfter - (logBefore == static_cast<std::uintmax_t>(-1) ? 0 : logBefore), kAnswerBound);
    for (const std::string expected : {"Dorvale Server Input Commands:", "Unknown command nonsense-0",
                                       " more like it", "more times at once; the screen above answers them",
                                       "scene-aabb enabled"}) {
        EXPECT_TRUE(ConsoleContains(output, expected)) << expected << "\n" << output.substr(0, 4096);
    }
}

// A cube made on the console shows in the printed scene with its shared mesh.
TEST_F(ConsoleEndToEnd, ACreatedCubeShowsInThePrintedScene) {
    const std::string output = Type({"create-cube Box", "print-scene", "scene-aabb", "nonsense-word"});
    for (const std::string expected :
         {"New cube Box created with ID of ", "Room Scene Graph Nodes", " Box", "Primitive Cube", "scene-aabb enabled",
          "Unknown command nonsense-word"}) {
        EXPECT_TRUE(ConsoleContains(output, expected)) << expected << "\n" << output;
    }
}

// Words of megabytes (a session path, a node name) are refused, each with a
// line that names its length, not its text: the server's whole output stays
// a few kilobytes, and it goes on answering. (Refusals on consecutive lines
// would be one line and a count.)
TEST_F(ConsoleEndToEnd, HugeWordsAreRefusedWithoutRepeatingThem) {
    constexpr size_t kHugeBytes = size_t{8} << 20;
    const std::string huge(kHugeBytes, 'h');
    const std::string output = Type({"save-session /tmp/" + huge + ".session", "create-cube Box",
                                     "create-cube " + huge, "print-scene"});
    const std::string refusal = " bytes, more than MaxClientTextBytes (4096)";
    EXPECT_TRUE(ConsoleContains(output, "Invalid word 2 of the line, a text of " + std::to_string(kHugeBytes + 13) +
                                            refusal))
        << output.substr(0, 4096);
    EXPECT_TRUE(ConsoleContains(output, "Invalid word 2 of the line, a text of " + std::to_string(kHugeBytes) +
                                            refusal))
        << output.substr(0, 4096);
    EXPECT_TRUE(ConsoleContains(output, "New cube Box created with ID of ")) << output.substr(0, 4096);
    EXPECT_LT(output.size(), size_t{64} * 1024);
}

// Loads of files that are not there: each refusal reaches the console once,
// as a line for the user, without the source position of the code that said
// it, and the console does not repeat it.
TEST_F(ConsoleEndToEnd, ALoadErrorIsSaidOnceWithoutASourcePosition) {
    const std::string model = m_workDirectory + "absent.obj";
    const std::string room = m_workDirectory + "absent.json";
    const std::string session = m_workDirectory + "absent.session";
    const std::string output =
        Type({"load-model " + model, "load-room " + room, "add-room " + room, "load-session " + session});
    const auto count = [&output](const std::string& part) {
        size_t found = 0;
        for (size_t at = output.find(part); at != std::string::npos; at = output.find(part, at + part.size())) {
            ++found;
        }
        return found;
    };
    EXPECT_EQ(count("error: Failed to load model, no model file at " + model + "\n"), 1u) << output;
    EXPECT_EQ(count("error: Failed to load room, no room file at " + room + "\n"), 2u) << output;
    EXPECT_EQ(count("error: Failed to load session, no session file at " + session + "\n"), 1u) << output;
    EXPECT_EQ(count("Failed to load"), 4u) << output;
    EXPECT_EQ(count("[loaderstate.cpp"), 0u) << output;
    EXPECT_EQ(count("Error on "), 0u) << output;
}

// Loads of files that are there but broken (a room manifest, a session and
// a room archive whose manifest is not JSON, an archive without one): each
// is said once, at the default level, in one line without a source position
// that names the file and where its JSON breaks; the read's own lines are
// in the log file, with their positions.
TEST_F(ConsoleEndToEnd, ABrokenFileIsSaidInOneLineWithoutASourcePosition) {
    const std::string broken = R"({"ManifestType": "Session", broken)";
    const std::string where = " is not valid JSON: Line 1, Column 29: Missing '}' or object member name\n";
    const std::string room = m_workDirectory + "broken.json";
    const std::string session = m_workDirectory + "broken.session";
    const std::string archive = m_workDirectory + "brokenroom.x.zip";
    const std::string empty = m_workDirectory + "emptyroom.room";
    ASSERT_TRUE(WriteTextFile(room, broken));
    ASSERT_TRUE(WriteTextFile(session, broken));
    ZipWriter zip;
    zip.AddFile("RoomInfo.json", broken);
    ASSERT_TRUE(zip.Write(archive));
    ZipWriter none;
    none.AddFile("cube.obj", CubeObj());
    ASSERT_TRUE(none.Write(empty));
    const std::string config = GetUserConfigDirectoryPath();
    const std::string logPath = FileLogHandler::GetDefaultLogFilePath();
    const std::string logBefore = FileText(logPath);
    for (const std::string& line : {"load-room " + room, "load-session " + session, "add-room " + archive,
                                    "add-room " + empty}) {
        EXPECT_TRUE(m_server.SendLine(line)) << line;
    }
    // The default room's event, then one of each room load and the session's.
    EXPECT_TRUE(WaitForRoomEvent(m_hub, 4, 60000));
    EXPECT_TRUE(WaitForSessionEvent(m_hub, 1, 60000));
    const std::string output = Type({});
    const std::vector<std::string> said = {
        "error: Failed to load room, " + room + where,
        "error: Failed to load session, " + session + where,
        "error: Failed to load room, " + config + "brokenroom/RoomInfo.json" + where,
        "error: Failed to load room, " + config + "emptyroom/RoomInfo.json does not exist\n",
    };
    for (const std::string& line : said) {
        EXPECT_EQ(CountOf(output, line), 1u) << line << output;
    }
    EXPECT_EQ(ServerLogLines(output, "EFW").size(), said.size()) << output;
    EXPECT_EQ(CountOf(output, ".cpp:"), 0u) << output;
    // The log file has the read's own line of each, at its position.
    const std::string log = FileText(logPath).substr(logBefore.size());
    EXPECT_EQ(CountOf(log, "E [roomelements.cpp:"), said.size()) << log;
}

// The server without graphics (-g).
class ConsoleEndToEndWithoutGraphics : public ConsoleEndToEnd {
protected:
    ConsoleEndToEndWithoutGraphics() { m_arguments = {"-g"}; }
};

// An image target is made, and removed by the handle it was given, without
// graphics as with them: one line each, no error.
TEST_F(ConsoleEndToEndWithoutGraphics, ImageTargetsAreMadeAndRemoved) {
    const std::string output = Type({"create-image-target", "create-image-target", "remove-image-target 0"});
    for (const std::string expected : {"New image target created with handle 0",
                                       "New image target created with handle 1", "Command remove-image-target"}) {
        EXPECT_TRUE(ConsoleContains(output, expected)) << expected << "\n" << output;
    }
    for (const std::string unexpected : {"Failed", "E [", "Error removing target"}) {
        EXPECT_FALSE(ConsoleContains(output, unexpected)) << unexpected << "\n" << output;
    }
}

// The server drawing its viewport window.
class ConsoleEndToEndWithViewport : public ConsoleEndToEnd {
protected:
    ConsoleEndToEndWithViewport() { m_arguments = {"-r"}; }
};

// Every box switch on, then off, each for a few frames of the viewport, with
// a cube in the room: the boxes are drawn and the server goes on running.
TEST_F(ConsoleEndToEndWithViewport, BoxSwitchesOnAndOffKeepTheServerRunning) {
    const std::vector<std::string> switches = {"mesh-aabb",      "mesh-bv",         "mesh-comp-aabb", "mesh-comp-bv",
                                               "mesh-node-aabb", "gizmo-node-aabb", "scene-aabb"};
    // Frames drawn after each round of switches.
    constexpr int64_t kFramesPerRound = 30;
    ASSERT_TRUE(m_server.SendLine("create-cube Box"));
    for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& line : switches) {
            ASSERT_TRUE(m_server.SendLine(line));
        }
        ASSERT_TRUE(WaitForServerFrames(m_hub, kFramesPerRound)) << "pass " << pass;
    }
    const std::string output = Type({});
    for (const std::string& line : switches) {
        EXPECT_TRUE(ConsoleContains(output, line + " enabled")) << line << "\n" << output;
        EXPECT_TRUE(ConsoleContains(output, line + " disabled")) << line << "\n" << output;
    }
}

}  // namespace
}  // namespace qv::test
