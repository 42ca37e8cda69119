// The console's argument readers, the device-configuration requests and the
// property, selection and configuration commands against a running server
// device.
#include "consoletestsupport.h"

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <utils/clistream.h>

#include <dorvaleserver/console/consolearguments.h>
#include <dorvalescene/camera/sceneviewcamera.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalesensing/gizmofilterproperties.h>
#include <dorvalesensing/selectionmanager.h>
#include <utilstestsupport/near.h>

namespace qv::test {
namespace {

// ---- Argument readers --------------------------------------------------------------

TEST(ConsoleArgumentReaders, FailWithTheirMessageAndLeaveTheOutputAlone) {
    // No line in the table holds a 7, so a component written before the reader gave up would show.
    // In "1 two 3" the X reads well and Y fails, and the output must still be all sevens: a reader
    // may store its result only once every component has been read.
    const glm::vec4 untouched(7.0f, 7.0f, 7.0f, 7.0f);
    struct Case {
        const char* reader;
        const char* line;
        bool ok;
        const char* message;  // "" for none
    } cases[] = {
        {"vec3", "1 2 3", true, ""},
        // Each component that is missing or no number is named, with the
        // word that stood there.
        {"vec3", "1 2", false, "Position X, Y and Z values are required, Z is missing"},
        {"vec3", "", false, "Position X, Y and Z values are required, X is missing"},
        {"vec3", "1 two 3", false, "Position X, Y and Z values are required, Y is not a number: two"},
        {"vec3", "a b c", false, "Position X, Y and Z values are required, X is not a number: a"},
        {"vec3", "nan 0 0", false, "Position X, Y and Z values are required, X is not a number: nan"},
        {"vec3", "0 inf 0", false, "Position X, Y and Z values are required, Y is not a number: inf"},
        {"vec3", "0 0 1e39", false, "Position X, Y and Z values are required, Z is out of range: 1e39"},
        {"color3", "0.5 0.25 1", true, ""},
        {"color3", "0.5 0.25", false, "Position R, G, and B values are required, B is missing"},
        {"color3", "0.5 x 1", false, "Position R, G, and B values are required, G is not a number: x"},
        {"color4", "1 0 0 1", true, ""},
        {"color4", "1 0 0", false, "Position R, G, B and A values are required, A is missing"},
        {"color4", "", false, "Position R, G, B and A values are required, R is missing"},
        {"color4", "1 0 0 -nan", false, "Position R, G, B and A values are required, A is not a number: -nan"},
    };
    // The rows also pin where reading stops. "a b c" has three bad words, yet the expected list
    // holds the message for X alone, so the first bad component ends the reading. nan and inf
    // count as no number, while 1e39 is a number too large for a float and gets the message of its
    // own.
    for (const Case& test : cases) {
        SCOPED_TRACE(std::string(test.reader) + " '" + test.line + "'");
        // A new recorder for each row keeps the errors of earlier rows out of the exact comparison
        // below.
        LogRecorder log(kLogTrace);
        // The stream holds the arguments without a command word, so the first word is already the
        // X or R component.
        CLIStream arguments{std::string(test.line)};
        glm::vec4 value = untouched;
        glm::vec3 value3(untouched);
        bool ok = false;
        if (std::string(test.reader) == "vec3") {
            ok = console::GetVec3FromCLIStream(arguments, "Position", value3);
        } else if (std::string(test.reader) == "color3") {
            ok = console::GetColor3FromCLIStream(arguments, "Position", value3);
        } else {
            ok = console::GetColorFromCLIStream(arguments, "Position", value);
        }
        // For the good rows the test looks at the result and the silence of the error log, not at
        // the values read. Those are checked through the commands further down, such as the light
        // colour 0.5 0.25 1.
        EXPECT_EQ(ok, test.ok);
        if (test.ok) {
            EXPECT_TRUE(log.Texts(kLogError).empty());
        } else {
            EXPECT_EQ(log.Texts(kLogError), std::vector<std::string>{test.message});
            // Both outputs are compared for every failing row, although each reader is handed just
            // one of them. The other still holds its sevens, which saves a second branch on the
            // reader's name.
            EXPECT_EQ(value, untouched);
            EXPECT_EQ(value3, glm::vec3(untouched));
        }
    }
}

TEST(ConsoleArgumentReaders, ReadsIdsAndGivesNilForAMissingOptionalOne) {
    // The output starts as a generated id and not as nil, because nil is itself a valid result
    // here. That way "left alone" (before) and "set to nil" (Uuid()) can be told apart.
    const Uuid before = Uuid::Generate();
    const Uuid given = Uuid::Generate();
    struct Case {
        std::string line;
        bool required;
        bool ok;
        Uuid expected;
        const char* message;
    } cases[] = {
        {given.ToString(), true, true, given, ""},
        {"", true, false, before, "Node id required"},
        {"not-an-id", true, false, before, "Node id has invalid format"},
        {"not-an-id", false, false, before, "Node id has invalid format"},
        {"", false, true, Uuid(), ""},
        {"null", false, true, Uuid(), ""},
    };
    // Optional covers a missing id or the word null, which both give nil and succeed without an
    // error. A malformed id such as not-an-id fails whether or not the id is required, so a typing
    // mistake is not taken for "no node".
    for (const Case& test : cases) {
        SCOPED_TRACE("'" + test.line + "' required " + std::to_string(test.required));
        LogRecorder log(kLogTrace);
        CLIStream arguments(test.line);
        Uuid id = before;
        EXPECT_EQ(console::GetUUIDFromCLIStream(arguments, "Node", test.required, id), test.ok);
        EXPECT_EQ(id, test.expected);
        if (*test.message == '\0') {
            EXPECT_TRUE(log.Texts(kLogError).empty());
        } else {
            EXPECT_EQ(log.Texts(kLogError), std::vector<std::string>{test.message});
        }
    }
}

// The getter's false could just as well be the value of a setting that is off, so the return value
// alone does not show a failed request. The log messages do, and get and set have one each.
TEST(ConsoleDeviceConfiguration, WithoutAClientEveryRequestFailsAndSaysSo) {
    LogRecorder log(kLogTrace);
    EXPECT_FALSE(GetDeviceConfigurationBool("RenderLightMesh", nullptr));
    EXPECT_FALSE(SetDeviceConfigurationBool("RenderLightMesh", true, nullptr));
    EXPECT_TRUE(log.Contains("Failed to send get device configuration command to DorvaleServerSparseDevice"));
    EXPECT_TRUE(log.Contains("Failed to send set device configuration command to DorvaleServerSparseDevice"));
}

// ---- Commands ----------------------------------------------------------------------

// A gizmo that records what it is told about head-pose following.
class FollowRecorder : public GizmoNode {
public:
    // The type is a parameter because the follow commands pick their gizmos by node type. One
    // recorder class can thus stand for hands in one instance and for controllers in another.
    FollowRecorder(Scene* scene, NodeType type) : GizmoNode(scene, "recorder", Uuid()) { SetNodeType(type); }
    // Appending each flag, where a plain bool would keep just the last, lets a test check how
    // often the gizmo was called and in which order.
    void SetHeadposeFollow(bool follow) override { calls.push_back(follow); }
    std::vector<bool> calls;
};

// Adds scene building and redraw tracking to ConsoleTest. The tests type a command line, then
// compare the scene objects and the error log with what the line should have done. Since the log
// gathers errors until it is cleared, tests with tables clear it before each row.
class ConsolePropertiesTest : public ConsoleTest {
protected:
    // EXPECT is used here and in AddLight because gtest's ASSERT macros return from the function
    // without a value, which does not compile in a function that returns the node.
    std::shared_ptr<NodeBase> AddRoomNode(const std::string& name) {
        auto node = std::make_shared<NodeBase>(&GetScene(), name, Uuid());
        EXPECT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(node));
        return node;
    }

    // The graph is the caller's choice so that a light can also be put in the splash graph, where
    // the light command must not find it.
    std::shared_ptr<LightNode> AddLight(const std::shared_ptr<SceneGraph>& graph) {
        auto light = std::make_shared<LightNode>(&GetScene(), "light", Uuid());
        EXPECT_TRUE(graph->AddTopLevelNode(light));
        return light;
    }

    // Runs line and tells whether it asked for a redraw.
    bool RunAndRedraws(const std::string& line) {
        // Drops a request still pending from the setup or an earlier command. Without this first
        // call the one at the end could report an old redraw as the work of this line.
        m_server->ConsumeRefreshRequest();
        // Run is expected to give true even for lines that are refused, as the tests of bad input
        // use this helper too. Whether a command was accepted has to be read from the redraw and
        // the error log.
        EXPECT_TRUE(Run(line));
        return m_server->ConsumeRefreshRequest();
    }

    std::vector<std::string> Errors() const { return m_log->Texts(kLogError); }

    // Goes through the server's own request client, so a setting is read by the same kind of
    // request that the device-configuration test above sends without a client.
    bool ReadSetting(const std::string& name) {
        return GetDeviceConfigurationBool(name, m_server->GetConsoleRequestClient());
    }
};

// The nodes are built with an empty Uuid, so the id to type on the command line is read back from
// the node.
std::string Id(const std::shared_ptr<NodeBase>& node) {
    return node->GetID().ToString();
}

// q and -q are the same rotation, hence the absolute value. For unit quaternions the dot product
// is the cosine of half the angle between them, so 0.99999 lets through a difference of about half
// a degree.
bool SameRotation(const glm::quat& a, const glm::quat& b) {
    return std::abs(glm::dot(a, b)) > 0.99999f;
}

TEST_F(ConsolePropertiesTest, NodePropertyMatchesNamesWithoutCaseAndWorldFormsFirst) {
    auto parent = AddRoomNode("parent");
    // The parent is moved off the origin so that local and world positions of the child differ.
    // With the parent at zero, a command that mixed up the two forms would still pass.
    parent->SetLocalPosition({10.0f, 0.0f, 0.0f});
    auto node = std::make_shared<NodeBase>(&GetScene(), "child", Uuid());
    ASSERT_TRUE(parent->AddChild(node, false));

    EXPECT_TRUE(RunAndRedraws("set-node-property " + Id(node) + " Position 1 2 3"));
    EXPECT_TRUE(Near(node->GetLocalPosition(), {1.0f, 2.0f, 3.0f}));

    // "worldPosition" also contains "position", and names are accepted when they contain a valid
    // one, so the world forms have to be tried first. World x 1 under a parent at x 10 gives local
    // x 1 - 10 = -9, whereas the local form would have left local x at 1.
    EXPECT_TRUE(RunAndRedraws("set-node-prop " + Id(node) + " worldPosition 1 2 3"));
    EXPECT_TRUE(Near(node->GetWorldPosition(), {1.0f, 2.0f, 3.0f}));
    EXPECT_TRUE(Near(node->GetLocalPosition(), {-9.0f, 2.0f, 3.0f}));

    // The command takes Euler angles in degrees, while glm builds the quaternion from radians, so
    // the expected value converts them.
    EXPECT_TRUE(RunAndRedraws("set-node-property " + Id(node) + " rotation 90 0 45"));
    EXPECT_TRUE(SameRotation(node->GetLocalRotation(),
                             glm::quat(glm::vec3(glm::radians(90.0f), 0.0f, glm::radians(45.0f)))));

    EXPECT_TRUE(RunAndRedraws("set-node-property " + Id(node) + " SCALE 2 3 4"));
    EXPECT_TRUE(Near(node->GetLocalScale(), {2.0f, 3.0f, 4.0f}));

    // The name is put together again from the words of the line with one space between them, so
    // the three spaces before Box become one. Unlike the property name, the value keeps its upper
    // and lower case.
    EXPECT_TRUE(RunAndRedraws("set-node-property " + Id(node) + " name My big   Box"));
    EXPECT_EQ(node->GetName(), "My big Box");
    EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(ConsolePropertiesTest, NodePropertyProblemsAreReportedAndChangeNothing) {
    auto node = AddRoomNode("kept");
    const std::string id = Id(node);
    const std::string unknown = Uuid::Generate().ToString();
    // Several rows sit next to a border between two checks. 3e38 still fits a float, whose limit
    // is about 3.4e38, so it is read as a number and then refused by the extent; -200000 shows
    // that the size counts and not the sign; and -0 counts as a zero scale.
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"set-node-property", "Node id required"},
        {"set-node-property " + unknown + " position 1 2 3", "Node with ID " + unknown + " does not exist in the scene"},
        {"set-node-property " + id, "Node property name required"},
        {"set-node-property " + id + " Colour 1 2 3",
         "Node property name Colour is invalid, valid names (or names containing them) are: position, rotation, "
         "scale, worldposition, worldrotation, worldscale, name"},
        {"set-node-property " + id + " position 1 2", "Local Position X, Y and Z values are required, Z is missing"},
        {"set-node-property " + id + " position a b c",
         "Local Position X, Y and Z values are required, X is not a number: a"},
        {"set-node-property " + id + " worldrotation 1 x",
         "World Rotation X, Y and Z values are required, Y is not a number: x"},
        // A scale with a zero in it cannot be undone by its inverse.
        {"set-node-property " + id + " scale 0 0 0", "Local Scale 0 0 0 refused, a zero scale cannot be inverted"},
        {"set-node-property " + id + " worldscale 1 -0 1",
         "World Scale 1 -0 1 refused, a zero scale cannot be inverted"},
        {"set-node-property " + id + " scale 2 0 2", "Local Scale 2 0 2 refused, a zero scale cannot be inverted"},
        {"set-node-property " + id + " name", "Node name required"},
        // The value rule every request is held to.
        {"set-node-property " + id + " position 0 1e9 0", "Invalid Local Position, outside the world extent of 100000 m"},
        {"set-node-property " + id + " worldscale 3e38 1 1", "Invalid World Scale, outside the world extent of 100000 m"},
        {"set-node-property " + id + " rotation 0 0 -200000",
         "Invalid Local Rotation, outside the world extent of 100000 m"},
        // The bound on texts: on each word, and on a name made of words.
        {"set-node-property " + id + " name " + std::string(4097, 'w'),
         "Invalid word 4 of the line, a text of 4097 bytes, more than MaxClientTextBytes (4096)"},
        {"set-node-property " + id + " name " + std::string(3000, 'a') + " " + std::string(3000, 'b'),
         "Invalid node name, a text of 6001 bytes, more than MaxClientTextBytes (4096)"},
    };
    // Each row must leave exactly one error and no redraw. The exact list also catches a command
    // that reports a problem and then goes on to report a second one.
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        m_log->Clear();
        EXPECT_FALSE(RunAndRedraws(test.line));
        EXPECT_EQ(Errors(), std::vector<std::string>{test.message});
    }
    // The node is checked once after all rows, against the values it started with. Rows such as
    // "position 1 2" or "scale 2 0 2" carry usable numbers before or beside the bad one, and none
    // of them may have reached the node.
    EXPECT_TRUE(Near(node->GetLocalPosition(), {0.0f, 0.0f, 0.0f}));
    EXPECT_TRUE(Near(node->GetLocalScale(), {1.0f, 1.0f, 1.0f}));
    EXPECT_TRUE(SameRotation(node->GetLocalRotation(), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)));
    EXPECT_EQ(node->GetName(), "kept");
    // At the bound and the extent the values are taken.
    EXPECT_TRUE(RunAndRedraws("set-node-property " + id + " position 0 100000 0"));
    EXPECT_TRUE(Near(node->GetLocalPosition(), {0.0f, 100000.0f, 0.0f}));
    // 4096 bytes is the longest text taken; the table above has 4097 refused as word 4, after the
    // command, the id and "name". Two words of 3000 bytes each pass the check on words but join to
    // 3000 + 1 + 3000 = 6001, so the joined name needs a check of its own.
    const std::string atBound(4096, 'k');
    EXPECT_TRUE(RunAndRedraws("set-node-property " + id + " name " + atBound));
    EXPECT_EQ(node->GetName(), atBound);
}

TEST_F(ConsolePropertiesTest, MaterialPropertySetsTexturesColoursAndShininess) {
    std::shared_ptr<ResourceManager> resources = GetScene().GetResourceManager();
    auto material = resources->AddMaterial(std::make_shared<Material>("console material"));
    auto texture = resources->AddTexture(std::make_shared<Texture>());
    const std::string id = material->GetID().ToString();

    // "diffuse-tex" contains "diffuse", so the texture names must be told apart from the colours
    // before the value is read; otherwise the texture id would be parsed as the R component. The
    // empty ambient slot shows that just the named slot is filled.
    EXPECT_TRUE(RunAndRedraws("set-material-property " + id + " diffuse-tex " + texture->GetID().ToString()));
    EXPECT_EQ(material->GetDiffuseTexture(), texture);
    EXPECT_FALSE(material->GetAmbientTexture());
    EXPECT_TRUE(RunAndRedraws("set-mat-prop " + id + " Specular-Tex " + texture->GetID().ToString()));
    EXPECT_EQ(material->GetSpecularTexture(), texture);
    EXPECT_TRUE(RunAndRedraws("set-material-property " + id + " diffuse 1 0 0 1"));
    // Comparing floats exactly is fine here and below because 0, 0.5, 1 and 12.5 have exact binary
    // forms. A value such as 0.1 compares equal only if both sides round to the same float.
    EXPECT_EQ(material->GetDiffuse(), glm::vec4(1.0f, 0.0f, 0.0f, 1.0f));
    EXPECT_TRUE(RunAndRedraws("set-material-property " + id + " emissive 0 0.5 0 1"));
    EXPECT_EQ(material->GetEmissive(), glm::vec4(0.0f, 0.5f, 0.0f, 1.0f));
    EXPECT_TRUE(RunAndRedraws("set-material-property " + id + " shininess 12.5"));
    EXPECT_EQ(material->GetShininess(), 12.5f);
    EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(ConsolePropertiesTest, MaterialPropertyProblemsAreReportedAndChangeNothing) {
    std::shared_ptr<ResourceManager> resources = GetScene().GetResourceManager();
    auto material = resources->AddMaterial(std::make_shared<Material>("console material"));
    // Blue is set beforehand so that the refused "diffuse 1 0 0" would be visible even if it were
    // applied in part. Ambient and shininess are remembered as found, which keeps the test
    // independent of the material's defaults.
    material->SetDiffuse({0.0f, 0.0f, 1.0f, 1.0f});
    const glm::vec4 ambient = material->GetAmbient();
    const float shininess = material->GetShininess();
    const std::string id = material->GetID().ToString();
    const std::string unknown = Uuid::Generate().ToString();
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"set-material-property " + unknown + " diffuse 1 0 0 1",
         "Material with ID " + unknown + " does not exist in the scene"},
        {"set-material-property " + id, "Material property name required"},
        {"set-material-property " + id + " diffuse 1 0 0",
         "Diffuse Color R, G, B and A values are required, A is missing"},
        {"set-material-property " + id + " diffuse-tex " + unknown,
         "Texture with ID " + unknown + " does not exist in the scene"},
        {"set-material-property " + id + " ambient-tex", "Ambient Texture id required"},
        {"set-material-property " + id + " shininess", "Shininess value is required, the value is missing"},
        {"set-material-property " + id + " Glossiness 3",
         "Material property name Glossiness is invalid, valid names (or names containing them) are: ambient, "
         "diffuse, emissive, specular (R G B A), ambient-tex, diffuse-tex, emissive-tex, specular-tex (texture "
         "ID), shininess"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        m_log->Clear();
        EXPECT_FALSE(RunAndRedraws(test.line));
        EXPECT_EQ(Errors(), std::vector<std::string>{test.message});
    }
    EXPECT_EQ(material->GetDiffuse(), glm::vec4(0.0f, 0.0f, 1.0f, 1.0f));
    EXPECT_EQ(material->GetAmbient(), ambient);
    EXPECT_EQ(material->GetShininess(), shininess);
    // The row with an unknown texture id must not clear or fill the slot, and the row without an
    // id must not touch the ambient one.
    EXPECT_FALSE(material->GetDiffuseTexture());
    EXPECT_FALSE(material->GetAmbientTexture());
}

TEST_F(ConsolePropertiesTest, LightPropertySetsTheRoomLightsValues) {
    auto light = AddLight(GetScene().GetRoomSceneGraph());
    const std::string id = Id(light);
    struct Case {
        std::string arguments;
        LightType type;
    } types[] = {
        {"type SPOT", LightType::Spot},
        {"Type point", LightType::Point},
        {"light-type Directional", LightType::Directional},
        {"type spotlight", LightType::Spot},
    };
    // All rows act on the same light, and each asks for another type than the one it holds: from
    // Directional at the start to Spot, Point, Directional and Spot again. A command that did
    // nothing would therefore fail in every row. "light-type" and "spotlight" show that both the
    // property and the type may be part of a longer word.
    for (const Case& test : types) {
        SCOPED_TRACE(test.arguments);
        EXPECT_TRUE(RunAndRedraws("set-light-property " + id + " " + test.arguments));
        EXPECT_EQ(light->GetLightType(), test.type);
    }
    EXPECT_TRUE(RunAndRedraws("set-light-prop " + id + " color 0.5 0.25 1"));
    EXPECT_EQ(light->GetColor(), glm::vec3(0.5f, 0.25f, 1.0f));
    EXPECT_TRUE(RunAndRedraws("set-light-property " + id + " range 4"));
    EXPECT_EQ(light->GetRange(), 4.0f);
    EXPECT_TRUE(RunAndRedraws("set-light-property " + id + " intensity 2.5"));
    EXPECT_EQ(light->GetIntensity(), 2.5f);
    // The cone angle is stored as typed, with no conversion, unlike the rotations of the node
    // command.
    EXPECT_TRUE(RunAndRedraws("set-light-property " + id + " cone-angle 30"));
    EXPECT_EQ(light->GetConeAngle(), 30.0f);
    EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(ConsolePropertiesTest, LightPropertyProblemsAreReportedAndChangeNothing) {
    auto light = AddLight(GetScene().GetRoomSceneGraph());
    // Moves the light away from Directional, the type a new light has, so that falling back to
    // that type on a bad name would be noticed.
    light->SetLightType(LightType::Point);
    // This light and the plain node below both exist in the scene, yet the command answers as if
    // there were no such light: it takes light nodes of the room graph and nothing else.
    auto splashLight = AddLight(GetScene().GetSplashSceneGraph());
    auto node = AddRoomNode("not a light");
    const std::string id = Id(light);
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"set-light-property " + id + " type laser", "Invalid light type, needs to be either directional, point or spot"},
        {"set-light-property " + id + " type", "Type name is required"},
        {"set-light-property " + id, "Light property name required"},
        {"set-light-property " + id + " color 1 1", "Color R, G, and B values are required, B is missing"},
        {"set-light-property " + id + " range", "Range value is required, the value is missing"},
        {"set-light-property " + id + " intensity bright",
         "Intensity value is required, the value is not a number: bright"},
        {"set-light-property " + id + " cone-angle", "Cone angle value is required, the value is missing"},
        {"set-light-property " + id + " Falloff 2",
         "Light property name Falloff is invalid, valid names (or names containing them) are: type, color, range, "
         "intensity, cone-angle"},
        {"set-light-property " + Id(splashLight) + " type spot",
         "Light with ID " + Id(splashLight) + " does not exist in the scene"},
        {"set-light-property " + Id(node) + " type spot",
         "Light with ID " + Id(node) + " does not exist in the scene"},
        {"set-light-property", "LightNode id required"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        m_log->Clear();
        EXPECT_FALSE(RunAndRedraws(test.line));
        EXPECT_EQ(Errors(), std::vector<std::string>{test.message});
    }
    EXPECT_EQ(light->GetLightType(), LightType::Point);
    // These are the starting values of a new LightNode, written out here. A change to the defaults
    // in that class has to be made here as well.
    EXPECT_EQ(light->GetColor(), glm::vec3(1.0f));
    EXPECT_EQ(light->GetRange(), 1.0f);
    EXPECT_EQ(light->GetIntensity(), 1.0f);
    EXPECT_EQ(light->GetConeAngle(), 15.0f);
    EXPECT_EQ(splashLight->GetLightType(), LightType::Directional);
}

TEST_F(ConsolePropertiesTest, NodeShaderProblemsAreReported) {
    // Without graphics the shader manager knows no shader, so the mesh node
    // gets as far as the shader look-up.
    auto meshNode = std::make_shared<MeshNode>(&GetScene(), "cube", Cube::GetMesh(&GetScene()),
                                               std::vector<std::shared_ptr<Material>>{},
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
    ASSERT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(meshNode));
    auto plain = AddRoomNode("plain");
    // A MeshNode built without a mesh. It has the right class but no sub mesh to give a shader to,
    // so it gets the same refusal as the plain node.
    auto empty = std::make_shared<MeshNode>(&GetScene(), "empty", Uuid());
    ASSERT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(empty));
    const std::string unknown = Uuid::Generate().ToString();
    // LitColor is a filler in the rows that use it, since they stop at the index or at the node.
    // The last row alone gets as far as looking up a shader, which makes its name the one that
    // matters. The word "first" counts as a missing index because it is no number.
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"set-node-shader", "Node id required"},
        {"set-node-shader " + Id(meshNode), "Sub mesh index required"},
        {"set-node-shader " + Id(meshNode) + " first LitColor", "Sub mesh index required"},
        {"set-node-shader " + Id(meshNode) + " 0", "Shader id or name required"},
        {"set-node-shader " + unknown + " 0 LitColor", "Node with ID " + unknown + " does not exist in the scene"},
        {"set-node-shader " + Id(plain) + " 0 LitColor", "Node with ID " + Id(plain) + " is not a mesh node with a mesh"},
        {"set-node-shader " + Id(empty) + " 0 LitColor", "Node with ID " + Id(empty) + " is not a mesh node with a mesh"},
        {"set-node-shader " + Id(meshNode) + " 0 NoSuchShader",
         "Shader with name or ID of NoSuchShader does not exist in the scene"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        m_log->Clear();
        EXPECT_FALSE(RunAndRedraws(test.line));
        EXPECT_EQ(Errors(), std::vector<std::string>{test.message});
    }
}

TEST_F(ConsolePropertiesTest, GlobalAmbientSetsTheSharedColour) {
    LightingSettings& lighting = GetScene().GetLightingSettings();
    // Remembered so that the last line can put it back and the test leaves the ambient colour as
    // it found it. The checks in between are EXPECTs, which do not end the test early, so the
    // restoring line is reached even when one fails.
    const glm::vec3 before = lighting.GetGlobalAmbientColor();
    EXPECT_TRUE(RunAndRedraws("set-global-ambient 0.5 0.25 0.125"));
    EXPECT_EQ(lighting.GetGlobalAmbientColor(), glm::vec3(0.5f, 0.25f, 0.125f));
    // Two good components and a missing third: the colour must stay at the value set before, not
    // become a mix of both.
    EXPECT_FALSE(RunAndRedraws("set-global-ambient 1 1"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Global Ambient Color R, G, and B values are required, B is missing"});
    EXPECT_EQ(lighting.GetGlobalAmbientColor(), glm::vec3(0.5f, 0.25f, 0.125f));
    lighting.SetGlobalAmbientColor(before);
}

TEST_F(ConsolePropertiesTest, HeadposeFollowReachesTheGizmosOfOneKindAndOnlyForTheExactWordTrue) {
    // One recorder of each kind, so that every command has a gizmo it must reach and one it must
    // leave alone.
    auto hand = std::make_shared<FollowRecorder>(&GetScene(), NodeType::HandGestureGizmo);
    auto controller = std::make_shared<FollowRecorder>(&GetScene(), NodeType::InputControllerGizmo);
    ASSERT_TRUE(GetScene().AddGizmo(hand));
    ASSERT_TRUE(GetScene().AddGizmo(controller));

    // Any flag other than the lower-case word true turns following off, and the gizmo is still
    // told so. TRUE and 1 are therefore recorded as false, not skipped or reported.
    EXPECT_TRUE(Run("set-hands-headpose-follow TRUE"));
    EXPECT_TRUE(Run("set-hands-headpose-follow true"));
    EXPECT_TRUE(Run("set-controls-headpose-follow 1"));
    EXPECT_EQ(hand->calls, (std::vector<bool>{false, true}));
    EXPECT_EQ(controller->calls, (std::vector<bool>{false}));

    // A missing flag is an error and not a false: the controller's list keeps its single entry
    // from the line before.
    EXPECT_TRUE(Run("set-controls-headpose-follow"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Follow flag required"});
    EXPECT_EQ(controller->calls.size(), 1u);
}

TEST_F(ConsolePropertiesTest, SelectNodeSelectsOrSaysWhyNot) {
    auto node = AddRoomNode("pick me");
    EXPECT_TRUE(RunAndRedraws("select-node " + Id(node)));
    std::shared_ptr<const SelectionManager::NodeList> selected = GetSensing().GetSelectionManager()->GetSelectedNodes();
    // An ASSERT, because the next line reads element 0 and must not run on an empty list.
    ASSERT_EQ(selected->size(), 1u);
    // The selection holds weak references, so the entry is locked before it is compared with the
    // node.
    EXPECT_EQ((*selected)[0].lock(), node);

    auto fixed = AddRoomNode("fixed");
    // The node exists, but selecting it is refused. That gives a message different from the one
    // for an unknown id.
    fixed->SetSelectable(false);
    const std::string unknown = Uuid::Generate().ToString();
    struct Case {
        std::string line;
        std::string message;
    } cases[] = {
        {"select-node " + Id(fixed), "Failed to select node with ID " + Id(fixed)},
        {"select-node " + unknown, "Node with ID " + unknown + " does not exist in the scene"},
        {"select-node", "Node id required"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.line);
        m_log->Clear();
        EXPECT_FALSE(RunAndRedraws(test.line));
        EXPECT_EQ(Errors(), std::vector<std::string>{test.message});
    }
    // The refused lines neither add to the selection nor empty it; the one node picked at the
    // start still counts.
    EXPECT_EQ(GetSensing().GetSelectionManager()->GetSelectedNodes()->size(), 1u);
}

TEST_F(ConsolePropertiesTest, RemoveNodeTakesRoomNodesOnlyAndAlwaysRedraws) {
    auto node = AddRoomNode("doomed");
    auto gizmo = std::make_shared<GizmoNode>(&GetScene(), "gizmo", Uuid());
    ASSERT_TRUE(GetScene().AddGizmo(gizmo));

    EXPECT_TRUE(RunAndRedraws("remove-node " + Id(node)));
    // The test's own pointer keeps the node alive, so a look-up that finds nothing means the scene
    // has let go of it, not merely that the object was destroyed.
    EXPECT_FALSE(GetScene().GetNode(node->GetID()).lock());
    // The id of a gizmo is accepted without an error and still asks for a redraw, but the gizmo
    // stays in the scene. The redraw is thus no proof that something was removed.
    EXPECT_TRUE(RunAndRedraws("delete-node " + Id(gizmo)));
    EXPECT_EQ(GetScene().GetNode(gizmo->GetID()).lock(), gizmo);
    EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());

    // The redraw needs at least an id: without one the command stops at the argument and requests
    // nothing.
    EXPECT_FALSE(RunAndRedraws("remove-node"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Node id required"});
}

TEST_F(ConsolePropertiesTest, SceneViewPoseMovesTheCamera) {
    std::shared_ptr<SceneViewCamera> camera = m_server->GetSceneViewCamera();
    ASSERT_TRUE(camera);
    EXPECT_TRUE(RunAndRedraws("set-scene-view-position 1 2 3"));
    EXPECT_TRUE(Near(camera->GetWorldPosition(), {1.0f, 2.0f, 3.0f}));
    // The angles are given in degrees here too, and the shorter command names -rot and -pos do the
    // same as the long ones.
    EXPECT_TRUE(RunAndRedraws("set-scene-view-rot 10 20 30"));
    EXPECT_TRUE(SameRotation(camera->GetWorldRotation(),
                             glm::quat(glm::radians(glm::vec3(10.0f, 20.0f, 30.0f)))));
    // Only two of three numbers are given, so the camera must stay at 1 2 3; a partial write would
    // show as 4 5 3.
    EXPECT_FALSE(RunAndRedraws("set-scene-view-pos 4 5"));
    EXPECT_EQ(Errors(), std::vector<std::string>{"Position X, Y and Z values are required, Z is missing"});
    EXPECT_TRUE(Near(camera->GetWorldPosition(), {1.0f, 2.0f, 3.0f}));
}

TEST_F(ConsolePropertiesTest, SceneViewPoseNeedsACamera) {
    // The server's shutdown releases its cameras.
    m_server->OnShutdown();
    // The rest of the test means nothing while a camera is left, so it stops here if the shutdown
    // kept one.
    ASSERT_FALSE(m_server->GetSceneViewCamera());
    EXPECT_FALSE(RunAndRedraws("set-scene-view-position 1 2 3"));
    EXPECT_FALSE(RunAndRedraws("set-scene-view-rotation 10 20 30"));
    // The log is not cleared between the two commands, so both messages are expected, in the order
    // in which the commands ran.
    EXPECT_EQ(Errors(), (std::vector<std::string>{"No scene view camera to set the position of",
                                                  "No scene view camera to set the rotation of"}));
}

// ---- Gizmo filters ----------------------------------------------------------------

// The rows of the gizmo filter table: name -> {label, enabled}.
std::map<std::string, std::pair<std::string, std::string>> ParseFilterTable(const std::string& output) {
    // Keyed by the filter name, so two rows with the same name would fall into one. The caller's
    // comparison of the row count with the number of names therefore counts distinct filters.
    std::map<std::string, std::pair<std::string, std::string>> rows;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> cells;
        std::istringstream parts(line);
        std::string cell;
        // getline yields no empty cell after the closing bar, so a row of three columns gives four
        // cells, the first being the empty text before the opening bar. Lines that split
        // differently, and the heading row, are skipped.
        while (std::getline(parts, cell, '|')) {
            const size_t first = cell.find_first_not_of(' ');
            const size_t last = cell.find_last_not_of(' ');
            // A cell that is blank throughout has no first character to find, and substr from npos
            // would throw, so it becomes an empty string.
            cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
        }
        // "|a|b|c|" splits into "", a, b, c.
        if (cells.size() == 4 && cells[0].empty() && cells[1] != "Gizmo Filter Category") {
            rows[cells[1]] = {cells[2], cells[3]};
        }
    }
    return rows;
}

TEST_F(ConsolePropertiesTest, GizmoFilterWithoutArgumentsListsEveryFilterWithItsLabel) {
    const std::string output = RunForOutput("gizmo-filter");
    EXPECT_NE(output.find("Gizmo Filter Category"), std::string::npos) << output;
    auto rows = ParseFilterTable(output);
    const std::vector<std::string> names = GetGizmoFilterPropertyNames();
    ASSERT_EQ(rows.size(), names.size()) << output;
    for (const std::string& name : names) {
        // Each name is checked before the look-ups with [] below, which would quietly insert an
        // empty row for a name that is missing.
        ASSERT_EQ(rows.count(name), 1u) << name;
    }
    EXPECT_EQ(rows["HeadposeGizmoEnabled"], std::make_pair(std::string("Headpose Gizmo"), std::string("true")));
    EXPECT_EQ(rows["ObservedGeometryShowCacheBlocks"],
              std::make_pair(std::string("Observed Geometry Cache Blocks"), std::string("false")));
    // Without a label of its own a property is labelled after its name.
    EXPECT_EQ(rows["ViewGridGizmoEnabled"].first, "View grid gizmo enabled");
    // Listing must not change anything, and the table has to agree with the setting itself: "true"
    // in the row, true when read.
    EXPECT_TRUE(ReadSetting("HeadposeGizmoEnabled"));
    EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
}

TEST_F(ConsolePropertiesTest, GizmoFilterNameWithoutFlagSendsNothing) {
    const std::string output = RunForOutput("gizmo-filter HeadposeGizmoEnabled");
    EXPECT_EQ(output, "");
    EXPECT_EQ(Errors(), std::vector<std::string>{"gizmo-filter with a filter name parameter requires an enabled flag"});
    // "abling gizmo filter" is the shared end of the messages for Enabling and Disabling, so one
    // search rules out both.
    EXPECT_FALSE(m_log->Contains("abling gizmo filter"));
    EXPECT_TRUE(ReadSetting("HeadposeGizmoEnabled"));
}

TEST_F(ConsolePropertiesTest, GizmoFilterSwitchesOneOrAllFilters) {
    const std::vector<std::string> names = GetGizmoFilterPropertyNames();
    // Some filters start on and others off, as the listing test shows. Running none and then all
    // makes every filter go through both states, whichever it began with.
    RunForOutput("gizmo-filter none");
    EXPECT_TRUE(m_log->Contains("Setting all gizmo filter properties to false"));
    for (const std::string& name : names) {
        EXPECT_FALSE(ReadSetting(name)) << name;
    }
    const std::string output = RunForOutput("gizmo-filter all");
    EXPECT_TRUE(m_log->Contains("Setting all gizmo filter properties to true"));
    for (const std::string& name : names) {
        EXPECT_TRUE(ReadSetting(name)) << name;
    }
    // The rows in the reply to "all" must carry the values in force after the switch, not those
    // from before it.
    for (const auto& [name, row] : ParseFilterTable(output)) {
        EXPECT_EQ(row.second, "true") << name;
    }

    // TRUE is not the exact word true, so it switches the filter off, by the same rule as the
    // follow flag. The filter is on at this point because of the "all" before, so reading false
    // shows that the command had an effect.
    RunForOutput("gizmo-filter CompassGizmoEnabled TRUE");
    EXPECT_TRUE(m_log->Contains("Disabling gizmo filter CompassGizmoEnabled"));
    EXPECT_FALSE(ReadSetting("CompassGizmoEnabled"));
    RunForOutput("gizmo-filter CompassGizmoEnabled true");
    EXPECT_TRUE(m_log->Contains("Enabling gizmo filter CompassGizmoEnabled"));
    EXPECT_TRUE(ReadSetting("CompassGizmoEnabled"));
    // Switching one filter must leave the others as "all" set them.
    EXPECT_TRUE(ReadSetting("HeadposeGizmoEnabled"));
    EXPECT_TRUE(Errors().empty()) << ::testing::PrintToString(Errors());
    EXPECT_FALSE(m_log->Contains("Setting unknown property"));
}

TEST_F(ConsolePropertiesTest, SettingSwitchesToggleDeclaredSettings) {
    struct Case {
        const char* command;
        const char* setting;
        const char* message;
    } cases[] = {
        {"observed-geometry-grid", "ObservedGeometryShowCacheBlocks", "observed geometry grid enabled"},
        {"observed-geometry-data", "ObservedGeometryShowCacheData", "observed geometry data enabled"},
        {"observed-planar-features", "CoPlanarShowFeatures", "observed coplanar features enabled"},
        {"eye-gaze", "EyeFixationGizmoRenderGaze", "eye gaze enabled"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.command);
        // The setting has to be off beforehand, or finding it on afterwards would not show that
        // the command did it.
        EXPECT_FALSE(ReadSetting(test.setting));
        EXPECT_TRUE(Run(test.command));
        EXPECT_TRUE(m_log->Contains(test.message));
        EXPECT_TRUE(ReadSetting(test.setting));
    }
    // The log is not cleared in the loop, so this one check covers all four commands: each must
    // name a setting the device knows.
    EXPECT_FALSE(m_log->Contains("Setting unknown property"));
}

}  // namespace
}  // namespace qv::test
