// Session loading of the PCFs and of the observed-geometry cache on a host
// without devices; the device gizmos of a session on that host; stop
// requests in these sections.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalesensing/pcfmanager.h>
#include <dorvalesensing/scenesensing.h>

#include <dorvaleloaderstestsupport/loadertesthost.h>
#include <dorvaleloaderstestsupport/sessionsectiontestsupport.h>
#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>

namespace qv {
namespace {

using test::RunSection;

// The two ids differ in their last digit only. The documents list the second before the first, so
// a check on the loaded order can tell the document's order from the order of the ids.
constexpr const char* kFirstPCF = "00000000-0000-0000-0000-0000000000a1";
constexpr const char* kSecondPCF = "00000000-0000-0000-0000-0000000000a2";

// EXPECT is used since ASSERT cannot be used in a function that returns a value. A text that does
// not parse therefore fails the test with that text in the message, but the test runs on with the
// id as FromString left it.
Uuid Id(const std::string& text) {
    Uuid id;
    EXPECT_TRUE(Uuid::FromString(text, id)) << text;
    return id;
}

// Googletest builds a new fixture for each test, so every test starts with its own server, scene,
// frames and cache. Within a test that state carries over from one RunSection call to the next,
// which is why loops either reset the frames or rely on what the last pass left.
class SessionSpatialTest : public ::testing::Test {
protected:
    Scene& GetScene() { return m_server.GetScene(); }
    SceneSensing& GetSensing() { return m_server.GetSensing(); }
    PCFManager& PCFs() { return *GetSensing().GetPCFManager(); }

    // The PCF ids of the manager's list, in order.
    std::vector<Uuid> PCFIds() {
        std::vector<Uuid> ids;
        // The result is held in a local because, before C++23, a temporary dereferenced in the
        // range expression is destroyed before the loop body runs.
        const auto listed = PCFs().GetPCFNodes();
        for (const std::shared_ptr<PCFNode>& node : *listed) {
            ids.push_back(node->GetPCFId());
        }
        return ids;
    }
    // The PCF id is the last constructor argument; the default Uuid before it is a separate id. A
    // failed ASSERT here leaves only this helper, so the calling test carries on.
    void AddPCF(const std::string& pcfId) {
        ASSERT_TRUE(PCFs().AddPCFNode(std::make_shared<PCFNode>(&GetScene(), Uuid(), Id(pcfId))));
    }

    // A box of two mesh entries (six faces each) in the room graph, inside
    // the block at the origin.
    std::shared_ptr<MeshNode> AddBox() {
        // The box spans -0.1 to 0.1 on each axis. It has to be in the scene before a section runs,
        // because the documents refer to it by its node id.
        auto box = test::MakeBoxNode(&GetScene(), "Box", glm::vec3(-0.1f), glm::vec3(0.1f));
        EXPECT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(box));
        return box;
    }
    // The records of the block at key, empty when there is none.
    GeometryCacheBlock::RecordList Records(const glm::vec3& key) {
        // Passing false looks a block up without making one, so a check cannot itself create the
        // block whose absence it tests. A missing block gives a weak pointer that locks to null.
        std::shared_ptr<GeometryCacheBlock> block =
            GetSensing().GetObservedGeometryCache()->GetBlock(key, false).lock();
        // The records are returned as a copy and stay valid after the lock on the block ends. A
        // missing block and a block without records look the same here; tests that need the
        // difference call GetBlock themselves.
        return block ? *block->GetData() : GeometryCacheBlock::RecordList();
    }
    // An "ObservedGeometry" document of one block at address whose one map
    // entry is the given JSON object text.
    static std::string OneBlock(const std::string& address, const std::string& entry) {
        // An empty entry gives "ObservedMap": [], a valid empty map. Both arguments are pasted in
        // as they are, so they must be JSON text already.
        return R"({"ObservedGeometry": [{"BlockAddress": )" + address + R"(, "ObservedMap": [)" + entry + "]}]}";
    }

    test::LoaderTestHost m_server;
};

TEST_F(SessionSpatialTest, PCFsReplaceTheScenesFramesWithTheirPosesInTheScenesHandedness) {
    // This frame has the same PCF id as the document's second element. The manager refuses an id
    // it already holds, so the load succeeds only if the old frames are dropped first.
    AddPCF(kFirstPCF);
    const std::string text = std::string(R"({"PCFs": [{"PCFID": ")") + kSecondPCF +
                             R"(", "Pos": [1, 2, 3], "Rot": [0.5, 0.5, 0.5, 0.5]}, {"PCFID": ")" + kFirstPCF +
                             R"("}]})";
    // Frames are not cleared between passes: the second pass starts with the two frames of the
    // first and must again end with two, not four.
    for (const int handedness : {SessionLoadContext::kRightHanded, SessionLoadContext::kLeftHanded}) {
        SCOPED_TRACE(handedness);
        const test::SectionRun run = RunSection(m_server, text, session::LoadPCFs, handedness);
        ASSERT_TRUE(run.result) << run.errors;
        EXPECT_EQ(run.errors, "");
        ASSERT_EQ(PCFIds(), (std::vector<Uuid>{Id(kSecondPCF), Id(kFirstPCF)}));
        const std::shared_ptr<PCFNode> loaded = PCFs().GetPCFNodes()->front();
        // Left-handed loading mirrors the x axis. Position (1, 2, 3) becomes (-1, 2, 3), and the
        // rotation keeps w and x while y and z change sign: 0.5, 0.5, -0.5, -0.5.
        const float sign = handedness == SessionLoadContext::kLeftHanded ? -1.0f : 1.0f;
        // Whole numbers this small are exact in a float and a sign change keeps them so, which
        // allows an exact comparison. The rotation is compared with a tolerance instead.
        EXPECT_EQ(loaded->GetWorldPosition(), glm::vec3(sign * 1.0f, 2.0f, 3.0f));
        const glm::quat rotation = loaded->GetWorldRotation();
        EXPECT_NEAR(rotation.w, 0.5f, 1e-6f);
        EXPECT_NEAR(rotation.x, 0.5f, 1e-6f);
        EXPECT_NEAR(rotation.y, sign * 0.5f, 1e-6f);
        EXPECT_NEAR(rotation.z, sign * 0.5f, 1e-6f);
        // The second has the origin and no turn; its node is a new one.
        const std::shared_ptr<PCFNode> plain = PCFs().GetPCFNodes()->back();
        EXPECT_EQ(plain->GetWorldPosition(), glm::vec3(0.0f));
        // The node's own id is distinct from its PCF id, so finding the frame again goes through
        // GetPCFId.
        EXPECT_NE(plain->GetID(), Id(kFirstPCF));
    }

    // An empty list keeps the frames there are.
    ASSERT_TRUE(RunSection(m_server, R"({"PCFs": []})", session::LoadPCFs).result);
    // The two frames are those left by the left-handed pass above.
    EXPECT_EQ(PCFIds().size(), 2u);
}

// The first element is checked in full before the old frames are dropped, so a document that is
// bad from its start costs the scene nothing. A fault in a later element comes after the
// replacement and cannot be undone.
TEST_F(SessionSpatialTest, ABadPCFStopsTheSectionAndAFirstOneKeepsTheFrames) {
    struct Case {
        const char* pcfs;       // the "PCFs" value
        const char* error;      // what is recorded
        // Each case starts from two frames, so 2 means both were kept, and 1 means they were
        // replaced by the single good element ahead of the bad one.
        size_t framesAfter;     // the manager's list afterwards
    };
    const std::string second = std::string(R"({"PCFID": ")") + kSecondPCF + R"("})";
    const std::string first = std::string(R"({"PCFID": ")") + kFirstPCF + R"("})";
    const std::vector<Case> cases = {
        {"{}", "PCFs block is not an array", 2},
        {"[{}]", "PCFs[0]:PCFID field is required", 2},
        {"[{\"PCFID\": 7}]", "PCFs[0]:PCFID field is required", 2},
        {"[{\"PCFID\": \"not an id\"}]", "Failed to parse PCFs[0]:PCFID", 2},
        {"[{\"PCFID\": \"\"}]", "Failed to parse PCFs[0]:PCFID", 2},
        {"[{\"PCFID\": \"00000000-0000-0000-0000-0000000000a3\", \"Pos\": [1, 2]}]", "PCFs[0]:Pos field is invalid",
         2},
        {"[{\"PCFID\": \"00000000-0000-0000-0000-0000000000a3\", \"Rot\": \"none\"}]", "PCFs[0]:Rot field is invalid",
         2},
        // Past the first element the frames are replaced; the elements
        // before the bad one stay loaded.
        {"[{\"PCFID\": \"00000000-0000-0000-0000-0000000000a3\"}, {\"PCFID\": \"x\"}]",
         "Failed to parse PCFs[1]:PCFID", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pcfs);
        // The reset is needed on each pass because a case may leave other frames behind, and
        // adding an id the manager still holds would fail.
        PCFs().ClearPCFNodes();
        AddPCF(kFirstPCF);
        AddPCF(kSecondPCF);
        const test::SectionRun run =
            RunSection(m_server, std::string(R"({"PCFs": )") + c.pcfs + "}", session::LoadPCFs);
        EXPECT_FALSE(run.result);
        // The whole text is compared, so a second message recorded after the first would fail the
        // case too.
        EXPECT_EQ(run.errors, c.error);
        EXPECT_EQ(PCFIds().size(), c.framesAfter);
    }

    PCFs().ClearPCFNodes();
    AddPCF(kFirstPCF);
    // The first element replaces the old frame, its repeat is refused by the manager, and the
    // third is never reached. Only the second PCF's id is left, once.
    const test::SectionRun duplicate =
        RunSection(m_server, R"({"PCFs": [)" + second + ", " + second + ", " + first + "]}", session::LoadPCFs);
    EXPECT_FALSE(duplicate.result);
    EXPECT_EQ(duplicate.errors, std::string("Failed to add PCF ") + kSecondPCF + " to PCF Manager");
    EXPECT_EQ(PCFIds(), (std::vector<Uuid>{Id(kSecondPCF)}));
}

// Entry 1 comes before entry 0 in the document to show that records keep the document's order and
// are not sorted by mesh entry.
TEST_F(SessionSpatialTest, ObservedFacesRebuildTheirBlocks) {
    std::shared_ptr<MeshNode> box = AddBox();
    const std::string id = box->GetID().ToString();
    const std::string text = R"({"ObservedGeometry": [
        {"BlockAddress": [0, 0, 0], "ObservedMap": [
            {"NodeID": ")" + id + R"(", "MeshEntryIndex": 1, "ObservedFaces": [4, 0, 4, 2]},
            {"NodeID": ")" + id + R"(", "MeshEntryIndex": 0, "ObservedFaces": []}]},
        {"BlockAddress": [-2, 0, 3], "ObservedMap": []}]})";
    const test::SectionRun run = RunSection(m_server, text, session::LoadObservedGeometryCache);
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(run.errors, "");

    const GeometryCacheBlock::RecordList records = Records(glm::vec3(0.0f));
    // ASSERT guards the indexing below, which would read past the end if a record were missing.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].GetSource().lock(), box);
    EXPECT_EQ(records[0].GetEntryIndex(), 1u);
    // The faces form a set: 4, 0, 4, 2 loads as 0, 2, 4, with the repeat dropped.
    EXPECT_EQ(*records[0].GetFaces(), (GeometryCacheData::FaceSet{0, 2, 4}));
    EXPECT_EQ(records[1].GetEntryIndex(), 0u);
    // An entry with no faces still gets its record; it is not skipped.
    EXPECT_TRUE(records[1].GetFaces()->empty());
    // A block of an empty map is made all the same.
    EXPECT_TRUE(GetSensing().GetObservedGeometryCache()->GetBlock(glm::vec3(-2.0f, 0.0f, 3.0f), false).lock());
}

// Each case breaks one thing, and the expected text names the block by its index. The good block
// appended below shows that loading ends at the fault instead of passing over it.
TEST_F(SessionSpatialTest, ABadBlockEntryStopsTheSectionWithItsReason) {
    std::shared_ptr<MeshNode> box = AddBox();
    const std::string id = box->GetID().ToString();
    // Puts the real box's id in front of the given members, so a case gets past the node lookup to
    // the check it is meant for. entry(faces), for one, is complete but for its MeshEntryIndex.
    auto entry = [&](const std::string& members) { return R"({"NodeID": ")" + id + "\", " + members + "}"; };
    const std::string faces = R"("ObservedFaces": [1])";
    struct Case {
        std::string document;
        std::string error;
    };
    // The limits sit right at the edge where they can: the box has mesh entries 0 and 1, so 2 is
    // the first one missing, and 4294967296 is one more than a 32-bit unsigned integer holds. In
    // [1, -1] a good face precedes the bad one, and it must not be recorded either.
    const std::vector<Case> cases = {
        {R"({"ObservedGeometry": 1})", "ObservedGeometry block is not an array"},
        {R"({"ObservedGeometry": [{}]})", "ObservedGeometry[0]:BlockAddress field is required"},
        {OneBlock("[0, 0]", ""), "ObservedGeometry[0]:BlockAddress field is required"},
        {OneBlock("[0.5, 0, 0]", ""),
         "ObservedGeometry[0]:BlockAddress field is invalid, expected whole numbers of at most 16777216 in size"},
        {OneBlock("[0, 1e30, 0]", ""),
         "ObservedGeometry[0]:BlockAddress field is invalid, expected whole numbers of at most 16777216 in size"},
        {R"({"ObservedGeometry": [{"BlockAddress": [0, 0, 0]}]})", "ObservedGeometry[0]:ObservedMap field is required"},
        {R"({"ObservedGeometry": [{"BlockAddress": [0, 0, 0], "ObservedMap": {}}]})",
         "ObservedGeometry[0]:ObservedMap is not an array"},
        {OneBlock("[0, 0, 0]", R"({"MeshEntryIndex": 0})"), "ObservedGeometry[0]:NodeID field is required"},
        {OneBlock("[0, 0, 0]", R"({"NodeID": "x"})"), "ObservedGeometry[0]:NodeID field is required"},
        {OneBlock("[0, 0, 0]", R"({"NodeID": "00000000-0000-0000-0000-0000000000b1", "MeshEntryIndex": 0})"),
         "ObservedGeometry[0]:node 00000000-0000-0000-0000-0000000000b1 does not exist"},
        {OneBlock("[0, 0, 0]", entry(faces)), "ObservedGeometry[0]:MeshEntryIndex field is required"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": -1, )" + faces)),
         "ObservedGeometry[0]:MeshEntryIndex field is invalid"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": "0", )" + faces)),
         "ObservedGeometry[0]:MeshEntryIndex field is invalid"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 2, )" + faces)),
         "ObservedGeometry[0]:node " + id + " has no mesh entry 2"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 0)")), "ObservedGeometry[0]:ObservedFaces field is required"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 0, "ObservedFaces": 3)")),
         "ObservedFaces block is not an array"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 0, "ObservedFaces": [1, -1])")),
         "ObservedGeometry[0]:ObservedFaces entry 1 is not a face index"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 0, "ObservedFaces": [4294967296])")),
         "ObservedGeometry[0]:ObservedFaces entry 0 is not a face index"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 0, "ObservedFaces": [1.5])")),
         "ObservedGeometry[0]:ObservedFaces entry 0 is not a face index"},
        {OneBlock("[0, 0, 0]", entry(R"("MeshEntryIndex": 0, "ObservedFaces": ["1"])")),
         "ObservedGeometry[0]:ObservedFaces entry 0 is not a face index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document);
        // A good block after the bad one is never reached.
        Json::Value document;
        std::ostringstream ignored;
        // The case text has to be well-formed JSON, so that the failure comes from the section and
        // not from the parser.
        ASSERT_TRUE(ParseJsonString(c.document, document, ignored));
        // The case whose value is the number 1 is left as it is, since a Json::Value holding a
        // number cannot be appended to.
        if (document["ObservedGeometry"].isArray()) {
            Json::Value good;
            for (int axis = 0; axis < 3; ++axis) {
                good["BlockAddress"].append(5);
            }
            // The empty array is set explicitly because the appended block must be valid. If it
            // were faulty itself, its absence afterwards would prove nothing.
            good["ObservedMap"] = Json::arrayValue;
            document["ObservedGeometry"].append(good);
        }
        const test::SectionRun run =
            RunSection(m_server, document.toStyledString(), session::LoadObservedGeometryCache);
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.errors, c.error);
        EXPECT_TRUE(Records(glm::vec3(0.0f)).empty());
        // The key (5, 5, 5) is the address of the appended block. Blocks with empty maps are made
        // when reached, so its absence shows the loop stopped earlier.
        EXPECT_FALSE(GetSensing().GetObservedGeometryCache()->GetBlock(glm::vec3(5.0f), false).lock());
    }
}

// Primitives are mesh nodes whose faces the cache observes and the session
// saves; they load back like any mesh node's.
TEST_F(SessionSpatialTest, ObservedFacesOfAPrimitiveLoadBack) {
    std::shared_ptr<MeshNode> primitive = AddBox();
    // Only the node type changes; the object is still a MeshNode. Its faces load, so the type
    // value alone must not decide whether a node counts as a mesh.
    primitive->SetNodeType(NodeType::Primitive);
    const std::string id = primitive->GetID().ToString();
    const test::SectionRun run = RunSection(
        m_server, OneBlock("[0, 0, 0]", R"({"NodeID": ")" + id + R"(", "MeshEntryIndex": 0, "ObservedFaces": [3, 1]})"),
        session::LoadObservedGeometryCache);
    ASSERT_TRUE(run.result) << run.errors;
    EXPECT_EQ(run.errors, "");
    const GeometryCacheBlock::RecordList records = Records(glm::vec3(0.0f));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetSource().lock(), primitive);
    EXPECT_EQ(*records[0].GetFaces(), (GeometryCacheData::FaceSet{1, 3}));
}

TEST_F(SessionSpatialTest, FacesOfANodeThatIsNoMeshAreRecordedAndRefusedByTheBlock) {
    // A NodeBase that is in the scene passes the lookup by id, so the entry fails on the kind of
    // node and not as a node that does not exist.
    auto plain = std::make_shared<NodeBase>(&GetScene(), "Plain", Uuid());
    ASSERT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(plain));
    const std::string id = plain->GetID().ToString();
    const test::SectionRun run = RunSection(
        m_server, OneBlock("[0, 0, 0]", R"({"NodeID": ")" + id + R"(", "MeshEntryIndex": 0, "ObservedFaces": [0]})"),
        session::LoadObservedGeometryCache);
    // Unlike the bad entries above, this one does not fail the section: the result is true while
    // an error is recorded. A true result alone thus does not mean that everything was loaded.
    EXPECT_TRUE(run.result);
    EXPECT_EQ(run.errors, "ObservedGeometry[0]:node " + id + " is not a mesh node");
    EXPECT_TRUE(Records(glm::vec3(0.0f)).empty());
}

// A missing device fails the whole section, with one message that names both the kind of device
// and the gizmo type.
TEST_F(SessionSpatialTest, DeviceGizmosWithoutTheirDeviceAreRefused) {
    struct Case {
        const char* gizmo;
        const char* error;
    };
    const Case cases[] = {
        {R"({"GizmoType": "Control", "Properties": {"Index": 0}})",
         "Gizmos[0]:the server runs no input device for Control gizmos"},
        {R"({"GizmoType": "Hand", "Properties": {"Index": 1}})",
         "Gizmos[0]:the server runs no hand-tracking device for Hand gizmos"},
        {R"({"GizmoType": "ImageTarget", "Properties": {"Index": "0"}})",
         "Gizmos[0]:the server runs no image-tracking device for ImageTarget gizmos"},
        {R"({"GizmoType": "EyeFixation", "Properties": {}})",
         "Gizmos[0]:the server runs no eye-tracking device for EyeFixation gizmos"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gizmo);
        const test::SectionRun run = RunSection(m_server, std::string(R"({"Gizmos": [)") + c.gizmo + "]}",
                                                [](SessionLoadContext& context) {
                                                    // LoadGizmos takes a filter as well, so the lambda
                                                    // fits it to the one-argument form that RunSection
                                                    // calls.
                                                    return session::LoadGizmos(context, kSessionFilterAll);
                                                });
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.errors, c.error);
    }
}

TEST_F(SessionSpatialTest, AStoppedLoadEndsEachSectionAtItsFirstElement) {
    AddPCF(kFirstPCF);
    // The one document gives each of the three sections an element, so each has a point at which
    // the stop can take effect.
    const std::string text = std::string(R"({"PCFs": [{"PCFID": ")") + kSecondPCF + R"("}],
        "Gizmos": [{"GizmoType": "Compass"}],
        "ObservedGeometry": [{"BlockAddress": [0, 0, 0], "ObservedMap": []}]})";
    const test::Section sections[] = {
        session::LoadPCFs,
        session::LoadObservedGeometryCache,
        [](SessionLoadContext& context) { return session::LoadGizmos(context, kSessionFilterAll); },
    };
    for (const test::Section& section : sections) {
        // The last argument requests the stop before the section runs. The result is false and the
        // cancellation is recorded like any other error.
        const test::SectionRun run = RunSection(m_server, text, section, SessionLoadContext::kRightHanded, true);
        EXPECT_FALSE(run.result);
        EXPECT_EQ(run.errors, "Loading was cancelled");
    }
    // The stop takes effect before the first element replaces anything, so the old frame is still
    // there and the document's PCF is not.
    EXPECT_EQ(PCFIds(), std::vector<Uuid>{Id(kFirstPCF)});
    EXPECT_FALSE(GetSensing().GetObservedGeometryCache()->GetBlock(glm::vec3(0.0f), false).lock());
    // Sections whose member is absent have nothing to stop.
    for (const test::Section& section : sections) {
        // The stop is still requested here, yet the result is true: a section without its member
        // returns before it looks for a stop.
        EXPECT_TRUE(RunSection(m_server, "{}", section, SessionLoadContext::kRightHanded, true).result);
    }
}

}  // namespace
}  // namespace qv
