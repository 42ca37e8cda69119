// How a server's start ends, end to end: the status of each kind of failed
// start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <utilstestsupport/testwaits.h>

#include "serverprocess.h"

namespace qv::test {
namespace {

using standin::test::HubProcess;

constexpr int64_t kStartExitTimeoutMs = 30000;
// The statuses scripts see: 1 after a run in which every device started, 2
// without a hub, 3 for a start that failed, 255 for a refused command line.
constexpr int kOutcomeRan = 1;
constexpr int kOutcomeNoHub = 2;
constexpr int kOutcomeStartFailed = 3;
constexpr int kOutcomeRejected = 255;

bool OutputHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StartOutcome : public ::testing::Test {
protected:
    void SetUp() override {
        m_workDirectory = MakeWorkDirectory("start");
        ASSERT_FALSE(m_workDirectory.empty());
    }

    // A server started in the work directory with arguments, against the hub
    // hubName names.
    void Start(ServerProcess& server, const std::vector<std::string>& arguments, const std::string& hubName,
               std::vector<std::string> environment = {}) {
        ServerProcess::Settings settings;
        settings.arguments = arguments;
        settings.environment = std::move(environment);
        settings.environment.push_back("QV_HVX_NAME=" + hubName);
        settings.workingDirectory = m_workDirectory;
        ASSERT_TRUE(server.Start(settings));
    }

    std::string m_workDirectory;
};

// Every way a start fails ends with a status other than that of a run: the
// hub missing; a device that cannot start (a manifest naming no device or a
// device of a kind nobody runs); no window to draw in. A command line or
// manifest refused before the hub is looked for (a device manifest missing,
// not JSON or a directory) keeps its own status.
TEST_F(StartOutcome, EachFailedStartEndsWithItsStatus) {
    ASSERT_EQ(mkdir((m_workDirectory + "directory.json").c_str(), 0700), 0);
    std::ofstream(m_workDirectory + "broken.json") << R"({"DeviceName": "Srv", )";
    std::ofstream(m_workDirectory + "null.json") << "null";
    std::ofstream(m_workDirectory + "odd.json") << R"({"DeviceName": "Odd", "DeviceType": "Oddity"})";
    const auto manifestOf = [&](const std::string& name, const std::string& include) {
        const std::string path = m_workDirectory + name;
        std::ofstream(path) << R"({"ApplicationName": "DorvaleServer", "Manifests": [{"Includes": [")" + include +
                                   R"("]}]})";
        return path;
    };
    const struct {
        const char* what;
        std::vector<std::string> arguments;
        std::vector<std::string> environment;
        int status;
    } cases[] = {
        {"a null device", {"-g", "-m", manifestOf("null-app.json", "null.json")}, {}, kOutcomeStartFailed},
        {"a device of no known kind", {"-g", "-m", manifestOf("odd-app.json", "odd.json")}, {}, kOutcomeStartFailed},
        {"no window", {"-r"}, {"DISPLAY="}, kOutcomeStartFailed},
        {"a device manifest that is missing", {"-g", "-m", manifestOf("missing-app.json", "absent.json")}, {},
         kOutcomeRejected},
        {"a device manifest that is not JSON", {"-g", "-m", manifestOf("broken-app.json", "broken.json")}, {},
         kOutcomeRejected},
        {"a device manifest that is a directory", {"-g", "-m", manifestOf("dir-app.json", "directory.json")}, {},
         kOutcomeRejected},
        {"a refused command line", {"-r", "-g"}, {}, kOutcomeRejected},
    };
    // Before any hub runs (the server takes the only hub it finds).
    {
        SCOPED_TRACE("no hub");
        ServerProcess server;
        Start(server, {"-g"}, standin::test::UniqueName("nohub"));
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), kOutcomeNoHub) << server.Output();
    }
    HubProcess hub;
    ASSERT_TRUE(hub.Start(HubProcess::Settings()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ServerProcess server;
        Start(server, c.arguments, hub.Entry().name, c.environment);
        EXPECT_EQ(server.WaitForExit(kStartExitTimeoutMs), c.status) << server.Output();
    }
    // None of them stayed registered.
    standin::test::HubClient client(hub.Entry().address);
    ASSERT_TRUE(client.IsValid());
    hvx::GetDeviceApplicationInfos_Reply applications;
    ASSERT_TRUE(client.Call(hvx::GetDeviceApplicationInfos(), applications));
    EXPECT_EQ(applications.application_infos_size(), 0);
}

}  // namespace
}  // namespace qv::test
