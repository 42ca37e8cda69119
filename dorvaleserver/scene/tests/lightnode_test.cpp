// Tests of light nodes, light creation, the default lights and the lighting
// state bound to the settings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>

#include <configurationsettings.pb.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/gizmos/lightgizmo.h>
#include <dorvalescene/nodes/lightingsettings.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescenetestsupport/scenetestsupport.h>

namespace qv {
namespace {

using test::Near;

// GoogleTest builds a new fixture object for each test, so every test starts with its own Scene
// and no light, gizmo or setting carries over. Roots gives the tests owning pointers to a graph's
// top-level nodes, which they compare by identity or cast to the concrete node type.
class LightNodeTest : public ::testing::Test {
protected:
    std::vector<std::shared_ptr<NodeBase>> Roots(const std::shared_ptr<SceneGraph>& graph) {
        std::vector<std::shared_ptr<NodeBase>> roots;
        // Held in a local so that whatever the call returns stays alive for the whole loop below.
        const auto listed = graph->GetTopLevelNodes();
        for (const std::weak_ptr<NodeBase>& root : *listed) {
            // An expired root would come through as a null pointer instead of being dropped, so
            // the result keeps the graph's count and order. The default lights test relies on that
            // order.
            roots.push_back(root.lock());
        }
        return roots;
    }

    Scene m_scene;
};

TEST_F(LightNodeTest, ANewLightHasTheDefaults) {
    LightNode light(&m_scene, "light", Uuid());
    EXPECT_EQ(light.GetLightType(), LightType::Directional);
    EXPECT_TRUE(Near(light.GetColor(), glm::vec3(1.0f)));
    EXPECT_FLOAT_EQ(light.GetRange(), 1.0f);
    EXPECT_FLOAT_EQ(light.GetIntensity(), 1.0f);
    EXPECT_FLOAT_EQ(light.GetConeAngle(), 15.0f);
    EXPECT_EQ(light.GetNodeType(), NodeType::LightNode);
    // The nil Uuid given to the constructor asks for no particular id, yet the node must still end
    // up with one of its own.
    EXPECT_TRUE(static_cast<bool>(light.GetID()));
}

TEST_F(LightNodeTest, LightTypeNamesAreCaseSensitive) {
    // The failing texts are near misses: wrong case, empty, and a valid name with more letters
    // after it. Only an exact match counts, and everything else falls back to Directional with a
    // log line.
    const struct {
        const char* text;
        LightType expected;
        bool logged;
    } cases[] = {
        {"Directional", LightType::Directional, false}, {"Point", LightType::Point, false},
        {"Spot", LightType::Spot, false},               {"point", LightType::Directional, true},
        {"", LightType::Directional, true},             {"Spotlight", LightType::Directional, true},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps one case's message out of the next one's count.
        test::LogCapture log;
        EXPECT_EQ(LightNode::GetLightTypeFromString(c.text), c.expected) << c.text;
        // The text is inserted unquoted, so the empty case expects two spaces in a row before the
        // dash.
        const std::string message = std::string("Invalid LightType string ") + c.text + " - defaulting to directional";
        EXPECT_EQ(log.Count(message), c.logged ? 1u : 0u) << c.text;
    }
}

TEST_F(LightNodeTest, CreateLightAddsAGizmoOutsideTheSplashGraph) {
    // The splash light comes first because the gizmo graph is shared by the whole scene: its
    // emptiness proves something only before the room light adds a gizmo.
    std::shared_ptr<LightNode> splashLight = LightUtils::CreateLight("Splash", m_scene.GetSplashSceneGraph());
    ASSERT_NE(splashLight, nullptr);
    EXPECT_TRUE(m_scene.GetGizmoSceneGraph()->IsEmpty());

    std::shared_ptr<LightNode> roomLight = LightUtils::CreateLight("Lamp", m_scene.GetRoomSceneGraph());
    ASSERT_NE(roomLight, nullptr);
    EXPECT_EQ(Roots(m_scene.GetRoomSceneGraph()), std::vector<std::shared_ptr<NodeBase>>{roomLight});
    std::vector<std::shared_ptr<NodeBase>> gizmos = Roots(m_scene.GetGizmoSceneGraph());
    ASSERT_EQ(gizmos.size(), 1u);
    auto gizmo = std::dynamic_pointer_cast<LightGizmo>(gizmos[0]);
    ASSERT_NE(gizmo, nullptr);
    EXPECT_EQ(gizmo->GetName(), "Lamp");
    EXPECT_EQ(gizmo->GetNodeType(), NodeType::LightGizmo);
    // The gizmo refers to its light through a weak pointer, so it has to be locked before the
    // comparison.
    EXPECT_EQ(gizmo->GetLight().lock(), roomLight);

    // One capture serves both null-graph calls. The first message begins with the words of the
    // second, so a change to either text, or to how Count matches, can alter these numbers.
    test::LogCapture log;
    EXPECT_EQ(LightUtils::CreateLight("Nowhere", nullptr), nullptr);
    EXPECT_EQ(log.Count("Invalid scene graph for light Nowhere creation"), 1u);
    LightUtils::CreateDefaultLights(nullptr);
    EXPECT_EQ(log.Count("Invalid scene graph"), 1u);
}

TEST_F(LightNodeTest, DefaultLightsAreThreeDirectionalLightsInTheSplashGraph) {
    LightUtils::CreateDefaultLights(m_scene.GetSplashSceneGraph());
    std::vector<std::shared_ptr<NodeBase>> roots = Roots(m_scene.GetSplashSceneGraph());
    ASSERT_EQ(roots.size(), 3u);
    EXPECT_TRUE(m_scene.GetGizmoSceneGraph()->IsEmpty());
    // Listed in the order the lights appear in the graph, since the loop pairs them by index. The
    // size check above keeps that index within this table.
    const struct {
        const char* name;
        glm::vec3 degrees;
        float intensity;
    } expected[] = {
        {"Default Light Left", {110.0f, -45.0f, 0.0f}, 0.7f},
        {"Default Light Right", {110.0f, 45.0f, 0.0f}, 0.7f},
        {"Default Light Bottom", {-160.0f, 0.0f, 0.0f}, 0.5f},
    };
    for (size_t i = 0; i < roots.size(); ++i) {
        auto light = std::dynamic_pointer_cast<LightNode>(roots[i]);
        ASSERT_NE(light, nullptr);
        EXPECT_EQ(light->GetName(), expected[i].name);
        EXPECT_FLOAT_EQ(light->GetIntensity(), expected[i].intensity);
        EXPECT_EQ(light->GetLightType(), LightType::Directional);
        EXPECT_FLOAT_EQ(light->GetRange(), 1.0f);
        EXPECT_TRUE(Near(light->GetWorldPosition(), glm::vec3(0.0f)));
        // glm builds the quaternion from Euler angles in radians, hence the conversion of the
        // table's degrees.
        EXPECT_TRUE(Near(light->GetWorldRotation(), glm::quat(glm::radians(expected[i].degrees))));
    }
    // The two upper lights shine downwards, mirrored across the plane x = 0;
    // the bottom one shines upwards.
    auto direction = [&](size_t i) { return roots[i]->GetWorldRotation() * glm::vec3(0.0f, 0.0f, 1.0f); };
    // For the left light, 110 degrees about X turns +Z into about (0, -0.94, -0.34), and -45
    // degrees about Y then gives (0.24, -0.94, -0.24). The right light differs only in the sign of
    // x.
    EXPECT_LT(direction(0).y, 0.0f);
    EXPECT_LT(direction(1).y, 0.0f);
    // Here -160 degrees about X takes +Z to about (0, 0.34, -0.94).
    EXPECT_GT(direction(2).y, 0.0f);
    EXPECT_NEAR(direction(0).x, -direction(1).x, 1e-5f);
}

TEST_F(LightNodeTest, GlobalAmbientColourFollowsItsSetting) {
    cfg::ConfigurationState state;
    LightingSettings& lighting = m_scene.GetLightingSettings();
    // Both settings are stored before InitSettings, so binding has to read the present values and
    // not just wait for a change. A single float fills all three channels.
    state.SetFloat("GlobalAmbientColor", 0.2f);
    state.SetBool("RenderLightMesh", true);
    lighting.InitSettings(&state);
    EXPECT_TRUE(Near(lighting.GetGlobalAmbientColor(), glm::vec3(0.2f)));
    EXPECT_TRUE(lighting.IsRenderLightMesh());
    // The lighting is the scene's: another scene keeps its own, and settings
    // bound to the state that are gone leave the listeners with nothing to do.
    Scene other;
    {
        // Bound and destroyed before the table below changes the state, so each later change would
        // reach any listener left behind.
        Scene gone;
        gone.GetLightingSettings().InitSettings(&state);
    }

    // The cases run in order on one state, each starting from the colour the case before it left.
    // A list of four drops its last value; the two refused forms follow the integer 1, which left
    // white.
    const struct {
        const char* what;
        std::function<void()> set;
        glm::vec3 expected;
        bool warned;
    } cases[] = {
        {"float list of four", [&] { state.SetFloatList("GlobalAmbientColor", {0.1f, 0.2f, 0.3f, 0.4f}); },
         {0.1f, 0.2f, 0.3f}, false},
        {"integer", [&] { state.SetInt("GlobalAmbientColor", 1); }, {1.0f, 1.0f, 1.0f}, false},
        {"float list of two", [&] { state.SetFloatList("GlobalAmbientColor", {0.5f, 0.5f}); }, {1.0f, 1.0f, 1.0f},
         true},
        {"text", [&] { state.SetString("GlobalAmbientColor", "grey"); }, {1.0f, 1.0f, 1.0f}, true},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        c.set();
        EXPECT_TRUE(Near(lighting.GetGlobalAmbientColor(), c.expected));
        EXPECT_EQ(log.Count("no matching vector 3 definition in configuration setting message"), c.warned ? 1u : 0u)
            << c.what;
    }

    // This scene was never bound, so it still shows the unbound defaults, black and off, after all
    // the changes above.
    EXPECT_TRUE(Near(other.GetLightingSettings().GetGlobalAmbientColor(), glm::vec3(0.0f)));
    EXPECT_FALSE(other.GetLightingSettings().IsRenderLightMesh());

    // A switch that holds no bool reads as off.
    state.SetString("RenderLightMesh", "yes");
    // The switch was on after binding, so this shows a real change.
    EXPECT_FALSE(lighting.IsRenderLightMesh());

    // The setters write the settings back.
    lighting.SetGlobalAmbientColor(glm::vec3(0.1f, 0.2f, 0.3f));
    // The colour goes back as a list of three floats. The type is asserted first because protobuf
    // returns an empty default list when another type is held.
    const cfg::Variant written = state.GetValueOrDefault("GlobalAmbientColor");
    ASSERT_TRUE(written.has_float_list());
    EXPECT_EQ(std::vector<float>(written.float_list().values().begin(), written.float_list().values().end()),
              (std::vector<float>{0.1f, 0.2f, 0.3f}));
    // The setting still holds the text "yes" here, so the setter has to replace it with a real
    // bool; bool_value() would read false otherwise.
    lighting.SetRenderLightMesh(true);
    EXPECT_TRUE(state.GetValueOrDefault("RenderLightMesh").bool_value());

    // Unbound: the setting no longer reaches the colour, nor the colour the
    // setting.
    lighting.ClearSettings();
    // While bound, this would have made the colour (0.9, 0.9, 0.9). Clearing stops the updates but
    // keeps the last colour.
    state.SetFloat("GlobalAmbientColor", 0.9f);
    EXPECT_TRUE(Near(lighting.GetGlobalAmbientColor(), glm::vec3(0.1f, 0.2f, 0.3f)));
    lighting.SetGlobalAmbientColor(glm::vec3(0.5f));
    // A written-back colour would be a float list, for which float_value() gives 0, so 0.9 shows
    // that the setting was left alone.
    EXPECT_FLOAT_EQ(state.GetValueOrDefault("GlobalAmbientColor").float_value(), 0.9f);
}

}  // namespace
}  // namespace qv
