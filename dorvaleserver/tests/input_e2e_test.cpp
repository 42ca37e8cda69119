// The input controllers end to end: the stand-in hub, DorvaleServer with its
// default manifest and an input client as three processes; the client shares
// no code with the server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

#include <hubstandin/hubfixture.h>
#include <utils/process.h>
#include <utils/processfactory.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kClientTimeoutMs = 90000;
constexpr int64_t kExitTimeoutMs = 30000;
constexpr int kDevicesStarted = 1;

TEST(InputEndToEnd, AClientPressesAButtonAndMovesAControllerAndItsGizmo) {
    signal(SIGPIPE, SIG_IGN);
    const std::string home = standin::test::UsePrivateHome();
    const std::string workDirectory = home + standin::test::UniqueName("input") + "/";
    ASSERT_EQ(mkdir(workDirectory.c_str(), 0700), 0);

    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    ServerProcess server;
    ServerProcess::Settings settings;
    settings.environment = {"QV_HVX_NAME=" + hub.Entry().name};
    settings.workingDirectory = workDirectory;
    ASSERT_TRUE(server.Start(settings));
    ASSERT_TRUE(WaitForRequest(hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";

    ProcessFactory factory({INPUTCLIENT_PATH, hub.Entry().address.ToString(), "Input", "DorvaleServer"});
    factory.CaptureOutput();
    Process client = factory.Spawn();
    ProcessResult result = client.Wait(kClientTimeoutMs);
    if (result.kind == ProcessResult::Running) {
        result = client.Kill();
    }
    EXPECT_EQ(result.kind, ProcessResult::Exited);
    EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;

    ASSERT_TRUE(server.SendLine("q"));
    EXPECT_EQ(server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << server.Output();
}

}  // namespace
}  // namespace qv::test
