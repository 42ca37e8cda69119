// The light gizmo (its shape, size and colour per light, drawn only with
// "RenderLightMesh") and the loading of gizmo parts from the model files the
// settings name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include <gltestsupport/logrecorder.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescene/core/scene.h>
#include <dorvalescene/nodes/gizmos/lightgizmo.h>
#include <dorvalescene/nodes/lightnode.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/nodeutils/gizmoutils.h>
#include <utilstestsupport/near.h>


namespace qv {
namespace {

using test::Near;

// Positions and directions the gizmo derives from its light's transform.
constexpr float kLightTolerance = 1e-3f;

// Fixture for the gizmo's logic without a GL context. The light and gizmo are built but not
// joined: each test calls InitGizmo itself, then changes the light and calls UpdateGizmo to carry
// the change over. That gap lets one test look at a gizmo that is not initialised yet.
class LightGizmoTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_light = std::make_shared<LightNode>(&m_scene, "Lamp", Uuid());
        m_gizmo = std::make_shared<LightGizmo>(&m_scene, "Lamp");
    }

    // Which shapes are enabled, in shape order.
    std::vector<bool> Shown() {
        // Reads the enabled state of each shape by casting the index to the enum, so the rows of
        // expected flags must follow the enum's order: directional, point, spot.
        std::vector<bool> shown;
        for (int i = 0; i < LightGizmo::kShapeCount; ++i) {
            shown.push_back(m_gizmo->GetShape(static_cast<LightGizmo::Shape>(i))->IsEnabled());
        }
        return shown;
    }

    // Both scenes are declared before the nodes that point to them, so they are destroyed after
    // them.
    Scene m_scene;
    Scene m_other;
    std::shared_ptr<LightNode> m_light;
    std::shared_ptr<LightGizmo> m_gizmo;
};

TEST_F(LightGizmoTest, ShapeAndSizeFollowTheLight) {
    ASSERT_TRUE(m_gizmo->InitGizmo(m_light));
    EXPECT_EQ(m_gizmo->GetNodeType(), NodeType::LightGizmo);
    EXPECT_EQ(m_gizmo->GetShape(LightGizmo::kSpot)->GetName(), "LampSpot");
    EXPECT_EQ(m_gizmo->GetShape(LightGizmo::kPoint)->GetNodeType(), NodeType::LightGizmo);

    // The rows run in order on one light and one gizmo. Each must differ from the row before it in
    // type or range, because UpdateGizmo is expected to return true every time.
    struct Case {
        const char* what;
        LightType type;
        float range;
        float coneAngle;
        std::vector<bool> shown;
        glm::vec3 scale;
    } cases[] = {
        {"directional", LightType::Directional, 3.0f, 15.0f, {true, false, false}, glm::vec3(1.0f)},
        {"point", LightType::Point, 2.5f, 15.0f, {false, true, false}, glm::vec3(2.5f)},
        {"point of range 0", LightType::Point, 0.0f, 15.0f, {false, true, false}, glm::vec3(0.0001f)},
        // 4 x 2 x tan(15 degrees) = 2.144
        {"spot", LightType::Spot, 2.0f, 30.0f, {false, false, true}, glm::vec3(2.1436f, 2.1436f, 2.0f)},
        {"spot of range 0", LightType::Spot, 0.0f, 30.0f, {false, false, true}, glm::vec3(0.0f)},
        {"unknown type", static_cast<LightType>(7), 2.0f, 30.0f, {false, false, false}, glm::vec3(1.0f)},
    };
    // Three different factors, so a marker scale written to the light by mistake would show on
    // some axis.
    m_light->SetLocalScale(glm::vec3(1.0f, 2.0f, 3.0f));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        m_light->SetLightType(test.type);
        m_light->SetRange(test.range);
        m_light->SetConeAngle(test.coneAngle);
        EXPECT_TRUE(m_gizmo->UpdateGizmo(16));
        EXPECT_EQ(Shown(), test.shown);
        // A directional light ignores its range of 3 and stays at 1. A point light takes the range
        // on all axes, with 0 raised to 0.0001. A spot takes the cone's width in x and y and the
        // range in z, and range 0 gives zero on all three.
        EXPECT_TRUE(Near(m_gizmo->GetDisplayNode()->GetLocalScale(), test.scale, 1e-4f));
        // The marker never scales the light it stands for.
        EXPECT_EQ(m_light->GetLocalScale(), glm::vec3(1.0f, 2.0f, 3.0f));
    }
    EXPECT_FALSE(m_gizmo->UpdateGizmo(16));  // nothing changed
}

// With the light at (1, 3, 0) and range 2, the base centre lands at (1, 3, 2), while the cone's
// tip comes back to the light's own position.
TEST_F(LightGizmoTest, TheSpotConeOpensAlongTheLightFromItsPosition) {
    ASSERT_TRUE(m_gizmo->InitGizmo(m_light));
    m_light->SetLightType(LightType::Spot);
    m_light->SetRange(2.0f);
    m_light->SetConeAngle(30.0f);
    m_light->SetLocalPosition(glm::vec3(1, 3, 0));
    m_gizmo->UpdateGizmo(16);
    std::shared_ptr<MeshNode> cone = m_gizmo->GetShape(LightGizmo::kSpot);
    // The cone's base centre (its local origin) lies range metres along +z;
    // its apex (local +Y) at the light.
    EXPECT_TRUE(Near(cone->GetWorldPosition(), glm::vec3(1, 3, 2), kLightTolerance));
    // The w of 1 makes this a point, so the node's translation applies as well as its rotation and
    // scale.
    const glm::vec3 apex = glm::vec3(cone->GetWorldTransform() * glm::vec4(0, 1, 0, 1));
    EXPECT_TRUE(Near(apex, glm::vec3(1, 3, 0), kLightTolerance));
}

TEST_F(LightGizmoTest, ColourFollowsEveryFrameAndEachGizmoHasItsOwn) {
    ASSERT_TRUE(m_gizmo->InitGizmo(m_light));
    // Takes up the first shape change, so that the update after the colour change can return
    // false.
    m_gizmo->UpdateGizmo(16);
    m_light->SetColor(glm::vec3(1.0f, 0.5f, 0.0f));
    m_light->SetIntensity(0.5f);
    EXPECT_FALSE(m_gizmo->UpdateGizmo(16));  // no shape change
    // Diffuse is colour times intensity with alpha 1: (1, 0.5, 0) x 0.5 = (0.5, 0.25, 0). It is
    // refreshed although UpdateGizmo returned false, so that result tells nothing about colour.
    EXPECT_EQ(m_gizmo->GetMaterial()->GetDiffuse(), glm::vec4(0.5f, 0.25f, 0.0f, 1.0f));

    // The twin has the same name and scene on purpose: a material shared by name would take the
    // first light's colour, while the twin's must stay white.
    auto twinLight = std::make_shared<LightNode>(&m_scene, "Lamp", Uuid());
    auto twin = std::make_shared<LightGizmo>(&m_scene, "Lamp");
    ASSERT_TRUE(twin->InitGizmo(twinLight));
    twin->UpdateGizmo(16);
    EXPECT_NE(twin->GetMaterial(), m_gizmo->GetMaterial());
    EXPECT_EQ(twin->GetMaterial()->GetDiffuse(), glm::vec4(1.0f));
}

// Drawing needs three things together: an initialised gizmo, the GizmoNodes flag in the context
// and the scene's own switch. The test takes them away in turn, then drops the light.
TEST_F(LightGizmoTest, DrawnOnlyWithTheSwitchAndGoneWithItsLight) {
    RenderContext context;
    context.renderFlags[RenderFlag::GizmoNodes] = true;
    {
        test::LogRecorder log(kLogWarning);
        EXPECT_FALSE(m_gizmo->CheckRender(context));
        EXPECT_TRUE(log.Contains("Sub components are not initialized for LightGizmo"));
        // Initialising succeeds even though no shader is found; the missing shader is only logged.
        ASSERT_TRUE(m_gizmo->InitGizmo(m_light));
        EXPECT_TRUE(log.Contains("Failed to retrieve shader for light"));  // no GL here
    }
    LightingSettings& lighting = m_scene.GetLightingSettings();
    lighting.SetRenderLightMesh(false);
    EXPECT_FALSE(m_gizmo->CheckRender(context));
    lighting.SetRenderLightMesh(true);
    EXPECT_TRUE(m_gizmo->CheckRender(context));
    {
        // The switch is its scene's: a gizmo of another scene stays hidden.
        test::LogRecorder log(kLogWarning);
        auto otherLight = std::make_shared<LightNode>(&m_other, "Other", Uuid());
        auto otherGizmo = std::make_shared<LightGizmo>(&m_other, "Other");
        ASSERT_TRUE(otherGizmo->InitGizmo(otherLight));
        // The first scene's switch is on at this point and m_other's has not been touched, so a
        // switch shared between scenes would make this true.
        EXPECT_FALSE(otherGizmo->CheckRender(context));
        m_other.GetLightingSettings().SetRenderLightMesh(true);
        EXPECT_TRUE(otherGizmo->CheckRender(context));
    }
    context.renderFlags[RenderFlag::GizmoNodes] = false;
    EXPECT_FALSE(m_gizmo->CheckRender(context));

    EXPECT_FALSE(m_gizmo->IsRequestingRemoval());
    EXPECT_EQ(m_gizmo->GetLight().lock(), m_light);
    // m_light is the last strong reference. The gizmo holds its light weakly, so the reset ends
    // the light, the gizmo asks to be removed, and a further update returns false.
    m_light.reset();
    EXPECT_TRUE(m_gizmo->IsRequestingRemoval());
    EXPECT_FALSE(m_gizmo->UpdateGizmo(16));
}

// Gizmo parts from the model files the settings name.
class GizmoPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the data directory at the source tree, so the relative model paths in the
        // settings resolve there. The variable belongs to the whole process, which is why TearDown
        // unsets it.
        setenv("QV_HVX_DATA", QV_SOURCE_DATA_DIR, 1);
        m_scene.SetConfigurationState(&m_state);
        m_parent = std::make_shared<NodeBase>(&m_scene, "Root", Uuid());
    }
    void TearDown() override { unsetenv("QV_HVX_DATA"); }

    // Loads the model named by the setting prefix + part + "Model" and, on success, hangs it under
    // m_parent, where Last finds it. The drag and hover flags choose which extra material lists
    // the part gets.
    bool Load(const std::string& prefix, const std::string& part, bool drag, bool hover) {
        GizmoUtils::Shading shading;
        shading.useLighting = true;
        return GizmoUtils::LoadGizmoSubComponent(&m_scene, prefix, part, m_parent, NodeType::ManipulationGizmo,
                                                 shading, drag, hover);
    }
    // Null if the parent has no child or the newest one is not a mesh node, so callers check it
    // before use.
    std::shared_ptr<MeshNode> Last() { return std::dynamic_pointer_cast<MeshNode>(m_parent->GetLastChild().lock()); }

    Scene m_scene;
    cfg::ConfigurationState m_state;
    std::shared_ptr<NodeBase> m_parent;
};

TEST_F(GizmoPartsTest, APartIsLoadedNamedAndGivenSharedStateMaterials) {
    m_state.SetString("MoveGizmoXAxisModel", "models/gizmos/arrow_x.obj");
    ASSERT_TRUE(Load("MoveGizmo", "XAxis", true, true));
    std::shared_ptr<MeshNode> part = Last();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->GetName(), "MoveGizmoXAxis");
    EXPECT_EQ(part->GetNodeType(), NodeType::ManipulationGizmo);
    EXPECT_TRUE(part->GetUseLighting());
    EXPECT_FALSE(part->IsScalable());
    EXPECT_FALSE(part->IsPartOfObservedGeometry());

    // The arrow has two materials (shaft and head): one hover material
    // serves every entry, made from the first in the hover colour.
    const std::vector<std::shared_ptr<Material>> own = part->GetMaterials();
    // At least two entries are needed, or the loop below would say nothing about entries sharing
    // one material.
    ASSERT_GE(own.size(), 2u);
    const std::vector<std::shared_ptr<Material>> hover = part->GetHoverMaterials();
    ASSERT_EQ(hover.size(), own.size());
    for (const std::shared_ptr<Material>& entry : hover) {
        EXPECT_EQ(entry, hover[0]);
    }
    EXPECT_EQ(hover[0]->GetName(), "MoveGizmoXAxis Hover Material");
    EXPECT_EQ(hover[0]->GetDiffuse(), glm::vec4(0.969f, 0.847f, 0.259f, 1.0f));
    // Only the diffuse colour is replaced; the specular still comes from the part's first
    // material.
    EXPECT_EQ(hover[0]->GetSpecular(), own[0]->GetSpecular());
    const std::vector<std::shared_ptr<Material>> drag = part->GetDragMaterials();
    ASSERT_EQ(drag.size(), own.size());
    EXPECT_EQ(drag[0]->GetDiffuse(), glm::vec4(0.999f, 0.999f, 0.999f, 0.999f));

    // A second gizmo of the name shares them.
    ASSERT_TRUE(Load("MoveGizmo", "XAxis", true, true));
    // The second load makes a new node, and only its state materials are the same objects as
    // before. A change to one of them therefore shows on both parts.
    EXPECT_NE(Last(), part);
    EXPECT_EQ(Last()->GetHoverMaterials()[0], hover[0]);
    EXPECT_EQ(Last()->GetDragMaterials()[0], drag[0]);

    ASSERT_TRUE(Load("MoveGizmo", "XAxis", false, false));
    EXPECT_TRUE(Last()->GetHoverMaterials().empty());
}

// Each failure must return false, log its reason and leave the parent without children.
TEST_F(GizmoPartsTest, MissingSettingsAndFilesFailWithTheReason) {
    test::LogRecorder log(kLogError);
    const std::string dataDir = std::string(QV_SOURCE_DATA_DIR) + "/";
    struct Case {
        const char* what;
        const char* value;  // null: no setting
        // The text includes the path that was tried. With no setting the path part is empty, so
        // the message stops after the data directory's slash.
        std::string logged;
    } cases[] = {
        {"no setting", nullptr, "Failed to load Wearable model " + dataDir},
        {"missing file", "models/gizmos/none.obj", "Failed to load Wearable model " + dataDir + "models/gizmos/none.obj"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        // The first row's text is also the start of the second's, so the log is emptied to keep an
        // earlier message from satisfying a later row.
        log.Clear();
        if (test.value != nullptr) {
            // The setting stays in m_state once written, so the row without one has to come first.
            m_state.SetString("HeadposeGizmoWearableModel", test.value);
        }
        EXPECT_FALSE(Load("HeadposeGizmo", "Wearable", false, true));
        EXPECT_TRUE(log.Contains(test.logged)) << test.logged;
    }
    // Replaces the string under the same key with a float; the load must fail and not turn the
    // number into a path.
    m_state.SetFloat("HeadposeGizmoWearableModel", 1.0f);  // not a path
    EXPECT_FALSE(Load("HeadposeGizmo", "Wearable", false, true));
    // Covers all the failed loads so far: none of them left a node behind.
    EXPECT_FALSE(m_parent->GetLastChild().lock());

    log.Clear();
    // With no configuration state the load stops earlier and logs a different reason from that of
    // a missing file.
    m_scene.ClearConfigurationState();
    EXPECT_FALSE(Load("HeadposeGizmo", "Wearable", false, true));
    EXPECT_TRUE(log.Contains("Failed to get a configuration state to initialize the gizmo from"));
}

// Every part the shipped manifest names loads.
TEST_F(GizmoPartsTest, EveryShippedGizmoModelLoads) {
    std::ifstream file(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json");
    Json::Value manifest;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &manifest, nullptr));
    const Json::Value& settings = manifest["ConfigurationSettings"];
    int parts = 0;
    for (const std::string& key : settings.getMemberNames()) {
        const std::string suffix = "Model";
        // Keeps keys that end in "Model" with something before it. The length test comes first, so
        // the subtraction in compare cannot wrap around for short keys. SplashModel has the ending
        // but is left out by name.
        if (key == "SplashModel" || key.size() <= suffix.size() ||
            key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        SCOPED_TRACE(key);
        // Load reads from m_state and not from the manifest, so each setting is copied over just
        // before its part is loaded.
        m_state.SetString(key, settings[key].asString());
        // The key is prefix + part + "Model"; any split names the same key.
        ASSERT_TRUE(Load(key.substr(0, key.size() - suffix.size()), "", false, true));
        std::shared_ptr<MeshNode> part = Last();
        ASSERT_TRUE(part && part->GetMesh());
        EXPECT_FALSE(part->GetMaterials().empty());
        ++parts;
    }
    // The exact count keeps the test from passing when the filter matches nothing. It has to
    // change whenever a gizmo model is added to the manifest or taken out.
    EXPECT_EQ(parts, 23);
}

}  // namespace
}  // namespace qv
