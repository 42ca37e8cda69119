// The work-memory account of a running server: the stand-in hub,
// DorvaleServer and dorvale-loadclient as separate processes, many clients
// loading into the server at once while its resident size is read from
// /proc. The server's bounds are lowered in its manifest ("MaxWorkMemoryBytes"
// and the bounds the loads are sized by), so that the peaks stay small; the
// classes of load are those of the shipped bounds.
#include <gtest/gtest.h>

#include <json/json.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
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

constexpr int64_t kLoadsTimeoutMs = 180000;
constexpr int64_t kServerExitMs = 30000;
constexpr int kServerDevices = 1;

// The server's bounds in these tests.
constexpr int64_t kWorkMemoryBytes = 128 * kMiB;
constexpr int64_t kDocumentValues = 400000;
// What the server may grow by besides what the account holds: the load
// threads' stacks and heaps, the clients' requests, the media record's
// hashing, the log.
constexpr int64_t kSlackBytes = 64 * kMiB;
// What the allocator keeps of each heap it made for a thread (one for each
// thread that ran at once): about a megabyte resident, once the rest went
// back.
constexpr int64_t kThreadHeapBytes = 1 * kMiB;

class WorkMemoryEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (kSanitizedBuild) {
            GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine and holds memory of its own";
        }
        m_workDirectory = MakeWorkDirectory("workmemory");
        ASSERT_FALSE(m_workDirectory.empty());
        Json::Value settings;
        settings["MaxWorkMemoryBytes"] = static_cast<Json::Int64>(kWorkMemoryBytes);
        settings["MaxDocumentValues"] = static_cast<Json::Int64>(kDocumentValues);
        const std::string manifest = m_workDirectory + "manifest.json";
        ASSERT_TRUE(WriteServerManifest(manifest, settings));
        // Without graphics: nothing but the loads changes what the server
        // holds.
        ASSERT_NO_FATAL_FAILURE(StartHubAndServer(m_hub, m_server, m_workDirectory, {"-g", "-m", manifest}));
        ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kLoadsTimeoutMs)) << "the default room was not loaded";
    }

    void TearDown() override {
        if (m_server.IsRunning()) {
            ASSERT_TRUE(m_server.SendLine("q"));
            EXPECT_EQ(m_server.WaitForExit(kServerExitMs), kServerDevices) << m_server.Output();
        }
    }

    // Runs one dorvale-loadclient per path at once, each with step: their
    // lines of outcome, once every one has ended.
    std::vector<std::string> RunClients(const std::string& step, const std::vector<std::string>& paths) {
        std::vector<Process> clients;
        for (const std::string& path : paths) {
            ProcessFactory factory({LOADCLIENT_PATH, m_hub.Entry().address.ToString(), "DorvaleServer", step, path});
            factory.CaptureOutput();
            clients.push_back(factory.Spawn());
        }
        std::vector<std::string> outcomes;
        for (Process& client : clients) {
            outcomes.push_back(FinishClient(client, kLoadsTimeoutMs).standardOutput);
        }
        return outcomes;
    }

    std::string RunClient(const std::string& step) {
        ProcessFactory factory({LOADCLIENT_PATH, m_hub.Entry().address.ToString(), "DorvaleServer", step});
        factory.CaptureOutput();
        Process client = factory.Spawn();
        ProcessResult result = client.Wait(ScaledWaitMs(kLoadsTimeoutMs));
        EXPECT_EQ(result.kind, ProcessResult::Exited);
        return result.standardOutput;
    }

    int64_t Resident() const { return StatusBytes(m_server.Id(), "VmRSS"); }
    int64_t Peak() const { return StatusBytes(m_server.Id(), "VmHWM"); }

    // Waits until the server's resident size is at most bytes; the size
    // then, or the last one read.
    int64_t WaitForResidentNear(int64_t bytes) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ScaledWaitMs(10000));
        int64_t now = Resident();
        while (now > bytes && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            now = Resident();
        }
        return now;
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

// Class of fault: each load is bounded, and loads at once multiply the
// bound (rooms of 2,000,000 values, each within MaxDocumentValues, took the
// server +187 MB loaded once, +5.8 GB 32 at once). K clients (1, 4, 16, 32)
// add at once a room of exactly MaxDocumentValues values, the largest
// document the bounds allow: every load ends in a room event of its own,
// loaded (the loads wait for their turn, none is refused), the server's peak
// resident size grows by no more than MaxWorkMemoryBytes and the slack, and
// once the rooms are cleared its resident size is back within a tenth of
// what it was, and a heap's rest for each load thread.
TEST_F(WorkMemoryEndToEnd, LoadsAtOnceOfTheLargestDocumentStayWithinTheAccount) {
    if (!ResetPeak(m_server.Id())) {
        GTEST_SKIP() << "this kernel does not reset a process's peak resident size";
    }
    // The root, "lights" and "Padding", and the zeros.
    const std::string room = m_workDirectory + "largest.json";
    ASSERT_TRUE(WriteFile(room, "{\"lights\": [], " + Padding(kDocumentValues - 3) + "}"));
    size_t events = RoomEvents(m_hub).size();
    for (const int loads : {1, 4, 16, 32}) {
        SCOPED_TRACE(testing::Message() << loads << " loads at once");
        const int64_t before = Resident();
        ASSERT_TRUE(ResetPeak(m_server.Id()));
        const std::vector<std::string> outcomes = RunClients("add", std::vector<std::string>(loads, room));
        const int64_t peak = Peak();
        for (const std::string& outcome : outcomes) {
            EXPECT_EQ(outcome, "loaded\n");
        }
        ASSERT_TRUE(WaitForRoomEvent(m_hub, events + loads, kLoadsTimeoutMs));
        const std::vector<sd::RoomLoadCompletedEvent> all = RoomEvents(m_hub);
        for (size_t i = events; i < all.size(); ++i) {
            EXPECT_EQ(all[i].path(), room);
            EXPECT_TRUE(all[i].success());
        }
        events = all.size();
        std::printf("[ figures  ] %d loads at once: peak +%lld MiB, MaxWorkMemoryBytes %lld MiB + slack %lld MiB\n",
                    loads, static_cast<long long>((peak - before) / kMiB),
                    static_cast<long long>(kWorkMemoryBytes / kMiB), static_cast<long long>(kSlackBytes / kMiB));
        EXPECT_LE(peak - before, kWorkMemoryBytes + kSlackBytes)
            << "before " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
        EXPECT_EQ(RunClient("clear"), "cleared\n");
        const int64_t near = before + before / 10 + loads * kThreadHeapBytes;
        const int64_t after = WaitForResidentNear(near);
        EXPECT_LE(after, near) << "before " << before / kMiB << " MiB, after " << after / kMiB;
    }
}

// Class of fault: the texture files a model names were read whole and
// handed back (a 634-byte OBJ and MTL naming nine files, each a valid 1 x 1
// PNG followed by zeros to 255 MiB, took the server from 41 MB to 4.7 GB,
// two such models at once past 9 GB). K clients (1, 4) each add at once a
// room whose model names nine such files (sparse), the first by three
// spellings: every room loads with its textures (none fails), the server's
// peak resident size grows by no more than MaxWorkMemoryBytes and the
// slack, and once the rooms are cleared its resident size is back.
TEST_F(WorkMemoryEndToEnd, ModelsNamingManyPaddedTextureFilesStayWithinTheAccount) {
    if (!ResetPeak(m_server.Id())) {
        GTEST_SKIP() << "this kernel does not reset a process's peak resident size";
    }
    constexpr int kTextures = 9;
    constexpr off_t kPaddedBytes = (off_t{255} << 20) - 1;
    const std::string png = MakeImageFile(ImageFileFormat::Png, 1, 1);
    size_t events = RoomEvents(m_hub).size();
    int room = 0;
    for (const int loads : {1, 4}) {
        SCOPED_TRACE(testing::Message() << loads << " models at once");
        std::vector<std::string> rooms;
        for (int i = 0; i < loads; ++i, ++room) {
            const std::string folder = m_workDirectory + "textures" + std::to_string(room) + "/";
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
            std::string mtl = "newmtl m0\nmap_Kd t0.png\nmap_Ka ./t0.png\nmap_Ks t0link.png\n";
            std::string obj = "mtllib model.mtl\n" + CubeObj();
            for (int t = 0; t < kTextures; ++t) {
                const std::string texture = folder + "t" + std::to_string(t) + ".png";
                ASSERT_TRUE(WriteFile(texture, png));
                ASSERT_EQ(truncate(texture.c_str(), kPaddedBytes), 0);
                if (t > 0) {
                    mtl += "newmtl m" + std::to_string(t) + "\nmap_Kd t" + std::to_string(t) + ".png\n";
                }
                obj += "usemtl m" + std::to_string(t) + "\nf 1 3 2\n";
            }
            ASSERT_EQ(link((folder + "t0.png").c_str(), (folder + "t0link.png").c_str()), 0);
            ASSERT_TRUE(WriteFile(folder + "model.mtl", mtl));
            ASSERT_TRUE(WriteFile(folder + "model.obj", obj));
            ASSERT_TRUE(WriteFile(folder + "RoomInfo.json", SimpleRoomManifest({"model.obj"})));
            rooms.push_back(folder + "RoomInfo.json");
        }
        const int64_t before = Resident();
        ASSERT_TRUE(ResetPeak(m_server.Id()));
        const std::vector<std::string> outcomes = RunClients("add", rooms);
        const int64_t peak = Peak();
        for (const std::string& outcome : outcomes) {
            EXPECT_EQ(outcome, "loaded\n");
        }
        ASSERT_TRUE(WaitForRoomEvent(m_hub, events + loads, kLoadsTimeoutMs));
        events += loads;
        std::printf("[ figures  ] %d models of %d padded textures at once: peak +%lld MiB, MaxWorkMemoryBytes %lld "
                    "MiB + slack %lld MiB\n",
                    loads, kTextures, static_cast<long long>((peak - before) / kMiB),
                    static_cast<long long>(kWorkMemoryBytes / kMiB), static_cast<long long>(kSlackBytes / kMiB));
        EXPECT_LE(peak - before, kWorkMemoryBytes + kSlackBytes)
            << "before " << before / kMiB << " MiB, peak " << peak / kMiB << " MiB";
        EXPECT_EQ(RunClient("clear"), "cleared\n");
        const int64_t near = before + before / 10 + loads * kThreadHeapBytes;
        const int64_t after = WaitForResidentNear(near);
        EXPECT_LE(after, near) << "before " << before / kMiB << " MiB, after " << after / kMiB;
    }
    EXPECT_EQ(m_server.Output().find("Failed to load texture"), std::string::npos) << m_server.Output();
}

}  // namespace
}  // namespace qv::test
