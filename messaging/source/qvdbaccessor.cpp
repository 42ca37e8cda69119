// The debug-bridge accessor: device listing and selection, device and
// package state, and port forwarding with clean-up.
#include <messaging/qvdbaccessor.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <sstream>
#include <system_error>
#include <utility>

#include <json/value.h>

#include <logging/logger.h>
#include <utils/jsonutils.h>
#include <utils/osutils.h>
#include <utils/processfactory.h>
#include <utils/processresult.h>
#include <utils/stringutils.h>

namespace qv {

namespace {

// Drives the qvdb command-line tool as child processes and turns its exit codes and text into
// results. CommandLine adds the device's serial, Run starts the process and captures its output,
// and RunLogged joins the two for the methods that act on one device. A port mapping is recorded
// under m_mutex once the tool has confirmed it, and CleanupPorts later removes what is still
// recorded. Device listing and selection need no serial, so they come before an accessor for a
// particular device is built.
constexpr const char* kToolName = "qvdb";

// Set once an answer of "qvdb ps -j" did not have the expected shape; from
// then on a package that is not listed is taken to be running. Process-wide,
// not per accessor: the shape is the installed tool's, the same for every
// accessor, and the mark lasts for the rest of the process.
std::atomic<bool> g_packageFormatChanged{false};

// Builds the tool's port notation: 8080 becomes "tcp:8080".
std::string TcpPort(int32_t port) { return "tcp:" + std::to_string(port); }

// The exit code counts only for a process that exited, so a code of 0 with another kind of ending
// is no success.
bool Succeeded(const ProcessResult& result) { return result.kind == ProcessResult::Exited && result.code == 0; }

// The match is exact and case-sensitive, so "running" does not match "Running". The known flag
// tells the caller that kUnknown came from an unlisted text, which it then logs.
int32_t PackageStateFromText(const std::string& text, bool& known) {
    static const std::pair<const char*, int32_t> kStates[] = {
        {"NotReady", QvdbAccessor::kNotReady}, {"StartNotReg", QvdbAccessor::kStartNotReg},
        {"Running", QvdbAccessor::kRunning},   {"OnPause", QvdbAccessor::kOnPause},
        {"Paused", QvdbAccessor::kPaused},     {"OnStop", QvdbAccessor::kOnStop},
        {"SigkillSent", QvdbAccessor::kSigkillSent},
    };
    for (const auto& [name, value] : kStates) {
        if (text == name) {
            known = true;
            return value;
        }
    }
    known = false;
    return QvdbAccessor::kUnknown;
}

// The object test must come first, because JsonCpp does not accept a member look-up on a value
// such as a number or a string.
bool HasStringMember(const Json::Value& entry, const char* name) {
    return entry.isObject() && entry.isMember(name) && entry[name].isString();
}

// kFailed means the tool ran without success, which concerns one port. kNotStarted means it could
// not be run at all, which ends the whole clean-up.
enum class Removal { kDone, kFailed, kNotStarted };

struct RemovalResult {
    Removal removal = Removal::kDone;
    std::string failure;  // why the tool could not be started
};

// Starts a task on a thread of its own; when no thread can be had, the task
// runs when its result is asked for.
std::future<RemovalResult> StartTask(std::function<RemovalResult()> task) {
    try {
        // The task is passed as a copy here, so it is still intact for the deferred attempt if no
        // thread can be started.
        return std::async(std::launch::async, task);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(task));
    }
}

}  // namespace

// The tool is looked up once, and the path stays the same for the accessor's lifetime. A missing
// tool raises no error here; IsConfigured reports it.
QvdbAccessor::QvdbAccessor(const std::string& serial) : m_serial(serial), m_toolPath(FindExecutableOnPath(kToolName)) {
    LOG_VERBOSE("qvdb located at %s", m_toolPath.c_str());
}

QvdbAccessor::~QvdbAccessor() {
    std::lock_guard lock(m_mutex);
    CleanupPorts(true);
}

// An absolute path is taken as the sign that the look-up in the constructor found the tool.
bool QvdbAccessor::IsConfigured() const {
    if (IsAbsolutePath(m_toolPath)) {
        return true;
    }
    LOG_FORCED(kLogError, "Failed to locate 'qvdb': please run 'envsetup'");
    return false;
}

// The serial goes before the command: with serial "ABC", {"get-state"} becomes tool path, "-s",
// "ABC", "get-state". With an empty serial the "-s" pair is left out and the command names no
// device.
std::vector<std::string> QvdbAccessor::CommandLine(const std::vector<std::string>& args) const {
    std::vector<std::string> commandLine{m_toolPath};
    if (!m_serial.empty()) {
        commandLine.push_back("-s");
        commandLine.push_back(m_serial);
    }
    commandLine.insert(commandLine.end(), args.begin(), args.end());
    return commandLine;
}

// Returns false only when running the process threw, with the reason in failure. A tool that ran
// and reported an error still gives true, so callers must also check Succeeded. It uses no member,
// which lets the clean-up tasks call it from their own threads.
bool QvdbAccessor::Run(const std::vector<std::string>& commandLine, ProcessResult& result, std::string& failure) {
    try {
        result = ProcessFactory(commandLine).CaptureOutput().Run();
        return true;
    } catch (const ProcessException& exception) {
        failure = exception.what();
    } catch (const std::exception& exception) {
        failure = exception.what();
    }
    return false;
}

// True means only that the process ran; its exit code is still the caller's to check.
bool QvdbAccessor::RunLogged(const std::vector<std::string>& args, ProcessResult& result) {
    std::string failure;
    if (!Run(CommandLine(args), result, failure)) {
        LOG_FORCED(kLogError, "Failed to run qvdb: %s", failure.c_str());
        return false;
    }
    return true;
}

// The list is cleared first, so after a failure it is empty and holds nothing from an earlier
// call.
bool QvdbAccessor::GetConnectedDevices(std::vector<std::string>& serials) {
    serials.clear();
    ProcessResult result;
    // The listing is the one command that never names a device.
    std::string failure;
    if (!Run({m_toolPath, "devices"}, result, failure)) {
        LOG_FORCED(kLogError, "Failed to run qvdb: %s", failure.c_str());
        return false;
    }
    if (!Succeeded(result)) {
        LOG_ERROR("Error %d detecting devices:\n%s\n%s\n", result.code, result.standardOutput.c_str(),
                  result.standardError.c_str());
        return false;
    }
    for (const std::string& line : SplitLines(result.standardOutput, false)) {
        // A device line has its serial before the first tab, so "SER1\tdevice" yields "SER1".
        // Lines without a tab are skipped, and the text after the tab is not examined.
        size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            serials.push_back(line.substr(0, tab));
        }
    }
    return true;
}

// Picks the device in a fixed order: QV_SERIAL if it is set, otherwise the only connected device.
// On false, error holds the text to show, and serial may still hold the QV_SERIAL value that was
// not found.
bool QvdbAccessor::SelectDevice(std::string& serial, std::string& error) {
    serial.clear();
    error.clear();
    std::vector<std::string> serials;
    bool listed = QvdbAccessor("").GetConnectedDevices(serials);
    if (!listed) {
        error = "Failed to talk to qvdb.";
        return false;
    }
    if (serials.empty()) {
        error = "No Tarnwell devices connected.";
        return false;
    }
    // Once the variable is set it decides alone: a value that matches no listed serial fails, even
    // if exactly one device is connected. An empty value also counts as set.
    if (const char* wanted = std::getenv("QV_SERIAL")) {
        serial = wanted;
        for (const std::string& candidate : serials) {
            if (candidate == serial) {
                return true;
            }
        }
        error = "QV_SERIAL refers to '" + serial + "' which is not currently connected";
        return false;
    }
    if (serials.size() == 1) {
        serial = serials.front();
        return true;
    }
    // With several devices and no QV_SERIAL the choice is left to the user, and the message lists
    // every candidate.
    error = "More than one Tarnwell device connected.  Specify one with QV_SERIAL=<...> or with --device <...>:\n";
    for (const std::string& candidate : serials) {
        error += "\n\t" + candidate;
    }
    return false;
}

bool QvdbAccessor::IsConnected() {
    ProcessResult result;
    if (!RunLogged({"get-state"}, result) || !Succeeded(result)) {
        return false;
    }
    // A successful exit is not enough; the printed state must also contain "device".
    if (result.standardOutput.find("device") != std::string::npos) {
        return true;
    }
    LOG_ERROR("Unexpected device state: %s%s", result.standardError.c_str(), result.standardOutput.c_str());
    return false;
}

// False means the state could not be determined, either because the command or parsing failed or
// because the package is not listed. Once the format mark is set, a package that is not listed
// gives true with kRunning instead.
bool QvdbAccessor::GetPackageState(int32_t& state, const std::string& package, const std::string& component) {
    state = kUnknown;
    ProcessResult result;
    if (!RunLogged({"ps", "-j"}, result)) {
        return false;
    }
    if (!Succeeded(result)) {
        LOG_ERROR("Error %d checking processes\n%s\n%s\n", result.code, result.standardOutput.c_str(),
                  result.standardError.c_str());
        return false;
    }
    LOG_VERBOSE("qvdb output:\n%s\n%s", result.standardOutput.c_str(), result.standardError.c_str());

    Json::Value document;
    std::ostringstream errors;
    if (!ParseJsonString(result.standardOutput, document, errors)) {
        LOG_ERROR("failed to parse 'qvdb ps -j' output: %s", errors.str().c_str());
        return false;
    }
    if (document.isArray()) {
        for (const Json::Value& entry : document) {
            // All three members are checked before the asString calls below, which rely on them
            // being strings.
            if (!HasStringMember(entry, "package") || !HasStringMember(entry, "component") ||
                !HasStringMember(entry, "state")) {
                LOG_ERROR("format of 'qvdb ps -j' changed!");
                g_packageFormatChanged = true;
                // One malformed entry does not end the search: a later well-formed entry for the
                // package still gives its real state.
                continue;
            }
            // Package and component must both match, since one package may be listed with several
            // components.
            if (entry["package"].asString() != package || entry["component"].asString() != component) {
                continue;
            }
            const std::string text = entry["state"].asString();
            LOG_VERBOSE("Package %s%s is in state %s on %s", package.c_str(), component.c_str(), text.c_str(),
                        m_serial.c_str());
            bool known = false;
            state = PackageStateFromText(text, known);
            if (!known) {
                LOG_WARNING("Unknown package state '%s' for %s%s", text.c_str(), package.c_str(), component.c_str());
            }
            // An unknown state text still counts as an answer: the result is true with kUnknown.
            return true;
        }
    } else if (!g_packageFormatChanged.exchange(true)) {
        // The exchange returns the earlier value, so an answer that is not an array is logged only
        // if the mark was not yet set.
        LOG_ERROR("format of 'qvdb ps -j' changed!");
    }
    // With the format intact, an absent entry really means the package is not listed, and state
    // stays kUnknown.
    if (!g_packageFormatChanged) {
        return false;
    }
    LOG_WARNING("Assuming package %s is (still) running", package.c_str());
    // After a format change absence proves nothing, so the package is reported as running rather
    // than as gone.
    state = kRunning;
    return true;
}

// The local port is the key for a forward: it is what gets recorded and what "--remove" is given
// later.
bool QvdbAccessor::ForwardPort(int32_t localPort, int32_t remotePort) {
    ProcessResult result;
    if (!RunLogged({"forward", "--no-rebind", TcpPort(localPort), TcpPort(remotePort)}, result)) {
        return false;
    }
    if (!Succeeded(result)) {
        LOG_ERROR("Error %d forwarding port %d to %d:\n%s\n%s\n", result.code, localPort, remotePort,
                  result.standardOutput.c_str(), result.standardError.c_str());
        return false;
    }
    LOG_VERBOSE("Forwarded local port %d to remote port %d", localPort, remotePort);
    // The mutex is taken only after the tool has finished, so a slow command does not hold up
    // other threads that use the port sets.
    std::lock_guard lock(m_mutex);
    m_forwardedPorts.insert(localPort);
    return true;
}

// A reverse is keyed by the device's port. For local 9000 and remote 7000 the arguments are
// "tcp:7000 tcp:9000", and 7000 is recorded because "--remove" needs that one.
bool QvdbAccessor::ReversePort(int32_t localPort, int32_t remotePort) {
    ProcessResult result;
    // The device's port comes first.
    if (!RunLogged({"reverse", "--no-rebind", TcpPort(remotePort), TcpPort(localPort)}, result)) {
        return false;
    }
    if (!Succeeded(result)) {
        LOG_ERROR("Error %d reversing port %d to %d:\n%s\n%s\n", result.code, localPort, remotePort,
                  result.standardOutput.c_str(), result.standardError.c_str());
        return false;
    }
    LOG_VERBOSE("Reversed local port %d to remote port %d", localPort, remotePort);
    std::lock_guard lock(m_mutex);
    m_reversedPorts.insert(remotePort);
    return true;
}

// Only localPort identifies the mapping; remotePort is used just for the log. The record is erased
// only after the tool succeeded, so a failed removal stays on the list for CleanupPorts.
bool QvdbAccessor::UnforwardPort(int32_t localPort, int32_t remotePort) {
    ProcessResult result;
    if (!RunLogged({"forward", "--remove", TcpPort(localPort)}, result)) {
        return false;
    }
    if (!Succeeded(result)) {
        LOG_ERROR("Error %d un-forwarding port %d:\n%s\n%s\n", result.code, localPort, result.standardOutput.c_str(),
                  result.standardError.c_str());
        return false;
    }
    LOG_VERBOSE("Un-forwarded local port %d to %d", localPort, remotePort);
    std::lock_guard lock(m_mutex);
    m_forwardedPorts.erase(localPort);
    return true;
}

// The mirror image of UnforwardPort: remotePort identifies the mapping, and localPort appears only
// in the log.
bool QvdbAccessor::UnreversePort(int32_t localPort, int32_t remotePort) {
    ProcessResult result;
    if (!RunLogged({"reverse", "--remove", TcpPort(remotePort)}, result)) {
        return false;
    }
    if (!Succeeded(result)) {
        LOG_ERROR("Error %d un-reversing port %d\n%s\n%s\n", result.code, remotePort, result.standardOutput.c_str(),
                  result.standardError.c_str());
        return false;
    }
    LOG_VERBOSE("Un-reversed local port %d to remote port %d", localPort, remotePort);
    std::lock_guard lock(m_mutex);
    m_reversedPorts.erase(remotePort);
    return true;
}

// Removes the recorded forwards first and then the reverses, each kind in parallel. With
// stopAfterForwardFailures a single failed forward skips the reverses; without it they are still
// tried. A tool that cannot be started skips them in either case.
bool QvdbAccessor::CleanupPorts(bool stopAfterForwardFailures) {
    std::unordered_set<int32_t> forwarded;
    std::unordered_set<int32_t> reversed;
    {
        std::lock_guard lock(m_mutex);
        // Swapping empties the shared sets at once, so the tool runs without the mutex and a
        // second call does not handle the same ports again. Ports whose removal fails are not put
        // back.
        forwarded.swap(m_forwardedPorts);
        reversed.swap(m_reversedPorts);
    }

    // Removes every port of one kind at once; true when none failed. A tool
    // that could not be started ends the clean-up.
    auto removeAll = [this](const std::unordered_set<int32_t>& ports, bool isForward, bool& notStarted) {
        std::vector<std::future<RemovalResult>> tasks;
        for (int32_t port : ports) {
            std::vector<std::string> commandLine =
                CommandLine({isForward ? "forward" : "reverse", "--remove", TcpPort(port)});
            // The captures are copies because the task can outlive this loop pass and the locals
            // it was built from.
            tasks.push_back(StartTask([commandLine, isForward, port]() {
                RemovalResult outcome;
                ProcessResult result;
                if (!Run(commandLine, result, outcome.failure)) {
                    outcome.removal = Removal::kNotStarted;
                } else if (!Succeeded(result)) {
                    outcome.removal = Removal::kFailed;
                    if (isForward) {
                        LOG_ERROR("Error %d removing forwarded port %d:\n%s\n%s\n", result.code, port,
                                  result.standardOutput.c_str(), result.standardError.c_str());
                    } else {
                        LOG_ERROR("Error %d removing reversed port mapping to %d:\n%s\n%s\n", result.code, port,
                                  result.standardOutput.c_str(), result.standardError.c_str());
                    }
                } else if (isForward) {
                    LOG_VERBOSE("Removed forwarded port %d", port);
                } else {
                    LOG_VERBOSE("Removed reversed port %d", port);
                }
                return outcome;
            }));
        }
        bool allDone = true;
        for (std::future<RemovalResult>& task : tasks) {
            // Every task is waited for, even after a failure. Asking for the result is also what
            // runs a task that was deferred.
            RemovalResult outcome = task.get();
            if (outcome.removal != Removal::kDone) {
                allDone = false;
            }
            // If the tool is missing, every task fails for the same reason, so only the first
            // failure to start is logged.
            if (outcome.removal == Removal::kNotStarted && !notStarted) {
                notStarted = true;
                LOG_FORCED(kLogError, "Failed to remove forwarded/reversed port via qvdb. Reason: %s",
                           outcome.failure.c_str());
            }
        }
        return allDone;
    };

    bool notStarted = false;
    bool forwardsDone = removeAll(forwarded, true, notStarted);
    if (notStarted || (stopAfterForwardFailures && !forwardsDone)) {
        return false;
    }
    // The reverses use the same flag, so a failure to start that first shows up here is reported
    // as well.
    bool reversesDone = removeAll(reversed, false, notStarted);
    return forwardsDone && reversesDone && !notStarted;
}

}  // namespace qv
