// The session writer: the sections a mask selects, the paths it accepts,
// what a failed save leaves behind, and each section's contents on a small
// scene (read back as JSON, never compared as text), and a saved scene, its
// PCFs and observed faces loaded back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cmath>
#include <functional>
#include <thread>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <json/value.h>

#include "channels.pb.h"
#include "dorvale.pb.h"

#include <channels/channelobservertemplate.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <virtualdevicedatatypes/channeldescriptor.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/gizmos/eyefixationgizmo.h>
#include <dorvalesensing/gizmos/handgesturegizmo.h>
#include <dorvalesensing/gizmos/imagetargetgizmo.h>
#include <dorvalesensing/gizmos/inputcontrollergizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/primitives/cone.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/loaderhost.h>
#include <dorvaleloaders/sessionexporter.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/trackers/eyefixationtracker.h>
#include <dorvalesensing/trackers/handgesturetracker.h>
#include <dorvalesensing/trackers/inputcontrollertracker.h>
#include <dorvalesensing/scenesensing.h>
#include <channels/transformdispatcher.h>

#include <dorvaleloaderstestsupport/interleavinghost.h>
#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvaleloaderstestsupport/sessionfiles.h>
#include <dorvaleloaderstestsupport/sessionsectiontestsupport.h>
#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>

namespace qv {
namespace {

using test::DanglingReferences;
using test::InterleavingHost;
using test::Keys;
using test::kSessionSections;
using test::LoaderBench;
using test::kNoOwnMount;
using test::OwnMount;
using test::OwnMountFolder;
using test::ReadSession;
using test::RunInOwnMount;
using test::TempDirectory;
using test::WithHeader;

// The assertion returns from this helper alone, not from the calling test, so a value of the wrong
// shape fails once and the test goes on. An absent key arrives as null, is no array and fails here
// too. The label tells the calls apart in the output.
void ExpectVec3(const Json::Value& value, const glm::vec3& expected, const std::string& what) {
    ASSERT_TRUE(value.isArray() && value.size() == 3u) << what;
    for (Json::ArrayIndex i = 0; i < 3; ++i) {
        EXPECT_NEAR(value[i].asDouble(), expected[static_cast<int>(i)], 1e-6) << what << "[" << i << "]";
    }
}

// [w, x, y, z] on disk.
void ExpectQuat(const Json::Value& value, const glm::quat& expected, const std::string& what) {
    // Components are compared with their signs. A quaternion and its negation are the same
    // rotation, yet the negated one fails here; the reload tests, which care about the rotation
    // alone, compare the absolute dot product instead.
    ASSERT_TRUE(value.isArray() && value.size() == 4u) << what;
    // Taking the members by name keeps this independent of the order in which glm stores or
    // indexes a quaternion.
    const float components[4] = {expected.w, expected.x, expected.y, expected.z};
    for (Json::ArrayIndex i = 0; i < 4; ++i) {
        EXPECT_NEAR(value[i].asDouble(), components[i], 1e-6) << what << "[" << i << "]";
    }
}

// Gives the first element whose key holds the value, or null when none does. The pointer leads
// into the array passed in, so the caller keeps that array alive and unchanged while using it; the
// tests first store the result of a save in a local variable for this reason.
const Json::Value* FindByKey(const Json::Value& array, const char* key, const std::string& value) {
    for (const Json::Value& element : array) {
        if (element[key].asString() == value) {
            return &element;
        }
    }
    return nullptr;
}

// ---- Sections and masks ----------------------------------------------------------

TEST(SessionExporterTest, TheMaskSelectsTheSectionsAndTheHeaderIsAlwaysThere) {
    LoaderBench bench;
    TempDirectory dir;
    // One section may belong to several bits and one bit to several sections: either gizmo bit
    // alone gives Gizmos, and FilterScene gives both the graph and the media its models refer to.
    // With no bit set, just the header is left.
    const struct {
        SessionFilterMask mask;
        std::set<std::string> sections;
    } cases[] = {
        {kSessionFilterNone, {}},
        {FilterCameras, {"Cameras"}},
        {FilterScene, {"Media", "SceneGraph"}},
        {FilterGizmoTransforms, {"Gizmos"}},
        {FilterGizmoStates, {"Gizmos"}},
        {FilterPCFs, {"PCFs"}},
        {FilterObservedGeometry, {"ObservedGeometry"}},
        {FilterCameras | FilterPCFs, {"Cameras", "PCFs"}},
        {kSessionFilterAll, {kSessionSections.begin(), kSessionSections.end()}},
    };
    for (const auto& c : cases) {
        // The same file is written for each mask, so a save also has to replace what the one
        // before it wrote. Sections left over from an earlier mask would show in the key
        // comparison.
        const std::string path = dir.Path("mask.session");
        ASSERT_TRUE(bench.Server().SaveSession(path, c.mask)) << c.mask;
        const Json::Value root = ReadSession(path);
        // The sets are compared whole, so a section written without being asked for fails as
        // surely as one that was asked for and left out.
        EXPECT_EQ(Keys(root), WithHeader(c.sections)) << c.mask;
        EXPECT_EQ(root["ManifestType"].asString(), "Session");
        // The type is checked on its own because asInt also converts other numbers: a version
        // written as 2.0 could pass the value check alone.
        EXPECT_TRUE(root["Version"].isInt());
        EXPECT_EQ(root["Version"].asInt(), 2);
        EXPECT_EQ(root["Handedness"].asString(), "Right");
        EXPECT_EQ(root["RootPath"].asString(), dir.Root() + "/");
        // A section that was asked for has to be an array even when it has no entries, so that a
        // reader need not tell an empty section from an absent one.
        for (const std::string& section : c.sections) {
            EXPECT_TRUE(root[section].isArray()) << section;
        }
    }
}

// ---- Paths --------------------------------------------------------------------------

TEST(SessionExporterTest, OnlyAFileNamedAsASessionIsWritten) {
    LoaderBench bench;
    TempDirectory dir;
    // A directory whose own name ends like a session file. It lets two of the paths below pass
    // through or end at such a name without naming a file of that kind.
    ASSERT_TRUE(MakeDirectory(dir.Path("a.json")));
    const struct {
        std::string path;
        bool saved;
        // For a refused path this is the file that a looser check would have created. The path
        // a.json/../victim contains .json but ends in victim; a.json/ has an empty last component,
        // so appending an extension would give a.json/.json; and .json is an extension without a
        // name.
        std::string written;  // the file that must (or must not) exist afterwards
    } cases[] = {
        {dir.Path("s.json"), true, dir.Path("s.json")},
        {dir.Path("s.session"), true, dir.Path("s.session")},
        {dir.Path("notes.txt"), false, dir.Path("notes.txt")},
        // The extension must be the last path component's own.
        {dir.Path("a.json/../victim"), false, dir.Path("victim")},
        {dir.Path("s.json.bak"), false, dir.Path("s.json.bak")},
        {dir.Path("a.json/"), false, dir.Path("a.json/.json")},
        {dir.Path(".json"), false, dir.Path(".json")},
    };
    for (const auto& c : cases) {
        // The returned value and the disk have to agree: a refused path leaves no file, and an
        // accepted one leaves the file under exactly the name given.
        EXPECT_EQ(bench.Server().SaveSession(c.path, kSessionFilterNone), c.saved) << c.path;
        EXPECT_EQ(FileExists(c.written), c.saved) << c.path;
    }
    // The directory has to be a directory still, since two of the refused paths run through it and
    // a save that moved a file over it would have replaced it.
    EXPECT_TRUE(IsDirectory(dir.Path("a.json")));
}

// The working directory belongs to the whole process, so it is changed just around the save. The
// result is kept in a variable and checked after the way back, because an assertion that returned
// in between would leave later tests in the temporary directory.
TEST(SessionExporterTest, ABareFileNameIsWrittenInTheWorkingDirectory) {
    LoaderBench bench;
    TempDirectory dir;
    const std::string previous = GetCurrentWorkingDirectory();
    ASSERT_EQ(chdir(dir.Root().c_str()), 0);
    const bool saved = bench.Server().SaveSession("bare.session", kSessionFilterNone);
    // Asked for while still inside, so the expected root is spelled as the process sees it. The
    // temporary directory's own path could differ, for instance through a symbolic link.
    const std::string workingDirectory = GetCurrentWorkingDirectory();
    ASSERT_EQ(chdir(previous.c_str()), 0);
    ASSERT_TRUE(saved);
    EXPECT_EQ(ReadSession(dir.Path("bare.session"))["RootPath"].asString(), workingDirectory);
}

// ---- A failed save keeps what was there ------------------------------------------------

// Restores the file size limit and the signal it raises.
struct FileSizeLimit {
    // Lowers the soft limit on file size for the whole process. Writing past the limit raises
    // SIGXFSZ, whose default action ends the process; with the signal ignored first, the write
    // fails with an error that the code under test can handle. The hard limit stays, which lets an
    // ordinary user raise the soft one again.
    explicit FileSizeLimit(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &saved);
        previousHandler = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is lifted before the signal gets its earlier handling back, so there is no moment
    // when a write could hit the small limit and end the process.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, previousHandler);
    }
    rlimit saved{};
    sighandler_t previousHandler;
};

TEST(SessionExporterTest, AFailedSaveLeavesThePreviousFileAsItWas) {
    LoaderBench bench;
    TempDirectory dir;
    const std::string path = dir.Path("keep.session");
    // The first save holds the cameras alone and is small. Its text is the reference for each
    // failure below, and the check that it is not empty keeps a comparison of two unreadable files
    // from passing.
    ASSERT_TRUE(bench.Server().SaveSession(path, FilterCameras));
    const std::string before = JsonFileToString(path);
    ASSERT_FALSE(before.empty());

    // Each failure happens with more to write than before (everything), so
    // a truncated or partly written file would show.
    {
        // The disk fills while the file is written.
        FileSizeLimit limit(16);
        // With 16 bytes allowed per file not even the header fits, so the failure comes after
        // writing has begun and not while opening the file. The limit covers other files of the
        // process too, hence the narrow scope.
        EXPECT_FALSE(bench.Server().SaveSession(path, kSessionFilterAll));
    }
    EXPECT_EQ(JsonFileToString(path), before);

    // A section cannot be written: a node of a kind sessions do not hold.
    auto stray = std::make_shared<PCFNode>(&bench.GetScene(), Uuid(), NodeBase::GetNewID());
    ASSERT_TRUE(bench.GetScene().GetRoomSceneGraph()->AddTopLevelNode(stray));
    EXPECT_FALSE(bench.Server().SaveSession(path, kSessionFilterAll));
    EXPECT_EQ(JsonFileToString(path), before);
    // Taken out again so that the next save fails because of the light's range and not because of
    // this node.
    bench.GetScene().GetRoomSceneGraph()->RemoveTopLevelNode(stray->GetID());

    // A value JSON cannot hold so that it reads back (lights take any
    // number).
    auto broken = std::make_shared<LightNode>(&bench.GetScene(), "broken", Uuid());
    broken->SetLightType(LightType::Point);
    // JSON has no number for infinity. The light accepts it without complaint, so it is up to the
    // save to refuse it.
    broken->SetRange(std::numeric_limits<float>::infinity());
    ASSERT_TRUE(bench.GetScene().GetRoomSceneGraph()->AddTopLevelNode(broken));
    EXPECT_FALSE(bench.Server().SaveSession(path, kSessionFilterAll));
    EXPECT_EQ(JsonFileToString(path), before);

    // A directory that cannot be written to (meaningless for the superuser).
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(dir.Root().c_str(), 0555), 0);
        // This save asks for the PCFs because the light with the infinite range is still in the
        // room graph: a mask with the scene in it would fail for that reason and say nothing about
        // the directory.
        EXPECT_FALSE(bench.Server().SaveSession(path, FilterPCFs));
        // Write permission comes back before the remaining checks, and the temporary directory
        // needs it in order to be emptied at the end.
        ASSERT_EQ(chmod(dir.Root().c_str(), 0755), 0);
        EXPECT_EQ(JsonFileToString(path), before);
    }
    // No temporary file is left behind.
    EXPECT_EQ(ListDirectory(dir.Root()).size(), 1u) << ::testing::PrintToString(ListDirectory(dir.Root()));
}

// A directory no user can write to, the superuser included: a read-only
// mount the test makes, where the machine allows one. The save fails, the
// previous file stays as it was, and nothing is left beside it.
TEST(SessionExporterTest, AReadOnlyDirectoryKeepsThePreviousFileForEveryUser) {
    LoaderBench bench;
    TempDirectory dir;
    const std::string path = dir.Path("keep.session");
    // The file is written before the mount exists, through the ordinary directory, since nothing
    // can be created there once it is read-only.
    ASSERT_TRUE(bench.Server().SaveSession(path, FilterCameras));
    const std::string before = JsonFileToString(path);
    // The named test runs inside the mount, and its outcome comes back as the status. A machine
    // that allows no such mount is told apart from a failure and skips, while any other nonzero
    // status fails. The file is then compared once more from outside the mount.
    const int status = RunInOwnMount(dir.Root(), OwnMount::ReadOnly, 0, "SessionExporterTest.InsideAReadOnlyDirectory");
    if (status == kNoOwnMount) {
        GTEST_SKIP() << "this machine lets the test make no read-only mount (no mount namespace)";
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(JsonFileToString(path), before);
    EXPECT_EQ(ListDirectory(dir.Root()).size(), 1u) << ::testing::PrintToString(ListDirectory(dir.Root()));
}

// Run by the test above, inside its read-only mount; skipped elsewhere.
TEST(SessionExporterTest, InsideAReadOnlyDirectory) {
    // The folder is null in an ordinary run of the suite, where this test has no mount to work in
    // and skips. The name of this test is passed as a string by the one above, so the two change
    // together.
    const char* folder = OwnMountFolder();
    if (folder == nullptr) {
        GTEST_SKIP() << "runs only inside the read-only mount AReadOnlyDirectoryKeepsThePreviousFileForEveryUser makes";
    }
    const std::string path = std::string(folder) + "/keep.session";
    const std::string before = JsonFileToString(path);
    // Shows that the mount really gives a view of the file saved earlier. Without this, an
    // unreadable file before and after the save would compare as equal.
    ASSERT_FALSE(before.empty());
    LoaderBench bench;
    EXPECT_FALSE(bench.Server().SaveSession(path, kSessionFilterAll));
    EXPECT_EQ(JsonFileToString(path), before);
    EXPECT_EQ(ListDirectory(folder).size(), 1u) << ::testing::PrintToString(ListDirectory(folder));
}

// ---- The scene graph and the media -------------------------------------------------------

class SessionSceneTest : public ::testing::Test {
protected:
    // Puts the one model file in place that AddModel loads. A failed assertion here makes
    // GoogleTest skip the test's body, so the tests can rely on the file.
    void SetUp() override {
        ASSERT_TRUE(MakeDirectory(m_dir.Path("models")));
        ASSERT_TRUE(test::WriteTextFile(m_dir.Path("models/cube.obj"), test::CubeObj()));
    }

    Scene& GetScene() { return m_bench.GetScene(); }
    SceneSensing& GetSensing() { return m_bench.GetSensing(); }

    // Makes a node with the scene as its first constructor argument and the rest passed on, then
    // hangs it under the parent or, for a null parent, at the top of the room graph. The checks
    // are EXPECT because ASSERT cannot be used in a function that returns a value; the node comes
    // back even if adding it failed.
    template <typename Node, typename... Args>
    std::shared_ptr<Node> Add(const std::shared_ptr<NodeBase>& parent, Args&&... args) {
        auto node = std::make_shared<Node>(&GetScene(), std::forward<Args>(args)...);
        if (parent) {
            EXPECT_TRUE(parent->AddChild(node, false));
        } else {
            EXPECT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(node));
        }
        return node;
    }

    // A model of the cube file, registered in the media record.
    std::shared_ptr<MeshNode> AddModel(const std::shared_ptr<NodeBase>& parent, int32_t flags) {
        // The node is added first and given its mesh afterwards. Repeated calls load the same
        // file, so the models of one test refer to the same path, and the flags set the semantic
        // type that is saved as the ObjectType.
        auto model = Add<MeshNode>(parent, "model", Uuid());
        EXPECT_TRUE(model->LoadMeshFromFile(m_dir.Path("models/cube.obj"), true, Uuid(), false, flags));
        return model;
    }

    // Each call writes over the same file and returns the parsed document by value, so results of
    // earlier saves stay usable after a later one.
    Json::Value Save(SessionFilterMask mask) {
        const std::string path = m_dir.Path("scene.session");
        EXPECT_TRUE(m_bench.Server().SaveSession(path, mask));
        return ReadSession(path);
    }

    LoaderBench m_bench;
    TempDirectory m_dir;
};

TEST_F(SessionSceneTest, NodesAreWrittenWithTheirKindPoseAndProperties) {
    auto room = Add<RoomNode>(nullptr, "room", Uuid());
    room->SetLocalRotation(glm::quat(0.0f, 1.0f, 0.0f, 0.0f));  // half a turn about x
    auto floor = AddModel(room, 0x80);
    floor->SetLocalPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    // The cube comes from the shared primitive mesh and not from a file. Its node is an ordinary
    // MeshNode, so the primitive type has to be set by hand for the save to write it as one.
    auto cube = Add<MeshNode>(room, "cube", Cube::GetMesh(&GetScene()),
                              std::vector<std::shared_ptr<Material>>{Cube::GetMaterial(&GetScene())},
                              std::vector<std::shared_ptr<Shader>>{}, Uuid());
    cube->SetNodeType(NodeType::Primitive);
    cube->SetLocalScale(glm::vec3(2.0f, 2.0f, 2.0f));
    auto group = Add<NodeBase>(nullptr, "group", Uuid());
    auto empty = Add<MeshNode>(group, "empty", Uuid());

    const Json::Value root = Save(FilterScene);
    const Json::Value& graph = root["SceneGraph"];
    // The top level holds the room and the group in the order they were added; the checks below
    // reach them by index and depend on that order, as they do for the room's children.
    ASSERT_EQ(graph.size(), 2u);

    const Json::Value& roomObject = graph[0];
    EXPECT_EQ(roomObject["NodeID"].asString(), room->GetID().ToString());
    EXPECT_EQ(roomObject["NodeType"].asString(), "Room");
    EXPECT_EQ(roomObject["ObjectType"].asString(), "Room");
    EXPECT_EQ(roomObject["NodeName"].asString(), "room");
    ExpectQuat(roomObject["Rot"], glm::quat(0.0f, 1.0f, 0.0f, 0.0f), "room Rot");
    // A pose component at its default is left out: the room was turned but not moved or scaled, so
    // Rot stands alone. The model below, moved but not turned, is the opposite case.
    EXPECT_FALSE(roomObject.isMember("Pos"));
    EXPECT_FALSE(roomObject.isMember("Scale"));
    EXPECT_FALSE(roomObject.isMember("Properties"));
    ASSERT_EQ(roomObject["Children"].size(), 2u);

    const Json::Value& floorObject = roomObject["Children"][0];
    EXPECT_EQ(floorObject["NodeType"].asString(), "Model");
    // The type comes from the mesh's flag 0x80 and not from the node's name, which is just
    // "model". The cube, made without such a flag, is an Object.
    EXPECT_EQ(floorObject["ObjectType"].asString(), "Floor");
    ExpectVec3(floorObject["Pos"], glm::vec3(1.0f, 2.0f, 3.0f), "model Pos");
    EXPECT_FALSE(floorObject.isMember("Rot"));
    // This id is the link to the Media section, where the same id has to appear with the path of
    // the file.
    EXPECT_EQ(floorObject["Properties"]["MediaID"].asString(), floor->GetMesh()->GetMediaID().ToString());

    const Json::Value& cubeObject = roomObject["Children"][1];
    EXPECT_EQ(cubeObject["NodeType"].asString(), "Primitive");
    EXPECT_EQ(cubeObject["ObjectType"].asString(), "Object");
    EXPECT_EQ(cubeObject["Properties"]["PrimitiveType"].asString(), "Cube");
    ExpectVec3(cubeObject["Scale"], glm::vec3(2.0f), "primitive Scale");

    // A model without a mesh has nothing to be reloaded from: it is kept as
    // the plain node it is, with every key a node needs.
    const Json::Value& groupObject = graph[1];
    EXPECT_EQ(groupObject["NodeType"].asString(), "Node");
    EXPECT_EQ(groupObject["ObjectType"].asString(), "Node");
    ASSERT_EQ(groupObject["Children"].size(), 1u);
    const Json::Value& emptyObject = groupObject["Children"][0];
    EXPECT_EQ(emptyObject["NodeID"].asString(), empty->GetID().ToString());
    EXPECT_EQ(emptyObject["NodeType"].asString(), "Node");
    EXPECT_EQ(emptyObject["ObjectType"].asString(), "Node");
    EXPECT_FALSE(emptyObject.isMember("Children"));

    // The model's file, relative to the session's directory.
    ASSERT_EQ(root["Media"].size(), 1u);
    // The graph has two nodes with meshes but one media entry: the cube is described by its
    // primitive type and has no file to list.
    const Json::Value& media = root["Media"][0];
    EXPECT_EQ(media["MediaID"].asString(), floor->GetMesh()->GetMediaID().ToString());
    EXPECT_EQ(media["Path"].asString(), "./models/cube.obj");
    EXPECT_FALSE(media.isMember("RootID"));
    EXPECT_EQ(media["HashType"].asString(), "SHA256");
    // A SHA-256 digest has 32 bytes, which makes 64 characters in hexadecimal.
    EXPECT_EQ(media["Hash"].asString().size(), 64u);
}

TEST_F(SessionSceneTest, LightsCarryTheKeysTheirTypeNeeds) {
    const struct {
        const char* name;
        LightType type;
        const char* written;
        bool range;
        bool coneAngle;
    } cases[] = {
        // Every type keeps its range (a directional light's bounds its
        // specular light) and its cone angle.
        {"sun", LightType::Directional, "Directional", true, true},
        {"bulb", LightType::Point, "Point", true, true},
        {"spot", LightType::Spot, "Spot", true, true},
        // A type the lights do not know is saved as what the loader makes of
        // it, so the session still loads.
        {"odd", static_cast<LightType>(7), "Directional", true, true},
    };
    // The lights get the same values and differ in type alone, so a key that is present for one
    // and absent for another comes from the type.
    for (const auto& c : cases) {
        auto light = Add<LightNode>(nullptr, c.name, Uuid());
        light->SetLightType(c.type);
        light->SetColor(glm::vec3(0.5f, 0.25f, 1.0f));
        light->SetIntensity(2.0f);
        light->SetRange(8.0f);
        light->SetConeAngle(30.0f);
    }
    // Kept in a local variable because the pointers found below lead into it. The lights are
    // looked up by name, so their order in the file does not matter.
    const Json::Value graph = Save(FilterScene)["SceneGraph"];
    for (const auto& c : cases) {
        const Json::Value* object = FindByKey(graph, "NodeName", c.name);
        ASSERT_NE(object, nullptr) << c.name;
        EXPECT_EQ((*object)["NodeType"].asString(), "Light");
        EXPECT_EQ((*object)["ObjectType"].asString(), "Light");
        const Json::Value& properties = (*object)["Properties"];
        EXPECT_EQ(properties["LightType"].asString(), c.written) << c.name;
        ExpectVec3(properties["Color"], glm::vec3(0.5f, 0.25f, 1.0f), c.name);
        // Compared without a wide tolerance because 2, 8 and 30 are exact both as floats and as
        // doubles. The colour goes through the helper, which allows a small difference.
        EXPECT_DOUBLE_EQ(properties["Intensity"].asDouble(), 2.0);
        EXPECT_EQ(properties.isMember("Range"), c.range) << c.name;
        EXPECT_EQ(properties.isMember("ConeAngle"), c.coneAngle) << c.name;
        if (c.range) {
            EXPECT_DOUBLE_EQ(properties["Range"].asDouble(), 8.0);
        }
        if (c.coneAngle) {
            EXPECT_DOUBLE_EQ(properties["ConeAngle"].asDouble(), 30.0);
        }
    }
}

// The save reads the scene on the server device's thread while other threads
// change it: every save must give a whole document of a state the room was
// in. Two changers add one node each per round to the same room, beside a
// thousand others, so that one thread rebuilds the room's children snapshot
// while the other adds a child; the save runs during the round. A snapshot
// rebuilt without the children's lock can miss the other thread's child for
// good, so after each round the room must list every node added.
TEST_F(SessionSceneTest, SavesWhileTheSceneChanges) {
    constexpr int kInitial = 1000;
    constexpr int kChangers = 2;
    // Each round loses a child in a few per cent of runs without the lock;
    // the save, the costly part, runs in every eighth.
    constexpr int kRounds = 480;
    auto room = Add<RoomNode>(nullptr, "room", Uuid());
    auto light = Add<LightNode>(room, "light", Uuid());
    // The moving nodes share one name, so the x position serves as the identity of each. The room
    // keeps the node alive once the local pointer is gone.
    auto addMoving = [&](int x) {
        auto node = std::make_shared<NodeBase>(&GetScene(), "moving", Uuid());
        node->SetLocalPosition(glm::vec3(static_cast<float>(x), 0.0f, 0.0f));
        return room->AddChild(node, false);
    };
    for (int x = 0; x < kInitial; ++x) {
        ASSERT_TRUE(addMoving(x));
    }
    // Three parties meet twice in a round: the two changers and this thread, once to start
    // together and once when the round's changes are done. Each party has to arrive both times in
    // each round, or the others wait for ever.
    std::barrier sync(kChangers + 1);
    std::vector<std::thread> changers;
    for (int c = 0; c < kChangers; ++c) {
        changers.emplace_back([&, c] {
            for (int round = 0; round < kRounds; ++round) {
                sync.arrive_and_wait();
                // Gives each node a number of its own: with 1000 nodes at the start, round 0 adds
                // 1000 and 1001, round 1 adds 1002 and 1003. A lost or doubled node can then be
                // told from its number.
                addMoving(kInitial + round * kChangers + c);
                // One changer alone touches the light and the room's pose, so the two threads
                // compete over the list of children and not over these setters, while the save
                // still reads values that are changing.
                if (c == 0) {
                    light->SetColor(glm::vec3(static_cast<float>(round % 2)));
                    light->SetLightType(round % 2 == 0 ? LightType::Point : LightType::Spot);
                    room->SetLocalPosition(glm::vec3(0.0f, static_cast<float>(round % 3), 0.0f));
                }
                sync.arrive_and_wait();
            }
        });
    }
    // Checks one save taken during round: every node of the rounds before,
    // then some of this round's, each once. No ASSERT: the changers wait for
    // the round's end.
    auto checkSave = [&](int round) {
        // The number of moving nodes that were in the room before this round began. In round 8 it
        // is 1000 + 8 * 2 = 1016, and the save may show 1016, 1017 or 1018 of them.
        const int before = kInitial + round * kChangers;
        const Json::Value graph = Save(FilterScene)["SceneGraph"];
        EXPECT_EQ(graph.size(), 1u);
        EXPECT_EQ(graph[0]["NodeType"].asString(), "Room");
        std::vector<int> moving;
        int lights = 0;
        for (const Json::Value& child : graph[0]["Children"]) {
            if (child["NodeName"].asString() == "light") {
                ++lights;
                continue;
            }
            EXPECT_EQ(child["NodeName"].asString(), "moving");
            // A node at the origin is saved without Pos, so the absence of the key stands for
            // number 0, the first node added.
            moving.push_back(child.isMember("Pos") ? static_cast<int>(child["Pos"][0].asFloat()) : 0);
        }
        EXPECT_EQ(lights, 1) << "round " << round;
        // The two changers add in no fixed order, so the numbers are sorted before they are
        // compared with their expected places.
        std::sort(moving.begin(), moving.end());
        // Three things make the saved room whole: a count between the round's start and end, no
        // number twice, and then, in the loops below, each earlier number in its place. The loops
        // stop as soon as the result is false, and the count check ahead of them keeps the index
        // within the list.
        bool whole = moving.size() >= static_cast<size_t>(before) &&
                     moving.size() <= static_cast<size_t>(before + kChangers) &&
                     std::adjacent_find(moving.begin(), moving.end()) == moving.end();
        for (int x = 0; whole && x < before; ++x) {
            whole = moving[x] == x;
        }
        // What follows the earlier nodes has to come from this round. In round 8 the places 0 to
        // 1015 hold their own numbers, and after them 1016, 1017, both or neither may appear.
        for (size_t k = before; whole && k < moving.size(); ++k) {
            whole = moving[k] >= before && moving[k] < before + kChangers;
        }
        EXPECT_TRUE(whole) << "round " << round << " saved the room in no state it was ever in";
    };
    int lost = 0;
    for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        // With 480 rounds this makes 60 saves. The changers were released just before, so the save
        // overlaps with their changes.
        if (round % 8 == 0) {
            checkSave(round);
        }
        sync.arrive_and_wait();
        // Read after the second meeting, when both additions have returned and the changers have
        // nothing left to do in this round. After round 0 the room should list one light and 1002
        // moving nodes, 1003 children. A child lost for good counts again in each later round, so
        // the total says more than the number of children lost.
        lost += 1 + kInitial + (round + 1) * kChangers - static_cast<int>(room->GetChildren()->size());
    }
    for (std::thread& changer : changers) {
        changer.join();
    }
    EXPECT_EQ(lost, 0) << "children the room's snapshot did not list after their round";
    const Json::Value last = Save(FilterScene)["SceneGraph"];
    ASSERT_EQ(last.size(), 1u);
    // A last save with no thread running has to hold one light, the first 1000 nodes and 480 * 2
    // more, which makes 1961 children.
    EXPECT_EQ(last[0]["Children"].size(), static_cast<Json::ArrayIndex>(1 + kInitial + kRounds * kChangers));
}

// ---- Saved, cleared and loaded back ------------------------------------------------------

// What a node of the room graph is, for comparing a scene with its reload.
struct NodeRecord {
    NodeType type;
    std::string name;
    // The parent's id as text, empty for a node at the top level. Ids and not pointers are
    // compared, because the reload makes new objects.
    std::string parent;
    glm::vec3 position;
    glm::quat rotation;
    glm::vec3 scale;
    std::string detail;  // mesh media and flags, primitive kind, light values
};

// Writes down a node and then, through recursion, its descendants, each under its own id. The
// records hold copies of the values, so they remain readable after the scene has been cleared and
// the nodes are gone.
void Record(const std::shared_ptr<NodeBase>& node, std::map<std::string, NodeRecord>& out) {
    NodeRecord record{node->GetNodeType(),         node->GetName(),          "",
                      node->GetLocalPosition(),    node->GetLocalRotation(), node->GetLocalScale(),
                      ""};
    if (std::shared_ptr<NodeBase> parent = node->GetParent().lock()) {
        record.parent = parent->GetID().ToString();
    }
    // A primitive is known by its name, since it has no file. Another mesh is known by its media
    // id and its flags, which together show that the same file came back with the same semantic
    // type. A mesh node without a mesh keeps an empty detail.
    if (auto mesh = std::dynamic_pointer_cast<MeshNode>(node); mesh && mesh->GetMesh()) {
        auto primitive = std::dynamic_pointer_cast<Primitive>(mesh->GetMesh());
        record.detail = primitive ? primitive->GetPrimitiveName()
                                  : mesh->GetMesh()->GetMediaID().ToString() + " " +
                                        std::to_string(mesh->GetMesh()->GetSemanticFlags());
    }
    if (auto light = std::dynamic_pointer_cast<LightNode>(node)) {
        const glm::vec3 color = light->GetColor();
        std::ostringstream text;
        // The values become text with the stream's default of six significant digits, so the
        // comparison of details ignores differences smaller than that.
        text << static_cast<int>(light->GetLightType()) << " " << color.r << " " << color.g << " " << color.b << " "
             << light->GetIntensity() << " " << light->GetRange() << " " << light->GetConeAngle();
        record.detail = text.str();
    }
    out[node->GetID().ToString()] = record;
    for (const std::weak_ptr<NodeBase>& child : *node->GetChildren()) {
        if (std::shared_ptr<NodeBase> live = child.lock()) {
            Record(live, out);
        }
    }
}

// Both the saved scene and the reloaded one are recorded through this walk over the top-level
// nodes, so the two maps can be compared entry by entry.
std::map<std::string, NodeRecord> RecordRoomGraph(Scene& scene) {
    std::map<std::string, NodeRecord> out;
    for (const std::weak_ptr<NodeBase>& weak : *scene.GetRoomSceneGraph()->GetTopLevelNodes()) {
        if (std::shared_ptr<NodeBase> node = weak.lock()) {
            Record(node, out);
        }
    }
    return out;
}

TEST_F(SessionSceneTest, ASavedSceneLoadsBackNodeForNode) {
    auto room = Add<RoomNode>(nullptr, "room", Uuid());
    room->SetLocalPosition(glm::vec3(0.5f, 0.0f, -1.0f));
    room->SetLocalRotation(glm::angleAxis(glm::radians(30.0f), glm::vec3(0.0f, 1.0f, 0.0f)));
    auto wall = AddModel(room, 0x100);
    wall->SetLocalPosition(glm::vec3(0.0f, 1.0f, 2.0f));
    wall->SetLocalScale(glm::vec3(3.0f, 2.0f, 0.1f));
    // The cone hangs under a model that is itself moved and unevenly scaled. Its local pose is
    // what has to come back; a pose saved relative to the world would show here.
    auto cone = Add<MeshNode>(wall, "cone", Cone::GetMesh(&GetScene()),
                              std::vector<std::shared_ptr<Material>>{Cone::GetMaterial(&GetScene())},
                              std::vector<std::shared_ptr<Shader>>{}, Uuid());
    cone->SetNodeType(NodeType::Primitive);
    cone->SetLocalRotation(glm::angleAxis(glm::radians(-60.0f), glm::normalize(glm::vec3(1.0f, 1.0f, 0.0f))));
    auto group = Add<NodeBase>(nullptr, "group", Uuid());
    auto spot = Add<LightNode>(group, "spot", Uuid());
    spot->SetLightType(LightType::Spot);
    spot->SetColor(glm::vec3(1.0f, 0.5f, 0.25f));
    spot->SetIntensity(3.0f);
    spot->SetRange(12.0f);
    spot->SetConeAngle(20.0f);
    spot->SetLocalPosition(glm::vec3(0.0f, 2.5f, 0.0f));
    auto bulb = Add<LightNode>(nullptr, "bulb", Uuid());
    bulb->SetLightType(LightType::Point);
    bulb->SetRange(4.0f);
    // As a console's create-light makes it: its range of 1 bounds its
    // specular light.
    auto sun = Add<LightNode>(nullptr, "sun", Uuid());
    sun->SetLocalRotation(glm::angleAxis(glm::radians(45.0f), glm::vec3(1.0f, 0.0f, 0.0f)));

    const std::map<std::string, NodeRecord> before = RecordRoomGraph(GetScene());
    // The room, wall, cone, group and three lights. The count shows that the record is complete
    // before it is used as the reference.
    ASSERT_EQ(before.size(), 7u);
    const std::string path = m_dir.Path("roundtrip.session");
    ASSERT_TRUE(m_bench.Server().SaveSession(path, kSessionFilterAll));
    // The test's own pointers are dropped so that they do not keep the old nodes alive when the
    // load replaces the scene. Whatever is found afterwards under an old id is then owned by the
    // scene and not by this test.
    room.reset();
    wall.reset();
    cone.reset();
    group.reset();
    spot.reset();
    bulb.reset();
    sun.reset();

    ASSERT_TRUE(m_bench.Loaders().GetSessionLoader().LoadSession(path, &m_bench.Server(), false, true,
                                                                            Uuid(), kSessionFilterAll, false))
        << m_bench.Loaders().TakeLoadErrors();
    EXPECT_EQ(m_bench.Loaders().TakeLoadErrors(), "");
    const std::map<std::string, NodeRecord> after = RecordRoomGraph(GetScene());
    ASSERT_EQ(after.size(), before.size());
    // With equal sizes, finding each earlier id among the loaded ones means that both scenes have
    // the same set of ids, so no extra node can go unnoticed.
    for (const auto& [id, expected] : before) {
        const auto found = after.find(id);
        ASSERT_NE(found, after.end()) << expected.name;
        const NodeRecord& loaded = found->second;
        EXPECT_EQ(loaded.type, expected.type) << expected.name;
        EXPECT_EQ(loaded.name, expected.name);
        EXPECT_EQ(loaded.parent, expected.parent) << expected.name;
        EXPECT_EQ(loaded.detail, expected.detail) << expected.name;
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(loaded.position[i], expected.position[i], 1e-5f) << expected.name;
            EXPECT_NEAR(loaded.scale[i], expected.scale[i], 1e-5f) << expected.name;
        }
        // Rotations are equal when the dot product is 1 or -1, since negating a quaternion does
        // not change the rotation it stands for.
        EXPECT_NEAR(std::fabs(glm::dot(loaded.rotation, expected.rotation)), 1.0f, 1e-5f) << expected.name;
    }
}

// ---- Gizmos -----------------------------------------------------------------------------

using test::SampleSource;

// Gives a tracker the pose it starts from. The gizmo tests read the saved Pos and Rot back against
// the values passed in here.
std::shared_ptr<TransformDispatcher> MakeDispatcher(const glm::vec3& position, const glm::quat& rotation) {
    auto dispatcher = std::make_shared<TransformDispatcher>();
    dispatcher->ResetTransform(position, rotation);
    return dispatcher;
}

// Sets up four kinds of device gizmo in different conditions: a controller and a hand that have
// received data, eyes with a tracker but no sample, and an image target without a tracker. The
// save has to write each of them with whatever it has.
class SessionGizmoTest : public SessionSceneTest {
protected:
    void SetUp() override {
        SessionSceneTest::SetUp();
        Scene& scene = GetScene();
        const glm::quat turned = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));

        // A controller (index 1) whose device sent a state.
        m_controllerTracker = std::make_shared<InputControllerTracker>(
            MakeDispatcher(glm::vec3(0.5f, 1.0f, -0.5f), turned), &m_controllerSamples.observer);
        m_controller = std::make_shared<InputControllerGizmo>(&scene, Uuid());
        m_controller->InitGizmo(m_controllerTracker, std::weak_ptr<sd::InputSparseDevice>(), 1);
        // The sample takes the path of real data: the event is pushed to the source, whose
        // observer was handed to the tracker, and UpdateTracker then takes it in. A push without
        // the update would leave the tracker at its earlier state.
        ch::InputControllerDataEvent controllerEvent;
        auto* state = controllerEvent.mutable_state()->mutable_controller();
        state->set_trigger_normalized(0.75f);
        state->set_bs_bumper(true);
        state->set_connected(true);
        auto* touch = state->add_touch_pos_and_force();
        touch->set_x(0.1f);
        touch->set_y(-0.2f);
        touch->set_z(0.3f);
        state->add_touch_active(true);
        state->add_touch_active(false);
        state->mutable_touchpad_gesture()->set_speed(4.0f);
        state->set_hardware_index(3);
        m_controllerSamples.Push(controllerEvent);
        m_controllerTracker->UpdateTracker();

        // The right hand, with a sample for both hands.
        m_handTracker = std::make_shared<HandGestureTracker>(1, MakeDispatcher(glm::vec3(0.0f), glm::quat(1, 0, 0, 0)),
                                                             &m_handSamples.observer);
        m_hand = std::make_shared<HandGestureGizmo>(&scene, Uuid());
        m_hand->InitGizmo(m_handTracker, nullptr, 1, nullptr);
        ch::HandTrackingDataEvent handEvent;
        // The two hands get different confidences, 0.1 and 0.9, so a gizmo that read the wrong
        // hand would show it. The hand index 1, given to both the tracker and the gizmo, chooses
        // the right one.
        handEvent.mutable_data()->mutable_left_hand_state()->set_hand_confidence(0.1f);
        auto* right = handEvent.mutable_data()->mutable_right_hand_state();
        right->set_hand_confidence(0.9f);
        right->add_keypose_confidence(0.25f);
        right->add_keypoints_mask(true);
        right->mutable_hand_center_normalized()->set_z(0.5f);
        m_handSamples.Push(handEvent);
        m_handTracker->UpdateTracker();

        // Eyes whose device has sent nothing yet, and a target with no
        // tracker.
        m_eyeTracker = std::make_shared<EyeFixationTracker>(MakeDispatcher(glm::vec3(0.0f, 0.0f, -2.0f),
                                                                           glm::quat(1, 0, 0, 0)),
                                                            &m_eyeSamples.observer);
        m_eye = std::make_shared<EyeFixationGizmo>(&scene, Uuid());
        m_eye->InitGizmo(m_eyeTracker, nullptr, nullptr, 30.0f);
        m_target = std::make_shared<ImageTargetGizmo>(&scene, Uuid());

        for (const std::shared_ptr<NodeBase>& gizmo :
             std::vector<std::shared_ptr<NodeBase>>{m_controller, m_hand, m_eye, m_target}) {
            ASSERT_TRUE(scene.AddGizmo(gizmo));
        }
    }

    const Json::Value* Gizmo(const Json::Value& gizmos, const char* type) {
        return FindByKey(gizmos, "GizmoType", type);
    }

    // The trackers were given addresses of observers inside these sources. Members are destroyed
    // in reverse order, so declaring the sources first makes them outlast the fixture's hold on
    // the trackers.
    SampleSource<ch::InputControllerDataEvent> m_controllerSamples;
    SampleSource<ch::HandTrackingDataEvent> m_handSamples;
    SampleSource<ch::EyeTrackingStateDataEvent> m_eyeSamples;
    std::shared_ptr<InputControllerTracker> m_controllerTracker;
    std::shared_ptr<HandGestureTracker> m_handTracker;
    std::shared_ptr<EyeFixationTracker> m_eyeTracker;
    std::shared_ptr<InputControllerGizmo> m_controller;
    std::shared_ptr<HandGestureGizmo> m_hand;
    std::shared_ptr<EyeFixationGizmo> m_eye;
    std::shared_ptr<ImageTargetGizmo> m_target;
};

TEST_F(SessionGizmoTest, StatesAndPosesFollowTheirMaskBits) {
    const Json::Value both = Save(FilterGizmoTransforms | FilterGizmoStates)["Gizmos"];
    // Only the four device kinds are saved, not the scene's other gizmos.
    ASSERT_EQ(both.size(), 4u);

    const Json::Value* controller = Gizmo(both, "Control");
    ASSERT_NE(controller, nullptr);
    ExpectVec3((*controller)["Pos"], glm::vec3(0.5f, 1.0f, -0.5f), "controller Pos");
    ExpectQuat((*controller)["Rot"], glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f)),
               "controller Rot");
    const Json::Value& controls = (*controller)["Properties"];
    EXPECT_EQ(controls["Index"].asUInt(), 1u);
    EXPECT_DOUBLE_EQ(controls["TriggerNormalized"].asDouble(), 0.75);
    EXPECT_TRUE(controls["BSBumper"].asBool());
    // This field was not set in the event. It is written all the same, with its default, unlike an
    // empty repeated field, which is left out.
    EXPECT_FALSE(controls["BSMove"].asBool());
    EXPECT_TRUE(controls["Connected"].asBool());
    ASSERT_EQ(controls["TouchPosAndForce"].size(), 1u);
    // The three separate coordinates of a touch become one array in the file, which is why the
    // vector check fits here.
    ExpectVec3(controls["TouchPosAndForce"][0], glm::vec3(0.1f, -0.2f, 0.3f), "touch");
    ASSERT_EQ(controls["TouchActive"].size(), 2u);
    EXPECT_TRUE(controls["TouchActive"][0].asBool());
    EXPECT_FALSE(controls["TouchActive"][1].asBool());
    // The speed sits in a nested gesture message in the event but directly among the properties in
    // the file.
    EXPECT_DOUBLE_EQ(controls["Speed"].asDouble(), 4.0);
    EXPECT_EQ(controls["HardwareIndex"].asUInt(), 3u);
    // Enumerations as their protocol numbers, with the protocol's defaults.
    EXPECT_EQ(controls["ControllerType"].asUInt(),
              static_cast<unsigned>(sd::QVInputControllerState_Controller().controller_type()));
    EXPECT_EQ(controls["DOF"].asUInt(), static_cast<unsigned>(sd::QVInputControllerState_Controller().dof()));

    const Json::Value* hand = Gizmo(both, "Hand");
    ASSERT_NE(hand, nullptr);
    const Json::Value& handState = (*hand)["Properties"];
    EXPECT_EQ(handState["Index"].asInt(), 1);
    EXPECT_NEAR(handState["HandConfidence"].asDouble(), 0.9, 1e-6);  // the right hand's
    ASSERT_EQ(handState["KeyposeConfidence"].size(), 1u);
    EXPECT_FALSE(handState.isMember("KeyposeConfidenceFiltered"));  // empty repeated field
    ASSERT_EQ(handState["KeypointsMask"].size(), 1u);
    ExpectVec3(handState["HandCenterNormalized"], glm::vec3(0.0f, 0.0f, 0.5f), "hand centre");
    EXPECT_FALSE(hand->isMember("Pos"));  // at the origin
    EXPECT_FALSE(hand->isMember("Rot"));

    const Json::Value* eye = Gizmo(both, "EyeFixation");
    ASSERT_NE(eye, nullptr);
    EXPECT_EQ(Keys((*eye)["Properties"]), std::set<std::string>{});  // no sample yet, no index
    ExpectVec3((*eye)["Pos"], glm::vec3(0.0f, 0.0f, -2.0f), "eye Pos");

    const Json::Value* target = Gizmo(both, "ImageTarget");
    ASSERT_NE(target, nullptr);
    // This is the largest unsigned 64-bit number, 2^64 - 1. It is compared as text because a
    // double cannot hold it exactly.
    EXPECT_EQ((*target)["Properties"]["Index"].asString(), "18446744073709551615");

    // Poses only: the indices stay, the states go.
    const Json::Value poses = Save(FilterGizmoTransforms)["Gizmos"];
    // The key set is compared whole, so a single state value that slipped into a save of poses
    // alone would fail.
    EXPECT_EQ(Keys((*Gizmo(poses, "Hand"))["Properties"]), std::set<std::string>{"Index"});
    EXPECT_EQ(Keys((*Gizmo(poses, "Control"))["Properties"]), std::set<std::string>{"Index"});
    EXPECT_TRUE(Gizmo(poses, "Control")->isMember("Pos"));

    // States only: no poses.
    const Json::Value states = Save(FilterGizmoStates)["Gizmos"];
    for (const Json::Value& gizmo : states) {
        EXPECT_FALSE(gizmo.isMember("Pos") || gizmo.isMember("Rot")) << gizmo["GizmoType"].asString();
    }
    // The same key that a save of poses leaves out has to be here, which shows that the loop above
    // did not pass merely because the states were empty.
    EXPECT_TRUE((*Gizmo(states, "Control"))["Properties"].isMember("TriggerNormalized"));
}

// ---- Cameras, PCFs and observed geometry ----------------------------------------------------

TEST_F(SessionSceneTest, CamerasPCFsAndObservedGeometry) {
    // No graphics here, so no cameras: both entries, at the default pose.
    const Json::Value cameras = Save(FilterCameras)["Cameras"];
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0]["Camera"].asString(), "SceneView");
    EXPECT_EQ(cameras[1]["Camera"].asString(), "Headpose");
    // With the default pose there is nothing but the name: as for nodes, pose values at their
    // defaults are left out.
    EXPECT_EQ(Keys(cameras[0]), std::set<std::string>{"Camera"});

    std::shared_ptr<PCFManager> pcfs = GetSensing().GetPCFManager();
    ASSERT_TRUE(pcfs);
    auto atOrigin = std::make_shared<PCFNode>(&GetScene(), Uuid(), NodeBase::GetNewID());
    auto moved = std::make_shared<PCFNode>(&GetScene(), Uuid(), NodeBase::GetNewID());
    moved->SetWorldPosition(glm::vec3(1.0f, 0.0f, -1.0f));
    ASSERT_TRUE(pcfs->AddPCFNode(atOrigin));
    ASSERT_TRUE(pcfs->AddPCFNode(moved));

    auto model = AddModel(nullptr, 0);
    std::shared_ptr<ObservedGeometryCache> cache = GetSensing().GetObservedGeometryCache();
    ASSERT_TRUE(cache);
    const glm::vec3 key(1.0f, 0.0f, -2.0f);
    std::shared_ptr<GeometryCacheBlock> block = cache->GetBlock(key, true).lock();
    ASSERT_TRUE(block);
    // The faces are given out of order on purpose of the check below, which compares them as a set
    // and so does not depend on the order in which they are stored or written.
    ASSERT_TRUE(block->AddFacesToCache(model, 0, {5, 1, 3}));
    cache->GetBlock(glm::vec3(0.0f), true);  // empty: not saved

    // The scene is not in this mask, so the file names the model by its id without holding the
    // model itself. This checks the contents of the two sections and is not a file to load back.
    const Json::Value root = Save(FilterPCFs | FilterObservedGeometry);
    const Json::Value& pcfArray = root["PCFs"];
    ASSERT_EQ(pcfArray.size(), 2u);
    EXPECT_EQ(pcfArray[0]["PCFID"].asString(), atOrigin->GetPCFId().ToString());
    ExpectVec3(pcfArray[0]["Pos"], glm::vec3(0.0f), "PCF at the origin");  // written all the same
    ExpectQuat(pcfArray[0]["Rot"], glm::quat(1, 0, 0, 0), "PCF at the origin");
    EXPECT_NE(pcfArray[1]["PCFID"].asString(), atOrigin->GetID().ToString());
    ExpectVec3(pcfArray[1]["Pos"], glm::vec3(1.0f, 0.0f, -1.0f), "moved PCF");

    const Json::Value& blocks = root["ObservedGeometry"];
    ASSERT_EQ(blocks.size(), 1u);
    ExpectVec3(blocks[0]["BlockAddress"], key, "block address");
    ASSERT_EQ(blocks[0]["ObservedMap"].size(), 1u);
    const Json::Value& record = blocks[0]["ObservedMap"][0];
    EXPECT_EQ(record["NodeID"].asString(), model->GetID().ToString());
    EXPECT_EQ(record["MeshEntryIndex"].asUInt(), 0u);
    std::set<unsigned> faces;
    for (const Json::Value& face : record["ObservedFaces"]) {
        faces.insert(face.asUInt());
    }
    EXPECT_EQ(faces, (std::set<unsigned>{1, 3, 5}));
}


TEST_F(SessionSceneTest, SavedPCFsAndObservedFacesLoadBackAsTheyWere) {
    std::shared_ptr<PCFManager> pcfs = GetSensing().GetPCFManager();
    ASSERT_TRUE(pcfs);
    struct Frame {
        Uuid id;
        glm::vec3 position;
        glm::quat rotation;
    };
    // One frame has a general pose and the other the identity at the origin. The second would be
    // lost or misread if default values were left out for PCFs as they are for nodes.
    const std::vector<Frame> frames = {
        {NodeBase::GetNewID(), glm::vec3(1.5f, -0.25f, 3.0f),
         glm::angleAxis(glm::radians(75.0f), glm::normalize(glm::vec3(1.0f, 2.0f, -0.5f)))},
        {NodeBase::GetNewID(), glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)},
    };
    for (const Frame& frame : frames) {
        auto node = std::make_shared<PCFNode>(&GetScene(), Uuid(), frame.id);
        node->SetWorldPosition(frame.position);
        node->SetWorldRotation(frame.rotation);
        ASSERT_TRUE(pcfs->AddPCFNode(node));
    }

    auto model = AddModel(nullptr, 0);
    model->SetLocalPosition(glm::vec3(2.0f, 0.0f, -2.0f));
    // The id is copied out because the pointer to the model is given up before the save, and the
    // id is what the reloaded faces are matched with.
    const Uuid modelId = model->GetID();
    const glm::vec3 key(1.0f, 0.0f, -2.0f);
    std::shared_ptr<GeometryCacheBlock> block = GetSensing().GetObservedGeometryCache()->GetBlock(key, true).lock();
    ASSERT_TRUE(block);
    ASSERT_TRUE(block->AddFacesToCache(model, 0, {7, 1, 3}));
    block.reset();
    model.reset();

    const std::string path = m_dir.Path("spatial.session");
    ASSERT_TRUE(m_bench.Server().SaveSession(path, kSessionFilterAll));
    // Cleared by hand as well as by the load, so nothing is left over from
    // before the save.
    pcfs->ClearPCFNodes();
    GetScene().ClearScene(true, true, true);
    // Both stores have to be empty at this point. Otherwise the checks after the load could
    // succeed on what the save left in memory and not on what the file brought back.
    ASSERT_TRUE(GetSensing().GetPCFManager()->GetPCFNodes()->empty());
    ASSERT_TRUE(GetSensing().GetObservedGeometryCache()->GetNonEmptyBlocks().empty());
    ASSERT_TRUE(m_bench.Loaders().GetSessionLoader().LoadSession(path, &m_bench.Server(), false, true,
                                                                            Uuid(), kSessionFilterAll, false))
        << m_bench.Loaders().TakeLoadErrors();
    EXPECT_EQ(m_bench.Loaders().TakeLoadErrors(), "");

    // Asked for again after the load, so the checks look at the manager in use now, whether or not
    // it is the one from before.
    pcfs = GetSensing().GetPCFManager();
    ASSERT_TRUE(pcfs);
    const auto loaded = pcfs->GetPCFNodes();
    ASSERT_EQ(loaded->size(), frames.size());
    // Frames are compared by position in the list, so their order has to survive the save and the
    // load as well as their ids and poses.
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const std::shared_ptr<PCFNode>& node = (*loaded)[i];
        EXPECT_EQ(node->GetPCFId(), frames[i].id);
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(node->GetWorldPosition()[axis], frames[i].position[axis], 1e-5f);
        }
        EXPECT_NEAR(std::fabs(glm::dot(node->GetWorldRotation(), frames[i].rotation)), 1.0f, 1e-5f);
    }

    // The second argument is false here, where the setup passed true to have the block created. A
    // lookup that created it would find a block whether or not the load had restored one.
    std::shared_ptr<GeometryCacheBlock> reloaded =
        GetSensing().GetObservedGeometryCache()->GetBlock(key, false).lock();
    ASSERT_TRUE(reloaded);
    const GeometryCacheBlock::RecordList records = *reloaded->GetData();
    ASSERT_EQ(records.size(), 1u);
    // The record holds its source weakly. It has to lead to a live node, and that node has to
    // carry the id saved, so the faces were attached to the reloaded model.
    const std::shared_ptr<NodeBase> source = records[0].GetSource().lock();
    ASSERT_TRUE(source);
    EXPECT_EQ(source->GetID(), modelId);
    EXPECT_EQ(source->GetNodeType(), NodeType::MeshNode);
    EXPECT_EQ(records[0].GetEntryIndex(), 0u);
    EXPECT_EQ(*records[0].GetFaces(), (GeometryCacheData::FaceSet{1, 3, 7}));
}

// ---- Saving while clients and the frame loop change the scene ---------------------------

// Whatever changes between two sections of a save (a model of new media
// loaded with its observed faces, the scene cleared, a model removed, a model's
// mesh replaced), the file refers only to media and nodes it holds, and
// loads back without an error: every change before every section.
TEST_F(SessionSceneTest, AChangeBetweenAnyTwoSectionsLeavesAWholeFile) {
    // The number of places at which the change is tried, one before each section. Inside this test
    // the name hides the list of section names declared for the file.
    constexpr int kSessionSections = 5;
    const glm::vec3 key(0.0f);
    // The same cube with one comment line more: the geometry is equal but the content is not, so
    // the file counts as other media than the first model's.
    ASSERT_TRUE(test::WriteTextFile(m_dir.Path("models/other.obj"), test::CubeObj() + "# other\n"));
    // Gives a model observed faces in the block at the origin, so that the ObservedGeometry
    // section has a node to refer to. The assertion inside leaves this lambda alone and not the
    // test.
    auto observe = [&](const std::shared_ptr<MeshNode>& model) {
        std::shared_ptr<GeometryCacheBlock> block =
            GetSensing().GetObservedGeometryCache()->GetBlock(key, true).lock();
        ASSERT_TRUE(block && block->AddFacesToCache(model, 0, {0, 1, 2}));
    };
    const struct {
        const char* what;
        std::function<void(const std::shared_ptr<MeshNode>& first)> change;
    } changes[] = {
        {"a model of other media loaded",
         [&](const std::shared_ptr<MeshNode>&) {
             auto other = Add<MeshNode>(nullptr, "other", Uuid());
             ASSERT_TRUE(other->LoadMeshFromFile(m_dir.Path("models/other.obj"), true, Uuid(), false, 0));
             observe(other);
         }},
        {"the scene cleared", [&](const std::shared_ptr<MeshNode>&) { GetScene().ClearScene(true, true, true); }},
        {"a model removed", [&](const std::shared_ptr<MeshNode>& first) { GetScene().RemoveNode(first->GetID(), false); }},
        {"a model's mesh replaced",
         [&](const std::shared_ptr<MeshNode>& first) { first->SetMesh(std::make_shared<Cube>()); }},
    };
    // A second bench, apart from the one that saves. It cannot draw on nodes or media of the
    // saving scene, so a reference the file does not satisfy has nothing to hide behind.
    LoaderBench check;
    for (const auto& c : changes) {
        // Four changes at five places make 20 saves. Each starts from a cleared scene with one
        // observed model, so no change builds on the result of an earlier one.
        for (int changeAt = 1; changeAt <= kSessionSections; ++changeAt) {
            SCOPED_TRACE(std::string(c.what) + " before look " + std::to_string(changeAt));
            GetScene().ClearScene(true, true, true);
            std::shared_ptr<MeshNode> first = AddModel(nullptr, 0);
            observe(first);
            // The host stands between the exporter and the server and runs the change when its
            // turn comes. This puts the change at a fixed point of the save without threads, so a
            // failure can be repeated.
            InterleavingHost host(m_bench.Server(), changeAt, [&] { c.change(first); });
            const std::string path = m_dir.Path("interleaved.session");
            ASSERT_TRUE(SessionExporter().SaveSession(path, host, kSessionFilterAll));
            const std::vector<std::string> dangling = DanglingReferences(ReadSession(path));
            // The message is built when the check fails and not otherwise, so front() is not
            // called on an empty list.
            EXPECT_TRUE(dangling.empty()) << dangling.size() << ", the first: " << dangling.front();
            // An EXPECT, so that one combination that fails does not keep the remaining ones from
            // being tried.
            EXPECT_TRUE(check.Loaders().GetSessionLoader().LoadSession(path, &check.Server(), false, true, Uuid(),
                                                                       kSessionFilterAll, false));
            EXPECT_EQ(check.Loaders().TakeLoadErrors(), "");
        }
    }
}

}  // namespace
}  // namespace qv
