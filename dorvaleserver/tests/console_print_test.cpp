// The console's scene inspection commands against a running server device.
#include "consoletestsupport.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <utils/stringutils.h>

#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/meshentry.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalescene/resources/mediarecord.h>
#include <dorvalesensing/selectionmanager.h>

namespace qv::test {
namespace {

// Characters between the two outer bars of a table line. Columns share them with the bars between,
// so the last of n columns is this width less the other columns less n - 1. Two columns with a
// first of 15 leave 160 - 15 - 1 = 144.
constexpr int kTableWidth = 160;

// Strips blanks at both ends, but no tabs or other white space. "  ab " has its first letter at 2
// and its last at 3, so two characters from 2 remain.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(' ');
    // An empty or all-blank text has no first letter; substr would throw if it were given npos as
    // its start.
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The cells of a framed line, as printed (padding kept); a full-width text
// line has one cell.
std::vector<std::string> RawCells(const std::string& line) {
    // The length test comes first: front and back need a character, and a lone "|" would pass as
    // both edges and make size() - 2 wrap around. Frame and rule lines give an empty list here.
    if (line.size() < 2 || line.front() != '|' || line.back() != '|') {
        return {};
    }
    // Takes off the outer bars before splitting. A bar inside a printed name would count as a
    // column edge too.
    return Split(line.substr(1, line.size() - 2), "|", true);
}

// For comparing contents. Where column widths or the indent of a name matter, use RawCells, as
// trimming loses both.
std::vector<std::string> Cells(const std::string& line) {
    std::vector<std::string> cells = RawCells(line);
    for (std::string& cell : cells) {
        cell = Trim(cell);
    }
    return cells;
}

// What a report printed, line by line.
class Report {
public:
    // Splits the output once and keeps its own copy of the lines, so a report can be made from a
    // temporary string.
    explicit Report(const std::string& output) : m_lines(SplitLines(output, false)) {}

    const std::vector<std::string>& Lines() const { return m_lines; }
    // The index of the first line at or after from whose trimmed cells are
    // cells; -1 when none.
    int Find(const std::vector<std::string>& cells, int from = 0) const {
        // The whole row must match, number of cells included. The search includes the line at from
        // itself, so going on past a hit needs the index plus one. from must not be negative, as
        // the cast below would turn it into a huge index.
        for (int i = from; i < static_cast<int>(m_lines.size()); ++i) {
            if (Cells(m_lines[static_cast<size_t>(i)]) == cells) {
                return i;
            }
        }
        return -1;
    }
    bool Has(const std::vector<std::string>& cells) const { return Find(cells) >= 0; }
    // The first row whose first trimmed cell is key.
    std::vector<std::string> Row(const std::string& key) const {
        for (const std::string& line : m_lines) {
            std::vector<std::string> cells = Cells(line);
            // Needs at least two cells, so a title line that happens to equal key is passed over.
            // Without a match the caller gets an empty list.
            if (cells.size() > 1 && cells[0] == key) {
                return cells;
            }
        }
        return {};
    }
    // A block opens with a line edged by '.' and closes with one edged by '`', so counting either
    // edge counts the blocks.
    int CountFramesStartingWith(char edge) const {
        int count = 0;
        for (const std::string& line : m_lines) {
            // The empty test must come first, since front and back are undefined on an empty
            // string.
            count += !line.empty() && line.front() == edge && line.back() == edge ? 1 : 0;
        }
        return count;
    }

private:
    std::vector<std::string> m_lines;
};

// Widths as printed, padding included and bars left out. A line without outer bars gives an empty
// list, which matches no expected layout.
std::vector<int> Widths(const std::string& line) {
    std::vector<int> widths;
    for (const std::string& cell : RawCells(line)) {
        widths.push_back(static_cast<int>(cell.size()));
    }
    return widths;
}

// The floats of a "x, y, z" text.
std::vector<float> Floats(const std::string& text) {
    std::vector<float> values;
    for (const std::string& part : Split(text, ",", false)) {
        values.push_back(std::strtof(part.c_str(), nullptr));
    }
    return values;
}

// For values that go through float conversions, such as angles, where comparing the printed text
// would be too strict.
void ExpectVector(const std::string& text, const std::vector<float>& expected) {
    const std::vector<float> values = Floats(text);
    // Guards the index into expected. The assertion leaves this helper alone; the calling test
    // goes on.
    ASSERT_EQ(values.size(), expected.size()) << text;
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_NEAR(values[i], expected[i], 1e-3f) << text;
    }
}

// What the reports print for an ID that is not set, such as the mesh of a light or the media of a
// built-in mesh.
const std::string kNilId = "00000000-0000-0000-0000-000000000000";

// Adds no set-up of its own: each test builds the nodes and resources it prints, and reads the
// output back through Report.
class ConsolePrintTest : public ConsoleTest {
protected:
    // A cube as the create commands make it: a mesh node of the shared cube
    // mesh and material, a top-level node of the room graph.
    std::shared_ptr<MeshNode> AddCube(const std::string& name) {
        Scene* scene = &GetScene();
        // Mesh and material come from Cube, so tests can ask it for the same material again and
        // compare IDs. The shader list is left empty, which is why the node report of a cube has
        // no shader block.
        auto cube = std::make_shared<MeshNode>(scene, name, Cube::GetMesh(scene),
                                               std::vector<std::shared_ptr<Material>>{Cube::GetMaterial(scene)},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        EXPECT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(cube));
        return cube;
    }

    std::string WriteFile(const std::string& name, const std::string& contents) {
        // Nothing is put between the two parts, so m_directory has to end with a separator.
        const std::string path = m_directory + name;
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is handed out.
        std::ofstream(path) << contents;
        return path;
    }
};

// Builds a chain of three levels, TestCube over Lamp over Leaf, so that both the order of the rows
// and the indent can be checked.
TEST_F(ConsolePrintTest, SceneReportListsNodesByDepthAndResources) {
    std::shared_ptr<MeshNode> cube = AddCube("TestCube");
    auto lamp = std::make_shared<LightNode>(&GetScene(), "Lamp", Uuid());
    auto leaf = std::make_shared<MeshNode>(&GetScene(), "Leaf", Uuid());
    ASSERT_TRUE(cube->AddChild(lamp, false));
    ASSERT_TRUE(lamp->AddChild(leaf, false));

    const std::string output = RunForOutput("print-scene");
    Report report(output);

    // The seven blocks, in order, each framed.
    int at = 0;
    for (const char* title : {"Room Scene Graph Nodes", "Gizmo Scene Graph Nodes", "Splash Scene Graph Nodes", "Meshes",
                              "Materials", "Shaders", "Textures"}) {
        // Each search starts at the title before, so a block out of order is not found and gives
        // -1. The index must be above 0 because the line before it is read as the opening frame.
        const int found = report.Find({title}, at);
        ASSERT_GT(found, 0) << title << "\n" << output;
        EXPECT_EQ(report.Lines()[static_cast<size_t>(found) - 1].front(), '.') << title;
        at = found;
    }
    // Seven openings and seven closings, so there is no block besides the titles checked above.
    EXPECT_EQ(report.CountFramesStartingWith('.'), 7);
    EXPECT_EQ(report.CountFramesStartingWith('`'), 7);

    const std::string meshId = cube->GetMesh()->GetID().ToString();
    const int header = report.Find({"NodeID", "NodeName", "MeshID", "MatCount", "ShaderCount", "ChildCount"});
    ASSERT_GE(header, 0);
    // Five fixed columns take 134 characters and five bars separate six columns, so the last is
    // 160 - 134 - 5 = 21 wide.
    EXPECT_EQ(Widths(report.Lines()[static_cast<size_t>(header)]),
              (std::vector<int>{37, 40, 37, 8, 12, kTableWidth - (37 + 40 + 37 + 8 + 12) - 5}));
    const int cubeRow = report.Find({cube->GetID().ToString(), "TestCube", meshId, "1", "0", "1"});
    // One rule line lies between the header and the first row. The exact index also shows that the
    // cube is the first node listed.
    ASSERT_EQ(cubeRow, header + 2) << output;
    // Depth first, one blank of indent per level below the top.
    const std::vector<std::string> lampRow = RawCells(report.Lines()[static_cast<size_t>(cubeRow) + 1]);
    const std::vector<std::string> leafRow = RawCells(report.Lines()[static_cast<size_t>(cubeRow) + 2]);
    ASSERT_EQ(lampRow.size(), 6u);
    ASSERT_EQ(leafRow.size(), 6u);
    EXPECT_EQ(Trim(lampRow[0]), lamp->GetID().ToString());
    EXPECT_EQ(lampRow[1].substr(0, 5), " Lamp");
    EXPECT_EQ(Trim(lampRow[2]), kNilId);
    EXPECT_EQ(leafRow[1].substr(0, 6), "  Leaf");
    EXPECT_EQ(Trim(leafRow[2]), kNilId);  // a mesh node without a mesh
    EXPECT_EQ(Trim(leafRow[5]), "0");

    EXPECT_TRUE(report.Has({meshId, "1", "Primitive Cube"})) << output;
    EXPECT_TRUE(report.Has({Cube::GetMaterial(&GetScene())->GetID().ToString(), "Primitive Cube Material"}));
}

// Walks through the report from top to bottom. Each block is found by its title or header, its
// rows are read at fixed offsets from there, and its index must be greater than that of a block
// checked earlier, which fixes the order.
TEST_F(ConsolePrintTest, NodeReportOfACube) {
    std::shared_ptr<MeshNode> cube = AddCube("TestCube");
    cube->SetLocalPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    // A quarter turn about Z gives an Euler rotation of (0, 0, 90) and keeps the faces of the cube
    // along the axes, so the box further down has round numbers.
    cube->SetLocalRotation(glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 0.0f, 1.0f)));
    cube->SetLocalScale(glm::vec3(2.0f));
    auto lamp = std::make_shared<LightNode>(&GetScene(), "Lamp", Uuid());
    ASSERT_TRUE(cube->AddChild(lamp, false));

    // The flag tells whether the console took the line as one of its commands; the output alone
    // can't, as it may rightly be empty.
    bool handled = false;
    const std::string output = RunForOutput("print-node " + cube->GetID().ToString(), &handled);
    EXPECT_TRUE(handled);
    Report report(output);
    // Stops here when nothing was printed, since the reads of the first and last line below need
    // at least one.
    ASSERT_FALSE(report.Lines().empty());
    EXPECT_EQ(report.Lines().front().front(), '.');
    EXPECT_EQ(report.Lines().back().front(), '`');
    EXPECT_EQ(Cells(report.Lines()[1]), std::vector<std::string>{"Node TestCube"});
    EXPECT_EQ(Cells(report.Lines()[2]), std::vector<std::string>{cube->GetID().ToString()});
    EXPECT_EQ(Cells(report.Lines()[3]), std::vector<std::string>{"Type Mesh Node"});

    // Local, then world: the same for a top-level node.
    const int local = report.Find({"Local Transform"});
    const int world = report.Find({"World Transform"});
    ASSERT_GT(world, local);
    ASSERT_GT(local, 0);
    // Both blocks have the same layout: title, column header, then three rows. Unlike the wider
    // tables they have no rule between header and rows, so Position stands at offset 2.
    for (int block : {local, world}) {
        const auto row = [&](int offset) { return Cells(report.Lines()[static_cast<size_t>(block + offset)]); };
        EXPECT_EQ(row(1), (std::vector<std::string>{"Component", "Value"}));
        EXPECT_EQ(Widths(report.Lines()[static_cast<size_t>(block) + 1]),
                  (std::vector<int>{15, kTableWidth - 15 - 1}));
        EXPECT_EQ(row(2), (std::vector<std::string>{"Position", "1.000000, 2.000000, 3.000000"}));
        ASSERT_EQ(row(3).size(), 2u);
        EXPECT_EQ(row(3)[0], "Euler Rotation");
        // The angles are computed back from a quaternion, so they are compared with a tolerance,
        // while position and scale must match as text.
        ExpectVector(row(3)[1], {0.0f, 0.0f, 90.0f});
        EXPECT_EQ(row(4), (std::vector<std::string>{"Scale", "2.000000, 2.000000, 2.000000"}));
    }

    // The cube of edge 2 turned about Z and moved: [0, 2] x [1, 3] x [2, 4].
    const int box = report.Find({"Local AABB"});
    ASSERT_GT(box, world);
    const std::string min = Cells(report.Lines()[static_cast<size_t>(box) + 1])[0];
    const std::string max = Cells(report.Lines()[static_cast<size_t>(box) + 2])[0];
    // rfind from position 0 works as a test for a prefix. It has to hold before substr(6) below
    // cuts off its six characters.
    ASSERT_EQ(min.rfind("Min : ", 0), 0u) << min;
    ASSERT_EQ(max.rfind("Max : ", 0), 0u) << max;
    ExpectVector(min.substr(6), {0.0f, 1.0f, 2.0f});
    ExpectVector(max.substr(6), {2.0f, 3.0f, 4.0f});
    EXPECT_GT(report.Find({"Local + Children AABB"}), box);

    const int children = report.Find({"ChildIndex", "ChildID", "ChildName", "ChildType"});
    ASSERT_GT(children, 0);
    // 15 + 37 + 35 = 87 characters and three bars leave 70 for the type.
    EXPECT_EQ(Widths(report.Lines()[static_cast<size_t>(children)]),
              (std::vector<int>{15, 37, 35, kTableWidth - (15 + 37 + 35) - 3}));
    EXPECT_EQ(report.Find({"0", lamp->GetID().ToString(), "Lamp", "Light Node"}), children + 2);

    const std::shared_ptr<Mesh> mesh = cube->GetMesh();
    const int meshBlock = report.Find({"MeshID", "MediaID", "MeshName", "SubMeshCount"});
    ASSERT_GT(meshBlock, children);
    // The second cell is the nil ID because the cube's mesh is built in code and comes from no
    // media.
    EXPECT_EQ(report.Find({mesh->GetID().ToString(), kNilId, "Primitive Cube", "1"}), meshBlock + 2);
    const std::shared_ptr<Material> material = Cube::GetMaterial(&GetScene());
    const int materials = report.Find({"MaterialIndex", "MaterialID", "MaterialName"});
    ASSERT_GT(materials, meshBlock);
    EXPECT_EQ(report.Find({"0", material->GetID().ToString(), "Primitive Cube Material"}), materials + 2);
    EXPECT_LT(report.Find({"Shaders"}), 0);  // the node has no shaders yet

    const int properties = report.Find({"Property", "Value"});
    ASSERT_GT(properties, materials);
    // Cells are cut to their column: the 21-letter name loses its last letter.
    const std::vector<std::vector<std::string>> expected = {
        {"Enabled", "True"},         {"Scalable", "True"},         {"Selectable", "True"},
        {"Billboarded", "False"},    {"UseLighting", "True"},      {"UseTintOverride", "False"},
        {"UseVertexColors", "True"}, {"UseReplacementShader", "True"}, {"TransparencyOverride", "False"},
    };
    // Offset 2 skips the header and its rule. The rows are compared by position, so their order is
    // part of the check.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(Cells(report.Lines()[static_cast<size_t>(properties) + 2 + i]), expected[i]);
    }
    // The closing frame follows the last expected row directly, so a mesh node shows no further
    // rows such as those of a light.
    EXPECT_EQ(report.Lines()[static_cast<size_t>(properties) + 2 + expected.size()].front(), '`');
}

// The same light is printed once for each type. The other values stay unchanged, so the four rows
// after the type must read the same in each round.
TEST_F(ConsolePrintTest, LightRowsNameEveryType) {
    auto light = std::make_shared<LightNode>(&GetScene(), "Light", Uuid());
    ASSERT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(light));
    light->SetColor(glm::vec3(0.5f, 0.25f, 1.0f));
    light->SetRange(4.0f);
    light->SetIntensity(2.5f);
    light->SetConeAngle(30.0f);
    // 5 stands for a value without a name: the report has to print the number itself rather than
    // fail or leave the cell blank.
    const std::pair<int, const char*> cases[] = {
        {0, "Directional"}, {1, "Point"}, {2, "Spot"}, {5, "Unknown Type - 5"}};
    for (const auto& [type, text] : cases) {
        light->SetLightType(static_cast<LightType>(type));
        Report report(RunForOutput("print-node " + light->GetID().ToString()));
        EXPECT_EQ(report.Row("Light Type"), (std::vector<std::string>{"Light Type", text}));
        EXPECT_LT(report.Find({"MeshID", "MediaID", "MeshName", "SubMeshCount"}), 0);
        const int typeRow = report.Find({"Light Type", text});
        // The light's rows come after the properties it shares with other nodes.
        ASSERT_GT(typeRow, report.Find({"TransparencyOverride", "False"}));
        const auto row = [&](int offset) { return Cells(report.Lines()[static_cast<size_t>(typeRow + offset)]); };
        EXPECT_EQ(row(1), (std::vector<std::string>{"Light Color", "0.500000, 0.250000, 1.000000"}));
        EXPECT_EQ(row(2), (std::vector<std::string>{"Range", "4.000000"}));
        EXPECT_EQ(row(3), (std::vector<std::string>{"Intensity", "2.500000"}));
        EXPECT_EQ(row(4), (std::vector<std::string>{"Cone Angle", "30.000000"}));
        // Cone Angle is the last row, followed directly by the closing frame.
        EXPECT_EQ(report.Lines()[static_cast<size_t>(typeRow) + 5].front(), '`');
    }
}

// The material list belongs to the node, not to its mesh, so it is printed even here. The blocks
// for mesh and children are left out altogether when there is nothing to show.
TEST_F(ConsolePrintTest, MeshNodeWithoutMeshHasNoMeshBlock) {
    auto node = std::make_shared<MeshNode>(&GetScene(), "Bare", Uuid());
    node->SetMaterials({Cube::GetMaterial(&GetScene())});
    ASSERT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(node));
    Report report(RunForOutput("print-node " + node->GetID().ToString()));
    EXPECT_LT(report.Find({"Mesh"}), 0);
    EXPECT_LT(report.Find({"Children"}), 0);
    EXPECT_GT(report.Find({"Materials"}), 0);
    EXPECT_TRUE(report.Has({"0", Cube::GetMaterial(&GetScene())->GetID().ToString(), "Primitive Cube Material"}));
}

TEST_F(ConsolePrintTest, ArgumentErrorsEndTheCommand) {
    // Well formed, so it passes the format check and gets as far as the lookup, where no such
    // object exists.
    const std::string unknown = "0123abcd-0000-4000-8000-00000000beef";
    // A missing, a malformed and an unknown ID each have their own message, except that
    // print-mesh-entry answers a malformed number as if none was given. 4000000000 is above
    // 2147483647, the largest signed 32-bit value, so it shows that entry IDs are not read as
    // signed 32-bit numbers.
    const std::pair<std::string, std::string> cases[] = {
        {"print-node", "Node id required"},
        {"print-node xyz", "Node id has invalid format"},
        {"print-node " + unknown, "Node with ID " + unknown + " does not exist in the scene"},
        {"print-material", "Material id required"},
        {"print-material " + unknown, "Material with ID " + unknown + " does not exist in the scene"},
        {"print-mesh 12-zz", "Mesh id has invalid format"},
        {"print-mesh " + unknown, "Mesh with ID " + unknown + " does not exist in the scene"},
        {"print-mesh-entry", "MeshEntry ID required"},
        {"print-mesh-entry 1.5", "MeshEntry ID required"},
        {"print-mesh-entry abc", "MeshEntry ID required"},
        {"print-mesh-entry 4000000000", "Mesh entry with ID 4000000000 does not exist in the scene"},
        {"print-media " + unknown, "Media with ID " + unknown + " does not exist in the scene"},
        {"print-media xyz", "Media id has invalid format"},
    };
    for (const auto& [line, message] : cases) {
        m_log->Clear();
        bool handled = false;
        // An error leaves the output empty, without even an opened frame, and the command still
        // counts as handled.
        EXPECT_EQ(RunForOutput(line, &handled), "") << line;
        EXPECT_TRUE(handled) << line;
        const std::vector<std::string> errors = m_log->Texts(kLogError);
        // Exactly one error means that the command ended at the first failed check instead of
        // going on to the next.
        ASSERT_EQ(errors.size(), 1u) << line << ": " << ::testing::PrintToString(errors);
        EXPECT_NE(errors[0].find(message), std::string::npos) << line << ": " << errors[0];
    }
}

// Fills just the diffuse slot, so the other four have to show the placeholder row with -1 and
// None.
TEST_F(ConsolePrintTest, MaterialReportShowsTexturesOrNone) {
    std::shared_ptr<ResourceManager> resources = GetScene().GetResourceManager();
    auto texture = std::make_shared<Texture>();
    // One pixel of four channels, which makes the four bytes passed as the size.
    const uint8_t pixels[4] = {255, 0, 0, 255};
    ASSERT_TRUE(texture->LoadTextureFromArray("red", 1, 1, 4, pixels, sizeof(pixels)));
    resources->AddTexture(texture);
    auto material = std::make_shared<Material>("Painted");
    // Halves, quarters and eighths are exact as floats, so the six printed decimals can be
    // compared as text.
    material->SetDiffuse(glm::vec4(0.5f, 0.25f, 0.125f, 1.0f));
    material->SetShininess(8.0f);
    material->SetDiffuseTexture(texture);
    resources->AddMaterial(material);

    const std::string id = material->GetID().ToString();
    Report report(RunForOutput("print-material " + id));
    // at() throws on a report that is too short, which fails the test instead of reading past the
    // end.
    EXPECT_EQ(Cells(report.Lines().at(1)), std::vector<std::string>{"Material " + id + ": Painted"});
    EXPECT_EQ(report.Row("Diffuse Color"),
              (std::vector<std::string>{"Diffuse Color", "0.500000, 0.250000, 0.125000, 1.000000"}));
    // Never set above, so this is the value a new material starts with.
    EXPECT_EQ(report.Row("Ambient Color"),
              (std::vector<std::string>{"Ambient Color", "1.000000, 1.000000, 1.000000, 1.000000"}));
    EXPECT_EQ(report.Row("Shininess"), (std::vector<std::string>{"Shininess", "8.000000"}));
    const int textures = report.Find({"Texture Property", "ID", "Texture Name"});
    ASSERT_GT(textures, report.Find({"Shininess", "8.000000"}));
    // 160 - 20 - 37 - 2 leaves 101 characters for the name.
    EXPECT_EQ(Widths(report.Lines()[static_cast<size_t>(textures)]),
              (std::vector<int>{20, 37, kTableWidth - 20 - 37 - 2}));
    const std::vector<std::vector<std::string>> rows = {
        {"Ambient Texture", "-1", "None"},
        {"Diffuse Texture", texture->GetID().ToString(), "red"},
        {"Normal Texture", "-1", "None"},
        {"Emissive Texture", "-1", "None"},
        {"Specular Texture", "-1", "None"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(Cells(report.Lines().at(static_cast<size_t>(textures) + 2 + i)), rows[i]);
    }
    EXPECT_EQ(report.Lines().back().front(), '`');
}

// One triangle serves both reports: print-mesh shows the counts of its entry in a single row, and
// print-mesh-entry lists the values behind these counts.
TEST_F(ConsolePrintTest, MeshAndMeshEntryReports) {
    auto entry = std::make_shared<MeshEntry>();
    const glm::vec3 up(0.0f, 0.0f, 1.0f);
    // Three indices, positions, normals and texture coordinates, and an empty list for the
    // colours, which gives the 0 under VColors.
    ASSERT_TRUE(entry->CopyFromIndexedMeshArray(
        {0, 1, 2}, {glm::vec3(0.0f), glm::vec3(1.0f, 0.0f, 0.0f), glm::vec3(0.0f, 1.0f, 0.0f)}, {up, up, up},
        {glm::vec2(0.0f), glm::vec2(1.0f, 0.0f), glm::vec2(0.0f, 1.0f)}, {}, glm::mat4(1.0f)));
    auto mesh = std::make_shared<Mesh>("Triangle", Mesh::EntryList{entry});
    GetScene().GetResourceManager()->AddMesh(mesh);

    // A mesh entry is named by a plain number on the command line, a mesh by a UUID.
    const std::string entryId = std::to_string(entry->GetID());
    Report meshReport(RunForOutput("print-mesh " + mesh->GetID().ToString()));
    EXPECT_EQ(Cells(meshReport.Lines().at(1)),
              std::vector<std::string>{"Mesh " + mesh->GetID().ToString() + ": Triangle"});
    EXPECT_EQ(Cells(meshReport.Lines().at(2)), std::vector<std::string>{"Mesh Entries : 1"});
    const int header = meshReport.Find({"Mesh Entry ID", "Vertices", "Normals", "Indices", "VColors"});
    ASSERT_GT(header, 0);
    // The first four columns take 15 + 3 * 10 = 45 characters and there are four bars, so 111 are
    // left for the last.
    EXPECT_EQ(Widths(meshReport.Lines()[static_cast<size_t>(header)]),
              (std::vector<int>{15, 10, 10, 10, kTableWidth - 45 - 4}));
    EXPECT_EQ(meshReport.Find({entryId, "3", "3", "3", "0"}), header + 2);

    Report report(RunForOutput("print-mesh-entry " + entryId));
    EXPECT_EQ(Cells(report.Lines().at(1)), std::vector<std::string>{"Mesh Entry " + entryId});
    struct Block {
        std::string count;
        std::vector<std::string> header;
        std::vector<std::string> firstRow;
        size_t rows;
    };
    const Block blocks[] = {
        {"Vertices : 3", {"Vertex", "Point x, y, z"}, {"0", "0.000000, 0.000000, 0.000000"}, 3},
        {"Normals : 3", {"Normal", "Direction x, y, z"}, {"0", "0.000000, 0.000000, 1.000000"}, 3},
        {"Indices : 3", {"Index", "Index Value"}, {"0", "0"}, 3},
        {"Texture Coordinates : 3", {"TexCoords", "Direction u, v"}, {"0", "0.000000, 0.000000"}, 3},
        {"VColors : 0", {"VColor", "Color r, g, b, a"}, {}, 0},
    };
    int at = 0;
    // In each block the count line comes first, then the header, a rule and the rows. For Vertices
    // at line f the rows are f + 3 to f + 5 and the border is at f + 6.
    for (const Block& block : blocks) {
        const int found = report.Find({block.count}, at);
        // at is the border after the block before, so the next count line has to lie beyond it.
        ASSERT_GT(found, at) << block.count;
        EXPECT_EQ(Cells(report.Lines()[static_cast<size_t>(found) + 1]), block.header);
        // VColors has no rows, so offset 3 is already its border and there is no first row to
        // compare.
        if (block.rows > 0) {
            EXPECT_EQ(Cells(report.Lines()[static_cast<size_t>(found) + 3]), block.firstRow);
        }
        // Moves to the line after the last row, which must be a rule before the next block or the
        // closing frame. An extra or missing row is caught here.
        at = found + 3 + static_cast<int>(block.rows);
        EXPECT_TRUE(report.Lines()[static_cast<size_t>(at)].front() == '+' ||
                    report.Lines()[static_cast<size_t>(at)].front() == '`');
    }
    // The border after the last block is also the last line, so nothing follows it.
    EXPECT_EQ(static_cast<size_t>(at) + 1, report.Lines().size());
    EXPECT_EQ(report.Lines().back().front(), '`');
    // Vertex 2 is the third row, at 3 + 2 = 5 lines after the count. The two searches together tie
    // the values to the vertex block.
    EXPECT_EQ(report.Find({"2", "0.000000, 1.000000, 0.000000"}), report.Find({"Vertices : 3"}) + 5);
}

TEST_F(ConsolePrintTest, MediaReportOneTablePerEntry) {
    // With no media recorded, both forms print nothing at all, not even an empty table.
    EXPECT_EQ(RunForOutput("print-media"), "");
    EXPECT_EQ(RunForOutput("print-media null"), "");

    std::shared_ptr<MediaRecord> record = GetScene().GetMediaRecord();
    Uuid first;
    Uuid second;
    // AddMediaID writes the new ID into first. The next call passes it on as the root of the
    // second file, so the two calls can't change places.
    ASSERT_TRUE(record->AddMediaID(WriteFile("a.obj", "a"), MediaRecord::HashType::SHA256, first, Uuid(), Uuid(), ""));
    ASSERT_TRUE(record->AddMediaID(WriteFile("b.obj", "b"), MediaRecord::HashType::SHA256, second, first, Uuid(), ""));

    Report all(RunForOutput("print-media"));
    EXPECT_EQ(all.CountFramesStartingWith('.'), 2);
    EXPECT_EQ(all.CountFramesStartingWith('`'), 2);
    EXPECT_TRUE(all.Has({"Media " + first.ToString()}));
    EXPECT_TRUE(all.Has({"Media " + second.ToString()}));

    Report one(RunForOutput("print-media " + second.ToString()));
    // A copy of the entry, so it stays valid whatever GetEntries returns.
    const MediaRecord::MediaEntry entry = record->GetEntries().at(second);
    // An element of one character stands for a border line, of which just the first character is
    // compared. A longer one is the text of a full-width line.
    const std::vector<std::string> expected = {
        ".", "Media " + second.ToString(), "+", "Root Media ID : " + first.ToString(), "File Path : " + entry.filePath,
        "Hash Type : SHA256", "Hash : " + entry.hash, "`"};
    // Equal counts come first, as the loop indexes both lists and an additional line at the end
    // would otherwise go unnoticed.
    ASSERT_EQ(one.Lines().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].size() == 1) {
            EXPECT_EQ(one.Lines()[i].front(), expected[i][0]);
        } else {
            EXPECT_EQ(Cells(one.Lines()[i]), std::vector<std::string>{expected[i]});
        }
    }
}

// Selects the nodes against the order of their creation, so a report in scene order would fail.
// The three command words must all give the same result.
TEST_F(ConsolePrintTest, SelectedNodesInSelectionOrder) {
    EXPECT_EQ(RunForOutput("print-selected"), "");
    std::shared_ptr<MeshNode> first = AddCube("First");
    std::shared_ptr<MeshNode> second = AddCube("Second");
    std::shared_ptr<SelectionManager> selection = GetSensing().GetSelectionManager();
    ASSERT_TRUE(selection->SelectNode(second));
    ASSERT_TRUE(selection->SelectNode(first));
    for (const char* word : {"print-selected-nodes", "print-selected", "print-selection"}) {
        Report report(RunForOutput(word));
        EXPECT_EQ(report.CountFramesStartingWith('.'), 2) << word;
        const int secondAt = report.Find({"Node Second"});
        EXPECT_GT(secondAt, 0) << word;
        EXPECT_GT(report.Find({"Node First"}), secondAt) << word;
    }
}

TEST_F(ConsolePrintTest, LogLineCommands) {
    LightingSettings& lighting = GetScene().GetLightingSettings();
    // Copied by value, because lighting refers to the scene's own settings, which the next line
    // changes. The copy is what puts the old colour back.
    const glm::vec3 ambient = lighting.GetGlobalAmbientColor();
    lighting.SetGlobalAmbientColor(glm::vec3(0.25f, 0.5f, 0.75f));
    EXPECT_TRUE(Run("print-global-ambient"));
    lighting.SetGlobalAmbientColor(ambient);
    EXPECT_TRUE(m_log->Contains("Global Ambient Color: 0.250000, 0.500000, 0.750000"));

    EXPECT_TRUE(Run("print-loading"));
    EXPECT_TRUE(m_log->Contains("Dorvale Server is not loading"));
}

// The value after "label: " in the info record that holds it.
std::string LoggedValue(const LogRecorder& log, const std::string& label) {
    for (const std::string& text : log.Texts(kLogInfo)) {
        const size_t at = text.find(label + ": ");
        if (at != std::string::npos) {
            // The 2 skips the colon and the blank: for "Range: 4" with label "Range" the result
            // starts at 7 and is "4".
            return text.substr(at + label.size() + 2);
        }
    }
    return "";
}

// The scene view camera is posed here, so its values are checked. The device view camera is not,
// so the test just asks for a position text and three rotation numbers.
TEST_F(ConsolePrintTest, CameraPoses) {
    std::shared_ptr<SceneViewCamera> camera = m_server->GetSceneViewCamera();
    ASSERT_NE(camera, nullptr);
    camera->SetWorldPosition(glm::vec3(1.0f, 2.0f, 3.0f));
    camera->SetWorldRotation(glm::angleAxis(glm::radians(30.0f), glm::vec3(1.0f, 0.0f, 0.0f)));
    EXPECT_TRUE(Run("print-scene-view-camera"));
    ExpectVector(LoggedValue(*m_log, "Scene View Camera Position"), {1.0f, 2.0f, 3.0f});
    ExpectVector(LoggedValue(*m_log, "Scene View Camera Rotation"), {30.0f, 0.0f, 0.0f});
    EXPECT_TRUE(Run("print-device-view-camera"));
    EXPECT_FALSE(LoggedValue(*m_log, "Device View Camera Position").empty());
    EXPECT_EQ(Floats(LoggedValue(*m_log, "Device View Camera Rotation")).size(), 3u);

    // Shutdown releases the cameras.
    m_server->OnShutdown();
    m_log->Clear();
    EXPECT_TRUE(Run("print-scene-view-camera"));
    EXPECT_TRUE(Run("print-device-view-camera"));
    EXPECT_EQ(m_log->Texts(kLogError),
              (std::vector<std::string>{"No Scene View Camera Initialized", "No Device View Camera Initialized"}));
}

// Loader and command threads rename nodes and register media while the
// console prints them; the reports read both under their locks.
TEST_F(ConsolePrintTest, PrintingWhileNamesAndMediaChange) {
    std::shared_ptr<MeshNode> cube = AddCube("Renamed");
    std::shared_ptr<MediaRecord> record = GetScene().GetMediaRecord();
    // The files are written before the thread starts, and the list is not changed afterwards, so
    // the writer can read it without a lock.
    std::vector<std::string> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(WriteFile("media" + std::to_string(i) + ".bin", std::to_string(i)));
    }
    std::atomic<bool> done{false};
    // The lambda uses the locals of this test by reference, so the thread must be joined before
    // they go out of scope.
    std::thread writer([&] {
        // Names of different lengths and letters: a read that overlaps a
        // write shows as a mixed or cut name, or as a crash.
        const std::string names[] = {"a", std::string(200, 'L'), "bb", std::string(90, 'M')};
        size_t i = 0;
        while (!done.load()) {
            cube->SetName(names[i % 4]);
            Uuid id;
            record->AddMediaID(files[i % files.size()], MediaRecord::HashType::SHA256, id, Uuid(), Uuid(), "");
            // At i = 39, 79 and so on each file has been added once more, and the record is
            // emptied. The entries thus keep coming and going under the reports instead of
            // settling after the first pass.
            if (i % files.size() == files.size() - 1) {
                record->ClearMediaRecord();
            }
            ++i;
        }
    });
    // The name column holds 40 characters.
    const std::vector<std::string> seen = {"Renamed", "a", std::string(40, 'L'), "bb", std::string(40, 'M')};
    for (int i = 0; i < 30; ++i) {
        const std::vector<std::string> row = Report(RunForOutput("print-scene")).Row(cube->GetID().ToString());
        ASSERT_EQ(row.size(), 6u);
        EXPECT_TRUE(std::find(seen.begin(), seen.end(), row[1]) != seen.end()) << row[1];
        // The results of this command and the next are not looked at. They run so that the media
        // record and the node are read while the writer changes them.
        RunForOutput("print-media");
        RunForOutput("print-node " + cube->GetID().ToString());
    }
    // Must come before the join, which would otherwise wait forever on the writer's loop.
    done.store(true);
    writer.join();
    // After the join nothing else renames the node, so this name has to be the one printed, which
    // shows that the node is still usable after the contention.
    cube->SetName("Final");
    EXPECT_TRUE(Report(RunForOutput("print-node " + cube->GetID().ToString())).Has({"Node Final"}));
}

}  // namespace
}  // namespace qv::test
