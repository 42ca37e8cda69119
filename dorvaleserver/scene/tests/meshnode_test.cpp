// Tests of mesh nodes without graphics: loading model files written by the
// test (meshes shared by path, materials and their names, the media record),
// failures, shader slots, material lists and boxes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/shaders/sceneshaders.h>
#include <dorvalescene/resources/mediarecord.h>

#include <dorvalemodelimporttestsupport/imagefiles.h>
#include <dorvalescenetestsupport/resourcetestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// Two objects, each with its own material from the library; the importer
// adds a default material in front of them.
constexpr char kChairObj[] = R"(mtllib chair.mtl
o Seat
v 0 0 0
v 1 0 0
v 1 0 1
v 0 0 1
v 0 1 1
v 1 1 1
usemtl Wood
f 1 2 3
f 1 3 4
o Back
usemtl Metal
f 4 3 6
f 4 6 5
)";

// The mtllib line of kChairObj names this text's file, so the two must be written side by side.
// The blue parts, 0.1 and 0.8, lie far apart: comparing them shows that each material got its own
// colour without fixing the converted values.
constexpr char kChairMtl[] = R"(newmtl Wood
Kd 0.5 0.25 0.1
newmtl Metal
Kd 0.8 0.8 0.8
)";

// One triangle under a root node called "RootNode", with a material that
// has no name.
constexpr char kTableGltf[] = R"({"asset":{"version":"2.0"},
 "scene":0,"scenes":[{"nodes":[0]}],
 "nodes":[{"name":"RootNode","mesh":0}],
 "meshes":[{"primitives":[{"attributes":{"POSITION":0},"material":0}]}],
 "materials":[{}],
 "buffers":[{"byteLength":36,
   "uri":"data:application/octet-stream;base64,AAAAAAAAAAAAAAAAAACAPwAAAAAAAAAAAAAAAAAAgD8AAAAA"}],
 "bufferViews":[{"buffer":0,"byteLength":36}],
 "accessors":[{"bufferView":0,"componentType":5126,"count":3,"type":"VEC3","min":[0,0,0],"max":[1,1,0]}]})";

// Gets the expected hash from the system's sha256sum command, so the recorded hash is checked
// against an independent result. If the command cannot be started, the empty string returned makes
// the comparison fail.
std::string MeshNodeSha256sum(const std::string& path) {
    FILE* pipe = popen(("sha256sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    char buffer[65] = {};
    // The output begins with the 64 hex digits of the digest, followed by the file name, which is
    // left unread. A short read gives a shorter string, which cannot match.
    size_t read = fread(buffer, 1, 64, pipe);
    pclose(pipe);
    return std::string(buffer, read);
}

// Keeps the order and length of the list by giving empty slots a placeholder, so comparing names
// also checks positions.
std::vector<std::string> Names(const std::vector<std::shared_ptr<Material>>& materials) {
    std::vector<std::string> names;
    for (const auto& material : materials) {
        names.push_back(material ? material->GetName() : "<none>");
    }
    return names;
}

// GoogleTest builds a new fixture for each test, so the directory and the scene's resources and
// media record start fresh, and the tests can expect exact counts. Within one test, all loads
// share the same scene, which is what lets a later load find an earlier one's mesh.
class MeshNodeLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        Write("chair.obj", kChairObj);
        Write("chair.mtl", kChairMtl);
        Write("table.gltf", kTableGltf);
    }

    // Writes the string by its full length in binary mode, so zero bytes survive. The stream
    // closes on return, so the contents are on file before a load reads them.
    void Write(const std::string& name, const std::string& contents) {
        std::ofstream file(m_dir.Path(name), std::ios::binary);
        file << contents;
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // load the node is still returned. The node starts as "unnamed", so a name seen later came
    // from the load. The 3 is the semantic flags value that tests look for on the mesh and its
    // entries.
    std::shared_ptr<MeshNode> Load(const std::string& name, bool registerMedia, bool uniqueMaterialNames) {
        auto node = std::make_shared<MeshNode>(&m_scene, "unnamed", Uuid());
        EXPECT_TRUE(node->LoadMeshFromFile(m_dir.Path(name), registerMedia, Uuid(), uniqueMaterialNames, 3));
        return node;
    }

    test::TempDirectory m_dir;
    Scene m_scene;
};

TEST_F(MeshNodeLoadTest, LoadsTheModelsMeshMaterialsNameAndMedia) {
    auto node = Load("chair.obj", true, false);
    const std::string path = m_dir.Path("chair.obj");

    // The importer names the root after the file.
    EXPECT_EQ(node->GetName(), "chair.obj");
    std::shared_ptr<Mesh> mesh = node->GetMesh();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetName(), path);
    // The mesh is filed under its full path, which is the key that lets a second load of the file
    // share it.
    EXPECT_EQ(m_scene.GetResourceManager()->GetMeshByName(path), mesh);
    const Mesh::EntryList entries = mesh->GetMeshEntries();
    ASSERT_EQ(entries.size(), 2u);
    // Index 0 is the importer's default material, so Wood is 1 and Metal is 2. These numbers index
    // the node's material list, whose order is checked below.
    EXPECT_EQ(entries[0]->GetMaterialIndex(), 1);
    EXPECT_EQ(entries[1]->GetMaterialIndex(), 2);
    EXPECT_EQ(mesh->GetSemanticFlags(), 3);
    EXPECT_EQ(entries[1]->GetSemanticFlags(), 3);
    // The seat lies flat at y 0 and the back rises to y 1, so the box reaches (1,1,1) only if both
    // entries are joined.
    EXPECT_TRUE(Near(mesh->GetAABB().min, {0, 0, 0}));
    EXPECT_TRUE(Near(mesh->GetAABB().max, {1, 1, 1}));

    EXPECT_EQ(Names(node->GetMaterials()),
              (std::vector<std::string>{path + "_mat_DefaultMaterial", path + "_mat_Wood", path + "_mat_Metal"}));
    // The library's colours reach the materials (made linear).
    EXPECT_LT(node->GetMaterials()[1]->GetDiffuse().b, node->GetMaterials()[2]->GetDiffuse().b);
    // The caller chooses the shaders.
    EXPECT_TRUE(node->GetShaders().empty());

    const MediaRecord::Entries media = m_scene.GetMediaRecord()->GetEntries();
    ASSERT_EQ(media.size(), 1u);
    // Checked before the lookup, since at() throws when the id is not in the record.
    ASSERT_TRUE(mesh->GetMediaID());
    const MediaRecord::MediaEntry& entry = media.at(mesh->GetMediaID());
    EXPECT_EQ(entry.filePath, path);
    EXPECT_EQ(entry.hash, MeshNodeSha256sum(path));
    EXPECT_EQ(entry.hashType, MediaRecord::HashType::SHA256);
}

TEST_F(MeshNodeLoadTest, SecondLoadSharesTheMeshAndMaterialsUnlessAskedForUniqueNames) {
    // The order of the four loads matters: the first creates the plain names, the second reuses
    // them, and the last two each need new names and so receive the suffixes 1 and 2.
    auto first = Load("chair.obj", true, false);
    auto shared = Load("chair.obj", true, false);
    auto unique = Load("chair.obj", true, true);
    auto again = Load("chair.obj", true, true);
    const std::string path = m_dir.Path("chair.obj");

    EXPECT_EQ(shared->GetMesh(), first->GetMesh());
    // Asking for unique names affects the materials alone; the mesh is still shared by path.
    EXPECT_EQ(unique->GetMesh(), first->GetMesh());
    EXPECT_EQ(m_scene.GetResourceManager()->GetAllMeshes().size(), 1u);
    // Four loads asked for registration, yet the file is recorded once.
    EXPECT_EQ(m_scene.GetMediaRecord()->GetEntries().size(), 1u);
    // Compares the shared pointers, so these are the same material objects and not equal copies. A
    // change to one node's material shows on the other.
    EXPECT_EQ(shared->GetMaterials(), first->GetMaterials());
    EXPECT_EQ(Names(unique->GetMaterials()),
              (std::vector<std::string>{path + "_mat_DefaultMaterial1", path + "_mat_Wood1", path + "_mat_Metal1"}));
    EXPECT_EQ(Names(again->GetMaterials()),
              (std::vector<std::string>{path + "_mat_DefaultMaterial2", path + "_mat_Wood2", path + "_mat_Metal2"}));
    // Three materials from the first load, none from the second and three from each of the last
    // two: 3 + 0 + 3 + 3 = 9.
    EXPECT_EQ(m_scene.GetResourceManager()->GetAllMaterials().size(), 9u);
}

TEST_F(MeshNodeLoadTest, RootNodeAndUnnamedMaterialsFallBackToFileNameAndIndex) {
    test::LogCapture log;
    auto node = Load("table.gltf", false, false);
    const std::string path = m_dir.Path("table.gltf");
    // The root's own name, "RootNode", is passed over for the file name without its extension,
    // unlike the OBJ case, where the root name "chair.obj" is kept whole.
    EXPECT_EQ(node->GetName(), "table");
    ASSERT_FALSE(node->GetMaterials().empty());
    EXPECT_EQ(node->GetMaterials()[0]->GetName(), path + "_mat_0");
    // Nothing for the user to act on: no warning, no error.
    for (const test::LoggedLine& line : log.Lines()) {
        // Levels grow as messages get less severe, so a value above kLogWarning is neither a
        // warning nor an error.
        EXPECT_GT(line.level, kLogWarning) << line.text;
    }
    // Not registered: the mesh has no media id.
    EXPECT_FALSE(node->GetMesh()->GetMediaID());
    EXPECT_TRUE(m_scene.GetMediaRecord()->GetEntries().empty());
}

// A glTF material's name names it (the importer adds an unnamed one of its
// own beside it, named by its index); a name that is empty counts as none.
// Neither is warned of.
TEST_F(MeshNodeLoadTest, NamedGltfMaterialsKeepTheirNamesWithoutWarnings) {
    const struct {
        const char* materials;
        const char* first;
    } cases[] = {
        {R"("materials":[{"name":"Oak"}])", "_mat_Oak"},
        {R"("materials":[{"name":""}])", "_mat_0"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].materials);
        std::string gltf = kTableGltf;
        // Swaps the materials list inside a copy of kTableGltf. The searched text must match that
        // constant exactly: if it were not found, replace would throw and the test would fail at
        // once.
        gltf.replace(gltf.find(R"("materials":[{}])"), std::string(R"("materials":[{}])").size(), cases[i].materials);
        // Each case gets its own file name, because the scene shares meshes and materials by path;
        // with one name, the second case would meet what the first had loaded.
        const std::string name = "named" + std::to_string(i) + ".gltf";
        Write(name, gltf);
        test::LogCapture log;
        auto node = Load(name, false, false);
        const std::vector<std::string> names = Names(node->GetMaterials());
        ASSERT_FALSE(names.empty());
        // Checks the first material alone, as the importer's extra one follows it.
        EXPECT_EQ(names[0], m_dir.Path(name) + cases[i].first);
        for (const test::LoggedLine& line : log.Lines()) {
            EXPECT_GT(line.level, kLogWarning) << line.text;
        }
    }
}

TEST_F(MeshNodeLoadTest, UnregisteredLoadTakesTheIdAlreadyRecordedForThePath) {
    Uuid recorded;
    // Records the path before any load and receives the new id in recorded. The load below does
    // not ask for registration, so the mesh can have this id only by looking the path up.
    ASSERT_TRUE(m_scene.GetMediaRecord()->AddMediaID(m_dir.Path("chair.obj"), MediaRecord::HashType::SHA256,
                                                     recorded, Uuid(), Uuid(), ""));
    auto node = Load("chair.obj", false, false);
    EXPECT_EQ(node->GetMesh()->GetMediaID(), recorded);
}

// A model the helper imports loads with the textures its materials name,
// decoded there: a texture file padded with 200 MiB of zeros past its
// picture loads as its picture, and the file named twice (as given and by a
// hard link) is decoded once, the two textures sharing its pixels.
TEST_F(MeshNodeLoadTest, TexturesComeDecodedAndAFileNamedTwiceSharesItsPixels) {
    Write("wood.png", test::MakeImageFile(test::ImageFileFormat::Png, 2, 1));
    // Growing a file with truncate fills the new part with zeros without writing them, up to 200 x
    // 1024 x 1024 bytes. The picture at the start stays as it was.
    ASSERT_EQ(truncate(m_dir.Path("wood.png").c_str(), off_t{200} << 20), 0);
    // A hard link is a second name for the same file, so the two paths differ while the data
    // behind them is one.
    ASSERT_EQ(link(m_dir.Path("wood.png").c_str(), m_dir.Path("grain.png").c_str()), 0);
    Write("wood.obj", "mtllib wood.mtl\nvt 0 0\nvt 1 0\nvt 0 1\nv 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl Wood\nf 1/1 2/2 3/3\n");
    Write("wood.mtl", "newmtl Wood\nmap_Kd wood.png\nmap_Ks grain.png\n");
    auto node = Load("wood.obj", false, false);
    std::shared_ptr<Material> wood;
    // Looks the material up by name, because the importer may put materials of its own before it
    // in the list.
    for (const auto& material : node->GetMaterials()) {
        if (material->GetName() == m_dir.Path("wood.obj") + "_mat_Wood") {
            wood = material;
        }
    }
    ASSERT_NE(wood, nullptr);
    const std::shared_ptr<Texture> diffuse = wood->GetDiffuseTexture();
    const std::shared_ptr<Texture> specular = wood->GetSpecularTexture();
    ASSERT_NE(diffuse, nullptr);
    ASSERT_NE(specular, nullptr);
    // Textures are named as the material file wrote them, without the directory, whereas meshes
    // and materials carry the full path.
    EXPECT_EQ(diffuse->GetName(), "wood.png");
    EXPECT_EQ(specular->GetName(), "grain.png");
    EXPECT_EQ(diffuse->GetWidth(), 2);
    EXPECT_EQ(diffuse->GetHeight(), 1);
    // Needed before the comparison below, which would also hold if both textures had no pixels.
    ASSERT_NE(diffuse->GetPixels(), nullptr);
    EXPECT_EQ(specular->GetPixels(), diffuse->GetPixels());
}

TEST_F(MeshNodeLoadTest, BadInputIsRefusedAndTheNodeKeepsWhatItHad) {
    // The length is given because the text contains a zero byte, at which the plain string
    // constructor would stop: 7 letters and 2 control bytes make 9.
    Write("broken.obj", std::string("garbage\0\1", 9));
    // Well-formed STL text without a single facet, so the refusal is about having no mesh rather
    // than about syntax.
    Write("empty.stl", "solid x\nendsolid x\n");
    // The node begins with a mesh and a name, so the loop can see whether a failed load has
    // touched either. All cases use the same node, so damage done by one would also show in the
    // next.
    auto cube = Cube::GetMesh(&m_scene);
    auto node = std::make_shared<MeshNode>(&m_scene, "kept", cube, std::vector<std::shared_ptr<Material>>{},
                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
    struct Case {
        const char* name;
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"empty path", "", "Failed to load mesh: empty file path provided"},
        {"missing file", m_dir.Path("absent.obj"), "Unable to load mesh: "},
        {"broken file", m_dir.Path("broken.obj"), "Unable to load mesh: "},
        {"file without meshes", m_dir.Path("empty.stl"), "Unable to load mesh: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture log;
        // Registration is asked for, so the empty media record at the end shows that a refused
        // file is not recorded.
        EXPECT_FALSE(node->LoadMeshFromFile(c.path, true, Uuid(), false, 0));
        bool found = false;
        for (const test::LoggedLine& line : log.Lines()) {
            // Looks for a message that starts with the expected text, as rfind with position 0
            // matches at the beginning alone. What follows the prefix is free to vary.
            found = found || (line.level == kLogError && line.text.rfind(c.message, 0) == 0);
        }
        EXPECT_TRUE(found);
        EXPECT_EQ(node->GetMesh(), cube);
        EXPECT_EQ(node->GetName(), "kept");
    }
    EXPECT_TRUE(m_scene.GetMediaRecord()->GetEntries().empty());
}

class MeshNodeTest : public ::testing::Test {
protected:
    // Builds a node on the shared cube mesh with a chosen number of slots. The count comes from
    // the two lists, not from the mesh, and each slot gets its own material and shader object, so
    // a test can tell which slot changed.
    std::shared_ptr<MeshNode> MakeNode(size_t slots) {
        std::vector<std::shared_ptr<Material>> materials;
        std::vector<std::shared_ptr<Shader>> shaders;
        for (size_t i = 0; i < slots; ++i) {
            materials.push_back(std::make_shared<Material>("m" + std::to_string(i)));
            shaders.push_back(std::make_shared<UnlitColorShader>());
        }
        return std::make_shared<MeshNode>(&m_scene, "node", Cube::GetMesh(&m_scene), materials, shaders, Uuid());
    }

    Scene m_scene;
};

TEST_F(MeshNodeTest, ShaderSlots) {
    auto node = MakeNode(2);
    EXPECT_EQ(node->GetNodeType(), NodeType::MeshNode);
    auto replacement = std::make_shared<LitColorShader>();
    // Slots count from 0, so with two slots 1 is the last valid index and 2, tried below, is the
    // first one refused.
    EXPECT_TRUE(node->SetShader(1, replacement));
    EXPECT_EQ(node->GetShaders()[1], replacement);
    EXPECT_NE(node->GetShaders()[0], replacement);

    test::LogCapture log;
    EXPECT_FALSE(node->SetShader(2, replacement));
    EXPECT_EQ(log.Count("Failed to set shader, the sub mesh 2 does not exist"), 1u);

    auto everywhere = std::make_shared<UnlitTextureShader>();
    // The form without an index puts the same shader object in every slot.
    EXPECT_TRUE(node->SetShader(everywhere));
    EXPECT_EQ(node->GetShaders(), (std::vector<std::shared_ptr<Shader>>{everywhere, everywhere}));
}

TEST_F(MeshNodeTest, HoverAndDragMaterialsFillEverySlot) {
    auto node = MakeNode(3);
    auto hover = std::make_shared<Material>("hover");
    node->SetHoverMaterial(hover);
    // Null is accepted as a material, and the list still has one entry per slot, so its size
    // matches the three slots in either case.
    node->SetDragMaterial(nullptr);
    EXPECT_EQ(node->GetHoverMaterials(), (std::vector<std::shared_ptr<Material>>(3, hover)));
    EXPECT_EQ(node->GetDragMaterials().size(), 3u);
    EXPECT_TRUE(node->IsPartOfObservedGeometry());
    // Having hover and drag materials does not put the node in those states.
    EXPECT_FALSE(node->IsHovered());
    EXPECT_FALSE(node->IsDragged());
}

TEST_F(MeshNodeTest, BoxIsTheMeshBoxInWorldSpaceOrThePointWithoutMesh) {
    auto node = MakeNode(1);
    node->SetLocalPosition({10, 0, 0});
    node->SetLocalScale({2, 2, 2});
    node->SetLocalRotation(glm::angleAxis(glm::radians(45.0f), glm::vec3(0, 1, 0)));
    // The box must enclose the turned cube. Doubling makes its half side 1, and the 45 degree turn
    // stretches x and z to cos 45 + sin 45 = 1.414, while y stays 1. Around x = 10, that gives
    // 8.586 to 11.414.
    const AABB box = node->GetLocalAABB();
    const float half = std::sqrt(2.0f);  // a unit cube turned 45 degrees, doubled
    EXPECT_TRUE(Near(box.min, {10 - half, -1, -half}));
    EXPECT_TRUE(Near(box.max, {10 + half, 1, half}));

    auto child = std::make_shared<MeshNode>(&m_scene, "child", Uuid());
    ASSERT_TRUE(node->AddChild(child, false));
    // The position is relative to the parent: (0,5,0) is doubled to (0,10,0), left alone by the
    // turn about y, and moved to (10,10,0). Having no mesh, the child's box is that point, with
    // equal minimum and maximum.
    child->SetLocalPosition({0, 5, 0});
    EXPECT_TRUE(Near(child->GetAABB().min, {10, 10, 0}));
    EXPECT_TRUE(Near(child->GetAABB().max, {10, 10, 0}));
    // The parent's box takes in its child: the top rises from the cube's 1 to the child's 10,
    // while x and z still come from the cube.
    EXPECT_TRUE(Near(node->GetAABB().max, {10 + half, 10, half}));
}

}  // namespace
}  // namespace qv
