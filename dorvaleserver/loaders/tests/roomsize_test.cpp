// The bound on the size of a room or session (MaxRoomElements): every list
// either format holds, filled just past the bound, directly or through
// includes merged again and again, is refused before the scene is touched,
// with one error naming the bound and the failed completion event; rooms at
// the bound load. The manifests are made by rule from the format's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <sparsedeviceevents.pb.h>

#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/inputlimits.h>
#include <dorvalescene/core/scene.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/roomelements.h>
#include <dorvaleloaders/sessionkeys.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using namespace sessionkeys;
using test::LoaderBench;
using test::TempDirectory;
using test::WriteTextFile;

const std::string kSizeRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();
const std::string kSizeSessionEvent = sd::SessionLoadCompletedEvent().GetTypeName();
constexpr int64_t kSmallBound = 41;

// A bench whose scene takes bound as its MaxRoomElements (or the bound
// key names).
class BoundBench {
public:
    explicit BoundBench(int64_t bound, const char* key = InputLimits::kMaxRoomElementsKey) {
        m_state.SetInt64(key, bound);
        m_bench.GetScene().GetInputLimits().InitSettings(&m_state);
        m_bench.AddMarker();
        m_bench.Loaders().TakeLoadErrors();
    }
    ~BoundBench() {
        m_bench.WaitIdle();
        m_bench.GetScene().GetInputLimits().ClearSettings();
    }
    LoaderBench& Bench() { return m_bench; }

private:
    cfg::ConfigurationState m_state;  // outlives the binding
    LoaderBench m_bench;
};

std::string Id(int i) {
    char text[40];
    std::snprintf(text, sizeof(text), "00000000-0000-4000-8000-%012d", i);
    return text;
}

std::string Pose() { return R"("Pos": [0, 0, 0], "Rot": [1, 0, 0, 0])"; }

// One list of a format: the member that holds count entries, where it
// stands (around it, in the document), and the elements its surroundings
// hold themselves.
struct ListCase {
    const char* key;
    bool session;
    std::function<std::string(int)> entry;
    // The document's members around the list's member (given as text).
    std::function<std::string(const std::string&)> place;
    int64_t surrounding;
};

std::string AtTop(const std::string& members) { return members; }

const std::vector<ListCase>& ListCases() {
    static const std::vector<ListCase> cases = {
        {kCameras, true, [](int) { return std::string(R"({"Camera": "Spare", )") + Pose() + "}"; }, AtTop, 0},
        {kMedia, true,
         [](int i) {
             return R"({"MediaID": ")" + Id(i) + R"(", "Path": "./cube.obj", "HashType": "SHA256", "Hash": "00"})";
         },
         AtTop, 0},
        {kSceneGraph, true,
         [](int i) { return R"({"NodeID": ")" + Id(i) + R"(", "NodeType": "Node", "NodeName": "N", "ObjectType": "Node"})"; },
         AtTop, 0},
        {kChildren, true,
         [](int i) {
             return R"({"NodeID": ")" + Id(i) +
                    R"(", "NodeType": "Primitive", "NodeName": "P", "ObjectType": "Object", "Properties": {"PrimitiveType": "Cube"}})";
         },
         [](const std::string& members) {
             return std::string(R"("SceneGraph": [{"NodeType": "Room", "NodeName": "R", "ObjectType": "Room", )") +
                    members + "}]";
         },
         1},
        {kGizmos, true, [](int) { return std::string(R"({"GizmoType": "Spare", )") + Pose() + "}"; }, AtTop, 0},
        {kPCFs, true, [](int i) { return R"({"PCFID": ")" + Id(i + 1) + R"(", )" + Pose() + "}"; }, AtTop, 0},
        {kObservedGeometry, true,
         [](int i) { return R"({"BlockAddress": [)" + std::to_string(i) + R"(, 0, 0], "ObservedMap": []})"; }, AtTop,
         0},
        {kObservedMap, true,
         [](int i) { return R"({"NodeID": ")" + Id(i) + R"(", "MeshEntryIndex": 0, "ObservedFaces": [0, 1, 2]})"; },
         [](const std::string& members) {
             return std::string(R"("ObservedGeometry": [{"BlockAddress": [0, 0, 0], )") + members + "}]";
         },
         1},
        {roomkeys::kLights, false,
         [](int) {
             return std::string(R"({"name": "L", "type": "Point", "position": {"x": 0, "y": 2, "z": 0},
                                   "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}})");
         },
         AtTop, 0},
        {roomkeys::kModels, false, [](int) { return std::string(R"("cube.obj")"); }, AtTop, 0},
        {roomkeys::kObjects, false,
         [](int) {
             return std::string(R"({"name": "O", "modelIndex": 0, "position": {"x": 0, "y": 0, "z": 0},
                                   "rotation": {"x": 0, "y": 0, "z": 0, "w": 1}, "scale": {"x": 1, "y": 1, "z": 1}})");
         },
         [](const std::string& members) { return std::string(R"("models": ["cube.obj"], )") + members; }, 1},
    };
    return cases;
}

std::string Member(const ListCase& c, int count) {
    std::string text = std::string("\"") + c.key + "\": [";
    for (int i = 0; i < count; ++i) {
        text += (i > 0 ? ", " : "") + c.entry(i);
    }
    return text + "]";
}

std::string Document(const ListCase& c, const std::string& members) {
    const std::string header = c.session ? R"("ManifestType": "Session", "Version": 2, "RootPath": "./", )" : "";
    return "{" + header + c.place(members) + "}";
}

// The whole list in the manifest, holding elements in all.
std::string Direct(const ListCase& c, int64_t elements) {
    return Document(c, Member(c, static_cast<int>(elements - c.surrounding)));
}

// The list's entries in part.json, which the manifest includes twice where
// the list stands: two include entries and every entry twice. entries is
// the largest number of entries that keeps the document within elements.
std::string ThroughIncludes(const ListCase& c, const TempDirectory& dir, int64_t elements) {
    const int entries = static_cast<int>((elements - c.surrounding - 2) / 2);
    EXPECT_TRUE(WriteTextFile(dir.Path("part.json"), "{" + Member(c, entries) + "}"));
    return Document(c, R"("Includes": ["part.json", "part.json"])");
}

struct Outcome {
    bool started = false;
    bool success = false;
    bool marker = false;
    std::string errors;
};

// Loads path as a room (or, with asSession, through the session loader),
// clearing the scene, and waits for the load's one completion event.
Outcome LoadForOutcome(LoaderBench& bench, const std::string& path, bool asSession) {
    Outcome outcome;
    LoaderManager& loaders = bench.Loaders();
    const std::string& type = asSession ? kSizeSessionEvent : kSizeRoomEvent;
    outcome.started = asSession
                          ? loaders.GetSessionLoader().LoadSession(path, &bench.Server(), true, true, Uuid(), -1, true)
                          : loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true);
    EXPECT_TRUE(bench.Events().WaitFor(type, 1, 60000));
    EXPECT_TRUE(bench.WaitIdle(60000));
    const std::vector<std::string> payloads = bench.Events().Payloads(type);
    EXPECT_EQ(payloads.size(), 1u);
    if (!payloads.empty()) {
        sd::RoomLoadCompletedEvent event;  // the session event has the same fields
        event.ParseFromString(payloads.back());
        outcome.success = event.success();
    }
    outcome.marker = bench.HasMarker();
    outcome.errors = loaders.TakeLoadErrors();
    return outcome;
}

const std::string kNamedBound = "more than MaxRoomElements (41) elements once its includes are merged";

TEST(RoomSize, EveryListPastTheBoundIsRefusedBeforeTheSceneIsTouchedAndAtTheBoundLoads) {
    for (const ListCase& c : ListCases()) {
        for (bool throughIncludes : {false, true}) {
            for (int64_t elements : {kSmallBound + 1, kSmallBound}) {
                // Through includes the count moves by two: the largest
                // document within the bound, and the next one past it.
                const int64_t asked = throughIncludes && elements > kSmallBound ? kSmallBound + 2 : elements;
                const std::string label = std::string(c.key) + (throughIncludes ? " through includes, " : ", ") +
                                          std::to_string(asked) + " elements";
                SCOPED_TRACE(label);
                TempDirectory dir;
                ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
                const std::string path = dir.Path("RoomInfo.json");
                ASSERT_TRUE(WriteTextFile(path, throughIncludes ? ThroughIncludes(c, dir, asked) : Direct(c, asked)));
                const bool past = asked > kSmallBound;
                for (bool asSession : {false, true}) {
                    if (asSession && !c.session) {
                        continue;
                    }
                    SCOPED_TRACE(asSession ? "as a session" : "as a room");
                    BoundBench bound(kSmallBound);
                    const Outcome outcome = LoadForOutcome(bound.Bench(), path, asSession);
                    EXPECT_TRUE(outcome.started);
                    if (past) {
                        EXPECT_FALSE(outcome.success);
                        EXPECT_TRUE(outcome.marker) << "a refused room touched the scene";
                        EXPECT_NE(outcome.errors.find(kNamedBound), std::string::npos) << outcome.errors;
                    } else {
                        EXPECT_EQ(outcome.errors.find("MaxRoomElements"), std::string::npos) << outcome.errors;
                        EXPECT_FALSE(outcome.marker) << "a room within the bound did not clear the scene";
                    }
                }
            }
        }
    }
}

// A room archive's manifest is held to the same bound.
TEST(RoomSize, AnArchivesManifestPastTheBoundIsRefused) {
    const ListCase& lights = ListCases()[8];
    ASSERT_STREQ(lights.key, roomkeys::kLights);
    TempDirectory dir;
    const std::string path = dir.Path("Large.room");
    ASSERT_TRUE(test::WriteRoomArchive(path, Direct(lights, kSmallBound + 1), {"cube.obj"}));
    BoundBench bound(kSmallBound);
    const Outcome outcome = LoadForOutcome(bound.Bench(), path, false);
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.marker);
    EXPECT_NE(outcome.errors.find(kNamedBound), std::string::npos) << outcome.errors;
}

// Files under 1 kB that include the next level twenty times each: with the
// default bound the load ends at once with the bound named, the scene as it
// was.
TEST(RoomSize, AnIncludeBombEndsItsLoadWithTheDefaultBoundNamed) {
    TempDirectory dir;
    constexpr int kLevels = 5;
    for (int level = 0; level < kLevels; ++level) {
        std::string text = "{";
        if (level + 1 < kLevels) {
            text += "\"Includes\": [";
            for (int i = 0; i < 20; ++i) {
                text += (i > 0 ? ", \"" : "\"") + std::to_string(level + 1) + ".json\"";
            }
            text += "]";
        } else {
            text += R"("lights": [{"name": "L", "position": {}, "rotation": {}}])";
        }
        ASSERT_TRUE(WriteTextFile(dir.Path(std::to_string(level) + ".json"), text + "}"));
    }
    LoaderBench bench;
    bench.AddMarker();
    const Outcome outcome = LoadForOutcome(bench, dir.Path("0.json"), false);
    EXPECT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.marker);
    EXPECT_NE(outcome.errors.find("more than MaxRoomElements (" +
                                  std::to_string(InputLimits::kDefaultMaxRoomElements) + ") elements"),
              std::string::npos)
        << outcome.errors;
}

// ---- What a document may cost -------------------------------------------------------

// n values of one kind, as a member nobody reads.
std::string Padding(const std::string& kind, int64_t n) {
    std::string text = "\"Padding\": ";
    if (kind == "members") {
        text += "{";
        for (int64_t i = 0; i < n; ++i) {
            text += (i > 0 ? ", \"m" : "\"m") + std::to_string(i) + "\": 0";
        }
        return text + "}";
    }
    const std::string value = kind == "texts" ? "\"t\"" : kind == "arrays" ? "[]" : "0";
    text += "[";
    for (int64_t i = 0; i < n; ++i) {
        text += (i > 0 ? ", " : "") + value;
    }
    return text + "]";
}

// Class of fault: values in members no list counts (a room of 62 MB, one
// array of 31,000,000 zeros under a member nobody reads, loaded and took the
// server from 84 MB to 3 GB). Every kind of document a load reads (a room
// of the older format, a session loaded as a room and as a session, a
// file it includes, an archive's manifest), padded with values of every
// kind under a member nobody reads: well within MaxDocumentValues each
// loads; past it each load ends refused before the scene is touched, the
// bound named.
TEST(RoomSize, ValuesNoListCountsAreBoundedInEveryKindOfDocument) {
    constexpr int64_t kBound = 400;
    const std::string named = "more than MaxDocumentValues (400) values once its includes are merged";
    const std::string session = R"("ManifestType": "Session", "Version": 2, "RootPath": "./", )";
    const std::string room = R"("lights": [], )";
    struct Kind {
        const char* label;
        bool asSession;  // loaded through the session loader
        bool archive;
        std::function<std::string(const TempDirectory&, const std::string& padding)> make;
    };
    const Kind kinds[] = {
        {"a room", false, false, [&](const TempDirectory&, const std::string& p) { return "{" + room + p + "}"; }},
        {"a session as a room", false, false,
         [&](const TempDirectory&, const std::string& p) { return "{" + session + p + "}"; }},
        {"a session", true, false, [&](const TempDirectory&, const std::string& p) { return "{" + session + p + "}"; }},
        {"an include", false, false,
         [&](const TempDirectory& dir, const std::string& p) {
             EXPECT_TRUE(WriteTextFile(dir.Path("part.json"), "{" + p + "}"));
             return "{" + session + R"("Includes": ["part.json"]})";
         }},
        {"an archive's manifest", false, true,
         [&](const TempDirectory&, const std::string& p) { return "{" + room + p + "}"; }},
    };
    for (const Kind& kind : kinds) {
        for (const char* values : {"zeros", "texts", "arrays", "members"}) {
            for (const int64_t n : {kBound / 4, 2 * kBound}) {
                SCOPED_TRACE(testing::Message() << kind.label << ", " << n << " " << values);
                TempDirectory dir;
                const std::string manifest = kind.make(dir, Padding(values, n));
                std::string path = dir.Path(kind.asSession ? "padded.session" : "RoomInfo.json");
                if (kind.archive) {
                    path = dir.Path("Padded.room");
                    ASSERT_TRUE(test::WriteRoomArchive(path, manifest, {}));
                } else {
                    ASSERT_TRUE(WriteTextFile(path, manifest));
                }
                BoundBench bound(kBound, InputLimits::kMaxDocumentValuesKey);
                const Outcome outcome = LoadForOutcome(bound.Bench(), path, kind.asSession);
                EXPECT_TRUE(outcome.started);
                if (n > kBound) {
                    EXPECT_FALSE(outcome.success);
                    EXPECT_TRUE(outcome.marker) << "a refused room touched the scene";
                    EXPECT_NE(outcome.errors.find(named), std::string::npos) << outcome.errors;
                } else {
                    EXPECT_TRUE(outcome.success) << outcome.errors;
                    EXPECT_EQ(outcome.errors.find("MaxDocumentValues"), std::string::npos) << outcome.errors;
                }
            }
        }
    }
}

// The resident size of the process, in bytes.
int64_t ResidentBytes() {
    long pages = 0;
    long resident = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) {
        return -1;
    }
    const int read = std::fscanf(statm, "%ld %ld", &pages, &resident);
    std::fclose(statm);
    return read == 2 ? static_cast<int64_t>(resident) * 4096 : -1;
}

// Class of fault: what a load freed stayed with the process (3 GB after a
// refused load, and after a clear). With the default bounds: a session of
// 1,500,000 values under a member nobody reads (about 150 MB once parsed)
// refused after its parse (a text past MaxClientTextBytes), one of 3,000,000
// values refused before it, and one of 1,500,000 values that loads and is
// cleared: after each, the resident size is back within 10 % of before, or
// 16 MiB in a small process (the allocator's own bookkeeping and the free
// ends of its heaps below the trimming threshold: a few MiB, where the fault
// kept the hundreds of MB the load took).
TEST(RoomSize, WhatALoadFreedGoesBackToTheSystem) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer keeps freed memory in quarantine";
#endif
    TempDirectory dir;
    const std::string session = R"("ManifestType": "Session", "Version": 2, "RootPath": "./", )";
    const std::string longText = "\"Note\": \"" + std::string(InputLimits::kDefaultMaxClientTextBytes + 1, 'n') + "\"";
    struct Case {
        const char* label;
        std::string manifest;
        bool loads;
    };
    const Case cases[] = {
        {"refused after its parse", "{" + session + Padding("zeros", 1500000) + ", " + longText + "}", false},
        {"refused before its parse", "{" + session + Padding("zeros", 3000000) + "}", false},
        {"loaded, then cleared", "{" + session + Padding("zeros", 1500000) + "}", true},
    };
    LoaderBench bench;
    // A first load makes what every load keeps (its thread's stack, the
    // loaders' caches).
    ASSERT_TRUE(WriteTextFile(dir.Path("small.session"), "{" + session + Padding("zeros", 10) + "}"));
    LoadForOutcome(bench, dir.Path("small.session"), true);
    bench.Loaders().JoinLoadThreads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = dir.Path("large.session");
        ASSERT_TRUE(WriteTextFile(path, c.manifest));
        bench.Events().Clear();
        const int64_t before = ResidentBytes();
        ASSERT_GT(before, 0);
        const Outcome outcome = LoadForOutcome(bench, path, true);
        EXPECT_EQ(outcome.success, c.loads) << outcome.errors;
        bench.Loaders().JoinLoadThreads();
        if (c.loads) {
            bench.Loaders().ClearScene(bench.GetScene());
        }
        const int64_t after = ResidentBytes();
        EXPECT_LE(after, before + std::max<int64_t>(before / 10, int64_t{16} << 20))
            << "before " << before << " bytes, after " << after;
    }
}

}  // namespace
}  // namespace qv
