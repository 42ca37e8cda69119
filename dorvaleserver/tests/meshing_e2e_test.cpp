// Meshing end to end: the stand-in hub, DorvaleServer (with its meshing
// device from the default manifest) and an independent client as three
// processes, on the sample room, with and without graphics.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <sampleroom/sampleroomlayout.h>
#include <utils/osutils.h>
#include <utils/process.h>
#include <utils/processfactory.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kClientTimeoutMs = 120000;
constexpr int64_t kExitTimeoutMs = 30000;
constexpr int kDevicesStarted = 1;

class MeshingEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        const std::string home = standin::test::UsePrivateHome();
        m_workDirectory = home + standin::test::UniqueName("meshing") + "/";
        ASSERT_EQ(mkdir(m_workDirectory.c_str(), 0700), 0);
    }

    void Run(const std::vector<std::string>& serverArguments, const std::vector<std::string>& clientArguments) {
        ASSERT_TRUE(m_hub.Start(HubProcess::Settings()));
        ServerProcess::Settings settings;
        settings.arguments = serverArguments;
        settings.environment = {"QV_HVX_NAME=" + m_hub.Entry().name};
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(m_server.Start(settings));
        ASSERT_TRUE(WaitForRequest(m_hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";
        if (clientArguments.empty()) {
            ASSERT_TRUE(WaitForRoomEvent(m_hub, 1, kClientTimeoutMs)) << "the default room was not loaded";
        }
        std::vector<std::string> command = {MESHCLIENT_PATH, m_hub.Entry().address.ToString()};
        command.insert(command.end(), clientArguments.begin(), clientArguments.end());
        ProcessFactory factory(command);
        factory.CaptureOutput();
        Process client = factory.Spawn();
        ProcessResult result = client.Wait(kClientTimeoutMs);
        if (result.kind == ProcessResult::Running) {
            result = client.Kill();
        }
        EXPECT_EQ(result.kind, ProcessResult::Exited);
        EXPECT_EQ(result.code, 0) << result.standardOutput << result.standardError;
        // The first client of the process.
        EXPECT_NE(result.standardOutput.find("meshing client 2\n"), std::string::npos) << result.standardOutput;
        EXPECT_NE(result.standardOutput.find("room meshed\n"), std::string::npos) << result.standardOutput;

        ASSERT_TRUE(m_server.SendLine("q"));
        EXPECT_EQ(m_server.WaitForExit(kExitTimeoutMs), kDevicesStarted) << m_server.Output();
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

// No graphics: no default room, so the client loads a copy of the sample room.
TEST_F(MeshingEndToEnd, TheSampleRoomIsMeshedWithoutGraphics) {
    const std::string sampleRoom =
        GetDirectoryName(ServerProcess::ExecutablePath()) + "data/" + sampleroom::kDataRelativePath;
    const std::string copy = m_workDirectory + "MeshedRoom.room";
    {
        std::ifstream in(sampleRoom, std::ios::binary);
        ASSERT_TRUE(in.good()) << sampleRoom;
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    Run({"-g"}, {copy});
}

// With graphics (the test display) on the default room.
TEST_F(MeshingEndToEnd, TheDefaultRoomIsMeshedWithGraphics) {
    Run({}, {});
}

}  // namespace
}  // namespace qv::test
