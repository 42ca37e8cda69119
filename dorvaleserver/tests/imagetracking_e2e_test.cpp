// Image tracking end to end: the stand-in hub, DorvaleServer (with its
// image-tracking device from the default manifest) and an independent client
// as three processes. An image target is made on the server's console first;
// the client watches the device's result samples on the hub's broadcast.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kImageClientTimeoutMs = 60000;
constexpr int64_t kImageExitTimeoutMs = 30000;

// With graphics and without (-g): targets are tracked all the same.
class ImageTrackingEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(ImageTrackingEndToEnd, ConsoleTargetAndAClientsTargetFromAnArray) {
    const std::string workDirectory = MakeWorkDirectory("imagetracking");
    ASSERT_FALSE(workDirectory.empty());

    HubProcess hub;
    ServerProcess server;
    const std::vector<std::string> arguments = GetParam() ? std::vector<std::string>{} : std::vector<std::string>{"-g"};
    ASSERT_NO_FATAL_FAILURE(StartHubAndServer(hub, server, workDirectory, arguments));
    ASSERT_TRUE(server.SendLine("create-image-target"));

    ProcessFactory factory({SCENECLIENT_PATH, hub.Entry().address.ToString(), "DorvaleServer", "imagetracking",
                            "ImageTracking"});
    factory.CaptureOutput();
    Process client = factory.Spawn();
    const ProcessResult result = FinishClient(client, kImageClientTimeoutMs);
    // A fresh target is not tracked until the scene's visibility test sees it.
    EXPECT_NE(result.standardOutput.find("target 0 status"), std::string::npos) << result.standardOutput;
    // The result channel carried the added target and the changed one.
    EXPECT_NE(result.standardOutput.find("result sample target 1 status"), std::string::npos) << result.standardOutput;
    EXPECT_NE(result.standardOutput.find("result sample target 0 status"), std::string::npos) << result.standardOutput;

    ASSERT_TRUE(server.SendLine("q"));
    EXPECT_EQ(server.WaitForExit(kImageExitTimeoutMs), 1) << server.Output();
    EXPECT_NE(server.Output().find("New image target created with handle 0"), std::string::npos) << server.Output();
    EXPECT_EQ(server.Output().find("Failed to add image target."), std::string::npos) << server.Output();
}

INSTANTIATE_TEST_SUITE_P(Graphics, ImageTrackingEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithGraphics" : "WithoutGraphics";
                         });

}  // namespace
}  // namespace qv::test
