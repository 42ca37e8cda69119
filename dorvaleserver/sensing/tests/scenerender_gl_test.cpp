// Tests of the scene's render pass and of mesh drawing on a real context:
// pixels read back from an off-screen target, the order of the pass, the
// failures a mesh draw reports, blending, removal of entries and line
// primitives.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/meshrenderparams.h>
#include <dorvalescene/core/rendercontext.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalescene/nodes/meshnode.h>
#include <dorvalesensing/nodes/pcfnode.h>
#include <dorvalescene/resources/material.h>
#include <dorvalescene/resources/mesh.h>
#include <dorvalescene/resources/primitives/cube.h>
#include <dorvalescene/resources/primitives/grid.h>
#include <dorvalescene/resources/primitives/primitive.h>
#include <dorvalescene/resources/primitives/wireframecube.h>
#include <dorvalescene/shaders/shader.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodes/gizmonode.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <dorvalescene/renderers/bvcube.h>
#include <gltestsupport/gltestcontext.h>
#include <utils/constants.h>

#include <dorvalesensingtestsupport/offscreenscenetest.h>
#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

constexpr int kSize = test::kOffscreenSize;
using test::OffscreenTarget;
using test::Pixel;

// A node that notes when the pass draws it.
class RecordingNode : public NodeBase {
public:
    RecordingNode(Scene* scene, const std::string& name, std::vector<std::string>* drawn)
        : NodeBase(scene, name, Uuid()), m_drawn(drawn) {}
    bool Render(const RenderContext& context) override {
        m_drawn->push_back(GetName() + (context.latePass ? "@late" : ""));
        return NodeBase::Render(context);
    }

private:
    std::vector<std::string>* m_drawn;
};

class SceneRenderTest : public test::OffscreenSceneTest {
protected:
    SceneRenderTest() : OffscreenSceneTest({0, 0, 3}, glm::vec3(0)) {}

    void SetUp() override {
        OffscreenSceneTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        LightUtils::CreateDefaultLights(m_scene->GetSplashSceneGraph());
    }

    std::shared_ptr<Material> MakeMaterial(const std::string& name, const glm::vec4& diffuse) {
        auto material = std::make_shared<Material>(name);
        material->SetDiffuse(diffuse);
        material->SetSpecular(glm::vec4(0, 0, 0, 1));
        return material;
    }

    // A node of the mesh in the room graph, drawn with the given materials.
    std::shared_ptr<MeshNode> AddNode(std::shared_ptr<Mesh> mesh, std::vector<std::shared_ptr<Material>> materials,
                                      bool lit) {
        auto node = std::make_shared<MeshNode>(m_scene.get(), "node", std::move(mesh), std::move(materials),
                                               std::vector<std::shared_ptr<Shader>>{}, Uuid());
        node->SetUseLighting(lit);
        node->ConfigureShaders();
        EXPECT_TRUE(m_scene->GetRoomSceneGraph()->AddTopLevelNode(node));
        return node;
    }

    // Draws the mesh once, outside a scene pass, with an unlit colour shader
    // per slot.
    bool DrawMesh(Mesh& mesh, std::vector<std::shared_ptr<Material>> materials, size_t shaderSlots) {
        RenderContext context;
        context.camera = m_camera;
        context.viewProjection = m_viewProjection;
        context.shaders = &m_scene->GetShaderManager();
        context.boundingBoxCube = &m_scene->GetBoundingBoxCube();
        MeshRenderParams params;
        params.renderContext = &context;
        params.materials = std::move(materials);
        params.shaders.assign(shaderSlots, m_scene->GetShaderManager().GetShaderByName("UnlitColor"));
        params.useReplacementShaders = false;
        return mesh.Render(params);
    }
};

TEST_F(SceneRenderTest, CubeCoversTheExpectedPixels) {
    AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("red", {1, 0, 0, 1})}, false);
    RenderFlags flags;
    const std::vector<unsigned char> pixels = RenderScene(flags);

    const Pixel center = OffscreenTarget::At(pixels, kSize / 2, kSize / 2);
    EXPECT_EQ(center.r, 255);
    EXPECT_EQ(center.g, 0);
    EXPECT_EQ(center.b, 0);
    const Pixel corner = OffscreenTarget::At(pixels, 2, 2);
    EXPECT_EQ(corner.r, 0);
    // The front face spans 2 x 0.5 / (2.5 x tan 22.5 degrees) of the view:
    // about 31 pixels square.
    const int covered = OffscreenTarget::Covered(pixels);
    EXPECT_GT(covered, 29 * 29);
    EXPECT_LT(covered, 33 * 33);
}

TEST_F(SceneRenderTest, LitAndUnlitDiffer) {
    auto node = AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("grey", {0.5f, 0.5f, 0.5f, 1})}, true);
    // The cube's vertices carry (white) colours.
    ASSERT_EQ(node->GetShaders()[0]->GetName(), "LitVertColor");
    RenderFlags flags;
    const Pixel lit = OffscreenTarget::At(RenderScene(flags), kSize / 2, kSize / 2);
    // With lighting switched off the node's shader is replaced by its unlit
    // variant, which shows the diffuse colour as it is.
    flags.SetLighting(false);
    const Pixel unlit = OffscreenTarget::At(RenderScene(flags), kSize / 2, kSize / 2);
    EXPECT_NEAR(unlit.r, 128, 1);
    EXPECT_GT(std::abs(lit.r - unlit.r), 4) << "lit " << lit.r << " unlit " << unlit.r;
    EXPECT_GT(lit.r + lit.g + lit.b, 0);
}

TEST_F(SceneRenderTest, EachSceneLightsWithItsOwnAmbientColour) {
    AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("grey", {0.5f, 0.5f, 0.5f, 1})}, true);
    const Pixel dark = OffscreenTarget::At(RenderScene(), kSize / 2, kSize / 2);
    // Another scene's ambient colour changes nothing here.
    qv::test::SensedScene other;
    other.GetLightingSettings().SetGlobalAmbientColor(glm::vec3(1.0f));
    const Pixel unchanged = OffscreenTarget::At(RenderScene(), kSize / 2, kSize / 2);
    EXPECT_EQ(unchanged.r, dark.r);
    EXPECT_EQ(unchanged.g, dark.g);
    EXPECT_EQ(unchanged.b, dark.b);
    // This scene's does.
    m_scene->GetLightingSettings().SetGlobalAmbientColor(glm::vec3(1.0f));
    const Pixel bright = OffscreenTarget::At(RenderScene(), kSize / 2, kSize / 2);
    EXPECT_GT(bright.r, dark.r + 4);
}

TEST_F(SceneRenderTest, PassOrderAndSwitches) {
    std::vector<std::string> drawn;
    auto add = [&](const std::shared_ptr<SceneGraph>& graph, const std::string& name, bool late) {
        auto node = std::make_shared<RecordingNode>(m_scene.get(), name, &drawn);
        node->SetLateRender(late);
        EXPECT_TRUE(graph->AddTopLevelNode(node));
        return node;
    };
    add(m_scene->GetSplashSceneGraph(), "splash", false);
    add(m_scene->GetGizmoSceneGraph(), "move", true);
    auto headpose = add(m_scene->GetGizmoSceneGraph(), "headpose", false);
    // A part of a late gizmo is late with it.
    auto part = std::make_shared<RecordingNode>(m_scene.get(), "arrow", &drawn);
    ASSERT_TRUE(m_scene->GetGizmoSceneGraph()->GetTopLevelNodes()->front().lock()->AddChild(part, false));

    RenderFlags flags;
    flags.SetMeshNodes(false);
    RenderScene(flags);
    // No room: the splash model, whatever the switches say.
    EXPECT_EQ(drawn, (std::vector<std::string>{"splash", "headpose", "move@late", "arrow@late"}));

    add(m_scene->GetRoomSceneGraph(), "room", false);
    drawn.clear();
    flags.SetMeshNodes(true);
    RenderScene(flags);
    EXPECT_EQ(drawn, (std::vector<std::string>{"room", "headpose", "move@late", "arrow@late"}));

    drawn.clear();
    flags.SetGizmoNodes(false);
    flags.SetDeviceViewPass(true);
    RenderScene(flags);
    EXPECT_EQ(drawn, (std::vector<std::string>{"room"}));

    drawn.clear();
    flags.SetMeshNodes(false);
    RenderScene(flags);
    EXPECT_TRUE(drawn.empty());
    (void)headpose;
}

TEST_F(SceneRenderTest, FailuresAreReportedOncePerPart) {
    // A room node without a shader for its slot: the room fails, the rest
    // still draws.
    std::vector<std::string> drawn;
    auto gizmo = std::make_shared<RecordingNode>(m_scene.get(), "gizmo", &drawn);
    ASSERT_TRUE(m_scene->GetGizmoSceneGraph()->AddTopLevelNode(gizmo));
    auto node = AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("red", {1, 0, 0, 1})}, false);
    node->SetShaders({});
    test::LogCapture log;
    RenderFlags flags;
    RenderScene(flags, false);
    EXPECT_EQ(log.Count("failed to render room scene"), 1u);
    EXPECT_EQ(log.Count("Invalid shader count of 0 for mesh ID " + node->GetMesh()->GetID().ToString()), 1u);
    EXPECT_EQ(drawn, (std::vector<std::string>{"gizmo"}));
}

TEST(SceneRenderWithoutGraphicsTest, RefusesBeforeInitGfx) {
    qv::test::SensedScene scene;
    test::LogCapture log;
    RenderFlags flags;
    EXPECT_FALSE(scene.RenderScene(nullptr, IdentityMatrix, 1, flags));
    EXPECT_EQ(log.Count("Scene Gfx has not been initialized - will not render"), 1u);
}

TEST_F(SceneRenderTest, EntryWithAMaterialIndexPastTheListIsSkipped) {
    // Two quads side by side; the right one asks for material 2 of 2.
    auto left = std::make_shared<MeshEntry>();
    left->CopyFromIndexedMeshArray({0, 1, 2, 0, 2, 3}, {{-1, -0.5f, 0}, {-0.1f, -0.5f, 0}, {-0.1f, 0.5f, 0}, {-1, 0.5f, 0}},
                                   {}, IdentityMatrix);
    auto right = std::make_shared<MeshEntry>();
    right->CopyFromIndexedMeshArray({0, 1, 2, 0, 2, 3}, {{0.1f, -0.5f, 0}, {1, -0.5f, 0}, {1, 0.5f, 0}, {0.1f, 0.5f, 0}},
                                    {}, IdentityMatrix);
    right->SetMaterialIndex(2);
    Mesh mesh("two", {left, right});
    const std::vector<std::shared_ptr<Material>> materials = {MakeMaterial("a", {0, 1, 0, 1}),
                                                              MakeMaterial("b", {0, 0, 1, 1})};
    test::LogCapture log;
    for (int draw = 0; draw < 2; ++draw) {
        m_target->Begin();
        EXPECT_FALSE(DrawMesh(mesh, materials, 2));
    }
    EXPECT_EQ(log.Count("Mesh two has an entry with a material index larger than the materials list received for "
                        "rendering"),
              2u);
    const std::vector<unsigned char> pixels = m_target->Read();
    EXPECT_EQ(OffscreenTarget::At(pixels, 20, kSize / 2).g, 255);
    EXPECT_EQ(OffscreenTarget::At(pixels, 44, kSize / 2).b, 0);
}

TEST_F(SceneRenderTest, TranslucentMaterialBlendsAndLeavesBlendingOff) {
    Cube cube;
    m_target->Begin();
    EXPECT_TRUE(DrawMesh(cube, {MakeMaterial("glass", {1, 0, 0, 0.5f})}, 1));
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    const Pixel blended = OffscreenTarget::At(m_target->Read(), kSize / 2, kSize / 2);
    EXPECT_NEAR(blended.r, 128, 2);
}

TEST_F(SceneRenderTest, EntryMarkedForRemovalLeavesAtTheNextDraw) {
    Mesh mesh("cube", Cube().GetMeshEntries());
    auto extra = std::make_shared<MeshEntry>();
    extra->CopyFromMeshEntry(mesh.GetMeshEntries()[0], glm::translate(IdentityMatrix, glm::vec3(0, 5, 0)));
    mesh.AddMeshEntries({extra});
    std::shared_ptr<MeshEntry> cubeEntry = mesh.GetMeshEntries()[0];
    cubeEntry->MarkForRemoval();
    m_target->Begin();
    EXPECT_TRUE(DrawMesh(mesh, {MakeMaterial("red", {1, 0, 0, 1})}, 1));
    EXPECT_EQ(mesh.GetMeshEntries(), (Mesh::EntryList{extra}));
    EXPECT_EQ(mesh.GetMeshEntryByID(cubeEntry->GetID()), nullptr);
    EXPECT_EQ(OffscreenTarget::Covered(m_target->Read()), 0);
}

// Other threads look entries up while the draw drops removed ones: each
// reader works on a list that never changes under it.
TEST_F(SceneRenderTest, ReadersOnOtherThreadsSurviveRemovalsDuringDraws) {
    Mesh mesh("many");
    Mesh::EntryList entries;
    for (int i = 0; i < 64; ++i) {
        auto entry = std::make_shared<MeshEntry>();
        entry->CopyFromMeshEntry(Cube().GetMeshEntries()[0], glm::translate(IdentityMatrix, glm::vec3(i, 0, -50)));
        entries.push_back(entry);
    }
    mesh.AddMeshEntries(entries);
    std::atomic<bool> done{false};
    std::atomic<size_t> lookUps{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (const std::shared_ptr<MeshEntry>& entry : mesh.GetMeshEntries()) {
                if (mesh.GetMeshEntryByID(entry->GetID()) != nullptr) {
                    ++lookUps;
                }
            }
        }
    });
    m_target->Begin();
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i]->MarkForRemoval();
        DrawMesh(mesh, {MakeMaterial("red", {1, 0, 0, 1})}, 1);
        EXPECT_EQ(mesh.GetMeshEntryCount(), entries.size() - i - 1);
    }
    done.store(true);
    reader.join();
    EXPECT_GT(lookUps.load(), 0u);
}

TEST_F(SceneRenderTest, LinePrimitivesDrawLinesThroughAMeshNode) {
    auto material = MakeMaterial("white", {1, 1, 1, 1});
    AddNode(WireframeCube::GetMesh(m_scene.get()), {material}, false);
    RenderFlags flags;
    const std::vector<unsigned char> pixels = RenderScene(flags);
    // Edges only: the middle stays empty, some pixels are lit.
    EXPECT_EQ(OffscreenTarget::At(pixels, kSize / 2, kSize / 2).r, 0);
    const int covered = OffscreenTarget::Covered(pixels);
    EXPECT_GT(covered, 60);
    EXPECT_LT(covered, 600);

    auto grid = std::dynamic_pointer_cast<Primitive>(Grid::GetMesh(m_scene.get(), 4));
    ASSERT_NE(grid, nullptr);
    m_target->Begin();
    EXPECT_TRUE(DrawMesh(*grid, {material}, 1));
    EXPECT_GT(OffscreenTarget::Covered(m_target->Read()), 0);
}

TEST_F(SceneRenderTest, HoverAndDragListsSwitchTheMaterials) {
    auto node = AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("red", {1, 0, 0, 1})}, false);
    RenderFlags flags;
    auto centre = [&] { return OffscreenTarget::At(RenderScene(flags), kSize / 2, kSize / 2); };

    node->SetHovered(true);  // with an empty hover list: the normal material
    EXPECT_EQ(centre().r, 255);
    node->SetHoverMaterial(MakeMaterial("green", {0, 1, 0, 1}));
    EXPECT_EQ(centre().g, 255);
    node->SetDragMaterial(MakeMaterial("blue", {0, 0, 1, 1}));
    node->SetDragged(true);
    EXPECT_EQ(centre().b, 255);
    node->SetHovered(false);
    node->SetDragged(false);
    EXPECT_EQ(centre().r, 255);

    // Without a mesh the node draws nothing and that is no failure.
    node->SetMesh(nullptr);
    EXPECT_EQ(OffscreenTarget::Covered(RenderScene(flags)), 0);
}

TEST_F(SceneRenderTest, PCFNodeTakesTheUnlitTextureShader) {
    PCFNode node(m_scene.get(), Uuid(), Uuid());
    ASSERT_EQ(node.GetShaders().size(), 1u);
    ASSERT_NE(node.GetShaders()[0], nullptr);
    EXPECT_EQ(node.GetShaders()[0]->GetName(), "UnlitTexture");
}

// Pixels drawn in the box renderer's green and nothing else.
int GreenPixels(const std::vector<unsigned char>& pixels) {
    int green = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        green += (pixels[i] == 0 && pixels[i + 1] > 200 && pixels[i + 2] == 0) ? 1 : 0;
    }
    return green;
}

TEST_F(SceneRenderTest, SwitchedOnBoxShowsAroundACube) {
    // Turned about y, so that its axis-aligned box stands out around it.
    auto node = AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("red", {1, 0, 0, 1})}, false);
    node->SetLocalRotation(glm::angleAxis(glm::radians(45.0f), glm::vec3(0, 1, 0)));
    RenderFlags flags;
    m_scene->Update(16);
    EXPECT_EQ(GreenPixels(RenderScene(flags)), 0);

    flags.SetMeshNodeAABB(true);
    const std::vector<unsigned char> pixels = RenderScene(flags);
    EXPECT_GT(GreenPixels(pixels), 40);
    // The cube's red is still there inside the box, the box's lines at its
    // left and right ends: the box is about 1.41 wide at depth 2.3 to 3.7.
    EXPECT_EQ(OffscreenTarget::At(pixels, kSize / 2, kSize / 2).r, 255);
    int leftmost = kSize;
    int rightmost = -1;
    for (int x = 0; x < kSize; ++x) {
        if (OffscreenTarget::At(pixels, x, kSize / 2 + 4).g > 200) {
            leftmost = std::min(leftmost, x);
            rightmost = std::max(rightmost, x);
        }
    }
    EXPECT_LT(leftmost, kSize / 2 - 12);
    EXPECT_GT(rightmost, kSize / 2 + 12);
}

// Every scene owns its shaders and box renderer: another scene on the same
// context sets up and releases its own, and this one's programs stay linked
// and keep drawing the cube and its box.
TEST_F(SceneRenderTest, AnotherScenesShadersComeAndGoApart) {
    auto node = AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("red", {1, 0, 0, 1})}, false);
    node->SetLocalRotation(glm::angleAxis(glm::radians(45.0f), glm::vec3(0, 1, 0)));
    m_scene->Update(16);
    RenderFlags flags;
    flags.SetMeshNodeAABB(true);
    const std::vector<std::shared_ptr<Shader>> mine = m_scene->GetShaderManager().GetShaders();
    ASSERT_FALSE(mine.empty());

    {
        test::SensedScene other;
        ASSERT_TRUE(other.InitEventSender(std::make_shared<test::RecordingEventSender>()));
        // This scene's shaders do not stand in for the other's.
        EXPECT_FALSE(other.InitGfx());
        ASSERT_TRUE(other.GetShaderManager().InitShaders());
        ASSERT_TRUE(other.InitGfx());
        EXPECT_NE(&other.GetBoundingBoxCube(), &m_scene->GetBoundingBoxCube());
        const std::vector<std::shared_ptr<Shader>> theirs = other.GetShaderManager().GetShaders();
        ASSERT_EQ(theirs.size(), mine.size());
        for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_NE(theirs[i], mine[i]);
            EXPECT_NE(theirs[i]->GetProgram(), mine[i]->GetProgram());
        }
        // A node of the other scene takes that scene's shader.
        std::vector<std::shared_ptr<Material>> materials{MakeMaterial("white", {1, 1, 1, 1})};
        auto otherNode = std::make_shared<MeshNode>(&other, "other", Cube::GetMesh(&other), std::move(materials),
                                                    std::vector<std::shared_ptr<Shader>>{}, Uuid());
        otherNode->ConfigureShaders();
        ASSERT_EQ(otherNode->GetShaders().size(), 1u);
        EXPECT_NE(std::find(theirs.begin(), theirs.end(), otherNode->GetShaders()[0]), theirs.end());

        // Released as the server releases its scene's at shutdown.
        other.Shutdown(true);
        other.GetBoundingBoxCube().ReleaseGfx();
        other.GetShaderManager().ClearGfx();
        for (const std::shared_ptr<Shader>& shader : theirs) {
            EXPECT_EQ(shader->GetProgram(), 0u) << shader->GetName();
        }
    }

    for (const std::shared_ptr<Shader>& shader : mine) {
        EXPECT_EQ(glIsProgram(shader->GetProgram()), GL_TRUE) << shader->GetName();
    }
    EXPECT_EQ(m_scene->GetShaderManager().GetShaders(), mine);
    const std::vector<unsigned char> pixels = RenderScene(flags);
    EXPECT_EQ(OffscreenTarget::At(pixels, kSize / 2, kSize / 2).r, 255);
    EXPECT_GT(GreenPixels(pixels), 40);
}

TEST_F(SceneRenderTest, EverySwitchOnAndOffForAFewFrames) {
    // A turned cube in the room and a gizmo, so that every kind of box has
    // something to draw. Boxes are drawn with the box renderer, which draws
    // its own lines: a mesh-box switch never reaches the renderer's cube.
    auto cube = AddNode(Cube::GetMesh(m_scene.get()), {MakeMaterial("red", {1, 0, 0, 1})}, false);
    cube->SetLocalRotation(glm::angleAxis(glm::radians(45.0f), glm::vec3(0, 1, 0)));
    // A gizmo holding a small cube up and to the right: its box is the
    // gizmo's point and the cube together.
    auto gizmo = std::make_shared<GizmoNode>(m_scene.get(), "gizmo", Uuid());
    gizmo->SetLocalPosition({0.6f, 0.6f, 0.0f});
    auto part = std::make_shared<MeshNode>(m_scene.get(), "part", Cube::GetMesh(m_scene.get()),
                                           std::vector<std::shared_ptr<Material>>{MakeMaterial("blue", {0, 0, 1, 1})},
                                           std::vector<std::shared_ptr<Shader>>{}, Uuid());
    part->SetUseLighting(false);
    part->ConfigureShaders();
    part->SetLocalScale({0.2f, 0.2f, 0.2f});
    part->SetLocalPosition({0.2f, 0.2f, 0.0f});
    ASSERT_TRUE(gizmo->AddChild(part, false));
    ASSERT_TRUE(m_scene->GetGizmoSceneGraph()->AddTopLevelNode(gizmo));

    using Setter = bool (RenderFlags::*)(bool);
    struct Switch {
        const char* name;
        std::function<void(RenderFlags&, bool)> set;
        // Whether the boxes show beside the geometry: an oriented box of the
        // cube lies on the cube's own edges.
        bool showsBoxes;
    };
    auto named = [](Setter setter) {
        return [setter](RenderFlags& flags, bool value) { (flags.*setter)(value); };
    };
    const std::vector<Switch> switches = {
        {"mesh nodes", named(&RenderFlags::SetMeshNodes), false},
        {"gizmo nodes", named(&RenderFlags::SetGizmoNodes), false},
        {"texturing", named(&RenderFlags::SetTexturing), false},
        {"lighting", named(&RenderFlags::SetLighting), false},
        {"scene-aabb", named(&RenderFlags::SetSceneAABB), true},
        {"mesh-node-aabb", named(&RenderFlags::SetMeshNodeAABB), true},
        {"gizmo-node-aabb", named(&RenderFlags::SetGizmoNodeAABB), true},
        {"mesh-aabb", named(&RenderFlags::SetMeshAABB), true},
        {"mesh-bv", named(&RenderFlags::SetMeshBV), false},
        {"mesh-comp-aabb", named(&RenderFlags::SetMeshComponentAABB), true},
        {"mesh-comp-bv", named(&RenderFlags::SetMeshComponentBV), false},
        {"device view", [](RenderFlags& flags, bool value) { flags.SetDeviceViewPass(value); }, false},
        {"viewport", [](RenderFlags& flags, bool value) { flags.SetRenderViewport(value); }, false},
    };
    for (const Switch& s : switches) {
        RenderFlags flags;
        // On, off and on again (the defaults of some are on), a few frames
        // each.
        for (bool value : {true, false, true}) {
            s.set(flags, value);
            for (int frame = 0; frame < 3; ++frame) {
                m_scene->Update(16);
                const std::vector<unsigned char> pixels = RenderScene(flags);
                if (s.showsBoxes) {
                    EXPECT_EQ(GreenPixels(pixels) > 0, value) << s.name << " " << value;
                }
            }
        }
    }
    // Every box switch at once, then in the device view (which draws none).
    RenderFlags all;
    for (const Switch& s : switches) {
        const std::string name = s.name;
        if (name.find("aabb") != std::string::npos || name.find("-bv") != std::string::npos) {
            s.set(all, true);
        }
    }
    EXPECT_GT(GreenPixels(RenderScene(all)), 0);
    all.SetDeviceViewPass(true);
    EXPECT_EQ(GreenPixels(RenderScene(all)), 0);
}

}  // namespace
}  // namespace qv
