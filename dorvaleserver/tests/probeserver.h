// What the end-to-end tests of the model import share: a DorvaleServer
// started from a folder of the test's own that holds the test build of the
// model-import helper (dorvale-modelimport-probe) beside it under the
// helper's name, with the built data folder, over the stand-in hub;
// dorvale-loadclient processes loading into it; and the waits for a probe's
// model to reach its behaviour and for a load's end.
#pragma once

#include <gtest/gtest.h>

#include <json/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <hubstandin/hubfixture.h>
#include <logging/osservices.h>
#include <utils/process.h>
#include <utils/processfactory.h>
#include <utilstestsupport/testwaits.h>

#include "servermemory.h"
#include "serverprocess.h"

namespace qv::test {

// Puts the executable from at to: a hard link where both lie on one file
// system, else a copy. False, with the test failed, when neither works.
inline bool PlaceExecutable(const std::string& from, const std::string& to) {
    if (link(from.c_str(), to.c_str()) == 0) {
        return true;
    }
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    if (!in.good() || !(out << in.rdbuf()) || !out.flush()) {
        ADD_FAILURE() << "cannot copy " << from << " to " << to;
        return false;
    }
    out.close();
    if (chmod(to.c_str(), 0700) != 0) {
        ADD_FAILURE() << "cannot make " << to << " executable";
        return false;
    }
    return true;
}

// A test of its own work folder (named after workName) with the server and
// the probe placed in it; a server it started is quit at its end.
class ProbeServerTest : public ::testing::Test {
public:
    // How long a probe's model file may take to reach its probe, or the
    // server's helpers to settle.
    static constexpr int64_t kReachMs = 30000;

protected:
    static constexpr int64_t kClientTimeoutMs = 120000;
    static constexpr int64_t kServerExitMs = 30000;
    static constexpr int kServerDevices = 1;

    explicit ProbeServerTest(std::string workName) : m_workName(std::move(workName)) {}

    void SetUp() override {
        m_work = MakeWorkDirectory(m_workName);
        ASSERT_FALSE(m_work.empty());
        // The built server with the probe beside it as its helper (the
        // server looks for the helper beside its executable first) and the
        // built data folder.
        m_serverFolder = m_work + "server/";
        ASSERT_EQ(mkdir(m_serverFolder.c_str(), 0700), 0);
        ASSERT_TRUE(PlaceExecutable(ServerProcess::ExecutablePath(), m_serverFolder + "DorvaleServer"));
        ASSERT_TRUE(PlaceExecutable(QV_MODEL_IMPORT_PROBE_PATH, m_serverFolder + "dorvale-modelimport"));
        m_data = GetDirectoryName(ServerProcess::ExecutablePath()) + "data";
        ASSERT_EQ(symlink(m_data.c_str(), (m_serverFolder + "data").c_str()), 0);
    }

    void TearDown() override { StopServer(); }

    // Starts the hub alone, and writes the server's manifest (without a
    // default room, so that no import runs but the test's) with settings of
    // its device: the manifest's path; empty, with the test failed, when
    // either fails.
    std::string StartHubFor(Json::Value settings) {
        settings["DefaultRoomPath"] = "";
        const std::string manifest = m_work + standin::test::UniqueName("manifest") + ".json";
        m_hub = std::make_unique<standin::test::HubProcess>();
        if (!WriteServerManifest(manifest, settings) || !m_hub->Start(standin::test::HubProcess::Settings())) {
            ADD_FAILURE() << "the hub did not start";
            return "";
        }
        return manifest;
    }

    // Starts the hub and the server (without graphics, with the manifest
    // StartHubFor writes) through launcher (a program and its arguments)
    // when one is given, with environment (NAME=value) added to its own.
    void StartServer(Json::Value settings = Json::Value(Json::objectValue),
                     std::vector<std::string> launcher = {}, std::vector<std::string> environment = {}) {
        const std::string manifest = StartHubFor(std::move(settings));
        ASSERT_FALSE(manifest.empty());
        m_server = std::make_unique<ServerProcess>();
        ServerProcess::Settings server;
        server.executable = m_serverFolder + "DorvaleServer";
        server.arguments = {"-g", "-m", manifest};
        server.environment = std::move(environment);
        server.environment.push_back("QV_HVX_NAME=" + m_hub->Entry().name);
        server.workingDirectory = m_work;
        server.launcher = std::move(launcher);
        ASSERT_TRUE(m_server->Start(server));
        ASSERT_TRUE(WaitForRequest(*m_hub, "qv.hvx.ReportDeviceApplicationInitialized")) << "server not initialised";
    }

    // Quits the server when it runs, with the scene report printed first
    // when asked: its output.
    std::string StopServer(bool sceneReport = false) {
        if (!m_server) {
            return "";
        }
        if (m_server->IsRunning()) {
            if (sceneReport) {
                EXPECT_TRUE(m_server->SendLine("print-scene"));
            }
            EXPECT_TRUE(m_server->SendLine("q"));
            EXPECT_EQ(m_server->WaitForExit(kServerExitMs), kServerDevices) << m_server->Output();
        }
        const std::string output = m_server->Output();
        m_server.reset();
        m_hub.reset();
        return output;
    }

    pid_t ServerPid() const { return static_cast<pid_t>(m_server->Id()); }

    // Starts dorvale-loadclient with step on path (none when empty: a clear).
    Process StartClient(const std::string& step, const std::string& path) {
        return StartClient(step, path.empty() ? std::vector<std::string>() : std::vector<std::string>{path});
    }
    // The same with the paths given (start-adds takes several).
    Process StartClient(const std::string& step, const std::vector<std::string>& paths) {
        std::vector<std::string> arguments = {LOADCLIENT_PATH, m_hub->Entry().address.ToString(), "DorvaleServer",
                                              step};
        arguments.insert(arguments.end(), paths.begin(), paths.end());
        ProcessFactory factory(arguments);
        factory.CaptureOutput();
        return factory.Spawn();
    }

    // Waits for a client StartClient started: its line of outcome.
    static std::string FinishClient(Process& client) {
        return test::FinishClient(client, kClientTimeoutMs).standardOutput;
    }

    std::string RunClient(const std::string& step, const std::string& path) {
        Process client = StartClient(step, path);
        return FinishClient(client);
    }

    // Waits until the probe importing the model at path got to its
    // behaviour (it opens the FIFO beside the model for reading): false
    // when it did not in time.
    static bool WaitReached(const std::string& path) {
        const std::string fifo = path + ".reached";
        ScaledDeadline deadline(kReachMs);
        for (;;) {
            const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                return true;
            }
            if (errno != ENXIO || deadline.Passed()) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Lets the probe-held model at path import.
    static void Release(const std::string& path) { EXPECT_TRUE(WriteFile(path + ".release", "")); }

    // Waits for the completion event of the load of the room (or with
    // model, the model) at path: whether it succeeded (false, with the test
    // failed, when none came). A client waits until no load runs and reads
    // the errors of every load that ended meanwhile: the event tells one
    // load of several apart.
    bool WaitForRoom(const std::string& path, bool model = false) {
        ScaledDeadline deadline(kClientTimeoutMs);
        for (;;) {
            if (model) {
                for (const sd::ModelLoadCompletedEvent& event : ModelEvents(*m_hub)) {
                    if (event.path() == path) {
                        return event.success();
                    }
                }
            } else {
                for (const sd::RoomLoadCompletedEvent& event : RoomEvents(*m_hub)) {
                    if (event.path() == path) {
                        return event.success();
                    }
                }
            }
            if (deadline.Passed()) {
                ADD_FAILURE() << "the load of " << path << " did not end";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    const std::string m_workName;
    // The work folder, the server's folder in it, and the built data folder
    // (each with a trailing separator but the last).
    std::string m_work;
    std::string m_serverFolder;
    std::string m_data;
    std::unique_ptr<standin::test::HubProcess> m_hub;
    std::unique_ptr<ServerProcess> m_server;
};

}  // namespace qv::test
