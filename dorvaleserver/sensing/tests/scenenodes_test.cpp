// Tests of the splash model, PCF and room nodes without graphics.
#include <gtest/gtest.h>

#include <stb_image_write.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <glm/gtc/quaternion.hpp>

#include <dorvalescene/core/scene.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalescene/nodes/roomnode.h>
#include <dorvalescene/nodes/splashmodelnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/resourcemanager.h>
#include <dorvalescene/resources/texture.h>
#include <dorvalesensing/pcfmanager.h>
#include <virtualdevicedatatypes/configurationstate.h>

#include <dorvalescenetestsupport/resourcetestsupport.h>
#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::Near;

// The state is declared before the scene, which takes it by plain pointer, so it outlives the
// scene.
TEST(SplashModelNodeTest, FollowsItsThreeSettings) {
    cfg::ConfigurationState state;
    state.SetFloat("SplashModelScale", 2.0f);
    // Four numbers for a three-part position: the first three are used and the fourth is ignored,
    // giving (1, 2, 3).
    state.SetFloatList("SplashModelPosition", {1.0f, 2.0f, 3.0f, 4.0f});
    state.SetFloatList("SplashModelRotation", {0.0f, 90.0f, 0.0f});
    qv::test::SensedScene scene;
    scene.SetConfigurationState(&state);
    auto splash = std::make_shared<SplashModelNode>(&scene, "splash", Uuid());
    EXPECT_EQ(splash->GetNodeType(), NodeType::SplashModelNode);

    // Applies the values already present at once and starts listening for later ones.
    splash->RegisterSettings();
    EXPECT_TRUE(Near(splash->GetLocalScale(), {2, 2, 2}));
    EXPECT_TRUE(Near(splash->GetLocalPosition(), {1, 2, 3}));
    // A quarter turn about y takes +X to -Z.
    EXPECT_TRUE(Near(splash->GetLocalRotation() * glm::vec3(1, 0, 0), {0, 0, -1}));

    // A whole number is accepted for a setting that was first a float, and it reaches the node
    // without another RegisterSettings.
    state.SetInt("SplashModelScale", 3);
    EXPECT_TRUE(Near(splash->GetLocalScale(), {3, 3, 3}));
    {
        test::LogCapture log;
        // Text that is not a vector is logged once and the node keeps its last good position.
        state.SetString("SplashModelPosition", "far away");
        EXPECT_EQ(log.Count("no matching vector 3 definition in configuration setting message"), 1u);
        EXPECT_TRUE(Near(splash->GetLocalPosition(), {1, 2, 3}));
    }

    // The listeners outlive the node and must leave it alone once it is gone.
    std::weak_ptr<SplashModelNode> gone = splash;
    splash.reset();
    EXPECT_TRUE(gone.expired());
    // Sets off the rotation listener after the node has been freed; the test passes if nothing
    // touches the dead node.
    state.SetFloatList("SplashModelRotation", {10.0f, 0.0f, 0.0f});
    scene.ClearConfigurationState();
}

// The scene has no configuration state here. RegisterSettings must cope with that and leave the
// scale at its default of 1.
TEST(SplashModelNodeTest, WithoutSettingsNothingIsRegistered) {
    qv::test::SensedScene scene;
    auto splash = std::make_shared<SplashModelNode>(&scene, "splash", Uuid());
    splash->RegisterSettings();
    EXPECT_TRUE(Near(splash->GetLocalScale(), {1, 1, 1}));
}

// Fixture that points QV_HVX_DATA at a temporary directory holding a small texture. Scale, colour
// and texture are set on the PCF manager before any node is made, because a PCFNode takes them up
// when it is constructed.
class PCFNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* previous = std::getenv("QV_HVX_DATA");
        // Copied into a string, since the pointer from getenv may not survive the setenv below.
        m_previousData = previous != nullptr ? previous : "";
        // Kept apart from the text, so that a variable set to nothing is not confused with one
        // that was not set.
        m_hadData = previous != nullptr;
        setenv("QV_HVX_DATA", m_dir.Root().c_str(), 1);
        const unsigned char pixels[2 * 2 * 3] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
        // The last argument is the length of a row in bytes: 2 pixels of 3 channels make 6. The
        // function returns 0 on failure.
        ASSERT_NE(stbi_write_png(m_dir.Path("pcf.png").c_str(), 2, 2, 3, pixels, 6), 0);
        m_scene.Sensing().GetPCFManager()->SetPCFNodeScale({0.1f, 0.2f, 0.3f});
        m_scene.Sensing().GetPCFManager()->SetPCFNodeColor({0.5f, 0.25f, 1.0f});
        m_scene.Sensing().GetPCFManager()->SetPCFTexture("pcf.png");
    }
    void TearDown() override {
        // The environment belongs to the whole process, so later tests would see the temporary
        // path if it were not put back.
        if (m_hadData) {
            setenv("QV_HVX_DATA", m_previousData.c_str(), 1);
        } else {
            unsetenv("QV_HVX_DATA");
        }
    }

    test::TempDirectory m_dir;
    std::string m_previousData;
    bool m_hadData = false;
    qv::test::SensedScene m_scene;
};

TEST_F(PCFNodeTest, MarksItsFrameWithTheSharedCubeMaterialAndTexture) {
    const Uuid pcfId = Uuid::Generate();
    auto first = std::make_shared<PCFNode>(&m_scene, Uuid(), pcfId);
    EXPECT_EQ(first->GetPCFId(), pcfId);
    // An empty id was passed in, and the node has a valid one all the same.
    EXPECT_TRUE(first->GetID());
    EXPECT_EQ(first->GetName(), "PCF Node 1");
    EXPECT_EQ(first->GetNodeType(), NodeType::PCFNode);
    EXPECT_FALSE(first->IsScalable());
    EXPECT_FALSE(first->GetUseLighting());
    EXPECT_TRUE(Near(first->GetLocalScale(), {0.1f, 0.2f, 0.3f}));
    // Compares pointers: the node uses the scene's shared cube and not a copy.
    EXPECT_EQ(first->GetMesh(), Cube::GetMesh(&m_scene));
    EXPECT_EQ(first->GetMesh()->GetName(), "Primitive Cube");

    ASSERT_EQ(first->GetMaterials().size(), 1u);
    std::shared_ptr<Material> material = first->GetMaterials()[0];
    EXPECT_EQ(material->GetName(), "PCF Material");
    // The manager's colour has three parts; the material adds an alpha of 1.
    EXPECT_EQ(material->GetDiffuse(), glm::vec4(0.5f, 0.25f, 1.0f, 1.0f));
    ASSERT_NE(material->GetDiffuseTexture(), nullptr);
    EXPECT_EQ(material->GetDiffuseTexture()->GetName(), "PCF Texture");
    EXPECT_EQ(first->GetShaders().size(), 1u);

    // The second one reuses what the first made, even after the colour
    // changed.
    m_scene.Sensing().GetPCFManager()->SetPCFNodeColor({0, 0, 0});
    auto second = std::make_shared<PCFNode>(&m_scene, Uuid(), Uuid());
    // An empty PCF id is replaced too, and with one that differs from the first node's.
    EXPECT_TRUE(second->GetPCFId());
    EXPECT_NE(second->GetPCFId(), pcfId);
    EXPECT_EQ(second->GetName(), "PCF Node 1");
    EXPECT_EQ(second->GetMaterials()[0], material);
    // The new black colour did not reach the existing material, so a colour has to be set before
    // the first PCF node is made.
    EXPECT_EQ(material->GetDiffuse(), glm::vec4(0.5f, 0.25f, 1.0f, 1.0f));
    // Still one texture and one material after two nodes, so the second node created neither.
    EXPECT_EQ(m_scene.GetResourceManager()->GetAllTextures().size(), 1u);
    EXPECT_EQ(m_scene.GetResourceManager()->GetAllMaterials().size(), 1u);
}

TEST_F(PCFNodeTest, GoesOnWithoutItsTextureOrShader) {
    // Replaces the name given in SetUp with one for which no file was written.
    m_scene.Sensing().GetPCFManager()->SetPCFTexture("missing.png");
    test::LogCapture log;
    auto node = std::make_shared<PCFNode>(&m_scene, Uuid(), Uuid());
    EXPECT_EQ(log.Count("Failed to load texture for pcf"), 1u);
    // No graphics here, so the shader manager holds no shaders.
    EXPECT_EQ(log.Count("Failed to retrieve shader for PCF"), 1u);
    ASSERT_EQ(node->GetMaterials().size(), 1u);
    EXPECT_EQ(node->GetMaterials()[0]->GetDiffuseTexture(), nullptr);
    // The list has one entry and that entry is null, so its size alone does not tell whether there
    // is a shader to use.
    ASSERT_EQ(node->GetShaders().size(), 1u);
    EXPECT_EQ(node->GetShaders()[0], nullptr);
}

TEST(RoomNodeTest, IsAPlainNamedNode) {
    qv::test::SensedScene scene;
    RoomNode room(&scene, "Living room", Uuid());
    EXPECT_EQ(room.GetNodeType(), NodeType::RoomNode);
    EXPECT_EQ(room.GetName(), "Living room");
    EXPECT_TRUE(room.GetID());
    const Uuid id = Uuid::Generate();
    // An id that is given is kept; only an empty one is replaced.
    EXPECT_EQ(RoomNode(&scene, "r", id).GetID(), id);
}

}  // namespace
}  // namespace qv
