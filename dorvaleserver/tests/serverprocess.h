// The built DorvaleServer as a child process of a test, and waiting for what
// the stand-in hub records (requests, the server's room events).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sparsedeviceevents.pb.h"

#include <hubstandin/hubfixture.h>
#include <utils/process.h>
#include <utils/processresult.h>

namespace qv::test {

class ServerProcess {
public:
    struct Settings {
        std::vector<std::string> arguments;
        // NAME=value entries on top of this process's environment.
        std::vector<std::string> environment;
        // Empty: this process's current directory.
        std::string workingDirectory;
    };

    ServerProcess() = default;
    // Kills the child when it still runs, and reaps it.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the child with its output captured and its input on a pipe.
    bool Start(const Settings& settings);
    // One console line.
    bool SendLine(const std::string& line);
    bool Signal(int signalNumber);
    // The exit code (255 for main's -1), or INT32_MIN when the child did not
    // end in time (it is killed then) or died of a signal.
    int WaitForExit(int64_t timeoutMs);
    // Standard output and standard error, once the child ended.
    std::string Output() const { return m_result.standardOutput + m_result.standardError; }

    static std::string ExecutablePath();

private:
    std::unique_ptr<Process> m_process;
    FILE* m_input = nullptr;
    ProcessResult m_result;
};

// The number of device entries of the server's default manifest (the one
// copied beside the built server): each registers one sparse device.
size_t DefaultManifestDeviceCount();

// Polls the hub's record until a request of that type arrived; false when
// none came in time.
bool WaitForRequest(standin::test::HubProcess& hub, const std::string& typeName, int64_t timeoutMs = 20000);
// The number of requests of that type the hub recorded so far.
size_t CountRequests(standin::test::HubProcess& hub, const std::string& typeName);

// The room completion events the server published through the hub so far.
std::vector<sd::RoomLoadCompletedEvent> RoomEvents(standin::test::HubProcess& hub);
// Polls the hub's record until count room completion events arrived; false
// when they did not come in time.
bool WaitForRoomEvent(standin::test::HubProcess& hub, size_t count, int64_t timeoutMs);

// A client process against the server with its default manifest: starts a
// hub process and the server (in a work directory named after workName in a
// private home), waits until the server is initialised, runs clientPath with
// the hub's address followed by arguments and expects it to exit with 0
// (its output is shown otherwise), then quits the server from its console
// and expects 1 (every device started). Failures are the test's. options
// may give the server arguments of its own, start the client only once the
// default room is in, and hand back the client's standard output.
struct ClientRunOptions {
    std::vector<std::string> serverArguments;
    bool waitForDefaultRoom = false;
    int64_t clientTimeoutMs = 90000;
    std::string* clientOutput = nullptr;
};
void RunClientAgainstServer(const std::string& clientPath, const std::vector<std::string>& arguments,
                            const std::string& workName, const ClientRunOptions& options = {});

}  // namespace qv::test
