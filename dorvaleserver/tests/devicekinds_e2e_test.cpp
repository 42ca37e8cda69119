// The head-pose and eye-tracking devices end to end: the stand-in hub, the
// server and an independent client process (plain ZeroMQ and the protocol
// messages) that finds the devices through the hub.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kKindsClientTimeoutMs = 60000;
constexpr int64_t kKindsExitTimeoutMs = 30000;
constexpr int kKindsDevicesStarted = 1;

class DeviceKindsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("kinds");
        ASSERT_FALSE(m_workDirectory.empty());
    }

    void StartBoth(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        StartHubAndServer(m_hub, m_server, m_workDirectory, std::move(arguments), std::move(environment));
    }

    // Runs the client with the scenario's arguments; its exit code, with its
    // output on failure.
    ::testing::AssertionResult RunClient(const std::vector<std::string>& scenario) {
        std::vector<std::string> arguments = {KINDCLIENT_PATH, m_hub.Entry().address.ToString()};
        arguments.insert(arguments.end(), scenario.begin(), scenario.end());
        ProcessFactory factory(arguments);
        factory.CaptureOutput();
        Process client = factory.Spawn();
        ProcessResult result = client.Wait(kKindsClientTimeoutMs);
        if (result.kind == ProcessResult::Running) {
            result = client.Kill();
        }
        if (result.kind != ProcessResult::Exited || result.code != 0) {
            return ::testing::AssertionFailure() << scenario.front() << ": " << result.standardOutput
                                                 << result.standardError;
        }
        return ::testing::AssertionSuccess();
    }

    void Quit() {
        ASSERT_TRUE(m_server.SendLine("q"));
        EXPECT_EQ(m_server.WaitForExit(kKindsExitTimeoutMs), kKindsDevicesStarted) << m_server.Output();
    }

    std::string m_workDirectory;
    HubProcess m_hub;
    ServerProcess m_server;
};

// No display is needed without graphics.
TEST_F(DeviceKindsEndToEnd, AClientSetsTheHeadAndTheEyesWithoutGraphics) {
    StartBoth({"-g"}, {"DISPLAY="});
    EXPECT_TRUE(RunClient({"headpose"}));
    EXPECT_TRUE(RunClient({"eyes"}));
    Quit();
}

// The start pose (head at standing height, the eyes beside it, the fixation
// point before it) comes from the device gizmos, drawn or not.
TEST_F(DeviceKindsEndToEnd, TheHeadAndTheEyesStartAtTheirPoseWithoutGraphics) {
    StartBoth({"-g"}, {"DISPLAY="});
    EXPECT_TRUE(RunClient({"startpose"}));
    Quit();
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The frame file is replaced whole with every frame. Waits until two frames
// half a second apart are the same (the default room has arrived and the
// gizmos have settled); that frame, or "" when it never settled.
std::string SettledFrame(const std::string& path) {
    std::string last;
    for (int i = 0; i < 60 * qv::test::WaitFactor(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::string frame = ReadFile(path);
        if (!frame.empty() && frame == last) {
            return frame;
        }
        last = frame;
    }
    return "";
}

TEST_F(DeviceKindsEndToEnd, TheDeviceViewFollowsTheHead) {
    StartBoth({"--save-render-target=" + m_workDirectory});
    const std::string deviceView = m_workDirectory + "device_view_color.tga";
    const std::string before = SettledFrame(deviceView);
    ASSERT_FALSE(before.empty()) << "the device view never settled";
    // Two metres to the side, below the starting height.
    ASSERT_TRUE(RunClient({"move", "2", "0.5", "1"}));
    bool changed = false;
    for (int i = 0; i < 200 * qv::test::WaitFactor() && !changed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string frame = ReadFile(deviceView);
        changed = !frame.empty() && frame != before;
    }
    EXPECT_TRUE(changed) << "the device view did not change after the head moved";
    Quit();
}

}  // namespace
}  // namespace qv::test
