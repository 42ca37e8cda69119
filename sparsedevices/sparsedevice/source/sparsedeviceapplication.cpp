// SparseDeviceApplication: the list of live applications, the manifest,
// registration with the hub and the hub's request/reply pipes.
#include <sparsedevice/sparsedeviceapplication.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

#include "hvx.pb.h"
#include "hvxrequests.pb.h"

#include <logging/consoleprompt.h>
#include <logging/logdetailscope.h>
#include <logging/logger.h>
#include <logging/loggingoptions.h>
#include <logging/osservices.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/amessagepipe.h>
#include <messaging/amessagepipeprovider.h>
#include <messaging/zmqmessagemanager.h>
#include <sparsedevice/sparsedevice.h>
#include <utils/messageaddress.h>
#include <utils/regularfile.h>
#include <utils/runclock.h>
#include <utils/sanitizerslowdown.h>
#include <utils/serverregistry.h>
#include <utils/testpoint.h>

#include "heartbeatwatch.h"
#include "starthold.h"

namespace qv::sd {

namespace {

// How long Run waits for the registry, and the time-outs of the
// application's own hub exchanges, in milliseconds.
constexpr uint64_t kRegistryTimeoutMs = 5000;
constexpr int64_t kRegisterTimeoutMs = 5000;
constexpr int64_t kReportTimeoutMs = 5000;
constexpr int64_t kUnregisterTimeoutMs = 1000;
constexpr int64_t kDeviceAddressTimeoutMs = 15000;
// How long a hub gets to answer a wait after a stop during the start: a hub
// that answers takes milliseconds, and the whole shutdown must fit the
// terminator's cut-off with room to spare. Sanitizer builds answer slower.
constexpr int64_t kStopGraceNs = 1'000'000'000LL * kSanitizerSlowdown;

// The live applications of the process, in construction order, and the
// mutex that guards the list. Made on first use by the first constructor, so
// both outlive every application and the signal watcher.
struct LiveApplications {
    std::mutex mutex;
    std::vector<SparseDeviceApplication*> list;
};

LiveApplications& GetLiveApplications() {
    static LiveApplications live;
    return live;
}

// The provider of the hub the start chose (known), else of the hub the
// address names now.
AMessagePipeProvider* GetHubPipeProvider(AMessageContext* known) {
    ZMQMessageManager& manager = ZMQMessageManager::Instance();
    AMessageContext* context = known != nullptr ? known : manager.GetMessageContext(manager.GetServerAddress());
    return context != nullptr ? context->GetPipeProvider() : nullptr;
}

// Whether a live application of the process was asked to stop: the start's
// hold and every wait for the registry's lock give way to it.
bool AnyApplicationStopped() {
    LiveApplications& live = GetLiveApplications();
    std::lock_guard<std::mutex> lock(live.mutex);
    return std::any_of(live.list.begin(), live.list.end(),
                       [](const SparseDeviceApplication* application) { return application->IsStopRequested(); });
}

}  // namespace

bool SparseDeviceApplication::Flags::RequestStop() {
    // Before anything logs the stop: no prompt may follow its last lines.
    ConsolePrompt::Close();
    const bool previous = m_stopRequested.exchange(true);
    m_refreshRequested.exchange(true);
    // Taking the mutex orders the flag before a sleeper's next look at it.
    { std::lock_guard<std::mutex> lock(m_wakeMutex); }
    m_wake.notify_all();
    return previous;
}

void SparseDeviceApplication::Flags::WaitUntil(int64_t deadlineNs) {
    const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadlineNs)};
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    m_wake.wait_until(lock, deadline, [this] { return m_stopRequested.load(); });
}

SparseDeviceApplication::SparseDeviceApplication() : m_heartbeatWatch(std::make_unique<HeartbeatWatch>()) {
    // Opened once the command line asked for a run (LoadManifest): asking
    // for the usage writes nothing.
    PrepareApplicationLogFile();
    LiveApplications& live = GetLiveApplications();
    std::lock_guard<std::mutex> lock(live.mutex);
    live.list.push_back(this);
}

bool SparseDeviceApplication::RequestStop() {
    const bool previous = m_flags->RequestStop();
    if (!previous && m_starting.load()) {
        if (AMessageContext* context = m_hubContext.load()) {
            context->LimitWaitsAfterStop(RunClock::now().time_since_epoch().count(), kStopGraceNs);
        }
    }
    return previous;
}

SparseDeviceApplication::~SparseDeviceApplication() {
    RequestStop();
    {
        LiveApplications& live = GetLiveApplications();
        std::lock_guard<std::mutex> lock(live.mutex);
        auto found = std::find(live.list.begin(), live.list.end(), this);
        if (found != live.list.end()) {
            live.list.erase(found);
        }
    }
    Shutdown();
    m_heartbeatWatch->Stop();
    // The terminator sees the stop and the clean shutdown and ends by itself.
    if (m_terminatorThread.joinable()) {
        m_terminatorThread.join();
    }
}

void SparseDeviceApplication::StopAllApplications() {
    LiveApplications& live = GetLiveApplications();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (SparseDeviceApplication* application : live.list) {
        application->RequestStop();
    }
}

void SparseDeviceApplication::ReportHubNotReached(const MessageAddress& address, const std::string& source,
                                                  const std::string& reason) {
    LOG_FORCED(kLogError, "No hub reached at %s (%s): %s", address.ToString().c_str(), source.c_str(),
               reason.c_str());
}

int SparseDeviceApplication::Run() {
    // A test may hold the start at one of its steps.
    InstallStartHold(&AnyApplicationStopped);
    // Wherever the start waits for the registry's lock (reading it here, the
    // hub's address looked up by the devices, their command handlers and
    // shared-buffer channels), a stop ends the wait within
    // ServerRegistry::kGiveWayLookMs, well inside the terminator's cut-off.
    ServerRegistry::SetStopCheckForLockWaits(&AnyApplicationStopped);
    {
        std::lock_guard<std::mutex> lock(m_heldNamesMutex);
        m_heldNames.clear();
    }
    m_starting = true;
    m_hubLost = false;
    m_lostWhileStarting = false;
    // The terminator watches the start too.
    HookSignals();
    const auto stopped = [this] { return IsStopRequested(); };
    ReachTestPoint("start.reading-registry");
    std::vector<ServerDescriptor> servers;
    bool registryTimedOut = false;
    // False with registryTimedOut false too when a stop came first.
    const bool registryRead = ServerRegistry::Get().GetServers(servers, kRegistryTimeoutMs, &registryTimedOut);
    // A stop during the start cuts it short and counts as a stop after it.
    if (!registryRead && IsStopRequested()) {
        EndStart();
        return kExitStatusRan;
    }
    if (!registryRead || servers.empty()) {
        std::string source;
        const MessageAddress address = ZMQMessageManager::Instance().GetServerAddress(source);
        // QV_HVX_ADDRESS chooses among the hubs this home's registry lists:
        // a hub that runs there but registered elsewhere (started with
        // another HOME) is not used. Whether something accepts connections
        // at the address tells that case from no hub at all; the probe gives
        // way to a stop.
        bool answersUnlisted = false;
        if (registryRead && source == "QV_HVX_ADDRESS") {
            std::string unreachable;
            answersUnlisted = AcceptsConnections(address, kRegisterTimeoutMs, unreachable, stopped);
            if (!answersUnlisted && IsStopRequested()) {
                EndStart();
                return kExitStatusRan;
            }
        }
        if (answersUnlisted) {
            LOG_FORCED(kLogError,
                       "Something accepts connections at %s (QV_HVX_ADDRESS), but the hub registry of this home "
                       "(%s) lists no hub, and a device application starts only beside a hub listed there.\nStart "
                       "this program with the HOME the hub was started with, or start a hub with this HOME: run "
                       "build/tools/hubstandin/hvx-standin, or scripts/run.sh, which starts one beside the server.",
                       address.ToString().c_str(), GetUserConfigDirectoryPath().c_str());
        } else {
            LOG_FORCED(kLogError,
                       "Did not detect a running hub.\nStart one first: run build/tools/hubstandin/hvx-standin, or "
                       "scripts/run.sh, which starts one beside the server.");
        }
        ReportHubNotReached(address, source,
                            registryRead       ? "the hub registry lists no hub"
                            : registryTimedOut ? "the hub registry could not be read within " +
                                                     std::to_string(kRegistryTimeoutMs) + " ms"
                                               : "the hub registry could not be read");
        EndStart();
        return kExitStatusNoHub;
    }
    // Looked up once: a hub that dies meanwhile leaves the registry, and the
    // lines below name the one that was tried.
    ReachTestPoint("start.choosing-hub");
    std::string hubSource;
    const MessageAddress hubAddress = ZMQMessageManager::Instance().GetServerAddress(hubSource);
    AMessageContext* context = ZMQMessageManager::Instance().GetMessageContext(hubAddress);
    if (context != nullptr) {
        // A hub lost, or a stop, in an earlier run of this process is over.
        context->SetServerLost(false);
        context->LimitWaitsAfterStop(0, 0);
    }
    m_hubContext = context;
    // A stop requested during the start cuts it short and counts as a stop
    // after it: nothing more starts, and what did start leaves the hub. One
    // requested before the context was known limits nothing: nothing waited.
    if (IsStopRequested()) {
        EndStart();
        return kExitStatusRan;
    }
    // A registered hub may not be the one the address names (a stale
    // QV_HVX_ADDRESS): nothing listening there is told at once, rather than
    // after the registration's time-out. The probe gives way to a stop.
    ReachTestPoint("start.probing");
    std::string unreachable;
    if (m_applicationId.load() == 0 && !AcceptsConnections(hubAddress, kRegisterTimeoutMs, unreachable, stopped)) {
        EndStart();
        if (IsStopRequested()) {
            return kExitStatusRan;
        }
        ReportHubNotReached(hubAddress, hubSource, unreachable);
        return kExitStatusNoHub;
    }
    // The registry gives the heartbeat's address of a hub it lists: the
    // watch then covers the registration too. Otherwise the hub is asked
    // once it registered the application.
    for (const ServerDescriptor& server : servers) {
        if (server.address == hubAddress && server.heartbeatAddress.kind != MessageAddress::NONE) {
            StartHeartbeatWatch(server.heartbeatAddress, context);
            break;
        }
    }
    ReachTestPoint("start.registering");
    m_hubNotReached.clear();
    if (!RegisterApplication()) {
        EndStart();
        if (m_lostWhileStarting.load()) {
            ReportHubNotReached(hubAddress, hubSource, "its heartbeat stopped before it answered the registration");
            return kExitStatusNoHub;
        }
        if (!m_hubNotReached.empty()) {
            ReportHubNotReached(hubAddress, hubSource, m_hubNotReached);
            return kExitStatusNoHub;
        }
        return kExitStatusStartFailed;
    }
    ReachTestPoint("start.registered");
    // A start that failed after the devices (no device to initialise, no
    // window) is a failed start too, and so is one during which the hub was
    // lost.
    bool started = WatchHeartbeatOfHub() && RunDevices();
    if (started) {
        ReachTestPoint("start.devices-started");
        started = RunApplication();
    }
    EndStart();
    UnregisterApplication();
    if (m_lostWhileStarting.load()) {
        // Said once the start gave up, in place of each failed request.
        LOG_ERROR("Failed to observe heartbeat from Halvex, exiting");
        return kExitStatusStartFailed;
    }
    // A stop during the start cuts it short, also when a hub that stopped
    // answering made it fail meanwhile.
    if (started || IsStopRequested()) {
        return kExitStatusRan;
    }
    ReportHeldDeviceNames();
    return kExitStatusStartFailed;
}

void SparseDeviceApplication::NoteHeldDeviceName(const std::string& deviceName) {
    std::lock_guard<std::mutex> lock(m_heldNamesMutex);
    if (std::find(m_heldNames.begin(), m_heldNames.end(), deviceName) == m_heldNames.end()) {
        m_heldNames.push_back(deviceName);
    }
}

void SparseDeviceApplication::ReportHeldDeviceNames() {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_heldNamesMutex);
        names.swap(m_heldNames);
    }
    if (names.empty()) {
        return;
    }
    std::string listed;
    for (const std::string& name : names) {
        listed += (listed.empty() ? "" : ", ") + name;
    }
    // -n renames the manifest's first device only: a manifest of several
    // devices takes other names through a manifest of its own.
    const bool oneDevice = m_manifestProcessor.Datas().size() <= 1;
    LOG_FORCED(kLogError,
               "Another application on this hub holds the device name%s %s, so this one did not start: quit that "
               "application (type quit in its console), or start this one under other device names (%s).",
               names.size() == 1 ? "" : "s", listed.c_str(),
               oneDevice ? "-n <name>" : "-m <manifest>, naming a manifest whose devices have other \"DeviceName\"s");
}

void SparseDeviceApplication::EndStart() {
    m_starting = false;
}

bool SparseDeviceApplication::RegisterApplication() {
    if (GetServerRequestReply() == nullptr) {
        if (m_applicationId.load() == 0) {
            m_hubNotReached = "no connection to it could be opened";
        }
        return m_applicationId.load() != 0;
    }
    const ManifestProcessor::ApplicationData& data = GetApplicationData();
    hvx::RegisterDeviceApplication request;
    request.set_application_name(data.name);
    request.set_application_label(data.label);
    request.set_process_id(static_cast<int64_t>(getpid()));
    hvx::RegisterDeviceApplication_Reply reply;
    hvx::RegisterDeviceApplication_Error error;
    hvx::Error refusal;
    const std::string late =
        "it did not answer the registration within " + std::to_string(kRegisterTimeoutMs) + " ms";
    bool timedOut = false;
    if (!MessageUtils::Send(m_serverRequestReply, request, kRegisterTimeoutMs, &timedOut)) {
        if (timedOut) {
            m_hubNotReached = late;
        }
        return false;
    }
    // Whatever answers is taken: a well-formed answer of another type than
    // these three is no hub's either.
    const std::unique_ptr<AMessage> answer(m_serverRequestReply->ReceiveNext(kRegisterTimeoutMs, &timedOut));
    if (!answer) {
        if (timedOut) {
            m_hubNotReached = late;
        }
        return false;
    }
    AMessageContext* context = m_serverRequestReply->GetMessageContext();
    if (!context->DecodeMessage(answer.get(), &reply) && !context->DecodeMessage(answer.get(), &error) &&
        !context->DecodeMessage(answer.get(), &refusal)) {
        m_hubNotReached = "what answers there is not a hub (it answered the registration with " +
                          answer->GetTypeName() + ")";
        return false;
    }
    if (refusal.has_error()) {
        // What does not know the registration is no hub: another program
        // at a stale address, or one that took over the port of a hub that
        // has gone.
        if (refusal.error().starts_with(SparseDevice::kUnknownCommandText)) {
            m_hubNotReached = "what answers there is not a hub (it answered \"" + refusal.error() + "\")";
        } else {
            LOG_ERROR("got protocol error from %s: %s", request.GetTypeName().c_str(), refusal.error().c_str());
        }
        return false;
    }
    if (error.has_error()) {
        LOG_FORCED(kLogError, "Failed to register: %s", error.error().c_str());
        return false;
    }
    m_applicationId = reply.application_id();
    return m_applicationId.load() != 0;
}

bool SparseDeviceApplication::ReportInitialization() {
    if (m_serverRequestReply == nullptr) {
        return false;
    }
    hvx::ReportDeviceApplicationInitialized request;
    request.set_application_id(m_applicationId.load());
    hvx::ReportDeviceApplicationInitialized_Reply reply;
    hvx::ReportDeviceApplicationInitialized_Error error;
    if (!MessageUtils::SendReceive(m_serverRequestReply, request, reply, error, kReportTimeoutMs)) {
        return false;
    }
    if (error.has_error()) {
        LOG_FORCED(kLogError, "Failed to report initialization: %s", error.error().c_str());
        return false;
    }
    return true;
}

bool SparseDeviceApplication::UnregisterApplication() {
    if (m_applicationId.load() == 0) {
        return true;
    }
    if (m_serverRequestReply != nullptr && !m_serverRequestReply->IsInvalid()) {
        hvx::UnregisterDeviceApplication request;
        request.set_application_id(m_applicationId.load());
        hvx::UnregisterDeviceApplication_Reply reply;
        MessageUtils::SendReceive(m_serverRequestReply, request, reply, kUnregisterTimeoutMs);
    }
    m_applicationId = 0;
    m_serverRequestReply = nullptr;
    return true;
}

AMessagePipeRequestReply* SparseDeviceApplication::GetServerRequestReply() {
    if (m_serverRequestReply != nullptr && !m_serverRequestReply->IsInvalid()) {
        return m_serverRequestReply;
    }
    AMessagePipeProvider* provider = GetHubPipeProvider(m_hubContext.load());
    if (m_serverRequestReply != nullptr && provider != nullptr) {
        // The provider would hand out the same invalid pipe again.
        provider->DisposePipe(m_serverRequestReply);
    }
    m_serverRequestReply = nullptr;
    if (provider != nullptr) {
        m_serverRequestReply =
            provider->GetRequestReplyClient(provider->GetMessageContext()->GetServerAddress(), "");
    }
    if (m_serverRequestReply == nullptr) {
        LOG_ERROR("Failed to GetRequestReplyClient for HVX connection");
    }
    return m_serverRequestReply;
}

AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipe(const std::string& deviceName,
                                                                             const std::string& pipeName) {
    LOG_VERBOSE("Attempting to retrieve pipe address for %s", deviceName.c_str());
    hvx::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    request.set_client_name(pipeName);
    hvx::GetDeviceRequestReplyAddress_Reply reply;
    if (!SendReceive(request, reply, kDeviceAddressTimeoutMs)) {
        LOG_ERROR("Failed to get the address of %s from the HVX", deviceName.c_str());
        return nullptr;
    }
    return GetDeviceRequestReplyPipeFromAddress(deviceName, reply.address(), pipeName);
}

AMessagePipeRequestReply* SparseDeviceApplication::GetDeviceRequestReplyPipeFromAddress(
    const std::string& deviceName, const std::string& address, const std::string& pipeName) {
    const MessageAddress parsed = MessageAddress::FromString(address);
    AMessagePipeProvider* provider = GetHubPipeProvider(m_hubContext.load());
    AMessagePipeRequestReply* pipe = provider != nullptr ? provider->GetRequestReplyClient(parsed, pipeName) : nullptr;
    if (pipe == nullptr) {
        LOG_ERROR("Failed to create device request reply pipe");
        return nullptr;
    }
    LOG_VERBOSE("Sparse Device Address for %s: %s", deviceName.c_str(), address.c_str());
    return pipe;
}

bool SparseDeviceApplication::LoadManifest(const std::string& path) {
    m_manifestProcessor.Clear();
    return m_manifestProcessor.ProcessManifest(path);
}

bool SparseDeviceApplication::LoadManifest(DeviceApplicationParams params, const std::string& defaultPath) {
    if (params.help) {
        std::exit(0);
    }
    OpenApplicationLogFile();
    const std::string& path = params.manifestPath.empty() ? defaultPath : params.manifestPath;
    // The start is refused in one line that names the manifest, says why and
    // what to do; the manifest's own lines go to the log file (-V4 shows
    // them).
    if (const FileStatus status = CheckRegularFile(path, kMaxJsonFileBytes); status != FileStatus::kOk) {
        m_manifestProcessor.Clear();
        LOG_FORCED(kLogError, "Failed to start, the manifest %s %s: name another with -m", path.c_str(),
                   DescribeFileStatus(status));
        return false;
    }
    bool loaded = false;
    std::string why;
    size_t errors = 0;
    {
        LogDetailScope manifestLines;
        loaded = LoadManifest(path);
        // An error of several lines names what failed first and says why
        // last ("Failed to parse manifest JSON data from ...", then the
        // parser's line): the last is what the user can act on.
        why = manifestLines.GetFirstError();
        why.erase(0, why.rfind('\n') + 1);
        errors = manifestLines.GetErrorCount();
    }
    if (!loaded) {
        LOG_FORCED(kLogError, "Failed to start, the manifest %s is refused: %s; mend it, or name another with -m",
                   path.c_str(), why.empty() ? "the log file says why" : why.c_str());
        return false;
    }
    if (errors > 0) {
        // Read all the same: said once, the rest in the log file.
        LOG_FORCED(kLogWarning, "The manifest %s was read, but with %zu error%s, the first: %s", path.c_str(), errors,
                   errors == 1 ? "" : "s", why.c_str());
    }
    ManifestProcessor::ApplicationData& data = m_manifestProcessor.GetApplicationData();
    if (!params.applicationName.empty()) {
        data.name = params.applicationName;
    }
    if (!params.applicationLabel.empty()) {
        data.label = params.applicationLabel;
    }
    // The switch counts with or without a label override.
    data.noAutoMapping = params.noAutoMapping;
    if (!params.deviceName.empty()) {
        m_manifestProcessor.GetData().deviceName = params.deviceName;
    }
    return true;
}

bool SparseDeviceApplication::SuspendDevices() {
    bool result = true;
    for (SparseDeviceMuleBase* mule : m_devices) {
        if (std::shared_ptr<SparseDevice> device = mule->GetSparseDevice().lock()) {
            result = device->Suspend() && result;
        }
    }
    return result;
}

bool SparseDeviceApplication::ResumeDevices() {
    bool result = true;
    for (SparseDeviceMuleBase* mule : m_devices) {
        if (std::shared_ptr<SparseDevice> device = mule->GetSparseDevice().lock()) {
            result = device->Resume() && result;
        }
    }
    return result;
}

void SparseDeviceApplication::HandleSuspend() {
    if (!SuspendDevices()) {
        LOG_ERROR("Failed to handle application suspend");
    }
}

void SparseDeviceApplication::HandleResume() {
    if (!ResumeDevices()) {
        LOG_ERROR("Failed to handle application resume");
    }
}

}  // namespace qv::sd
