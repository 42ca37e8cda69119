// Starting the stand-in hub from tests: in this process, or as a process of
// the built hvx-standin, each under a private home directory.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <hubstandin/standinhub.h>
#include <utils/process.h>
#include <utils/serverregistry.h>

namespace standin::test {

// Gives this process a home directory of its own under /tmp (HOME set,
// USERPROFILE unset) on the first call, so that its registry file, its
// configuration directory and its FILE memories are private; removed at
// exit. Call it before anything reads the home directory (it is cached).
// Returns the directory, ending in '/'.
const std::string& UsePrivateHome();

// prefix + "." + process id + "." + a counter: unique across the test
// processes that ctest runs at once.
std::string UniqueName(const std::string& prefix);

// Options for a hub in a test: a unique name, in-process, a short heartbeat
// and stop grace, and, in-process, no registry entry unless asked.
HubOptions TestHubOptions(bool inProcess = true);

// A hub on its own thread in this process, on inproc:// addresses. Devices of
// this process reach it through QV_HVX_ADDRESS (ExportAddress) or, when
// options.registerServer is set, through the registry.
class InProcessHub {
public:
    explicit InProcessHub(HubOptions options = TestHubOptions(true));
    // Stops the hub, and keeps its address for ReleaseStoppedHubContexts.
    ~InProcessHub();

    // Starts the hub; false when it did not start (logged).
    bool Start();
    StandInHub& Hub() { return *m_hub; }
    const HubAddresses& Addresses() const { return m_hub->GetAddresses(); }
    // Sets QV_HVX_ADDRESS to the hub's request address.
    void ExportAddress() const;

private:
    std::unique_ptr<StandInHub> m_hub;
};

// Releases the message contexts (the pipes and their sockets) that this
// process keeps for every in-process hub stopped since the last call: each
// test's hub has an address of its own, and the process's message manager
// would otherwise keep the contexts of all of them, until ZeroMQ's socket
// limit refuses new sockets. Called once nothing uses those hubs any more:
// a test program linking hubstandin_privatehome calls it after each test
// and each test suite.
void ReleaseStoppedHubContexts();

// The built hvx-standin as a child process on TCP, started with a free port,
// a unique name, the given registry (the process-wide one of this private home
// by default), command input and a record file, and found through its
// registry entry.
class HubProcess {
public:
    struct Settings {
        std::string name;           // empty: a unique one
        std::string registryName;   // empty: the process-wide registry
        int heartbeatIntervalMs = 100;
        int stopGraceMs = 300;
        // Further command-line arguments (hooks, --channels, ...).
        std::vector<std::string> arguments;
        // How long Start waits for the registry entry (scaled by the
        // build's slowdown, as every wait of the test support).
        int64_t startTimeoutMs = 10000;
        // A program and its arguments that start the hub in their place
        // (setpriv, to start it without capabilities); empty: none.
        std::vector<std::string> launcher;
    };

    HubProcess() = default;
    // Kills the child when it still runs, reaps it and removes the shared
    // objects it left.
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    // Starts the child and waits for its registry entry; false (with the
    // reason on standard error) when it did not appear in time.
    bool Start(const Settings& settings);
    // The child's registry entry: name, addresses, process id.
    const qv::ServerDescriptor& Entry() const { return m_entry; }
    // Writes one command line to the child's standard input (see
    // hvx-standin --help).
    bool SendCommand(const std::string& command);
    // Closes the child's standard input: it reads the end of its commands.
    void CloseInput();
    // SIGTERM (or signalNumber), then waits; the exit code, or -1 when it did
    // not end in time.
    int Terminate(int64_t timeoutMs = 10000, int signalNumber = SIGTERM);
    // Waits for the child to end by itself (after KillServer, say); the exit
    // code, or -1 on time-out.
    int WaitForExit(int64_t timeoutMs);
    bool IsRunning() const;
    // The requests the child recorded so far, decoded where the type is known.
    std::vector<RecordedRequest> ReadRecordedRequests() const;
    // How many of them are of the type; reads the type names only.
    size_t CountRecordedRequests(const std::string& typeName) const;

    // The path of the built hvx-standin.
    static std::string ExecutablePath();

private:
    std::unique_ptr<qv::Process> m_process;
    std::string m_name;
    FILE* m_input = nullptr;
    std::string m_recordFile;
    std::string m_registryName;
    qv::ServerDescriptor m_entry;
};

}  // namespace standin::test
