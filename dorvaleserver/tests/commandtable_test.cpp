// The server's command table: what is registered, and that every command
// answers exactly once, with an answer of its own.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "dorvale.pb.h"
#include "hvx.pb.h"

#include <messaging/messageregistry.h>

#include "commandtestsupport.h"

namespace qv {
namespace {

const std::vector<std::string> kRegistered = {
    "qv.sd.LoadModel",
    "qv.sd.LoadRoom",
    "qv.sd.AddRoom",
    "qv.sd.ClearScene",
    "qv.sd.IsLoading",
    "qv.sd.ConfigureDeviceViewCamera",
    "qv.sd.ResizeDeviceViewCamera",
    "qv.sd.ResizeSceneViewCamera",
    "qv.sd.SetMeshNodeRenderingEnabled",
    "qv.sd.GetMeshNodeRenderingEnabled",
    "qv.sd.GetGizmoFilterProperties",
    "qv.sd.SetGizmoNodeRenderingEnabled",
    "qv.sd.GetGizmoNodeRenderingEnabled",
    "qv.sd.SetViewGridRenderingEnabled",
    "qv.sd.GetViewGridRenderingEnabled",
    "qv.sd.SetMeshingFrustumEnabled",
    "qv.sd.GetMeshingFrustumEnabled",
    "qv.sd.SetHeadposeViewFrustumEnabled",
    "qv.sd.GetHeadposeViewFrustumEnabled",
    "qv.sd.SetTexturingEnabled",
    "qv.sd.GetTexturingEnabled",
    "qv.sd.SetLightingEnabled",
    "qv.sd.GetLightingEnabled",
    "qv.sd.SetSceneBoundingVolumeEnabled",
    "qv.sd.GetSceneBoundingVolumeEnabled",
    "qv.sd.SetAxisAlignedBoundingVolumesEnabled",
    "qv.sd.GetAxisAlignedBoundingVolumesEnabled",
    "qv.sd.SetObjectAlignedBoundingVolumesEnabled",
    "qv.sd.GetObjectAlignedBoundingVolumesEnabled",
    "qv.sd.SetSubmeshBoundingVolumesEnabled",
    "qv.sd.GetSubmeshBoundingVolumesEnabled",
    "qv.sd.KeyInput",
    "qv.sd.MouseMoveInput",
    "qv.sd.MouseButtonInput",
    "qv.sd.MouseScrollInput",
    "qv.sd.GetNodesOfType",
    "qv.sd.GetNodes",
    "qv.sd.DeleteNodes",
    "qv.sd.ParentNodes",
    "qv.sd.SetNodePosition",
    "qv.sd.GetNodePosition",
    "qv.sd.SetNodeRotation",
    "qv.sd.GetNodeRotation",
    "qv.sd.SetNodeScale",
    "qv.sd.GetNodeScale",
    "qv.sd.SetNodeName",
    "qv.sd.CreatePrimitive",
    "qv.sd.ResetSceneViewCamera",
    "qv.sd.SetSceneViewCameraMode",
    "qv.sd.GetSceneViewCameraMode",
    "qv.sd.SetSceneViewCameraPosition",
    "qv.sd.GetSceneViewCameraPosition",
    "qv.sd.SetSceneViewCameraRotation",
    "qv.sd.GetSceneViewCameraRotation",
};

TEST(CommandTable, EveryCommandIsRegisteredOnceAtTheHandlersIndex) {
    test::CommandBench bench;
    const std::set<std::string> expected(kRegistered.begin(), kRegistered.end());
    ASSERT_EQ(expected.size(), kRegistered.size());

    std::set<std::string> indexed;
    for (const auto& [typeName, index] : bench.Index()) {
        indexed.insert(typeName);
        EXPECT_EQ(index, sd::kDeviceKindCommandHandlerIndex) << typeName;
    }
    EXPECT_EQ(indexed, expected);
    std::set<std::string> bound;
    for (const auto& [typeName, command] : bench.Handler().GetCommands()) {
        bound.insert(typeName);
    }
    EXPECT_EQ(bound, expected);

    // Registering again leaves the same tables.
    sd::CommandIndex again = bench.Index();
    EXPECT_TRUE(bench.Handler().RegisterHandlers(again));
    EXPECT_EQ(again, bench.Index());
    EXPECT_EQ(bench.Handler().GetCommands().size(), expected.size());
}

// An empty payload decodes for requests without required fields and does
// not for the others, which are then refused without acting.
TEST(CommandTable, AnEmptyRequestGetsExactlyOneAnswerOfItsOwn) {
    test::CommandBench bench;
    const std::string hubError = hvx::Error().GetTypeName();
    for (const std::string& typeName : kRegistered) {
        std::vector<test::RecordedMessage> answers = bench.Dispatch(typeName, "");
        ASSERT_EQ(answers.size(), 1u) << typeName;
        const std::string& answer = answers.front().GetTypeName();
        const bool hasError = MessageRegistry::IsKnown(typeName + ".Error");
        std::set<std::string> allowed = {typeName + ".Reply", hasError ? typeName + ".Error" : hubError};
        EXPECT_TRUE(allowed.count(answer) == 1) << typeName << " answered " << answer;
        // The answer decodes whole as its type.
        EXPECT_NE(
            MessageRegistry::Decode(answer, answers.front().GetPayload().data(), answers.front().GetPayload().size()),
            nullptr)
            << answer;
    }
}

TEST(CommandTable, AnUndecodableRequestIsRefusedNamingItsType) {
    test::CommandBench bench;
    ASSERT_TRUE(bench.Server().GetRenderFlags().GetTexturing());

    // Without its value a switch is not taken as off.
    EXPECT_EQ(bench.CallForHubError(sd::SetTexturingEnabled()),
              "failed to decode message: command type: qv.sd.SetTexturingEnabled");
    EXPECT_TRUE(bench.Server().GetRenderFlags().GetTexturing());

    // A request with an Error of its own is refused with it.
    sd::SetNodeName::Error error;
    ASSERT_TRUE(bench.Call(sd::SetNodeName(), error));
    EXPECT_EQ(error.error_message(), "failed to decode message: command type: qv.sd.SetNodeName");

    // Bytes that are no message at all.
    std::vector<test::RecordedMessage> answers = bench.Dispatch("qv.sd.GetNodes", "\xff\xff\xff");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers.front().GetTypeName(), hvx::Error().GetTypeName());
}

}  // namespace
}  // namespace qv
