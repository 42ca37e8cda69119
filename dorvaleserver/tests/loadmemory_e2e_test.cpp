// What loads cost the running server: the stand-in hub, DorvaleServer and
// dorvale-loadclient as separate processes, the server's memory read from
// /proc while clients load large and hostile rooms and sessions into it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <hubstandin/hubfixture.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "servermemory.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kClientTimeoutMs = 120000;
constexpr int64_t kExitTimeoutMs = 30000;
constexpr int kDevicesStarted = 1;
constexpr bool kSanitized = kSanitizedBuild;

class LoadMemoryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("loadmemory");
        ASSERT_FALSE(m_workDirectory.empty());
        // Without graphics: nothing but the loads changes what the server
        // holds. Dumpable: a server that is not gives its /proc entries to
        // root, and a test of another user could not reset its peak.
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, {"-g", "--dumpable"}));
        ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kClientTimeoutMs)) << "the default room was not loaded";
    }

    void TearDown() override {
        if (m_server.IsRunning()) {
            ASSERT_TRUE(m_server.SendLine("q"));
            EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
        }
    }

    // Runs dorvale-loadclient with step (and path): its one line of outcome.
    std::string RunClient(const std::string& step, const std::string& path = "") {
        std::vector<std::string> command = {LOADCLIENT_PATH, m_hub.Entry().address.ToString(), "DorvaleServer", step};
        if (!path.empty()) {
            command.push_back(path);
        }
        ProcessFactory factory(command);
        factory.CaptureOutput();
        Process client = factory.Spawn();
        return FinishClient(client, kClientTimeoutMs).standardOutput;
    }

    int64_t Resident() const { return StatusBytes(m_server.Id(), "VmRSS"); }

    // Waits until the server's resident size is within a tenth of before
    // (the load's thread hands its memory back as its last step, after the
    // load is reported); the size then, or the last one read.
    int64_t WaitForResidentNear(int64_t before) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(10000));
        int64_t now = Resident();
        while (now > before + before / 10 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = Resident();
        }
        return now;
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

// Class of fault: what a load freed stayed with the server (a room of 62 MB
// holding one array of 31,000,000 zeros under a member nobody reads took it
// from 84 MB to 3 GB, and it stayed there after the load and after a
// clear). With the shipped bounds, clients load into the server: a room and
// a session of 3,000,000 values (past MaxDocumentValues, refused before
// they are parsed), a session of 1,500,000 values refused after its parse
// (a text past MaxClientTextBytes), and a room and a session of 1,500,000
// values (some 150 MB once parsed) that load and are cleared. After each,
// the server's resident size is back within 10 % of what it was before.
TEST_F(LoadMemoryEndToEnd, WhatALoadFreedGoesBackToTheSystem) {
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine";
    }
    const std::string session = R"("ManifestType": "Session", "Version": 2, "RootPath": "./", )";
    const std::string room = R"("lights": [], )";
    const std::string longText = ", \"Note\": \"" + std::string(4097, 'n') + "\"";
    struct Case {
        const char* label;
        const char* step;
        std::string manifest;
        const char* outcome;  // in the client's line
    };
    const Case cases[] = {
        {"a room refused before its parse", "room", "{" + room + Padding(3000000) + "}",
         "more than MaxDocumentValues"},
        {"a session refused before its parse", "session", "{" + session + Padding(3000000) + "}",
         "more than MaxDocumentValues"},
        {"a session refused after its parse", "session", "{" + session + Padding(1500000) + longText + "}",
         "MaxClientTextBytes"},
        {"a room that loads", "room", "{" + room + Padding(1500000) + "}", "loaded"},
        {"a session that loads", "session", "{" + session + Padding(1500000) + "}", "loaded"},
    };
    // A first load and clear make what every load keeps (the loaders'
    // caches, a thread's stack).
    const std::string small = m_workDirectory + "small.session";
    ASSERT_TRUE(WriteFile(small, "{" + session + Padding(10) + "}"));
    EXPECT_EQ(RunClient("session", small), "loaded\n");
    EXPECT_EQ(RunClient("clear"), "cleared\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = m_workDirectory + "large." + (std::string(c.step) == "room" ? "json" : "session");
        ASSERT_TRUE(WriteFile(path, c.manifest));
        const int64_t before = Resident();
        ASSERT_GT(before, 0);
        const std::string outcome = RunClient(c.step, path);
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        int64_t after = WaitForResidentNear(before);
        EXPECT_LE(after, before + before / 10) << "before " << before / kMiB << " MiB, after " << after / kMiB;
        if (outcome == "loaded\n") {
            EXPECT_EQ(RunClient("clear"), "cleared\n");
            after = WaitForResidentNear(before);
            EXPECT_LE(after, before + before / 10)
                << "before " << before / kMiB << " MiB, after the clear " << after / kMiB;
        }
        std::remove(path.c_str());
    }
}

// Class of fault: a kept load error clipped twice, its reason lost. An
// archive under a long path holding an entry with a long name that would
// escape its folder: the client reads one error naming the path and the
// entry, each clipped once as the server's log clips a text it repeats, and
// the reason after them.
TEST_F(LoadMemoryEndToEnd, ARefusedArchivesErrorReachesTheClientClippedOnce) {
    std::string folder = m_workDirectory;
    for (int level = 0; level < 8; ++level) {
        folder += std::string(200, static_cast<char>('a' + level)) + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
    }
    const std::string path = folder + "Escape.room";
    const std::string entry = "../" + std::string(3000, 'z');
    ZipWriter zip;
    zip.AddFile("RoomInfo.json", "{}");
    zip.AddFile(entry, "out");
    ASSERT_TRUE(zip.Write(path));

    const std::string outcome = RunClient("room", path);
    const std::string prefix = "load errors: ";
    ASSERT_EQ(outcome.rfind(prefix, 0), 0u) << outcome;
    const std::string errors = outcome.substr(prefix.size(), outcome.size() - prefix.size() - 1);
    EXPECT_EQ(errors.find('\n'), std::string::npos) << "more than one error: " << errors;
    // The shipped "MaxLoggedTextBytes".
    constexpr size_t kKept = 256;
    const std::string cut = "\xE2\x80\xA6 (";
    EXPECT_NE(errors.find(path.substr(0, kKept) + cut + std::to_string(path.size()) + " bytes)"), std::string::npos)
        << errors;
    EXPECT_NE(errors.find("the entry " + entry.substr(0, kKept) + cut + std::to_string(entry.size()) +
                          " bytes) would land outside the folder"),
              std::string::npos)
        << errors;
    size_t marks = 0;
    for (size_t at = errors.find(cut); at != std::string::npos; at = errors.find(cut, at + 1)) {
        ++marks;
    }
    EXPECT_EQ(marks, 2u) << errors;
}

// Class of fault: an image whose compressed data inflates far past its
// header (a PNG of 2.5 MB saying 1 x 1 took 2.5 GB in the server, as a
// texture beside a model, embedded in a GLB, named by a room). A room names
// a model whose material's texture file is such a PNG, and a GLB embedding
// one; each inflating to 256 MiB, the server refuses the image (its log
// names the header), and its peak resident size grows by far less than the
// image would inflate to. The room loads without the texture.
TEST_F(LoadMemoryEndToEnd, AnImageThatInflatesPastItsHeaderCostsTheServerNothing) {
    if (kSanitized) {
        GTEST_SKIP() << "a sanitizer's own memory hides what the decoder held";
    }
    if (!ResetPeak(m_server.Id())) {
        GTEST_SKIP() << "this kernel does not reset a process's peak resident size";
    }
    const std::string bomb = MakeOverfullImage(ImageFileFormat::Png, 1, 1, uint64_t{256} << 20);
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> files;  // name, contents
        const char* model;
    };
    const Case cases[] = {
        {"a texture file beside a model",
         {{"model.obj", "mtllib model.mtl\nusemtl bomb\n" + CubeObj()},
          {"model.mtl", "newmtl bomb\nKd 1 1 1\nmap_Kd bomb.png\n"},
          {"bomb.png", bomb}},
         "model.obj"},
        {"an image embedded in a GLB", {{"model.glb", MakeGlbWithEmbeddedImage(bomb)}}, "model.glb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string folder = m_workDirectory + standin::test::UniqueName("bomb") + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        for (const auto& [name, contents] : c.files) {
            ASSERT_TRUE(WriteFile(folder + name, contents));
        }
        ASSERT_TRUE(WriteFile(folder + "RoomInfo.json", SimpleRoomManifest({c.model})));
        ASSERT_TRUE(ResetPeak(m_server.Id()));
        const int64_t before = StatusBytes(m_server.Id(), "VmHWM");
        ASSERT_GT(before, 0);
        // A texture that fails is the model's loss, not the room's: logged,
        // and the room loads.
        EXPECT_EQ(RunClient("room", folder + "RoomInfo.json"), "loaded\n");
        const int64_t peak = StatusBytes(m_server.Id(), "VmHWM");
        EXPECT_LT(peak - before, 64 * kMiB) << "peak before " << before / kMiB << " MiB, during the load "
                                            << peak / kMiB;
    }
    ASSERT_TRUE(m_server.SendLine("q"));
    EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted);
    const std::string log = m_server.Output();
    const std::string refusal = "its data would need more memory than its header's 1 x 1 pixels";
    size_t refusals = 0;
    for (size_t at = log.find(refusal); at != std::string::npos; at = log.find(refusal, at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, std::size(cases)) << log;
}

}  // namespace
}  // namespace qv::test
