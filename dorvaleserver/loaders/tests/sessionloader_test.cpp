// The session loader against small hand-written session files: the header
// and its upgrade, the camera, media and scene-graph sections, left-handed
// files, one bad entry at a time, the completion event, the hand-over from
// the room loader and the placement of loaded rooms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <json/value.h>

#include <sparsedeviceevents.pb.h>

#include <logging/osservices.h>
#include <utils/jsonutils.h>

#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvaleloaders/sessionloadcontext.h>
#include <dorvalescene/resources/mediarecord.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::LoaderBench;
using test::TempDirectory;
using test::WriteTextFile;

// Recorded events are looked up by protobuf type name. Taking the name from a temporary message
// keeps the key equal to the real type even if the message or its package is renamed.
const std::string kSessionEvent = sd::SessionLoadCompletedEvent().GetTypeName();
const std::string kSessionRoomEvent = sd::RoomLoadCompletedEvent().GetTypeName();

// A fixed id lets a test fetch the room by id, and makes a second load of the same text meet a
// room that already exists.
const char* kRoomId = "11111111-2222-3333-4444-555555555555";
// Shared by the media entry and the Chair's Properties. The model can only find its file while
// both spell the same id.
const char* kModelMediaId = "aaaaaaaa-0000-0000-0000-000000000001";

// A version-2 session whose root folder is the file's own; members are
// further JSON members (without braces), e.g. "\"Cameras\": []".
std::string Session(const std::string& members) {
    // The separator is added only when there are members, since a comma before the closing brace
    // would break the JSON: Session("") ends in "./"}. The handedness test cuts the Version member
    // out of this text by exact spelling, so its spacing matters.
    return std::string(R"({"ManifestType": "Session", "Version": 2, "RootPath": "./")") +
           (members.empty() ? "" : ", " + members) + "}";
}

// A media entry for cube.obj beside the session (its hash is not checked
// beyond a warning).
std::string CubeMedia() {
    // The path is relative to the session's folder, so a test that wants this entry to load must
    // first write cube.obj into its directory. A hash of "00" can't match a real SHA256 digest,
    // yet the full load expects no recorded errors with it.
    return std::string(R"("Media": [{"MediaID": ")") + kModelMediaId +
           R"(", "Path": "./cube.obj", "HashType": "SHA256", "Hash": "00"}])";
}

// A room with a model, a primitive, a point light and a plain node.
std::string FullSceneGraph(const std::string& roomPos) {
    // roomPos is pasted in as raw JSON and must be a complete value such as [0, 0, 0]. Only the
    // room carries a NodeID. Rotations are written w first, so the Chair's [0.7071068, 0,
    // 0.7071068, 0] is a quarter turn about y, chosen non-trivial so that mirroring shows in it.
    // Room and children make five nodes.
    return std::string(R"("SceneGraph": [{"NodeID": ")") + kRoomId +
           R"(", "NodeType": "Room", "NodeName": "Office", "ObjectType": "Room", "Pos": )" + roomPos +
           R"(, "Rot": [1, 0, 0, 0], "Children": [
        {"NodeType": "Model", "NodeName": "Chair", "ObjectType": "Floor", "Pos": [1, 2, 3],
         "Rot": [0.7071068, 0, 0.7071068, 0], "Scale": [2, 2, 2], "Properties": {"MediaID": ")" +
           kModelMediaId + R"("}},
        {"NodeType": "Primitive", "NodeName": "Box", "ObjectType": "Object", "Properties": {"PrimitiveType": "Cube"}},
        {"NodeType": "Light", "NodeName": "Lamp", "ObjectType": "Light",
         "Properties": {"LightType": "Point", "Color": [1, 0.5, 0.25], "Intensity": 2, "Range": 5}},
        {"NodeType": "Node", "NodeName": "Group", "ObjectType": "Node"}]}])";
}

// What one call of Load observed. result is the return value of LoadSession, which for an
// asynchronous load says only that it started; the outcome is then in the events. events covers
// what the bench has recorded since it was made, so a second Load on the same bench also returns
// the first one's event.
struct Loaded {
    bool result = false;
    std::string errors;
    std::vector<sd::SessionLoadCompletedEvent> events;
};

// Loads the session text from a file in dir (name session.json) into the
// bench, waits for it and collects what it reported.
Loaded Load(LoaderBench& bench, const TempDirectory& dir, const std::string& text, bool asynchronous,
            int32_t mask = -1) {
    // The file name is fixed, so a further Load in the same directory overwrites the earlier
    // session. That also keeps the path check below valid for events left from earlier loads on
    // the bench.
    Loaded loaded;
    const std::string path = dir.Path("session.json");
    EXPECT_TRUE(WriteTextFile(path, text));
    LoaderManager& loaders = bench.Loaders();
    // The false after asynchronous keeps what the scene already holds; the tests that load several
    // times into one bench depend on it. A mask of -1 has all bits set and so selects all
    // sections.
    loaded.result = loaders.GetSessionLoader().LoadSession(path, &bench.Server(), asynchronous, false, Uuid(), mask,
                                                           true);
    // An asynchronous load returns before its work is done. Errors and events may be read only
    // once the bench is idle, or they would be incomplete.
    EXPECT_TRUE(bench.WaitIdle());
    loaded.errors = loaders.TakeLoadErrors();
    for (const std::string& payload : bench.Events().Payloads(kSessionEvent)) {
        // Each payload is parsed straight into its slot in the vector. Comparing the path then
        // ties the event to the file that was loaded.
        loaded.events.emplace_back();
        loaded.events.back().ParseFromString(payload);
        EXPECT_EQ(loaded.events.back().path(), path);
    }
    return loaded;
}

// Returns the first node of that name in the order of the walk, or null if there is none. The walk
// can't be ended from the callback, so the test on found keeps a later node of the same name from
// replacing the first.
std::shared_ptr<NodeBase> FindNamed(Scene& scene, const std::string& name) {
    std::shared_ptr<NodeBase> found;
    scene.GetRoomSceneGraph()->ForEachNode([&](std::shared_ptr<NodeBase>& node, int) {
        if (!found && node->GetName() == name) {
            found = node;
        }
    });
    return found;
}

// Counts nodes at all depths, not just the rooms. A graph with nothing loaded gives 0, so no
// hidden root node is included; the mask test relies on both.
size_t RoomNodeCount(Scene& scene) {
    size_t count = 0;
    scene.GetRoomSceneGraph()->ForEachNode([&](std::shared_ptr<NodeBase>&, int) { ++count; });
    return count;
}

// The tolerance is absolute and suits the small coordinates used here, whose float values come
// from decimal text.
void ExpectVec(const glm::vec3& actual, const glm::vec3& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-4f);
    EXPECT_NEAR(actual.y, expected.y, 1e-4f);
    EXPECT_NEAR(actual.z, expected.z, 1e-4f);
}

// For two unit quaternions the dot product is the cosine of half the angle between the rotations,
// so 1 or -1 means the same rotation. Identity against a half turn about y gives 0 and fails. Both
// arguments must be of unit length for the check to mean anything.
void ExpectQuat(const glm::quat& actual, const glm::quat& expected) {
    // q and -q are one rotation.
    EXPECT_NEAR(std::abs(glm::dot(actual, expected)), 1.0f, 1e-4f)
        << actual.w << " " << actual.x << " " << actual.y << " " << actual.z;
}

// ---- Header and upgrade ------------------------------------------------------------

TEST(SessionUpgrade, VersionOneRenamesTheSceneViewOnlyAndOtherVersionsAreRefused) {
    // The array mixes in a bare number and a nested array, which the upgrade must step over
    // without throwing or changing them. The "Minimap" under Other checks that the renaming is
    // bound to the Camera member of entries in Cameras.
    Json::Value v1;
    ASSERT_TRUE(ParseJsonString(R"({"Cameras": [{"Camera": "Minimap", "Pos": [1, 2, 3]}, {"Camera": "Headpose"},
                                                 7, ["Minimap"]], "Other": "Minimap"})",
                                v1, std::cerr));
    // Copied before the upgrade runs, then changed in the one place that should differ. Comparing
    // whole documents also catches a change anywhere else.
    Json::Value expected = v1;
    expected["Cameras"][0]["Camera"] = "SceneView";
    ASSERT_TRUE(SessionLoader::UpgradeSessionManifest(v1, 1));
    EXPECT_EQ(v1, expected);

    // With no Cameras member the upgrade succeeds, adds none, and leaves the Version member at 1:
    // the document isn't rewritten to state the new version.
    Json::Value noCameras;
    noCameras["Version"] = 1;
    Json::Value copy = noCameras;
    EXPECT_TRUE(SessionLoader::UpgradeSessionManifest(copy, 1));
    EXPECT_EQ(copy, noCameras);
    // In version 2 "Minimap" is a name of its own. Putting one into the second entry makes the
    // comparison fail if the renaming were applied to a current document too.
    Json::Value current = expected;
    current["Cameras"][1]["Camera"] = "Minimap";
    copy = current;
    EXPECT_TRUE(SessionLoader::UpgradeSessionManifest(copy, 2));
    EXPECT_EQ(copy, current) << "a current document is left alone";
    // The values lie on both sides of the accepted versions 1 and 2. An unknown version is refused
    // whatever the document holds.
    for (int version : {0, 3, -1}) {
        EXPECT_FALSE(SessionLoader::UpgradeSessionManifest(copy, version)) << version;
    }
}

// One file, or one path, that must be turned down before any section is read. error is a piece of
// the recorded message, not the whole text, since messages can contain the path of a temporary
// directory.
struct RefusedCase {
    const char* label;
    const char* fileName;  // "" loads an empty path
    const char* contents;  // nullptr: no file written
    const char* error;
    // Refused from the path alone, before a load starts; the others fail the
    // load that reads the file (asynchronous: it was started).
    bool atOnce = false;
};

// The rows follow the order of the checks: path, JSON syntax, document shape, ManifestType,
// version, RootPath. In the broken JSON row the text is 17 characters long, a brace, 14 for the
// quoted name, a colon and a space, so the parser reports column 18, where a value should begin.
// "lower.json" shows that the type name is compared with case.
const RefusedCase kRefusedCases[] = {
    {"empty path", "", nullptr, "empty session manifest path", true},
    {"no session extension", "session.txt", R"({"ManifestType": "Session"})", "invalid session manifest extension",
     true},
    {"missing file", "gone.session", nullptr, "no session file at", true},
    {"broken JSON", "broken.json", R"({"ManifestType": )", "broken.json is not valid JSON: Line 1, Column 18: "},
    {"not an object", "list.json", R"([1, 2])", "invalid session manifest format"},
    {"no ManifestType", "plain.json", R"({"Version": 2, "RootPath": "./"})", "ManifestType field which is required"},
    {"wrong ManifestType", "lower.json", R"({"ManifestType": "session", "RootPath": "./"})",
     "ManifestType is an invalid type - Session expected"},
    {"ManifestType not text", "object.json", R"({"ManifestType": {"a": 1}, "RootPath": "./"})",
     "ManifestType is an invalid type - Session expected"},
    {"version 3", "future.json", R"({"ManifestType": "Session", "Version": 3, "RootPath": "./"})",
     "Failed to upgrade session manifest"},
    {"no RootPath", "noroot.json", R"({"ManifestType": "Session", "Version": 2})", "RootPath field is required"},
    {"RootPath not text", "numroot.json", R"({"ManifestType": "Session", "Version": 2, "RootPath": 4})",
     "RootPath field is required"},
};

// Runs the table once synchronously and once asynchronously. A fresh directory and bench per case
// keep errors, events and the marker of one case out of the next.
TEST(SessionLoader, RefusedFilesLeaveTheSceneAloneAndStillSendTheFailedEvent) {
    for (bool asynchronous : {false, true}) {
        for (const RefusedCase& c : kRefusedCases) {
            SCOPED_TRACE(std::string(c.label) + (asynchronous ? " async" : " sync"));
            TempDirectory dir;
            // An empty file name must reach the loader as an empty path; joining it to the
            // directory would test a directory path instead.
            const std::string path = *c.fileName == '\0' ? "" : dir.Path(c.fileName);
            if (c.contents != nullptr) {
                ASSERT_TRUE(WriteTextFile(path, c.contents));
            }
            LoaderBench bench;
            // The marker stands for content that was in the scene before. The load below passes
            // true where Load passes false, asking for the scene to be cleared, so a surviving
            // marker proves that clearing waits until the file has been accepted.
            bench.AddMarker();
            LoaderManager& loaders = bench.Loaders();
            // A synchronous call returns the outcome, which is false for all rows. An asynchronous
            // call returns true once the load has started, so only the rows refused from the path
            // alone give false there.
            EXPECT_EQ(loaders.GetSessionLoader().LoadSession(path, &bench.Server(), asynchronous, true, Uuid(), -1,
                                                             true),
                      asynchronous && !c.atOnce);
            ASSERT_TRUE(bench.WaitIdle());
            const std::string errors = loaders.TakeLoadErrors();
            EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
            EXPECT_TRUE(bench.HasMarker()) << "a refused session cleared the scene";
            const std::vector<std::string> events = bench.Events().Payloads(kSessionEvent);
            // Exactly one event is expected, also for the empty path and for loads that never
            // started. A client waiting for completion would otherwise hang or be told twice.
            ASSERT_EQ(events.size(), 1u);
            sd::SessionLoadCompletedEvent event;
            ASSERT_TRUE(event.ParseFromString(events[0]));
            EXPECT_FALSE(event.success());
        }
    }
}

// ---- The sections ------------------------------------------------------------------

TEST(SessionLoader, LoadsCamerasMediaAndTheSceneGraphInEitherHandedness) {
    // mirror is the factor by which the expected x coordinates and the y part of the Chair's
    // rotation are multiplied, so one set of checks serves all three files.
    struct Case {
        const char* handedness;  // the header member, "" for none
        float mirror;            // -1 when x is negated
    };
    // A file without Handedness must give the same result as one that says "Right".
    for (const Case& c : {Case{"", 1.0f}, Case{R"("Handedness": "Right")", 1.0f},
                          Case{R"("Handedness": "Left")", -1.0f}}) {
        SCOPED_TRACE(c.handedness);
        TempDirectory dir;
        // Needed before the load, because the media entry and the Chair's mesh both come from this
        // file.
        ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
        LoaderBench bench;
        // Without "Version" the file is read as version 1: its "Minimap"
        // is the scene view, set first and then overwritten.
        std::string members = R"("Cameras": [{"Camera": "Minimap", "Pos": [7, 7, 7]},
                                             {"Camera": "SceneView", "Pos": [4, 5, 6]},
                                             {"Camera": "Headpose", "Pos": [0, 1, 0]}], )" +
                              CubeMedia() + ", " + FullSceneGraph("[0, 0, 0]");
        if (*c.handedness != '\0') {
            members = std::string(c.handedness) + ", " + members;
        }
        // No Version: read as version 1 and upgraded.
        std::string text = Session(members);
        // 14 is the length of the removed text including its comma and trailing space. If Session
        // were spelled differently, find would return npos and replace would throw
        // std::out_of_range, so the two must be changed together.
        text.replace(text.find(R"("Version": 2, )"), 14, "");
        const Loaded loaded = Load(bench, dir, text, false);
        EXPECT_TRUE(loaded.result) << loaded.errors;
        // Success alone isn't enough: a clean file must also leave no recorded error, which the
        // unmatched media hash would break if it were treated as more than a warning.
        EXPECT_TRUE(loaded.errors.empty()) << loaded.errors;
        ASSERT_EQ(loaded.events.size(), 1u);
        EXPECT_TRUE(loaded.events[0].success());

        Scene& scene = bench.GetScene();
        Uuid roomId;
        ASSERT_TRUE(Uuid::FromString(kRoomId, roomId));
        // The lookup uses the NodeID from the file, so it also proves that the loader keeps a
        // given id instead of making a new one. The graph hands out a weak pointer, which is
        // locked for the checks that follow.
        std::shared_ptr<NodeBase> room = scene.GetRoomSceneGraph()->GetNode(roomId).lock();
        ASSERT_NE(room, nullptr);
        EXPECT_EQ(room->GetNodeType(), NodeType::RoomNode);
        EXPECT_EQ(room->GetChildren()->size(), 4u);
        // A left-handed room also turns half a turn about y.
        ExpectQuat(room->GetLocalRotation(),
                   c.mirror < 0 ? glm::quat(0.0f, 0.0f, 1.0f, 0.0f) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f));

        std::shared_ptr<NodeBase> chair = FindNamed(scene, "Chair");
        ASSERT_NE(chair, nullptr);
        // A "Model" entry must arrive as a MeshNode with its mesh set, which shows that the
        // MediaID was resolved to the file and the geometry read.
        auto mesh = std::dynamic_pointer_cast<MeshNode>(chair);
        ASSERT_NE(mesh, nullptr);
        EXPECT_NE(mesh->GetMesh(), nullptr);
        // Positions are local to the room. A left-handed file turns [1, 2, 3] into (-1, 2, 3),
        // while the scale has no handedness and stays as it is.
        ExpectVec(chair->GetLocalPosition(), {c.mirror * 1.0f, 2.0f, 3.0f});
        ExpectVec(chair->GetLocalScale(), {2.0f, 2.0f, 2.0f});
        // Mirroring x keeps w and x of a quaternion and negates y and z. The quarter turn about y
        // therefore becomes a quarter turn the other way: (0.707, 0, 0.707, 0) gives (0.707, 0,
        // -0.707, 0).
        ExpectQuat(chair->GetLocalRotation(), glm::quat(0.7071068f, 0.0f, c.mirror * 0.7071068f, 0.0f));

        std::shared_ptr<NodeBase> box = FindNamed(scene, "Box");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetNodeType(), NodeType::Primitive);
        auto lamp = std::dynamic_pointer_cast<LightNode>(FindNamed(scene, "Lamp"));
        ASSERT_NE(lamp, nullptr);
        EXPECT_EQ(lamp->GetLightType(), LightType::Point);
        EXPECT_FLOAT_EQ(lamp->GetIntensity(), 2.0f);
        EXPECT_FLOAT_EQ(lamp->GetRange(), 5.0f);
        EXPECT_NE(FindNamed(scene, "Group"), nullptr);

        Uuid mediaId;
        ASSERT_TRUE(Uuid::FromString(kModelMediaId, mediaId));
        std::string mediaPath;
        EXPECT_TRUE(scene.GetMediaRecord()->GetPathForMediaID(mediaId, mediaPath));
        // The expected path goes through GetFullPath because the record holds a resolved path, not
        // the "./cube.obj" written in the file.
        EXPECT_EQ(mediaPath, GetFullPath(dir.Path("cube.obj")));

        // Checked only where the bench's server has a scene view camera. An x of 4 or -4 rather
        // than 7 or -7 shows that the later of two entries for one camera wins.
        if (std::shared_ptr<SceneViewCamera> camera = bench.Server().GetSceneViewCamera()) {
            ExpectVec(camera->GetLocalPosition(), {c.mirror * 4.0f, 5.0f, 6.0f});
        }
    }
}

// Three loads of one text into one bench. None of them clears the scene, so the node count after
// each load shows what that load added.
TEST(SessionLoader, TheMaskSelectsSectionsAndNodesAlreadyThereAreSkipped) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    LoaderBench bench;
    const std::string text = Session(CubeMedia() + ", " + FullSceneGraph("[0, 0, 0]"));
    // The session has no Cameras member, so this load has nothing to do and must still succeed.
    // The media and nodes it does contain are ignored because of the mask.
    Loaded loaded = Load(bench, dir, text, false, FilterCameras);
    EXPECT_TRUE(loaded.result) << loaded.errors;
    EXPECT_EQ(RoomNodeCount(bench.GetScene()), 0u) << "the scene section was not selected";

    loaded = Load(bench, dir, text, false, FilterScene);
    EXPECT_TRUE(loaded.result) << loaded.errors;
    const size_t count = RoomNodeCount(bench.GetScene());
    // The room and its four children.
    EXPECT_EQ(count, 5u);
    // Loaded again: the room's id exists, so the room and its subtree are
    // skipped with a warning.
    loaded = Load(bench, dir, text, false, FilterScene);
    EXPECT_TRUE(loaded.result) << loaded.errors;
    // The children have no NodeID and couldn't be recognised as duplicates by themselves. If only
    // the room were skipped and its children still read, the count would grow from 5 to 9.
    EXPECT_EQ(RoomNodeCount(bench.GetScene()), count);
}

// One bad entry per case: a clear recorded message, the completion event
// with failure, the rest of the file loaded and nothing of the bad entry.
struct BadEntryCase {
    // members is a std::string rather than a literal because several rows are put together by
    // Node. badNodeStays says whether a node named "Bad" is expected in the scene afterwards.
    const char* label;
    std::string members;
    const char* error;
    bool badNodeStays = false;  // built before its failing part was read
};

// Wraps one node entry into a SceneGraph section under the name the test later searches for.
// fields follows a comma and must not be empty, which is why the row without a type passes
// NodeName a second time with the same value.
std::string Node(const std::string& fields) {
    return R"("SceneGraph": [{"NodeName": "Bad", "ObjectType": "Object", )" + fields + "}]";
}

// Built once, on the first call, and returned by reference; the rows stay valid for the rest of
// the run.
const std::vector<BadEntryCase>& BadEntryCases() {
    // Some rows separate neighbouring checks. 1e39 is valid JSON and fits a double, but exceeds
    // the float maximum of about 3.4e38. A NodeID that is a number is reported as invalid, while
    // text that doesn't parse as an id is reported as required. The notes.nomodel row has an
    // existing file, so its media entry passes and the failure comes from reading the model. Bad
    // Children are met after their node was built, hence the true.
    static const std::vector<BadEntryCase> cases = {
        {"camera not an object", R"("Cameras": [5])", "Cameras[0]:Camera field is required"},
        {"cameras not an array", R"("Cameras": {"Camera": "SceneView"})", "Cameras block is not an array"},
        {"camera position of two numbers", R"("Cameras": [{"Camera": "SceneView", "Pos": [1, 2]}])",
         "Cameras[0]:Pos field is invalid"},
        {"camera rotation not an array", R"("Cameras": [{"Camera": "SceneView", "Rot": 1}])",
         "Cameras[0]:Rot field is invalid"},
        {"camera position out of range", R"("Cameras": [{"Camera": "SceneView", "Pos": [1e39, 0, 0]}])",
         "Cameras[0]:Pos field is invalid"},
        {"handedness a number", R"("Handedness": 1)", "Handedness field is invalid"},
        {"handedness unknown", R"("Handedness": "Up")", "Handedness is an invalid or unsupported type - Up"},
        {"media without a hash",
         R"("Media": [{"MediaID": "aaaaaaaa-0000-0000-0000-000000000009", "Path": "./cube.obj", "HashType": "SHA256"}])",
         "Media[0]:Hash field is required"},
        {"media of an unknown hash type",
         R"("Media": [{"MediaID": "aaaaaaaa-0000-0000-0000-000000000009", "Path": "./cube.obj", "HashType": "MD5", "Hash": "0"}])",
         "Media[0]:HashType is an invalid hash type - MD5"},
        {"media root not text", R"("Media": [{"RootID": 3}])", "Media[0]:RootID field is invalid"},
        {"media file missing",
         R"("Media": [{"MediaID": "aaaaaaaa-0000-0000-0000-000000000009", "Path": "./gone.obj", "HashType": "SHA256", "Hash": "0"}])",
         "Media[0] failed to load Media ID"},
        {"scene graph not an array", R"("SceneGraph": 1)", "SceneGraph block is not an array"},
        {"node not an object", R"("SceneGraph": [1])", "Node ?:NodeID field is invalid"},
        {"node id a number", Node(R"("NodeType": "Node", "NodeID": 5)"), "Node ?:NodeID field is invalid"},
        {"node id not an id", Node(R"("NodeType": "Node", "NodeID": "xyz")"), "Node ?:NodeID field is required"},
        {"node without a type", Node(R"("NodeName": "Bad")"), "NodeType field is required"},
        {"node of an unknown type", Node(R"("NodeType": "Blob")"), "NodeType is invalid - Blob"},
        {"node scale of four numbers", Node(R"("NodeType": "Node", "Scale": [1, 1, 1, 1])"),
         "Scale field is invalid"},
        {"children not an array", Node(R"("NodeType": "Node", "Children": {})"), "Children is not an array", true},
        {"point light without a range",
         Node(R"("NodeType": "Light", "Properties": {"LightType": "Point", "Intensity": 1})"),
         "Properties:Range field is required for Light nodes"},
        {"light without properties", Node(R"("NodeType": "Light")"),
         "Properties block is required for Light nodes"},
        {"model of unknown media",
         Node(R"("NodeType": "Model", "Properties": {"MediaID": "aaaaaaaa-0000-0000-0000-00000000000f"})"),
         "is not recognized"},
        {"model whose file is no model",
         R"("Media": [{"MediaID": "aaaaaaaa-0000-0000-0000-000000000008", "Path": "./notes.nomodel", "HashType": "SHA256", "Hash": "0"}], )" +
             Node(R"("NodeType": "Model", "Properties": {"MediaID": "aaaaaaaa-0000-0000-0000-000000000008"})"),
         "failed to load the model"},
        {"unknown primitive", Node(R"("NodeType": "Primitive", "Properties": {"PrimitiveType": "Torus"})"),
         "invalid or unsupported primitive type - Torus"},
    };
    return cases;
}

// Checks the same rows in both modes, since the asynchronous path must record the same message and
// send the same event as the synchronous one.
TEST(SessionLoader, OneBadEntryIsAClearErrorAndAFailedLoad) {
    for (const BadEntryCase& c : BadEntryCases()) {
        for (bool asynchronous : {false, true}) {
            SCOPED_TRACE(std::string(c.label) + (asynchronous ? " async" : " sync"));
            TempDirectory dir;
            // Both files exist for all rows, so a media error can come only from what the row
            // itself gets wrong. The row for a missing file names gone.obj, which is never
            // written.
            ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
            ASSERT_TRUE(WriteTextFile(dir.Path("notes.nomodel"), "this is no model\n"));
            LoaderBench bench;
            bench.AddMarker();
            const Loaded loaded = Load(bench, dir, Session(c.members), asynchronous);
            // The expected value equals the mode: false for a synchronous load, which has already
            // failed when it returns, and true for an asynchronous one, which has only been
            // started.
            EXPECT_EQ(loaded.result, asynchronous) << "an asynchronous load reports through its event";
            EXPECT_NE(loaded.errors.find(c.error), std::string::npos) << loaded.errors;
            ASSERT_EQ(loaded.events.size(), 1u);
            EXPECT_FALSE(loaded.events[0].success());
            EXPECT_TRUE(bench.HasMarker());
            // The two sides are equal when the node is absent and should be, or present and should
            // be. Rows without a node, such as the camera ones, fall under the first.
            EXPECT_EQ(FindNamed(bench.GetScene(), "Bad") != nullptr, c.badNodeStays);
        }
    }
}

// A session file, or a media file a session names, that is a FIFO nobody
// writes, a device or a directory held the load for ever. Each now ends the
// load with an error and the failed event, and nothing is left loading.
TEST(SessionLoader, SessionsAndMediaThatAreNotRegularFilesFailTheLoad) {
    // Two groups of checks run for each kind: the special file as the session itself, in both
    // modes, and then as a media file named by an ordinary session.
    for (const std::string& kind : test::SpecialFileKinds()) {
        for (bool asynchronous : {false, true}) {
            SCOPED_TRACE(kind + (asynchronous ? " async" : " sync"));
            TempDirectory dir;
            const std::string path = dir.Path("s.json");
            ASSERT_TRUE(test::MakeSpecialFile(path, kind));
            LoaderBench bench;
            LoaderManager& loaders = bench.Loaders();
            bench.AddMarker();
            // False in the asynchronous mode too: the kind of file is checked from the path before
            // a load is started, as for a missing file. Opening a FIFO without a writer would
            // block the caller.
            EXPECT_FALSE(loaders.GetSessionLoader().LoadSession(path, &bench.Server(), asynchronous, true, Uuid(), -1,
                                                                true));
            ASSERT_TRUE(bench.WaitIdle());
            // The idle wait alone doesn't show that the loader's own state was reset. A load still
            // marked as running could affect the next one.
            EXPECT_FALSE(loaders.IsLoading());
            const std::string errors = loaders.TakeLoadErrors();
            EXPECT_NE(errors.find("the session file " + path + " is not a regular file"), std::string::npos) << errors;
            // Clearing was asked for here as well, so the marker shows again that a refused
            // session leaves the scene untouched.
            EXPECT_TRUE(bench.HasMarker());
            const std::vector<std::string> events = bench.Events().Payloads(kSessionEvent);
            ASSERT_EQ(events.size(), 1u);
            sd::SessionLoadCompletedEvent event;
            ASSERT_TRUE(event.ParseFromString(events[0]));
            EXPECT_FALSE(event.success());
        }
        // The session file is good, so the load does start, and the failure must come from the
        // media entry. The two extensions make the check cover more than one type of media.
        for (const char* media : {"m.obj", "m.room"}) {
            SCOPED_TRACE(kind + " as media " + media);
            TempDirectory dir;
            ASSERT_TRUE(test::MakeSpecialFile(dir.Path(media), kind));
            LoaderBench bench;
            const Loaded loaded =
                Load(bench, dir,
                     Session(std::string(R"("Media": [{"MediaID": "aaaaaaaa-0000-0000-0000-000000000009", "Path": "./)") +
                             media + R"(", "HashType": "SHA256", "Hash": "0"}])"),
                     true);
            // Load has already waited for the bench, so a load still marked as running here would
            // be stuck on the special file.
            EXPECT_FALSE(bench.Loaders().IsLoading());
            EXPECT_NE(loaded.errors.find(std::string(media) + " is not a regular file"), std::string::npos)
                << loaded.errors;
            ASSERT_EQ(loaded.events.size(), 1u);
            EXPECT_FALSE(loaded.events[0].success());
        }
    }
}

// Needs a stop request at a known moment between header and sections. The hand-over callback gives
// one without a second thread, as the load is synchronous and runs the callback inside the call.
TEST(SessionLoader, AStopRequestFailsTheRunningSectionsAndTheLoad) {
    TempDirectory dir;
    const std::string path = dir.Path("session.json");
    ASSERT_TRUE(WriteTextFile(path, Session(R"("Cameras": [{"Camera": "SceneView"}],
        "SceneGraph": [{"NodeType": "Node", "NodeName": "N", "ObjectType": "Node"}])")));
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    SessionLoader::HandOver handOver;
    // Runs once the header is read, before any section: a stop request now
    // reaches the load's sections.
    handOver.rootMedia = [&loaders]() {
        loaders.StopLoading();
        return Uuid();
    };
    EXPECT_FALSE(loaders.GetSessionLoader().LoadSession(path, &bench.Server(), false, false, Uuid(), -1, true,
                                                        std::move(handOver)));
    const std::string errors = loaders.TakeLoadErrors();
    EXPECT_NE(errors.find("Loading was cancelled"), std::string::npos) << errors;
    // The node entry is valid, so its absence is due to the stop request alone.
    EXPECT_EQ(FindNamed(bench.GetScene(), "N"), nullptr);
    // A cancelled load still reports its end, and does so once.
    ASSERT_EQ(bench.Events().Payloads(kSessionEvent).size(), 1u);

    // A later load is not affected by the earlier request.
    const Loaded loaded = Load(bench, dir, Session(""), false);
    EXPECT_TRUE(loaded.result) << loaded.errors;
}

// ---- Rooms --------------------------------------------------------------------------

TEST(SessionLoader, ALoadedRoomIsMovedOffTheRoomsAlreadyThere) {
    TempDirectory dir;
    LoaderBench bench;
    // The room has no NodeID, so repeated loads add new rooms instead of being skipped as
    // duplicates. The scaled cube gives it an extent, and the fixed position makes all three rooms
    // ask for the same place: without moving, their boxes would coincide.
    const std::string room = R"({"NodeType": "Room", "NodeName": "R", "ObjectType": "Room", "Pos": [0, 0, 0],
        "Children": [{"NodeType": "Primitive", "NodeName": "C", "ObjectType": "Object", "Scale": [4, 2, 4],
                      "Properties": {"PrimitiveType": "Cube"}}]})";
    for (int i = 0; i < 3; ++i) {
        const Loaded loaded = Load(bench, dir, Session(R"("SceneGraph": [)" + room + "]"), false);
        ASSERT_TRUE(loaded.result) << loaded.errors;
    }
    std::vector<AABB> boxes;
    // The result is kept in a local because the loop ranges over what it points to.
    const auto listed = bench.GetScene().GetRoomSceneGraph()->GetTopLevelNodes();
    for (const std::weak_ptr<NodeBase>& weak : *listed) {
        boxes.push_back(weak.lock()->GetAABB());
        // An empty box covers no space, so a check for overlap with it would say nothing about
        // where the room was placed.
        ASSERT_FALSE(boxes.back().IsEmpty());
    }
    ASSERT_EQ(boxes.size(), 3u);
    // Starting b at a + 1 visits each pair once and never compares a box with itself: (0, 1), (0,
    // 2) and (1, 2).
    for (size_t a = 0; a < boxes.size(); ++a) {
        for (size_t b = a + 1; b < boxes.size(); ++b) {
            EXPECT_FALSE(boxes[a].Intersects(boxes[b])) << a << " overlaps " << b;
        }
    }
}

// The file is a session but is passed to the room loader, which hands it over to the session
// loader. The caller asked for a room, so it must get the room event and no session event.
TEST(SessionLoader, ARoomManifestThatIsASessionIsAnnouncedAsARoomWhenItsLoadEnds) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    const std::string path = dir.Path("Saved.session");
    ASSERT_TRUE(WriteTextFile(path, Session(CubeMedia() + ", " + FullSceneGraph("[0, 0, 0]"))));
    LoaderBench bench;
    bench.AddMarker();
    LoaderManager& loaders = bench.Loaders();
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), Uuid(), true, true));
    ASSERT_TRUE(bench.WaitIdle());
    EXPECT_TRUE(loaders.TakeLoadErrors().empty());
    const std::vector<std::string> events = bench.Events().Payloads(kSessionRoomEvent);
    ASSERT_EQ(events.size(), 1u);
    sd::RoomLoadCompletedEvent event;
    ASSERT_TRUE(event.ParseFromString(events[0]));
    EXPECT_TRUE(event.success());
    // The event carries the path as the caller gave it, so the caller can match it to the request.
    EXPECT_EQ(event.path(), path);
    EXPECT_TRUE(bench.Events().Payloads(kSessionEvent).empty());
    // The counterpart to the refused files: once a session has been accepted, the old content does
    // go.
    EXPECT_FALSE(bench.HasMarker());
    ASSERT_NE(FindNamed(bench.GetScene(), "Chair"), nullptr);

    // The session file is the root media of the model it brought.
    std::shared_ptr<MediaRecord> media = bench.GetScene().GetMediaRecord();
    // The session file gets a media id of its own, found by path. The model's root must be that
    // id, so that the model can be traced back to the file that brought it.
    Uuid sessionMedia;
    ASSERT_TRUE(media->GetMediaIDForPath(path, sessionMedia));
    Uuid modelMedia;
    Uuid root;
    ASSERT_TRUE(Uuid::FromString(kModelMediaId, modelMedia));
    ASSERT_TRUE(media->GetRootMediaIDForMediaID(modelMedia, root));
    EXPECT_EQ(root, sessionMedia);
}

// ---- Field readers ---------------------------------------------------------------------

TEST(SessionFields, ReadersNeverThrowAndKeepTheDefaultOnFailure) {
    // "v" has the right length with one wrong element, "q" is one number short of a quaternion,
    // and "n" and "b" hold another type than the one asked for. The fifth argument of the readers
    // tells whether the member may be missing.
    Json::Value object;
    ASSERT_TRUE(ParseJsonString(R"({"v": [1, "x", 3], "q": [1, 0, 0], "n": "text", "b": 3})", object, std::cerr));
    // Starts at 9, a value found neither in the document nor in the default, so the middle 0 below
    // must have come from the default.
    glm::vec3 v(9.0f);
    // A wrong element is replaced one by one and the read still succeeds: [1, "x", 3] with the
    // default (0, 0, 0) gives (1, 0, 3).
    EXPECT_TRUE(session::TryGetVec3Field("O", object, "v", v, false, glm::vec3(0.0f)));
    ExpectVec(v, {1.0f, 0.0f, 3.0f});
    glm::quat q;
    // A wrong number of elements fails the read even though the member is allowed to be missing.
    // The output still receives the whole default, so the caller never sees an unset quaternion.
    EXPECT_FALSE(session::TryGetQuatField("O", object, "q", q, true, glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));
    ExpectQuat(q, glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
    float f = 0.0f;
    EXPECT_TRUE(session::TryGetFloatField("O", object, "n", f, false, 7.0f)) << "a wrong type gives the default";
    EXPECT_EQ(f, 7.0f);
    // Missing is told apart from mistyped: the text in "n" counts as present and gives the default
    // with success, while an absent member that may not be missing gives false.
    EXPECT_FALSE(session::TryGetFloatField("O", object, "missing", f, false, 7.0f));
    bool b = false;
    EXPECT_TRUE(session::TryGetBoolField("O", object, "b", b, false, true));
    EXPECT_TRUE(b);
    // Values that are no objects have no members, and do not throw.
    for (const Json::Value& notObject : {Json::Value(1), Json::Value("s"), Json::Value(Json::arrayValue)}) {
        int i = 0;
        // With missing allowed the read succeeds with the default 4; the text reader below is
        // called with missing not allowed and fails.
        EXPECT_TRUE(session::TryGetIntField("O", notObject, "k", i, true, 4));
        EXPECT_EQ(i, 4);
        std::string s;
        EXPECT_FALSE(session::TryGetStringField("O", notObject, "k", s, false, "d"));
    }
}

// Every value of a session that uses each section, in turn given another
// type: each load ends with its event, its readers' own checks catch what
// they meet (nothing is left to the last-resort guard), and the loader is
// idle afterwards. The table is long and each load slow under
// ThreadSanitizer: the test runs as shards that take every kSessionShards-th
// document, so that CTest runs them side by side.
constexpr int kSessionShards = 6;

// The parameter is the shard's number, which is also the index of its first document.
class SessionLoaderShard : public testing::TestWithParam<int> {};

TEST_P(SessionLoaderShard, EveryMemberOfAnotherTypeIsCheckedByItsReader) {
    TempDirectory dir;
    ASSERT_TRUE(WriteTextFile(dir.Path("cube.obj"), test::CubeObj()));
    // The Chair has a fixed id here because the ObservedGeometry section refers to it by NodeID.
    const std::string chairId = "11111111-2222-3333-4444-666666666666";
    // The base document is valid and is parsed into a tree, from which the retyped variants are
    // made. It names the left hand and a spot light with a cone angle so that those readers run
    // too, and adds the Gizmos, PCFs and ObservedGeometry sections, which the other tests don't
    // use. A section added to the loader needs an entry here to be covered.
    const Json::Value session = test::ParseJson(Session(
        R"("Handedness": "Left", "Cameras": [{"Camera": "SceneView", "Pos": [1, 2, 3], "Rot": [1, 0, 0, 0]},
                                            {"Camera": "Headpose", "Pos": [0, 1.6, 0]}], )" +
        CubeMedia() + R"(, "SceneGraph": [{"NodeID": ")" + kRoomId +
        R"(", "NodeType": "Room", "NodeName": "Office", "ObjectType": "Room", "Pos": [0, 0, 0],
            "Rot": [1, 0, 0, 0], "Scale": [1, 1, 1], "Children": [
            {"NodeID": ")" + chairId + R"(", "NodeType": "Model", "NodeName": "Chair", "ObjectType": "Floor",
             "Pos": [1, 2, 3], "Properties": {"MediaID": ")" + kModelMediaId + R"("}},
            {"NodeType": "Primitive", "NodeName": "Box", "ObjectType": "Object",
             "Properties": {"PrimitiveType": "Cube"}},
            {"NodeType": "Light", "NodeName": "Lamp", "ObjectType": "Light",
             "Properties": {"LightType": "Spot", "Color": [1, 0.5, 0.25], "Intensity": 2, "Range": 5,
                            "ConeAngle": 30}}]}],
        "Gizmos": [{"GizmoType": "Control", "Pos": [0, 1, 0], "Rot": [1, 0, 0, 0], "Properties": {"Index": 0}},
                   {"GizmoType": "ImageTarget", "Properties": {"Index": "12"}}],
        "PCFs": [{"PCFID": "aaaaaaaa-0000-0000-0000-0000000000f1", "Pos": [1, 0, 0], "Rot": [1, 0, 0, 0]}],
        "ObservedGeometry": [{"BlockAddress": [0, 0, 0], "ObservedMap": [{"NodeID": ")" + chairId +
        R"(", "MeshEntryIndex": 0, "ObservedFaces": [0, 1]}]}])"));
    // One bench serves all documents of the shard, so its events pile up from load to load.
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    SessionLoader& sessions = loaders.GetSessionLoader();
    const std::string path = dir.Path("session.json");
    // Each shard builds the full list and picks its own part, so the shards cover it only if the
    // list comes out in the same order each time.
    const std::vector<test::RetypedDocument> documents = test::RetypedDocuments(session);
    for (size_t i = static_cast<size_t>(GetParam()); i < documents.size(); i += kSessionShards) {
        const test::RetypedDocument& retyped = documents[i];
        SCOPED_TRACE(retyped.label);
        ASSERT_TRUE(WriteTextFile(path, test::JsonText(retyped.document)));
        // Counted before the load, since only the difference belongs to this document.
        const size_t before = bench.Events().Payloads(kSessionEvent).size();
        // Clears the scene, so the fixed ids of an earlier document don't cause this one's nodes
        // to be skipped unread. The load is synchronous, which is why there is no wait before the
        // errors are taken.
        const bool result = sessions.LoadSession(path, &bench.Server(), false, true, Uuid(), -1, true);
        const std::string errors = loaders.TakeLoadErrors();
        // "unexpected content" is the message of the last-resort guard. Finding it means that a
        // reader let a wrong type through and something threw further down.
        EXPECT_EQ(errors.find("unexpected content"), std::string::npos) << errors;
        const std::vector<std::string> events = bench.Events().Payloads(kSessionEvent);
        ASSERT_EQ(events.size(), before + 1);
        sd::SessionLoadCompletedEvent event;
        event.ParseFromString(events.back());
        // Either outcome is accepted, as a wrong type in some members just gives the default. What
        // must hold is that event and return value agree.
        EXPECT_EQ(event.success(), result);
        EXPECT_FALSE(loaders.IsLoading());
    }
}

// Range leaves out its end, so the instances are 0 to kSessionShards - 1.
INSTANTIATE_TEST_SUITE_P(SessionLoader, SessionLoaderShard, testing::Range(0, kSessionShards));

}  // namespace
}  // namespace qv
