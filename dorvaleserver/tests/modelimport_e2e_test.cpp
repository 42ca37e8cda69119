// The model import's safety in a running server: DorvaleServer started from a
// folder of the test's own that holds the test build of the model-import
// helper (dorvale-modelimport-probe) beside it under the helper's name, and
// dorvale-loadclient processes loading rooms into it over the stand-in hub
// while the probe's model files hold, stall or read where they may not.
#include <gtest/gtest.h>

#include <json/json.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/landlock.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalescene/core/inputlimits.h>
#include <hubstandin/hubfixture.h>
#include <logging/osservices.h>
#include <utils/jsonutils.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utils/sanitizerslowdown.h>
#include <utilstestsupport/affinity.h>
#include <utilstestsupport/testwaits.h>

#include "probeserver.h"
#include "servermemory.h"
#include "serverprocess.h"

namespace qv::test {
namespace {

using ImportClock = std::chrono::steady_clock;

// How long a pool's worker waits for work before it ends with its helper
// (ModelImportPool::kIdleMs); a client cannot shorten it.
constexpr int64_t kWorkerIdleMs = 30000;

int64_t MsSince(ImportClock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ImportClock::now() - start).count();
}

// The model-import helpers the process server started and that still run
// (its children by the helper's name).
std::set<pid_t> HelperPids(pid_t server) {
    std::set<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return pids;
    }
    while (const dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') {
            continue;
        }
        std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
        std::string text;
        std::getline(stat, text);
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) {
            continue;
        }
        std::istringstream rest(text.substr(close + 2));
        char state = 0;
        long parent = 0;
        rest >> state >> parent;
        if (parent == server && state != 'Z' && text.compare(open + 1, 15, "dorvale-modelim") == 0) {
            pids.insert(static_cast<pid_t>(pid));
        }
    }
    closedir(proc);
    return pids;
}

// The "N" of "<what> needs N bytes" in text; -1 when it is not there.
int64_t NeededBytes(const std::string& text, const std::string& what) {
    const std::string before = what + " needs ";
    const size_t at = text.find(before);
    return at == std::string::npos ? -1 : std::atoll(text.c_str() + at + before.size());
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A flat grid of side x side vertices as OBJ text: a model whose import
// hands back a few megabytes.
std::string GridObj(int side) {
    std::string text;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            text += "v " + std::to_string(x) + " " + std::to_string(y) + " 0\n";
        }
    }
    for (int y = 0; y + 1 < side; ++y) {
        for (int x = 0; x + 1 < side; ++x) {
            const int corner = y * side + x + 1;
            text += "f " + std::to_string(corner) + " " + std::to_string(corner + 1) + " " +
                    std::to_string(corner + side) + "\n";
            text += "f " + std::to_string(corner + 1) + " " + std::to_string(corner + side + 1) + " " +
                    std::to_string(corner + side) + "\n";
        }
    }
    return text;
}

// A room manifest naming models, with padding values more under a member
// no loader reads.
std::string RoomManifest(const std::vector<std::string>& models, int64_t padding = 0) {
    std::string manifest = SimpleRoomManifest(models);
    if (padding > 0) {
        manifest.insert(manifest.size() - 1, ", " + Padding(padding));
    }
    return manifest;
}

// The work memory a room manifest's read holds while its load runs: its
// parse, as the loaders estimate and charge it (in steps of 256 KiB).
int64_t HeldParseBytes(const std::string& manifest) {
    constexpr int64_t kStep = int64_t{256} << 10;
    const int64_t estimate = JsonDocumentLimits::EstimateParseBytes(ScanJsonText(manifest, {}));
    return (estimate + kStep - 1) / kStep * kStep;
}

class ModelImportEndToEnd : public ProbeServerTest {
protected:
    ModelImportEndToEnd() : ProbeServerTest("modelimport") {}

    // Makes the folder name below the work directory holding files (name,
    // contents) and RoomInfo.json naming models (with padding values); the
    // manifest's path. A model file whose name starts with "probe-held",
    // "probe-announce", "probe-stall" or "probe-trickle" gets the FIFO its
    // probe says it got there through (and waits at until a test opens it).
    std::string MakeRoom(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                         const std::vector<std::string>& models, int64_t padding = 0) {
        const std::string folder = m_work + name + "/";
        EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
        for (const auto& [file, contents] : files) {
            EXPECT_TRUE(WriteFile(folder + file, contents)) << folder + file;
            if (file.rfind("probe-held", 0) == 0 || file.rfind("probe-announce", 0) == 0 ||
                file.rfind("probe-stall", 0) == 0 || file.rfind("probe-trickle", 0) == 0) {
                EXPECT_EQ(mkfifo((folder + file + ".reached").c_str(), 0600), 0) << folder + file;
            }
        }
        EXPECT_TRUE(WriteFile(folder + "RoomInfo.json", RoomManifest(models, padding)));
        return folder + "RoomInfo.json";
    }
};

// Class of fault: a helper confined by its folder's name, or a server that
// resolves the name again after its open, reads wherever the name leads
// by then: a folder exchanged for a link to "/" between the open and the
// confinement widens the sandbox to the whole system. Loads of rooms whose
// model's folder is exchanged with a link to "/" over and over (renameat2
// RENAME_EXCHANGE) while they load, a fresh folder each: every model the
// server opened reaches its probe, which waits until the folder's name leads
// to "/" and reads through it the file beside the folder: refused each
// time, never read. Loads whose open met the link fail ("the file does not
// exist": there is no model file in "/").
TEST_F(ModelImportEndToEnd, AFolderExchangedWithALinkToRootWidensNoRead) {
    if (syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) <= 0) {
        GTEST_SKIP() << "this kernel has no Landlock: a helper reads what the server's user may";
    }
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Loads until this many loaded, at most kMaxLoads: an open that meets
    // the link fails its load.
    constexpr int kLoaded = 6;
    constexpr int kMaxLoads = 60;
    int loads = 0;
    int loaded = 0;
    int64_t exchanges = 0;
    for (; loads < kMaxLoads && loaded < kLoaded; ++loads) {
        const std::string base = m_work + "exchanged" + std::to_string(loads) + "/";
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base + "room").c_str(), 0700), 0);
        ASSERT_TRUE(WriteFile(base + "room/probe-peek-root.obj", CubeObj()));
        ASSERT_TRUE(WriteFile(base + "outside", "what no helper of the folder room/ may read"));
        ASSERT_TRUE(WriteFile(base + "RoomInfo.json", RoomManifest({"room/probe-peek-root.obj"})));
        ASSERT_EQ(symlink("/", (base + "link").c_str()), 0);
        std::atomic<bool> stop{false};
        std::atomic<int64_t> made{0};
        // The folder and the link take turns of half a millisecond: about
        // half the server's opens of the folder find the link.
        std::thread exchanger([&] {
            const std::string room = base + "room";
            const std::string link = base + "link";
            while (!stop.load()) {
                if (renameat2(AT_FDCWD, room.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
                if (renameat2(AT_FDCWD, room.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) != 0) {
                    break;
                }
                made += 2;
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        const std::string outcome = RunClient("add", base + "RoomInfo.json");
        stop = true;
        exchanger.join();
        exchanges += made.load();
        EXPECT_GT(made.load(), 0) << "the folder was not exchanged";
        if (outcome == "loaded\n") {
            ++loaded;
        } else {
            EXPECT_EQ(outcome.rfind("load errors: ", 0), 0u) << outcome;
        }
    }
    const std::string output = StopServer();
    const size_t refused = Occurrences(output, "dorvale-modelimport-probe: refused reading ");
    std::printf("[ figures  ] %d loads, %d loaded, %lld exchanges, %zu reads through a link to / refused\n", loads,
                loaded, static_cast<long long>(exchanges), refused);
    EXPECT_EQ(loaded, kLoaded);
    EXPECT_EQ(Occurrences(output, "dorvale-modelimport-probe: read "), 0u) << output;
    EXPECT_EQ(Occurrences(output, "never led to /"), 0u) << output;
    // A load's model imported once at least; an import queued ahead whose
    // file a later look could not identify through the link is imported
    // again, and may meet the link then.
    EXPECT_GE(refused, static_cast<size_t>(loaded)) << output;
}

// Class of fault: a helper ended with the thread that started it (its
// parent-death signal follows the thread, not the process). A helper
// started ahead of need by one worker of the pool and taken by another
// was killed once the first worker ended after its idle time, in the
// middle of the other's import. With three helpers, clients load models
// one at a time (a model's load queues nothing ahead, so the pool's one
// worker takes each): two of other folders, after which the worker starts
// a helper ahead of need; a held model of the second folder, which keeps
// that worker busy; and a held model of a third folder, which goes to a
// second worker, and it takes the helper started ahead. The first held
// model is let go; once its worker has ended (its helper is gone) the
// second is let go too: it loads. The worker's idle time is the pool's own
// (30 s): the server has no setting of it, and for one test that waits it
// out no test knob is worth adding to the server.
TEST_F(ModelImportEndToEnd, AHelperOutlivesTheWorkerThatStartedIt) {
    Json::Value settings;
    settings["ModelImportHelpers"] = 3;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    MakeRoom("first", {{"cube.obj", CubeObj()}}, {});
    MakeRoom("second", {{"cube.obj", CubeObj()}, {"probe-held.obj", CubeObj()}}, {});
    MakeRoom("third", {{"probe-held.obj", CubeObj()}}, {});
    EXPECT_EQ(RunClient("model", m_work + "first/cube.obj"), "loaded\n");
    // Another folder: its helper replaces the first, and one more is
    // started ahead of need once the worker has nothing to do.
    EXPECT_EQ(RunClient("model", m_work + "second/cube.obj"), "loaded\n");
    ScaledDeadline started(kReachMs);
    while (HelperPids(ServerPid()).size() < 2 && !started.Passed()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(HelperPids(ServerPid()).size(), 2u) << "no helper was started ahead of need";

    // The worker imports a held model of its folder.
    const std::string heldHere = m_work + "second/probe-held.obj";
    Process here = StartClient("model", heldHere);
    ASSERT_TRUE(WaitReached(heldHere));
    // Another worker takes the helper started ahead for a third folder.
    const std::string heldThere = m_work + "third/probe-held.obj";
    Process there = StartClient("model", heldThere);
    ASSERT_TRUE(WaitReached(heldThere));
    const std::set<pid_t> before = HelperPids(ServerPid());
    ASSERT_EQ(before.size(), 2u);

    const ImportClock::time_point released = ImportClock::now();
    Release(heldHere);
    EXPECT_TRUE(WaitForRoom(heldHere, true));
    // Its worker ends after its idle time, and its helper with it.
    ScaledDeadline idleOver(kWorkerIdleMs * 2);
    bool ended = false;
    while (!ended && !idleOver.Passed()) {
        const std::set<pid_t> now = HelperPids(ServerPid());
        for (const pid_t pid : before) {
            ended = ended || now.count(pid) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const int64_t endedAfterMs = MsSince(released);
    ASSERT_TRUE(ended) << "no worker ended within twice its idle time";
    Release(heldThere);
    EXPECT_TRUE(WaitForRoom(heldThere, true));
    EXPECT_EQ(FinishClient(there), "loaded\n");
    EXPECT_EQ(FinishClient(here), "loaded\n");
    std::printf("[ figures  ] the first worker's helper ended %lld ms after its model was let go; the other model "
                "was held %lld ms\n",
                static_cast<long long>(endedAfterMs), static_cast<long long>(MsSince(released)));
}

// Class of fault: a helper that announces its stream and then sends
// nothing held the work memory charged for it until its import's time-out
// (10 minutes), and every other load waited behind it. A probe announces a
// stream that, with its manifest's parse, takes all that a load's first
// charge may leave taken (three quarters of "MaxWorkMemoryBytes"), and
// stalls; another client's room with a cube, whose first charge finds no
// room, loads once the stall's bound is over, and the stalled load fails
// with the stall's message.
TEST_F(ModelImportEndToEnd, AStalledHelperHoldsNoOtherLoadBackPastItsBound) {
    constexpr int64_t kLimitBytes = 64 * kMiB;
    Json::Value settings;
    settings["MaxWorkMemoryBytes"] = static_cast<Json::Int64>(kLimitBytes);
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    // What the stalled load's manifest holds, named with any size.
    const int64_t manifestBytes = HeldParseBytes(RoomManifest({"probe-announce.obj"}));
    const std::string announce =
        "probe-announce-" + std::to_string(kLimitBytes - kLimitBytes / 4 - manifestBytes) + ".obj";
    ASSERT_EQ(HeldParseBytes(RoomManifest({announce})), manifestBytes);
    const std::string stalled = MakeRoom("stalled", {{announce, CubeObj()}}, {announce});
    const std::string waiting = MakeRoom("waiting", {{"cube.obj", CubeObj()}}, {"cube.obj"});

    Process stalledClient = StartClient("add", stalled);
    ASSERT_TRUE(WaitReached(m_work + "stalled/" + announce));
    const ImportClock::time_point start = ImportClock::now();
    Process waitingClient = StartClient("add", waiting);
    EXPECT_TRUE(WaitForRoom(waiting));
    const int64_t waitedMs = MsSince(start);
    WaitForRoom(stalled);
    const std::string outcomes = FinishClient(waitingClient) + FinishClient(stalledClient);
    const std::string stall = announce + ": the model importer sent nothing for ";
    EXPECT_NE(outcomes.find(stall), std::string::npos) << outcomes;
    EXPECT_NE(outcomes.find(" ms in the middle of its stream"), std::string::npos) << outcomes;
    EXPECT_EQ(outcomes.find(m_work + "waiting/"), std::string::npos) << outcomes;
    const size_t bound = outcomes.find(stall);
    std::printf("[ figures  ] the other client's room loaded after %lld ms; the stall's bound: %lld ms\n",
                static_cast<long long>(waitedMs),
                bound == std::string::npos ? -1LL : std::atoll(outcomes.c_str() + bound + stall.size()));
}

// Class of fault: only the stream's silence bounded a helper, and two
// helpers were shared in turn, so that imports stalled before their
// stream's announcement or inside an ask for a file (bounded by the
// import's time-out alone, 10 minutes), or a stream trickled a byte now and
// then (holding its charge as long), kept every other client's model
// waiting. Eight such imports at once, of every kind, from one client's
// room and from eight clients' rooms: another client's room with a cube
// loads while those that stall in their import still run (they end with a
// clear), and those stalled in an ask or trickling fail by their own
// bounds, never by the import's time-out.
TEST_F(ModelImportEndToEnd, EightStalledImportsLeaveAHelperToAnotherClient) {
    // A byte a second: never silent for the stall bound (3 s or more).
    const std::string trickle = "probe-trickle-" + std::to_string(32 * kMiB) + "-1000";
    const std::vector<std::string> kinds = {"probe-stall-import", "probe-stall-ask", trickle};
    for (const bool oneClient : {true, false}) {
        SCOPED_TRACE(oneClient ? "one client" : "eight clients");
        ASSERT_NO_FATAL_FAILURE(StartServer());
        const std::string prefix = oneClient ? "one" : "eight";
        std::vector<std::string> models;
        for (int m = 0; m < 8; ++m) {
            models.push_back(kinds[m % kinds.size()] + "-" + prefix + std::to_string(m) + ".obj");
        }
        std::vector<std::string> reached;  // the models whose probes are waited for
        std::vector<std::string> endByThemselves;  // the rooms whose imports end by their bounds
        std::vector<std::string> holding;          // and those whose imports run until the clear
        std::vector<Process> stalledClients;
        if (oneClient) {
            std::vector<std::pair<std::string, std::string>> files;
            for (const std::string& model : models) {
                files.emplace_back(model, CubeObj());
            }
            // The room's first model runs first; the others as its load's
            // share of the helpers allows.
            const std::string manifest = MakeRoom(prefix, files, models);
            stalledClients.push_back(StartClient("add", manifest));
            reached.push_back(m_work + prefix + "/" + models.front());
            holding.push_back(manifest);
        } else {
            for (size_t m = 0; m < models.size(); ++m) {
                const std::string room = prefix + std::to_string(m);
                const std::string manifest = MakeRoom(room, {{models[m], CubeObj()}}, {models[m]});
                stalledClients.push_back(StartClient("add", manifest));
                reached.push_back(m_work + room + "/" + models[m]);
                (m % kinds.size() != 0 ? endByThemselves : holding).push_back(manifest);
            }
        }
        for (const std::string& model : reached) {
            ASSERT_TRUE(WaitReached(model)) << model;
        }
        const ImportClock::time_point start = ImportClock::now();
        const std::string cube = MakeRoom(prefix + "cube", {{"cube.obj", CubeObj()}}, {"cube.obj"});
        Process cubeClient = StartClient("add", cube);
        EXPECT_TRUE(WaitForRoom(cube));
        const int64_t cubeMs = MsSince(start);
        const size_t helpers = HelperPids(ServerPid()).size();
        for (const std::string& room : holding) {
            const std::vector<sd::RoomLoadCompletedEvent> events = RoomEvents(*m_hub);
            EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                                     [&room](const sd::RoomLoadCompletedEvent& event) { return event.path() == room; }))
                << room << " ended before the cube loaded";
        }
        // Those stalled in an ask or trickling fail by their bounds; those
        // stalled in their import run until the clear ends them.
        for (const std::string& room : endByThemselves) {
            EXPECT_FALSE(WaitForRoom(room)) << room;
        }
        EXPECT_EQ(RunClient("clear", ""), "cleared\n");
        FinishClient(cubeClient);
        for (Process& client : stalledClients) {
            FinishClient(client);
        }
        // The load errors as the server logged them.
        const std::string outcomes = StopServer();
        EXPECT_EQ(outcomes.find("Unable to load mesh: " + m_work + prefix + "cube/"), std::string::npos) << outcomes;
        EXPECT_EQ(outcomes.find("took longer than"), std::string::npos) << outcomes;
        const std::string inAsk = " ms in the middle of an ask for a file or of its stream's announcement";
        const std::string tooSlow = " bytes of its stream within the ";
        if (!oneClient) {
            EXPECT_NE(outcomes.find(inAsk), std::string::npos) << outcomes;
            EXPECT_NE(outcomes.find(tooSlow), std::string::npos) << outcomes;
        }
        std::printf("[ figures  ] %s: the other client's cube loaded in %lld ms beside the eight stalled imports, "
                    "%zu helpers running; %zu stalled in an ask, %zu trickled, their messages:\n",
                    prefix.c_str(), static_cast<long long>(cubeMs), helpers, Occurrences(outcomes, inAsk),
                    Occurrences(outcomes, tooSlow));
        std::istringstream lines(outcomes);
        for (std::string line; std::getline(lines, line);) {
            if (line.find(inAsk) != std::string::npos || line.find(tooSlow) != std::string::npos) {
                std::printf("[ figures  ]   %s\n", line.c_str());
            }
        }
    }
}

// Class of fault: the helpers counted from every processor of the machine,
// or a bound of one helper under a one-processor affinity, so that one
// client's held import held back every other's. The server under an
// affinity of one processor, then two (taskset), with one client's import
// held: another client's cube loads meanwhile, and the held one once let
// go.
TEST_F(ModelImportEndToEnd, UnderAnAffinityOfOneOrTwoProcessorsAHeldImportLeavesAHelper) {
    const std::vector<int> processors = AffinityProcessors(2);
    ASSERT_EQ(processors.size(), 2u) << "this test needs two processors to run on";
    for (const size_t count : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(testing::Message() << count << " processors");
        std::string list = std::to_string(processors[0]);
        if (count == 2) {
            list += "," + std::to_string(processors[1]);
        }
        ASSERT_NO_FATAL_FAILURE(StartServer(Json::Value(Json::objectValue), {"taskset", "-c", list}));
        cpu_set_t server;
        CPU_ZERO(&server);
        ASSERT_EQ(sched_getaffinity(ServerPid(), sizeof(server), &server), 0);
        ASSERT_EQ(static_cast<size_t>(CPU_COUNT(&server)), count);

        const std::string name = "affinity" + std::to_string(count);
        const std::string held = MakeRoom(name + "held", {{"probe-held.obj", CubeObj()}}, {"probe-held.obj"});
        const std::string cube = MakeRoom(name + "cube", {{"cube.obj", CubeObj()}}, {"cube.obj"});
        Process heldClient = StartClient("add", held);
        ASSERT_TRUE(WaitReached(m_work + name + "held/probe-held.obj"));
        const ImportClock::time_point start = ImportClock::now();
        Process cubeClient = StartClient("add", cube);
        EXPECT_TRUE(WaitForRoom(cube));
        const int64_t cubeMs = MsSince(start);
        const size_t helpers = HelperPids(ServerPid()).size();
        Release(m_work + name + "held/probe-held.obj");
        EXPECT_TRUE(WaitForRoom(held));
        EXPECT_EQ(FinishClient(cubeClient), "loaded\n");
        EXPECT_EQ(FinishClient(heldClient), "loaded\n");
        std::printf("[ figures  ] %zu processors: the cube loaded in %lld ms beside the held import, %zu helpers "
                    "running\n",
                    count, static_cast<long long>(cubeMs), helpers);
        StopServer();
    }
}

// Class of fault: two loads that each hold their manifest's parse and wait
// for their model's import, which the rest of "MaxWorkMemoryBytes" cannot
// hold for either: both waited for ever, or the earlier one was refused
// though it fits the limit once the later one lets go. The model's cost is
// read first from a server whose limit it passes; then, on a server whose
// limit holds one manifest and one model but not two manifests and a
// model, an earlier and a later room are held in their models' imports and
// let go together: the later load's import is refused with the contention
// message, and the earlier room loads.
TEST_F(ModelImportEndToEnd, OfTwoLoadsThatWouldWaitForEverTheEarlierGoesOn) {
    const std::string grid = GridObj(300);
    Json::Value small;
    small["MaxWorkMemoryBytes"] = static_cast<Json::Int64>(kMiB);
    ASSERT_NO_FATAL_FAILURE(StartServer(small));
    const std::string measured = MakeRoom("measured", {{"grid.obj", grid}}, {"grid.obj"});
    const std::string refusal = RunClient("add", measured);
    const int64_t modelBytes = NeededBytes(refusal, "grid.obj");
    ASSERT_GT(modelBytes, 4 * kMiB) << refusal;
    StopServer();

    // The model takes 55 % of the limit, each manifest about 30 %.
    const int64_t limit = modelBytes * 100 / 55;
    const int64_t perValue = HeldParseBytes(RoomManifest({"probe-held-later.obj"}, 100000)) / 100000;
    const int64_t padding = limit * 30 / 100 / std::max<int64_t>(perValue, 1);
    const int64_t manifestBytes = HeldParseBytes(RoomManifest({"probe-held-later.obj"}, padding));
    ASSERT_GT(2 * manifestBytes + modelBytes, limit);
    ASSERT_LE(manifestBytes + modelBytes, limit);
    ASSERT_LE(2 * manifestBytes, limit * 3 / 4);
    Json::Value settings;
    settings["MaxWorkMemoryBytes"] = static_cast<Json::Int64>(limit);
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    const std::string earlier =
        MakeRoom("earlier", {{"probe-held-earlier.obj", grid}}, {"probe-held-earlier.obj"}, padding);
    const std::string later = MakeRoom("later", {{"probe-held-later.obj", grid}}, {"probe-held-later.obj"}, padding);
    Process earlierClient = StartClient("add", earlier);
    ASSERT_TRUE(WaitReached(m_work + "earlier/probe-held-earlier.obj"));
    Process laterClient = StartClient("add", later);
    ASSERT_TRUE(WaitReached(m_work + "later/probe-held-later.obj"));
    Release(m_work + "earlier/probe-held-earlier.obj");
    Release(m_work + "later/probe-held-later.obj");
    EXPECT_TRUE(WaitForRoom(earlier));
    WaitForRoom(later);
    const std::string outcomes = FinishClient(earlierClient) + FinishClient(laterClient);
    // The later load's import, refused for what the rest holds: the model
    // alone fits.
    const std::string refused = "probe-held-later.obj";
    const int64_t laterBytes = NeededBytes(outcomes, refused);
    EXPECT_GT(laterBytes, limit - 2 * manifestBytes) << outcomes;
    EXPECT_LE(laterBytes, limit - manifestBytes) << outcomes;
    EXPECT_NE(outcomes.find(refused + " needs " + std::to_string(laterBytes) +
                            " bytes of work memory while the work running at once holds the rest of "
                            "MaxWorkMemoryBytes (" +
                            std::to_string(limit) + ") and waits for more itself"),
              std::string::npos)
        << outcomes;
    EXPECT_NE(outcomes.find("the model " + m_work + "later/"), std::string::npos) << outcomes;
    EXPECT_EQ(outcomes.find("probe-held-earlier.obj"), std::string::npos) << outcomes;
    std::printf("[ figures  ] the model needs %lld bytes, each manifest holds %lld, MaxWorkMemoryBytes %lld\n",
                static_cast<long long>(modelBytes), static_cast<long long>(manifestBytes),
                static_cast<long long>(limit));
}

// Class of fault: work too big for the limit on an idle server was refused
// as if other work held the rest, so that loading it again looked worth a
// try. A room whose manifest alone, and one whose model alone, needs more
// than "MaxWorkMemoryBytes" on a server that runs nothing else: each fails
// with the message that says more than the limit, naming the file.
TEST_F(ModelImportEndToEnd, WorkTooBigForTheLimitOnAnIdleServerSaysSo) {
    constexpr int64_t kLimitBytes = kMiB;
    Json::Value settings;
    settings["MaxWorkMemoryBytes"] = static_cast<Json::Int64>(kLimitBytes);
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    struct Case {
        const char* label;
        std::string room;
        std::string kind;  // the message's word for the work, before its path
        const char* file;  // the end of that path
    };
    const Case cases[] = {
        {"a manifest", MakeRoom("document", {{"cube.obj", CubeObj()}}, {"cube.obj"}, 40000),
         "the document " + m_work + "document/", "RoomInfo.json"},
        {"a model", MakeRoom("model", {{"grid.obj", GridObj(300)}}, {"grid.obj"}), "the model " + m_work + "model/",
         "grid.obj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string outcome = RunClient("add", c.room);
        const int64_t needed = NeededBytes(outcome, c.file);
        EXPECT_GT(needed, kLimitBytes) << outcome;
        EXPECT_NE(outcome.find(c.kind), std::string::npos) << outcome;
        EXPECT_NE(outcome.find(std::string(c.file) + " needs " + std::to_string(needed) +
                               " bytes of work memory, more than MaxWorkMemoryBytes (" + std::to_string(kLimitBytes) +
                               ")"),
                  std::string::npos)
            << outcome;
        EXPECT_EQ(outcome.find("waits for more itself"), std::string::npos) << outcome;
        std::printf("[ figures  ] %s needs %lld bytes, MaxWorkMemoryBytes %lld\n", c.label,
                    static_cast<long long>(needed), static_cast<long long>(kLimitBytes));
    }
}

// A plain model file of 70 bytes: one triangle and a comment.
std::string SeventyByteObj() {
    std::string text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n# ";
    text += std::string(70 - 1 - text.size(), 'x') + "\n";
    return text;
}

// Waits until the helpers the server runs stay as many for a second (scaled,
// four of the pool's grow waits): loads that wait for a helper got what
// they get.
void WaitForSteadyHelpers(pid_t server) {
    ScaledDeadline deadline(ProbeServerTest::kReachMs);
    size_t last = HelperPids(server).size();
    ImportClock::time_point since = ImportClock::now();
    while (!deadline.Passed() && MsSince(since) < ScaledWaitMs(1000)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const size_t now = HelperPids(server).size();
        if (now != last) {
            last = now;
            since = ImportClock::now();
        }
    }
}

// Class of fault: turns went round the loads, not the clients, so a helper
// an import past its bound gave up went to the next load in the queue: one
// client's 32 loads of a 70-byte model whose import runs until its bound
// ends it held another client's cube for 152.7 s (13.1 s alone). With the
// server's defaults, one client adds the 32 rooms over its one connection
// and its loads settle on the helpers they get; another client's cube then
// loads within one stretched importing bound (10 s) and a grow wait
// (250 ms) of what it takes alone. The clear ends the 32.
TEST_F(ModelImportEndToEnd, ThirtyTwoLoadsOfOneClientDelayAnotherClientsCubeByOneBoundAtMost) {
    constexpr int kLoads = 32;
    constexpr int64_t kImportBaseMs = 10000;
    constexpr int64_t kGrowAfterMs = 250;
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const std::string alone = MakeRoom("alone", {{"cube.obj", CubeObj()}}, {"cube.obj"});
    const ImportClock::time_point aloneStart = ImportClock::now();
    EXPECT_EQ(RunClient("add", alone), "loaded\n");
    const int64_t aloneMs = MsSince(aloneStart);

    std::vector<std::string> rooms;
    for (int l = 0; l < kLoads; ++l) {
        const std::string model = "probe-stall-import-" + std::to_string(l) + ".obj";
        rooms.push_back(MakeRoom("stalled" + std::to_string(l), {{model, SeventyByteObj()}}, {model}));
    }
    Process many = StartClient("start-adds", rooms);
    EXPECT_EQ(FinishClient(many), "started " + std::to_string(kLoads) + "\n");
    ASSERT_TRUE(WaitReached(m_work + "stalled0/probe-stall-import-0.obj"));
    WaitForSteadyHelpers(ServerPid());
    const size_t helpersBefore = HelperPids(ServerPid()).size();

    const std::string cube = MakeRoom("cube", {{"cube.obj", CubeObj()}}, {"cube.obj"});
    const ImportClock::time_point start = ImportClock::now();
    const int64_t boundMs = ScaledWaitMs(kImportBaseMs + kGrowAfterMs);
    Process cubeClient = StartClient("add", cube);
    EXPECT_TRUE(WaitForRoom(cube));
    const int64_t cubeMs = MsSince(start);
    EXPECT_LE(cubeMs, aloneMs + boundMs) << "alone " << aloneMs << " ms";
    // The client waits until no load runs: the clear ends the 32.
    EXPECT_EQ(RunClient("clear", ""), "cleared\n");
    FinishClient(cubeClient);
    const std::string output = StopServer();
    EXPECT_EQ(output.find("Unable to load mesh: " + m_work + "cube/"), std::string::npos) << output;
    std::printf("[ figures  ] the other client's cube loaded in %lld ms behind %d loads of one client (%lld ms "
                "alone; one stretched bound and grow wait: %lld ms), %zu helpers running for the %d\n",
                static_cast<long long>(cubeMs), kLoads, static_cast<long long>(aloneMs),
                static_cast<long long>(boundMs), helpersBefore, kLoads);
}

// Class of fault: an import's bound grew with every file granted to it,
// read or not: one ask for a sparse 512 MiB buffer in the pack stretched a
// hung import's bound to 534 s. A client's room whose model asks for such a
// file (and reads a page of it) and then hangs in its import, and a second
// room of the same client, which waits for a helper (two helpers, of which
// a client runs one at most): the hung import ends at the bound its model
// file and what it read give, 10 s stretched, and the second room loads.
TEST_F(ModelImportEndToEnd, AHungImportGrantedALargeSparseFileEndsAtTheBoundItsReadBytesGive) {
    constexpr int64_t kSparseBytes = int64_t{512} << 20;
    constexpr int64_t kImportBaseMs = 10000;
    Json::Value settings;
    settings["ModelImportHelpers"] = 2;
    ASSERT_NO_FATAL_FAILURE(StartServer(settings));
    const std::string pack = m_work + "pack/";
    ASSERT_EQ(mkdir(pack.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((pack + "models").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((pack + "buffers").c_str(), 0700), 0);
    const std::string sparse = pack + "buffers/large.bin";
    ASSERT_TRUE(WriteFile(sparse, ""));
    ASSERT_EQ(truncate(sparse.c_str(), kSparseBytes), 0);
    const std::string model = pack + "models/probe-ask-then-stall.obj";
    ASSERT_TRUE(WriteFile(model, SeventyByteObj()));
    ASSERT_TRUE(WriteFile(model + ".asks", sparse + "\n"));
    ASSERT_EQ(mkfifo((model + ".reached").c_str(), 0600), 0);
    ASSERT_TRUE(WriteFile(pack + "RoomInfo.json", RoomManifest({"models/probe-ask-then-stall.obj"})));
    const std::string next = MakeRoom("next", {{"cube.obj", CubeObj()}}, {"cube.obj"});

    Process client = StartClient("start-adds", std::vector<std::string>{pack + "RoomInfo.json", next});
    ASSERT_TRUE(WaitReached(model));
    const ImportClock::time_point reached = ImportClock::now();
    EXPECT_FALSE(WaitForRoom(pack + "RoomInfo.json"));
    const int64_t endedMs = MsSince(reached);
    EXPECT_TRUE(WaitForRoom(next));
    EXPECT_EQ(FinishClient(client), "started 2\n");
    const std::string output = StopServer();
    EXPECT_EQ(Occurrences(output, "dorvale-modelimport-probe: asked " + sparse + ": granted, read 4096 bytes"), 1u)
        << output;
    const std::string given = "probe-ask-then-stall.obj: the model importer did not import the model's 70 bytes (and ";
    const size_t at = output.find(given);
    ASSERT_NE(at, std::string::npos) << output;
    const int64_t read = std::atoll(output.c_str() + at + given.size());
    const size_t within = output.find(" bytes it read) within ", at);
    ASSERT_NE(within, std::string::npos) << output;
    const int64_t boundMs = std::atoll(output.c_str() + within + 23);
    EXPECT_GE(read, 4096);
    EXPECT_LT(read, kMiB);
    EXPECT_LE(boundMs, ScaledWaitMs(kImportBaseMs + 1024));
    std::printf("[ figures  ] the import granted a sparse file of %lld bytes read %lld bytes and ended %lld ms "
                "after it asked, at a bound of %lld ms\n",
                static_cast<long long>(kSparseBytes), static_cast<long long>(read), static_cast<long long>(endedMs),
                static_cast<long long>(boundMs));
}

// Class of fault: the helpers added for waiting clients shrank every
// helper's default memory to the total over the helpers and eight, so that
// a real OBJ of 29.5 MB and 976,000 triangles that loaded before was
// refused ("exceeded its memory limit") at this machine's new default of
// 1,004 MiB, and at 409 MiB on a machine of two processors and 8 GiB. A
// grid of 699 x 699 vertices (976,802 triangles, about 30 MB) loads with
// this machine's defaults and with those a machine of two processors and
// 8 GiB gets (its helpers and total given as that machine's defaults make
// them, each helper's memory left to the default); at the 1,004 MiB of the
// fault it is refused, so the model shows the fault.
TEST_F(ModelImportEndToEnd, AModelOfAMillionTrianglesLoadsAtTheDefaults) {
    if (kSanitizerSlowdown > 1) {
        GTEST_SKIP() << "helpers have no address-space limit in sanitizer builds";
    }
    constexpr int kSide = 699;
    const std::string folder = m_work + "large/";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string path = folder + "grid.obj";
    {
        std::ofstream out(path, std::ios::binary);
        for (int y = 0; y < kSide; ++y) {
            for (int x = 0; x < kSide; ++x) {
                out << "v " << x * 0.01 << ' ' << (x * y % 7) * 0.001 << ' ' << y * 0.01 << '\n';
            }
        }
        for (int y = 0; y + 1 < kSide; ++y) {
            for (int x = 0; x + 1 < kSide; ++x) {
                const int corner = y * kSide + x + 1;
                out << "f " << corner << ' ' << corner + kSide << ' ' << corner + 1 << "\nf " << corner + 1 << ' '
                    << corner + kSide << ' ' << corner + kSide + 1 << '\n';
            }
        }
        ASSERT_TRUE(out.good());
    }
    struct stat file {};
    ASSERT_EQ(stat(path.c_str(), &file), 0);
    EXPECT_GT(file.st_size, 25 * kMiB);
    struct Case {
        const char* label;
        Json::Value settings;
        const char* outcome;
    };
    Json::Value small(Json::objectValue);
    small["ModelImportHelpers"] = static_cast<Json::Int64>(InputLimits::ModelImportHelpersFor(2));
    small["ModelImportTotalMemoryBytes"] =
        static_cast<Json::Int64>(InputLimits::ModelImportTotalMemoryBytesFor(int64_t{8} << 30));
    Json::Value fault(Json::objectValue);
    fault["ModelImportMaxMemoryBytes"] = static_cast<Json::Int64>(int64_t{1004} * kMiB);
    const Case cases[] = {
        {"this machine's defaults", Json::Value(Json::objectValue), "loaded\n"},
        {"the defaults of two processors and 8 GiB", small, "loaded\n"},
        {"1,004 MiB a helper", fault, "exceeded its memory limit of 1052770304 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_NO_FATAL_FAILURE(StartServer(c.settings));
        const ImportClock::time_point start = ImportClock::now();
        const std::string outcome = RunClient("model", path);
        const int64_t ms = MsSince(start);
        EXPECT_NE(outcome.find(c.outcome), std::string::npos) << outcome;
        StopServer();
        std::printf("[ figures  ] a model of %lld bytes and %d triangles, %s: %s in %lld ms\n",
                    static_cast<long long>(file.st_size), 2 * (kSide - 1) * (kSide - 1), c.label,
                    outcome.substr(0, outcome.find('\n')).c_str(), static_cast<long long>(ms));
    }
}

}  // namespace
}  // namespace qv::test
