// Test bench for the server's console commands: a server whose own device
// runs against an in-process stand-in hub, the console thread's request
// client, and the console lines run as the console thread runs them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <gltestsupport/logrecorder.h>
#include <hubstandin/hubfixture.h>

#include <dorvaleserver/app/dorvaleserver.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/scenesensing.h>

namespace qv::test {

class ConsoleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    // Starts the hub and the server device from the project's default
    // manifest, then opens the console client.
    void SetUp() override;
    void TearDown() override;

    // One console line through the server's handler, as typed; the result
    // is the handler's (false: the shell reports the line as invalid).
    bool Run(const std::string& line);
    // The same, returning what the line printed on standard output.
    std::string RunForOutput(const std::string& line, bool* handled = nullptr);

    Scene& GetScene() { return m_server->GetScene(); }
    SceneSensing& GetSensing() { return m_server->GetSensing(); }

    std::unique_ptr<standin::test::InProcessHub> m_hub;
    std::unique_ptr<DorvaleServer> m_server;
    // Records every record, forced or not (verbosity 5).
    std::unique_ptr<LogRecorder> m_log;
    std::string m_directory;
};

}  // namespace qv::test
