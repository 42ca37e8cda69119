// Test support for the sample device application: the application as a child
// process beside a stand-in hub process, and a client of its devices.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <hubstandin/hubclient.h>
#include <hubstandin/hubfixture.h>
#include <messaging/messageutils.h>
#include <utils/process.h>

namespace sample::test {

// The built sampledeviceapp, with its standard input on a pipe (kept open
// unless CloseInput) and its output captured.
class SampleProcess {
public:
    struct Settings {
        std::vector<std::string> arguments;
        // NAME=value entries for the child.
        std::vector<std::string> environment;
        // Writes this manifest text to a private file and passes it with -m;
        // empty: the default manifest beside the executable.
        std::string manifestText;
    };

    SampleProcess() = default;
    // Kills the child when it still runs.
    ~SampleProcess();
    SampleProcess(const SampleProcess&) = delete;
    SampleProcess& operator=(const SampleProcess&) = delete;

    bool Start(const Settings& settings);
    bool SendLine(const std::string& line);
    void CloseInput();
    bool Signal(int signalNumber);
    bool IsRunning() const;
    // The child's process id; 0 before Start.
    uint32_t Id() const;
    // The exit code, or -1 when it did not end in time (or ended by a
    // signal); the captured output is then in Output().
    int WaitForExit(int64_t timeoutMs);
    // Standard output and standard error of the ended child, in that order.
    std::string Output() const { return m_result.standardOutput + m_result.standardError; }

    static std::string ExecutablePath();

private:
    std::unique_ptr<qv::Process> m_process;
    FILE* m_input = nullptr;
    std::string m_manifestPath;
    qv::ProcessResult m_result;
};

// Waits until the hub process recorded a request of the type; false after
// timeoutMs.
bool WaitForRequest(const standin::test::HubProcess& hub, const std::string& typeName, int64_t timeoutMs = 20000);

// A client of one device of a hub, which it finds through the hub's
// GetDeviceRequestReplyAddress. One thread uses a client.
class DeviceClient {
public:
    explicit DeviceClient(const qv::ServerDescriptor& hub);
    // Asks the hub until it knows the device and connects; false after
    // timeoutMs.
    bool Connect(const std::string& deviceName, int64_t timeoutMs = 20000);

    template <qv::ProtoMessage Request, qv::ProtoMessage Reply>
    bool Call(const Request& request, Reply& reply) {
        return qv::MessageUtils::SendReceive(m_device, request, reply, kTimeoutMs);
    }
    template <qv::ProtoMessage Request, qv::ProtoMessage Reply, qv::ProtoMessage Error>
    bool Call(const Request& request, Reply& reply, Error& error) {
        return qv::MessageUtils::SendReceive(m_device, request, reply, error, kTimeoutMs);
    }

private:
    static constexpr int64_t kTimeoutMs = 10000;
    standin::test::HubClient m_hub;
    qv::AMessagePipeRequestReply* m_device = nullptr;  // owned by the hub client's provider
};

}  // namespace sample::test
