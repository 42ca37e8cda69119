// The console dispatcher against a running server device.
#include "consoletestsupport.h"

namespace qv::test {
namespace {

TEST_F(ConsoleTest, RenderSwitchFlipsAndReports) {
    EXPECT_TRUE(Run("scene-aabb"));
    EXPECT_TRUE(m_server->GetRenderFlags().GetSceneAABB());
    EXPECT_TRUE(m_log->Contains("scene-aabb enabled"));
    EXPECT_TRUE(Run("scene-aabb"));
    EXPECT_FALSE(m_server->GetRenderFlags().GetSceneAABB());
    EXPECT_TRUE(m_log->Contains("scene-aabb disabled"));
    EXPECT_FALSE(Run("SCENE-AABB"));
}

TEST_F(ConsoleTest, SettingSwitchGoesThroughTheServerDevice) {
    EXPECT_TRUE(Run("light-mesh"));
    EXPECT_TRUE(m_log->Contains("light mesh enabled")) << ::testing::PrintToString(m_log->Texts(kLogError));
    EXPECT_TRUE(Run("render-light-mesh"));
    EXPECT_TRUE(m_log->Contains("light mesh disabled"));
}

}  // namespace
}  // namespace qv::test
