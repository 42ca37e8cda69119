// QvdbAccessor: drives the debug-bridge tool "qvdb" to pick a device, ask its
// state and map TCP ports between the desktop and the device.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace qv {

struct ProcessResult;

// Every operation runs the tool as a child process (argument vector, no
// shell), waits for it and judges the exit code and captured output. A tool
// that cannot be started is logged and reported as failure; nothing throws.
// Each mapping made here is remembered and removed when the accessor ends.
//
// The port sets may be used from several threads; the operations themselves
// block for as long as the tool runs.
class QvdbAccessor {
public:
    // Package states that GetPackageState reports.
    enum PackageState : int32_t {
        kNotReady = 0,
        kStartNotReg = 1,
        kRunning = 2,
        kOnPause = 3,
        kPaused = 4,
        kOnStop = 5,
        kSigkillSent = 6,
        kUnknown = 7,
    };

    // An empty serial runs every command without "-s". Locates the tool on
    // the executable search path now.
    explicit QvdbAccessor(const std::string& serial);
    // Removes every mapping this accessor made.
    ~QvdbAccessor();
    QvdbAccessor(const QvdbAccessor&) = delete;
    QvdbAccessor& operator=(const QvdbAccessor&) = delete;

    // The tool was found on the search path.
    bool IsConfigured() const;
    // The serials of the attached devices.
    bool GetConnectedDevices(std::vector<std::string>& serials);
    // The device to use: the one named by QV_SERIAL, else the only one
    // attached. On failure error says why.
    static bool SelectDevice(std::string& serial, std::string& error);
    bool IsConnected();
    // state receives a PackageState; kUnknown unless the tool answered.
    bool GetPackageState(int32_t& state, const std::string& package, const std::string& component);

    // The desktop's localPort reaches the device's remotePort.
    bool ForwardPort(int32_t localPort, int32_t remotePort);
    // The device's remotePort reaches the desktop's localPort.
    bool ReversePort(int32_t localPort, int32_t remotePort);
    bool UnforwardPort(int32_t localPort, int32_t remotePort);
    bool UnreversePort(int32_t localPort, int32_t remotePort);
    // Removes every remembered mapping, forwards first, each on a task of its
    // own. With stopAfterForwardFailures a failed forward removal skips the
    // reversed ports. True when every removal worked.
    bool CleanupPorts(bool stopAfterForwardFailures);

    const std::string& GetSerial() const { return m_serial; }
    const std::string& GetToolPath() const { return m_toolPath; }

private:
    // The tool path, "-s" and the serial when there is one, then args.
    std::vector<std::string> CommandLine(const std::vector<std::string>& args) const;
    // Runs the command line; false, with failure set, when the tool could not
    // be started.
    static bool Run(const std::vector<std::string>& commandLine, ProcessResult& result, std::string& failure);
    // Runs, logging a tool that could not be started as "Failed to run qvdb".
    bool RunLogged(const std::vector<std::string>& args, ProcessResult& result);

    std::string m_serial;
    std::string m_toolPath;
    std::recursive_mutex m_mutex;  // guards the two port sets
    std::unordered_set<int32_t> m_forwardedPorts;  // local ports
    std::unordered_set<int32_t> m_reversedPorts;   // device ports
};

}  // namespace qv
