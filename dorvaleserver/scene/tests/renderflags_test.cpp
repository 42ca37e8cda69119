// Tests of the render switches.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <dorvalescene/core/renderflags.h>

namespace qv {
namespace {

// A new server draws its meshes and gizmos textured and lit, and none of the
// debug volumes; the pass copy says the same.
TEST(RenderFlags, Defaults) {
    RenderFlags flags;
    RenderFlagValues values = flags.GetValues();
    for (std::size_t i = 0; i < kRenderFlagCount; ++i) {
        EXPECT_EQ(values.values[i], flags.Get(static_cast<RenderFlag>(i))) << i;
    }
    for (RenderFlag on : {RenderFlag::MeshNodes, RenderFlag::GizmoNodes, RenderFlag::Texturing, RenderFlag::Lighting}) {
        EXPECT_TRUE(flags.Get(on)) << static_cast<int>(on);
    }
    for (RenderFlag off : {RenderFlag::SceneAABB, RenderFlag::MeshBV, RenderFlag::MeshComponentBV}) {
        EXPECT_FALSE(flags.Get(off)) << static_cast<int>(off);
    }
}

// Every named setter asks for a redraw first, then stores and returns the value.
TEST(RenderFlags, SettersRequestRedrawBeforeStoring) {
    struct Case {
        RenderFlag flag;
        std::function<bool(RenderFlags&, bool)> set;
        std::function<bool(const RenderFlags&)> get;
    };
    const Case cases[] = {
        {RenderFlag::MeshNodes, &RenderFlags::SetMeshNodes, &RenderFlags::GetMeshNodes},
        {RenderFlag::GizmoNodes, &RenderFlags::SetGizmoNodes, &RenderFlags::GetGizmoNodes},
        {RenderFlag::Texturing, &RenderFlags::SetTexturing, &RenderFlags::GetTexturing},
        {RenderFlag::Lighting, &RenderFlags::SetLighting, &RenderFlags::GetLighting},
        {RenderFlag::SceneAABB, &RenderFlags::SetSceneAABB, &RenderFlags::GetSceneAABB},
        {RenderFlag::MeshNodeAABB, &RenderFlags::SetMeshNodeAABB, &RenderFlags::GetMeshNodeAABB},
        {RenderFlag::GizmoNodeAABB, &RenderFlags::SetGizmoNodeAABB, &RenderFlags::GetGizmoNodeAABB},
        {RenderFlag::MeshAABB, &RenderFlags::SetMeshAABB, &RenderFlags::GetMeshAABB},
        {RenderFlag::MeshBV, &RenderFlags::SetMeshBV, &RenderFlags::GetMeshBV},
        {RenderFlag::MeshComponentAABB, &RenderFlags::SetMeshComponentAABB, &RenderFlags::GetMeshComponentAABB},
        {RenderFlag::MeshComponentBV, &RenderFlags::SetMeshComponentBV, &RenderFlags::GetMeshComponentBV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flag));
        RenderFlags flags;
        std::vector<bool> seenAtRequest;
        flags.SetRedrawRequest([&] { seenAtRequest.push_back(flags.Get(c.flag)); });
        const bool initial = flags.Get(c.flag);

        EXPECT_EQ(c.set(flags, !initial), !initial);
        EXPECT_EQ(c.get(flags), !initial);
        EXPECT_EQ(flags.GetValues()[c.flag], !initial);
        // Toggling twice gives the initial value back, with a request each time.
        EXPECT_EQ(c.set(flags, !c.get(flags)), initial);
        EXPECT_EQ(seenAtRequest, (std::vector<bool>{initial, !initial}));
        // No other switch moved.
        RenderFlags reference;
        for (std::size_t i = 0; i < kRenderFlagCount; ++i) {
            EXPECT_EQ(flags.Get(static_cast<RenderFlag>(i)), reference.Get(static_cast<RenderFlag>(i)));
        }
    }
}

TEST(RenderFlags, PassSwitchesAskForNoRedraw) {
    RenderFlags flags;
    int requests = 0;
    flags.SetRedrawRequest([&] { ++requests; });
    flags.SetRenderViewport(true);
    flags.SetDeviceViewPass(true);
    EXPECT_TRUE(flags.GetRenderViewport());
    EXPECT_TRUE(flags.GetDeviceViewPass());
    EXPECT_EQ(requests, 0);
    // A copy taken before a change keeps the old values.
    RenderFlagValues copy = flags.GetValues();
    flags.SetDeviceViewPass(false);
    EXPECT_TRUE(copy[RenderFlag::DeviceViewPass]);
    EXPECT_FALSE(flags.Get(RenderFlag::Reserved));
}

}  // namespace
}  // namespace qv
