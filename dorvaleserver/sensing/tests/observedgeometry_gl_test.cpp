// The observed geometry drawn on a real context: after a capture the cache
// data's wireframe shows over a dark wall, the block boxes show in the
// clean and dirty colours, and the coplanar features in their modes, each
// only while its switch is on; a clear leaves the drawn data to the render
// thread.
#include <gtest/gtest.h>

#include <thread>

#include <glad/gl.h>
#include <glm/gtc/matrix_transform.hpp>

#include <dorvalescene/core/renderflags.h>
#include <dorvalescene/camera/camera.h>
#include <dorvalescene/core/scene.h>
#include <dorvalescene/core/scenegraph.h>
#include <dorvalesensing/nodes/geometrycacheblock.h>
#include <dorvalescene/shaders/shadermanager.h>
#include <dorvalescene/nodeutils/lightutils.h>
#include <dorvalesensing/observedgeometrycache.h>
#include <dorvalescene/renderers/bvcube.h>
#include <dorvalesensing/observedgeometrysettings.h>
#include <dorvalesensing/renderers/coplanarrenderer.h>
#include <dorvalesensing/renderers/observedgeometrycacherenderer.h>
#include <virtualdevicedatatypes/configurationstate.h>
#include <gltestsupport/gltestcontext.h>

#include <dorvalesensingtestsupport/observedgeometrytestsupport.h>
#include <dorvalesensingtestsupport/offscreenscenetest.h>
#include <dorvalescenetestsupport/scenetestsupport.h>
#include <dorvalesensingtestsupport/sensedscene.h>

namespace qv {
namespace {

using test::kOffscreenSize;

// Pixels whose colour is mostly green.
int CacheGreenPixels(const std::vector<unsigned char>& pixels) {
    int count = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        count += pixels[i + 1] > 128 && pixels[i] < 64 && pixels[i + 2] < 64 ? 1 : 0;
    }
    return count;
}

int RedPixels(const std::vector<unsigned char>& pixels) {
    int count = 0;
    for (size_t i = 0; i < pixels.size(); i += 4) {
        count += pixels[i] > 128 && pixels[i + 1] < 64 && pixels[i + 2] < 64 ? 1 : 0;
    }
    return count;
}

// The middle half of a read of the default size, in both directions.
std::vector<unsigned char> Centre(const std::vector<unsigned char>& pixels) {
    std::vector<unsigned char> centre;
    for (int y = kOffscreenSize / 4; y < kOffscreenSize * 3 / 4; ++y) {
        const auto row = pixels.begin() + (y * kOffscreenSize + kOffscreenSize / 4) * 4;
        centre.insert(centre.end(), row, row + kOffscreenSize / 2 * 4);
    }
    return centre;
}

class ObservedGeometryDrawTest : public test::OffscreenSceneTest {
protected:
    ObservedGeometryDrawTest() : OffscreenSceneTest({0, 1, 0}, {2, 1, 0}) {}

    void SetUp() override {
        OffscreenSceneTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        LightUtils::CreateDefaultLights(m_scene->GetRoomSceneGraph());
        // A black wall at x = 2 facing the camera, 4 x 2 quads.
        m_wall = test::MakeWallX(m_scene.get(), "wall", 2.0f, 0.0f, -1.0f, 2.0f, 1.0f, 4, 2);
        auto black = std::make_shared<Material>("black");
        black->SetDiffuse({0, 0, 0, 1});
        black->SetSpecular({0, 0, 0, 1});
        m_wall->SetMaterials({black});
        m_wall->SetUseLighting(false);
        m_wall->ConfigureShaders();
        ASSERT_TRUE(m_scene->GetRoomSceneGraph()->AddTopLevelNode(m_wall));
        m_wall->UpdateIfDirty();

        m_scene->Sensing().GetObservedGeometryCacheRenderer().SetColor({0, 1, 0});
        m_scene->Sensing().GetObservedGeometryCacheRenderer().SetRenderOnTop(true);
    }
    void ReleaseRendererGfx() override {
        m_scene->Sensing().GetObservedGeometryCacheRenderer().Reset();
        m_scene->Sensing().GetObservedGeometryCacheRenderer().ReleaseGfx();
        m_scene->Sensing().GetCoPlanarRenderer().ReleaseGfx();
    }

    // Moves the camera to eye, still looking at the wall's centre.
    void LookFrom(const glm::vec3& eye) {
        m_camera->SetLocalPosition(eye);
        m_viewProjection = glm::perspective(glm::radians(45.0f), 1.0f, 0.1f, 100.0f) *
                           glm::lookAt(eye, glm::vec3(2, 1, 0), glm::vec3(0, 1, 0));
    }

    void Capture() {
        std::shared_ptr<ObservedGeometryCache> cache = m_scene->Sensing().GetObservedGeometryCache();
        for (const auto& weak : cache->GetOrCreateBlocks(m_wall->GetAABB())) {
            weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeFullBlock));
        }
    }

    std::shared_ptr<MeshNode> m_wall;
};

TEST_F(ObservedGeometryDrawTest, TheDataDrawsOverTheRoomAfterACapture) {
    m_scene->Sensing().GetObservedGeometrySettings().SetShowCacheData(true);
    EXPECT_EQ(CacheGreenPixels(RenderScene()), 0) << "nothing observed yet";

    Capture();
    m_scene->Sensing().GetObservedGeometryCacheRenderer().UpdateCacheData(m_scene.get());
    const int drawn = CacheGreenPixels(RenderScene());
    EXPECT_GT(drawn, 40) << "the wireframe of the wall's faces";
    EXPECT_LT(drawn, kOffscreenSize * kOffscreenSize / 2) << "lines, not filled faces";

    m_scene->Sensing().GetObservedGeometrySettings().SetShowCacheData(false);
    EXPECT_EQ(CacheGreenPixels(RenderScene()), 0);
}

// A clear on another thread replaces the drawn poly mesh; its GL buffers
// are deleted on this (the render) thread, at the next draw. A mesh never
// drawn holds none and goes with the clear.
TEST_F(ObservedGeometryDrawTest, AClearLeavesTheDrawnDataToTheRenderThread) {
    ObservedGeometryCacheRenderer& renderer = m_scene->Sensing().GetObservedGeometryCacheRenderer();
    auto clearElsewhere = [this] { std::thread([this] { m_scene->ClearScene(true, true, true); }).join(); };
    const std::weak_ptr<Mesh> undrawn = renderer.GetPolyMesh();
    clearElsewhere();
    EXPECT_TRUE(undrawn.expired());
    EXPECT_EQ(renderer.GetRetiredMeshCount(), 0u);

    ASSERT_TRUE(m_scene->GetRoomSceneGraph()->AddTopLevelNode(m_wall));
    m_scene->Sensing().GetObservedGeometrySettings().SetShowCacheData(true);
    Capture();
    renderer.UpdateCacheData(m_scene.get());
    ASSERT_GT(CacheGreenPixels(RenderScene()), 0);
    const std::weak_ptr<Mesh> drawn = renderer.GetPolyMesh();
    clearElsewhere();
    EXPECT_FALSE(drawn.expired());
    EXPECT_EQ(renderer.GetRetiredMeshCount(), 1u);
    EXPECT_EQ(CacheGreenPixels(RenderScene()), 0) << "the clear dropped what was observed";
    EXPECT_TRUE(drawn.expired());
    EXPECT_EQ(renderer.GetRetiredMeshCount(), 0u);
}

TEST_F(ObservedGeometryDrawTest, BlocksDrawInTheirStateColours) {
    m_scene->Sensing().GetObservedGeometrySettings().SetCleanBlockColor({0, 1, 0});
    m_scene->Sensing().GetObservedGeometrySettings().SetDirtyBlockColor({1, 0, 0});
    m_scene->Sensing().GetObservedGeometrySettings().SetEmptyBlockColor({0, 0, 1});
    std::shared_ptr<ObservedGeometryCache> cache = m_scene->Sensing().GetObservedGeometryCache();
    cache->GetOrCreateBlocks(m_wall->GetAABB());
    m_scene->Sensing().GetObservedGeometrySettings().SetShowCacheBlocks(true);
    std::vector<unsigned char> pixels = RenderScene();
    EXPECT_EQ(CacheGreenPixels(pixels) + RedPixels(pixels), 0) << "empty blocks wait for their own switch";

    // Records without every face: dirty.
    for (const auto& weak : cache->GetBlocks(m_wall->GetAABB())) {
        weak.lock()->CaptureGeometry(test::SeeingEverything(kCaptureModeCameraFacing, {3, 1, 0}, {-1, 0, 0}));
    }
    pixels = RenderScene();
    EXPECT_GT(RedPixels(pixels), 0);
    EXPECT_EQ(CacheGreenPixels(pixels), 0);

    Capture();
    pixels = RenderScene();
    EXPECT_GT(CacheGreenPixels(pixels), 0);
    EXPECT_EQ(RedPixels(pixels), 0);

    m_scene->Sensing().GetObservedGeometrySettings().SetShowCacheBlocks(false);
    EXPECT_EQ(CacheGreenPixels(RenderScene()), 0);
}

TEST_F(ObservedGeometryDrawTest, CoplanarFeaturesDrawWhileTheirSwitchIsOn) {
    // The console's "observed-planar-features" switch toggles this setting
    // of the server's configuration, which the renderer listens to.
    CoPlanarRenderer& renderer = m_scene->Sensing().GetCoPlanarRenderer();
    cfg::ConfigurationState state;
    renderer.RegisterSettings(&state);
    renderer.SetRenderColor({0, 1, 0});
    renderer.SetRenderRandomizeColor(false);
    renderer.SetRenderOrientToGravity(true);
    renderer.SetRenderMode(CoPlanarRenderer::kOuter);
    Capture();
    renderer.UpdateFeatures(m_scene.get());
    ASSERT_EQ(renderer.GetFeatures()->size(), 1u) << "the wall";
    EXPECT_EQ(CacheGreenPixels(RenderScene()), 0) << "switch off";

    state.SetBool("CoPlanarShowFeatures", true);
    const int filled = CacheGreenPixels(RenderScene());
    EXPECT_GT(filled, kOffscreenSize * kOffscreenSize / 4) << "the outer plane covers the wall";

    // The other modes draw in the wall's own plane, and this target draws
    // the wall without the polygon offset the viewport gives the room: seen
    // with the wall hidden.
    m_wall->SetEnabled(false);
    struct Case {
        int32_t mode;
        int least;
        int most;
    };
    // Filled faces cover about as much as the plane.
    const Case cases[] = {
        {CoPlanarRenderer::kInner, filled / 2, filled + 1},
        {CoPlanarRenderer::kOuterBoundary, filled / 2, filled * 2},
        {CoPlanarRenderer::kInnerBoundary, filled / 2, filled * 2},
        {CoPlanarRenderer::kHoles, 0, 0},  // the wall has none
    };
    for (const Case& c : cases) {
        state.SetString("CoPlanarRenderMode", CoPlanarRenderer::RenderModeToString(c.mode));
        const int drawn = CacheGreenPixels(RenderScene());
        EXPECT_GE(drawn, c.least) << CoPlanarRenderer::RenderModeToString(c.mode);
        EXPECT_LE(drawn, c.most) << CoPlanarRenderer::RenderModeToString(c.mode);
    }

    // The outline modes draw the wall's rim, one pixel wide: seen from
    // further back, where the whole wall is in view (it fills about 39 x 39
    // pixels).
    LookFrom({-2, 1, 0});
    state.SetString("CoPlanarRenderMode", CoPlanarRenderer::RenderModeToString(CoPlanarRenderer::kOuter));
    const int farFilled = CacheGreenPixels(RenderScene());
    EXPECT_GT(farFilled, 1000);
    for (int32_t mode : {CoPlanarRenderer::kBoundaryEdges, CoPlanarRenderer::kConvexHulls}) {
        SCOPED_TRACE(CoPlanarRenderer::RenderModeToString(mode));
        state.SetString("CoPlanarRenderMode", CoPlanarRenderer::RenderModeToString(mode));
        const std::vector<unsigned char> pixels = RenderScene();
        const int outline = CacheGreenPixels(pixels);
        EXPECT_GT(outline, 100) << "about four sides of 39 pixels";
        EXPECT_LT(outline, farFilled / 3) << "an outline, not a filled face";
        EXPECT_EQ(CacheGreenPixels(Centre(pixels)), 0) << "nothing inside the rim";

        // Over the wall itself, with the room's faces pushed back by the
        // polygon offset the viewport sets for every pass, the lines lie in
        // front of the surface they outline.
        m_wall->SetEnabled(true);
        glEnable(GL_POLYGON_OFFSET_FILL);
        glPolygonOffset(0.0f, 15.0f);
        const int overWall = CacheGreenPixels(RenderScene());
        glPolygonOffset(0.0f, 0.0f);
        glDisable(GL_POLYGON_OFFSET_FILL);
        m_wall->SetEnabled(false);
        EXPECT_GE(overWall, outline * 9 / 10) << "hidden by the wall they lie on";
    }

    renderer.SetRenderMode(9);
    EXPECT_FALSE(renderer.RenderFeatures(m_scene.get(), RenderContext{})) << "no such mode";
    renderer.SetRenderMode(CoPlanarRenderer::kOuter);

    state.SetBool("CoPlanarShowFeatures", false);
    EXPECT_EQ(CacheGreenPixels(RenderScene()), 0);
    renderer.UnregisterSettings();
}

}  // namespace
}  // namespace qv
