// Rooms end to end: the stand-in hub, DorvaleServer and a scene client as
// separate processes, with the sample room the build packs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "hvxrequests.pb.h"
#include <sparsedeviceevents.pb.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <hubstandin/hubfixture.h>
#include <logging/osservices.h>
#include <sampleroom/sampleroomlayout.h>
#include <utils/osutils.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "serveroutput.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kClientTimeoutMs = 90000;
constexpr int64_t kRoomLoadExitTimeoutMs = 30000;
constexpr int kRoomLoadDevicesStarted = 1;
// The sample room's models, as its manifest names its objects.
const std::vector<std::string> kSampleRoomObjects = {"Floor",    "Ceiling",  "WallNorth", "WallSouth",
                                                     "WallWest", "WallEast", "Table",     "Cabinet"};

std::string SampleRoomPath() {
    return GetDirectoryName(ServerProcess::ExecutablePath()) + "data/" + sampleroom::kDataRelativePath;
}

class RoomEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("room");
        ASSERT_FALSE(m_workDirectory.empty());
        ASSERT_TRUE(FileExists(SampleRoomPath())) << SampleRoomPath();
    }

    void StartBoth(std::vector<std::string> arguments) {
        StartHubAndServer(m_hub, m_server, m_workDirectory, std::move(arguments));
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

// The server opens on its default room; a client then loads the sample room
// again under another name (so the two loads unpack into folders of their
// own) and reads the room's nodes.
TEST_F(RoomEndToEnd, AClientLoadsTheSampleRoomAndReadsItsNodes) {
    StartBoth({});
    ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kClientTimeoutMs)) << "the default room was not loaded";
    const std::string copy = m_workDirectory + "ClientRoom.room";
    {
        std::ifstream in(SampleRoomPath(), std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }

    ProcessFactory factory({SCENECLIENT_PATH, m_hub.Entry().address.ToString(), "DorvaleServer", "room", copy});
    factory.CaptureOutput();
    Process client = factory.Spawn();
    ProcessResult result = client.Wait(kClientTimeoutMs);
    if (result.kind == ProcessResult::Running) {
        result = client.Kill();
    }
    ASSERT_EQ(result.kind, ProcessResult::Exited);
    ASSERT_EQ(result.code, 0) << result.standardOutput << result.standardError;
    EXPECT_NE(result.standardOutput.find("room ClientRoom children " + std::to_string(kSampleRoomObjects.size())),
              std::string::npos)
        << result.standardOutput;
    for (const std::string& object : kSampleRoomObjects) {
        EXPECT_NE(result.standardOutput.find("child " + object + "\n"), std::string::npos) << object;
    }

    ASSERT_TRUE(WaitForRoomEvent(m_hub, 2, kClientTimeoutMs));
    const std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(m_hub);
    EXPECT_TRUE(events[0].success());
    EXPECT_EQ(events[1].path(), copy);
    EXPECT_TRUE(events[1].success());

    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kRoomLoadExitTimeoutMs), kRoomLoadDevicesStarted) << m_server.Output();
}

// A room within the default element bound that takes a while to read: a
// model entry for nearly every element the bound allows (no object places
// them, so building the room is quick), each with numbers the loader does
// not read.
std::string WriteLargeRoom(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    out << "{\"models\": [";
    for (int i = 0; i < 19000; ++i) {
        out << (i > 0 ? ",\n" : "") << R"({"pathToModel": "m)" << i
            << R"(.obj", "modelType": "Floor", "selectable": false, "extent": [)";
        for (int k = 0; k < 12; ++k) {
            out << (k > 0 ? ", " : "") << k << ".5";
        }
        out << "]}";
    }
    out << "]}\n";
    return out.good() ? path : "";
}

// The index in the hub's record of the first request that matches, or -1.
template <typename Match>
int RecordIndex(HubProcess& hub, Match match) {
    const std::vector<standin::RecordedRequest> record = hub.ReadRecordedRequests();
    for (size_t i = 0; i < record.size(); ++i) {
        if (match(record[i])) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// While a large room is read and built, the server device answers a
// client's requests: the answers come while the load still runs, and the
// client's mark (sent after them) reaches the hub before the load's
// completion event does.
TEST_F(RoomEndToEnd, TheServerDeviceAnswersWhileALargeRoomIsRead) {
    StartBoth({});
    ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kClientTimeoutMs)) << "the default room was not loaded";
    const std::string room = WriteLargeRoom(m_workDirectory + "Large.json");
    ASSERT_FALSE(room.empty());

    ProcessFactory factory({SCENECLIENT_PATH, m_hub.Entry().address.ToString(), "DorvaleServer", "busyroom", room});
    factory.CaptureOutput();
    Process client = factory.Spawn();
    ProcessResult result = client.Wait(qv::test::ScaledWaitMs(kClientTimeoutMs));
    if (result.kind == ProcessResult::Running) {
        result = client.Kill();
    }
    ASSERT_EQ(result.kind, ProcessResult::Exited);
    ASSERT_EQ(result.code, 0) << result.standardOutput << result.standardError;

    ASSERT_TRUE(WaitForRoomEvent(m_hub, 2, kClientTimeoutMs));
    const std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(m_hub);
    EXPECT_EQ(events[1].path(), room);
    EXPECT_TRUE(events[1].success());
    const int mark = RecordIndex(m_hub, [](const standin::RecordedRequest& request) {
        auto asked = std::dynamic_pointer_cast<const hvx::GetDeviceRequestReplyAddress>(request.message);
        return asked && asked->device_name() == "answered-while-loading";
    });
    const int completion = RecordIndex(m_hub, [&room](const standin::RecordedRequest& request) {
        auto sent = std::dynamic_pointer_cast<const hvx::SendSparseDeviceEvent>(request.message);
        sd::RoomLoadCompletedEvent event;
        return sent && sent->type_name() == event.GetTypeName() && event.ParseFromString(sent->payload()) &&
               event.path() == room;
    });
    ASSERT_GE(mark, 0);
    ASSERT_GE(completion, 0);
    EXPECT_LT(mark, completion) << "the device answered only once the room was loaded";

    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kRoomLoadExitTimeoutMs), kRoomLoadDevicesStarted) << m_server.Output();
}

// The larger of the shares of the upper and the lower half of a dumped view
// that are not the black clear colour; -1 for a file that is not (yet) a
// whole image.
double DrawnHalfShare(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (bytes.size() < 18 || bytes[2] != 2 || bytes[16] != 32) {
        return -1.0;
    }
    const size_t width = static_cast<size_t>(bytes[12] | (bytes[13] << 8));
    const size_t height = static_cast<size_t>(bytes[14] | (bytes[15] << 8));
    const size_t start = 18 + bytes[0];
    if (width == 0 || height < 2 || bytes.size() < start + width * height * 4) {
        return -1.0;
    }
    size_t drawn[2] = {0, 0};
    for (size_t row = 0; row < height; ++row) {
        for (size_t column = 0; column < width; ++column) {
            const unsigned char* pixel = &bytes[start + (row * width + column) * 4];
            drawn[row < height / 2 ? 0 : 1] += (pixel[0] | pixel[1] | pixel[2]) != 0 ? 1 : 0;
        }
    }
    const double half = static_cast<double>(width * (height / 2));
    return std::max(drawn[0], drawn[1]) / half;
}

// The device view follows the head, which starts inside the room: every
// direction from there meets a wall, the floor or the ceiling, so one half
// of the view is drawn edge to edge, where the empty scene shows little on
// black.
TEST_F(RoomEndToEnd, TheDeviceViewShowsTheDefaultRoom) {
    StartBoth({"-s" + m_workDirectory});
    ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kClientTimeoutMs)) << "the default room was not loaded";
    ASSERT_TRUE(RoomEvents(m_hub)[0].success());
    const std::string deviceView = m_workDirectory + "device_view_color.tga";
    double share = 0.0;
    // Frames keep being written; wait for one drawn after the room arrived.
    for (int i = 0; i < 500 * qv::test::WaitFactor() && share < 0.98; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        share = DrawnHalfShare(deviceView);
    }
    EXPECT_GE(share, 0.98) << "the device view does not show the room";

    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kRoomLoadExitTimeoutMs), kRoomLoadDevicesStarted) << m_server.Output();
}

// What is at and below the names given in folder (links not followed), each
// path with its kind, inode and, for a file, its content; the log's file
// ("logfile.txt"), which grows while the server runs, with its inode and
// size only (its text is compared as a prefix).
std::map<std::string, std::string> FolderSnapshot(const std::string& folder, const std::vector<std::string>& names) {
    std::map<std::string, std::string> found;
    std::function<void(const std::string&)> add = [&](const std::string& relative) {
        const std::string path = folder + relative;
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            found[relative] = "(missing)";
            return;
        }
        const std::string inode = "inode " + std::to_string(status.st_ino);
        if (S_ISDIR(status.st_mode)) {
            found[relative] = inode + " folder";
            for (const std::string& name : ListDirectory(path)) {
                add(relative + "/" + name);
            }
        } else if (relative == "logfile.txt") {
            found[relative] = inode + " the log";
        } else {
            std::ifstream file(path, std::ios::binary);
            found[relative] = inode + " " + std::to_string(status.st_mode & S_IFMT) + ": " +
                              std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        }
    };
    for (const std::string& name : names) {
        add(name);
    }
    return found;
}

// Class of fault: a folder of the user's in the configuration folder with an
// archive's name (mystuff/ beside mystuff.zip) was replaced whole by a load
// of the archive, and a failed load of an archive named logfile.zip removed
// .logfile.lock, the log rotation's lock file. A server whose archives may
// unpack 256 KiB (so that its last load evicts the idle folders) loads, one
// after the other through its console: mystuff.zip beside a folder of the
// user's of that name; legacy.room beside a stamped folder an older version
// left; logfile.zip, which holds no manifest (the load fails after
// unpacking); logfile.txt.zip, which loads; and a room of 240 KiB. The first
// two load from the folders beside the user's, the failed one fails, the
// others load; what was in the configuration folder before (the user's
// folders, the log's lock file, the log) is as it was, the log only grown,
// though the idle folders the server unpacked were evicted.
TEST(RoomFolders, NothingOfTheUsersOrTheLogsChangesByTheLoadsOfRoomsOfTheirNames) {
    const std::string work = MakeWorkDirectory("roomfolders");
    ASSERT_FALSE(work.empty());
    Json::Value settings = RoomlessSettings();
    settings["MaxArchiveBytes"] = 256 * 1024;
    const std::string manifest = work + "bounded.json";
    ASSERT_TRUE(WriteServerManifest(manifest, settings));
    const std::string config = GetUserConfigDirectory();
    // The user's folders, each with more than the bound leaves idle.
    const std::string padding(100 * 1024, 'u');
    ASSERT_TRUE(MakeDirectory(config + "mystuff") && MakeDirectory(config + "mystuff/sub"));
    std::ofstream(config + "mystuff/RoomInfo.json") << "{\"mine\": true}";
    std::ofstream(config + "mystuff/sub/big.bin") << padding;
    ASSERT_TRUE(MakeDirectory(config + "legacy"));
    std::ofstream(config + "legacy/.unpacked-from") << "archive /old/legacy.room\nsize 1\n";
    std::ofstream(config + "legacy/RoomInfo.json") << SimpleRoomManifest({"a.obj"});
    std::ofstream(config + "legacy/a.obj") << padding;
    // The log rotation's lock file as the log makes it, should the server
    // not have made it yet.
    if (!FileExists(config + ".logfile.lock")) {
        std::ofstream(config + ".logfile.lock");
    }
    struct Load {
        std::string archive;
        bool succeeds;
        // The folder it loads from (checked right after it), empty: none.
        std::string folder;
    };
    std::vector<Load> loads;
    auto archive = [&](const std::string& fileName, const std::vector<std::string>& models, bool manifested,
                       size_t paddingBytes = 0) {
        ZipWriter zip;
        if (manifested) {
            zip.AddFile("RoomInfo.json", SimpleRoomManifest(models));
        }
        for (const std::string& name : models) {
            zip.AddFile(name, CubeObj());
        }
        if (paddingBytes > 0) {
            // A file the manifest does not name.
            zip.AddFile("padding.bin", std::string(paddingBytes, 'p'));
        }
        EXPECT_TRUE(zip.Write(work + fileName)) << fileName;
        return work + fileName;
    };
    loads.push_back({archive("mystuff.zip", {"a.obj"}, true), true, config + "mystuff.2"});
    loads.push_back({archive("legacy.room", {"a.obj"}, true), true, config + "legacy.2"});
    loads.push_back({archive("logfile.zip", {"a.obj"}, false), false, ""});
    loads.push_back({archive("logfile.txt.zip", {"a.obj"}, true), true, config + "logfile"});
    loads.push_back({archive("padded.room", {"a.obj"}, true, 240 * 1024), true, ""});

    HubProcess hub;
    ServerProcess server;
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, work, {"-g", "-m", manifest}, {"DISPLAY="}));
    const std::vector<std::string> kept = {"mystuff", "legacy", ".logfile.lock", "logfile.txt"};
    const auto before = FolderSnapshot(config, kept);
    const std::string logBefore = FileText(config + "logfile.txt");

    for (size_t i = 0; i < loads.size(); ++i) {
        SCOPED_TRACE(loads[i].archive);
        ASSERT_TRUE(server.SendLine("load-room " + loads[i].archive));
        ASSERT_TRUE(WaitForRoomEvent(hub, i + 1, kClientTimeoutMs)) << "the room did not end its load";
        EXPECT_EQ(RoomEvents(hub)[i].success(), loads[i].succeeds) << "the load of " << loads[i].archive;
        if (!loads[i].folder.empty()) {
            EXPECT_EQ(FileText(loads[i].folder + "/a.obj"), CubeObj()) << loads[i].folder;
        }
    }
    ASSERT_TRUE(WaitForLoadsToEnd(hub));
    EXPECT_EQ(FolderSnapshot(config, kept), before);
    EXPECT_EQ(FileText(config + "logfile.txt").rfind(logBefore, 0), 0u) << "the log was not only grown";
    EXPECT_FALSE(FileExists(config + "mystuff.2")) << "the idle folders were not evicted";
    ASSERT_TRUE(server.SendLine("q"));
    EXPECT_EQ(server.WaitForExit(kRoomLoadExitTimeoutMs), kRoomLoadDevicesStarted) << server.Output();
}

}  // namespace
}  // namespace qv::test
