// Rooms saved as sessions, loaded through the room loader: the room node
// takes the id and the name its load asks for, every other node a fresh id,
// so the same room loads twice side by side; a session loaded as a session
// keeps its ids; models find the files their own room names.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <json/value.h>
#include <sparsedeviceevents.pb.h>

#include <utils/jsonutils.h>
#include <utils/osutils.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalescene/resources/mediarecord.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>

namespace qv {
namespace {

using test::LoaderBench;
using test::TempDirectory;
using test::WriteTextFile;

const char* kSavedMediaId = "6d000000-0000-4000-8000-000000000001";
const char* kSavedLightId = "6e000000-0000-4000-8000-000000000001";
const char* kSavedRoomId = "6e000000-0000-4000-8000-000000000002";
const char* kSavedDeskId = "6e000000-0000-4000-8000-000000000003";
const char* kSavedGroupId = "6e000000-0000-4000-8000-000000000004";
const char* kSavedLampId = "6e000000-0000-4000-8000-000000000005";

// A quad of 5 m a side: two faces, as the observed geometry below names.
const char* kQuadObj = "v 0 0 0\nv 5 0 0\nv 5 5 0\nv 0 5 0\nf 1 2 3\nf 1 3 4\n";

std::string Sha256Of(const std::string& path) {
    MediaRecord record;
    Uuid id;
    if (!record.AddMediaID(path, MediaRecord::HashType::SHA256, id, Uuid(), Uuid(), "")) {
        return "";
    }
    return record.GetEntries()[id].hash;
}

// A room saved as a session: a light, then the room node holding a desk that
// cannot be selected and a group with a lamp, both of the one model file, and
// faces of the desk that the meshing observed.
std::string SavedRoom(const std::string& modelFile, const std::string& hash) {
    const std::string s(kSavedMediaId);
    return std::string(R"({"ManifestType": "Session", "Version": 2, "Handedness": "Right", "RootPath": "./",
  "Media": [{"MediaID": ")") + s + R"(", "Path": "./)" + modelFile + R"(", "HashType": "SHA256", "Hash": ")" +
           hash + R"("}],
  "SceneGraph": [
    {"NodeID": ")" + kSavedLightId + R"(", "NodeType": "Light", "NodeName": "Ceiling light", "ObjectType": "Light",
     "Pos": [0, 2, 0], "Properties": {"LightType": "Point", "Color": [1, 1, 1], "Intensity": 1, "Range": 5}},
    {"NodeID": ")" + kSavedRoomId + R"(", "NodeType": "Room", "NodeName": "Saved name", "ObjectType": "Room",
     "Children": [
      {"NodeID": ")" + kSavedDeskId + R"(", "NodeType": "Model", "NodeName": "Desk", "ObjectType": "Object",
       "Selectable": false, "Properties": {"MediaID": ")" + s + R"("}},
      {"NodeID": ")" + kSavedGroupId + R"(", "NodeType": "Node", "NodeName": "Group", "ObjectType": "Node",
       "Children": [
        {"NodeID": ")" + kSavedLampId + R"(", "NodeType": "Model", "NodeName": "Lamp", "ObjectType": "Object",
         "Pos": [1, 0, 0], "Properties": {"MediaID": ")" + s + R"("}}]}]}],
  "ObservedGeometry": [{"BlockAddress": [0, 0, 0],
    "ObservedMap": [{"NodeID": ")" + kSavedDeskId + R"(", "MeshEntryIndex": 0, "ObservedFaces": [0, 1]}]}]})";
}

// Writes a saved room named stem (".room" archive or ".session" manifest)
// into dir with model as its one model file; returns the room file's path
// and sets manifestPath to where its manifest will be read from.
std::string WriteSavedRoom(const TempDirectory& dir, const std::string& stem, const std::string& kind,
                           const std::string& model, std::string& manifestPath) {
    const std::string modelPath = dir.Path(stem + ".obj");
    if (!WriteTextFile(modelPath, model)) {
        return "";
    }
    const std::string manifest = SavedRoom(stem + ".obj", Sha256Of(modelPath));
    if (kind == "archive") {
        const std::string path = dir.Path(stem + ".room");
        test::ZipWriter zip;
        zip.AddFile("RoomInfo.json", manifest);
        zip.AddFile(stem + ".obj", model);
        std::string folder;
        if (!zip.Write(path) || !RoomLoader::GetExtractionPath(path, folder)) {
            return "";
        }
        manifestPath = folder + "RoomInfo.json";
        return path;
    }
    const std::string path = dir.Path(stem + ".session");
    manifestPath = path;
    return WriteTextFile(path, manifest) ? path : "";
}

// Every node of the room graph by id.
std::map<Uuid, std::shared_ptr<NodeBase>> RoomGraphNodes(Scene& scene) {
    std::map<Uuid, std::shared_ptr<NodeBase>> nodes;
    scene.GetRoomSceneGraph()->ForEachNode(
        [&nodes](std::shared_ptr<NodeBase>& node, int) { nodes[node->GetID()] = node; });
    return nodes;
}

std::shared_ptr<NodeBase> ChildNamed(const std::shared_ptr<NodeBase>& node, const std::string& name) {
    for (const std::weak_ptr<NodeBase>& weak : *node->GetChildren()) {
        std::shared_ptr<NodeBase> child = weak.lock();
        if (child && child->GetName() == name) {
            return child;
        }
    }
    return nullptr;
}

Uuid SavedId(const char* text) {
    Uuid id;
    EXPECT_TRUE(Uuid::FromString(text, id));
    return id;
}

TEST(SessionRoom, EachLoadGetsTheAskedIdTheFilesNameAndFreshIdsWhileASessionKeepsItsIds) {
    for (const std::string kind : {"archive", "manifest"}) {
        for (const bool asynchronous : {false, true}) {
            SCOPED_TRACE(kind + (asynchronous ? " asynchronous" : " synchronous"));
            TempDirectory dir;
            std::string manifestPath;
            const std::string path = WriteSavedRoom(dir, "Office", kind, test::CubeObj(), manifestPath);
            ASSERT_FALSE(path.empty());
            LoaderBench bench;
            LoaderManager& loaders = bench.Loaders();
            // As "add room" loads: the scene kept, an id asked for.
            const Uuid ids[2] = {NodeBase::GetNewID(), NodeBase::GetNewID()};
            for (const Uuid& id : ids) {
                ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), id, asynchronous, false));
                ASSERT_TRUE(bench.WaitIdle());
            }
            EXPECT_EQ(loaders.TakeLoadErrors(), "");
            ASSERT_TRUE(bench.Events().WaitFor(sd::RoomLoadCompletedEvent().GetTypeName(), 2, 10000));

            const std::map<Uuid, std::shared_ptr<NodeBase>> nodes = RoomGraphNodes(bench.GetScene());
            // Two lights and two rooms of a desk, a group and a lamp, each
            // under an id of its own, none the file's.
            EXPECT_EQ(nodes.size(), 10u);
            for (const char* saved : {kSavedLightId, kSavedRoomId, kSavedDeskId, kSavedGroupId, kSavedLampId}) {
                EXPECT_EQ(nodes.count(SavedId(saved)), 0u) << saved;
            }
            for (const Uuid& id : ids) {
                ASSERT_EQ(nodes.count(id), 1u);
                const std::shared_ptr<NodeBase>& room = nodes.at(id);
                EXPECT_EQ(room->GetNodeType(), NodeType::RoomNode);
                EXPECT_EQ(room->GetName(), "Office");
                std::shared_ptr<NodeBase> desk = ChildNamed(room, "Desk");
                std::shared_ptr<NodeBase> group = ChildNamed(room, "Group");
                ASSERT_NE(desk, nullptr);
                ASSERT_NE(group, nullptr);
                std::shared_ptr<NodeBase> lamp = ChildNamed(group, "Lamp");
                ASSERT_NE(lamp, nullptr);
                EXPECT_FALSE(desk->IsSelectable());
                EXPECT_TRUE(lamp->IsSelectable());
                EXPECT_TRUE(room->IsSelectable());
            }

            // Loaded as a session, the file restores the scene it saved.
            ASSERT_TRUE(loaders.GetSessionLoader().LoadSession(manifestPath, &bench.Server(), false, true, Uuid(),
                                                               kSessionFilterAll, false))
                << loaders.TakeLoadErrors();
            EXPECT_EQ(loaders.TakeLoadErrors(), "");
            std::shared_ptr<NodeBase> room = bench.GetScene().GetNode(SavedId(kSavedRoomId)).lock();
            ASSERT_NE(room, nullptr);
            EXPECT_EQ(room->GetName(), "Saved name");
            EXPECT_NE(bench.GetScene().GetNode(SavedId(kSavedLampId)).lock(), nullptr);
            EXPECT_EQ(bench.GetScene().GetNode(ids[0]).lock(), nullptr);
        }
    }
}

// Two rooms whose files give their models the same media id: the record
// keeps the id for the first room's file and gives the second another; the
// second room's models still load the file their own room holds.
TEST(SessionRoom, ModelsLoadTheirOwnRoomsFileWhenItsMediaIdIsTaken) {
    TempDirectory dir;
    std::string manifestPath;
    const std::string office = WriteSavedRoom(dir, "Office", "archive", test::CubeObj(), manifestPath);
    const std::string lobby = WriteSavedRoom(dir, "Lobby", "archive", kQuadObj, manifestPath);
    ASSERT_FALSE(office.empty());
    ASSERT_FALSE(lobby.empty());
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    const Uuid officeId = NodeBase::GetNewID();
    const Uuid lobbyId = NodeBase::GetNewID();
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(office, &bench.Server(), officeId, false, false));
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(lobby, &bench.Server(), lobbyId, false, false));
    EXPECT_EQ(loaders.TakeLoadErrors(), "");

    const struct {
        Uuid room;
        float width;
    } rooms[] = {{officeId, 1.0f}, {lobbyId, 5.0f}};
    for (const auto& room : rooms) {
        std::shared_ptr<NodeBase> node = bench.GetScene().GetNode(room.room).lock();
        ASSERT_NE(node, nullptr);
        SCOPED_TRACE(node->GetName());
        auto desk = std::dynamic_pointer_cast<MeshNode>(ChildNamed(node, "Desk"));
        ASSERT_NE(desk, nullptr);
        ASSERT_NE(desk->GetMesh(), nullptr);
        const AABB box = desk->GetMesh()->GetAABB();
        EXPECT_NEAR(box.max.x - box.min.x, room.width, 1e-5f);
    }
}

// A session saved in a room, loaded into a scene that holds that room
// already (a session named on the command line beside the default room):
// the record gives the room's archive the id it had there, not the one the
// session saved, and the session's models, which name the archive as their
// root by the saved id, still find their files in its folder. Both orders
// of the two loads, and both at once.
TEST(SessionRoom, ASessionSavedInARoomLoadsWholeBesideThatRoom) {
    TempDirectory dir;
    std::string manifestPath;
    const std::string room = WriteSavedRoom(dir, "Office", "archive", test::CubeObj(), manifestPath);
    ASSERT_FALSE(room.empty());
    const std::string saved = dir.Path("saved.session");
    {
        LoaderBench bench;
        ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(room, &bench.Server(), Uuid(), false, true));
        ASSERT_TRUE(bench.Server().SaveSession(saved, kSessionFilterAll));
    }
    const std::string sessionEvent = sd::SessionLoadCompletedEvent().GetTypeName();
    const std::string roomEvent = sd::RoomLoadCompletedEvent().GetTypeName();
    for (const char* order : {"room first", "session first", "at once"}) {
        SCOPED_TRACE(order);
        LoaderBench bench;
        LoaderManager& loaders = bench.Loaders();
        const std::string what = order;
        const bool atOnce = what == "at once";
        const auto loadRoom = [&] {
            return loaders.GetRoomLoader().LoadRoom(room, &bench.Server(), Uuid(), atOnce, false);
        };
        const auto loadSession = [&] {
            return loaders.GetSessionLoader().LoadSession(saved, &bench.Server(), atOnce, false, Uuid(),
                                                          kSessionFilterAll, true);
        };
        if (what == "session first") {
            ASSERT_TRUE(loadSession());
            ASSERT_TRUE(loadRoom());
        } else {
            ASSERT_TRUE(loadRoom());
            ASSERT_TRUE(loadSession());
        }
        ASSERT_TRUE(bench.Events().WaitFor(sessionEvent, 1, 10000));
        ASSERT_TRUE(bench.Events().WaitFor(roomEvent, 1, 10000));
        ASSERT_TRUE(bench.WaitIdle());
        EXPECT_EQ(loaders.TakeLoadErrors(), "");
        sd::SessionLoadCompletedEvent session;
        ASSERT_TRUE(session.ParseFromString(bench.Events().Payloads(sessionEvent).front()));
        EXPECT_TRUE(session.success());
        // Every model of both loads has its mesh.
        int models = 0;
        bench.GetScene().GetRoomSceneGraph()->ForEachNode([&](std::shared_ptr<NodeBase>& node, int) {
            if (auto model = std::dynamic_pointer_cast<MeshNode>(node); model && model->GetName() != "Ceiling light") {
                ++models;
                EXPECT_NE(model->GetMesh(), nullptr) << model->GetName();
            }
        });
        EXPECT_EQ(models, 4);
    }
}

// What the session format cannot otherwise say: a node that cannot be
// selected is saved so, and loads back so; a selectable one saves no key.
TEST(SessionRoom, ASavedSceneKeepsWhichNodesCannotBeSelected) {
    TempDirectory dir;
    std::string manifestPath;
    const std::string path = WriteSavedRoom(dir, "Office", "archive", test::CubeObj(), manifestPath);
    ASSERT_FALSE(path.empty());
    LoaderBench bench;
    LoaderManager& loaders = bench.Loaders();
    const Uuid id = NodeBase::GetNewID();
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(path, &bench.Server(), id, false, true));
    const std::string saved = dir.Path("saved.session");
    ASSERT_TRUE(bench.Server().SaveSession(saved, kSessionFilterAll));

    Json::Value session;
    ASSERT_TRUE(GetJsonRootOfFile(saved, session));
    std::map<std::string, Json::Value> byName;
    std::vector<Json::Value> open;
    for (const Json::Value& node : session["SceneGraph"]) {
        open.push_back(node);
    }
    while (!open.empty()) {
        const Json::Value node = open.back();
        open.pop_back();
        byName[node["NodeName"].asString()] = node;
        for (const Json::Value& child : node["Children"]) {
            open.push_back(child);
        }
    }
    ASSERT_EQ(byName.count("Desk"), 1u);
    EXPECT_EQ(byName["Desk"]["Selectable"], Json::Value(false));
    for (const char* selectable : {"Office", "Group", "Lamp", "Ceiling light"}) {
        ASSERT_EQ(byName.count(selectable), 1u) << selectable;
        EXPECT_FALSE(byName[selectable].isMember("Selectable")) << selectable;
    }

    ASSERT_TRUE(loaders.GetSessionLoader().LoadSession(saved, &bench.Server(), false, true, Uuid(), kSessionFilterAll,
                                                       false))
        << loaders.TakeLoadErrors();
    std::shared_ptr<NodeBase> room = bench.GetScene().GetNode(id).lock();
    ASSERT_NE(room, nullptr);
    std::shared_ptr<NodeBase> desk = ChildNamed(room, "Desk");
    std::shared_ptr<NodeBase> group = ChildNamed(room, "Group");
    ASSERT_NE(desk, nullptr);
    ASSERT_NE(group, nullptr);
    std::shared_ptr<NodeBase> lamp = ChildNamed(group, "Lamp");
    ASSERT_NE(lamp, nullptr);
    EXPECT_FALSE(desk->IsSelectable());
    EXPECT_TRUE(lamp->IsSelectable());
}

}  // namespace
}  // namespace qv
