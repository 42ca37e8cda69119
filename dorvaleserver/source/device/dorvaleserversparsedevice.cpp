// DorvaleServerSparseDevice: channels, settings, default room, input-
// controller trackers and the frame-time statistic.
#include <dorvaleserver/device/dorvaleserversparsedevice.h>

#include <unistd.h>

#include "hvxrequests.pb.h"

#include <logging/logger.h>
#include <logging/osservices.h>
#include <messaging/amessage.h>
#include <messaging/amessagecontext.h>
#include <messaging/eventdispatcher.h>
#include <messaging/messageutils.h>
#include <resourcesharingservice/descriptorpassing.h>
#include <virtualdevicedatatypes/propertyparser.h>
#include <virtualdevicedatatypes/sparsedevicetype.h>

#include <dorvaleserver/device/dorvaleservercommandhandler.h>
#include <dorvaleserver/host/commandhost.h>
#include <dorvalescene/core/scene.h>
#include <dorvalesensing/gizmos/inputcontrollergizmo.h>
#include <dorvaleloaders/loadermanager.h>
#include <dorvalesensing/trackers/trackermanager.h>
#include <dorvalesensing/scenesensing.h>
#include <inputsparsedevice/inputsparsedevice.h>

namespace qv {
namespace {

// Ties the server to the device hub: channels, settings, controller trackers, client processes and
// frame times. Init resolves the channels and subscribes to events and settings, OnPostInit loads
// the default room and creates the controller trackers, OnUpdate drives the trackers, and Uninit
// lets go of channels and trackers. Between these, mapping events enable, disable or create
// controller trackers, and application events keep a table of the client processes admitted to the
// descriptor sender. The default room path and the pending frame times each have their own mutex.
// The channel constants hold property names; the channel's own name is the property's value.
constexpr const char* kGraphicsContractChannel = "GraphicsContractChannel";
constexpr const char* kHandTrackingDataChannel = "HandTrackingDataChannel";
constexpr const char* kEyeTrackingStateChannel = "EyeTrackingStateChannel";
constexpr const char* kSceneViewChannel = "SceneViewChannel";
constexpr const char* kDeviceViewChannel = "DeviceViewChannel";
constexpr const char* kFrameBufferChannel = "FrameBufferChannel";
constexpr const char* kRedrawOnDemand = "RedrawOnDemand";
constexpr const char* kDefaultRoomPath = "DefaultRoomPath";
// Compared as an exact string with an observer's type and used to search the channels, so both
// ways of finding controllers depend on this spelling.
constexpr const char* kInputControllerChannelType = "Input Controller";

}  // namespace

// Without a server the device makes a TrackerManager of its own, since OnUpdate and the release
// code use m_trackers with no null check. With a server the manager is the one its sensing holds,
// so clearing trackers here clears them there as well.
DorvaleServerSparseDevice::DorvaleServerSparseDevice(ICommandHost* server,
                                                     std::unique_ptr<DorvaleServerCommandHandler> handler)
    : SparseDevice(SparseDeviceType::DorvaleServer),
      m_server(server),
      m_trackers(server != nullptr ? server->GetSensing().GetTrackerManager() : std::make_shared<TrackerManager>()) {
    if (handler) {
        SetCommandHandler(sd::kDeviceKindCommandHandlerIndex, std::move(handler));
    }
}

// Runs the same release as Uninit, which covers a device destroyed without it; after Uninit the
// channel pointers are already null.
DorvaleServerSparseDevice::~DorvaleServerSparseDevice() {
    ReleaseChannelsAndTrackers();
}

// The channel pointers are just set to null, not deleted: this class does not own the channels.
// Controller trackers are made from channel observers, so they are dropped along with them.
void DorvaleServerSparseDevice::ReleaseChannelsAndTrackers() {
    m_graphicsContractObserver = nullptr;
    m_handTrackingDataObserver = nullptr;
    m_eyeTrackingStateObserver = nullptr;
    m_sceneViewProducer = nullptr;
    m_deviceViewProducer = nullptr;
    m_trackers->ClearInputControllerTrackers();
}

// The base class must succeed first, as the channel look-ups work on what it has set up. The first
// channel that fails ends Init with false, before any listener is added; channels found up to then
// stay set.
bool DorvaleServerSparseDevice::Init(const sd::ManifestProcessor::ManifestData& data,
                                     sd::SparseDeviceApplication* application) {
    if (!SparseDevice::Init(data, application)) {
        return false;
    }

    m_graphicsContractObserver =
        dynamic_cast<GraphicsContractObserver*>(GetObserverChannelFromProperty(kGraphicsContractChannel));
    // Null stands for two cases, a property that yields no channel and a channel of another class.
    // The same test follows each look-up below.
    if (m_graphicsContractObserver == nullptr) {
        LOG_ERROR("Failed to find Graphics Contract channel property %s", kGraphicsContractChannel);
        return false;
    }
    auto* handTracking = dynamic_cast<HandTrackingDataObserver*>(GetObserverChannelFromProperty(kHandTrackingDataChannel));
    if (handTracking == nullptr) {
        LOG_ERROR("Failed to find Hand Tracking Data channel property %s", kHandTrackingDataChannel);
        return false;
    }
    m_handTrackingDataObserver = handTracking;
    auto* eyeTracking = dynamic_cast<EyeTrackingStateObserver*>(GetObserverChannelFromProperty(kEyeTrackingStateChannel));
    if (eyeTracking == nullptr) {
        LOG_ERROR("Failed to find Eye Tracking State channel property %s", kEyeTrackingStateChannel);
        return false;
    }
    m_eyeTrackingStateObserver = eyeTracking;
    m_sceneViewProducer = dynamic_cast<FrameProducer*>(GetProducerChannelFromProperty(kSceneViewChannel));
    if (m_sceneViewProducer == nullptr) {
        LOG_ERROR("Failed to find the Scene View channel property %s", kSceneViewChannel);
        return false;
    }
    m_deviceViewProducer = dynamic_cast<FrameProducer*>(GetProducerChannelFromProperty(kDeviceViewChannel));
    if (m_deviceViewProducer == nullptr) {
        LOG_ERROR("Failed to find Device View channel property %s", kDeviceViewChannel);
        return false;
    }

    // Uninit does not reset the flag, so a later Init on the same object adds no second set of
    // handlers and an event is not handled twice. It is set after the channel checks, so an Init
    // that failed there can still register on a retry.
    if (!m_listenersAdded) {
        m_listenersAdded = true;
        EventDispatcher* dispatcher = GetEventDispatcher();
        // Handlers are keyed by the message's full type name, taken from the default instance. The
        // lambdas hold the raw this pointer and must not be called once the device is destroyed.
        dispatcher->RegisterHandler(hvx::ChannelMappingChangedEvent::default_instance().GetTypeName(),
                                    [this](AMessage* message) { return OnChannelMappingChangedEvent(message); });
        dispatcher->RegisterHandler(hvx::DeviceApplicationRegisteredEvent::default_instance().GetTypeName(),
                                    [this](AMessage* message) { return OnDeviceApplicationRegisteredEvent(message); });
        // Both ways for an application to end share one handler, which finds out by decoding which
        // of the two messages it was given.
        for (const std::string& gone : {hvx::DeviceApplicationUnregisteredEvent::default_instance().GetTypeName(),
                                        hvx::DeviceApplicationCrashedEvent::default_instance().GetTypeName()}) {
            dispatcher->RegisterHandler(gone, [this](AMessage* message) { return OnDeviceApplicationGoneEvent(message); });
        }
        cfg::ConfigurationState& state = GetConfigurationState();
        state.AddSettingListener(kRedrawOnDemand, [this] {
            cfg::ConfigurationSetting setting;
            // Anything but a setting that is present and of boolean type counts as false: a string
            // "true", for example, turns redraw on demand off.
            const bool value = GetConfigurationState().CopySetting(kRedrawOnDemand, setting) &&
                               setting.value().value_case() == cfg::Variant::kBoolValue && setting.value().bool_value();
            m_redrawOnDemand.store(value);
        });
        state.AddSettingListener(kDefaultRoomPath, [this] {
            // The setting is read before the mutex is taken, so no configuration call runs while
            // the path is locked.
            const std::string path = GetStringSetting(kDefaultRoomPath);
            std::lock_guard<std::mutex> lock(m_defaultRoomPathMutex);
            m_defaultRoomPath = path;
        });
    }
    // Asked after the event handlers are registered: an application that registers in between is
    // reported by the event, and one seen both ways simply replaces its own entry in
    // AllowClientProcess.
    LearnRegisteredApplications();
    return true;
}

// Trouble with the room is logged but does not fail the start; the result depends on the
// controller trackers alone.
bool DorvaleServerSparseDevice::OnPostInit() {
    const std::string path = GetDefaultRoomPath();
    if (!path.empty()) {
        const std::string resolved = cfg::ResolveRelativePathPropertyValue("QV_HVX_DATA", path);
        if (FileExists(resolved)) {
            // Stored before loading starts, so the getter and the setting show the resolved path
            // even if the load then fails.
            SetDefaultRoomPath(resolved);
            if (m_server != nullptr && m_server->IsCommandLineRoom(resolved)) {
                // Its load started with the application's initialisation;
                // a second one would put the room in the scene twice.
                LOG_INFO("The default room %s is the room named on the command line, loaded once", resolved.c_str());
            } else if (m_server == nullptr ||
                       !m_server->GetLoaderManager().GetRoomLoader().LoadRoom(resolved, m_server, Uuid(), true,
                                                                              false)) {
                // Refused because the server is shutting down: the loader
                // said so.
                if (m_server == nullptr || !m_server->GetScene().IsClosedToLoads()) {
                    LOG_ERROR("Failed to load default room %s", resolved.c_str());
                }
            }
        } else {
            LOG_WARNING("Invalid default room file path %s, clearing invalid path and ignoring default room",
                        resolved.c_str());
            // Clears the member and the setting together, so the missing file is not tried again
            // from either of them.
            SetDefaultRoomPath("");
        }
    }
    return CreateInputControllerTrackers();
}

// The four updates are separate tests on purpose: joined with ||, the first one that reports a
// change would keep the others from running in that pass. One pass may therefore ask for up to
// four refreshes.
bool DorvaleServerSparseDevice::OnUpdate() {
    TrackerManager& trackers = *m_trackers;
    if (trackers.UpdateInputControllerTrackers()) {
        RequestApplicationRefresh();
    }
    if (trackers.UpdateHandGestureTrackers()) {
        RequestApplicationRefresh();
    }
    if (trackers.UpdateImageTrackers()) {
        RequestApplicationRefresh();
    }
    if (trackers.UpdateEyeFixationTracker()) {
        RequestApplicationRefresh();
    }
    return true;
}

void DorvaleServerSparseDevice::Uninit() {
    // Has to come before the base class's Uninit, so that no tracker or pointer here still refers
    // to a channel while the base shuts down.
    ReleaseChannelsAndTrackers();
    SparseDevice::Uninit();
}

// Moves the recorded frame times to the statistics first, so the samples are handed over by the
// caller of this method and not by the one that recorded them.
bool DorvaleServerSparseDevice::ProcessMessages() {
    CollectFrameTimes();
    return SparseDevice::ProcessMessages();
}

// Makes a tracker for each controller channel found. One failure makes the result false without
// stopping the loop, while a stopping server or a missing input device leaves the result as it
// was.
bool DorvaleServerSparseDevice::CreateInputControllerTrackers() {
    bool result = true;
    for (const std::string& name : FindChannelsOfType(kInputControllerChannelType, true)) {
        // A server that is stopping has released the scene's settings and
        // waits for this thread: no new gizmos then.
        if (m_server != nullptr && m_server->IsStopRequested()) {
            LOG_VERBOSE("The server is stopping, no input controller tracker is made for %s", name.c_str());
            break;
        }
        // A channel of another class gives null here, which CreateInputControllerTracker reports
        // as an error.
        auto* observer = dynamic_cast<InputControllerObserver*>(MakeObserverChannel(name));
        const uint32_t controllerId = sd::InputSparseDevice::GetControllerIdFromName(name);
        std::shared_ptr<sd::InputSparseDevice> inputDevice = GetInputDevice();
        if (!inputDevice) {
            continue;  // the input device does not run
        }
        // The call stands left of && so that it is made even when result is already false. With
        // three channels of which the second fails, result goes true, false, false, and the third
        // still gets its tracker.
        result = CreateInputControllerTracker(observer, inputDevice->GetTransformDispatcher(controllerId)) && result;
    }
    return result;
}

// Builds the tracker, then the gizmo that shows it in the scene; the gizmo is initialised with the
// tracker, hence the order. The observer is checked first because its name is needed for the
// controller id. Callers are the start-up loop and OnInputControllerChannelMapped.
bool DorvaleServerSparseDevice::CreateInputControllerTracker(InputControllerObserver* observer,
                                                             std::shared_ptr<TransformDispatcher> dispatcher) {
    if (observer == nullptr) {
        LOG_ERROR("Invalid state channel passed to CreateInputControllerTracker");
        return false;
    }
    if (!dispatcher) {
        LOG_ERROR("Invalid transform dispatcher passed to CreateInputControllerTracker");
        return false;
    }
    if (m_server == nullptr) {
        LOG_ERROR("Failed to find a valid Dorvale Server required to generate tracker gizmos");
        return false;
    }
    const uint32_t controllerId = sd::InputSparseDevice::GetControllerIdFromName(observer->GetName());
    std::shared_ptr<InputControllerTracker> tracker =
        m_trackers->CreateInputControllerTracker(observer, dispatcher);
    if (!tracker) {
        LOG_ERROR("Failed to create input controller tracker for input controller %u", controllerId);
        return false;
    }
    // An empty provider name means that nobody feeds the channel yet. The tracker then starts
    // disabled, and the mapping event for the first producer enables it.
    tracker->SetEnabled(!GetChannelProviderDeviceName(observer->GetName()).empty());

    Scene& scene = m_server->GetScene();
    auto gizmo = std::make_shared<InputControllerGizmo>(&scene, Uuid());
    if (!gizmo->InitGizmo(tracker, GetInputDevice(), controllerId)) {
        LOG_ERROR("Failed to initialize input controller gizmo for input controller %u", controllerId);
        return false;
    }
    if (!scene.AddGizmo(gizmo)) {
        LOG_ERROR("Failed to add input controller gizmo to scene for input controller %u", controllerId);
        return false;
    }
    RequestApplicationRefresh();
    return true;
}

// Acts on two transitions only. From no producer to some, for example 0 to 1, a controller tracker
// is enabled or created; when none is left, it is disabled. A change from 1 to 2 or from 2 to 1
// matches neither branch and returns true with nothing done.
bool DorvaleServerSparseDevice::OnChannelMappingChangedEvent(AMessage* message) {
    hvx::ChannelMappingChangedEvent event;
    AMessageContext* context = GetEventDispatcher() != nullptr ? GetEventDispatcher()->GetMessageContext() : nullptr;
    if (message == nullptr || context == nullptr || !context->DecodeMessage(message, &event)) {
        LOG_ERROR("Failed to decode channel mapping message");
        return false;
    }
    const std::string& name = event.channel_name();
    if (event.new_producers_size() > 0 && event.old_producers_size() == 0) {
        UpdateKnownChannels();
        // The view and frame buffer channels carry no controller state, so they leave before an
        // observer is looked up. The names are read from the settings at each event and follow a
        // changed configuration.
        if (name == GetSceneViewChannelName() || name == GetDeviceViewChannelName() ||
            name == GetFrameBufferChannelName()) {
            return true;
        }
        auto* observer = dynamic_cast<InputControllerObserver*>(GetObserverChannel(name));
        if (observer != nullptr && observer->GetType() == kInputControllerChannelType) {
            OnInputControllerChannelMapped(observer);
        }
    } else if (event.new_producers_size() == 0) {
        if (std::shared_ptr<InputControllerTracker> tracker = m_trackers->GetInputControllerTracker(name)) {
            // Disabled, not removed: when a producer comes back, OnInputControllerChannelMapped
            // finds this tracker and enables it again in place of building a second gizmo.
            tracker->SetEnabled(false);
        }
    }
    return true;
}

bool DorvaleServerSparseDevice::OnDeviceApplicationRegisteredEvent(AMessage* message) {
    hvx::DeviceApplicationRegisteredEvent event;
    AMessageContext* context = GetEventDispatcher() != nullptr ? GetEventDispatcher()->GetMessageContext() : nullptr;
    if (message == nullptr || context == nullptr || !context->DecodeMessage(message, &event)) {
        LOG_ERROR("Failed to decode device application registered event");
        return false;
    }
    AllowClientProcess(event.application_id(), event.description().process_id());
    return true;
}

// Tries the two message types in turn and takes the application id from the one that decodes. An
// error is logged only when neither does, with "(none)" as the type for a null message.
bool DorvaleServerSparseDevice::OnDeviceApplicationGoneEvent(AMessage* message) {
    hvx::DeviceApplicationUnregisteredEvent unregistered;
    hvx::DeviceApplicationCrashedEvent crashed;
    AMessageContext* context = GetEventDispatcher() != nullptr ? GetEventDispatcher()->GetMessageContext() : nullptr;
    if (message != nullptr && context != nullptr && context->DecodeMessage(message, &unregistered)) {
        ForgetClientApplication(unregistered.application_id());
        return true;
    }
    if (message != nullptr && context != nullptr && context->DecodeMessage(message, &crashed)) {
        ForgetClientApplication(crashed.application_id());
        return true;
    }
    LOG_ERROR("Failed to decode device application event %s",
              message != nullptr ? message->GetTypeName().c_str() : "(none)");
    return false;
}

// Fetches the applications that registered before this device began to listen. A failure is no
// error for Init: the clients concerned go without GPU frame descriptors.
void DorvaleServerSparseDevice::LearnRegisteredApplications() {
    if (m_server == nullptr || GetHubClient() == nullptr) {
        return;
    }
    hvx::GetDeviceApplicationInfos_Reply reply;
    if (!MessageUtils::SendReceive(GetHubClient(), hvx::GetDeviceApplicationInfos(), reply,
                                   GetHubTimeouts().exchangeMs)) {
        // With the hub gone the request is bound to fail, so the warning is kept for a hub that is
        // still there.
        if (!IsHubGone()) {
            LOG_WARNING("Failed to get the registered device applications, their processes get frames by download");
        }
        return;
    }
    for (const hvx::DeviceApplicationInfo& info : reply.application_infos()) {
        AllowClientProcess(info.application_id(), info.description().process_id());
    }
}

// Records a process for an application once the descriptor sender has accepted it, so the table
// holds admitted processes only.
void DorvaleServerSparseDevice::AllowClientProcess(uint32_t applicationId, int64_t processId) {
    if (m_server == nullptr) {
        return;
    }
    // The server's own application registers too: frames stay in this
    // process without descriptors.
    if (processId <= 0 || processId > INT32_MAX || processId == static_cast<int64_t>(getpid())) {
        LOG_VERBOSE("Application %u (process %lld) takes no GPU frame descriptors", applicationId,
                    static_cast<long long>(processId));
        return;
    }
    // An application may register again under the same id with a new process. If 7 stood for
    // process 100 and now reports 200, process 100 is given up first, unless another application
    // still uses it, and then 200 is admitted.
    ForgetClientApplication(applicationId);
    const auto pid = static_cast<uint32_t>(processId);
    if (m_server->GetDescriptorSender()->AllowPeer(pid)) {
        m_clientProcesses[applicationId] = pid;
    }
}

// Several applications can live in one process, so the sender is told only when the last of them
// goes. With 3 and 5 both in process 420, forgetting 3 finds 5 in the scan and returns; forgetting
// 5 then calls ForgetPeer(420). An unknown id is ignored, which AllowClientProcess relies on for a
// first registration.
void DorvaleServerSparseDevice::ForgetClientApplication(uint32_t applicationId) {
    auto found = m_clientProcesses.find(applicationId);
    if (found == m_clientProcesses.end()) {
        return;
    }
    const uint32_t pid = found->second;
    // Erased before the scan, which would otherwise match the entry itself and keep the peer for
    // good. The process id is copied beforehand because erasing invalidates the iterator.
    m_clientProcesses.erase(found);
    for (const auto& [application, process] : m_clientProcesses) {
        if (process == pid) {
            return;
        }
    }
    if (m_server != nullptr) {
        m_server->GetDescriptorSender()->ForgetPeer(pid);
    }
}

std::shared_ptr<sd::InputSparseDevice> DorvaleServerSparseDevice::GetInputDevice() const {
    return m_server != nullptr ? m_server->GetKindDevice<sd::InputSparseDevice>(SparseDeviceType::Input) : nullptr;
}

// The observer must not be null; the caller has checked it. A known tracker is just enabled. A new
// one needs the input device for its transforms, so without that device nothing is created for
// this event.
void DorvaleServerSparseDevice::OnInputControllerChannelMapped(InputControllerObserver* observer) {
    if (std::shared_ptr<InputControllerTracker> tracker =
            m_trackers->GetInputControllerTracker(observer->GetName())) {
        tracker->SetEnabled(true);
        return;
    }
    if (m_server == nullptr) {
        return;
    }
    if (std::shared_ptr<sd::InputSparseDevice> inputDevice = GetInputDevice()) {
        CreateInputControllerTracker(
            observer, inputDevice->GetTransformDispatcher(sd::InputSparseDevice::GetControllerIdFromName(observer->GetName())));
    }
}

// A missing setting and one of another type both give the empty string, so callers cannot tell
// them apart.
std::string DorvaleServerSparseDevice::GetStringSetting(const std::string& key) {
    cfg::ConfigurationSetting setting;
    if (GetConfigurationState().CopySetting(key, setting) && setting.value().value_case() == cfg::Variant::kStringValue) {
        return setting.value().string_value();
    }
    return "";
}

std::string DorvaleServerSparseDevice::GetSceneViewChannelName() {
    return GetStringSetting(kSceneViewChannel);
}

std::string DorvaleServerSparseDevice::GetDeviceViewChannelName() {
    return GetStringSetting(kDeviceViewChannel);
}

std::string DorvaleServerSparseDevice::GetFrameBufferChannelName() {
    return GetStringSetting(kFrameBufferChannel);
}

// The member is set directly as well as through the setting, so the new value holds at once and
// does not depend on the setting's listener having run.
void DorvaleServerSparseDevice::SetRedrawOnDemand(bool redrawOnDemand) {
    m_redrawOnDemand.store(redrawOnDemand);
    GetConfigurationState().SetBool(kRedrawOnDemand, redrawOnDemand);
}

// Returns a copy made under the lock; a reference could be read while the listener or the setter
// replaces the string.
std::string DorvaleServerSparseDevice::GetDefaultRoomPath() {
    std::lock_guard<std::mutex> lock(m_defaultRoomPathMutex);
    return m_defaultRoomPath;
}

void DorvaleServerSparseDevice::SetDefaultRoomPath(const std::string& path) {
    {
        // The lock ends before the setting is written. The listener for this key takes the same
        // mutex, so holding it across SetString would deadlock if listeners run on the writing
        // thread.
        std::lock_guard<std::mutex> lock(m_defaultRoomPathMutex);
        m_defaultRoomPath = path;
    }
    GetConfigurationState().SetString(kDefaultRoomPath, path);
}

// Turns seconds into whole nanoseconds, so 0.016 s becomes about 16000000, and queues them for
// CollectFrameTimes.
void DorvaleServerSparseDevice::RecordFrameDeltaTime(float seconds) {
    const float nanoseconds = seconds * 1000000000.0f;
    // A non-finite or out-of-range frame time has no integer form.
    if (!(nanoseconds >= -9.2e18f && nanoseconds <= 9.2e18f)) {
        return;
    }
    std::lock_guard<std::mutex> lock(m_frameTimeMutex);
    // When the queue is full the new sample is dropped and the older ones stay, which bounds the
    // memory while nobody collects.
    if (m_pendingFrameTimesNs.size() < kMaxPendingFrameTimes) {
        m_pendingFrameTimesNs.push_back(static_cast<int64_t>(nanoseconds));
    }
}

void DorvaleServerSparseDevice::CollectFrameTimes() {
    std::vector<int64_t> samples;
    {
        std::lock_guard<std::mutex> lock(m_frameTimeMutex);
        // Swapping with an empty vector takes all samples and empties the queue in one short step,
        // so whoever records a frame time does not wait while the statistics are updated.
        samples.swap(m_pendingFrameTimesNs);
    }
    for (int64_t sample : samples) {
        GetStats().AddTimerSample(kStatFrameDeltaTime, sample);
    }
}

}  // namespace qv
