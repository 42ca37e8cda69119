// The sample room the build packs: it loads through the room loader, its
// models keep the layout's exact dimensions and semantic types, it is a
// session with its light and its furniture alone selectable, a session saved
// after loading it again loads back whole, and the default server manifest
// opens the server in it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <json/value.h>

#include <sampleroom/sampleroomlayout.h>
#include <utils/jsonutils.h>
#include <utils/mathutils.h>

#include <dorvalescene/core/nodebase.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvaleloaders/loadermanager.h>

#include <dorvaleloaderstestsupport/loadertestsupport.h>
#include <dorvalescenetestsupport/resourcetestsupport.h>

namespace qv {
namespace {

using namespace sampleroom;

// Loads the packed archive under an id made here, finds the room by that id and compares its
// children's meshes with the layout header's constants. A changed dimension is followed without an
// edit; a new surface needs an entry in the table below.
TEST(SampleRoom, LoadsWithTheLayoutsDimensionsAndTypes) {
    test::LoaderBench bench;
    const Uuid id = NodeBase::GetNewID();
    // The last argument clears the scene before loading. A failed load ends the test, since
    // nothing after it would have a room to look at, and the loader's own error text goes into the
    // message.
    ASSERT_TRUE(bench.Loaders().GetRoomLoader().LoadRoom(QV_SAMPLEROOM_ARCHIVE, &bench.Server(), id,
                                                                      false, true))
        << bench.Loaders().TakeLoadErrors();
    std::shared_ptr<NodeBase> room = bench.GetScene().GetNode(id).lock();
    ASSERT_NE(room, nullptr);
    EXPECT_EQ(room->GetName(), kRoomNodeName);

    // Keying by name frees the checks from the order of the children. Eight children of which two
    // shared a name would give seven entries, so the size check below catches a repeated name as
    // well as an absent surface.
    std::map<std::string, std::shared_ptr<Mesh>> meshes;
    const auto children = room->GetChildren();
    for (const std::weak_ptr<NodeBase>& weak : *children) {
        auto node = std::dynamic_pointer_cast<MeshNode>(weak.lock());
        ASSERT_NE(node, nullptr);
        meshes[node->GetName()] = node->GetMesh();
    }
    ASSERT_EQ(meshes.size(), 8u);
    struct Expected {
        const char* name;
        int32_t flags;
        glm::vec3 min;
        glm::vec3 max;
    };
    // Floor, ceiling and walls are flat, so minimum and maximum agree on one axis: the floor has
    // kFloorY at both ends, the north wall kMinZ. The table's box reaches down to the floor.
    const Expected expected[] = {
        {"Floor", 0x80, {kMinX, kFloorY, kMinZ}, {kMaxX, kFloorY, kMaxZ}},
        {"Ceiling", 0x40, {kMinX, kCeilingY, kMinZ}, {kMaxX, kCeilingY, kMaxZ}},
        {"WallNorth", 0x100, {kMinX, kFloorY, kMinZ}, {kMaxX, kCeilingY, kMinZ}},
        {"WallSouth", 0x100, {kMinX, kFloorY, kMaxZ}, {kMaxX, kCeilingY, kMaxZ}},
        {"WallWest", 0x100, {kMinX, kFloorY, kMinZ}, {kMinX, kCeilingY, kMaxZ}},
        {"WallEast", 0x100, {kMaxX, kFloorY, kMinZ}, {kMaxX, kCeilingY, kMaxZ}},
        {"Table", 0, {kTableTop.minX, kFloorY, kTableTop.minZ}, {kTableTop.maxX, kTableTopY, kTableTop.maxZ}},
        {"Cabinet", 0, {kCabinet.minX, kCabinet.minY, kCabinet.minZ}, {kCabinet.maxX, kCabinet.maxY, kCabinet.maxZ}},
    };
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.name);
        // Indexing the map with an absent name inserts a null pointer, which this catches before
        // the dereference below. Eight entries and eight expected names found mean the room has no
        // other mesh name.
        ASSERT_NE(meshes[e.name], nullptr);
        EXPECT_EQ(meshes[e.name]->GetSemanticFlags(), e.flags);
        const AABB box = meshes[e.name]->GetAABB();
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(box.min[axis], e.min[axis], 1e-5f) << axis;
            EXPECT_NEAR(box.max[axis], e.max[axis], 1e-5f) << axis;
        }
    }
    // The table stands off the room's centre lines.
    EXPECT_GT(kTableTop.minX, 0.0f);
    // The whole top thus lies in one quarter of the room. A table centred on an axis would keep
    // its box if a load mirrored that axis, and the comparison above could not tell.
    EXPECT_LT(kTableTop.maxZ, 0.0f);
}

// What a cleared scene held is freed: cycles of loading the room, adding it
// again and clearing (as the clear command does, deferred to the next
// update) come back each time to the registries' counts before the first
// load, and every node of the cleared rooms is gone.
TEST(SampleRoom, LoadAddAndClearCyclesFreeWhatTheRoomsHeld) {
    test::LoaderBench bench;
    Scene& scene = bench.GetScene();
    RoomLoader& rooms = bench.Loaders().GetRoomLoader();
    std::shared_ptr<ResourceManager> resources = scene.GetResourceManager();
    auto counts = [&resources] {
        return std::vector<size_t>{resources->GetAllMeshes().size(), resources->GetAllMaterials().size(),
                                   resources->GetAllTextures().size()};
    };
    // An update before the baseline lets work the scene has deferred take effect first, so that it
    // is not mistaken later for something the rooms left behind.
    scene.Update(16);
    const std::vector<size_t> before = counts();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        // This load clears the scene and the next one adds to it, each under a fresh id, so two
        // rooms stand side by side when the nodes are collected.
        ASSERT_TRUE(rooms.LoadRoom(QV_SAMPLEROOM_ARCHIVE, &bench.Server(), NodeBase::GetNewID(), false, true))
            << bench.Loaders().TakeLoadErrors();
        ASSERT_TRUE(rooms.LoadRoom(QV_SAMPLEROOM_ARCHIVE, &bench.Server(), NodeBase::GetNewID(), false, false))
            << bench.Loaders().TakeLoadErrors();
        scene.Update(16);
        EXPECT_GT(counts()[0], before[0]);
        // Weak pointers watch the nodes without owning them; shared ones would keep the nodes
        // alive and make the final count fail on their own account.
        std::vector<std::weak_ptr<NodeBase>> nodes;
        scene.GetRoomSceneGraph()->ForEachNode([&nodes](std::shared_ptr<NodeBase>& node, int) {
            nodes.push_back(node);
        });
        // Each room brings its own node and eight models, nine together, so two rooms give at
        // least 18. Lights add to that, hence no exact count.
        EXPECT_GE(nodes.size(), 2u * 9u);

        scene.ClearScene(false, true, true);
        scene.Update(16);
        EXPECT_TRUE(scene.GetRoomSceneGraph()->IsEmpty());
        EXPECT_EQ(counts(), before);
        size_t alive = 0;
        for (const std::weak_ptr<NodeBase>& node : nodes) {
            alive += node.expired() ? 0 : 1;
        }
        EXPECT_EQ(alive, 0u);
    }
}

// The archive holds a session (the current room format), which loads
// without a load error. Picking takes the furniture, never the shell, and the
// one light hangs below the ceiling's centre.
TEST(SampleRoom, IsASessionWithItsLightAndItsFurnitureAloneSelectable) {
    test::LoaderBench bench;
    const Uuid id = NodeBase::GetNewID();
    LoaderManager& loaders = bench.Loaders();
    ASSERT_TRUE(loaders.GetRoomLoader().LoadRoom(QV_SAMPLEROOM_ARCHIVE, &bench.Server(), id, false, true))
        << loaders.TakeLoadErrors();
    EXPECT_EQ(loaders.TakeLoadErrors(), "");
    std::string folder;
    // The manifest is read from the folder the archive was unpacked into, after the load above.
    // The file name is appended without a separator, so the returned folder has to end in one.
    ASSERT_TRUE(RoomLoader::GetExtractionPath(QV_SAMPLEROOM_ARCHIVE, folder));
    Json::Value manifest;
    ASSERT_TRUE(GetJsonRootOfFile(folder + "RoomInfo.json", manifest));
    EXPECT_EQ(manifest["ManifestType"], Json::Value("Session"));

    std::shared_ptr<NodeBase> room = bench.GetScene().GetNode(id).lock();
    ASSERT_NE(room, nullptr);
    EXPECT_TRUE(room->IsSelectable());
    const std::set<std::string> furniture = {"Table", "Cabinet"};
    for (const std::weak_ptr<NodeBase>& weak : *room->GetChildren()) {
        std::shared_ptr<NodeBase> node = weak.lock();
        ASSERT_NE(node, nullptr);
        // Comparing two booleans checks both directions at once: Table has to be selectable (count
        // 1) and Floor must not be (count 0).
        EXPECT_EQ(node->IsSelectable(), furniture.count(node->GetName()) == 1) << node->GetName();
    }

    std::vector<std::shared_ptr<LightNode>> lights;
    for (const std::weak_ptr<LightNode>& weak : bench.GetScene().GetRoomSceneGraph()->GetLightNodes()) {
        if (std::shared_ptr<LightNode> light = weak.lock()) {
            lights.push_back(light);
        }
    }
    ASSERT_EQ(lights.size(), 1u);
    LightNode& light = *lights[0];
    EXPECT_EQ(light.GetName(), "Room Light");
    EXPECT_EQ(light.GetLightType(), LightType::Point);
    EXPECT_EQ(light.GetWorldPosition(), glm::vec3(0.0f, kLightY, 0.0f));
    EXPECT_EQ(light.GetColor(), glm::vec3(1.0f, 0.97f, 0.9f));
    EXPECT_EQ(light.GetRange(), 8.0f);
    EXPECT_EQ(light.GetIntensity(), 1.0f);
}

TEST(SampleRoom, TheDefaultManifestOpensInItStandingTheUserInside) {
    Json::Value manifest;
    ASSERT_TRUE(GetJsonRootOfFile(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json", manifest));
    const Json::Value& settings = manifest["ConfigurationSettings"];
    EXPECT_EQ(settings["DefaultRoomPath"].asString(), kDataRelativePath);
    const Json::Value& start = settings["HeadposeStartingPosition"];
    ASSERT_EQ(start.size(), 3u);
    EXPECT_FLOAT_EQ(start[0].asFloat(), kHeadStartX);
    EXPECT_FLOAT_EQ(start[1].asFloat(), kHeadStartY);
    EXPECT_FLOAT_EQ(start[2].asFloat(), kHeadStartZ);
    const Json::Value& rotation = settings["HeadposeStartingRotation"];
    ASSERT_EQ(rotation.size(), 3u);
    EXPECT_FLOAT_EQ(rotation[0].asFloat(), kHeadStartPitch);
    EXPECT_FLOAT_EQ(rotation[1].asFloat(), kHeadStartYaw);
    EXPECT_FLOAT_EQ(rotation[2].asFloat(), 0.0f);
    // These compare the layout's constants with one another. The bounds are strict, so a head
    // exactly on a wall plane fails; the lower bound on its height stands in the view test.
    EXPECT_GT(kHeadStartX, kMinX);
    EXPECT_LT(kHeadStartX, kMaxX);
    EXPECT_LT(kHeadStartY, kCeilingY);
    EXPECT_GT(kHeadStartZ, kMinZ);
    EXPECT_LT(kHeadStartZ, kMaxZ);
}

// The first device view (the device-view camera's 45 degrees, square) from
// the start pose holds the furniture: the middle of the table top and of the
// cabinet's top and front, and three of the four corners of each.
TEST(SampleRoom, TheFirstDeviceViewShowsTheTableAndTheCabinet) {
    const glm::vec3 head(kHeadStartX, kHeadStartY, kHeadStartZ);
    const glm::quat rotation = QuatFromEulerDegrees(glm::vec3(kHeadStartPitch, kHeadStartYaw, 0.0f));
    // The head's world transform turns first and then moves to the start position. Its inverse
    // takes world points into the camera's space, where the view direction is the negative z axis.
    const glm::mat4 view = glm::inverse(glm::translate(glm::mat4(1.0f), head) * glm::mat4_cast(rotation));
    const glm::mat4 projection = glm::perspective(glm::radians(45.0f), 1.0f, 0.1f, 100.0f);
    // A point is in view when its clip x and y lie within plus or minus w, the distance ahead. At
    // 45 degrees the half width is tan(22.5), about 0.414 per unit, so two units ahead the view
    // reaches about 0.83 to each side. Clip z is not tested, so the near and far planes reject
    // nothing.
    auto inView = [&](const glm::vec3& point) {
        const glm::vec4 clip = projection * view * glm::vec4(point, 1.0f);
        return clip.w > 0.0f && std::abs(clip.x) <= clip.w && std::abs(clip.y) <= clip.w;
    };
    const struct {
        const char* name;
        glm::vec3 middle;
        std::vector<glm::vec3> corners;
    } faces[] = {
        {"table top",
         {(kTableTop.minX + kTableTop.maxX) / 2, kTableTopY, (kTableTop.minZ + kTableTop.maxZ) / 2},
         {{kTableTop.minX, kTableTopY, kTableTop.minZ},
          {kTableTop.maxX, kTableTopY, kTableTop.minZ},
          {kTableTop.minX, kTableTopY, kTableTop.maxZ},
          {kTableTop.maxX, kTableTopY, kTableTop.maxZ}}},
        {"cabinet top",
         {(kCabinet.minX + kCabinet.maxX) / 2, kCabinet.maxY, (kCabinet.minZ + kCabinet.maxZ) / 2},
         {{kCabinet.minX, kCabinet.maxY, kCabinet.minZ},
          {kCabinet.maxX, kCabinet.maxY, kCabinet.minZ},
          {kCabinet.minX, kCabinet.maxY, kCabinet.maxZ},
          {kCabinet.maxX, kCabinet.maxY, kCabinet.maxZ}}},
        {"cabinet front",
         {(kCabinet.minX + kCabinet.maxX) / 2, (kCabinet.minY + kCabinet.maxY) / 2, kCabinet.maxZ},
         {{kCabinet.minX, kCabinet.maxY, kCabinet.maxZ},
          {kCabinet.maxX, kCabinet.maxY, kCabinet.maxZ},
          {kCabinet.minX, kCabinet.minY, kCabinet.maxZ},
          {kCabinet.maxX, kCabinet.minY, kCabinet.maxZ}}},
    };
    for (const auto& face : faces) {
        EXPECT_TRUE(inView(face.middle)) << face.name;
        int seen = 0;
        // The viewing pyramid is convex, so three corners in view bring the triangle between them,
        // half the face, into view with them. The fourth corner may fall outside.
        for (const glm::vec3& corner : face.corners) {
            seen += inView(corner) ? 1 : 0;
        }
        EXPECT_GE(seen, 3) << face.name;
    }
    // Standing height, inside the room.
    EXPECT_GT(kHeadStartY, 1.4f);
}

// A room loaded again (with or without clearing the scene first) reuses the
// models it loaded before; a session saved after any such sequence names
// every model's media and loads back whole.
TEST(SampleRoom, ASessionSavedAfterTheRoomLoadedAgainLoadsBackWhole) {
    // Each entry is the clear flag of one load, in order. {false, false} leaves two rooms to save,
    // while {true, false, true} adds a second room and then replaces both with a third load. A
    // sequence needs at least two loads to exercise the reuse.
    const std::vector<std::vector<bool>> sequences = {{false, true}, {true, true}, {false, false}, {true, false, true}};
    for (const std::vector<bool>& clears : sequences) {
        SCOPED_TRACE(::testing::PrintToString(clears));
        test::LoaderBench bench;
        test::TempDirectory directory;
        RoomLoader& rooms = bench.Loaders().GetRoomLoader();
        for (const bool clear : clears) {
            ASSERT_TRUE(rooms.LoadRoom(QV_SAMPLEROOM_ARCHIVE, &bench.Server(), NodeBase::GetNewID(), false, clear))
                << bench.Loaders().TakeLoadErrors();
        }
        const std::string path = directory.Path("rooms.session");
        ASSERT_TRUE(bench.Server().SaveSession(path, kSessionFilterAll));

        Json::Value session;
        ASSERT_TRUE(GetJsonRootOfFile(path, session));
        std::set<std::string> media;
        for (const Json::Value& entry : session["Media"]) {
            media.insert(entry["MediaID"].asString());
        }
        // Nodes nest under their parents' "Children".
        int models = 0;
        // An explicit stack walks the tree to any depth. It holds pointers into the parsed
        // document, which stay valid because the document is not changed during the walk.
        std::vector<const Json::Value*> nodes;
        for (const Json::Value& node : session["SceneGraph"]) {
            nodes.push_back(&node);
        }
        while (!nodes.empty()) {
            const Json::Value& node = *nodes.back();
            nodes.pop_back();
            // Reading through a const reference, an absent Properties or MediaID gives a null
            // value instead of inserting a key, so nodes without media fall through the string
            // check.
            const Json::Value& id = node["Properties"]["MediaID"];
            if (id.isString()) {
                ++models;
                EXPECT_EQ(media.count(id.asString()), 1u) << node["Name"].asString();
            }
            for (const Json::Value& child : node["Children"]) {
                nodes.push_back(&child);
            }
        }
        // One room has eight models and a sequence that keeps two rooms has more, so this is a
        // lower bound. It also shows that the walk found models to check.
        EXPECT_GE(models, 8);

        ASSERT_TRUE(bench.Loaders().GetSessionLoader().LoadSession(path, &bench.Server(), false, true,
                                                                                Uuid(), kSessionFilterAll, false))
            << bench.Loaders().TakeLoadErrors();
        EXPECT_EQ(bench.Loaders().TakeLoadErrors(), "");
    }
}

}  // namespace
}  // namespace qv
