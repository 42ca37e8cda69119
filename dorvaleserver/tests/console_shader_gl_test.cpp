// The console's "set-node-shader" with the scene shaders compiled: shaders
// chosen by name and by id.
#include "consoletestsupport.h"

#include <memory>
#include <string>
#include <vector>

#include <gltestsupport/gltestcontext.h>

#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>

namespace qv::test {
namespace {

// The console bench with a GL context current on the test thread and the
// shader manager's shaders made in it.
class ConsoleShaderTest : public ConsoleTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_context.Create()) << m_context.GetError();
        ConsoleTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(Shaders().InitShaders());
    }

    void TearDown() override {
        // The server's shaders belong to this test's context.
        if (m_server) {
            Shaders().ClearGfx();
        }
        ConsoleTest::TearDown();
        m_context.Destroy();
    }

    ShaderManager& Shaders() { return GetScene().GetShaderManager(); }

    // A cube with one sub mesh drawn with "UnlitColor", in the room.
    std::shared_ptr<MeshNode> AddCube() {
        auto node = std::make_shared<MeshNode>(
            &GetScene(), "cube", Cube::GetMesh(&GetScene()),
            std::vector<std::shared_ptr<Material>>{std::make_shared<Material>("cube material")},
            std::vector<std::shared_ptr<Shader>>{Shaders().GetShaderByName("UnlitColor")}, Uuid());
        EXPECT_TRUE(GetScene().GetRoomSceneGraph()->AddTopLevelNode(node));
        return node;
    }

    GLTestContext m_context;
};

TEST_F(ConsoleShaderTest, ChoosesTheShaderByNameOrByTheNumberTheTokenStartsWith) {
    std::shared_ptr<MeshNode> cube = AddCube();
    const std::string prefix = "set-node-shader " + cube->GetID().ToString() + " 0 ";
    std::shared_ptr<Shader> litColor = Shaders().GetShaderByName("LitColor");
    std::shared_ptr<Shader> litTexture = Shaders().GetShaderByName("LitTexture");
    ASSERT_TRUE(litColor && litTexture);

    m_server->ConsumeRefreshRequest();
    EXPECT_TRUE(Run(prefix + "LitColor"));
    EXPECT_EQ(cube->GetShaders()[0], litColor);
    EXPECT_TRUE(m_server->ConsumeRefreshRequest());

    EXPECT_TRUE(Run(prefix + std::to_string(litTexture->GetID())));
    EXPECT_EQ(cube->GetShaders()[0], litTexture);
    EXPECT_TRUE(Run(prefix + std::to_string(litColor->GetID()) + "abc"));
    EXPECT_EQ(cube->GetShaders()[0], litColor);
    EXPECT_TRUE(m_log->Texts(kLogError).empty()) << ::testing::PrintToString(m_log->Texts(kLogError));

    // Names are case-sensitive.
    EXPECT_TRUE(Run(prefix + "litcolor"));
    EXPECT_TRUE(m_log->Contains("Shader with name or ID of litcolor does not exist in the scene"));
    EXPECT_EQ(cube->GetShaders()[0], litColor);
}

TEST_F(ConsoleShaderTest, ASubMeshIndexPastTheSlotsChangesNothing) {
    std::shared_ptr<MeshNode> cube = AddCube();
    std::shared_ptr<Shader> before = cube->GetShaders()[0];
    for (const char* index : {"1", "-1"}) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(Run("set-node-shader " + cube->GetID().ToString() + " " + index + " LitColor"));
        EXPECT_EQ(cube->GetShaders(), std::vector<std::shared_ptr<Shader>>{before});
    }
}

}  // namespace
}  // namespace qv::test
