// The built DorvaleServer as a child process of a test, and waiting for what
// the stand-in hub records (requests, the server's room events).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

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
        // A program and its arguments that start the server in their place
        // (setpriv, to start it without capabilities); empty: none.
        std::vector<std::string> launcher;
        // The server's executable; empty: the built one (ExecutablePath).
        std::string executable;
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
    // Whether the child was started and has not ended; it is not reaped.
    bool IsRunning() const { return m_process && m_process->IsRunning(); }
    // The child's process id; 0 before Start.
    uint32_t Id() const { return m_process ? m_process->GetId() : 0; }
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

// Writes to path the multi-device manifest beside the built server with
// settings (JSON members) as the server device's configuration settings,
// which win over those its includes bring; false, with the test failed, when
// it cannot be read or written.
bool WriteServerManifest(const std::string& path, const Json::Value& settings);
// The server device's settings that load no default room: a test's own
// loads are the server's only ones.
Json::Value RoomlessSettings();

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

// The session completion events the server published through the hub so
// far, and the wait for count of them, as for the room's.
std::vector<sd::SessionLoadCompletedEvent> SessionEvents(standin::test::HubProcess& hub);
bool WaitForSessionEvent(standin::test::HubProcess& hub, size_t count, int64_t timeoutMs);

// The model completion events the server published through the hub so far.
std::vector<sd::ModelLoadCompletedEvent> ModelEvents(standin::test::HubProcess& hub);

// The built server's sample room, the default room of its manifest.
std::string SampleRoomPath();

// Waits until the server has counted frames more frames than when the wait
// began (its device's frame-time samples, asked through the hub); false when
// they did not come in time or the server did not answer.
bool WaitForServerFrames(standin::test::HubProcess& hub, int64_t frames, int64_t timeoutMs = 20000);

// Waits until the server runs no room, model or session load (the server
// device's answer to IsLoading, asked through the hub); false when one still
// ran at the end of the wait or the server did not answer. A load announces
// its end before it stops counting as running. Each answer takes the load
// errors the server gathered, which are dropped here.
bool WaitForLoadsToEnd(standin::test::HubProcess& hub, int64_t timeoutMs = 60000);

// An uncompressed true-colour TGA as the server writes it (-s): rows
// bottom-up, four bytes a pixel.
struct TgaImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};
bool ReadTga(const std::string& path, TgaImage& image);

// Waits until the file at path (a frame the server writes with -s, replaced
// whole by each frame) has been replaced frames times since the call; false
// when that did not happen in time.
bool WaitForFrameFiles(const std::string& path, int frames, int64_t timeoutMs = 30000);

// Ignores SIGPIPE (writes to a child that ended fail instead) and makes a
// work directory named after workName in the private home; its path, ending
// in '/'. Empty, with the test failed, when it cannot be made.
std::string MakeWorkDirectory(const std::string& workName);

// Starts hub, then server in workDirectory with arguments and environment
// (the hub's name added), and returns once the server reported itself
// initialised. Failures are the test's.
void StartHubAndServer(standin::test::HubProcess& hub, ServerProcess& server, const std::string& workDirectory,
                       std::vector<std::string> arguments, std::vector<std::string> environment = {});

// Removes the folder the servers of this test program unpack the archive at
// archivePath into (under the private home they share, where it stays as a
// cache for later loads), so that the next load of it unpacks it again.
// False, with the test failed, when it cannot be removed.
bool ForgetUnpackedRoom(const std::string& archivePath);

// A copy of the built server's sample room in the private home, named after
// name (a test's own room to load); empty, with the test failed, when the
// room cannot be copied.
std::string CopySampleRoom(const std::string& name);

// A client process against the server with its default manifest: starts a
// hub process and the server (in a work directory named after workName in a
// private home), waits until the server is initialised, runs clientPath with
// the hub's address followed by arguments and expects it to exit with 0
// (its output is shown otherwise), then quits the server from its console
// and expects 1 (every device started). Failures are the test's. options
// may give the server arguments of its own and hand back the client's
// standard output.
//
// The client starts once the server's default room is in (the server loads
// it with graphics and without): a client's room load that started while
// that one runs would clear the scene under it, and the cancelled imports of
// the default room would reach the client's loading state as load errors of
// its own.
struct ClientRunOptions {
    std::vector<std::string> serverArguments;
    bool waitForDefaultRoom = true;
    int64_t clientTimeoutMs = 90000;
    std::string* clientOutput = nullptr;
};
void RunClientAgainstServer(const std::string& clientPath, const std::vector<std::string>& arguments,
                            const std::string& workName, const ClientRunOptions& options = {});

// Waits for a client at most timeoutMs (stretched by load), killing it past
// that; one that did not exit with 0 fails the test, with what it wrote. Its
// result.
ProcessResult FinishClient(Process& client, int64_t timeoutMs);

// A sensing client (dorvale-meshclient, dorvale-planesclient) on the sample
// room, as RunClientAgainstServer runs it: with graphics off (-g) the client
// loads a copy of the sample room (named after workName) over the default
// room; with graphics it observes the default room. Each of expectedLines
// (whole lines) must be in the client's output.
void RunSampleRoomClient(const std::string& clientPath, const std::string& workName, bool graphics,
                         const std::vector<std::string>& expectedLines, int64_t clientTimeoutMs);

}  // namespace qv::test
