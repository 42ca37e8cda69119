// The console test bench.
#include "consoletestsupport.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <json/json.h>

namespace qv::test {

// Runs once before the suite's first test, so the private home is already set when SetUp makes the
// first hub and server.
void ConsoleTest::SetUpTestSuite() {
    standin::test::UsePrivateHome();
}

void ConsoleTest::SetUp() {
    m_hub = std::make_unique<standin::test::InProcessHub>();
    ASSERT_TRUE(m_hub->Start());
    m_hub->ExportAddress();
    // The parts are joined without a separator, so the home path has to end in a slash. The slash
    // added at the end lets file names be appended directly.
    m_directory = standin::test::UsePrivateHome() + standin::test::UniqueName("console") + "/";
    ASSERT_EQ(system(("mkdir -p '" + m_directory + "'").c_str()), 0);

    Json::Value device;
    {
        std::ifstream file(std::string(QV_SOURCE_DATA_DIR) + "/DorvaleServerSparseDevice.json");
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &device, nullptr));
    }
    Json::Value root;
    root["ApplicationName"] = "DorvaleServerConsoleTest";
    root["ApplicationLabel"] = "Dorvale Server Console Test";
    root["Manifests"].append(device);
    const std::string path = m_directory + "manifest.json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadManifest reads it.
    std::ofstream(path) << root.toStyledString();

    m_server = std::make_unique<DorvaleServer>();
    ASSERT_TRUE(m_server->LoadManifest(path));
    ASSERT_TRUE(m_server->RunDevices());
    ASSERT_TRUE(m_server->OnInputThreadStart());
    ASSERT_NE(m_server->GetConsoleRequestClient(), nullptr);
    // Made last, so the log checks of a test see what its own lines cause and not the records of
    // the startup above.
    m_log = std::make_unique<LogRecorder>(kLogTrace);
}

void ConsoleTest::TearDown() {
    // Reverse order of SetUp, so the hub outlives the server that uses it. Resetting an empty
    // pointer does nothing, which covers a SetUp that stopped early at a failed assertion.
    m_log.reset();
    m_server.reset();
    m_hub.reset();
}

bool ConsoleTest::Run(const std::string& line) {
    return m_server->HandleInputCommand(line);
}

std::string ConsoleTest::RunForOutput(const std::string& line, bool* handled) {
    ::testing::internal::CaptureStdout();
    const bool result = Run(line);
    if (handled != nullptr) {
        *handled = result;
    }
    return ::testing::internal::GetCapturedStdout();
}

}  // namespace qv::test
